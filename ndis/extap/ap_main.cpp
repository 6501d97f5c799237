// The access-point port: the object and its vap, default configuration and
// channel, start and stop, the forced stop's work item, the vap and scanner
// events and the three access-point indications.
#include "ndis/extap/ap_main.h"
#include "ndis/extap/vista_ap.h"

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oids.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/port_roles.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_prot_go.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr ULONG kTagAp = KEL_POOL_TAG("QwlA");
constexpr int kOpmodeHostAp = 6;
constexpr int32_t kStartAsync = 0x3FDCDFFF;
constexpr ULONG kStopFlags = IEEE80211_STOP_BSS_F_DEAUTH | IEEE80211_STOP_BSS_F_CLEAR_NODES | IEEE80211_STOP_BSS_F_RX_GATE;
constexpr ULONG kRemovalFlags = IEEE80211_STOP_BSS_F_FORCE | IEEE80211_STOP_BSS_F_RX_GATE;
constexpr ULONG kDeviceStateD0 = 1;
constexpr ULONG kTerminateWaits = 100;
constexpr ULONG kTerminatePollUs = 10 * 1000;

// Configuration group 1: the on/off value, the default channel and phy mode.
constexpr uint32_t kG1Enable = 0;
constexpr uint32_t kG1DefaultChannel = 4;
constexpr uint32_t kG1DefaultPhyMode = 8;

// Protocol-layer phy modes.
constexpr uint32_t kMode11A = 1;
constexpr uint32_t kMode11G = 3;
constexpr uint32_t kMode11NaHt20 = 7;
constexpr uint32_t kMode11NgHt20 = 8;
constexpr uint32_t kMode11NaHt40Plus = 9;
constexpr uint32_t kMode11NaHt40Minus = 10;
constexpr uint32_t kMode11NgHt40Plus = 11;
constexpr uint32_t kMode11NgHt40Minus = 12;
constexpr uint32_t kMode11NgHt40 = 13;
constexpr uint32_t kMode11NaHt40 = 14;

// Indexed by phy mode, 0 to 12. Modes 13 and 14, kMode11NgHt40 and kMode11NaHt40, lie past the
// end, so phy_mode_name prints them as "?".
const char* const kPhyModeNames[] = {"AUTO",    "11A",      "11B",          "11G",           "FH",
                                     "TURBO_A", "TURBO_G",  "11NA_HT20",    "11NG_HT20",     "11NA_HT40PLUS",
                                     "11NA_HT40MINUS", "11NG_HT40PLUS", "11NG_HT40MINUS"};

const char* phy_mode_name(ULONG mode)
{
    return mode < sizeof kPhyModeNames / sizeof kPhyModeNames[0] ? kPhyModeNames[mode] : "?";
}

bool is_group_owner_type(MP_PORT_TYPE type) { return type == MP_PORT_TYPE_WFD_GO || type == MP_PORT_TYPE_SECONDARY_AP; }

ULONG g1(MP_PORT* port, uint32_t offset)
{
    const UCHAR* g = MpGetRegistryGroup(port->Adapter, 1);
    return g ? MpRegU32(g, offset) : 0;
}

const ieee80211_reg_params* g3(MP_PORT* port)
{
    return (const ieee80211_reg_params*)MpGetRegistryGroup(port->Adapter, 3);
}

// The port carries a role that takes every station (the VistaAp role or
// the virtual station).
bool takes_every_station(MP_PORT* port) { return port->SoftApRole || port->VirtualStation; }

void scan_cancel(MP_PORT* port, uint32_t selector)
{
    wlan_scan_cancel(port->Vap, port->ScanRequestor, selector, IEEE80211_SCAN_CANCEL_WAIT);
}

void clear_beacon_and_response_ies(MP_PORT* port)
{
    wlan_mlme_set_appie(port->Vap, 1, nullptr, 0);
    wlan_mlme_set_appie(port->Vap, 2, nullptr, 0);
}

/* ---- the vap's callbacks --------------------------------------------------------------------------- */

// The radio's channel was set: a change only when it is not the channel
// last indicated.
void on_channel_change(void* context, ieee80211_chan* chan, wlan_if_t)
{
    auto* port = (MP_PORT*)context;
    // The comparison is by channel object, with the one ApIndicateFrequencyAdopted recorded, so
    // setting that same channel again causes no second indication. A null channel counts as no
    // change.
    ApOnChannelChange(port, chan && (PVOID)chan != ApOf(port)->AdoptedChannel ? 1 : 0);
}
void on_linkrate(void* context, uint32_t rx, uint32_t tx, wlan_if_t) { ApOnLinkSpeedChange((MP_PORT*)context, rx, tx); }
void on_mic_failure(void* context, const uint8_t* frame, uint32_t keyix) { ApOnMicFailure((MP_PORT*)context, frame, keyix); }
void on_reset_request(void* context, wlan_if_t) { ApOnResetRequest((MP_PORT*)context); }
void on_ap_stopped(void* context, int reason, wlan_if_t) { ApOnForcedStop((MP_PORT*)context, (ULONG)reason); }

const ieee80211_vap_misc_handler_table kApMiscHandlers = {
    .wlan_channel_change = on_channel_change,
    .wlan_country_changed = nullptr,
    .wlan_linkrate_notify = on_linkrate,
    .wlan_michael_failure = on_mic_failure,
    .wlan_replay_failure = nullptr,
    .wlan_beacon_miss_indication = nullptr,
    .wlan_beacon_rssi_indication = nullptr,
    .wlan_reset_request = on_reset_request,
    .wlan_misc_entry8 = nullptr,
    .misc_scan_entry_update = nullptr,
    .wlan_ap_stopped = on_ap_stopped,
};

// Makes the vap and ties it to the port. A group-owner type gets a P2P group-owner object and uses
// the vap that belongs to it; other types get a plain host-AP vap. Null on failure, with whatever
// was stored in the port left for ApTerminate.
ieee80211_vap* ApCreateVap(MP_PORT* port)
{
    AP_PORT* ap = ApOf(port);
    auto* radio = (ieee80211_radio*)port->DeviceHandle;
    const ieee80211_reg_params* config = g3(port);
    ieee80211_vap* vap = nullptr;
    if (is_group_owner_type(port->PortType)) {
        ieee80211_p2p_go* go = wlan_p2p_GO_create(radio, port->CreationAddress);
        if (!go)
            return nullptr;
        // Only MP_PORT_TYPE_WFD_GO attaches the protocol part; a secondary AP goes without. On
        // failure the owner is deleted here, as ap->GroupOwner is not set yet and ApTerminate
        // would not find it.
        if (port->PortType == MP_PORT_TYPE_WFD_GO && wlan_p2p_prot_go_attach(go) != 0) {
            wlan_p2p_GO_delete(go);
            return nullptr;
        }
        ap->GroupOwner = go;
        wlan_p2p_go_set_param(go, WLAN_P2P_GO_SCAN_VIA_SCHED, 0);
        vap = wlan_p2p_GO_get_vap(go);
        if (!vap)
            return nullptr;
        wlan_vap_param_set(vap, 29, config ? config->rp_vap_setting_b : 0);
        // Taken only once the vap exists, to match ApTerminate, which gives the slot back only for
        // a group-owner type with a vap.
        MpAcquireApVapSlot(port->Adapter);
    } else {
        vap = wlan_vap_create(radio, kOpmodeHostAp, 0, 0, port->CreationAddress);
        if (!vap)
            return nullptr;
        wlan_vap_param_set(vap, 29, config ? config->rp_vap_setting_a : 0);
        wlan_vap_set_ext_flag_0x40(vap);
    }
    wlan_set_debug_flags(vap, MpGetVapDebugMask());
    wlan_vap_set_os_port(vap, port);
    wlan_vap_set_os_ctx(vap, (void*)&PortVapOsOps);
    wlan_vap_register_mlme_event_handlers(vap, port, &ApMlmeHandlers);
    wlan_vap_register_misc_handler(vap, port, &kApMiscHandlers);
    wlan_scan_register_event_handler(vap, ApScanEventHandler, port);
    return vap;
}

void ApInitScanState(MP_PORT* port)
{
    AP_PORT* ap = ApOf(port);
    ap->ScanPending = 0;
    ap->ScanRequestHandle = nullptr;
    ap->ScanFlags = 0;
    MpScanIdClear(&ap->ScanId);
    kdl_os_spin_lock_init(&ap->ScanLock);
    // An id already held is kept, so a repeated ApStartPort does not ask for a second one;
    // ApTerminate gives it back.
    if (!ap->ScanRequestor)
        wlan_scan_get_requestor_id(port->Vap, "ExtAp", &ap->ScanRequestor);
}

// Sets the channel, stepping the phy mode down while the channel is refused.
NDIS_STATUS set_channel_stepping_down(MP_PORT* port, ULONG channel)
{
    // Each refusal lowers the desired phy mode by one step. From 11NA HT40 plus the channel is
    // tried in modes 9, 7 and 1; from 1 there is no lower step, so the loop ends with
    // NDIS_STATUS_INVALID_PARAMETER.
    while (wlan_set_channel(port->Vap, (int)channel) != 0) {
        NDIS_STATUS s = ApDowngradePhyMode(port);
        if (s != NDIS_STATUS_SUCCESS)
            return s;
    }
    return NDIS_STATUS_SUCCESS;
}

bool is_2ghz(const ieee80211_chan* c) { return (c->ic_flags & IEEE80211_CHAN_2GHZ) != 0; }

bool set_mode(MP_PORT* port, uint32_t mode) { return wlan_set_desired_phymode(port->Vap, mode) == 0; }

// Finishes a forced stop at PASSIVE, where it may block on the port mutex. The state is tested
// again under that mutex: if the port left AP_STATE_STARTED before the item ran, the reset is
// skipped. ApIndicateCanSustainAp is called in both cases.
void ApStopWorkItem(PVOID context, NDIS_HANDLE)
{
    auto* port = (MP_PORT*)context;
    KeWaitForSingleObject(&port->PortMutex, Executive, KernelMode, FALSE, nullptr);
    if (ApPortGetState(port) == AP_STATE_STARTED) {
        ApPortSetState(port, AP_STATE_STOPPING);
        scan_cancel(port, IEEE80211_SCAN_ID_VAP_ALL);
        clear_beacon_and_response_ies(port);
        ApResetConfig(port);
        ApPortSetState(port, AP_STATE_IDLE);
        port->PortState = MP_PORT_STATE_INIT;
    }
    KeReleaseMutex(&port->PortMutex, FALSE);
    ApIndicateCanSustainAp(port);
    // The last use of the port: ApTerminate waits for this flag to drop before it frees the
    // object, and ApOnForcedStop queues the item again only once it is 0.
    InterlockedExchange(&ApOf(port)->StopPending, 0);
}

}  // namespace

/* ---- run state ---------------------------------------------------------------------------------------- */

LONG ApPortGetState(MP_PORT* port) { return InterlockedCompareExchange(&ApOf(port)->RunState, 0, 0); }

void ApPortSetState(MP_PORT* port, LONG state) { InterlockedExchange(&ApOf(port)->RunState, state); }

/* ---- object and vap ----------------------------------------------------------------------------------- */

NDIS_STATUS ApAllocatePort(MP_ADAPTER* adapter, MP_PORT_TYPE type, const UCHAR* address, MP_PORT** out)
{
    *out = nullptr;
    auto* ap = (AP_PORT*)kdl_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, sizeof(AP_PORT), kTagAp,
                                                 NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!ap)
        return NDIS_STATUS_RESOURCES;
    // ApTerminate tells what was built by the pointers that are not null, so a port whose
    // allocation stops half-way depends on this zeroing.
    NdisZeroMemory(ap, sizeof *ap);
    MP_PORT* port = &ap->Port;
    // The unwinding of a failed allocation waits on these.
    kdl_os_spin_lock_init(&port->Lock);
    KeInitializeMutex(&port->PortMutex, 0);
    NdisInitializeEvent(&port->PortEvent);
    kdl_os_spin_lock_init(&ap->ScanLock);
    port->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    port->Adapter = adapter;
    port->PortType = type;
    port->Hw = adapter->Hw;
    port->DeviceHandle = HwGetDevHandle(adapter->Hw);
    NdisMoveMemory(port->CreationAddress, address, 6);
    *out = port;   // the port manager terminates a half-built port

    // A companion that switched the station's mode asked for this port to be the soft AP.
    if (type == MP_PORT_TYPE_AP && adapter->FeatureF5 && InterlockedExchange(&adapter->SoftApRequest, 0))
        port->SoftApRole = 1;
    ApPortSetState(port, AP_STATE_ALLOCATED);
    ap->StopWorkItem = NdisAllocateIoWorkItem(adapter->MiniportAdapterHandle);
    if (!ap->StopWorkItem)
        return NDIS_STATUS_RESOURCES;
    port->Vap = ApCreateVap(port);
    if (!port->Vap)
        return NDIS_STATUS_RESOURCES;
    if (port->SoftApRole && VistaApAllocate(port) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_RESOURCES;
    if (adapter->FeatureF5) {
        NDIS_STATUS s = P2pVstaAllocate(port);
        if (s != NDIS_STATUS_SUCCESS)
            return NDIS_STATUS_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

// Accepts a port at any stage of ApAllocatePort, since the parts are tested before they are
// released. The order matters: a pending forced stop is waited for first, up to about one second,
// scan events are cut off next, then the role records go while the vap still exists, and the
// memory goes last.
void ApTerminate(MP_PORT* port)
{
    AP_PORT* ap = ApOf(port);
    if (ap->StopWorkItem) {
        for (ULONG i = 0; i < kTerminateWaits && InterlockedCompareExchange(&ap->StopPending, 0, 0); i++)
            NdisMSleep(kTerminatePollUs);
    }
    if (port->Vap) {
        wlan_scan_unregister_event_handler(port->Vap, ApScanEventHandler, port);
        if (ap->ScanRequestor)
            wlan_scan_clear_requestor_id(port->Vap, ap->ScanRequestor);
    }
    ap->ScanRequestor = 0;
    if (ap->VistaApRecord)
        VistaApFree(port);
    if (port->VirtualStationRecord)
        P2pVstaFree(port);
    if (port->Vap) {
        if (is_group_owner_type(port->PortType)) {
            wlan_p2p_GO_register_event_handlers(ap->GroupOwner, nullptr, nullptr);
            MpReleaseApVapSlot(port->Adapter);
        }
        PortDeleteVap(port);
        port->Vap = nullptr;
    } else if (ap->GroupOwner) {
        // Reached when ApCreateVap stored the owner but got no vap from it; with a vap the
        // teardown goes through PortDeleteVap instead.
        wlan_p2p_GO_delete(ap->GroupOwner);
    }
    ap->GroupOwner = nullptr;
    if (ap->StopWorkItem)
        NdisFreeIoWorkItem(ap->StopWorkItem);
    kdl_os_mem_free_tracked(ap);
}

/* ---- the group owner's pass-throughs ------------------------------------------------------------------- */

namespace {
constexpr int kNoGroupOwner = (int)0xC0000001;
ieee80211_p2p_go* group_owner_of(MP_PORT* port)
{
    return is_group_owner_type(port->PortType) ? ApOf(port)->GroupOwner : nullptr;
}
}  // namespace

int ApGoGetNoa(MP_PORT* port, ieee80211_p2p_go_noa_record* out)
{
    ieee80211_p2p_go* go = group_owner_of(port);
    return go ? wlan_p2p_GO_get_noa(go, out) : kNoGroupOwner;
}

int ApGoSetNoaSchedule(MP_PORT* port, ULONG count, const ieee80211_p2p_go_os_noa_entry* entries)
{
    ieee80211_p2p_go* go = group_owner_of(port);
    return go ? wlan_p2p_GO_set_noa_schedule(go, count, entries) : kNoGroupOwner;
}

int ApGoSetParam(MP_PORT* port, ULONG id, ULONG value)
{
    ieee80211_p2p_go* go = group_owner_of(port);
    return go ? wlan_p2p_go_set_param(go, id, value) : kNoGroupOwner;
}

/* ---- default configuration and channel ----------------------------------------------------------------- */

void ApResetConfig(MP_PORT* port)
{
    // Puts these vap settings back to their defaults. It runs at ApStartPort and again in
    // ApStopPort and the forced stop, so that values set for one run do not carry over into the
    // next. A port with a role gets open authentication, others RSNA. The result of
    // ApSetDefaultChannel is not looked at, so a refused channel does not fail the reset.
    ieee80211_vap* vap = port->Vap;
    const bool role = takes_every_station(port);
    wlan_vap_param_set(vap, 44, 1);
    wlan_vap_param_set(vap, 20, role ? 0 : 1);
    wlan_vap_param_set(vap, 32, 0);
    const uint32_t authmode = role ? IEEE80211_AUTH_OPEN : IEEE80211_AUTH_RSNA;
    wlan_set_authmodes(vap, &authmode, 1);
    wlan_set_rsn_cipher_param(vap, 3, role ? 0 : 2);
    const uint32_t cipher = role ? 7 : 3;
    wlan_set_ucast_ciphers(vap, &cipher, 1);
    wlan_set_mcast_ciphers(vap, &cipher, 1);
    wlan_vap_param_set(vap, 0, 100);
    wlan_vap_param_set(vap, 2, 1);
    wlan_vap_param_set(vap, 8, 2347);
    wlan_vap_param_set(vap, 9, 2346);
    wlan_vap_param_set(vap, 27, 1);
    wlan_vap_param_set(vap, 15, 0);
    wlan_vap_param_set(vap, 23, 1);
    wlan_vap_param_set(vap, 22, 1);
    const ULONG d = g1(port, kG1Enable) ? 1 : 0;
    wlan_vap_param_set(vap, 39, d);
    wlan_vap_param_set(vap, 41, d);
    ApSetDefaultChannel(port);
}

ULONG ApSetDefaultChannel(MP_PORT* port)
{
    ieee80211_vap* vap = port->Vap;
    // Returns 1 when a mode and a channel were both accepted, else 0. Only the pair channel 11
    // with 11NG HT20 has fallbacks; any other configured pair is tried once as it stands.
    const ULONG channel = g1(port, kG1DefaultChannel);
    const ULONG mode = g1(port, kG1DefaultPhyMode);
    DbgPrintEx(0, 0, "Port(%u): default channel = %d, phy_mode = %s\n", port->PortNumber, (int)channel, phy_mode_name(mode));
    if (channel == 11 && mode == kMode11NgHt20) {
        // 11G is tried only when HT20 is refused as a mode. If channel 11 is then refused, the
        // search moves to 5 GHz: 11NA HT20, or 11A when that is refused, with channel 36 and then
        // 161.
        if (set_mode(port, kMode11NgHt20) || set_mode(port, kMode11G))
            if (wlan_set_channel(vap, 11) == 0)
                return 1;
        if (set_mode(port, kMode11NaHt20) || set_mode(port, kMode11A))
            if (wlan_set_channel(vap, 36) == 0 || wlan_set_channel(vap, 161) == 0)
                return 1;
        const uint32_t current = (uint32_t)wlan_get_current_phymode(vap);
        ieee80211_chan* now = wlan_vap_get_channel(vap, 1);
        const int ieee = ieee80211_chan_is_real(now) ? wlan_chan_ieee_number(now) : -1;
        const bool mode_ok = set_mode(port, current);
        return mode_ok && wlan_set_channel(vap, ieee) == 0 ? 1 : 0;
    }
    if (!set_mode(port, mode)) {
        DbgPrintEx(0, 0, "Port(%u): failed to set the phy_mode (%s).\n", port->PortNumber, phy_mode_name(mode));
        return 0;
    }
    if (wlan_set_channel(vap, (int)channel) != 0) {
        DbgPrintEx(0, 0, "Port(%u): failed to set the channel (%d).\n", port->PortNumber, (int)channel);
        return 0;
    }
    return 1;
}

NDIS_STATUS ApPhyModeTo2GHz(MP_PORT* port)
{
    // Keeps the channel width and changes only the band: 11NA HT40 plus (9) becomes 11NG HT40 plus
    // (11). A mode that is not one of the five listed, AUTO included, gets
    // NDIS_STATUS_INVALID_PARAMETER and the vap keeps its mode.
    uint32_t to;
    switch (wlan_vap_get_desired_phymode(port->Vap)) {
    case kMode11A: to = kMode11G; break;
    case kMode11NaHt20: to = kMode11NgHt20; break;
    case kMode11NaHt40Plus: to = kMode11NgHt40Plus; break;
    case kMode11NaHt40Minus: to = kMode11NgHt40Minus; break;
    case kMode11NaHt40: to = kMode11NgHt40; break;
    default: return NDIS_STATUS_INVALID_PARAMETER;
    }
    return (NDIS_STATUS)wlan_set_desired_phymode(port->Vap, to);
}

NDIS_STATUS ApPhyModeTo5GHz(MP_PORT* port)
{
    // The reverse of ApPhyModeTo2GHz, pair for pair: 11G (3) goes back to 11A (1). 11B has no
    // counterpart and is refused.
    uint32_t to;
    switch (wlan_vap_get_desired_phymode(port->Vap)) {
    case kMode11G: to = kMode11A; break;
    case kMode11NgHt20: to = kMode11NaHt20; break;
    case kMode11NgHt40Plus: to = kMode11NaHt40Plus; break;
    case kMode11NgHt40Minus: to = kMode11NaHt40Minus; break;
    case kMode11NgHt40: to = kMode11NaHt40; break;
    default: return NDIS_STATUS_INVALID_PARAMETER;
    }
    return (NDIS_STATUS)wlan_set_desired_phymode(port->Vap, to);
}

NDIS_STATUS ApDowngradePhyMode(MP_PORT* port)
{
    // One step down within the same band: HT40 to HT20, HT20 to 11A or 11G. Those two have no step
    // below, and the error returned for them is what ends set_channel_stepping_down.
    uint32_t to;
    switch (wlan_vap_get_desired_phymode(port->Vap)) {
    case kMode11NaHt20: to = kMode11A; break;
    case kMode11NgHt20: to = kMode11G; break;
    case kMode11NaHt40Plus:
    case kMode11NaHt40Minus:
    case kMode11NaHt40: to = kMode11NaHt20; break;
    case kMode11NgHt40Plus:
    case kMode11NgHt40Minus:
    case kMode11NgHt40: to = kMode11NgHt20; break;
    default: return NDIS_STATUS_INVALID_PARAMETER;
    }
    return (NDIS_STATUS)wlan_set_desired_phymode(port->Vap, to);
}

/* ---- start ---------------------------------------------------------------------------------------------- */

NDIS_STATUS ApCheckStartChannel(MP_PORT* port)
{
    // Moves an idle port to its preferred channel if one is set, then decides whether the
    // resulting channel may carry an access point. Because of the idle test it must run before
    // Ap11StartAp sets AP_STATE_STARTING.
    AP_PORT* ap = ApOf(port);
    ieee80211_chan* c = wlan_vap_get_channel(port->Vap, 0);
    if (ap->PreferredChannel && ApPortGetState(port) == AP_STATE_IDLE && ieee80211_chan_is_real(c)) {
        // Both sides are reduced to true for 2.4 GHz. On channel 36 with preferred channel 6 and
        // PreferredBand 1 the bands differ, so 11NA HT20 (7) first becomes 11NG HT20 (8) and then
        // channel 6 is set.
        const bool band_differs = is_2ghz(c) != (ap->PreferredBand != 0);
        bool change = (ULONG)wlan_chan_ieee_number(c) != ap->PreferredChannel || band_differs;
        // When the phy mode cannot be moved to the other band the change is given up without an
        // error, and the current channel goes on to the tests below.
        if (change && band_differs)
            change = (ap->PreferredBand ? ApPhyModeTo2GHz(port) : ApPhyModeTo5GHz(port)) == NDIS_STATUS_SUCCESS;
        if (change) {
            NDIS_STATUS s = set_channel_stepping_down(port, ap->PreferredChannel);
            if (s != NDIS_STATUS_SUCCESS)
                return s;
        }
        c = wlan_vap_get_channel(port->Vap, 0);
    }
    if (!ieee80211_chan_is_real(c))
        return NDIS_STATUS_FAILURE;
    const int ieee = wlan_chan_ieee_number(c);
    if (ieee >= 1 && ieee <= 11)
        return NDIS_STATUS_SUCCESS;
    if (wlan_chan_dfs_test(c, 1) || ieee80211_chan_is_5170_5230(c))
        return NDIS_STATUS_FAILURE;
    if (wlan_chan_flag_0x200(c) && !ieee80211_chan_number_valid((uint32_t)ieee)) {
        const bool allowed = is_group_owner_type(port->PortType) && g3(port) && g3(port)->rp_passive_scan_ok;
        if (!allowed)
            return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

// After the channel check, zero from wlan_mlme_start_bss finishes the start here through
// Ap11StartApContinue. kStartAsync returns NDIS_STATUS_PENDING with the state left at
// AP_STATE_STARTING until ApOnBssStarted is called. Any other value puts the port back to idle and
// is returned as the status. A channel refusal returns before the state is touched.
NDIS_STATUS Ap11StartAp(MP_PORT* port)
{
    NDIS_STATUS s = ApCheckStartChannel(port);
    if (s != NDIS_STATUS_SUCCESS) {
        DbgPrintEx(0, 0, "%s: AP cannot be started due to regulatory restrictions (status 0x%X)\n", __func__, (unsigned)s);
        return s;
    }
    ApPortSetState(port, AP_STATE_STARTING);
    wlan_scan_cancel(port->Vap, port->ScanRequestor, IEEE80211_SCAN_ID_ALL, IEEE80211_SCAN_CANCEL_WAIT);
    const int32_t result = wlan_mlme_start_bss(port->Vap);
    if (result == kStartAsync) {
        DbgPrintEx(0, 0, "%s : AP vap will be started asynchronously 0x%X\n", __func__, (unsigned)result);
        return NDIS_STATUS_PENDING;
    }
    if (result != 0) {
        DbgPrintEx(0, 0, "%s : failed with error code 0x%X\n", __func__, (unsigned)result);
        ApPortSetState(port, AP_STATE_IDLE);
        return (NDIS_STATUS)result;
    }
    Ap11StartApContinue(port, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
}

void Ap11StartApContinue(MP_PORT* port, NDIS_STATUS status)
{
    // Common end of a synchronous and an asynchronous start. AP_STATE_STARTED is set only after
    // the indications, so until then ApStopWorkItem, ApResetStart and ApSetPower do not take the
    // port for a running one.
    if (status != NDIS_STATUS_SUCCESS)
        return;
    ApIndicateFrequencyAdopted(port);
    wlan_mlme_connection_up(port->Vap);
    DbgPrintEx(0, 0, "%s: vap up \n", __func__);
    uint32_t rx = 0, tx = 0;
    wlan_get_linkrate(port->Vap, &rx, &tx);
    // The protocol layer's rates are in kbit/s, the link state's in bit/s.
    MpIndicateLinkState(port, (ULONG64)tx * 1000, (ULONG64)rx * 1000);
    ApPortSetState(port, AP_STATE_STARTED);
    port->PortState = MP_PORT_STATE_OP;
}

/* ---- vap events -------------------------------------------------------------------------------------------- */

void ApOnBssStarted(MP_PORT* port, int32_t status)
{
    // A start event on a port already running only brings the connection up again: no indication
    // is repeated and no request is completed.
    if (ApPortGetState(port) == AP_STATE_STARTED) {
        wlan_mlme_connection_up(port->Vap);
        return;
    }
    // A start that failed on its way is reported as failed, with the port
    // back to idle; only a running start completes with success.
    const NDIS_STATUS result = status == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    if (result == NDIS_STATUS_SUCCESS)
        Ap11StartApContinue(port, result);
    else if (ApPortGetState(port) == AP_STATE_STARTING)
        ApPortSetState(port, AP_STATE_IDLE);
    // The exchange takes the pending request out in one step, so it is completed at most once; a
    // start made without one finds null.
    PNDIS_OID_REQUEST request = (PNDIS_OID_REQUEST)InterlockedExchangePointer((PVOID*)&port->CurrentOidRequest, nullptr);
    if (request)
        MpOidRequestComplete(port, port->MiniportAdapterHandle, request, result);
}

void ApOnChannelChange(MP_PORT* port, ULONG changed)
{
    if (changed)
        ApIndicateFrequencyAdopted(port);
}

void ApOnLinkSpeedChange(MP_PORT* port, ULONG rx_kbps, ULONG tx_kbps)
{
    // Widened to 64 bits before the multiplication: 300000 kbit/s becomes 300000000 bit/s, and a
    // 32-bit product would wrap above 4294967 kbit/s. MpIndicateLinkState takes the transmit rate
    // first, the reverse of this method's parameters.
    MpIndicateLinkState(port, (ULONG64)tx_kbps * 1000, (ULONG64)rx_kbps * 1000);
}

void ApOnForcedStop(MP_PORT* port, ULONG kind)
{
    AP_PORT* ap = ApOf(port);
    // Kinds other than 1 are ignored. The compare-exchange lets one stop through until
    // ApStopWorkItem clears the flag, so the single work item is not queued again while an earlier
    // stop is pending.
    if (kind != 1 || InterlockedCompareExchange(&ap->StopPending, 1, 0) != 0)
        return;
    ApIndicateStopAp(port, AP_STOP_REASON_FORCED);
    NdisQueueIoWorkItem(ap->StopWorkItem, ApStopWorkItem, port);
}

void ApOnResetRequest(MP_PORT* port) { MpRequestInternalReset(port->Adapter); }

/* ---- stop, reset, power, removal ------------------------------------------------------------------------------ */

NDIS_STATUS ApStartPort(MP_PORT* port)
{
    // Makes a port ready without starting its BSS: configuration and scan block are in place
    // before the state turns idle, the state ApCheckStartChannel requires before it applies a
    // preferred channel.
    ApResetConfig(port);
    ApInitScanState(port);
    ApPortSetState(port, AP_STATE_IDLE);
    return NDIS_STATUS_SUCCESS;
}

// An idle port returns success at once. Otherwise scans are cancelled, the IEs cleared and the BSS
// stopped before the defaults go back in. If PortStopBss fails its status is returned with the
// state still AP_STATE_STOPPING, so a later call runs the sequence again and does not take the
// idle exit.
NDIS_STATUS ApStopPort(MP_PORT* port)
{
    if (ApPortGetState(port) == AP_STATE_IDLE)
        return NDIS_STATUS_SUCCESS;
    ApPortSetState(port, AP_STATE_STOPPING);
    wlan_scan_cancel(port->Vap, port->ScanRequestor, IEEE80211_SCAN_ID_ALL, IEEE80211_SCAN_CANCEL_WAIT);
    clear_beacon_and_response_ies(port);
    NDIS_STATUS s = PortStopBss(port, kStopFlags, TRUE);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    if (port->PortType == MP_PORT_TYPE_SECONDARY_AP)
        ApIndicateStopAp(port, AP_STOP_REASON_SECONDARY);
    ApResetConfig(port);
    ApPortSetState(port, AP_STATE_IDLE);
    port->PortState = MP_PORT_STATE_INIT;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ApResetStart(MP_PORT* port, ULONG)
{
    if (ApPortGetState(port) == AP_STATE_STARTED)
        return ApStopPort(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ApSetPower(MP_PORT* port, ULONG device_state)
{
    // Any state other than D0 stops a running port; the return to D0 does nothing here, so the
    // port stays idle until a new start.
    if (device_state != kDeviceStateD0 && ApPortGetState(port) == AP_STATE_STARTED)
        return ApStopPort(port);
    return NDIS_STATUS_SUCCESS;
}

// Forces the BSS down without the orderly steps of ApStopPort: the flags ask for no
// deauthentication and no clearing of nodes, the result is ignored, and the run state and
// configuration stay as they are. A port without a vap has nothing to stop.
NDIS_STATUS ApOnSurpriseRemoval(MP_PORT* port)
{
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    wlan_mlme_connection_down(port->Vap);
    PortStopBss(port, kRemovalFlags, FALSE);
    return NDIS_STATUS_SUCCESS;
}

/* ---- the "ExtAp" requestor's scans ------------------------------------------------------------------------------ */

NDIS_STATUS ApGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot)
{
    // Hands out the address of the port's own ScanId, so the id a caller writes there is the one
    // ApScanEventHandler compares. The pointer is good only as long as the port.
    AP_PORT* ap = ApOf(port);
    *requestor = ap->ScanRequestor;
    *scan_id_slot = &ap->ScanId;
    return NDIS_STATUS_SUCCESS;
}

namespace {

// The port's scan ended or left the queue: its block cleared, the adapter's
// pending-scan flags too when it had run, and the confirm indicated. Entered
// with the scan lock held; releases it.
void ApScanCompleted(MP_PORT* port, const ieee80211_scan_event* event)
{
    AP_PORT* ap = ApOf(port);
    MP_ADAPTER* a = port->Adapter;
    // Tells whether the adapter's pending-scan flags are still to be cleared. A scan that left the
    // queue unstarted has no running bit, and for a pre-empted one the PREEMPTED event already
    // cleared them. After started, pre-empted, restarted and completed, the restart has dropped
    // the pre-empted bit, so they are cleared again here.
    const bool counted = (ap->ScanFlags & AP_SCAN_RUNNING) && !(ap->ScanFlags & AP_SCAN_PREEMPTED);
    ap->ScanFlags &= ~(AP_SCAN_RUNNING | AP_SCAN_PREEMPTED);
    ap->ScanPending = 0;
    MpScanIdClear(&ap->ScanId);
    // The handle is saved before the block is cleared and the lock released, because a new scan
    // may fill the block as soon as the lock is free.
    PVOID handle = ap->ScanRequestHandle;
    ap->ScanRequestHandle = nullptr;
    os_spin_unlock(&ap->ScanLock);
    if (counted)
        MpClearPendingScanFlags(a);
    // The confirm carries 0 unless the scan was cancelled while the adapter's
    // MP_ADAPTER_DOT11_RESET flag is set; a cancellation without that flag still reports 0.
    const bool cancelled =
        event->reason == IEEE80211_REASON_CANCELLED && (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_DOT11_RESET);
    ULONG confirm = cancelled ? 0xC001000Cu : 0;
    MpIndicateStatus(port, NDIS_STATUS_DOT11_SCAN_CONFIRM, handle, &confirm, sizeof confirm);
}

}  // namespace

void ApScanEventHandler(ieee80211_vap*, ieee80211_scan_event* event, void* context)
{
    auto* port = (MP_PORT*)context;
    AP_PORT* ap = ApOf(port);
    if (!event || (port->PortType != MP_PORT_TYPE_AP && port->PortType != MP_PORT_TYPE_SECONDARY_AP))
        return;
    MP_ADAPTER* a = port->Adapter;
    // The scan starter fills the block at PASSIVE while the scanner's events
    // arrive at DISPATCH: whether the event is ours is decided under the lock.
    kdl_os_spin_lock(&ap->ScanLock);
    if (!ap->ScanPending || event->scan_id != MpScanIdRead(&ap->ScanId)) {
        os_spin_unlock(&ap->ScanLock);
        return;
    }
    // Every case releases the scan lock itself, before it calls out to the adapter or indicates a
    // status; ApScanCompleted does so for the completed and dequeued events.
    switch (event->type) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_RESTARTED:
        ap->ScanFlags = (ap->ScanFlags | AP_SCAN_RUNNING) & ~AP_SCAN_PREEMPTED;
        os_spin_unlock(&ap->ScanLock);
        PortCallLocked(a, FALSE);
        break;
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED:
        ApScanCompleted(port, event);
        break;
    case IEEE80211_SCAN_PREEMPTED:
        ap->ScanFlags |= AP_SCAN_PREEMPTED;
        os_spin_unlock(&ap->ScanLock);
        MpClearPendingScanFlags(a);
        break;
    default:
        os_spin_unlock(&ap->ScanLock);
        break;
    }
}

/* ---- indications ----------------------------------------------------------------------------------------------- */

void ApIndicateStopAp(MP_PORT* port, ULONG reason)
{
    UCHAR b[8];
    Dot11PutHeader(b, 1, sizeof b);
    Dot11PutU32(b, 4, reason);
    MpIndicateStatus(port, NDIS_STATUS_DOT11_STOP_AP, nullptr, b, sizeof b);
}

void ApIndicateCanSustainAp(MP_PORT* port)
{
    UCHAR b[8];
    Dot11PutHeader(b, 1, sizeof b);
    Dot11PutU32(b, 4, AP_STOP_REASON_SECONDARY);
    MpIndicateStatus(port, NDIS_STATUS_DOT11_CAN_SUSTAIN_AP, nullptr, b, sizeof b);
}

void ApIndicateFrequencyAdopted(MP_PORT* port)
{
    // Twelve bytes: the header, then the phy id at offset 4 and the channel number at offset 8,
    // which is 0 when the vap has no real channel.
    UCHAR b[12];
    Dot11PutHeader(b, 1, sizeof b);
    Dot11PutU32(b, 4, MpGetPhyIdForMode(port->Adapter, (ULONG)wlan_get_current_phymode(port->Vap)));
    ieee80211_chan* c = wlan_vap_get_channel(port->Vap, 1);
    Dot11PutU32(b, 8, ieee80211_chan_is_real(c) ? (ULONG)wlan_chan_ieee_number(c) : 0);
    ApOf(port)->AdoptedChannel = c;
    MpIndicateStatus(port, NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED, nullptr, b, sizeof b);
}
