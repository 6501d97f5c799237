// The miniport's driver entry and NDIS handlers: the driver-wide objects,
// the load-time switches, the adapter's initialise and halt, and what the
// life cycle calls of the pause, reset and status units of the same source
// (declared here, built with them).
#pragma once

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct ieee80211_device_event_table;

// ---- driver-wide objects ------------------------------------------------------------------
extern PDRIVER_OBJECT g_MpDriverObject;     // set on the miniport path only
extern NDIS_HANDLE g_MpDriverHandle;        // from NdisMRegisterMiniportDriver
extern NDIS_HANDLE g_MpDriverContext;       // null
extern KMUTEX g_MpControlDeviceMutex;       // serialises the PAL control device

// ---- driver entry ---------------------------------------------------------------------------
// "Zul" = 1: the radio-test personality's entry and its status; otherwise
// registers the miniport (NDIS 6.40 unless "NotBlue" is non-zero).
NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
void MPUnload(PDRIVER_OBJECT driver_object);
NDIS_STATUS MPSetOptions(NDIS_HANDLE driver_handle, NDIS_HANDLE driver_context);
// The cancel-OID and cancel-direct-OID handler: accepts anything, does nothing.
void MpCancelOidRequestNop(NDIS_HANDLE adapter_context, PVOID request_id);
// One REG_DWORD of the service key; *value is written only when the value
// exists with type REG_DWORD and 4 bytes. PASSIVE.
void MpReadServiceDwordZul(PUNICODE_STRING registry_path, ULONG* value);
void MpReadServiceDwordNotBlue(PUNICODE_STRING registry_path, ULONG* value);

// The radio-test personality's driver entry (its body: the radio-test driver).
NTSTATUS TarvDriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

// ---- adapter initialise and halt ------------------------------------------------------------
NDIS_STATUS MPInitialize(NDIS_HANDLE adapter_handle, NDIS_HANDLE driver_context,
                         PNDIS_MINIPORT_INIT_PARAMETERS init_parameters);
void MPHalt(NDIS_HANDLE adapter_context, NDIS_HALT_ACTION halt_action);

// ---- pause, restart, reset, shutdown (bodies: the pause and reset unit) ---------------------
NDIS_STATUS MPPause(NDIS_HANDLE adapter_context, struct _NDIS_MINIPORT_PAUSE_PARAMETERS* parameters);
NDIS_STATUS MPRestart(NDIS_HANDLE adapter_context, struct _NDIS_MINIPORT_RESTART_PARAMETERS* parameters);
NDIS_STATUS MPReset(NDIS_HANDLE adapter_context, PBOOLEAN addressing_reset);
void MPShutdown(NDIS_HANDLE adapter_context, NDIS_SHUTDOWN_ACTION action);
void MPDevicePnPEventNotify(NDIS_HANDLE adapter_context, struct _NET_DEVICE_PNP_EVENT* event);
// Queues an internal hardware reset (PASSIVE later). Any level up to DISPATCH.
void MpRequestInternalReset(MP_ADAPTER* adapter);
// The adapter's own pause and restart around port changes; adapter mutex held.
NDIS_STATUS MpInternalPause(MP_ADAPTER* adapter);
NDIS_STATUS MpInternalRestart(MP_ADAPTER* adapter);
// Indicates the PHY state to the port with the NDIS port number.
void MpIndicatePhyState(MP_ADAPTER* adapter, ULONG port_number);

// ---- status indications (bodies: the status unit) ---------------------------------------------
// The adapter's radio event handler table, registered with the radio at initialise.
extern const ieee80211_device_event_table MpRadioEventTable;

// ---- the device-layer features' packet log (its body: the packet log) ----------------------
// Registers the packet log's hook with the hardware layer; once per initialise.
int pktlog_global_setup(void);
