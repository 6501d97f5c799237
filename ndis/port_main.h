// The port object's common header (MP_PORT) and the port manager: creation
// and destruction by type, the per-type operations (a switch on the type in
// each), the type change of an operation-mode set, vap deletion and BSS stop
// waits, the traffic gates the port's vap calls and the OID permission gate.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _KEL_HW;
typedef struct _KEL_HW KEL_HW;
struct ieee80211_vap;
struct wbuf;
struct _MP_INTERNAL_OID_REQUEST;
struct ieee80211_vap_os_ops;

typedef ULONG MP_PORT_TYPE;
constexpr MP_PORT_TYPE MP_PORT_TYPE_STA = 1;
constexpr MP_PORT_TYPE MP_PORT_TYPE_AP = 2;
constexpr MP_PORT_TYPE MP_PORT_TYPE_WFD_DEVICE = 3;
constexpr MP_PORT_TYPE MP_PORT_TYPE_WFD_CLIENT = 4;
constexpr MP_PORT_TYPE MP_PORT_TYPE_WFD_GO = 5;
constexpr MP_PORT_TYPE MP_PORT_TYPE_AMP = 6;
constexpr MP_PORT_TYPE MP_PORT_TYPE_P2P_DEVICE = 7;
constexpr MP_PORT_TYPE MP_PORT_TYPE_SECONDARY_STA = 8;
constexpr MP_PORT_TYPE MP_PORT_TYPE_SECONDARY_AP = 9;

constexpr ULONG MP_PORT_FLAG_NOT_READY = 0x1;
constexpr ULONG MP_PORT_FLAG_STOPPED = 0x10;
constexpr ULONG MP_PORT_FLAG_RESETTING = 0x20;
constexpr ULONG MP_PORT_BLOCKED = MP_PORT_FLAG_NOT_READY | MP_PORT_FLAG_STOPPED | MP_PORT_FLAG_RESETTING;

constexpr ULONG MP_PORT_STATE_INIT = 1;
constexpr ULONG MP_PORT_STATE_OP = 2;

// Vap events a port waits for (ExpectedVapEvent) and the link loss.
constexpr ULONG MP_VAP_EVENT_NONE = 0;
constexpr ULONG MP_VAP_EVENT_BSS_STOPPED = 2;   // a BSS stop or pause completed
constexpr ULONG MP_VAP_EVENT_DELETED = 3;
constexpr ULONG MP_VAP_EVENT_LINK_LOST = 4;

// NDIS operation modes.
constexpr ULONG DOT11_OPERATION_MODE_EXTENSIBLE_STATION = 4;
constexpr ULONG DOT11_OPERATION_MODE_EXTENSIBLE_AP = 8;
constexpr ULONG DOT11_OPERATION_MODE_WFD_DEVICE = 16;
constexpr ULONG DOT11_OPERATION_MODE_WFD_GROUP_OWNER = 32;
constexpr ULONG DOT11_OPERATION_MODE_WFD_CLIENT = 64;
constexpr ULONG DOT11_OPERATION_MODE_AMP = 255;
constexpr ULONG DOT11_OPERATION_MODE_P2P_DEVICE = 256;
constexpr ULONG DOT11_OPERATION_MODE_NETWORK_MONITOR = 0x80000000;

// The operation-mode record of OID_DOT11_CURRENT_OPERATION_MODE.
typedef struct _DOT11_CURRENT_OPERATION_MODE {
    ULONG uReserved;
    ULONG uCurrentOpMode;
} DOT11_CURRENT_OPERATION_MODE, *PDOT11_CURRENT_OPERATION_MODE;
static_assert(sizeof(DOT11_CURRENT_OPERATION_MODE) == 8);

// The common header of every port; the type's tail follows.
typedef struct _MP_PORT {
    NDIS_HANDLE MiniportAdapterHandle;
    MP_PORT_TYPE PortType;
    ULONG PortNumber;                 // NDIS port number
    ULONG PortIndex;                  // slot in the adapter's port array
    ULONG SoftApRole;
    ULONG VirtualStation;
    ULONG Secondary;
    MP_ADAPTER* Adapter;
    volatile ULONG Flags;             // MP_PORT_FLAG_*; Lock
    kdl_os_spinlock Lock;             // with the saved level
    KEL_HW* Hw;
    KEL_HW* DeviceHandle;             // the radio handle of wlan_ calls
    ieee80211_vap* Vap;
    NDIS_EVENT PortEvent;
    volatile LONG ExpectedVapEvent;   // read by vap events from any context: interlocked
    KMUTEX PortMutex;
    volatile LONG HoldCount;
    ULONG OperationMode;
    ULONG PortState;                  // 1 INIT, 2 OP
    PNDIS_OID_REQUEST CurrentOidRequest;
    ULONG PacketFilter;
    UCHAR HardwareAddress[6];
    UCHAR MacAddress[6];
    UCHAR CreationAddress[6];         // the third MAC address
    USHORT ScanRequestor;
    struct _MP_INTERNAL_OID_REQUEST* QueuedRequests;  // internal records, in order
    ULONGLONG TrafficCounters64[4];
    ULONG TrafficCounters32[2];
    volatile LONG OutstandingSends;   // NBLs accepted and not completed
    struct _MP_PORT* P2pDevicePort;
    PVOID AppIeHandle;
    PVOID VirtualStationRecord;
    struct {
        HANDLE Handle;
        PVOID Event;
    } NotificationEvents[4];
    UCHAR NotificationReport[556];
    ULONG PrivateBssListFlag;
    ULONG RadioOffByRequest;
    ULONG AutoPowerMgmt;
    ULONG QueuedSends;
} MP_PORT, *PMP_PORT;

// ---- creation, destruction and the per-type operations -------------------------------------
// A port of the type with its vap; 0 or a status (*port null). PASSIVE.
NDIS_STATUS PortAllocate(MP_ADAPTER* adapter, MP_PORT_TYPE type, const UCHAR* creation_address, MP_PORT** port);
void PortTerminate(MP_PORT* port);
NDIS_STATUS PortStart(MP_PORT* port);
void PortStop(MP_PORT* port);
// Drops the creator's hold; at 0 the type's release step and flag 0x1 cleared.
NDIS_STATUS PortRelease(MP_PORT* port);
NDIS_STATUS PortResetStart(MP_PORT* port, ULONG reset_kind);
NDIS_STATUS PortResetEnd(MP_PORT* port, ULONG reset_kind);
NDIS_STATUS PortOnSurpriseRemoval(MP_PORT* port);
NDIS_STATUS PortCancelActivity(MP_PORT* port, PVOID scan_id, BOOLEAN wait);
NDIS_STATUS PortSetDevicePower(MP_PORT* port, ULONG device_state, PULONG wake_offload);
NDIS_STATUS PortRestart(MP_PORT* port);
NDIS_STATUS PortOnPowerD0(MP_PORT* port);
NDIS_STATUS PortSetPowerMode(MP_PORT* port, ULONG power_mode);
void PortP2pPreReset(MP_PORT* port);
void PortP2pPostReset(MP_PORT* port);
BOOLEAN PortCanSend(MP_PORT* port);
BOOLEAN PortIsStaConnected(MP_PORT* port);
// The Wi-Fi Direct device port's activity: A discovering, B listening.
BOOLEAN PortWfdActivityFlagA(MP_PORT* port);
BOOLEAN PortWfdActivityFlagB(MP_PORT* port);
// True while any of flags 0x1, 0x10, 0x20 is set.
BOOLEAN PortIsBlocked(MP_PORT* port);

// ---- vap deletion and BSS stop -----------------------------------------------------------
// Frees the 264-byte capture record of private OID 0xFFA30010 kept at the
// port's vap, if any (body: the vendor-element watch).
void PortFreeVapPrivateRecord(MP_PORT* port);
// Deletes the port's protocol objects and waits for the vap's deletion event.
void PortDeleteVap(MP_PORT* port);
NDIS_STATUS PortStopOrPauseBss(MP_PORT* port, ULONG reason, BOOLEAN wait, BOOLEAN pause);
NDIS_STATUS PortStopBss(MP_PORT* port, ULONG reason, BOOLEAN wait);
NDIS_STATUS PortPauseBssAndWait(MP_PORT* port);
// The ports' vap-event callback: signals the port's event when the event is
// the one it waits for; event 4 on a station port is the link loss.
void PortOnVapEvent(PVOID unused1, PVOID unused2, MP_PORT* port, ULONG event);

// ---- lookup, type change, operation mode --------------------------------------------------
MP_PORT* PortFindByNumber(MP_ADAPTER* adapter, ULONG port_number);
MP_PORT* MpFindAmpPort(MP_ADAPTER* adapter);
NDIS_STATUS PortChangePortType(MP_PORT* port, MP_PORT_TYPE new_type, MP_PORT** new_port);
NDIS_STATUS Port11SetCurrentOperationMode(MP_PORT* port, MP_PORT** new_port, const DOT11_CURRENT_OPERATION_MODE* mode);
NDIS_STATUS PortApplyOperationMode(MP_PORT* port, const DOT11_CURRENT_OPERATION_MODE* mode);
// Writes the port's operation mode into a DOT11_CURRENT_OPERATION_MODE record
// (which may sit unaligned in a request buffer); leaves its first word.
void PortQueryOpModeCapability(MP_PORT* port, PVOID record);

// ---- traffic gates: the port's entries in its vap's OS operations ----------------------------
int32_t PortTransmitFrame(MP_PORT* port, struct wbuf* frame, uint32_t a, uint32_t b);
int32_t PortRxIndicate(MP_PORT* port, struct wbuf* frame, PVOID rx_status);
int32_t PortRxIndicateLocked(MP_PORT* port, struct wbuf* frame, PVOID rx_status);
int32_t PortRxMgmtHook(MP_PORT* port, struct wbuf* frame, PVOID rx_status);
void PortTxStatusHook(MP_PORT* port, struct wbuf* frame, const void* tx_status);
void PortApForwardFrame(MP_PORT* port, struct wbuf* frame);
// The table handed to the vap (wlan_vap_set_os_ctx), over the gates above.
extern const struct ieee80211_vap_os_ops PortVapOsOps;

// ---- the OID permission gate -----------------------------------------------------------------
// One restricted OID: permission bits and the least buffer its handlers take.
typedef struct _MP_OID_PERMISSION {
    ULONG Oid;
    UCHAR Flags;
    UCHAR Flags2;
    ULONG MinLength;
} MP_OID_PERMISSION;
constexpr UCHAR MP_OIDP_SET_INIT = 0x01;
constexpr UCHAR MP_OIDP_SET_OP = 0x02;
constexpr UCHAR MP_OIDP_QUERY = 0x04;
constexpr UCHAR MP_OIDP_EXTSTA = 0x08;
constexpr UCHAR MP_OIDP_OTHER_MODES = 0x10;
constexpr UCHAR MP_OIDP_MONITOR = 0x20;
constexpr UCHAR MP_OIDP_WFD_DEVICE = 0x40;
constexpr UCHAR MP_OIDP_WFD_GO = 0x80;
constexpr UCHAR MP_OIDP2_WFD_CLIENT = 0x01;
// Answered from the station port's own record: refused on a port of any
// other type, whatever its operation mode (a secondary station shares the
// station's mode but not its record).
constexpr UCHAR MP_OIDP2_STATION_PORT = 0x02;
// Set on the ports of its modes, read back from the station port only.
constexpr UCHAR MP_OIDP2_STATION_QUERY = 0x04;
// Its query answer is a list or array whose length the records decide: a
// short buffer overflows (fixed-length answers are length errors).
constexpr UCHAR MP_OIDP2_VARIABLE_QUERY = 0x08;
constexpr ULONG MP_OID_PERMISSION_COUNT = 192;
extern const MP_OID_PERMISSION MpOidPermissionTable[MP_OID_PERMISSION_COUNT];
// 0 (pass) or the refusal; BytesNeeded written only for a short buffer.
NDIS_STATUS PortValidateOid(MP_PORT* port, PNDIS_OID_REQUEST request);

// ---- the port configuration OIDs' per-type steps -----------------------------------------------
NDIS_STATUS PortDirectOidRequest(MP_PORT* port, PNDIS_OID_REQUEST request);
// The vap's channel (a channel number or a frequency, unchanged): 0, or 0xC000000D.
NDIS_STATUS PortSetChannel(MP_PORT* port, ULONG value);
// The port's step of OID_DOT11_RESET_REQUEST (under the port mutex).
NDIS_STATUS PortDot11Reset(MP_PORT* port);
NDIS_STATUS PortSetOffloadNetworkList(MP_PORT* port, PVOID record);
// Collects the addresses of the vap's nodes into its eight-slot report list.
NDIS_STATUS PortIterateNodes(MP_PORT* port);
