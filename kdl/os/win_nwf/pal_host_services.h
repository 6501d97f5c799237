// What the Bluetooth AMP PAL core (pal/) and its host side (ndis/btamp/)
// share: the transport block the PAL context holds for the Bluetooth-side
// driver, the host side's services the core calls (message posting, the
// transport's start and registration, the 802.11 side's operations table)
// and the 802.11-side report codes. Their bodies are the host side's; the
// core includes nothing of ndis/btamp/.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"

struct PAL_CONTEXT;
struct PAL_OPS;

// ---- the transport block ------------------------------------------------------------------------------

constexpr uint32_t AMP_BT_DEVICE_NAME_CHARS = 50;

// What the PAL keeps of the Bluetooth-side driver it is registered with.
// Only ndis/btamp's transport touches the fields.
struct AMP_BT_TRANSPORT {
    PAL_CONTEXT* context;
    PVOID driver_object;           // the miniport's, for the notifications
    ULONG value;                   // copied into the registration record
    PVOID name_file;               // opened by name: the target of every request
    PVOID name_device;
    PVOID iface_file;              // opened through the interface: watched for removal
    PVOID iface_device;
    PVOID iface_notification;      // interface arrivals and removals of the class
    PVOID target_notification;     // removal of the interface's device
    ULONG cookie;                  // lock
    uint8_t open;                  // lock
    uint8_t needs_registration;
    kdl_os_spinlock lock;
    UNICODE_STRING link;           // the arrived interface; buffer tag "VDTB"
    uint8_t iface_present;
    uint8_t closing;
    uint8_t shut_down;
    WCHAR device_name[AMP_BT_DEVICE_NAME_CHARS];   // "\Device\" and "ampFilterName", terminated
    const void* interface_class;   // one of the three class GUIDs
};

// ---- the host side's services -------------------------------------------------------------------------

// Posts a message. 0 queued; 0x12 when length exceeds 388 bytes; 0x07 when
// no entry can be allocated. PASSIVE or DISPATCH.
uint8_t PalQueueMessage(PAL_CONTEXT* context, uint32_t type, uint32_t code, const void* data, uint32_t length);

// Sets up the transport block and opens the Bluetooth-side driver. 0 (the
// driver may come later). PASSIVE.
uint8_t Amp11BtInit(PAL_CONTEXT* context, PVOID driver_object, ULONG value);
// When registered and "ampEnable" is set: registers again (a new cookie),
// or deregisters; the latter true when its request failed. PASSIVE.
void Amp11BtReregister(PAL_CONTEXT* context);
BOOLEAN Amp11BtDeregister(PAL_CONTEXT* context);

// Fills the 24 slots, builds the transmit frame pool and installs the PAL
// callbacks in the adapter, once per PAL start. 0. PASSIVE.
uint8_t Amp11PalRegisterOps(PAL_CONTEXT* context, PAL_OPS* ops);

// 802.11-side report codes the callbacks post (PAL_80211_EVENT byte 0).
constexpr uint8_t PAL_EV_PORT_CREATED = 0;
constexpr uint8_t PAL_EV_PORT_DELETED = 1;
constexpr uint8_t PAL_EV_BSS_STARTED = 3;
constexpr uint8_t PAL_EV_BSS_START_FAILED = 4;
constexpr uint8_t PAL_EV_BSS_STOPPED = 5;
constexpr uint8_t PAL_EV_BSS_STOP_FAILED = 6;
constexpr uint8_t PAL_EV_PEER_DOWN = 12;
constexpr uint8_t PAL_EV_PEER_LINK = 13;
constexpr uint8_t PAL_EV_RADIO_AVAILABLE = 16;
constexpr uint8_t PAL_EV_RADIO_UNAVAILABLE = 25;
constexpr uint8_t PAL_EV_POWER_DOWN = 26;
constexpr uint8_t PAL_EV_POWER_UP = 27;
