// The Wi-Fi Direct client port: the object with its P2P client, vap and
// connection machine, start and stop, the scan cancel shared by the P2P-type
// ports, connect and disconnect, the vap's MLME events the port keeps and
// the scans of a station-role port.
#include "ndis/p2p/p2p_client_port.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extap/ap_main.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_main.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_dev_port.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/p2p/wfd_port.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr ULONG kTagClient = KEL_POOL_TAG("Cp2P");
constexpr const char* kSource = "..\\p2p\\p2p_client";

// Connection machine parameters.
constexpr uint32_t kReconnectTimeoutMs = 12000;
constexpr uint32_t kBadApBackoff = 50;
// Vap parameters set at creation.
constexpr uint32_t kVapParam22 = 22;
constexpr uint32_t kVapParam23 = 23;
constexpr uint32_t kVapParam68 = 68;

// Waits of the connect, the stop and the scan cancel.
constexpr ULONG kConnectStopPolls = 10;
// Ten polls of 10 ms let a connect wait about 100 ms for the old link to drop. NdisMSleep takes
// microseconds, hence the factor of 1000 here and below.
constexpr ULONG kConnectStopPollUs = 10 * 1000;
// Counts the first start too, so at most three retries follow it, with 3 x 200 ms = 600 ms of
// sleep between them.
constexpr ULONG kConnectStartTries = 4;
constexpr ULONG kConnectRetryUs = 200 * 1000;
// 20 polls of 100 ms bound each wait for the connection machine to about 2 seconds, both in the
// ordinary stop and in the termination.
constexpr ULONG kStopPolls = 20;
constexpr ULONG kStopPollUs = 100 * 1000;
constexpr ULONG kCancelPollMs = 50;
constexpr ULONG kCancelLimitMs = 5000;

constexpr int32_t kAlreadyRunning = (int32_t)0xC001001D;

// Adapter flag: a cancelled scan completes as aborted.
constexpr LONG kAdapterScanAbortFlag = 0x40;
constexpr ULONG kPrivateScanEndEvent = 0x10010007;

// The caller passes its own __LINE__, because the macro used inside this helper would record the
// same line for each allocation.
void* alloc(MP_PORT* port, ULONG size, int line)
{
    return kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagClient, NormalPoolPriority, kSource, line, 0);
}

void port_lock(P2P_CLIENT_PORT* c) { kdl_os_spin_lock(&c->PortLock); }
void port_unlock(P2P_CLIENT_PORT* c) { os_spin_unlock(&c->PortLock); }

// Exchanging 0 for 0 never changes the value. It serves as an atomic read with a full barrier, so
// the polling loops see a change made on another processor.
bool is_connected(P2P_CLIENT_PORT* c) { return InterlockedCompareExchange(&c->Connected, 0, 0) != 0; }

/* ---- the vap's MLME and miscellaneous events ------------------------------------------------------- */

void on_assoc_request(void* port, void* frame, wlan_if_t) { P2pClientOnAssocRequest((MP_PORT*)port, (wbuf*)frame); }
// Serves association and reassociation alike, so a successful reassociation replaces the stored
// response of the earlier association.
void on_assoc(void* port, int32_t status, uint16_t, void* frame)
{
    P2pClientOnAssocResponse((MP_PORT*)port, status, (wbuf*)frame);
}
void on_disassoc(void* port, const uint8_t* mac, uint32_t reason) { P2pClientOnDisassoc((MP_PORT*)port, mac, reason); }

const ieee80211_mlme_handler_table kClientMlmeHandlers = {
    .mlme_join_complete_infra = nullptr,
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = nullptr,
    .mlme_assoc_req_tx = on_assoc_request,
    .mlme_assoc_complete = on_assoc,
    .mlme_reassoc_complete = on_assoc,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = nullptr,
    .mlme_deauth_indication = nullptr,
    .mlme_assoc_indication = nullptr,
    .mlme_reassoc_indication = nullptr,
    .mlme_disassoc_indication = on_disassoc,
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

// The client follows its connection machine, not the vap's own link events.
const ieee80211_vap_misc_handler_table kClientMiscHandlers = {};

// Copies a frame of the exchange; null (length 0) when there is none or no memory.
UCHAR* copy_frame(MP_PORT* port, wbuf* frame, USHORT* length)
{
    *length = 0;
    if (!frame)
        return nullptr;
    const USHORT size = wbuf_get_pktlen(frame);
    if (!size)
        return nullptr;
    // The length is written only after the copy succeeded, so a null result goes with length 0 on
    // each path and the caller can store the pair unchecked.
    auto* copy = (UCHAR*)alloc(port, size, __LINE__);
    if (!copy)
        return nullptr;
    std::memcpy(copy, wbuf_get_data_ptr(frame), size);
    *length = size;
    return copy;
}

// Takes ownership of the copy. Pointer and length change together under the port lock, so a reader
// holding it never pairs one frame's pointer with another's length. A null copy with length 0
// empties the slot.
void store_frame(P2P_CLIENT_PORT* c, UCHAR** slot, USHORT* slot_length, UCHAR* copy, USHORT length)
{
    port_lock(c);
    UCHAR* old = *slot;
    *slot = copy;
    *slot_length = length;
    port_unlock(c);
    // The old buffer is already out of the slot, so it can be freed without the lock; whoever
    // takes the lock now finds the new one.
    if (old)
        kdl_os_mem_free_tracked(old);
}

/* ---- creation of the protocol objects ------------------------------------------------------------------ */

NDIS_STATUS P2pClientCreateObjects(MP_PORT* port)
{
    // Builds in order of dependency: the P2P client, the vap it owns, then the connection machine
    // on that vap. A failure returns at once and undoes nothing; what was made stays recorded in
    // the port, where P2pClientTerminate finds it.
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    auto* ic = (ieee80211_radio*)port->DeviceHandle;
    c->Client = wlan_p2p_client_create(ic, port->CreationAddress);
    if (!c->Client)
        return NDIS_STATUS_RESOURCES;
    if (port->PortType == MP_PORT_TYPE_WFD_CLIENT && WfdClientAttachProtocol(port) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_RESOURCES;
    ieee80211_vap* vap = wlan_p2p_client_get_vap(c->Client);
    if (P2pBindPortVap(port, vap, &kClientMlmeHandlers, &kClientMiscHandlers, P2pClientScanEventHandler) !=
        NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_RESOURCES;
    // Set only once the binding succeeded, so that P2pClientTerminate unregisters the scan handler
    // only if it was registered.
    c->ScanHandlerRegistered = 1;
    c->Connection = wlan_connection_sm_create(ic->ic_osdev, vap);
    if (!c->Connection)
        return NDIS_STATUS_RESOURCES;
    wlan_connection_sm_set_event_handler(c->Connection, port, P2pClientHandleStaSmEvent);
    wlan_connection_sm_set_param(c->Connection, WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT, kReconnectTimeoutMs);
    wlan_connection_sm_set_param(c->Connection, WLAN_CONNECTION_PARAM_BAD_AP_BACKOFF, kBadApBackoff);
    wlan_vap_param_set(vap, kVapParam23, 1);
    wlan_vap_param_set(vap, kVapParam22, 1);
    if (port->PortType == MP_PORT_TYPE_WFD_CLIENT) {
        wlan_vap_param_set(vap, kVapParam68, 1);
        wlan_p2p_prot_client_update_roaming_scan_channels(c->Client, c->Connection);
    }
    return NDIS_STATUS_SUCCESS;
}

// Whether the port's scan is still asked for; the scan events change the
// flags from DPCs.
bool scan_requested(P2P_PORT_SCAN* scan)
{
    kdl_os_spin_lock(&scan->Lock);
    const bool on = (scan->Flags & P2P_SCAN_REQUESTED) != 0;
    os_spin_unlock(&scan->Lock);
    return on;
}

// Cancels the vap's scans of the selector until none is left or the port's
// scan is gone, sleeping between tries.
void cancel_until_gone(MP_PORT* port, P2P_PORT_SCAN* scan, uint32_t selector)
{
    // Tries at 0, 50, ... 5000 ms of sleep, that is at most 101 cancels, plus the time each cancel
    // itself waits. Running out is not reported, so the caller must not take the return as proof
    // that the scan has ended. It sleeps, so it must run at passive level with no spin lock held.
    for (ULONG slept = 0; slept <= kCancelLimitMs; slept += kCancelPollMs) {
        if (!scan_requested(scan))
            return;
        if (wlan_scan_cancel(port->Vap, scan->Requestor, selector, IEEE80211_SCAN_CANCEL_WAIT) != 0)
            return;
        // The cancel waits, and the scan's end event may have cleared the flag meanwhile; this
        // second look saves a needless 50 ms sleep.
        if (!scan_requested(scan))
            return;
        NdisMSleep(kCancelPollMs * 1000);
    }
}

}  // namespace

// Ties a vap to its port for the P2P-type ports. The port is the context of each handler, so it
// must outlive the registrations. Only the last step reports failure, and port->Vap is already set
// by then, so the termination can still reach the vap.
NDIS_STATUS P2pBindPortVap(MP_PORT* port, ieee80211_vap* vap, const ieee80211_mlme_handler_table* mlme,
                           const ieee80211_vap_misc_handler_table* misc, ieee80211_scan_event_handler scan_events)
{
    port->Vap = vap;
    wlan_set_debug_flags(vap, MpGetVapDebugMask());
    wlan_vap_set_os_port(vap, port);
    wlan_vap_set_os_ctx(vap, (void*)&PortVapOsOps);
    wlan_vap_register_mlme_event_handlers(vap, port, mlme);
    wlan_vap_register_misc_handler(vap, port, misc);
    return wlan_scan_register_event_handler(vap, scan_events, port) == 0 ? NDIS_STATUS_SUCCESS
                                                                          : NDIS_STATUS_RESOURCES;
}

/* ---- object and life cycle ---------------------------------------------------------------------------------- */

P2P_PORT_SCAN* P2pPortScanBlock(MP_PORT* port)
{
    // Client and station-role ports share one record type and so one scan block field. Other port
    // types have none and get null, which callers must test for.
    switch (port->PortType) {
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA:
        return &P2pClientOf(port)->Scan;
    case MP_PORT_TYPE_P2P_DEVICE:
        return &P2pDevOf(port)->Scan;
    default:
        return nullptr;
    }
}

// The size is that of the derived record, which must begin with its MP_PORT because the allocation
// is used as one. The caller initialises the locks of the derived part itself.
MP_PORT* P2pAllocatePortRecord(MP_ADAPTER* adapter, ULONG size, MP_PORT_TYPE type, const UCHAR* address, ULONG tag,
                               const char* source)
{
    auto* port = (MP_PORT*)kdl_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, size, tag, NormalPoolPriority,
                                                    source, __LINE__, 0);
    if (!port)
        return nullptr;
    // The termination relies on this zeroing: it tests pointers and registration flags to tell
    // which parts of a half-built port exist.
    NdisZeroMemory(port, size);
    // The unwinding of a failed allocation waits on these.
    kdl_os_spin_lock_init(&port->Lock);
    KeInitializeMutex(&port->PortMutex, 0);
    NdisInitializeEvent(&port->PortEvent);
    port->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    port->Adapter = adapter;
    port->PortType = type;
    port->Hw = adapter->Hw;
    port->DeviceHandle = HwGetDevHandle(adapter->Hw);
    if (address)
        NdisMoveMemory(port->CreationAddress, address, 6);
    return port;
}

// On failure *out tells how far it got: null means no record was allocated, while a port with an
// error status means a later step failed and the port still has to be terminated.
NDIS_STATUS P2pClientAllocatePort(MP_ADAPTER* adapter, MP_PORT_TYPE type, const UCHAR* address, MP_PORT** out)
{
    *out = nullptr;
    MP_PORT* port = P2pAllocatePortRecord(adapter, sizeof(P2P_CLIENT_PORT), type, address, kTagClient, kSource);
    if (!port)
        return NDIS_STATUS_RESOURCES;
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    kdl_os_spin_lock_init(&c->PortLock);
    kdl_os_spin_lock_init(&c->Scan.Lock);
    *out = port;   // the port manager terminates a half-built port
    if (P2pClientCreateObjects(port) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_RESOURCES;
    if (adapter->FeatureF5 && P2pVstaAllocate(port) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_RESOURCES;
    return NDIS_STATUS_SUCCESS;
}

// Leaves Requestor alone, since its registration may outlive a reset. The lock is initialised
// anew, so nobody may hold it or wait for it during this call.
void P2pResetScanBlock(P2P_PORT_SCAN* s)
{
    s->Pending = 0;
    s->RequestHandle = nullptr;
    s->PrivateTag = 0;
    s->Flags = 0;
    MpScanIdClear(&s->ScanId);
    kdl_os_spin_lock_init(&s->Lock);
}

void P2pClientInitScanState(MP_PORT* port)
{
    P2P_PORT_SCAN* s = &P2pClientOf(port)->Scan;
    P2pResetScanBlock(s);
    // Registers only once, so a repeated start keeps the id it has. If registration fails the flag
    // stays clear and a later call tries again.
    if (!P2pClientOf(port)->RequestorRegistered && port->Vap &&
        wlan_scan_get_requestor_id(port->Vap, "P2P_CLIENT", &s->Requestor) == 0)
        P2pClientOf(port)->RequestorRegistered = 1;
}

// May be called repeatedly: the flag is cleared even without a vap, so an id is never given back
// twice.
void P2pClientReleaseRequestor(MP_PORT* port)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    if (c->RequestorRegistered && port->Vap)
        wlan_scan_clear_requestor_id(port->Vap, c->Scan.Requestor);
    c->RequestorRegistered = 0;
    c->Scan.Requestor = 0;
}

NDIS_STATUS P2pClientStart(MP_PORT* port)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    kdl_os_spin_lock_init(&c->PortLock);
    P2pClientInitScanState(port);
    // The buffer survives a stop and is reused by the next start; P2pClientTerminate frees it. If
    // it cannot be had, the requestor registered just above is released again.
    if (!c->SpareCompletion) {
        c->SpareCompletion = (UCHAR*)alloc(port, P2P_CLIENT_COMPLETION_FIXED, __LINE__);
        if (!c->SpareCompletion) {
            P2pClientReleaseRequestor(port);
            return NDIS_STATUS_RESOURCES;
        }
    }
    return NDIS_STATUS_SUCCESS;
}

// Uses the selector for all scans of the vap instead of the current scan id, so no id has to be
// read under the lock first. Does nothing when no scan is requested.
void P2pClientCancelScanAndWait(MP_PORT* port)
{
    P2P_PORT_SCAN* s = &P2pClientOf(port)->Scan;
    if (port->Vap && scan_requested(s))
        cancel_until_gone(port, s, IEEE80211_SCAN_ID_VAP_ALL);
}

// May block for several seconds, as both steps poll with sleeps. The connection's result is
// dropped, so the stop completes even if the link is still up after the wait.
void P2pClientCommonStop(MP_PORT* port)
{
    P2pClientCancelScanAndWait(port);
    P2pClientStopConnection(port);
}

NDIS_STATUS P2pClientOnSurpriseRemoval(MP_PORT* port)
{
    P2pClientCommonStop(port);
    return NDIS_STATUS_SUCCESS;
}

// Takes the port down in the reverse of its creation, and must cope with a port on which creation
// stopped halfway, hence the test before each step. The port pointer is invalid afterwards.
void P2pClientTerminate(MP_PORT* port)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    // No protocol signal may start the machine once it is to go, and a
    // running machine refuses its deletion.
    if (port->PortType == MP_PORT_TYPE_WFD_CLIENT)
        WfdClientQuiesce(port);
    if (c->Connection) {
        if (wlan_connection_sm_is_running(c->Connection) && wlan_connection_sm_stop(c->Connection, 0) == 0) {
            for (ULONG i = 0; i < kStopPolls && wlan_connection_sm_is_running(c->Connection); i++)
                NdisMSleep(kStopPollUs);
        }
        wlan_connection_sm_delete(c->Connection);
        c->Connection = nullptr;
    }
    // Removed while the vap still exists, and before the port's memory goes, since the handler was
    // registered with the port as its context.
    if (c->ScanHandlerRegistered)
        wlan_scan_unregister_event_handler(port->Vap, P2pClientScanEventHandler, port);
    c->ScanHandlerRegistered = 0;
    P2pClientReleaseRequestor(port);
    if (port->VirtualStationRecord)
        P2pVstaFree(port);
    if (port->Vap)
        wlan_mlme_cancel(port->Vap);
    if (c->Client) {
        // The callbacks are cleared before the vap is deleted, so that events raised during the
        // deletion no longer reach the port.
        wlan_p2p_client_register_event_handlers(c->Client, nullptr, nullptr);
        PortDeleteVap(port);
        port->Vap = nullptr;
        c->Client = nullptr;
    }
    // The pointers are detached under the lock and released after it, as in store_frame: a holder
    // of the lock sees either a live object or null.
    port_lock(c);
    ieee80211_scan_entry* bss = c->Bss;
    c->Bss = nullptr;
    UCHAR* req = c->AssocReq;
    UCHAR* resp = c->AssocResp;
    c->AssocReq = c->AssocResp = nullptr;
    c->AssocReqLength = c->AssocRespLength = 0;
    port_unlock(c);
    // The scan entry is reference counted, so the port gives back its reference instead of freeing
    // the entry.
    if (bss)
        wlan_scan_entry_reference_dec(bss, __func__, __LINE__);
    if (req)
        kdl_os_mem_free_tracked(req);
    if (resp)
        kdl_os_mem_free_tracked(resp);
    if (c->SpareCompletion)
        kdl_os_mem_free_tracked(c->SpareCompletion);
    kdl_os_mem_free_tracked(c);
}

BOOLEAN P2pClientIsConnected(MP_PORT* port) { return is_connected(P2pClientOf(port)) ? TRUE : FALSE; }

/* ---- the scans of the P2P-type ports ------------------------------------------------------------------------- */

NDIS_STATUS P2pCancelActivity(MP_PORT* port, PVOID scan_id, BOOLEAN)
{
    P2P_PORT_SCAN* s = P2pPortScanBlock(port);
    // The Wi-Fi Direct device port has no scans of its own to cancel.
    if (!s || !port->Vap)
        return NDIS_STATUS_SUCCESS;
    // Takes a consistent snapshot of flag, tag and id, then drops the lock before cancelling. The
    // cancel waits, and the scan event handler needs this same lock to finish the scan.
    kdl_os_spin_lock(&s->Lock);
    const bool requested = (s->Flags & P2P_SCAN_REQUESTED) != 0;
    const ULONG tag = s->PrivateTag;
    const uint32_t current = MpScanIdRead(&s->ScanId);
    os_spin_unlock(&s->Lock);
    if (!requested)
        return NDIS_STATUS_SUCCESS;
    uint32_t selector = IEEE80211_SCAN_ID_VAP_ALL;
    // Without an id all scans of the vap are cancelled. With one, it must equal the private tag:
    // if the tag is 7, a caller passing 9 gets INVALID_PARAMETER, and one passing 7 cancels just
    // the current scan.
    if (scan_id) {
        if (*(const ULONG*)scan_id != tag)
            return NDIS_STATUS_INVALID_PARAMETER;
        selector = current & IEEE80211_SCAN_ID_MASK;
    }
    wlan_scan_cancel(port->Vap, s->Requestor, selector, IEEE80211_SCAN_CANCEL_WAIT);
    return NDIS_STATUS_SUCCESS;
}

// The type behind the returned pointer depends on the port type, so the caller must cast by that
// same type.
PVOID P2pPortProtocolObject(MP_PORT* port)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_WFD_DEVICE:
        return WfdProtocolOf(port);
    case MP_PORT_TYPE_P2P_DEVICE:
        return P2pDevOf(port)->Device;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA:
        return P2pClientOf(port)->Client;
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        return ApOf(port)->GroupOwner;
    default:
        return nullptr;
    }
}

/* ---- connect and disconnect ------------------------------------------------------------------------------------ */

NDIS_STATUS P2pClientPrepareConnect(MP_PORT* port)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    wlan_ssid_entry list[IEEE80211_MAX_DES_SSID];
    const int ssids = port->Vap ? wlan_get_desired_ssidlist_wrap(port->Vap, list, IEEE80211_MAX_DES_SSID) : 0;
    const uint32_t bssids = port->Vap ? wlan_aplist_get_desired_bssid_count(port->Vap) : 0;
    // One desired SSID or one desired BSSID is enough. No SSID and one BSSID goes on; a negative
    // SSID count with no BSSID fails, because the count is compared as signed.
    if ((ssids <= 0 && bssids == 0) || !c->Connection)
        return NDIS_STATUS_FAILURE;
    // Ends an earlier connection first. A link still up after the polls is no error here;
    // P2pClientConnect retries when the machine reports that it is still running.
    if (wlan_connection_sm_stop(c->Connection, 0) == 0) {
        for (ULONG i = 0; i < kConnectStopPolls && is_connected(c); i++)
            NdisMSleep(kConnectStopPollUs);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClientConnect(MP_PORT* port)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    const NDIS_STATUS ready = P2pClientPrepareConnect(port);
    if (ready != NDIS_STATUS_SUCCESS)
        return ready;
    int32_t status = wlan_connection_sm_start(c->Connection);
    // Only the already-running status is retried, as the stop just requested may still be
    // finishing. Success or another error ends the loop at once and is returned as it is.
    for (ULONG tries = 1; tries < kConnectStartTries && status == kAlreadyRunning;
         tries++) {
        NdisMSleep(kConnectRetryUs);
        status = wlan_connection_sm_start(c->Connection);
    }
    return (NDIS_STATUS)status;
}

// Success also covers a port with nothing to stop and a stop the machine did not accept.
// MEDIA_IN_USE is returned only if the stop was accepted and the link is still up after about 2
// seconds; a machine still running without a link counts as success.
NDIS_STATUS P2pClientStopConnection(MP_PORT* port)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    if (!c->Connection)
        return NDIS_STATUS_SUCCESS;
    if (!is_connected(c) && !wlan_connection_sm_is_running(c->Connection))
        return NDIS_STATUS_SUCCESS;
    if (wlan_connection_sm_stop(c->Connection, 0) != 0)
        return NDIS_STATUS_SUCCESS;
    for (ULONG i = 0; i < kStopPolls && (is_connected(c) || wlan_connection_sm_is_running(c->Connection)); i++)
        NdisMSleep(kStopPollUs);
    return is_connected(c) ? NDIS_STATUS_DOT11_MEDIA_IN_USE : NDIS_STATUS_SUCCESS;
}

/* ---- the vap's MLME events ----------------------------------------------------------------------------------- */

void P2pClientOnAssocRequest(MP_PORT* port, wbuf* frame)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    USHORT length;
    // Each request sent replaces the stored one; if the frame is missing or cannot be copied, the
    // slot is emptied, so no older request is left behind.
    UCHAR* copy = copy_frame(port, frame, &length);
    store_frame(c, &c->AssocReq, &c->AssocReqLength, copy, length);
}

void P2pClientOnAssocResponse(MP_PORT* port, int32_t status, wbuf* frame)
{
    // A failed association leaves the stored response alone, while its request was already stored
    // when sent. The two can therefore stem from different attempts until the next success.
    if (status != 0)
        return;
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    USHORT length;
    UCHAR* copy = copy_frame(port, frame, &length);
    store_frame(c, &c->AssocResp, &c->AssocRespLength, copy, length);
}

void P2pClientOnDisassoc(MP_PORT* port, const UCHAR*, ULONG reason) { P2pClientIndicateDisassociation(port, reason); }

/* ---- the scans of a station-role port ---------------------------------------------------------------------------- */

// The end of the port's scan (completed or dequeued), entered with the scan
// lock held, which it releases.
static void P2pClientScanCompleted(MP_PORT* port, P2P_PORT_SCAN* s, const ieee80211_scan_event* event)
{
    if (!(s->Flags & P2P_SCAN_RUNNING)) {
        os_spin_unlock(&s->Lock);
        return;
    }
    // A preempted scan already gave up the adapter's scan state in the PREEMPTED event. Started,
    // preempted, completed clears it once, at the preemption; started, preempted, restarted,
    // completed takes it again and clears it again here.
    const bool had_started = (s->Flags & P2P_SCAN_STARTED) && !(s->Flags & P2P_SCAN_PREEMPTED);
    s->Flags &= ~(P2P_SCAN_REQUESTED | P2P_SCAN_RUNNING | P2P_SCAN_STARTED | P2P_SCAN_PREEMPTED);
    s->Pending = 0;
    MpScanIdClear(&s->ScanId);
    if (had_started)
        MpClearPendingScanFlags(port->Adapter);
    // Both conditions are needed: a cancelled scan without the adapter flag is confirmed as a
    // success.
    const bool aborted = event->reason == IEEE80211_REASON_CANCELLED &&
                         (InterlockedCompareExchange(&port->Adapter->Flags, 0, 0) & kAdapterScanAbortFlag);
    const NDIS_STATUS status = aborted ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_SUCCESS;
    const ULONG tag = s->PrivateTag;
    PVOID handle = s->RequestHandle;
    s->RequestHandle = nullptr;
    s->PrivateTag = 0;
    // The completion is indicated under the scan lock, so that a new request
    // cannot start before the operating system heard of this one's end.
    if (tag) {
        ULONG record[2] = {tag, (ULONG)status};
        P2pIndicatePrivateEvent(port, kPrivateScanEndEvent, record, sizeof record, nullptr, 0);
    } else {
        ULONG confirm = (ULONG)status;
        MpIndicateStatus(port, NDIS_STATUS_DOT11_SCAN_CONFIRM, handle, &confirm, sizeof confirm);
    }
    os_spin_unlock(&s->Lock);
}

void P2pClientScanEventHandler(ieee80211_vap*, ieee80211_scan_event* event, void* context)
{
    auto* port = (MP_PORT*)context;
    // The same handler is registered on the Wi-Fi Direct client's vap, but events of that port
    // type end here; only the station-role port tracks its scans this way.
    if (!port || port->PortType != MP_PORT_TYPE_SECONDARY_STA || !event)
        return;
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    P2P_PORT_SCAN* s = &c->Scan;
    kdl_os_spin_lock(&s->Lock);
    // Drops events of other scans on the vap and late ones of a scan already finished, since the
    // completion clears both Pending and the id.
    if (!s->Pending || event->scan_id != MpScanIdRead(&s->ScanId)) {
        os_spin_unlock(&s->Lock);
        return;
    }
    // The adapter's scan-in-progress state changes under the scan lock, with
    // the flags: an end on another processor cannot slip between a start's
    // flags and its hold of the sends and leave the sends held.
    switch (event->type) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_RESTARTED:
        s->Flags = (s->Flags | P2P_SCAN_STARTED) & ~P2P_SCAN_PREEMPTED;
        PortCallLocked(port->Adapter, FALSE);
        os_spin_unlock(&s->Lock);
        return;
    case IEEE80211_SCAN_PREEMPTED:
        s->Flags |= P2P_SCAN_PREEMPTED;
        MpClearPendingScanFlags(port->Adapter);
        os_spin_unlock(&s->Lock);
        return;
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED:
        // Leaves the switch with the scan lock still held, as P2pClientScanCompleted expects; the
        // other cases release it themselves.
        break;
    default:
        os_spin_unlock(&s->Lock);
        return;
    }
    P2pClientScanCompleted(port, s, event);
}
