// The transport block of the PAL context: what the PAL keeps of the
// Bluetooth-side driver it is registered with. Only ndis/btamp's transport
// touches the fields.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"

struct PAL_CONTEXT;

constexpr uint32_t AMP_BT_DEVICE_NAME_CHARS = 50;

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
