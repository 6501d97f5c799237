// The miniport adapter context (MP_ADAPTER), in memory order, with its
// flags, states and the records it embeds (the send and receive engines'
// state among them). The miniport owns it; the OS layer's timers, work list,
// threads and mutex bookkeeping live in it, which is why it is laid out here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/mp_workitem.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "platform/ndis_api.h"
#include "platform/ndis_data_path.h"

struct _KEL_HW;
typedef struct _KEL_HW KEL_HW;
struct _MP_PORT;
typedef struct _MP_PORT MP_PORT;

// An interlocked queue: a list guarded by its own spin lock.
typedef struct _MP_LOCKED_QUEUE {
    KSPIN_LOCK Lock;
    LIST_ENTRY List;
} MP_LOCKED_QUEUE;

// A 64 KB shared-memory block cut into 4096-byte slots (pages).
typedef struct _MP_SHARED_BLOCK {
    ULONG Slots;                 // 16
    ULONG FreeSlots;
    ULONG NextOffset;            // send side: where the next area starts
    ULONGLONG Physical;
    PUCHAR Address;
    ULONG UsedMask;              // receive side: slots in use, so a freed slot returns to its block
} MP_SHARED_BLOCK;

constexpr ULONG MP_SHARED_BLOCK_SIZE = 0x10000;
constexpr ULONG MP_SHARED_SLOT_SIZE = 4096;
constexpr ULONG MP_RX_SHARED_BLOCKS = 33;
constexpr ULONG MP_TX_SHARED_BLOCKS = 552;
constexpr ULONG MP_TX_DATA_BUFFER_SIZE = 3852;       // driver-built frames and kind-4 receive buffers
constexpr ULONG MP_RX_DATA_BUFFER_SIZE_AP = 3916;    // kind-4 receive buffers with 64 bytes in front
constexpr ULONG MP_RX_HEADER_ROOM = 64;
constexpr ULONG MP_SG_LISTS_PER_DESC = 4;
constexpr ULONG MP_MAX_TX_SEGMENTS = 64;
constexpr LONG MP_RECV_LOW_WATER = 32;               // free contexts below which frames return at once
constexpr LONG MP_DEFRAG_PASSES = 250;
constexpr ULONG MP_TX_BUFFER_BASE_COUNT = 40;

// Adapter flags that refuse data-path work (unless 0x2 is set with them).
constexpr LONG MP_ADAPTER_SEND_REFUSE_MASK = 0x5837D;
// Relay NBLs of the access point and the miniport's bits of NBL Flags.
constexpr ULONG MP_NBL_FLAG_RELAY = 0x1000;
constexpr ULONG MP_NBL_FLAGS_MINIPORT = 0xF000;

// State flags of a send descriptor.
constexpr USHORT MP_TX_MAPPED = 0x4;
constexpr USHORT MP_TX_MAP_FAILED = 0x8;
constexpr USHORT MP_TX_MAP_REFUSED = 0x10;
constexpr USHORT MP_TX_STACK_NBL = 0x20;
constexpr USHORT MP_TX_OWN_NBL = 0x40;
constexpr UCHAR MP_TX_KIND_BOUND = 0x4;

// The PAL's callback block as four pointers: the completion of its
// adapter-level OID requests, the AMP port's events, the send completion of
// the AMP port's frames and their receive.
typedef void (*MP_AMP_RECEIVE_CALLBACK)(PNET_BUFFER_LIST nbls, ULONG port_number, ULONG count, ULONG flags,
                                        MP_ADAPTER* adapter);
typedef void (*MP_AMP_SEND_COMPLETE_CALLBACK)(PNET_BUFFER_LIST nbls, ULONG flags);
// The PAL's completion of its own adapter-level OID requests.
struct _NDIS_OID_REQUEST;
typedef void (*MP_PAL_OID_COMPLETE_CALLBACK)(struct _NDIS_OID_REQUEST* request, NDIS_STATUS status,
                                             struct _MP_ADAPTER* adapter);
typedef struct _MP_PAL_CALLBACKS {
    MP_PAL_OID_COMPLETE_CALLBACK OidCompleteCallback;
    PVOID EventCallback;
    MP_AMP_SEND_COMPLETE_CALLBACK SendCompleteCallback;
    MP_AMP_RECEIVE_CALLBACK ReceiveCallback;
} MP_PAL_CALLBACKS;
static_assert(sizeof(MP_PAL_CALLBACKS) == 32, "the PAL's callback block is 32 bytes");
constexpr ULONG MP_AMP_PORT_NUMBER = 100;

// One receive context per NBL given to NDIS.
typedef struct _MP_RECV_CONTEXT {
    SLIST_ENTRY FreeLink;               // free-context list
    PNET_BUFFER_LIST Nbl;               // its own NBL for life
    ULONG Flags;                        // MP_RECV_CTX_*
    wbuf* Wbuf;                         // the frame (first of a chain)
    DOT11_EXTSTA_RECV_CONTEXT Metadata;
} MP_RECV_CONTEXT, *PMP_RECV_CONTEXT;
constexpr ULONG MP_RECV_CTX_LOW_RESOURCES = 0x1;
constexpr ULONG MP_RECV_CTX_IN_USE = 0x2;
constexpr ULONG MP_RECV_CTX_ONE_OFF = 0x4;
constexpr ULONG MP_RECV_CTX_RELAYED = 0x8;


typedef struct _MP_SEND_ENGINE {
    // configuration
    ULONG DescriptorCount;              // halved on no-resources while at least 64
    ULONG BufferCount;
    ULONG PerVapPendingLimit;           // a vap with this many frames outstanding gets no more
    ULONG TosTestSwitch;
    ULONG DhcpFixup;
    ULONG EapolKeyDelayMs;
    ULONG PostEapolGuard;               // 1 = on
    ULONG AlwaysSuccess;
    UCHAR RadioEapolDelay;              // the radio configuration's EAPOL-delay byte
    // records
    MP_TX_DESC* Descriptors;
    MP_TX_BUFFER* Buffers;
    MP_LOCKED_QUEUE FreeDescriptors;
    MP_LOCKED_QUEUE ReadyQueue;
    MP_LOCKED_QUEUE MappingQueue;
    MP_LOCKED_QUEUE FreeBuffers;
    volatile LONG ReadyRunner;
    volatile LONG MappingRunner;
    NDIS_HANDLE NblPool;
    NPAGED_LOOKASIDE_LIST Adjust16;
    NPAGED_LOOKASIDE_LIST Adjust8;
    NPAGED_LOOKASIDE_LIST DataLookaside;
    BOOLEAN LookasidesReady;
    BOOLEAN Ready;                      // set up and not yet torn down
    NDIS_HANDLE SgDmaHandle;
    ULONG SgListSize;
    PUCHAR ListStorage;
    MP_SHARED_BLOCK Blocks[MP_TX_SHARED_BLOCKS];
    ULONG BlockCount;
    ULONG CurrentBlock;
    ULONG BlockSize;
    // send path
    kdl_os_spinlock SendLock;           // the pending-send queue and the queue-or-bind decision
    ULONG SendsAccepted;
    volatile LONG DescriptorsHandedOut;
    ULONG EapolSeen;
    ULONGLONG EapolTimeMs;
    // completion
    ULONGLONG FramesSent;
    ULONG TxErrors;
} MP_SEND_ENGINE;

typedef struct _MP_RECV_ENGINE {
    ULONG BufferCount;                  // configured receive buffers
    volatile LONG BuffersInExistence;
    volatile LONG FreeContexts;
    SLIST_HEADER FreeContextList;
    volatile LONG DefragCountdown;
    ULONGLONG FramesReceived;
    PNPAGED_LOOKASIDE_LIST ContextLookaside;   // a tracked block
    NPAGED_LOOKASIDE_LIST RecordLookaside;
    NPAGED_LOOKASIDE_LIST DataLookaside;
    BOOLEAN ListsReady;
    NDIS_HANDLE NblPool;
    NDIS_HANDLE NbPool;
    MP_SHARED_BLOCK Blocks[MP_RX_SHARED_BLOCKS];
    volatile LONG FreeSlots;
    LONG CurrentBlock;
} MP_RECV_ENGINE;

struct _MP_REG_INFO;

constexpr ULONG MP_MAX_PORTS = 6;
// The OIDs the miniport answers: its dispatchers' table rows, the adapter-level
// OIDs, the CCX layer's and those the ports' roles and direct path take.
constexpr ULONG MP_SUPPORTED_OID_COUNT = 333;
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

// One stored protocol offload: the entry as the operating system sent it.
typedef struct _MP_PM_OFFLOAD_SLOT {
    UCHAR InUse;
    alignas(8) UCHAR Entry[240];
} MP_PM_OFFLOAD_SLOT;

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
    alignas(8) UCHAR PalCallbacks[32]; // the PAL's callback block (four pointers)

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

    // ---- virtual MACs ----
    struct _NDIS_OID_REQUEST* AdapterOidRequest;   // the adapter OID work slot: one request and its handler
    NDIS_STATUS (*AdapterOidHandler)(struct _MP_ADAPTER* adapter, struct _NDIS_OID_REQUEST* request);
    UCHAR WfdDeviceAddress[6];         // filled by the Wi-Fi Direct device
    UCHAR WfdInterfaceAddress[2][6];
    UCHAR WfdInterfaceInUse;           // bit 0: the first interface address, bit 1: the second
    USHORT AfterWakeScanSwitch;        // creation of a device port marks port 0 to scan after a wake

    // ---- protocol offloads (OID_PM_ADD_PROTOCOL_OFFLOAD); the OID path ----
    MP_PM_OFFLOAD_SLOT ArpOffloads[2];
    MP_PM_OFFLOAD_SLOT NsOffloads[2];
    MP_PM_OFFLOAD_SLOT RekeyOffload[1];

    // ---- the PHY state (software radio switch) ----
    UCHAR DesiredSwPhyState;           // what the PHY-state work item is to establish
    UCHAR PhyStateRequestPending;      // an OID waits for the PHY-state work item
    ULONG CurrentSwPhyState;
    struct _NDIS_OID_REQUEST* PendingPhyStateRequest;

    // ---- device power ----
    // The last default key set (a DOT11_CIPHER_DEFAULT_KEY_VALUE with up to 32
    // key bytes); the wake-up refreshes its group key from the chip.
    alignas(4) UCHAR SavedDefaultKey[22 + 32];
    ULONG SavedDefaultKeyLength;       // 0 none
    // Key id of the last pairwise WAPI key the companion set; every key
    // request carries it as its key option byte (the peer's unicast key id).
    UCHAR WapiKeyIndex;

    // ---- the NIC-specific extension and the roles' private OIDs (the OID path) ----
    volatile LONG SoftApRequest;       // the next access-point port takes the soft-AP role; atomic
    ULONG PowerSaveModeWord;           // the companion's power-save value: 0 for value 1, else 2
    UCHAR GoChannelHintEnable;         // a group owner starts on the Wi-Fi Direct device's hint
    UCHAR GoChannelHint;               // recorded by the Wi-Fi Direct device after group formation
    UCHAR GoChannelHintClass;
    ULONGLONG GoChannelHintTimeMs;     // when the hint was recorded
    PUCHAR WfdExtraIe;                 // records the Wi-Fi Direct frame builders add; radio's allocator
    ULONG WfdExtraIeLength;
    ULONG WfdExtraIeSwitch;

    // ---- the data path ----
    MP_SEND_ENGINE Send;
    MP_RECV_ENGINE Recv;
} MP_ADAPTER, *PMP_ADAPTER;
static_assert(offsetof(MP_ADAPTER, AdapterListLink) == 0);
static_assert(offsetof(MP_ADAPTER, MiniportAdapterHandle) == sizeof(LIST_ENTRY));
static_assert(offsetof(MP_ADAPTER, Hw) == sizeof(LIST_ENTRY) + sizeof(void*));
static_assert(offsetof(MP_ADAPTER, MutexLastAcquirer) == offsetof(MP_ADAPTER, MutexPrevAcquirer) + sizeof(MP_MUTEX_OWNER));
static_assert(offsetof(MP_ADAPTER, MutexLastReleaser) == offsetof(MP_ADAPTER, MutexPrevAcquirer) + 3 * sizeof(MP_MUTEX_OWNER));

// Moves the last owner record to the previous one and writes the caller's.
inline void MpRecordMutexOwner(MP_MUTEX_OWNER* prev, MP_MUTEX_OWNER* last, const char* function, ULONG line)
{
    *prev = *last;
    last->Function = function;
    last->Line = line;
    last->Irql = KeGetCurrentIrql();
    last->Time = (ULONGLONG)KeQueryPerformanceCounter(nullptr).QuadPart;
}
