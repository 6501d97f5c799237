// The miniport's services the lower layers call: the interrupt handle that
// serialises register access, the hardware object's filter and low-power
// queries, LED steps and receive requeue, the link-measurement statistics, the channel-width manager's
// deferred call, the radio measurement report and the halting check. Their
// bodies are the miniport's.
#pragma once

#include <cstdint>

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _MP_PORT;
typedef struct _MP_PORT MP_PORT;
struct _KEL_HW;
typedef struct _KEL_HW KEL_HW;
struct wbuf;

// The adapter's NDIS interrupt handle; null before the interrupt is
// registered (or without an adapter). The hardware layer runs serialised
// register accesses under it. Any level; no failure.
NDIS_HANDLE MpGetInterruptHandle(MP_ADAPTER* adapter);

// The hardware object's queries the protocol layer binds into the device
// layer's callback table.
// Under the adapter's port lock: 0x1, plus 0x2 when a port is promiscuous,
// plus 0x4 when a port takes all multicast. The upper handle is the object.
uint32_t HwGetRxFilterFlags(void* hw);
// The 64-bit hash of the adapter's multicast list; the address count.
uint32_t HwGetMulticastHash(void* hw, uint32_t filter[2]);
// Non-zero while wake-on-wireless or a network-list offload is armed.
uint32_t HwIsLowPowerArmed(void* hw);

// Two link-measurement statistics of the device layer, written into a link
// measurement report as receive and transmit antenna ids. The object is
// the radio handle.
uint8_t HwGetRrmStatA(void* hw);
uint8_t HwGetRrmStatB(void* hw);
// Hands a receive buffer back to the device layer's receive queue.
void HwRxRequeue(KEL_HW* hw, wbuf* buf);
// One LED step; nothing when the device has no LED control.
void HwLedControl(KEL_HW* hw);
// Non-zero when the LED wants the software blink thread; 0 without LED control.
int HwLedGetField(KEL_HW* hw);
// Non-zero when no LED step is due; 0 without LED control.
int HwLedIsActive(KEL_HW* hw);

typedef void (*MP_IO_WORK_FUNCTION)(void* context);
typedef MP_IO_WORK_FUNCTION OS_CWM_CALLBACK;
// The channel-width manager's deferred call: MpQueueIoWorkItem on the OS
// device record's adapter.
int OsCwmNotify(void* osdev, OS_CWM_CALLBACK callback, void* arg);

// A radio measurement report to the stack through the port. Any level up to DISPATCH.
void MpIndicateRrmReport(MP_PORT* port, ULONG type_word, PVOID request_id, const void* data, ULONG length);

// True once the halt handler has marked the adapter halting.
BOOLEAN MpIsHalting(MP_ADAPTER* adapter);
