// What the miniport core calls of the Bluetooth high-speed PAL's host side:
// the PAL object's life cycle and the shared control device. Their bodies
// live in ndis/btamp/pal_main.cpp, the control device's in
// ndis/btamp/pal_control_device.cpp.
#pragma once

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _KEL_HW;

// Allocates and zeroes the PAL object. 0 or 0xC000009A.
NDIS_STATUS PalAllocate(NDIS_HANDLE adapter_handle, PVOID* pal);
// Initialises and starts the PAL host side. PASSIVE (an I/O work item).
NDIS_STATUS PalInitialize(PVOID pal, struct _KEL_HW* hw, MP_ADAPTER* adapter, PDRIVER_OBJECT driver_object,
                          ULONG value);
// The adapter queued the work item that runs PalInitialize: PalFree waits
// for it to finish before it releases anything.
void PalStartQueued(PVOID pal);
// Stops the PAL and releases what PalInitialize made (only that, when the
// start failed half-way); the object itself goes with the adapter. 0. PASSIVE.
NDIS_STATUS PalFree(PVOID pal);
// Under the mutex: creates the shared control device on first use and links
// the adapter into its extension's list as the served adapter.
NDIS_STATUS MpDevRegister(NDIS_HANDLE driver_handle, MP_ADAPTER* adapter, PKMUTEX mutex);
// Free every queued data packet (event) of the control device under its lock.
void MpDevFlushDataQueue(PVOID extension);
void MpDevFlushEventQueue(PVOID extension);
// The adapter leaves the control device: when its PAL is the one attached,
// the PAL's events and data stop reaching the device and what they queued
// goes (the PAL goes with the adapter).
void MpDevDetachPal(PVOID extension, MP_ADAPTER* adapter);
