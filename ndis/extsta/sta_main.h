// The station port (STA_PORT, port type 1): the object and its vap, the
// station steps the port manager's switches call, the station defaults and
// the one routine every station indication leaves through.
#pragma once

#include "ndis/port_main.h"

struct ieee80211_vap;

// Vap operation modes the station asks for.
constexpr int STA_VAP_MODE_IBSS = 0;
constexpr int STA_VAP_MODE_STA = 1;
constexpr int STA_VAP_MODE_MONITOR = 8;

constexpr ULONG STA_BSS_TYPE_INFRASTRUCTURE = 1;
constexpr ULONG STA_BSS_TYPE_INDEPENDENT = 2;
constexpr ULONG STA_BSS_TYPE_ANY = 3;

constexpr ULONG STA_ASSOC_STATE_ASSOCIATED = 11;
constexpr ULONG STA_CONN_STATE_CONNECTED = 3;

constexpr NDIS_STATUS NDIS_STATUS_DOT11_ASSOCIATION_START = (NDIS_STATUS)0x40030002;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_TKIPMIC_FAILURE = (NDIS_STATUS)0x40030009;
constexpr ULONG STA_ASSOCIATION_START_SIZE = 56;   // DOT11_ASSOCIATION_START_PARAMETERS

// The configuration block StaInitDefaults resets as one.
typedef struct _STA_CONFIG {
    ULONG DesiredBssType;               // STA_BSS_TYPE_*
    ULONG DesiredSsidLength;
    UCHAR DesiredSsid[32];
    UCHAR ExcludedMac[4][6];
    ULONG ExcludedMacCount;
    UCHAR ExcludeAll;
    ULONG UnreachableThreshold;         // ms
    ULONG RoamUnreachableThreshold;     // ms
    UCHAR UnicastUseGroup;
    ULONG AutoConfigFlags;
    USHORT AssociationId;
    USHORT AssociationValue;            // default 3
    ULONG PowerSaveMode;                // 0, 8, 16 or 24
    UCHAR IbssJoinOnly;
    UCHAR MediaStreaming;
    UCHAR BackgroundScan;
    UCHAR ScanTimeStamp;
    UCHAR BackgroundScanDeferral;
    ULONG InternalScanMode;
    ULONG InternalScanFlags;
    ULONG InternalScanMaxTime;
    ULONG InternalScanMaxOffChannel;
    USHORT InternalScanMaxChannels;
    UCHAR ExternalScanWithOthers;
    UCHAR HiddenNetwork;
    ULONG NoVap;
    ULONG PrivatePowerSaveHold;
    ULONG HeldPowerSaveMode;
    ULONG BssListSizeLimit;             // bytes
    ULONG AdhocAiacci;
} STA_CONFIG;

// The connection block: association and connection states; ConnLock.
typedef struct _STA_CONNECTION {
    kdl_os_spinlock ConnLock;
    ULONG AssocState;                   // 11 associated
    USHORT SavedDeauthReason;
    ULONG ConnState;                    // 3 connected
    UCHAR BeaconLost;
    UCHAR LinkFlag;
    PVOID CurrentBss;                   // referenced scan entry
} STA_CONNECTION;

typedef struct _STA_PORT {
    MP_PORT Port;                       // the common header first
    PVOID AdhocState;                   // ad hoc networks' state (their own unit)
    STA_CONFIG Config;
    volatile LONG BusyCount;            // power transitions; atomic
    KMUTEX ConnectMutex;
    STA_CONNECTION Conn;
    UCHAR AfterWake;                    // set by the wake-up; the restart's argument
    PVOID ConnectContext;               // the connection engine's state (its own unit)
    PVOID ScanState;                    // OS scan and periodic scan state (their own unit)
    ULONG PeriodicScanInterval;         // s
    ULONGLONG ScanResultValidity;       // ms
    ULONG ScanIdleTime;
    ULONG RoamPolicy;                   // 1..6
    UCHAR RoamingEnabled;
    ULONG RoamTimeCap;                  // ms
    LONG RssiAdjust;
    UCHAR PeriodicScanSsidFlag;
    ULONGLONG PmkidListTime;            // ms
    ULONG PmkidCandidateCount;          // at most 3
    struct {
        UCHAR Bssid[6];
        ULONG Flags;                    // 1: pre-authentication
    } PmkidCandidates[3];
    UCHAR AltLinkQuality;               // the adapter's alternate RSSI-to-quality mapping
    ULONG LastLinkQuality;              // last indicated, infrastructure
    ULONG LastAdhocLinkQuality;
    ULONG LastRxLinkSpeed;              // kbit/s, last indicated
    ULONG CustomRoamRow[21];            // profile 6: seven groups {RSSI, rate kbit/s, urgent}
    UCHAR LastCountry[3];               // last adopted from scan results
    ULONG PeriodicTickGate;             // nonzero: the periodic scan interval counts
    UCHAR ForcedRoam;                   // the next roam decision roams
    UCHAR RoamCommand;                  // the companion's last roam command value
    PVOID CcxState;                     // CCX state object, null when none
    PVOID FtObject;                     // 802.11r object, null when none
    PVOID WakePatterns;                 // wake patterns (their own unit)
    PVOID NloState;                     // network-list offload (its own unit); null until it starts
    // Extra association-request elements of OID_DOT11_ASSOCIATION_PARAMS, for one BSSID.
    UCHAR AssocParamsBssid[6];
    PUCHAR AssocIes;                    // 'RtlS'
    ULONG AssocIesLength;
    // The private connection blob (0xFF000060); ConnLock.
    PUCHAR PrivateBlob;                 // 'RtlS'
    ULONG PrivateBlobLength;
    ULONG PrivateBlobFlags;
} STA_PORT, *PSTA_PORT;
static_assert(offsetof(STA_PORT, Port) == 0, "a station port starts with the common header");

inline STA_PORT* StaOf(MP_PORT* port) { return reinterpret_cast<STA_PORT*>(port); }

// The TKIP MIC failure record: {0x80, 1, 20}.
typedef struct _DOT11_TKIPMIC_FAILURE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR bDefaultKeyFailure;
    UCHAR Pad[3];
    ULONG uKeyIndex;
    UCHAR PeerMac[6];
    UCHAR Pad2[2];
} DOT11_TKIPMIC_FAILURE_PARAMETERS;
static_assert(sizeof(DOT11_TKIPMIC_FAILURE_PARAMETERS) == 20);
static_assert(offsetof(DOT11_TKIPMIC_FAILURE_PARAMETERS, uKeyIndex) == 8);
static_assert(offsetof(DOT11_TKIPMIC_FAILURE_PARAMETERS, PeerMac) == 12);

// ---- object and vap ------------------------------------------------------------------------
// The type-1 allocator of PortAllocate. 0 or a status (*port null). PASSIVE.
NDIS_STATUS StaAllocatePort(MP_ADAPTER* adapter, MP_PORT_TYPE type, const UCHAR* creation_address, MP_PORT** port);
// Tolerates a partly built object.
void StaTerminatePort(MP_PORT* port);
ieee80211_vap* StaCreateVap(MP_PORT* port, PVOID unused, int vap_mode);
NDIS_STATUS StaRecreateVap(MP_PORT* port, int vap_mode);
NDIS_STATUS StaApplyBssType(MP_PORT* port, ULONG bss_type);
// Modes 4 and 0x80000000 only; else 0x00010003 with the vap untouched.
NDIS_STATUS StaSetOperationMode(MP_PORT* port, const DOT11_CURRENT_OPERATION_MODE* mode);

// ---- station steps of the per-type switches ----------------------------------------------------
NDIS_STATUS StaStartPort(MP_PORT* port);
void StaStopPort(MP_PORT* port);
NDIS_STATUS StaResetStartPort(MP_PORT* port, ULONG kind);
NDIS_STATUS StaResetEndPort(MP_PORT* port, ULONG kind);
NDIS_STATUS StaReleasePort(MP_PORT* port);
NDIS_STATUS StaRestartPort(MP_PORT* port);
NDIS_STATUS StaSurpriseRemoval(MP_PORT* port);
NDIS_STATUS StaCancelActivity(MP_PORT* port, PVOID scan_id, BOOLEAN wait);
void StaInitDefaults(MP_PORT* port);
void StaResetDefaults(MP_PORT* port);

// ---- indications and the vap's handlers --------------------------------------------------------
void StaIndicateStatus(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size);
void StaIndicateTkipMicFailure(MP_PORT* port, const UCHAR* frame_header, ULONG key_index, BOOLEAN default_key);
void StaOnMicFailure(MP_PORT* port, const UCHAR* frame_header, ULONG key_index);
void StaQueueBssStop(MP_PORT* port);
void StaBssStopWorkItem(PVOID port, struct _MP_WORKITEM* work_item);
MP_PORT* StaSetLinkFlag(MP_PORT* port);
void StaNopHandler(void);
int32_t StaRxMgmtHook(MP_PORT* port, struct wbuf* frame, PVOID rx_status);
