/*
 * Holds the static record that the protocol-layer fakes share, and lets a test play the lower
 * layer's part towards a vap's handlers. The completion and indication functions each take a
 * snapshot of the handler tables registered with the vap, then call the chosen slot in every table
 * that has it. Resetting the record also resets the power, frame and management-handler fakes, so
 * one call readies them for the next test.
 */
#include "tests/fakes/fake_umac_services.h"

#include <algorithm>
#include <cstring>

#include "platform/sim_control.h"
#include "tests/fakes/fake_frames.h"
#include "tests/fakes/fake_mgmt_handlers.h"
#include "tests/fakes/fake_power.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/fakes/fake_txrx_deps.h"

#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_modules.h"

namespace kel_fake {

UmacServices& umac_services()
{
    static UmacServices s;
    return s;
}

void reset_umac_services()
{
    // The record is overwritten in place: references to it stay valid, while its lists, hooks and
    // settings return to their defaults.
    umac_services() = UmacServices();
    reset_power_fake();
    reset_frame_deps();
    reset_frames();
    reset_mgmt_handlers();
}

int record_state_event(ieee80211_vap* vap, uint32_t event)
{
    // Events go to their own list and not to the call log, so umac_calls() does not count them.
    umac_services().state_events.emplace_back(vap, (int)event);
    return 0;
}

int umac_calls(const std::string& name)
{
    int n = 0;
    for (const std::string& s : umac_services().log)
        n += s == name;
    return n;
}

int umac_call_index(const std::string& name)
{
    const auto& log = umac_services().log;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == name)
            return (int)i;
    }
    return -1;
}

}  // namespace kel_fake

using kel_fake::umac_services;

/* ---- scan tables, AP lists */

/* ---- MLME */



void kel_fake::mlme_complete(wlan_if_t vap, int slot, int32_t status)
{
    // The time-out and request type are cleared before any handler runs. A handler may issue the
    // next request from inside its completion, and clearing afterwards would cancel that new
    // request instead. A vap without an MLME object skips this and still has its handlers called.
    if (vap->iv_mlme) {
        MpTimerCancel(&vap->iv_mlme->im_timeout_timer);
        vap->iv_mlme->im_request_type = MLME_REQ_NONE;
    }
    void* ctx[IEEE80211_MAX_MLME_HANDLERS];
    const ieee80211_mlme_handler_table* tables[IEEE80211_MAX_MLME_HANDLERS];
    // The loop reads these local arrays, so a handler that registers or unregisters during its
    // callback does not alter the walk in progress.
    ieee80211_vap_mlme_snapshot(vap, ctx, tables);
    for (int i = 0; i < IEEE80211_MAX_MLME_HANDLERS; i++) {
        const ieee80211_mlme_handler_table* t = tables[i];
        if (!t)
            continue;
        // A slot number with no branch here, such as 3, calls no handler, although the pending
        // request has already been ended above.
        if (slot == 0 && t->mlme_join_complete_infra)
            t->mlme_join_complete_infra(ctx[i], status, vap);
        else if (slot == 1 && t->mlme_join_complete_adhoc)
            t->mlme_join_complete_adhoc(ctx[i], status, vap);
        else if (slot == 2 && t->mlme_auth_complete)
            t->mlme_auth_complete(ctx[i], status, vap);
        else if (slot == 4 && t->mlme_assoc_complete)
            t->mlme_assoc_complete(ctx[i], status, status == 0 ? 1 : 0, nullptr);
        else if (slot == 5 && t->mlme_reassoc_complete)
            t->mlme_reassoc_complete(ctx[i], status, status == 0 ? 1 : 0, nullptr);
    }
}

// Unlike mlme_complete(), this leaves the time-out and request type alone: a request pending at
// that moment stays pending unless a handler ends it.
void kel_fake::mlme_indicate(wlan_if_t vap, int slot, const uint8_t* mac, uint16_t reason)
{
    void* ctx[IEEE80211_MAX_MLME_HANDLERS];
    const ieee80211_mlme_handler_table* tables[IEEE80211_MAX_MLME_HANDLERS];
    ieee80211_vap_mlme_snapshot(vap, ctx, tables);
    for (int i = 0; i < IEEE80211_MAX_MLME_HANDLERS; i++) {
        const ieee80211_mlme_handler_table* t = tables[i];
        if (t && slot == 9 && t->mlme_deauth_indication)
            t->mlme_deauth_indication(ctx[i], mac, reason);
        else if (t && slot == 12 && t->mlme_disassoc_indication)
            t->mlme_disassoc_indication(ctx[i], mac, reason);
    }
}

// Slot numbers here belong to the miscellaneous table and overlap the MLME ones: 5 is a beacon
// miss here but a reassociation completion in mlme_complete().
void kel_fake::misc_indicate(wlan_if_t vap, int slot)
{
    void* ctx[IEEE80211_MAX_MISC_HANDLERS];
    const ieee80211_vap_misc_handler_table* tables[IEEE80211_MAX_MISC_HANDLERS];
    ieee80211_vap_misc_snapshot(vap, ctx, tables);
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++) {
        const ieee80211_vap_misc_handler_table* t = tables[i];
        if (t && slot == 5 && t->wlan_beacon_miss_indication)
            t->wlan_beacon_miss_indication(ctx[i], vap);
        else if (t && slot == 7 && t->wlan_reset_request)
            t->wlan_reset_request(ctx[i], vap);
    }
}

/* ---- frame services */


/* ---- protocol attach, state machine, deferral */

/* ---- vap modules */



/* ---- element parsers and frame senders */


/* ---- per-mode beacon processing, the ad hoc MLME, the MLME's watchdog and software beacon miss */

