// The port object's common header (MP_PORT) and the port manager's
// operations as the miniport core calls them. Their bodies come with the
// port manager; until then the declarations are all there is.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "platform/ndis_api.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _KEL_HW;
typedef struct _KEL_HW KEL_HW;
struct ieee80211_vap;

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
    ULONG ExpectedVapEvent;
    KMUTEX PortMutex;
    volatile LONG HoldCount;
    ULONG OperationMode;
    ULONG PortState;                  // 1 INIT, 2 OP
    PVOID CurrentOidRequest;
    ULONG PacketFilter;
    UCHAR HardwareAddress[6];
    UCHAR MacAddress[6];
    UCHAR CreationAddress[6];         // the third MAC address
    USHORT ScanRequestor;
    PVOID QueuedRequests;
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

// ---- the port manager (bodies: the port manager) --------------------------------------
NDIS_STATUS PortAllocate(MP_ADAPTER* adapter, MP_PORT_TYPE type, const UCHAR* creation_address, MP_PORT** port);
void PortTerminate(MP_PORT* port);
NDIS_STATUS PortStart(MP_PORT* port);
void PortStop(MP_PORT* port);
NDIS_STATUS PortRelease(MP_PORT* port);
NDIS_STATUS PortCancelActivity(MP_PORT* port, PVOID scan_id, BOOLEAN wait);
