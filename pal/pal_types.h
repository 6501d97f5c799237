// The records of the Bluetooth AMP PAL: the per-adapter context with its
// physical and logical links, AMP information, timers and transmit queue,
// the operations table through which the core reaches the 802.11 side,
// the 802.11-side report and the transmit descriptor. The host side (the
// PAL object, ndis/btamp/) owns the message queue and worker fields that
// sit at the end of the context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_workitem.h"
#include "kdl/os/win_nwf/os_mesgq.h"
#include "kdl/os/win_nwf/pal_host_services.h"

struct PAL_CONTEXT;
struct PAL_PHYS_LINK;
struct PAL_TX_DESC;
struct PAL_MESSAGE;

constexpr uint32_t PAL_MAX_PHYS_LINKS = 5;        // one of them the local link (handle 0)
constexpr uint32_t PAL_MAX_LOGICAL_LINKS = 16;
constexpr uint32_t PAL_AMP_ASSOC_SIZE = 672;
constexpr uint32_t PAL_KEY_SIZE = 32;             // dedicated AMP key
constexpr uint32_t PAL_DEVICE_NAME_SIZE = 40;

// PAL state.
constexpr uint32_t PAL_STATE_DOWN = 0;            // AMP port gone or radio off
constexpr uint32_t PAL_STATE_STARTED = 1;         // waiting for the AMP port
constexpr uint32_t PAL_STATE_READY = 3;
constexpr uint32_t PAL_STATE_PORT_FAILED = 4;
constexpr uint32_t PAL_STATE_DELETE_FAILED = 5;

// ---- timers ---------------------------------------------------------------------------------------

// Timer callback: runs on the PAL worker at DISPATCH under the PAL lock.
typedef void (*pal_timer_fn)(void* argument);

struct PAL_LIST {
    PAL_LIST* next;   // null while not linked
    PAL_LIST* prev;
};

struct PAL_TIMER {
    PAL_LIST links;              // first: a timer is its list entry
    void* argument;
    pal_timer_fn callback;
    uint32_t delay;              // ms
    uint64_t start;              // PAL clock when armed, ms
};
static_assert(offsetof(PAL_TIMER, links) == 0);

// Timer kinds: the 32-bit word that follows each timer of a link or context.
constexpr uint32_t PAL_TIMER_LINK = 0;
constexpr uint32_t PAL_TIMER_HANDSHAKE = 1;
constexpr uint32_t PAL_TIMER_SUPERVISION = 2;
constexpr uint32_t PAL_TIMER_FLUSH = 3;

struct PAL_KIND_TIMER {
    PAL_TIMER timer;
    uint32_t kind;
};

struct PAL_TIMER_LIST {
    PAL_LIST head;
    kdl_os_spinlock lock;        // the PAL lock: guards the list
    uint64_t clock;              // ms; +50 per worker cycle
    uint8_t initialised;
};

// ---- transmit queue -------------------------------------------------------------------------------

constexpr uint32_t PAL_TXQ_MESG_LEN = 48;
constexpr uint32_t PAL_TXQ_DEPTH = 70;
constexpr uint16_t PAL_TXQ_MESG_TYPE = 1;
constexpr uint32_t PAL_TXQ_STOPPED = 0;
constexpr uint32_t PAL_TXQ_RUNNING = 1;

struct PAL_TXQ {
    PAL_CONTEXT* owner;
    os_mesgq queue;
    volatile LONG mode;          // PAL_TXQ_RUNNING or PAL_TXQ_STOPPED
    uint32_t created;
};

// A frame on its way to the AMP port; the transmit queue's message.
struct PAL_TX_DESC {
    PAL_CONTEXT* context;
    PAL_PHYS_LINK* link;
    uint32_t cookie;             // ACL: logical handle; control: 0x80000000 | kind << 16 | physical handle
    uint8_t* frame;              // from PAL_OPS slot 15
    uint16_t length;
    uint8_t priority;            // user priority
    void* packet;                // packet-list reference from slot 15
};
static_assert(sizeof(PAL_TX_DESC) == PAL_TXQ_MESG_LEN, "fits the 48-byte context area of a pool frame");

// ---- links ----------------------------------------------------------------------------------------

// The HCI Extended Flow Spec record as received (16 bytes on the wire).
struct PAL_FLOW_SPEC {
    uint8_t id;
    uint8_t service_type;        // 0 no traffic, 1 best effort, 2 guaranteed
    uint16_t max_sdu;
    uint32_t sdu_inter_arrival;  // µs
    uint32_t access_latency;     // µs
    uint32_t flush_timeout;      // µs
};
constexpr uint32_t PAL_FLOW_SPEC_WIRE_SIZE = 16;

struct PAL_LOGICAL_LINK {
    uint16_t handle;             // (index << 8) | physical handle; 0: free
    uint32_t be_flush_timeout;
    uint16_t failed_contacts;
    PAL_FLOW_SPEC tx_flow;
    PAL_FLOW_SPEC rx_flow;
};

// Link flags.
constexpr uint32_t PAL_LINK_COMPLETE_OWED = 0x1;   // a Physical Link Complete is owed to the host
constexpr uint32_t PAL_LINK_DISCONNECT = 0x2;      // disconnection requested or peer lost (0x16)
constexpr uint32_t PAL_LINK_SUPERVISION_LOST = 0x4;// lost by supervision (0x08)

constexpr uint8_t PAL_MAJOR_STARTING = 0;
constexpr uint8_t PAL_MAJOR_CONNECTING = 1;
constexpr uint8_t PAL_MAJOR_AUTH = 2;
constexpr uint8_t PAL_MAJOR_4WAY = 3;
constexpr uint8_t PAL_MAJOR_CONNECTED = 4;
constexpr uint8_t PAL_MAJOR_DISCONNECTING = 5;
constexpr uint8_t PAL_MINOR_CONNECTED = 11;

struct PAL_PHYS_LINK {
    PAL_CONTEXT* context;
    uint8_t handle;              // 0 only for the local link
    uint8_t in_use;
    uint8_t initiator;           // 1: HCI_Create_Physical_Link, 0: accepted
    uint8_t amp_assoc[PAL_AMP_ASSOC_SIZE];
    uint16_t amp_assoc_length;
    uint8_t channel_choice[6];   // four zero bytes, channel, regulatory class
    uint8_t* remote_addr;        // inside amp_assoc; null until known
    uint8_t major;
    uint8_t minor;
    uint8_t reason;
    uint8_t supervision_misses;
    uint8_t short_range;
    uint32_t flags;              // PAL_LINK_*
    uint16_t supervision_timeout;// 0.625 ms slots
    uint16_t last_logical;
    PAL_LOGICAL_LINK logical[PAL_MAX_LOGICAL_LINKS];
    PAL_KIND_TIMER link_timer;
    PAL_KIND_TIMER supervision_timer;
    PAL_KIND_TIMER handshake_timer;
    uint64_t frames_received;
    uint8_t key_length;
    uint8_t key_type;
    uint8_t key[PAL_KEY_SIZE];   // dedicated AMP key: a secret, never printed
    uint8_t replay_counter;
    uint8_t replay_counter_start;
    uint8_t ptk[64];
    uint8_t group_key[32];
    uint8_t anonce[32];
    uint8_t snonce[32];
    uint8_t reg_group_24;        // 0xFF until known
    uint8_t reg_group_5;
    uint32_t rx_holds;           // receive and host send paths handling a frame of this link; its free waits for 0
};

// ---- AMP information ------------------------------------------------------------------------------

constexpr uint32_t PAL_AMP_INFO_BLOCK_SIZE = 31;

// Read_Local_AMP_Info return parameters, stored ready to send.
constexpr uint32_t PAL_AMPI_STATUS = 0;
constexpr uint32_t PAL_AMPI_AMP_STATUS = 1;
constexpr uint32_t PAL_AMPI_TOTAL_BW = 2;
constexpr uint32_t PAL_AMPI_MAX_GUAR_BW = 6;
constexpr uint32_t PAL_AMPI_MIN_LATENCY = 10;
constexpr uint32_t PAL_AMPI_MAX_PDU = 14;
constexpr uint32_t PAL_AMPI_CONTROLLER_TYPE = 18;
constexpr uint32_t PAL_AMPI_PAL_CAPS = 19;
constexpr uint32_t PAL_AMPI_MAX_ASSOC_LEN = 21;
constexpr uint32_t PAL_AMPI_MAX_FLUSH_TO = 23;
constexpr uint32_t PAL_AMPI_BE_FLUSH_TO = 27;

struct PAL_AMP_INFO {
    uint64_t event_mask[2];      // pages 1 and 2; read from the data path without a lock
    PAL_PHYS_LINK* local_link;
    uint8_t local_info[PAL_AMP_INFO_BLOCK_SIZE];
    uint8_t hci_version;
    uint16_t hci_revision;
    uint8_t pal_version;
    uint16_t manufacturer;
    uint16_t pal_subversion;
    uint16_t conn_accept_timeout;     // 0.625 ms slots
    uint16_t logical_accept_timeout;  // 0.625 ms slots
    uint8_t flow_control_mode;        // 1 data-block based, 0 packet based
    uint8_t location[5];
};

// ---- operations on the 802.11 side ----------------------------------------------------------------

typedef uint32_t (*pal_rx_callback)(PAL_CONTEXT* context, uint8_t* frame, uint16_t length);
typedef uint32_t (*pal_tx_status_callback)(PAL_CONTEXT* context, uint32_t cookie, uint8_t failed);

// 24 slots, filled by Amp11PalRegisterOps. Each returns false on success
// unless said otherwise. The slot order is the contract.
struct PAL_OPS {
    BOOLEAN (*detach)(PAL_CONTEXT* context);                                      // 0
    BOOLEAN (*create_port)(PAL_CONTEXT* context);                                 // 1
    BOOLEAN (*delete_port)(PAL_CONTEXT* context);                                 // 2
    BOOLEAN (*get_amp_capabilities)(PAL_CONTEXT* context, uint32_t* mask);        // 3
    BOOLEAN (*get_bandwidth)(PAL_CONTEXT* context, uint32_t* kbps);               // 4
    BOOLEAN (*nop5)(void* any);                                                   // 5
    BOOLEAN (*get_local_assoc_data)(PAL_CONTEXT* context);                        // 6
    BOOLEAN (*set_short_range_mode)(PAL_CONTEXT* context, PAL_PHYS_LINK* link);   // 7
    BOOLEAN (*start_bss)(PAL_CONTEXT* context, PAL_PHYS_LINK* link);              // 8; link may be null
    BOOLEAN (*stop_bss)(PAL_CONTEXT* context);                                    // 9
    BOOLEAN (*get_regulatory_info)(PAL_PHYS_LINK* link, const char* country);     // 10
    BOOLEAN (*query_ie)(PAL_PHYS_LINK* link, uint8_t* element);                   // 11
    BOOLEAN (*stub12)(PAL_CONTEXT* context, PAL_PHYS_LINK* link);                 // 12
    BOOLEAN (*add_peer)(PAL_CONTEXT* context, PAL_PHYS_LINK* link);               // 13
    BOOLEAN (*remove_peer)(PAL_CONTEXT* context, PAL_PHYS_LINK* link);            // 14
    NTSTATUS (*alloc_tx_frame)(PAL_CONTEXT* context, PAL_TX_DESC* desc);          // 15: a status
    BOOLEAN (*release_tx_frame)(PAL_CONTEXT* context, PAL_TX_DESC* desc);         // 16
    BOOLEAN (*finish_tx_frame)(PAL_CONTEXT* context, PAL_TX_DESC* desc);          // 17
    BOOLEAN (*send_nbl)(PAL_CONTEXT* context, PAL_TX_DESC* desc);                 // 18
    BOOLEAN (*nop19)(void* any);                                                  // 19
    BOOLEAN (*set_link_param)(PAL_CONTEXT* context, uint8_t rts_always);          // 20
    BOOLEAN (*set_key)(PAL_CONTEXT* context, PAL_PHYS_LINK* link);                // 21
    BOOLEAN (*set_rx_callback)(PAL_CONTEXT* context, pal_rx_callback cb);         // 22
    BOOLEAN (*set_tx_status_callback)(PAL_CONTEXT* context, pal_tx_status_callback cb);  // 23
};
static_assert(sizeof(PAL_OPS) == 24 * sizeof(void*), "24 slots");
static_assert(offsetof(PAL_OPS, alloc_tx_frame) == 15 * sizeof(void*));
static_assert(offsetof(PAL_OPS, set_tx_status_callback) == 23 * sizeof(void*));

// ---- 802.11-side report ---------------------------------------------------------------------------

constexpr uint32_t PAL_80211_EVENT_SIZE = 376;
constexpr uint32_t PAL_80211_EVENT_DATA_SIZE = 356;

// Byte offsets of the report, posted as a PAL message of type 1.
constexpr uint32_t PAL_EV_CODE = 0;
constexpr uint32_t PAL_EV_FAILED = 1;
constexpr uint32_t PAL_EV_PORT = 4;
constexpr uint32_t PAL_EV_REASON = 8;
constexpr uint32_t PAL_EV_ADDR = 10;
constexpr uint32_t PAL_EV_LINK_FLAG = 16;
constexpr uint32_t PAL_EV_DATA = 20;

struct PAL_80211_EVENT {
    uint8_t bytes[PAL_80211_EVENT_SIZE];
};

// ---- the context ----------------------------------------------------------------------------------

constexpr uint32_t PAL_MESSAGE_PAYLOAD = 388;

// Message types.
constexpr uint32_t PAL_MSG_HCI_COMMAND = 0;
constexpr uint32_t PAL_MSG_80211_EVENT = 1;
constexpr uint32_t PAL_MSG_CONTROL = 2;
constexpr uint32_t PAL_MSG_TIMER = 3;

// Answer of a message handler asking for the message to be retried later.
constexpr uint32_t PAL_RETRY_LATER = 0xFD;

struct PAL_CONTEXT {
    HW_BUS_INFO* os_handle;      // allocations and the transmit queue
    MP_ADAPTER* adapter;
    volatile LONG state;         // PAL_STATE_*; commands only in PAL_STATE_READY
    uint8_t local_addr[6];       // the AMP port's address
    char local_country[3];
    uint8_t transport_open;
    uint16_t flush_handle;       // logical handle of an Enhanced Flush in progress, 0 none
    uint16_t sequence;           // 802.11 sequence number of PAL frames
    uint32_t amp_capabilities;
    uint32_t amp_port;           // NDIS port number of the AMP port, 0 before
    uint32_t preferred_channel;  // "ampSelChannel"
    uint8_t thru_test;           // "ampThruTest"
    char device_name[PAL_DEVICE_NAME_SIZE];   // "ampFilterName"
    uint8_t amp_guid;            // "ampGUID"
    uint32_t debug_flags;        // "ampDbgWdmEnable"
    volatile uint8_t traffic;    // ACL data passed; consumed by link supervision
    uint8_t link_80211;          // an 802.11 connection is set up
    uint8_t reset_pending;       // an HCI_Reset_Pal waits for link teardown
    uint8_t transport_reregister;
    PAL_TIMER_LIST timers;
    kdl_os_spinlock tx_lock;     // frame building and queueing
    // The send completion's search of the link slots. Taken inside tx_lock,
    // never around it: a refused send completes under the queue's lock,
    // which the sender takes inside tx_lock.
    kdl_os_spinlock link_lock;
    PAL_TXQ txq;
    PAL_PHYS_LINK links[PAL_MAX_PHYS_LINKS];   // slot order is search order
    PAL_AMP_INFO amp_info;
    PAL_KIND_TIMER flush_timer;
    PAL_OPS* ops;

    // The host side: messages and the worker.
    PAL_MESSAGE* msg_head;       // FIFO; msg_lock
    PAL_MESSAGE* msg_tail;
    uint32_t msg_mode;           // 0: append at the tail
    kdl_os_spinlock host_lock;
    kdl_os_spinlock msg_lock;
    kdl_os_spinlock transport_lock;
    PVOID worker;                // referenced thread object, null when none
    volatile LONG stop;          // ends the worker
    volatile LONG worker_started;// the worker's creation was queued
    volatile LONG worker_creating;// the creation work item is queued or running
    MP_WORKITEM* work_item;      // creates the worker
    void* amp_host;              // the 802.11 side's host block
    AMP_BT_TRANSPORT bt;         // the Bluetooth-side driver
};

struct PAL_MESSAGE {
    PAL_MESSAGE* next;
    uint8_t payload[PAL_MESSAGE_PAYLOAD];
    uint32_t code;
    uint16_t length;
    uint32_t type;
};

