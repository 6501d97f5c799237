// The access-point port (AP_PORT, port types 2 soft AP, 5 Wi-Fi Direct
// group owner and 9 secondary access point): the object and its vap, start
// and stop, the vap and scanner events, the access point's OIDs and
// indications, and the station-facing side (incoming associations,
// departures, MIC failures, frames relayed between stations).
#pragma once

#include <cstdint>

#include "ndis/port_main.h"

struct ieee80211_vap;
struct ieee80211_p2p_go;
struct ieee80211_p2p_go_noa_record;
struct ieee80211_p2p_go_os_noa_entry;
struct ieee80211_scan_event;
struct ieee80211_node;
struct wbuf;

// Run states (ApPortGetState).
constexpr LONG AP_STATE_ALLOCATED = -1;
constexpr LONG AP_STATE_IDLE = 0;
constexpr LONG AP_STATE_STARTING = 1;
constexpr LONG AP_STATE_STARTED = 2;
constexpr LONG AP_STATE_STOPPING = 3;

constexpr ULONG AP_EXCLUDED_MAX = 4;
constexpr ULONG AP_SCAN_RUNNING = 0x4;
constexpr ULONG AP_SCAN_PREEMPTED = 0x8;

// Native 802.11 indications of an access point.
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED = (NDIS_STATUS)0x40030010;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED = (NDIS_STATUS)0x40030011;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION = (NDIS_STATUS)0x40030012;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_STOP_AP = (NDIS_STATUS)0x40030013;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED = (NDIS_STATUS)0x40030014;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CAN_SUSTAIN_AP = (NDIS_STATUS)0x40030015;

// The direct OID the operating system answers an incoming association with.
constexpr ULONG AP_OID_INCOMING_ASSOCIATION_DECISION = 0x0E030106;

constexpr ULONG AP_STOP_REASON_FORCED = 1;
constexpr ULONG AP_STOP_REASON_SECONDARY = 0xFF000000;
constexpr ULONG AP_REASON_PEER_DISASSOCIATED = 0x20000;
constexpr ULONG AP_REASON_DISASSOCIATED_BY_OS = 7;

// Sizes of the indication and OID records.
constexpr ULONG AP_ASSOC_STARTED_SIZE = 10;
constexpr ULONG AP_ASSOC_REQUEST_HEAD = 20;
constexpr ULONG AP_ASSOC_COMPLETION_HEAD = 64;
constexpr ULONG AP_ASSOC_COMPLETION_AREA = 2346;   // each frame part's room
constexpr ULONG AP_DISASSOCIATION_SIZE = 24;
constexpr ULONG AP_TKIPMIC_SIZE = 20;
constexpr ULONG AP_PEER_LIST_HEAD = 16;
constexpr ULONG AP_PEER_INFO_SIZE = 352;
constexpr ULONG AP_BSS_ENTRY_HEAD = 64;
constexpr ULONG AP_EXTAP_ATTRIBUTES_SIZE = 80;

typedef struct _AP_PORT {
    MP_PORT Port;
    volatile LONG RunState;            // AP_STATE_*; atomic exchange only
    UCHAR ExcludedMac[AP_EXCLUDED_MAX][6];
    ULONG ExcludedCount;
    ULONG ExcludeAll;
    ULONG ScanPending;                 // the "ExtAp" requestor's scan outstanding
    PVOID ScanRequestHandle;           // given back with the scan confirm
    kdl_os_spinlock ScanLock;          // with the saved level
    ULONG ScanFlags;                   // AP_SCAN_RUNNING, AP_SCAN_PREEMPTED; ScanLock
    USHORT ScanRequestor;              // "ExtAp"
    uint32_t ScanId;                   // written by the scan starter
    NDIS_HANDLE StopWorkItem;
    volatile LONG StopPending;         // from a forced stop until its work ran; atomic
    PVOID VistaApRecord;
    struct ieee80211_p2p_go* GroupOwner;   // types 5 and 9
    ULONG PreferredChannel;            // 0 none
    ULONG PreferredBand;               // 1: 2.4 GHz
    ULONG GroupStartParamsGiven;
    UCHAR MediaStreaming;
    ULONG AutoConfig;                  // the auto-configuration mask
    PVOID AdoptedChannel;              // the channel last indicated as adopted
} AP_PORT, *PAP_PORT;

inline AP_PORT* ApOf(MP_PORT* port) { return reinterpret_cast<AP_PORT*>(port); }

// ---- run state -------------------------------------------------------------------------------
LONG ApPortGetState(MP_PORT* port);
void ApPortSetState(MP_PORT* port, LONG state);

// ---- the port manager's steps (declared with the other types in port_roles.h) ------------------
NDIS_STATUS ApAllocatePort(MP_ADAPTER* adapter, MP_PORT_TYPE type, const UCHAR* address, MP_PORT** port);
NDIS_STATUS ApStartPort(MP_PORT* port);
NDIS_STATUS ApStopPort(MP_PORT* port);
NDIS_STATUS ApResetStart(MP_PORT* port, ULONG kind);
NDIS_STATUS ApSetPower(MP_PORT* port, ULONG device_state);
NDIS_STATUS ApOnSurpriseRemoval(MP_PORT* port);
void ApTerminate(MP_PORT* port);
NDIS_STATUS ApGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot);

// ---- start --------------------------------------------------------------------------------------
void ApResetConfig(MP_PORT* port);
// 1 when a channel was applied.
ULONG ApSetDefaultChannel(MP_PORT* port);
NDIS_STATUS ApPhyModeTo2GHz(MP_PORT* port);
NDIS_STATUS ApPhyModeTo5GHz(MP_PORT* port);
NDIS_STATUS ApDowngradePhyMode(MP_PORT* port);
NDIS_STATUS ApCheckStartChannel(MP_PORT* port);
// 0, 259 (pending: the BSS-started event completes the held request) or a failure.
NDIS_STATUS Ap11StartAp(MP_PORT* port);
void Ap11StartApContinue(MP_PORT* port, NDIS_STATUS status);

// ---- vap and scanner events ------------------------------------------------------------------------
void ApOnBssStarted(MP_PORT* port, int32_t status);
void ApOnChannelChange(MP_PORT* port, ULONG changed);
void ApOnLinkSpeedChange(MP_PORT* port, ULONG rx_kbps, ULONG tx_kbps);
void ApOnForcedStop(MP_PORT* port, ULONG kind);
void ApOnResetRequest(MP_PORT* port);
void ApScanEventHandler(struct ieee80211_vap* vap, struct ieee80211_scan_event* event, void* port);

// ---- indications ----------------------------------------------------------------------------------------
void ApIndicateStopAp(MP_PORT* port, ULONG reason);
void ApIndicateCanSustainAp(MP_PORT* port);
void ApIndicateFrequencyAdopted(MP_PORT* port);

// ---- attributes and OIDs ---------------------------------------------------------------------------------
NDIS_STATUS ApGetUcastAlgoPairs(MP_PORT* port, PVOID pairs, ULONG slots, PULONG count);
NDIS_STATUS ApGetMcastAlgoPairs(MP_PORT* port, PVOID pairs, ULONG slots, PULONG count);
ULONG ApAuthToDot11(ULONG rsn_flags, ULONG akm_flags);
ULONG ApCipherToDot11(ULONG cipher_set);
ULONG ApRssiToLinkQuality(LONG rssi);
NDIS_STATUS ApQueryExcludedMacList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS ApSetExcludedMacList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// Fills the zeroed NDIS_PORT_STATE record (header written) of OID_GEN_PORT_STATE.
NDIS_STATUS ApQueryPortState(MP_PORT* port, PVOID record);
NDIS_STATUS ApQueryMediaStreaming(MP_PORT* port, PUCHAR value);
NDIS_STATUS ApSetMediaStreaming(MP_PORT* port, UCHAR value);
NDIS_STATUS ApQueryAutoConfig(MP_PORT* port, PULONG value);
NDIS_STATUS ApSetAutoConfig(MP_PORT* port, ULONG value);
NDIS_STATUS ApQueryAdditionalIe(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS ApValidateAdditionalIe(PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS ApValidateAdditionalIeEx(PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS ApSetAdditionalIe(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS ApSetAdditionalIeEx(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS ApDirectOidRequest(MP_PORT* port, PNDIS_OID_REQUEST request);
NDIS_STATUS ApDisassociatePeer(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS ApEnumPeerInfo(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS ApEnumBss(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed);
ULONG ApGetRxLinkSpeed(MP_PORT* port);
ULONG ApGetTxLinkSpeed(MP_PORT* port);
NDIS_STATUS ApSetValuePair(MP_PORT* port, ULONG channel, ULONG band);
NDIS_STATUS ApSetChannelAndHtOffset(MP_PORT* port, ULONG channel, ULONG band, LONG offset);

// ---- stations ------------------------------------------------------------------------------------------------
void ApOnAuthIndication(MP_PORT* port, const UCHAR* peer, USHORT status);
void ApOnAssocIndication(MP_PORT* port, const UCHAR* peer, USHORT status, struct wbuf* request, struct wbuf* response);
void ApOnReassocIndication(MP_PORT* port, const UCHAR* peer, USHORT status, struct wbuf* request,
                           struct wbuf* response);
void ApOnStaLeft(MP_PORT* port, const UCHAR* peer, ULONG reason);
void ApOnStaDisassociated(MP_PORT* port, const UCHAR* peer);
// A disassociation the operating system asks for: the associated peers it
// reaches (every one for ff:ff:ff:ff:ff:ff), gathered before the request
// (null with count 0 when none or without memory), then each indicated as
// disassociated by the operating system once the request is done (the
// gathered list freed).
UCHAR* ApGatherAssociatedPeers(MP_PORT* port, const UCHAR* peer, ULONG* count);
void ApIndicateDisassociatedByOs(MP_PORT* port, UCHAR* peers, ULONG count);
void ApOnMicFailure(MP_PORT* port, const UCHAR* frame, ULONG key_index);
BOOLEAN ApClassifyQueuedFrame(MP_PORT* port, struct wbuf* frame);
struct _NET_BUFFER_LIST* ApPrepareQueuedFrame(MP_PORT* port, PVOID recv_context, struct wbuf* frame);
void ApCompleteQueuedFrame(MP_ADAPTER* adapter, struct _NET_BUFFER_LIST* nbl, BOOLEAN at_dispatch);

// The MLME handler table of every access-point vap (ap_station.cpp).
extern const struct ieee80211_mlme_handler_table ApMlmeHandlers;

// ---- the group owner's pass-throughs (types 5 and 9) --------------------------------------------------------
// Each returns the group owner's own status; 0xC0000001 on a port without one.
int ApGoGetNoa(MP_PORT* port, struct ieee80211_p2p_go_noa_record* out);
int ApGoSetNoaSchedule(MP_PORT* port, ULONG count, const struct ieee80211_p2p_go_os_noa_entry* entries);
int ApGoSetParam(MP_PORT* port, ULONG id, ULONG value);
// The group owner's beacon and probe-response elements (OID_DOT11_ADDITIONAL_IE on Wi-Fi Direct ports).
NDIS_STATUS GoSetAdditionalIe(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
