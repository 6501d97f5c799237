/*
 * Starts and stops an access-point vap on the radio behind a simulated adapter's port 0. start
 * creates the vap, hooks up its handlers, configures it, starts the BSS and lets virtual time run;
 * stop takes it apart and does nothing without a vap. In between, the protocol layer calls back
 * with the vap as context for associations and with the object itself for absence schedules, so
 * the object must stay in place until stop has run. A non-null vap_ marks the object as in use,
 * and absence_handler_ tells stop whether there is a handler to remove.
 */
#include "tests/umac/on_air/ap_vap_steps.h"

#include <algorithm>
#include <cstring>

#include "ndis/mp_adapter.h"
#include "ndis/port_main.h"
#include "platform/sim_control.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace on_air {

namespace {

constexpr int64_t kFrameWindowMs = 100;
constexpr int64_t kDisconnectWindowMs = 1000;
constexpr int32_t kUmacPending = 0x3FDCDFFF;   // the protocol layer's pending status

// The operating system's verdict on an incoming (re)association, given as the
// access-point port gives it while the indication runs: accept.
void accept_association(void* ctx, const uint8_t* mac, uint16_t status, void*, void*)
{
    // ctx is the vap, because start registers the vap as its own handler context. An association
    // reported with a nonzero status gets no transmit parameters.
    if (status == 0)
        wlan_node_set_txparams((wlan_if_t)ctx, mac, 0, 0);
}

const ieee80211_mlme_handler_table kAcceptStations = {
    .mlme_join_complete_infra = nullptr,
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = nullptr,
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = nullptr,
    .mlme_reassoc_complete = nullptr,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = nullptr,
    .mlme_deauth_indication = nullptr,
    .mlme_assoc_indication = accept_association,
    .mlme_reassoc_indication = accept_association,
    .mlme_disassoc_indication = nullptr,
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

}  // namespace

ieee80211_radio* radio_of(kelsim::Scenario& scenario, size_t s)
{
    host::Adapter* adapter = scenario.adapter(s);
    // The context is read only in the Initialized state; an adapter that exists but is still
    // coming up gives null, as a missing one does.
    if (!adapter || adapter->state() != host::AdapterState::Initialized)
        return nullptr;
    auto* mp = (MP_ADAPTER*)adapter->context();
    _MP_PORT* port = mp ? PortFindByNumber(mp, 0) : nullptr;
    return port ? (ieee80211_radio*)port->DeviceHandle : nullptr;
}

int32_t set_multichannel(kelsim::Scenario& scenario, bool on, size_t s)
{
    ieee80211_radio* ic = radio_of(scenario, s);
    if (!ic)
        return -1;
    return wlan_set_device_param(ic, IEEE80211_DEVICE_MULTI_CHANNEL, on ? 1 : 0);
}

void AccessPointVap::record_absence(void* arg, ieee80211_resmgr_noa_schedule* schedules, uint8_t count)
{
    std::vector<Absence> call;
    // The fields are copied out, so no record points into the caller's array. A call with count 0
    // still adds an empty entry, which keeps one entry per call.
    for (uint8_t i = 0; i < count; i++)
        call.push_back(Absence{schedules[i].count, schedules[i].priority, schedules[i].start, schedules[i].duration,
                               schedules[i].interval, plat::now_us()});
    static_cast<AccessPointVap*>(arg)->absences_.push_back(call);
}

int32_t AccessPointVap::start(const std::string& ssid, uint8_t channel, const AccessPointOptions& options)
{
    ieee80211_radio* ic = radio_of(scenario_, s_);
    // A second start without a stop between is refused here, so a live vap is never overwritten.
    if (!ic || vap_)
        return -1;
    const sim_peers::Mac mac = scenario_.access_point_mac(s_);
    vap_ = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, mac.data());
    if (!vap_)
        return -2;
    // Or-ed in so that flags set during creation survive, and done before the BSS starts.
    vap_->iv_flags_ext2 |= options.ext2_flags;
    wlan_vap_register_mlme_event_handlers(vap_, vap_, &kAcceptStations);
    if (options.record_absences) {
        // On failure the vap stays in vap_ and absence_handler_ stays false: stop then deletes the
        // vap without unregistering a handler that was never taken.
        if (ieee80211_resmgr_register_noa_event_handler(ic->ic_resmgr, vap_, record_absence, this) != 0)
            return -3;
        absence_handler_ = true;
    }
    wlan_ssid_entry e{};
    // An SSID longer than the entry's array is cut to fit; the length travels in len, with no
    // terminator added.
    e.len = (uint32_t)std::min<size_t>(ssid.size(), sizeof e.ssid);
    std::memcpy(e.ssid, ssid.data(), e.len);
    const uint32_t open = 1, none = 7;
    // From here each step runs only if the one before returned 0, so status keeps the first
    // failure.
    int32_t status = wlan_set_desired_ssidlist(vap_, 1, &e);
    if (status == 0)
        status = wlan_set_channel(vap_, channel);
    if (status == 0)
        status = wlan_set_authmodes(vap_, &open, 1);
    if (status == 0)
        status = wlan_set_ucast_ciphers(vap_, &none, 1);
    if (status == 0)
        status = wlan_set_mcast_ciphers(vap_, &none, 1);
    if (status == 0)
        status = wlan_mlme_start_bss(vap_);
    // Pending counts as success, otherwise the connection-up call below would be skipped.
    if (status == kUmacPending)
        status = 0;   // the channel is granted later
    plat::run_for_ms(kDisconnectWindowMs);
    // The BSS runs: the port would now take stations.
    if (status == 0)
        status = wlan_mlme_connection_up(vap_);
    return status;
}

void AccessPointVap::stop()
{
    if (!vap_)
        return;
    // Unregistering passes the same vap, function and argument as registering did, and needs the
    // radio to reach the resource manager.
    if (ieee80211_radio* ic = radio_of(scenario_, s_); absence_handler_ && ic)
        ieee80211_resmgr_unregister_noa_event_handler(ic->ic_resmgr, vap_, record_absence, this);
    absence_handler_ = false;
    // The BSS stops first, as the port stops it before the vap goes: the
    // resource manager hears of the stop while the vap is still there.
    wlan_mlme_stop_bss(vap_, 0);
    // Lets work queued by the stop run while the vap and its handler table are still in place.
    plat::run_for_ms(kFrameWindowMs);
    wlan_vap_unregister_mlme_event_handlers(vap_, vap_, &kAcceptStations);
    wlan_vap_delete(vap_);
    // Cleared so that a later stop, such as the destructor's, returns at once.
    vap_ = nullptr;
    plat::run_for_ms(kDisconnectWindowMs);
}

}  // namespace on_air
