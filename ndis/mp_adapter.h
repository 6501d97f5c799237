// The miniport adapter context (MP_ADAPTER), in memory order, with its
// flags, states and the small records it embeds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/mp_workitem.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_oids.h"
#include "platform/ndis_api.h"

struct _MP_PORT;
struct _MP_REG_INFO;

constexpr ULONG MP_MAX_PORTS = 6;
constexpr ULONG MP_MAX_PHYS = 15;
constexpr ULONG MP_MAX_POWER_LEVELS = 8;
constexpr ULONG MP_MAX_MCAST_LIST = 32;
constexpr ULONG MP_INDICATION_BUFFER_SIZE = 4096;

// Adapter flags (Flags), changed only by atomic operations.
constexpr ULONG MP_ADAPTER_RESET_IN_PROGRESS = 0x1;
constexpr ULONG MP_ADAPTER_INTERNAL_RESET = 0x2;
constexpr ULONG MP_ADAPTER_DEVICE_FAILED = 0x4;
constexpr ULONG MP_ADAPTER_REMOVAL_REQUESTED = 0x8;
constexpr ULONG MP_ADAPTER_HALTING = 0x10;
constexpr ULONG MP_ADAPTER_HARDWARE_FAILURE = 0x20;
constexpr ULONG MP_ADAPTER_DOT11_RESET = 0x40;
constexpr ULONG MP_ADAPTER_REMOVED = 0x100;
constexpr ULONG MP_ADAPTER_PAUSED = 0x200;
constexpr ULONG MP_ADAPTER_SCAN_PENDING = 0x800;
constexpr ULONG MP_ADAPTER_SCAN_PENDING_FORCED = 0x1000;
constexpr ULONG MP_ADAPTER_SCAN_RUNNING = 0x2000;
constexpr ULONG MP_ADAPTER_RADIO_OFF = 0x10000;
constexpr ULONG MP_ADAPTER_INTERNAL_PAUSE = 0x20000;
constexpr ULONG MP_ADAPTER_LOW_POWER = 0x40000;

// Adapter states (State).
constexpr ULONG MP_ADAPTER_STATE_INITIALIZED = 1;   // initialised or paused
constexpr ULONG MP_ADAPTER_STATE_PAUSING = 2;
constexpr ULONG MP_ADAPTER_STATE_RUNNING = 3;

// Who last took or gave back the adapter mutex.
typedef struct _MP_MUTEX_OWNER {
    const char* Function;  // caller's function name
    ULONG Line;            // caller's source line
    ULONG Irql;            // interrupt level at the call
    ULONGLONG Time;        // KeQueryPerformanceCounter value
} MP_MUTEX_OWNER;

// A three-word queue (head, tail, count).
typedef struct _MP_QUEUE {
    PVOID Head;
    PVOID Tail;
    ULONG Count;
} MP_QUEUE;

typedef struct _MP_ADAPTER {
    LIST_ENTRY AdapterListLink;        // global adapter list; its spin lock
    NDIS_HANDLE MiniportAdapterHandle;
    KEL_HW* Hw;                        // hardware object

    struct _MP_PORT* PortList[MP_MAX_PORTS];  // index 0 is the default station port
    ULONG NumberOfPorts;
    volatile LONG Flags;               // MP_ADAPTER_*; atomic
    ULONG State;                       // MP_ADAPTER_STATE_*; Lock

    KMUTEX AdapterMutex;               // main mutex: NDIS handlers and work items; PASSIVE
    MP_MUTEX_OWNER MutexPrevAcquirer;  // written only while AdapterMutex is held
    MP_MUTEX_OWNER MutexLastAcquirer;
    MP_MUTEX_OWNER MutexPrevReleaser;
    MP_MUTEX_OWNER MutexLastReleaser;

    volatile LONG PauseCount;          // 0 while the data path runs; atomic
    volatile LONG RefCount;            // outstanding references, 1 after initialise; atomic
    NDIS_EVENT HaltEvent;              // set when RefCount reaches 0
    volatile LONG MappingRefCount;     // data path open plus pending scatter-gather mappings
    NDIS_EVENT MappingEvent;
    volatile LONGLONG CompletedSends;  // send completions so far
    volatile LONG ApVapCount;          // soft-AP vaps; atomic
    ULONG DevicePowerState;            // 1 = D0 ... 4 = D3
    kdl_os_spinlock Lock;              // flag transitions, State and the gates
    kdl_os_spinlock SecondLock;
    NDIS_EVENT SpareEvent;
    MP_QUEUE PendingSendQueue;
    MP_QUEUE CompletedSendQueue;       // CompletedSendLock
    kdl_os_spinlock CompletedSendLock;
    volatile LONG SendHandoffCount;
    NDIS_EVENT SendHandoffEvent;
    kdl_os_spinlock RecvLock;
    MP_QUEUE RecvQueues[2 * MP_MAX_PORTS];  // normal and low-resources queue per port slot; RecvLock
    volatile LONG RecvPassGate;        // 1 while the data path is open
    volatile LONG RecvIndicationCount;
    NDIS_EVENT RecvReturnEvent;
    ULONGLONG LastCompletedSends;      // send-stall detection
    ULONG StallCount;
    MP_WORKITEM* Dot11ResetWorkItem;
    MP_WORKITEM* ResetWorkItem;        // the NDIS reset
    MP_WORKITEM* OidWorkItems[2];

    KMUTEX SecondMutex;                // device-layer work items and low-priority queues
    kdl_os_spinlock TimerLock;         // guards DeferredTimerList
    volatile ULONG DeferTimers;        // non-zero while expiries are held back (hardware reset); TimerLock

    UCHAR RadioOn;                     // hardware and software PHY state both on
    ULONG SwRadioState;                // registry value; 0 while the radio-poll timer is armed
    ULONG InternalResetCount;          // internal resets requested since the last send progress
    ULONG ResetSuccesses;
    ULONG HangCount;
    ULONG ResetFailures;
    NDIS_HANDLE InterruptHandle;
    ULONG RadioPollInterval;           // seconds
    MP_TIMER* RadioPollTimer;
    ULONG SurpriseRemovalAllowed;
    volatile LONG IsrBusy;             // 1 while the line ISR or the watchdog services an interrupt
    MP_TIMER* WatchdogTimer;
    ULONG WatchdogPeriod;              // ms; 0 no watchdog
    ULONG CurrentPhyId;                // 0xFFFFFFFF after initialise
    ULONG PhyCount;
    ULONG PhyTypes[MP_MAX_PHYS];       // by PHY id: the native 802.11 PHY type
    ULONG PhyModeOfPhy[MP_MAX_PHYS];   // by PHY id: the protocol layer's phy mode
    ULONG PhyOfPhyMode[MP_MAX_PHYS];   // by phy mode: the PHY id, 0xFFFFFFFF none
    ULONG PowerLevelCount;
    ULONG PowerLevels[MP_MAX_POWER_LEVELS];
    ULONG CurrentPowerLevel;
    struct _MP_REG_INFO* RegInfo;
    ULONG FeatureF1;                   // NDIS-version feature flags of MpApplyAdapterRegistry
    ULONG FeatureF2;
    ULONG FeatureF3;
    ULONG FeatureF4;
    ULONG FeatureF5;                   // the virtual-station feature
    UCHAR PalCallbacks[32];            // the PAL's callback block

    // Group-0 copies (MpApplyAdapterRegistry).
    ULONG AmpValue;                    // group 0 offset 40
    ULONG PalArgument;                 // offset 44
    ULONG Group0Values[4];             // offsets 32, 48, 92, 96
    UCHAR Group0Text[40];              // offset 52
    ULONG Group0Values2[2];            // offsets 112, 116
    ULONG Group0Block[12];             // offsets 128 to 172
    UCHAR Group0Byte180;
    ULONG Group0Value184;
    ULONG Group0Value200;
    USHORT PhyModePolicy;              // offset 152
    USHORT PmCapabilitiesSwitch;       // offset 154, NDIS 6.30 and later
    ULONG ModeField;                   // 2 after MpApplyAdapterRegistry; the scan policy word
    volatile LONG ConnectionPhase;     // 1 after a connection start; the pause ORs in 2

    struct _MP_ADAPTER* DevNext;       // the PAL control device's adapter list
    struct _MP_ADAPTER** DevBackLink;  // the previous entry's next link
    BOOLEAN DevRegistered;             // registered with the control device at initialise
    ULONG InterruptType;               // NDIS_CONNECT_*
    PIO_INTERRUPT_MESSAGE_INFO MessageTable;  // message based only
    PUCHAR IndicationBuffer;           // MP_INDICATION_BUFFER_SIZE bytes
    NDIS_RW_LOCK PortLock;             // port packet-filter masks and the multicast list
    PVOID PalObject;
    ULONG LowPowerIntrFilter;          // group 0: drop interrupts while in low power
    ULONG SupportedOids[MP_SUPPORTED_OID_COUNT];  // sorted; built at allocation from the OID tables
    ULONG SupportedOidCount;

    // ---- OS-layer services: timers, timer service, worker, threads ----
    LIST_ENTRY DeferredTimerList;      // timers whose expiry came while deferring; TimerLock
    volatile LONG RunningTimerRoutines;// routines executing from an expiry; interlocked
    volatile LONG OutstandingCount;    // armed timers plus work items handed to NDIS; interlocked
    volatile LONG TimerServiceStop;    // 1 once the timer service is shut down
    NDIS_EVENT QuiesceEvent;           // set when OutstandingCount falls to 0 while a stop flag is set

    LIST_ENTRY TimerServiceList;       // pending deferred timer frees; TimerServiceLock
    kdl_os_spinlock TimerServiceLock;
    KSEMAPHORE TimerServiceSemaphore;  // one count per queued entry (limit 0x7FFFFFFF)
    PVOID TimerServiceThread;          // referenced thread object; null when not running

    LIST_ENTRY WorkList;               // queued MP_WORKITEMs; WorkListLock
    kdl_os_spinlock WorkListLock;
    KSEMAPHORE WorkSemaphore;          // one count per queueing (limit 0x7FFFFFFF)
    volatile LONG WorkerStop;          // 1 once the worker is shut down; WorkListLock to set
    PVOID WorkerThread;                // referenced thread object
    volatile LONG WorkItemsRunning;    // work items handed to NDIS whose routine has not finished

    PVOID ExtraThread;                 // chip family's extra thread, referenced; null when none
    volatile LONG ExtraThreadStop;

    PVOID LedThread;                   // referenced thread object; null when not running
    volatile LONG LedStarted;
    volatile LONG LedStop;

    // ---- the miniport core's remaining fields ----
    ULONG HangCheckEnable;
    USHORT HangLimit;                  // stalled checks before NDIS is asked for a reset
    USHORT InternalResetLimit;         // stalled checks before an internal reset
    volatile LONG InLowPower;          // 1 in D1-D3 while the low-power filter is set
    ULONG NdisPauseMarker;             // bit 0x2: MPPause
    ULONG SendMonitorEnable;
    USHORT SendMonitorPeriod;          // seconds
    KEVENT MonitorEventA;              // wakes the monitor
    KEVENT MonitorEventB;              // stops it
    PVOID MonitorThread;               // referenced thread object
    ULONG PromiscuousPorts;            // bit per port index: promiscuous filter; PortLock
    ULONG AllMulticastPorts;           // bit per port index: all-multicast filter; PortLock
    ULONG MulticastCount;              // PortLock
    UCHAR MulticastList[MP_MAX_MCAST_LIST][6];
    ULONG KeepLinkWord;
    PVOID VendorBuffer;                // optional, from the default allocator
    ULONG VendorBufferLength;
    ULONG VendorBufferUsed;
    ULONG DefragAgeLimitMs;
    ULONG MaxFrameSize;
    ULONG CurrentLookahead;            // OID_GEN_CURRENT_LOOKAHEAD set
    volatile LONG RelayedRecvContexts; // receive contexts lent to the access point's relay; atomic
    ULONG RecvContextTotal;            // receive contexts of the receive engine

    // ---- the data path ----
    MP_SEND_ENGINE Send;
    MP_RECV_ENGINE Recv;
} MP_ADAPTER, *PMP_ADAPTER;
static_assert(offsetof(MP_ADAPTER, AdapterListLink) == 0);
static_assert(offsetof(MP_ADAPTER, MiniportAdapterHandle) == sizeof(LIST_ENTRY));
static_assert(offsetof(MP_ADAPTER, Hw) == sizeof(LIST_ENTRY) + sizeof(void*));
static_assert(offsetof(MP_ADAPTER, MutexLastAcquirer) == offsetof(MP_ADAPTER, MutexPrevAcquirer) + sizeof(MP_MUTEX_OWNER));
static_assert(offsetof(MP_ADAPTER, MutexLastReleaser) == offsetof(MP_ADAPTER, MutexPrevAcquirer) + 3 * sizeof(MP_MUTEX_OWNER));

// ---- the adapter object ------------------------------------------------------------------

// Allocates the adapter with its services and hardware object. 0 or a failure
// status with *adapter null and everything built freed. PASSIVE.
NDIS_STATUS MpAllocateAdapter(NDIS_HANDLE adapter_handle, MP_ADAPTER** adapter);
// Releases the ports' and lower layers' objects (before MpFreeAdapter).
void MpTerminateAdapter(MP_ADAPTER* adapter);
// Frees the hardware object, the work items, buffers and the block.
void MpFreeAdapter(MP_ADAPTER* adapter);
// Copies group 0 into the adapter and derives the feature flags. 0.
NDIS_STATUS MpApplyAdapterRegistry(MP_ADAPTER* adapter, UCHAR* group0);
// Checks the translated resources; the error code and value for the log.
NDIS_STATUS MpValidateResources(MP_ADAPTER* adapter, PNDIS_RESOURCE_LIST resources, ULONG* error_code,
                                ULONG* error_value);
NDIS_STATUS MpInitializeLowerLayers(MP_ADAPTER* adapter);
NDIS_STATUS MpBuildPhyTables(MP_ADAPTER* adapter);
// 0xFFFFFFFF (any PHY) for mode 0; mode 5 and 6 share the PHYs of 1 and 3.
ULONG MpGetPhyIdForMode(MP_ADAPTER* adapter, ULONG phy_mode);
NDIS_STATUS MpSetNative80211Attributes(MP_ADAPTER* adapter);
NDIS_STATUS MpBuildPhyAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
void MpFreePhyAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
NDIS_STATUS MpSetGeneralAttributes(MP_ADAPTER* adapter);
// The port's current address from its vap, traffic counters cleared; the
// maximum frame size (which it returns).
ULONG MpPortSyncMacAddress(struct _MP_PORT* port);
// Counts a soft-AP vap. 0.
NDIS_STATUS MpAcquireApVapSlot(MP_ADAPTER* adapter);
// 0, or 0xC0010015 when no vap was counted (the count stays 0).
NDIS_STATUS MpReleaseApVapSlot(MP_ADAPTER* adapter);
// The status with which the data path refuses work, from the flags.
NDIS_STATUS MpGetRefusalStatus(MP_ADAPTER* adapter);
BOOLEAN MpIsHalting(MP_ADAPTER* adapter);
// 1 when this call wrote the hardware-failure log entry and asked for removal.
ULONG MpReportHardwareFailure(MP_ADAPTER* adapter);
// Atomic flag changes; the previous flags.
LONG MpAtomicModifyFlags(MP_ADAPTER* adapter, LONG set, LONG clear);
// Moves the last owner record to the previous one and writes the caller's.
inline void MpRecordMutexOwner(MP_MUTEX_OWNER* prev, MP_MUTEX_OWNER* last, const char* function, ULONG line)
{
    *prev = *last;
    last->Function = function;
    last->Line = line;
    last->Irql = KeGetCurrentIrql();
    last->Time = (ULONGLONG)KeQueryPerformanceCounter(nullptr).QuadPart;
}
// The adapter mutex with owner bookkeeping. PASSIVE.
void MpAcquireAdapterMutex(MP_ADAPTER* adapter, const char* function, ULONG line);
void MpReleaseAdapterMutex(MP_ADAPTER* adapter, const char* function, ULONG line);
void MpQueueInit(MP_QUEUE* queue);
BOOLEAN MpQueueIsEmpty(const MP_QUEUE* queue);
// An empty step: 0.
NDIS_STATUS MpNopSuccess(void);
