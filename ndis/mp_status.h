// Status indications of the miniport: the port indication (offered to the
// port's roles first), the link state, a prepared indication, the vendor
// payloads (private status, vendor scan completion, radio measurement
// report), and the CCX hooks of the OID dispatchers and the send path.
#pragma once

#include "kdl/os/win_nwf/mp_services.h"
#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _MP_PORT;
typedef struct _MP_PORT MP_PORT;
struct _HW_BUS_INFO;

constexpr NDIS_STATUS NDIS_STATUS_LINK_STATE = (NDIS_STATUS)0x40010017;
constexpr NDIS_STATUS NDIS_STATUS_MEDIA_SPECIFIC_INDICATION = (NDIS_STATUS)0x40010012;
constexpr ULONG MP_VENDOR_PAYLOAD_HEADER = 16;        // length word, OUI, type, code, data length
constexpr ULONG MP_VENDOR_STATUS_PRIVATE = 0x10000002;
constexpr ULONG MP_VENDOR_STATUS_SCAN_COMPLETE = 0x10000003;
constexpr UCHAR MP_VENDOR_TYPE_STATUS = 1;
constexpr UCHAR MP_VENDOR_TYPE_RRM_REPORT = 5;
constexpr ULONG MP_RRM_STACK_LIMIT = 1024;

typedef struct _NDIS_LINK_STATE {
    NDIS_OBJECT_HEADER Header;
    ULONG MediaConnectState;
    ULONG MediaDuplexState;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    ULONG PauseFunctions;
    ULONG AutoNegotiationFlags;
} NDIS_LINK_STATE;
static_assert(sizeof(NDIS_LINK_STATE) == 40, "a link state is 40 bytes");

// Any level up to DISPATCH.
void MpIndicateStatus(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size);
void MpIndicateLinkState(MP_PORT* port, ULONG64 xmit_speed, ULONG64 rcv_speed);
// The port's number into the indication, then NDIS (no role offers).
void MpIndicateStatusRaw(MP_PORT* port, PNDIS_STATUS_INDICATION indication);
// The same for a status code and its buffer.
void MpIndicateStatusBufferRaw(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size);
void MpIndicatePrivateStatus(struct _HW_BUS_INFO* os_handle, const void* data, ULONG length);
void MpIndicateVendorScanComplete(MP_ADAPTER* adapter);

// ---- CCX hooks ---------------------------------------------------------------------------
NDIS_STATUS MpCcxQueryHook(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpCcxSetHook(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpCcxMethodHook(MP_PORT* port, ULONG oid, PVOID buffer, ULONG input_length, ULONG output_length,
                            PULONG written, PULONG read, PULONG needed);
void MpCcxSendReportHook(MP_PORT* port);
void MpCcxSendCompleteHook(MP_ADAPTER* adapter, PVOID send_record);
