// The MLME of an ad hoc (IBSS) vap: joining an IBSS found by a scan or
// creating one, the peers' join and leave indications, the merge notices,
// the watchdog that probes silent peers and removes gone ones, and the
// answer to a peer's open-system authentication.
#include <string.h>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/kdl_random.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

// Brings an IBSS up on a vap and keeps track of its peers. A join goes from wlan_mlme_join_adhoc
// through the channel grant to join_start and then waits for a beacon, on which
// ieee80211_mlme_join_complete_adhoc calls ibss_up; a creation reaches ibss_up as soon as the
// channel is granted. When the grant comes late, ieee80211_mlme_adhoc_continue takes up either
// path, told apart by im_request_type. Peers move between kStateNew, kStateKnown and kStateJoined,
// and the watchdog armed by ibss_up demotes and removes silent ones. The watchdog has to be
// attached before the vap starts.
#define ADHOC_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

namespace {

constexpr uint16_t kResmgrRequestId = 0x1234;
// Not a failure: the channel is granted later and the work goes on in
// ieee80211_mlme_adhoc_continue. A join turns it into 0 for its caller, while a creation hands it
// up unchanged.
constexpr int32_t kStatusPending = 0x3FDCDFFF;
constexpr int32_t kInvalid = KEL_STATUS_INVALID_PARAMETER;
constexpr uint32_t kWatchdogPeriodMs = 500;
constexpr uint32_t kInactivityMs = 1000;
constexpr uint16_t kReasonLeaving = 3;
constexpr uint16_t kReasonUnspecified = 1;
constexpr uint16_t kCapPrivacy = 0x0010;
// Join indications ignore a node in this state, and the watchdog gives it five passes before
// treating it as kStateKnown.
constexpr uint8_t kStateNew = 0;
constexpr uint8_t kStateKnown = IEEE80211_IBSS_NOT_JOINED;
constexpr uint8_t kStateJoined = IEEE80211_IBSS_JOINED;
// Bits 1 and 2, so 0x6. A vap whose mode set holds either bit lets its peers go without a
// deauthentication frame.
constexpr uint32_t kModeOpenOrShared = (1u << IEEE80211_AUTH_OPEN) | (1u << IEEE80211_AUTH_SHARED);
// Each round waits 10 microseconds, so 1001 rounds bound the stop's wait at 10,010 microseconds.
constexpr int kStopWaitRounds = 1001;

bool connected(wlan_if_t vap)
{
    // Gate of the peer handling: while the connection is down, join, leave and authentication
    // events return without telling the owner.
    return vap->iv_opmode == IEEE80211_M_IBSS && vap->iv_mlme && vap->iv_mlme->im_connection_up;
}

void start_watchdog(wlan_if_t vap)
{
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    // Cleared before the timer is armed, because a routine that still saw the flag set would
    // return without re-arming and the watchdog would end there.
    mlme->im_adhoc_watchdog_stop = 0;
    MpTimerSet(&mlme->im_adhoc_watchdog_timer, mlme->im_adhoc_watchdog_period);
}

/* Algorithm 1 step 5: the vap starts and waits for its IBSS's beacon. */
void join_start(wlan_if_t vap)
{
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_START);
    // ieee80211_mlme_join_complete_adhoc trades this 1 for 0, so a beacon handled before this line
    // completes nothing.
    InterlockedExchange((volatile LONG*)&mlme->im_join_pending, 1);
    // The timeout starts once the channel is held, so time spent waiting for the grant does not
    // use it up.
    MpTimerSet(&mlme->im_timeout_timer, mlme->im_join_timeout);
}

/* The IBSS comes up on the vap's BSS channel; its status. */
int32_t ibss_up(wlan_if_t vap)
{
    struct ieee80211_node* bss = vap->iv_bss;
    ieee80211_wme_init_params(vap);
    ieee80211_node_set_bss_channel(bss);
    // The phy mode follows the granted channel; without a real channel iv_cur_mode keeps its
    // earlier value.
    if (ieee80211_chan_is_real(vap->iv_bsschan))
        vap->iv_cur_mode = (uint32_t)ieee80211_chan_phymode(vap->iv_bsschan);
    ieee80211_update_country_from_ap(vap);
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_UP);
    // Armed after the UP event, since a routine that finds im_connection_up other than 1 does not
    // re-arm itself.
    start_watchdog(vap);
    const struct ieee80211_rate_set* rs = &bss->ni_rates;
    // The last entry of the set stands for the link rate. Rates are in units of 500 kbit/s with
    // the basic-rate flag in the top bit: 0xEC & 0x7F is 108, which gives 54,000,000 bit/s. An
    // empty set gives 0.
    const uint32_t rate = rs->rs_nrates ? (uint32_t)(rs->rs_rates[rs->rs_nrates - 1] & 0x7F) * 500000u : 0;
    void* ctx[IEEE80211_MAX_MISC_HANDLERS];
    const struct ieee80211_vap_misc_handler_table* tab[IEEE80211_MAX_MISC_HANDLERS];
    // The arrays are not initialised here, so the snapshot has to fill each slot; the null test
    // below skips the unused ones. Handler and context share an index.
    ieee80211_vap_misc_snapshot(vap, ctx, tab);
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++)
        if (tab[i] && tab[i]->wlan_linkrate_notify)
            tab[i]->wlan_linkrate_notify(ctx[i], rate, rate, vap);
    return 0;
}

bool same_ssid(const struct ieee80211_node* ni, const struct wlan_ssid_entry* want)
{
    // The lengths are compared first, so memcmp stays within both SSIDs. Without a wanted entry
    // nothing matches.
    return want && ni->ni_esslen == want->len && memcmp(ni->ni_essid, want->ssid, want->len) == 0;
}

bool acceptable_peer(wlan_if_t vap, struct ieee80211_node* ni)
{
    if (ieee80211_aplist_is_mac_excluded(vap->iv_aplist_config, ni->ni_macaddr))
        return false;
    if (!ieee80211_chan_is_real(ni->ni_chan))
        return false;
    const int mode = ieee80211_chan_phymode(ni->ni_chan);
    if (mode == 0 || mode == 4 || mode == 5 || mode == 6)
        return false;
    // Bit 0 admits any mode that passed the test above; otherwise the peer's own mode bit must be
    // set. With iv_des_modes 0x8 a peer of mode 3 passes and one of mode 2 is refused.
    if (!(vap->iv_des_modes & 1) && !(vap->iv_des_modes & (1u << mode)))
        return false;
    if (!ieee80211_rateset_acceptable(vap, ni->ni_chan, &ni->ni_rates))
        return false;
    const bool privacy = (vap->iv_flags & IEEE80211_F_PRIVACY) != 0;
    // Both sides must agree on privacy. A peer that does not announce it fits a vap without
    // privacy; one that does needs a vap with privacy and a matching RSN element as well.
    if (!(ni->ni_capinfo & kCapPrivacy))
        return !privacy;
    return privacy && ieee80211_check_rsn_match(vap, &ni->ni_rsn);
}

struct merge_arg {
    wlan_if_t vap;
    bool deauth;
};

void merge_prepare_node(void* arg, struct ieee80211_node* ni)
{
    auto* a = static_cast<merge_arg*>(arg);
    // The walk covers the radio's nodes, so those of other vaps are passed over, as are the BSS
    // node and peers that never joined.
    if (ni->ni_vap != a->vap || ni == a->vap->iv_bss || ni->ni_ibss_state != kStateJoined)
        return;
    if (a->deauth) {
        // The frame goes out while the peer still counts as joined; the leave indication below
        // sets kStateKnown, so a second walk skips it.
        ieee80211_send_deauth_frame(ni, kReasonLeaving);
        ADHOC_DPRINTF(a->vap, "%s: Sent deauth to adhoc STA: %s\n", __func__, ieee80211_mac_str(ni->ni_macaddr).s);
    }
    ieee80211_mlme_adhoc_leave_indication(ni, kReasonLeaving);
}

/* The nodes a watchdog pass removes, collected first so that the table is
   not changed under its own iteration. */
struct watchdog_pass {
    wlan_if_t vap;
    uint32_t now;
    // Each entry holds a reference, dropped after the removal. Nodes that find the array full stay
    // in kStateKnown for a later pass.
    struct ieee80211_node* gone[IEEE80211_NODE_ITER_MAX];
    uint32_t ngone;
    uint32_t resets;   /* internal-reset requests, made once the table is released */
};

// The tests are ordered so that one call can take a peer all the way: a joined peer whose leave is
// indicated here becomes kStateKnown and is collected at the bottom. When the radio acts as an
// access point, only the exclusion list can make a peer leave.
void watchdog_node(void* arg, struct ieee80211_node* ni)
{
    auto* w = static_cast<watchdog_pass*>(arg);
    wlan_if_t vap = w->vap;
    wlan_dev_t ic = vap->iv_ic;
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (ni->ni_vap != vap || ni == vap->iv_bss)
        return;
    if (ni->ni_ibss_state == kStateJoined &&
        ieee80211_aplist_is_mac_excluded(vap->iv_aplist_config, ni->ni_macaddr))
        ieee80211_mlme_adhoc_leave_indication(ni, kReasonUnspecified);
    // Unsigned 32-bit subtraction stays right when the millisecond clock wraps: now 0x10 and last
    // seen 0xFFFFFFF0 give 0x20, or 32 ms.
    const uint32_t silence = w->now - (uint32_t)ni->ni_last_seen;
    if (ni->ni_ibss_state == kStateJoined && silence > mlme->im_adhoc_inactivity && !ic->ic_ibss_ap_mode) {
        // Between the inactivity limit and im_default_timeout the peer is prodded, not dropped.
        // Counting from 0, the first silent pass sends a probe if the radio is on its home
        // channel, the second asks for an internal reset, and later ones just wait.
        if (silence < mlme->im_default_timeout) {
            const uint32_t probes = ++ni->ni_dp.missed;
            if (probes == 1 && wlan_scan_on_home_channel(vap)) {
                struct wlan_ssid_entry* ssid = nullptr;
                wlan_get_desired_ssid(vap, 0, &ssid);
                ieee80211_send_probe_request(ni, vap->iv_myaddr, ni->ni_macaddr, ni->ni_bssid,
                                             ssid ? ssid->ssid : nullptr, ssid ? ssid->len : 0,
                                             vap->iv_opt_ie.ie, vap->iv_opt_ie.length);
                ADHOC_DPRINTF(vap, "%s: Sent direct probe request to inactive Ad Hoc station: %s\n", __func__,
                              ieee80211_mac_str(ni->ni_macaddr).s);
            } else if (probes == 2) {
                ADHOC_DPRINTF(vap, "%s: Beacon miss, do internal reset!!\n", __func__);
                w->resets++;
            }
            return;
        }
        // Silent for im_default_timeout or longer: the peer is reported as gone, and the state
        // change lets the last test collect it.
        ieee80211_mlme_adhoc_leave_indication(ni, kReasonLeaving);
    }
    if (ni->ni_ibss_state == kStateNew) {
        // The test uses the count before the increment. Starting at 0, passes one to four see 0 to
        // 3 and the fifth sees 4, so an unclaimed node lasts about 2.5 seconds at 500 ms a pass.
        const uint8_t previous = ni->ni_ibss_ticks++;
        if (previous > 3 && !ic->ic_ibss_ap_mode)
            ni->ni_ibss_state = kStateKnown;
    }
    if (ni->ni_ibss_state == kStateKnown && !ic->ic_ibss_ap_mode && w->ngone < IEEE80211_NODE_ITER_MAX) {
        ADHOC_DPRINTF(vap, "%s: Ad Hoc station removed: %s\n", __func__, ieee80211_mac_str(ni->ni_macaddr).s);
        w->gone[w->ngone++] = ieee80211_node_addref(ni);
    }
}

void mlme_adhoc_watchdog_timer_iter(wlan_if_t vap)
{
    struct watchdog_pass w;
    w.vap = vap;
    w.now = (uint32_t)os_get_timestamp_ms();
    w.ngone = 0;
    w.resets = 0;
    ieee80211_for_each_node(vap->iv_ic, watchdog_node, &w);
    for (uint32_t i = 0; i < w.resets; i++) {
        void* ctx[IEEE80211_MAX_MISC_HANDLERS];
        const struct ieee80211_vap_misc_handler_table* tab[IEEE80211_MAX_MISC_HANDLERS];
        ieee80211_vap_misc_snapshot(vap, ctx, tab);
        for (int t = 0; t < IEEE80211_MAX_MISC_HANDLERS; t++)
            if (tab[t] && tab[t]->wlan_reset_request)
                tab[t]->wlan_reset_request(ctx[t], vap);
    }
    for (uint32_t i = 0; i < w.ngone; i++) {
        // Leave first, release second: the reference taken during the walk keeps the node valid
        // while it is taken out.
        ieee80211_sta_leave(w.gone[i]);
        ieee80211_node_unref(w.gone[i]);
    }
}

void watchdog_routine(PVOID, PVOID context, PVOID, PVOID)
{
    wlan_if_t vap = static_cast<wlan_if_t>(context);
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    // The mark keeps two passes from overlapping and is also what the stop takes for itself. A
    // routine that finds it set returns without re-arming.
    if (InterlockedCompareExchange((volatile LONG*)&mlme->im_adhoc_watchdog_busy, 1, 0) != 0)
        return;
    if (!mlme->im_adhoc_watchdog_stop && mlme->im_connection_up == 1) {
        mlme_adhoc_watchdog_timer_iter(vap);
        // Re-armed while the mark is still held, so a stop that takes the mark next also cancels
        // this arming.
        MpTimerSet(&mlme->im_adhoc_watchdog_timer, mlme->im_adhoc_watchdog_period);
    }
    InterlockedExchange((volatile LONG*)&mlme->im_adhoc_watchdog_busy, 0);
}

}  // namespace

/* ---- joining and creating ------------------------------------------------------------------ */

int32_t wlan_mlme_join_adhoc(wlan_if_t vap, struct ieee80211_scan_entry* se, uint32_t timeout_ms)
{
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    wlan_dev_t ic = vap->iv_ic;
    if (!mlme)
        return kInvalid;
    if (mlme->im_request_type != MLME_REQ_NONE)
        ADHOC_DPRINTF(vap, "%s(%d): request type invalid (%d)\n", __func__, __LINE__, (int)mlme->im_request_type);
    // Stays set while the grant is awaited, because ieee80211_mlme_adhoc_continue uses it to tell
    // a join from a creation.
    mlme->im_request_type = MLME_REQ_JOIN_ADHOC;
    InterlockedExchange((volatile LONG*)&mlme->im_join_pending, 0);
    // With the connection marked down, peer indications stay quiet and a watchdog routine left
    // from an earlier IBSS does not re-arm.
    mlme->im_connection_up = 0;
    struct ieee80211_chan* chan = ieee80211_scan_entry_channel(se);
    if (ieee80211_chan_is_real(chan) && (chan->ic_flagext & IEEE80211_CHANEXT_NO_IBSS_START)) {
        ADHOC_DPRINTF(vap, "%s Adhoc not allowed on chan %d flagExt %08X\n", __func__, chan->ic_ieee,
                      chan->ic_flagext);
        mlme->im_request_type = MLME_REQ_NONE;
        return kInvalid;
    }
    int32_t status = ieee80211_ibss_join_entry(vap, se);
    if (status) {
        mlme->im_request_type = MLME_REQ_NONE;
        return status;
    }
    mlme->im_join_timeout = timeout_ms;
    // Read only after ieee80211_ibss_join_entry succeeded, since the channel to ask for is the one
    // in the vap's BSS node.
    struct ieee80211_chan* bchan = vap->iv_bss->ni_chan;
    status = ieee80211_resmgr_vap_start(ic->ic_resmgr, vap, bchan, kResmgrRequestId, 0);
    if (status == kStatusPending)
        return 0;
    if (status)
        return status;
    ADHOC_DPRINTF(vap, "Setting channel number %d\n", ieee80211_chan_is_real(bchan) ? bchan->ic_ieee : 0);
    // The channel was granted at once, so the radio is tuned here and iv_bsschan is set before
    // join_start; ibss_up later derives the phy mode from it.
    ieee80211_ic_set_current_channel(ic, bchan);
    vap->iv_bsschan = bchan;
    ieee80211_wme_init_params(vap);
    join_start(vap);
    return 0;
}

void ieee80211_mlme_join_complete_adhoc(struct ieee80211_node* ni)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (!mlme || mlme->im_request_type != MLME_REQ_JOIN_ADHOC)
        return;
    // Swapping 1 for 0 lets one caller finish the join. Of two beacons handled at the same time,
    // the second finds 0 and returns, so the owner gets one completion.
    if (InterlockedCompareExchange((volatile LONG*)&mlme->im_join_pending, 0, 1) != 1)
        return;
    mlme->im_request_type = MLME_REQ_NONE;
    MpTimerCancel(&mlme->im_timeout_timer);
    ibss_up(vap);
    if (ic->ic_beacon_rx_notify)
        ic->ic_beacon_rx_notify(ni);
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_join_complete_adhoc, 0, vap);
}

void ieee80211_mlme_random_bssid(wlan_if_t vap, uint8_t* bssid)
{
    uint8_t r[4];
    /* Unpredictable bits, not the clock's: another station cannot guess the
       network's identifier. */
    pal_get_random_bytes(r, sizeof(r));
    memcpy(bssid, vap->iv_myaddr, IEEE80211_ADDR_LEN);
    // Clearing bit 0 keeps the address individual and setting bit 1 marks it locally administered.
    // With a first octet of 0x00 and a random 0x35, the steps give 0x35, 0x34 and then 0x36. The
    // last two octets stay those of the vap.
    bssid[0] = (uint8_t)(((bssid[0] ^ r[0]) & ~0x01) | 0x02);
    bssid[1] ^= r[1];
    bssid[2] ^= r[2];
    bssid[3] ^= r[3];
}

int32_t mlme_create_adhoc_bss(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    struct wlan_ssid_entry* ssid = nullptr;
    if (wlan_get_desired_ssid(vap, 0, &ssid) < 0 || !ssid || vap->iv_des_nssid == 0)
        return kInvalid;
    uint8_t bssid[IEEE80211_ADDR_LEN];
    const uint8_t* desired = nullptr;
    // The BSSID has three sources, in this order: the vap's own address when acting as an access
    // point, a random one when any BSSID will do or none is configured, and otherwise the first
    // configured one.
    if (ic->ic_ibss_ap_mode) {
        memcpy(bssid, vap->iv_myaddr, IEEE80211_ADDR_LEN);
    } else if (ieee80211_aplist_get_accept_any_bssid(vap->iv_aplist_config) ||
               ieee80211_aplist_get_desired_bssid_count(vap->iv_aplist_config) == 0 ||
               ieee80211_aplist_get_desired_bssid(vap->iv_aplist_config, 0, &desired) != 0 || !desired) {
        ieee80211_mlme_random_bssid(vap, bssid);
    } else {
        memcpy(bssid, desired, IEEE80211_ADDR_LEN);
    }
    int32_t status = ieee80211_node_create_peer(vap, bssid, ssid->ssid, ssid->len);
    if (status)
        return status;
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    struct ieee80211_chan* chan = nullptr;
    if (mlme && mlme->im_ibss_chan) {
        // A configured channel number is looked up in the desired mode first and then in any mode,
        // so a mode that lacks the channel does not fail the creation by itself.
        chan = ieee80211_chan_lookup_ieee_mode(ic, mlme->im_ibss_chan, vap->iv_des_mode);
        if (!chan)
            chan = ieee80211_chan_lookup_ieee_mode(ic, mlme->im_ibss_chan, IEEE80211_MODE_AUTO);
    } else {
        chan = ieee80211_pick_default_channel(ic);
    }
    if (!ieee80211_chan_is_real(chan) || (chan->ic_flagext & IEEE80211_CHANEXT_NO_IBSS_START)) {
        ADHOC_DPRINTF(vap, "%s: Can not find IBSS channel (default = %d)\n", __func__, mlme ? mlme->im_ibss_chan : 0);
        return kInvalid;
    }
    vap->iv_bss->ni_chan = chan;
    status = ieee80211_resmgr_vap_start(ic->ic_resmgr, vap, chan, kResmgrRequestId, 0);
    // A pending grant leaves here too, as it is not 0; ibss_up then runs from
    // ieee80211_mlme_adhoc_continue.
    if (status)
        return status;
    vap->iv_bsschan = chan;
    ADHOC_DPRINTF(vap, "%s: Setting channel number %d\n", __func__, chan->ic_ieee);
    ieee80211_ic_set_current_channel(ic, chan);
    return ibss_up(vap);
}

// Second half of a start whose channel came late. A refusal is reported at once. A join still has
// to hear its beacon, so its completion event comes later, while a creation comes up here and
// reports straight away.
void ieee80211_mlme_adhoc_continue(wlan_if_t vap, int32_t status)
{
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (status != 0) {
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_join_complete_adhoc, IEEE80211_MLME_STATUS_REFUSED, vap);
        return;
    }
    if (mlme && mlme->im_request_type == MLME_REQ_JOIN_ADHOC) {
        join_start(vap);
        return;
    }
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_join_complete_adhoc, ibss_up(vap), vap);
}

int32_t mlme_resume_adhoc_bss(wlan_if_t vap)
{
    ADHOC_DPRINTF(vap, "%s\n", __func__);
    if (vap->iv_bss)
        vap->iv_bss->ni_tstamp = 0;
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_UP);
    // Needed again after a stop, which leaves the stop flag set and the timer cancelled. The BSS
    // node and channel are used as they stand, with no new request to the resource manager.
    start_watchdog(vap);
    return 0;
}

uint8_t wlan_count_associated(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    struct ieee80211_station_table* nt = &ic->ic_sta;
    // A BSS node is known by ni_bss_node pointing to itself. The walk ends at the first node that
    // is not one, so the result is a signal value and not a number of stations.
    for (struct ieee80211_node* ni = nt->st_nodes.tqh_first; ni; ni = ni->ni_list.tqe_next)
        if (ni->ni_bss_node != ni)
            return ni->ni_rssi;
    return 0;
}

/* ---- peers ---------------------------------------------------------------------------------- */

void ieee80211_mlme_adhoc_join_indication(struct ieee80211_node* ni, struct wbuf* wbuf)
{
    wlan_if_t vap = ni->ni_vap;
    if (!connected(vap) || !vap->iv_bss)
        return;
    struct wlan_ssid_entry* want = nullptr;
    wlan_get_desired_ssid(vap, 0, &want);
    // An empty SSID in the peer's node counts as a match, so a peer that hides its name is judged
    // by the BSSID alone.
    const bool matches = memcmp(ni->ni_bssid, vap->iv_bss->ni_bssid, IEEE80211_ADDR_LEN) == 0 &&
                         (ni->ni_esslen == 0 || same_ssid(ni, want));
    // A joined peer that now shows another BSSID or SSID has moved to a different network and is
    // reported as left.
    if (ni->ni_ibss_state == kStateJoined && !matches) {
        ieee80211_mlme_adhoc_leave_indication(ni, kReasonLeaving);
        return;
    }
    // Joined peers end here, so repeated calls do not indicate the same peer twice.
    if (ni->ni_ibss_state != kStateKnown || !matches)
        return;
    if (acceptable_peer(vap, ni)) {
        ADHOC_DPRINTF(vap, "%s: node %s\n", __func__, ieee80211_mac_str(ni->ni_macaddr).s);
        if (ni->ni_ic->ic_node_assoc_init)
            ni->ni_ic->ic_node_assoc_init(ni, 1);
        ni->ni_ibss_state = kStateJoined;
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_assoc_indication, ni->ni_macaddr, 0, wbuf, nullptr);
    } else {
        ADHOC_DPRINTF(vap, "%s: assoc fail for adhoc unmatch node %s\n", __func__, ieee80211_mac_str(ni->ni_macaddr).s);
        // The refusal is indicated with status 1 and the state stays kStateKnown, so the next
        // watchdog pass collects the node unless the radio acts as an access point.
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_assoc_indication, ni->ni_macaddr, 1, wbuf, nullptr);
    }
}

void ieee80211_mlme_adhoc_leave_indication(struct ieee80211_node* ni, uint16_t reason)
{
    wlan_if_t vap = ni->ni_vap;
    // With the connection down neither the owner nor the peer's state is touched, so a caller that
    // needs kStateKnown in that case sets it itself, as clear_node does.
    if (!connected(vap))
        return;
    ni->ni_ibss_state = kStateKnown;
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_indication, ni->ni_macaddr, reason);
}

void ieee80211_mlme_adhoc_merge_prepare(wlan_if_t vap)
{
    // A mode set of 0x2 or 0x4 gives false and the peers get no frame; a set with neither bit
    // gives true.
    merge_arg a{vap, !(vap->iv_rsn.rsn.rsn_authmodeset & kModeOpenOrShared)};
    ieee80211_for_each_node(vap->iv_ic, merge_prepare_node, &a);
}

void ieee80211_mlme_adhoc_merge_start(struct ieee80211_node* ni)
{
    wlan_if_t vap = ni->ni_vap;
    // The BSSID is read at the time of the call, so the start and completion notices can carry
    // different ones.
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_ibss_merge_start_indication, vap->iv_bss->ni_bssid, vap);
}

void ieee80211_mlme_adhoc_merge_completion(struct ieee80211_node* ni)
{
    wlan_if_t vap = ni->ni_vap;
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_ibss_merge_completion_indication, vap->iv_bss->ni_bssid, vap);
}

void mlme_recv_auth_ibss(struct ieee80211_node* ni, uint16_t algorithm, uint16_t seq, uint16_t status)
{
    (void)status;
    wlan_if_t vap = ni->ni_vap;
    if (vap->iv_ic->ic_ibss_ap_mode || !connected(vap) || ni == vap->iv_bss)
        return;
    // Only the first frame of an open exchange from a joined peer is answered; others are dropped
    // without a reply. Sequence 1 gets sequence 2, which ends the exchange.
    if (ni->ni_ibss_state != kStateJoined || algorithm != IEEE80211_AUTH_ALG_OPEN || seq != 1)
        return;
    ieee80211_send_auth_frame(ni, 2, IEEE80211_STATUS_SUCCESS, nullptr, 0);
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_auth_indication, ni->ni_macaddr, 0);
}

/* ---- the watchdog ---------------------------------------------------------------------------- */

void ieee80211_mlme_ibss_watchdog_attach(wlan_if_t vap)
{
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    mlme->im_adhoc_watchdog_stop = 0;
    mlme->im_adhoc_watchdog_busy = 0;
    mlme->im_adhoc_watchdog_period = kWatchdogPeriodMs;
    mlme->im_adhoc_inactivity = kInactivityMs;
    // Created but not armed; start_watchdog does that. The vap is the routine's context and so
    // must outlive the timer.
    MpTimerCreateCtx(vap->iv_ic->ic_osdev, &mlme->im_adhoc_watchdog_timer, watchdog_routine, vap);
}

void ieee80211_mlme_adhoc_watchdog_stop(wlan_if_t vap)
{
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    mlme->im_adhoc_watchdog_stop = 1;
    /* A running pass may be about to re-arm the timer: wait for it (about
       10 ms at most) before the cancel. */
    for (int i = 0; i < kStopWaitRounds; i++) {
        // A successful swap leaves the mark with the stop: a routine that fires between here and
        // the cancel finds it set and returns without re-arming.
        if (InterlockedCompareExchange((volatile LONG*)&mlme->im_adhoc_watchdog_busy, 1, 0) == 0)
            break;
        OS_DELAY(10);
    }
    MpTimerCancel(&mlme->im_adhoc_watchdog_timer);
    InterlockedExchange((volatile LONG*)&mlme->im_adhoc_watchdog_busy, 0);
}

/* ---- stop and node-list clear ----------------------------------------------------------------- */

namespace {

void clear_node(void* arg, struct ieee80211_node* ni)
{
    const bool deauth = *static_cast<const bool*>(arg);
    wlan_if_t vap = ni->ni_vap;
    if (ni->ni_ibss_state == kStateJoined) {
        if (deauth) {
            ieee80211_send_deauth_frame(ni, kReasonLeaving);
            ADHOC_DPRINTF(vap, "%s: Sent deauth to STA: %s\n", __func__, ieee80211_mac_str(ni->ni_macaddr).s);
        }
        ieee80211_mlme_adhoc_leave_indication(ni, kReasonLeaving);
    }
    // Set here as well, because the leave indication changes nothing while the connection is down
    // and is not called for peers that never joined.
    ni->ni_ibss_state = kStateKnown;
    ieee80211_sta_leave(ni);
}

}  // namespace

void ieee80211_mlme_adhoc_clear_nodes(wlan_if_t vap, int deauth)
{
    /* An open or shared-key IBSS has no authenticated link to end. */
    bool tell = deauth && !(vap->iv_rsn.rsn.rsn_authmodeset & kModeOpenOrShared);
    /* Every peer of the vap, joined or not; the BSS node stays. The walk
       hands out referenced nodes outside the table lock, so they may leave. */
    ieee80211_vap_iterate_nodes(vap, clear_node, &tell, IEEE80211_NODE_ITER_ASSOC | IEEE80211_NODE_ITER_UNASSOC);
}

void ieee80211_mlme_adhoc_stop(wlan_if_t vap, uint32_t flags)
{
    // The watchdog goes first, so no pass walks the nodes while they are being cleared.
    ieee80211_mlme_adhoc_watchdog_stop(vap);
    if (flags & IEEE80211_STOP_BSS_F_CLEAR_NODES)
        ieee80211_mlme_adhoc_clear_nodes(vap, (flags & IEEE80211_STOP_BSS_F_DEAUTH) != 0);
}

void ieee80211_mlme_adhoc_pause(wlan_if_t vap)
{
    wlan_mlme_stop_bss(vap, IEEE80211_STOP_BSS_IBSS_PAUSE);
    // Fetched with a reference after the stop, so the node stays valid while it is added as a
    // neighbour; the reference is given back right after.
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (bss) {
        ieee80211_ibss_add_neighbor(vap, bss);
        ieee80211_node_unref(bss);
    }
}

void ieee80211_mlme_ibss_watchdog_detach(wlan_if_t vap)
{
    // The timer may be freed only once it is stopped. The stop also uses iv_mlme, so this must run
    // before the MLME object goes.
    ieee80211_mlme_adhoc_watchdog_stop(vap);
    MpTimerFree(&vap->iv_mlme->im_adhoc_watchdog_timer);
}
