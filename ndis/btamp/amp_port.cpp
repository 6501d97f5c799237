// The BT-AMP port: the object and its vap, the defaults, start and stop of
// the AMP BSS on work items, the peers' connection records and what their
// outcomes become for the PAL, power, reset and removal, and the "BTAMP"
// requestor's scans.
#include "ndis/btamp/amp_port.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/btamp/amp_pal_ops.h"
#include "ndis/extap/ap_main.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_main.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "ndis/p2p/port_roles.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_btamp_conn_sm.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

static_assert(offsetof(AMP_PORT, RunState) == offsetof(AP_PORT, RunState),
              "the run state is read and set by the access point's accessors");

namespace {

constexpr ULONG kTagAmp = KEL_POOL_TAG("BtlA");
constexpr ULONG kTagAmpWork = KEL_POOL_TAG("BtlW");
// A start that returns this is still running; its result comes later through on_join_complete.
// Another value is the final result.
constexpr int32_t kStartAsync = IEEE80211_E_PENDING;
// The stop used while the port lives on: peers are deauthenticated and the nodes cleared. The
// removal set below has neither of those flags and forces the stop instead.
constexpr ULONG kStopFlags = IEEE80211_STOP_BSS_F_DEAUTH | IEEE80211_STOP_BSS_F_CLEAR_NODES | IEEE80211_STOP_BSS_F_RX_GATE;
constexpr ULONG kRemovalFlags = IEEE80211_STOP_BSS_F_FORCE | IEEE80211_STOP_BSS_F_RX_GATE;
constexpr ULONG kDeviceStateD0 = 1;
constexpr LONG kAmpPacketFilter = 0x1;   // NDIS_PACKET_TYPE_DIRECTED

// Registry group 0: "ampDbgWdmEnable" and "ampHtEnable".
constexpr uint32_t kG0DebugFlags = 44;
constexpr uint32_t kG0HtEnable = 92;
constexpr ULONG kDebugKeepParam27 = 0x8;

// Protocol-layer phy modes.
constexpr uint32_t kMode11A = 1;
constexpr uint32_t kMode11B = 2;
constexpr uint32_t kMode11G = 3;
constexpr uint32_t kMode11NaHt20 = 7;
constexpr uint32_t kMode11NgHt20 = 8;

// Stop reasons given to the connection records.
constexpr uint32_t kPeerStopRemoved = 2;
constexpr uint32_t kPeerStopRadioGone = 4;
constexpr uint32_t kPeerStopSurpriseRemoval = 5;
constexpr uint32_t kPeerStopPower = 6;

constexpr ULONG kCoexEventAmp = 8;
constexpr ULONG kCoexPeerFailed = 2;
constexpr NDIS_STATUS kPeerLinkFailed = NDIS_STATUS_FAILURE;
constexpr ULONG kPeerLinkKind = 6;

// 100 checks 1 ms apart: wait_for_empty_slots gives up after about 100 ms.
constexpr ULONG kEmptyWaits = 100;
constexpr ULONG kEmptyPollUs = 1000;
// 10 checks 10 ms apart, so peer_gone gives a record about 100 ms.
constexpr ULONG kRunningWaits = 10;
constexpr ULONG kRunningPollUs = 10 * 1000;
// A peer-gone step takes at most its record's 100 ms and the BSS stop's 2 s.
constexpr ULONG kTerminateWaits = 250;
// 250 checks 10 ms apart make 2.5 s, just above the 2.1 s of the longest step.
constexpr ULONG kTerminatePollUs = 10 * 1000;

// Reads one 32-bit value of registry group 0. Without the group every value reads as 0, which
// leaves HT off and the debug flags clear.
ULONG g0(MP_PORT* port, uint32_t offset)
{
    const UCHAR* g = MpGetRegistryGroup(port->Adapter, 0);
    return g ? MpRegU32(g, offset) : 0;
}

bool set_mode(MP_PORT* port, uint32_t mode) { return wlan_set_desired_phymode(port->Vap, mode) == 0; }

// The start and stop work items and the BSS start's completion (at
// DISPATCH) change the port state while the PAL's requests read it.
void set_port_state(MP_PORT* port, ULONG state) { InterlockedExchange((LONG volatile*)&port->PortState, (LONG)state); }

// The status travels by value inside the pointer argument, not as an address; only the 4-byte
// value goes as event data.
void report(MP_PORT* port, ULONG event, NDIS_STATUS status, ULONG value)
{
    ULONG data = value;
    Amp11IndicatePalEvent(port, event, (PVOID)(uintptr_t)status, &data, sizeof data);
}

void report_bare(MP_PORT* port, ULONG event, NDIS_STATUS status)
{
    Amp11IndicatePalEvent(port, event, (PVOID)(uintptr_t)status, nullptr, 0);
}

// Cancels the scans of this port's own requestor id on its vap. The wait flag makes this a
// blocking call, so it belongs in the work items and stops, not under a spin lock.
void cancel_scans(MP_PORT* port)
{
    wlan_scan_cancel(port->Vap, AmpOf(port)->ScanRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
}

// Stops every record with the reason; true when one was stopped.
bool stop_peers(MP_PORT* port, uint32_t reason)
{
    AMP_PORT* amp = AmpOf(port);
    bool any = false;
    // The lock keeps each record alive during the call: peer_gone clears the slot under it before
    // deleting. on_connection takes the same lock, so a record's notification can only get through
    // once the loop is done.
    kdl_os_spin_lock(&amp->Slots.lock);
    for (BTAMP_CONN* rec : amp->Slots.records) {
        if (rec) {
            wlan_btamp_conn_sm_stop(rec, reason);
            any = true;
        }
    }
    os_spin_unlock(&amp->Slots.lock);
    return any;
}

// The peer-gone steps clear the slots and report the ends; a stop waits for
// both, so every peer's end is told before the BSS stops. After 100 checks
// whatever remains stays.
void wait_for_empty_slots(MP_PORT* port)
{
    AMP_PORT* amp = AmpOf(port);
    // Both conditions are needed. A slot is cleared early in peer_gone, but PeersEnding falls only
    // after the event has been reported, so empty slots alone would let the BSS stop overtake the
    // report.
    for (ULONG i = 0; i < kEmptyWaits && (Amp11PeerCount(port) || InterlockedCompareExchange(&amp->PeersEnding, 0, 0));
         i++)
        NdisMSleep(kEmptyPollUs);
}

// A BSS stop rebuilds the vap's BSS node, which a new peer's record clones:
// no record is begun while one runs, and one waits for those begun.
void begin_bss_stop(MP_PORT* port)
{
    AMP_PORT* amp = AmpOf(port);
    kdl_os_spin_lock(&amp->Slots.lock);
    // A count and not a flag, because stops may overlap. Amp11AddPeer tests it under the same lock
    // in which it raises PeersComing, so either the adder sees the stop or the loop below sees the
    // adder.
    amp->BssGoing++;
    os_spin_unlock(&amp->Slots.lock);
    for (;;) {
        kdl_os_spin_lock(&amp->Slots.lock);
        const LONG coming = amp->PeersComing;
        os_spin_unlock(&amp->Slots.lock);
        if (!coming)
            return;
        // Sleeps with the lock released, since the adder needs it to lower PeersComing. The wait
        // has no limit of its own: it ends when the adders that passed their check have finished.
        NdisMSleep(kEmptyPollUs);
    }
}

// A peer's end stops the BSS only when it served no one else: no record in a
// slot, on its way in or on its way out. True when it is to stop; no record
// is begun then until end_bss_stop.
bool begin_last_peer_bss_stop(MP_PORT* port)
{
    AMP_PORT* amp = AmpOf(port);
    bool last = true;
    kdl_os_spin_lock(&amp->Slots.lock);
    for (BTAMP_CONN* slot : amp->Slots.records)
        last = last && !slot;
    // With two peers ending on two workers, the first to finish its delete still sees PeersLeaving
    // at 1 and leaves the BSS alone; the second sees 0 and stops it.
    last = last && amp->PeersComing == 0 && amp->PeersLeaving == 0;
    if (last)
        amp->BssGoing++;
    os_spin_unlock(&amp->Slots.lock);
    return last;
}

// Pairs with begin_bss_stop, and with begin_last_peer_bss_stop when that returned true. A missed
// call would leave BssGoing above 0 and make every later Amp11AddPeer fail.
void end_bss_stop(MP_PORT* port)
{
    AMP_PORT* amp = AmpOf(port);
    kdl_os_spin_lock(&amp->Slots.lock);
    amp->BssGoing--;
    os_spin_unlock(&amp->Slots.lock);
}

/* ---- the vap's handler tables ---------------------------------------------------------------------- */

// The BSS start's completion; the BT-AMP vap reports a peer's join the same
// way, which is no concern of the port once its BSS is up.
void on_join_complete(void* context, int32_t status, wlan_if_t)
{
    auto* port = (MP_PORT*)context;
    // Outside STARTING the report is dropped; otherwise a peer's join on a running BSS would be
    // told to the PAL as another BSS start.
    if (ApPortGetState(port) == AMP_STATE_STARTING)
        Amp11StartPortDone(port, status != 0);
}

const ieee80211_mlme_handler_table kAmpMlmeHandlers = {
    .mlme_join_complete_infra = on_join_complete,
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = nullptr,
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = nullptr,
    .mlme_reassoc_complete = nullptr,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = nullptr,
    .mlme_deauth_indication = nullptr,
    .mlme_assoc_indication = nullptr,
    .mlme_reassoc_indication = nullptr,
    .mlme_disassoc_indication = nullptr,
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

void on_reset_request(void* context, wlan_if_t) { MpRequestInternalReset(((MP_PORT*)context)->Adapter); }

const ieee80211_vap_misc_handler_table kAmpMiscHandlers = {
    .wlan_channel_change = nullptr,
    .wlan_country_changed = nullptr,
    .wlan_linkrate_notify = nullptr,
    .wlan_michael_failure = nullptr,
    .wlan_replay_failure = nullptr,
    .wlan_beacon_miss_indication = nullptr,
    .wlan_beacon_rssi_indication = nullptr,
    .wlan_reset_request = on_reset_request,
    .wlan_misc_entry8 = nullptr,
    .misc_scan_entry_update = nullptr,
    .wlan_ap_stopped = nullptr,
};

/* ---- work items ------------------------------------------------------------------------------------ */

// Every work item holds the port: terminate waits for them to end.
void queue_work(MP_PORT* port, NDIS_HANDLE item, NDIS_IO_WORKITEM_FUNCTION routine, PVOID context)
{
    // Counted before queueing, because the routine can run to its end before NdisQueueIoWorkItem
    // returns. Counting afterwards would let Amp11Terminate see 0 while the item still uses the
    // port.
    InterlockedIncrement(&AmpOf(port)->WorkPending);
    NdisQueueIoWorkItem(item, routine, context);
}

// Has to be a routine's last use of the port: once the count reaches 0, Amp11Terminate may free
// it.
void work_done(MP_PORT* port) { InterlockedDecrement(&AmpOf(port)->WorkPending); }

// Carries a record's end from on_connection to peer_gone. Event and status are copied because the
// notification belongs to the caller; peer_gone frees both the work item and this context.
struct PeerGoneWork {   // the 24-byte work context
    MP_PORT* port;
    BTAMP_CONN* record;
    uint32_t event;
    uint32_t status;
    NDIS_HANDLE item;
};

// Translates a notification's status into the reason word of the link-down event. Status 4 is
// reported as 6 and status 5 as 1; a status not listed, such as 2, becomes 2.
ULONG link_down_reason(uint32_t status)
{
    switch (status) {
    case 3: return 3;
    case 4: return 6;
    case 5: return 1;
    case 6: return 8;
    default: return 2;
    }
}

// Finishes one peer's end on a work item: waits for the record to come to rest, takes it out of
// its slot, deletes it, stops the BSS if no other peer is left, and then tells the PAL. The order
// matters, since the PAL hears of the end only after record and BSS are dealt with.
void peer_gone(PVOID context, NDIS_HANDLE)
{
    auto* w = (PeerGoneWork*)context;
    MP_PORT* port = w->port;
    AMP_PORT* amp = AmpOf(port);
    BTAMP_CONN* rec = w->record;
    // Waits up to about 100 ms for the record's flag to clear and then goes on either way.
    for (ULONG i = 0; i < kRunningWaits && !btamp_conn_is_flag4_clear(rec); i++)
        NdisMSleep(kRunningPollUs);
    UCHAR peer[6];
    // The address is copied out now because the events below need it after the record has been
    // deleted.
    std::memcpy(peer, btamp_conn_get_peer_addr(rec), sizeof peer);
    kdl_os_spin_lock(&amp->Slots.lock);
    for (BTAMP_CONN*& slot : amp->Slots.records)
        if (slot == rec)
            slot = nullptr;
    // Raised in the same lock hold that clears the slot, so that another worker never finds the
    // peer neither in a slot nor leaving and stops the BSS too early.
    amp->PeersLeaving++;
    os_spin_unlock(&amp->Slots.lock);
    // Out of its slot the record is this step's alone. It goes before the
    // BSS stops: its peer node holds the BSS node, and the stop completes
    // (vap event 2) only once the old BSS node is freed. Another peer's end
    // on another worker does not stop the BSS (which makes every node
    // leave) while this node leaves.
    wlan_btamp_conn_sm_delete(rec);
    kdl_os_spin_lock(&amp->Slots.lock);
    amp->PeersLeaving--;
    os_spin_unlock(&amp->Slots.lock);
    // The BSS serves every peer: it stops with the last one's end, unless
    // the port's own stop got there first.
    if (begin_last_peer_bss_stop(port)) {
        MpAcquireAdapterMutex(port->Adapter, __func__, __LINE__);
        // Read under the adapter mutex, since Amp11StopPort sets INIT while holding it. INIT here
        // means that stop has already done the work.
        if (Amp11PortState(port) != MP_PORT_STATE_INIT)
            PortStopBss(port, kStopFlags, TRUE);
        MpReleaseAdapterMutex(port->Adapter, __func__, __LINE__);
        end_bss_stop(port);
    }

    if (w->event == BTAMP_CONN_NOTIFY_FAILED) {
        ULONG parameter = kCoexPeerFailed;
        HwBtCoexEvent(port->Adapter->Hw, kCoexEventAmp, &parameter);
        // Layout: status at 0, address at 4 to 9, kind at 12, link flag at 16. The flag stays 0
        // from the initializer, where on_connection sets it to 1 for a link that came up.
        UCHAR data[AMP_PEER_LINK_RECORD] = {};
        Dot11PutU32(data, 0, (ULONG)kPeerLinkFailed);
        std::memcpy(data + 4, peer, 6);
        Dot11PutU32(data, AMP_PEER_LINK_KIND_AT, kPeerLinkKind);
        Amp11IndicatePalEvent(port, AMP_EVENT_PEER_LINK, (PVOID)(uintptr_t)kPeerLinkFailed, data, sizeof data);
    } else if (w->event == BTAMP_CONN_NOTIFY_ENDED) {
        // Layout: reason at 0, address at 4 to 9, and the last two bytes zero.
        UCHAR data[AMP_PEER_DOWN_RECORD] = {};
        Dot11PutU32(data, 0, link_down_reason(w->status));
        std::memcpy(data + 4, peer, 6);
        Amp11IndicatePalEvent(port, AMP_EVENT_PEER_LINK_DOWN, nullptr, data, sizeof data);
    }
    NdisFreeIoWorkItem(w->item);
    kdl_os_mem_free_tracked(w);
    // Lowered only after the event went out, which is what wait_for_empty_slots relies on.
    // work_done follows last because the port may be freed after it.
    InterlockedDecrement(&amp->PeersEnding);
    work_done(port);
}

// The notification callback of each record made by Amp11AddPeer. An authorized peer is reported at
// once and its record stays in the slot; other events are handed to peer_gone, as waiting,
// deleting and stopping the BSS can't be done here.
void on_connection(BTAMP_CONN* rec, const uint8_t* peer, void* argument, const btamp_conn_notification* n)
{
    auto* port = (MP_PORT*)argument;
    AMP_PORT* amp = AmpOf(port);
    bool ours = false;
    kdl_os_spin_lock(&amp->Slots.lock);
    for (BTAMP_CONN* slot : amp->Slots.records)
        ours = ours || slot == rec;
    os_spin_unlock(&amp->Slots.lock);
    // A record that is in no slot has been given up or is already being deleted by whoever took it
    // out. Queueing work for it would delete it a second time.
    if (!ours)
        return;
    if (n->event == BTAMP_CONN_NOTIFY_AUTHORIZED) {
        UCHAR data[AMP_PEER_LINK_RECORD] = {};
        std::memcpy(data + 4, peer, 6);
        Dot11PutU32(data, AMP_PEER_LINK_KIND_AT, kPeerLinkKind);
        // The zeroed status word means success, and this flag marks the link as up.
        data[AMP_PEER_LINK_FLAG_AT] = 1;
        Amp11IndicatePalEvent(port, AMP_EVENT_PEER_LINK, nullptr, data, sizeof data);
        return;
    }
    // Back in INIT: the rest needs PASSIVE and waits.
    auto* w = (PeerGoneWork*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(PeerGoneWork), kTagAmpWork,
                                                     NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!w)
        return;
    w->item = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
    if (!w->item) {
        kdl_os_mem_free_tracked(w);
        return;
    }
    w->port = port;
    w->record = rec;
    w->event = n->event;
    w->status = n->status;
    // Raised while the record is still in its slot, so a stop that polls finds either the slot or
    // this count set, with no gap between them.
    InterlockedIncrement(&amp->PeersEnding);
    queue_work(port, w->item, peer_gone, w);
}

// Runs the BSS start at PASSIVE, with the adapter mutex held and the miniport paused around it.
// The caller of Amp11StartPort has long returned, so the outcome reaches the PAL only as
// AMP_EVENT_BSS_START.
void Amp11StartPortWorkItem(PVOID context, NDIS_HANDLE item)
{
    auto* port = (MP_PORT*)context;
    MP_ADAPTER* a = port->Adapter;
    // Registered before the start, so that even an immediate completion finds its handler.
    wlan_vap_register_mlme_event_handlers(port->Vap, port, &kAmpMlmeHandlers);
    MpAcquireAdapterMutex(a, __func__, __LINE__);
    const NDIS_STATUS paused = MpInternalPause(a);
    if (paused != NDIS_STATUS_SUCCESS) {
        // The run state is left as it was, and no restart follows because the pause did not take
        // effect.
        report_bare(port, AMP_EVENT_BSS_START, paused);
    } else {
        // Must precede wlan_mlme_start_bss: on_join_complete ignores a completion that arrives in
        // another state, and the start would then never be finished or reported.
        ApPortSetState(port, AMP_STATE_STARTING);
        cancel_scans(port);
        const int32_t result = wlan_mlme_start_bss(port->Vap);
        // A final result, good or bad, is finished here; a pending one is left to
        // on_join_complete, so the start is reported once.
        if (result != kStartAsync)
            Amp11StartPortDone(port, result != 0);
        // Undoes the pause whether or not the start has completed; a pending start goes on with
        // the miniport running.
        MpInternalRestart(a);
    }
    MpReleaseAdapterMutex(a, __func__, __LINE__);
    NdisFreeIoWorkItem(item);
    work_done(port);
}

struct StopWork {
    MP_PORT* port;
    NDIS_HANDLE item;
};

void stop_port_work_item(PVOID context, NDIS_HANDLE)
{
    auto* w = (StopWork*)context;
    MP_PORT* port = w->port;
    // AMP_STOP_REQUEST makes Amp11StopPort report the result itself, which is why the return value
    // is not used here.
    Amp11StopPort(port, AMP_STOP_REQUEST);
    NdisFreeIoWorkItem(w->item);
    kdl_os_mem_free_tracked(w);
    work_done(port);
}

}  // namespace

/* ---- object and vap --------------------------------------------------------------------------------------- */

NDIS_STATUS Amp11AllocatePort(MP_ADAPTER* adapter, const UCHAR* address, MP_PORT** out)
{
    *out = nullptr;
    auto* amp = (AMP_PORT*)kdl_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, sizeof(AMP_PORT), kTagAmp,
                                                   NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!amp)
        return NDIS_STATUS_RESOURCES;
    // Amp11Terminate counts on the zeros: null slots, null Vap, no requestor id and no pending
    // work let it take down a port that got no further than this.
    NdisZeroMemory(amp, sizeof *amp);
    MP_PORT* port = &amp->Port;
    // The unwinding of a failed allocation takes these.
    kdl_os_spin_lock_init(&port->Lock);
    KeInitializeMutex(&port->PortMutex, 0);
    NdisInitializeEvent(&port->PortEvent);
    kdl_os_spin_lock_init(&amp->ScanLock);
    kdl_os_spin_lock_init(&amp->Slots.lock);
    port->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    port->Adapter = adapter;
    port->PortType = MP_PORT_TYPE_AMP;
    port->Hw = adapter->Hw;
    port->DeviceHandle = HwGetDevHandle(adapter->Hw);
    NdisMoveMemory(port->CreationAddress, address, 6);
    ApPortSetState(port, AMP_STATE_ALLOCATED);
    *out = port;   // the port manager terminates a half-built port

    ieee80211_vap* vap =
        wlan_vap_create((ieee80211_radio*)port->DeviceHandle, IEEE80211_M_BTAMP, 0, 0, port->CreationAddress);
    // The port has already been handed out with a null Vap. Amp11Terminate skips the vap steps in
    // that case and frees the rest.
    if (!vap)
        return NDIS_STATUS_RESOURCES;
    port->Vap = vap;
    wlan_set_debug_flags(vap, MpGetVapDebugMask());
    // From here the vap and its handlers refer back to the port, so the vap must go before the
    // port's memory does.
    wlan_vap_set_os_port(vap, port);
    wlan_vap_set_os_ctx(vap, (void*)&PortVapOsOps);
    wlan_vap_register_misc_handler(vap, port, &kAmpMiscHandlers);
    wlan_vap_set_ext_flag_0x40(vap);
    wlan_scan_register_event_handler(vap, Amp11ScanEventHandler, port);
    return NDIS_STATUS_SUCCESS;
}

void Amp11Terminate(MP_PORT* port)
{
    AMP_PORT* amp = AmpOf(port);
    // Gives queued work up to 2.5 s to end, as each routine uses the port until its work_done.
    for (ULONG i = 0; i < kTerminateWaits && InterlockedCompareExchange(&amp->WorkPending, 0, 0); i++)
        NdisMSleep(kTerminatePollUs);
    // The records are moved out under the lock and deleted after it. Once the slots are empty
    // on_connection no longer knows them, so their deletion queues no new work on a port about to
    // be freed.
    BTAMP_CONN* records[AMP_PEER_SLOTS];
    kdl_os_spin_lock(&amp->Slots.lock);
    for (ULONG i = 0; i < AMP_PEER_SLOTS; i++) {
        records[i] = amp->Slots.records[i];
        amp->Slots.records[i] = nullptr;
    }
    os_spin_unlock(&amp->Slots.lock);
    // Deleting waits for the records' machines: outside the spin lock.
    for (BTAMP_CONN* rec : records)
        if (rec)
            wlan_btamp_conn_sm_delete(rec);
    if (port->Vap) {
        // The handler goes first so that no scan event finds a dying port. The requestor id is
        // given back through the vap and therefore before the vap is deleted.
        wlan_scan_unregister_event_handler(port->Vap, Amp11ScanEventHandler, port);
        if (amp->ScanRequestor)
            wlan_scan_clear_requestor_id(port->Vap, amp->ScanRequestor);
        amp->ScanRequestor = 0;
        PortDeleteVap(port);
        port->Vap = nullptr;
    }
    // The MP_PORT lies inside this block, so the caller's port pointer is dead afterwards.
    kdl_os_mem_free_tracked(amp);
}

/* ---- defaults and start ------------------------------------------------------------------------------------ */

void Amp11ApplyVapDefaults(MP_PORT* port)
{
    // Runs at Amp11Start and again after each successful Amp11StopPort, because a start overwrites
    // the mode and channel; the next one then begins from the same settings.
    ieee80211_vap* vap = port->Vap;
    wlan_vap_param_set(vap, 20, 1);
    // RSNA with AES-CCM is the only combination set, for unicast and multicast alike.
    const uint32_t authmode = IEEE80211_AUTH_RSNA;
    wlan_set_authmodes(vap, &authmode, 1);
    wlan_set_rsn_cipher_param(vap, 3, 2);
    const uint32_t cipher = IEEE80211_CIPHER_AES_CCM;
    wlan_set_ucast_ciphers(vap, &cipher, 1);
    wlan_set_mcast_ciphers(vap, &cipher, 1);
    wlan_vap_param_set(vap, 0, 100);
    wlan_vap_param_set(vap, 2, 2);
    // Parameter 27 is cleared unless bit 0x8 of the registry's debug flags asks to keep it. A
    // missing registry group reads as 0 and so clears it.
    if (!(g0(port, kG0DebugFlags) & kDebugKeepParam27))
        wlan_vap_param_set(vap, 27, 0);
    wlan_vap_param_set(vap, 23, 1);
    wlan_vap_param_set(vap, 22, 1);
    // The default channel is set only when the 11g mode was accepted.
    if (set_mode(port, kMode11G))
        wlan_set_channel(vap, 11);
}

NDIS_STATUS Amp11Start(MP_PORT* port)
{
    AMP_PORT* amp = AmpOf(port);
    Amp11ApplyVapDefaults(port);
    // The scan event handler reads these fields under the same lock. With ScanPending at 0 it
    // ignores whatever events still arrive from an earlier scan.
    kdl_os_spin_lock(&amp->ScanLock);
    amp->ScanPending = 0;
    amp->ScanWord = 0;
    amp->ScanFlags = 0;
    amp->ScanId = 0;
    os_spin_unlock(&amp->ScanLock);
    // Asked for once and kept over later starts; Amp11Terminate gives it back.
    if (!amp->ScanRequestor)
        wlan_scan_get_requestor_id(port->Vap, "BTAMP", &amp->ScanRequestor);
    // No protocol binds to this port to set its packet filter: it takes the
    // PAL's frames addressed to it (directed data) and nothing else.
    InterlockedExchange((LONG volatile*)&port->PacketFilter, kAmpPacketFilter);
    ApPortSetState(port, AMP_STATE_READY);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Amp11StartPort(MP_PORT* port, const DOT11_SSID* ssid, const UCHAR*, UCHAR channel)
{
    ieee80211_vap* vap = port->Vap;
    wlan_ssid_entry entry{};
    // The length comes from the caller and is cut to the array's size, so a claimed length of 40
    // copies only the 32 bytes that DOT11_SSID holds.
    entry.len = ssid->uSSIDLength > sizeof ssid->ucSSID ? (uint32_t)sizeof ssid->ucSSID : ssid->uSSIDLength;
    std::memcpy(entry.ssid, ssid->ucSSID, entry.len);
    wlan_set_desired_ssidlist(vap, 1, &entry);

    const bool ht = g0(port, kG0HtEnable) != 0;
    int32_t status;
    // Each band tries its best mode first. Channel 6 with HT enabled asks for 11ng HT20, then 11g,
    // then 11b; with HT disabled it begins at 11g. Channel 36 asks for 11na HT20 and then 11a,
    // with nothing after that.
    if (channel <= 13) {
        status = ht && set_mode(port, kMode11NgHt20) ? 0 : wlan_set_desired_phymode(vap, kMode11G);
        if (status != 0)
            status = wlan_set_desired_phymode(vap, kMode11B);
    } else {
        status = ht && set_mode(port, kMode11NaHt20) ? 0 : wlan_set_desired_phymode(vap, kMode11A);
    }
    // Reached with status 0 only when a mode was accepted, so the channel is always set against
    // the new mode.
    if (status == 0)
        status = wlan_set_channel(vap, channel);
    if (status != 0) {
        // Failures up to the queueing are told by the return value alone; no event is sent for
        // them.
        ApPortSetState(port, AMP_STATE_READY);
        return (NDIS_STATUS)status;
    }
    NDIS_HANDLE item = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
    if (!item) {
        ApPortSetState(port, AMP_STATE_READY);
        return NDIS_STATUS_RESOURCES;
    }
    // Success from here on means only that the start was queued. Its result follows as
    // AMP_EVENT_BSS_START.
    queue_work(port, item, Amp11StartPortWorkItem, port);
    return NDIS_STATUS_SUCCESS;
}

void Amp11StartPortDone(MP_PORT* port, BOOLEAN failed)
{
    // Called by the start work item for an immediate result and by on_join_complete, at DISPATCH,
    // for a pending one, so nothing in here may block. A failed start goes back to READY and can
    // be tried again.
    if (failed) {
        ApPortSetState(port, AMP_STATE_READY);
    } else {
        wlan_mlme_connection_up(port->Vap);
        ApPortSetState(port, AMP_STATE_STARTED);
        // Both states are set before the report below, so a PAL that reacts to the event with a
        // new request finds the port running.
        set_port_state(port, MP_PORT_STATE_OP);
    }
    report_bare(port, AMP_EVENT_BSS_START, failed ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS);
}

/* ---- stop ----------------------------------------------------------------------------------------------------- */

NDIS_STATUS Amp11StopPort(MP_PORT* port, ULONG cause)
{
    // READY means no BSS is up or starting, so neither peers nor vap need work.
    if (ApPortGetState(port) == AMP_STATE_READY)
        return NDIS_STATUS_SUCCESS;
    // AMP_STOP_PORT gives the records reason 5, AMP_STOP_POWER reason 6, and a plain request
    // reason 2.
    const uint32_t reason = cause == AMP_STOP_PORT    ? kPeerStopSurpriseRemoval
                            : cause == AMP_STOP_POWER ? kPeerStopPower
                                                      : kPeerStopRemoved;
    // Waits before taking the adapter mutex: peer_gone needs that mutex to stop the BSS after the
    // last peer, and holding it here would block the very steps being waited for.
    if (stop_peers(port, reason))
        wait_for_empty_slots(port);
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    MP_ADAPTER* a = port->Adapter;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    // Also ahead of the mutex, since it sleeps until adders under way have finished. From here to
    // end_bss_stop new peers are refused.
    begin_bss_stop(port);
    MpAcquireAdapterMutex(a, __func__, __LINE__);
    // Checked again now that the mutex is held: another stop may have finished in the meantime,
    // and then the result stays success.
    if (Amp11PortState(port) != MP_PORT_STATE_INIT) {
        result = MpInternalPause(a);
        if (result == NDIS_STATUS_SUCCESS) {
            ApPortSetState(port, AMP_STATE_STOPPING);
            cancel_scans(port);
            result = PortStopBss(port, kStopFlags, TRUE);
            // Only a completed stop brings back the defaults, READY and INIT. After a failed one
            // the run state stays STOPPING and the port state is unchanged, but the restart below
            // still runs to match the pause.
            if (result == NDIS_STATUS_SUCCESS) {
                Amp11ApplyVapDefaults(port);
                ApPortSetState(port, AMP_STATE_READY);
                set_port_state(port, MP_PORT_STATE_INIT);
            }
            MpInternalRestart(a);
        }
    }
    MpReleaseAdapterMutex(a, __func__, __LINE__);
    end_bss_stop(port);
    // Just the PAL's own request is answered with this event. Amp11SetPower reports its own event,
    // and Amp11ResetStart sends none.
    if (cause == AMP_STOP_REQUEST)
        report(port, AMP_EVENT_BSS_STOP, result, 2);
    return result;
}

ULONG Amp11PortState(MP_PORT* port)
{
    // Exchanging 0 for 0 changes nothing and serves as an atomic read, the counterpart of
    // set_port_state.
    return (ULONG)InterlockedCompareExchange((LONG volatile*)&port->PortState, 0, 0);
}

NDIS_STATUS Amp11StopPortRequest(MP_PORT* port)
{
    // A port already in INIT is answered at once, with the same event a real stop would send.
    // Otherwise the stop is queued, because Amp11StopPort sleeps and takes the adapter mutex.
    if (Amp11PortState(port) == MP_PORT_STATE_INIT) {
        report(port, AMP_EVENT_BSS_STOP, NDIS_STATUS_SUCCESS, 2);
        return NDIS_STATUS_SUCCESS;
    }
    auto* w = (StopWork*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(StopWork), kTagAmpWork,
                                                 NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!w)
        return NDIS_STATUS_RESOURCES;
    w->port = port;
    w->item = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
    if (!w->item) {
        kdl_os_mem_free_tracked(w);
        return NDIS_STATUS_RESOURCES;
    }
    queue_work(port, w->item, stop_port_work_item, w);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Amp11ResetStart(MP_PORT* port)
{
    // Takes down a started BSS before a reset. Other run states are left alone.
    if (ApPortGetState(port) == AMP_STATE_STARTED)
        return Amp11StopPort(port, AMP_STOP_PORT);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Amp11SetPower(MP_PORT* port, ULONG device_state, PVOID)
{
    // Return to D0 only reports; the BSS is not started again here. Any other state first stops a
    // started BSS, so that POWER_DOWN carries the stop's result.
    if (device_state == kDeviceStateD0) {
        report(port, AMP_EVENT_POWER_UP, NDIS_STATUS_SUCCESS, AMP_STOP_POWER);
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    if (ApPortGetState(port) == AMP_STATE_STARTED)
        result = Amp11StopPort(port, AMP_STOP_POWER);
    report(port, AMP_EVENT_POWER_DOWN, result, AMP_STOP_POWER);
    return result;
}

NDIS_STATUS Amp11OnSurpriseRemoval(MP_PORT* port)
{
    stop_peers(port, kPeerStopSurpriseRemoval);
    // Called even if no record was stopped just now, since earlier ends may still be on their way
    // through peer_gone.
    wait_for_empty_slots(port);
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    // Unlike Amp11StopPort, this neither pauses the miniport nor looks at the run state: the BSS
    // stop is forced and its result is not passed on.
    wlan_mlme_connection_down(port->Vap);
    PortStopBss(port, kRemovalFlags, FALSE);
    return NDIS_STATUS_SUCCESS;
}

void Amp11OnPortNotification(MP_PORT* port, ULONG flag)
{
    // A radio that went away sends no event of its own from here. The peers are stopped without
    // waiting, and each end is reported by its own peer_gone.
    if (flag)
        report_bare(port, AMP_EVENT_RADIO_AVAILABLE, NDIS_STATUS_SUCCESS);
    else
        stop_peers(port, kPeerStopRadioGone);
}

/* ---- peers ------------------------------------------------------------------------------------------------------ */

ULONG Amp11PeerCount(MP_PORT* port)
{
    // A snapshot: the count may be out of date as soon as the lock is dropped.
    AMP_PORT* amp = AmpOf(port);
    ULONG n = 0;
    kdl_os_spin_lock(&amp->Slots.lock);
    for (BTAMP_CONN* rec : amp->Slots.records)
        n += rec != nullptr;
    os_spin_unlock(&amp->Slots.lock);
    return n;
}

NDIS_STATUS Amp11AddPeer(MP_PORT* port, const UCHAR* peer, UCHAR joining)
{
    AMP_PORT* amp = AmpOf(port);
    // An early way out only. Two callers can both pass it with one slot free; the search under the
    // lock further down decides.
    if (Amp11PeerCount(port) >= AMP_PEER_SLOTS)
        return NDIS_STATUS_FAILURE;
    // No peer joins a BSS on its way down.
    kdl_os_spin_lock(&amp->Slots.lock);
    const bool going = amp->BssGoing != 0;
    // Counted until the record is placed or given up, so a BSS stop waits while the BSS node is
    // being cloned.
    if (!going)
        amp->PeersComing++;
    os_spin_unlock(&amp->Slots.lock);
    if (going)
        return NDIS_STATUS_FAILURE;
    // The record is made at PASSIVE and only then put in a slot.
    BTAMP_CONN* rec = wlan_btamp_conn_sm_create(port->Vap, &amp->Slots, peer, joining);
    bool placed = false;
    // Set before the record starts, so its first notification is not lost.
    if (rec)
        btamp_conn_set_callback(rec, port, on_connection);
    kdl_os_spin_lock(&amp->Slots.lock);
    for (BTAMP_CONN*& slot : amp->Slots.records) {
        if (rec && !slot) {
            slot = rec;
            placed = true;
            // Started after the slot is filled and with the lock still held. A notification on
            // another processor waits for the lock in on_connection and then finds the record in
            // its slot.
            wlan_btamp_conn_sm_start(rec);
            break;
        }
    }
    // Lowered in the lock hold that filled the slot, so begin_last_peer_bss_stop always sees the
    // new peer in one place or the other.
    amp->PeersComing--;
    os_spin_unlock(&amp->Slots.lock);
    // Another caller took the last slot. This record was never started and no one else can reach
    // it, so it is deleted here, outside the lock.
    if (rec && !placed)
        wlan_btamp_conn_sm_delete(rec);
    return placed ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS Amp11RemovePeer(MP_PORT* port, const UCHAR* peer)
{
    AMP_PORT* amp = AmpOf(port);
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    kdl_os_spin_lock(&amp->Slots.lock);
    for (BTAMP_CONN* rec : amp->Slots.records) {
        if (rec && std::memcmp(btamp_conn_get_peer_addr(rec), peer, 6) == 0) {
            // This only begins the end; the slot is cleared later by peer_gone. An address without
            // a record returns success, so removing a peer twice does no harm.
            result = (NDIS_STATUS)wlan_btamp_conn_sm_stop(rec, kPeerStopRemoved);
            break;
        }
    }
    os_spin_unlock(&amp->Slots.lock);
    return result;
}

NDIS_STATUS Amp11SetShortRangeMode(MP_PORT* port, USHORT power, PVOID record)
{
    AMP_PORT* amp = AmpOf(port);
    const UCHAR* peer = (const UCHAR*)record;
    bool found = false;
    kdl_os_spin_lock(&amp->Slots.lock);
    // The record argument is read as the peer's 6-byte address. An address in no slot is refused.
    for (BTAMP_CONN* rec : amp->Slots.records)
        found = found || (rec && std::memcmp(btamp_conn_get_peer_addr(rec), peer, 6) == 0);
    os_spin_unlock(&amp->Slots.lock);
    if (!found)
        return NDIS_STATUS_FAILURE;
    // Called after the lock is dropped, which is possible because the node is found by address and
    // not through the record.
    wlan_node_set_txpower(port->Vap, power, peer);
    return NDIS_STATUS_SUCCESS;
}

/* ---- scans -------------------------------------------------------------------------------------------------------- */

void Amp11ScanEventHandler(ieee80211_vap*, ieee80211_scan_event* event, void* context)
{
    auto* port = (MP_PORT*)context;
    if (!event || port->PortType != MP_PORT_TYPE_AMP)
        return;
    AMP_PORT* amp = AmpOf(port);
    MP_ADAPTER* a = port->Adapter;
    kdl_os_spin_lock(&amp->ScanLock);
    // The vap also reports scans of other requestors; only the one whose id this port is waiting
    // for may touch its state.
    if (!amp->ScanPending || event->scan_id != amp->ScanId) {
        os_spin_unlock(&amp->ScanLock);
        return;
    }
    switch (event->type) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_RESTARTED:
        amp->ScanFlags = (amp->ScanFlags | AMP_SCAN_RUNNING) & ~AMP_SCAN_PREEMPTED;
        os_spin_unlock(&amp->ScanLock);
        PortCallLocked(a, FALSE);
        break;
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED: {
        // A preemption has already cleared the adapter's pending scan flags, so they are not
        // cleared again here. Started, preempted, completed clears them once, at the preemption; a
        // scan dequeued before it ever ran does not clear them at all.
        const bool counted = (amp->ScanFlags & AMP_SCAN_RUNNING) && !(amp->ScanFlags & AMP_SCAN_PREEMPTED);
        amp->ScanPending = 0;
        amp->ScanWord = 0;
        amp->ScanId = 0;
        os_spin_unlock(&amp->ScanLock);
        if (counted)
            MpClearPendingScanFlags(a);
        break;
    }
    case IEEE80211_SCAN_PREEMPTED:
        // Keeps ScanPending and ScanId, so a later restart of the same scan is still recognized
        // and removes this flag again.
        amp->ScanFlags |= AMP_SCAN_PREEMPTED;
        os_spin_unlock(&amp->ScanLock);
        MpClearPendingScanFlags(a);
        break;
    default:
        os_spin_unlock(&amp->ScanLock);
        break;
    }
}

NDIS_STATUS Amp11BuildScanParams(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                                 int32_t priority, BOOLEAN os_scan, ieee80211_scan_termination_fn, LONG)
{
    ieee80211_vap* vap = port->Vap;
    if (!vap)
        return NDIS_STATUS_INVALID_PORT;
    wlan_ssid_entry ssids[IEEE80211_SCAN_MAX_SSID];
    std::memset(ssids, 0, sizeof ssids);
    ULONG count = 0;
    // A missing or short request leaves the count at 0, and the parameters are built without
    // SSIDs.
    if (request && length >= DOT11_SCAN_REQUEST_SIZE) {
        const ULONG at = MpScanU32(request, DOT11_SCAN_SSIDS_OFFSET);
        const ULONG asked = MpScanU32(request, DOT11_SCAN_SSID_COUNT);
        // Only the SSIDs inside the request are taken.
        const ULONG room = at <= length - DOT11_SCAN_BUFFER ? (length - DOT11_SCAN_BUFFER - at) / DOT11_SSID_SIZE : 0;
        // The count is the smallest of what was asked, what lies wholly inside the request and
        // what the array holds: with 5 asked and room for 2, 2 are taken. An offset beyond the
        // buffer gives room 0.
        count = asked < room ? asked : room;
        if (count > IEEE80211_SCAN_MAX_SSID)
            count = IEEE80211_SCAN_MAX_SSID;
        for (ULONG i = 0; i < count; i++) {
            const UCHAR* e = request + DOT11_SCAN_BUFFER + at + i * DOT11_SSID_SIZE;
            const ULONG len = MpScanU32(e, 0);
            // Each entry's own length word is cut to the maximum as well, since the copy below
            // trusts it.
            ssids[i].len = (uint32_t)(len > IEEE80211_SCAN_MAX_SSID_LEN ? IEEE80211_SCAN_MAX_SSID_LEN : len);
            std::memcpy(ssids[i].ssid, e + 4, ssids[i].len);
        }
    }
    const int ready = Amp11PortState(port) == MP_PORT_STATE_OP;
    wlan_set_default_scan_params(vap, &params->Params, vap->iv_opmode, 0, priority > 2, ready, os_scan,
                                 (int32_t)count, ssids, 0);
    // Set after the defaults, which fill the same structure and could otherwise overwrite it.
    if (request && length >= DOT11_SCAN_REQUEST_SIZE)
        params->Params.restricted_scan = request[DOT11_SCAN_RESTRICTED];
    return NDIS_STATUS_SUCCESS;
}
