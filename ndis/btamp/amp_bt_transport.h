// The PAL's transport to the Bluetooth-side driver: found by a configured
// device name and an interface class, watched through Plug and Play
// notifications, registered with an internal device-control request, then
// HCI commands and ACL data come up through two callbacks and HCI events and
// ACL data go down as internal device-control requests.
#pragma once

#include "kdl/os/win_nwf/pal_host_services.h"
#include "pal/pal_types.h"
#include "platform/wdm.h"

// Internal device-control codes of the Bluetooth-side driver.
constexpr ULONG AMP_BT_IOCTL_REGISTER = 0x2A04C0;     // registration record in, cookie out
constexpr ULONG AMP_BT_IOCTL_ACL = 0x2A04E4;          // cookie, 4 zero bytes, ACL packet
constexpr ULONG AMP_BT_IOCTL_EVENT = 0x2A04E8;        // cookie, 4 zero bytes, HCI event
constexpr ULONG AMP_BT_IOCTL_DEREGISTER = 0x2A04EC;   // cookie, 4 zero bytes

// The registration record AMP_BT_REGISTRATION (input of AMP_BT_IOCTL_REGISTER):
// its size, the size of the answer (the cookie first) and its fields.
namespace AMP_BT_REGISTRATION {
constexpr ULONG SIZE = 140;
constexpr ULONG OUTPUT = 8;
constexpr ULONG VERSION = 0;          // 32-bit: 1
constexpr ULONG CONTEXT = 4;          // 64-bit: the callbacks' first argument
constexpr ULONG KIND = 12;            // 32-bit: 10
constexpr ULONG VALUE = 16;           // 32-bit
constexpr ULONG ACL_CB = 20;          // 64-bit: AMP_BT_PACKET_CALLBACK
constexpr ULONG COMMAND_CB = 28;      // 64-bit: AMP_BT_PACKET_CALLBACK
constexpr ULONG SIGNATURE = 60;       // 6 bytes
}  // namespace AMP_BT_REGISTRATION
constexpr char AMP_BT_SIGNATURE[6] = {'B', 'T', 'W', '1', '1', 'P'};
// The header in front of each packet sent down: the cookie, 4 zero bytes.
constexpr ULONG AMP_BT_HEADER = 8;

// What the Bluetooth side calls with a packet for the PAL: an HCI status
// (0 taken). PASSIVE or DISPATCH.
typedef ULONG (*AMP_BT_PACKET_CALLBACK)(PVOID context, const UCHAR* bytes, ULONG length);

// The interface classes the transport watches: the normal one, the test
// driver's ("\Device\PALTESTDRV12") and the one "ampGUID" selects.
extern const GUID AMP_BT_CLASS_NORMAL;
extern const GUID AMP_BT_CLASS_TEST;
extern const GUID AMP_BT_CLASS_ALTERNATE;

// Amp11BtInit, Amp11BtReregister and Amp11BtDeregister, which the PAL core
// calls, are in kdl/os/win_nwf/pal_host_services.h.
// Opens when both devices are there and registers when not registered.
// PASSIVE.
void Amp11BtOpen(AMP_BT_TRANSPORT* transport);
// Deregisters and releases the device opened by name. PASSIVE.
void Amp11BtClose(AMP_BT_TRANSPORT* transport);
// Ends the transport: no notification, callback or request of it runs
// afterwards. PASSIVE.
void Amp11BtShutdown(PAL_CONTEXT* context);
