// The PAL control device "\Device\KEL_WIFIDEV.00": a user-space Bluetooth
// stack writes HCI commands and ACL data into it and reads back the PAL's
// HCI events and ACL data; companions read a few adapter values. One device
// serves the driver (pal_host.h: MpDevRegister and the queue flushes).
#pragma once

#include "ndis/mp_glue.h"
#include "pal/pal_types.h"
#include "platform/wdm.h"

// Device-control codes (device type 0x22).
constexpr ULONG MP_DEV_IOCTL_HCI_COMMAND = 0x222100;     // buffered, in
constexpr ULONG MP_DEV_IOCTL_HCI_EVENT = 0x222104;       // buffered, out
constexpr ULONG MP_DEV_IOCTL_ACL_DATA = 0x222108;        // buffered, out
constexpr ULONG MP_DEV_IOCTL_DEFAULT_LINK = 0x22212C;    // buffered, in 8-bit, out 16-bit
constexpr ULONG MP_DEV_IOCTL_PCI_CONFIG = 0x220043;      // neither, in 32-bit selector, out 32-bit
constexpr ULONG MP_DEV_IOCTL_STATION_ADDRESS = 0x220143; // neither, out 16 bytes
constexpr ULONG MP_DEV_IOCTL_VAP_PARAM = 0x220147;       // neither, in 8-bit
constexpr ULONG MP_DEV_IOCTL_SEEN_SSID = 0x220154;       // buffered, in and out 40 bytes

// Room of one queued HCI event and one ACL packet.
constexpr ULONG MP_DEV_EVENT_ROOM = 260;
constexpr ULONG MP_DEV_DATA_ROOM = 1800;
constexpr ULONG MP_DEV_ENTRY_TAG = KEL_POOL_TAG("PALh");

// The dispatch routine of every major function the device takes.
NTSTATUS MpDevDispatch(PDEVICE_OBJECT device, PIRP irp);
// The PAL's host hooks while the device's queues are attached: the event
// or packet copied into an entry at the queue's tail; dropped when it does
// not fit or no entry can be had. Any level up to DISPATCH.
void MpDevEventDispatch(PAL_CONTEXT* context, const uint8_t* bytes, uint16_t length);
void MpDevDataDispatch(PAL_CONTEXT* context, const uint8_t* bytes, uint16_t length);
// The head entry into out (room bytes): STATUS_SUCCESS with its length (0
// when none), or STATUS_BUFFER_OVERFLOW when it does not fit (kept).
NTSTATUS MpDevGetHciEvent(MP_DEV_EXTENSION* ext, PVOID out, ULONG room, PULONG length);
NTSTATUS MpDevGetAclData(MP_DEV_EXTENSION* ext, PVOID out, ULONG room, PULONG length);
// An HCI command for the PAL: the message queue's HCI status.
uint8_t MpDevPutHciCommand(MP_DEV_EXTENSION* ext, const void* input, ULONG length);
