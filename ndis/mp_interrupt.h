// The miniport's interrupt: registration with NDIS, the line and message
// routines and their deferred routines, the watchdog that polls the
// interrupt work, the delayed radio switch-on, and the send-stall detectors
// (the check-for-hang handler and the send monitor thread).
#pragma once

#include "kdl/os/win_nwf/mp_services.h"
#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;

// Registers the interrupt; on failure the error-log code 0xC000138C and
// value 110 for the caller. PASSIVE.
NDIS_STATUS MpRegisterInterrupt(MP_ADAPTER* adapter, ULONG* error_code, ULONG* error_value);
BOOLEAN MPInterruptHandler(NDIS_HANDLE context, PBOOLEAN queue_dpc, PULONG target_processors);
void MPInterruptDpc(NDIS_HANDLE context, PVOID dpc_context, PVOID receive_throttle, PVOID reserved);
BOOLEAN MPMessageInterruptHandler(NDIS_HANDLE context, ULONG message_id, PBOOLEAN queue_dpc,
                                  PULONG target_processors);
void MPMessageInterruptDpc(NDIS_HANDLE context, ULONG message_id, PVOID dpc_context, PVOID receive_throttle,
                           PVOID reserved);
void MPDisableInterrupt(NDIS_HANDLE context);
void MPEnableInterrupt(NDIS_HANDLE context);
void MPDisableMessageInterrupt(NDIS_HANDLE context, ULONG message_id);
void MPEnableMessageInterrupt(NDIS_HANDLE context, ULONG message_id);

// The watchdog MP_TIMER routine (DISPATCH) and its interrupt-level half.
void MpWatchdogTimer(PVOID system1, PVOID context, PVOID system2, PVOID system3);
BOOLEAN MpWatchdogSyncIsr(NDIS_HANDLE context);
// The one-shot radio switch-on (DISPATCH).
void MpRadioPollTimer(PVOID system1, PVOID context, PVOID system2, PVOID system3);

// NDIS's check-for-hang: true asks NDIS for a reset. PASSIVE.
BOOLEAN MPCheckForHang(NDIS_HANDLE context);
// The device's own hang check: false.
BOOLEAN MpHwHangCheck(MP_ADAPTER* adapter);

// The send monitor thread (PASSIVE).
NDIS_STATUS MpSendMonitorInit(MP_ADAPTER* adapter);
NDIS_STATUS MpSendMonitorStart(MP_ADAPTER* adapter);
NDIS_STATUS MpSendMonitorStop(MP_ADAPTER* adapter);
void MpSendMonitorThread(PVOID context);
