// The radio's WME parameter sets: defaults per phy mode, the aggressive and
// few-station adjustments, the push to the device layer; and the slot-time
// and preamble rules of a phy-mode change.
#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/kdl_assert.h"
#include "kdl/os/win_nwf/mp_services.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// Builds the radio's WME queue settings from per-mode tables and hands them to the device layer,
// and picks slot time and preamble for a new phy mode. Settings pass through two stages:
// ieee80211_wme_init_params writes the base sets, then ieee80211_wme_updateparams_locked copies
// them to the current sets, alters some values and calls the apply hook. Both stages live in
// ic_wme, one state per radio, so its virtual interfaces share the result and the last update
// wins. The public update calls wrap the _locked ones to synchronise an access point's change with
// the interrupt.
#define WME_DPRINTF(vap, ...) IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, __VA_ARGS__)

namespace {

/* One row: AIFSN, log2 CWmin, log2 CWmax, TXOP (32 us units). */
struct wme_row {
    // The windows are exponents: a window is 2^n - 1 slots, so 4 means 15 and 10 means 1023. A
    // txop of 94 is 94 * 32 = 3008 us.
    uint8_t aifsn, logcwmin, logcwmax;
    uint16_t txop;
};

// Length of the tables indexed directly by phy mode; vap_phymode keeps its result below it.
constexpr int kModes = 16;

/* Column of a phy mode: 0 for auto, 11a, 11g and the HT modes; 1 for 11b
   and FH; 2 for the turbo modes; 3 (zero rows) for 13-15. */
int column(int mode)
{
    switch (mode) {
    case 2: case 4: return 1;
    case 5: case 6: return 2;
    default: return mode >= 0 && mode <= 12 ? 0 : 3;
    }
}

/* [access category][column]: the access point's own and the advertised
   rows. */
const wme_row kApOwn[4][4] = {
    {{3, 4, 6, 0}, {3, 5, 7, 0}, {2, 3, 5, 0}, {}},
    {{7, 4, 10, 0}, {7, 5, 10, 0}, {7, 3, 10, 0}, {}},
    {{1, 3, 4, 94}, {1, 4, 5, 188}, {1, 2, 3, 94}, {}},
    {{1, 2, 3, 47}, {1, 3, 4, 102}, {1, 2, 2, 47}, {}},
};
// An access point keeps an edge over its stations: its own video row has AIFSN 1 where 2 is
// advertised, and its own best-effort window in column 0 stops at 2^6 - 1 = 63 slots against 1023.
const wme_row kAdvertised[4][4] = {
    {{3, 4, 10, 0}, {3, 5, 10, 0}, {2, 3, 10, 0}, {}},
    {{7, 4, 10, 0}, {7, 5, 10, 0}, {7, 3, 10, 0}, {}},
    {{2, 3, 4, 94}, {2, 4, 5, 188}, {2, 2, 3, 94}, {}},
    {{2, 2, 3, 47}, {2, 3, 4, 102}, {1, 2, 2, 47}, {}},
};
/* Aggressive-mode BE row by phy mode. */
const wme_row kAggressiveBe[kModes] = {
    {2, 4, 10, 64}, {2, 4, 10, 64}, {2, 5, 10, 64}, {2, 4, 10, 64}, {2, 5, 10, 64}, {1, 3, 10, 64},
    {2, 4, 10, 64}, {2, 4, 10, 64}, {2, 4, 10, 64}, {2, 4, 10, 64}, {2, 4, 10, 64}, {2, 4, 10, 64},
    {2, 4, 10, 64}, {}, {}, {},
};
/* BE log2 CWmin of an access point with fewer than two stations. */
const uint8_t kFewStaBeCwmin[kModes] = {3, 3, 4, 3, 4, 3, 3, 3, 3, 3, 3, 3, 3, 0, 0, 0};

void set_row(struct ieee80211_wme_ac_params* p, const wme_row& r)
{
    p->wmep_acm = 0;
    p->wmep_aifsn = r.aifsn;
    p->wmep_logcwmin = r.logcwmin;
    p->wmep_logcwmax = r.logcwmax;
    p->wmep_txop_limit = r.txop;
}

// Falls back to 0 for a channel that is not real or a mode outside 0-15, so callers can index the
// kModes tables without another check.
int vap_phymode(wlan_if_t vap)
{
    struct ieee80211_chan* c = vap->iv_bsschan;
    if (!ieee80211_chan_is_real(c))
        return 0;
    int mode = ieee80211_chan_phymode(c);
    return mode >= 0 && mode < kModes ? mode : 0;
}

bool is_ap(wlan_if_t vap)
{
    return vap->iv_opmode == IEEE80211_M_HOSTAP;
}

// The option belongs to an interface but the queues belong to the radio, so one interface with the
// option is enough. ic_lock covers the walk of the list.
bool any_vap_aggr_txop(wlan_dev_t ic)
{
    bool on = false;
    kdl_os_spin_lock(&ic->ic_lock);
    for (wlan_if_t v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next)
        on = on || (v->iv_options & IEEE80211_VOPT_AGGR_TXOP) != 0;
    os_spin_unlock(&ic->ic_lock);
    return on;
}

void advance_bss_count(struct ieee80211_wme_state* wme)
{
    uint8_t c = wme->wme_bss_param_count;
    // The count runs in the low four bits and wraps from 15 to 0; bit 7 is carried over and bits
    // 4-6 come out clear. So 0x83 becomes 0x84, and 0x8F becomes 0x80.
    wme->wme_bss_param_count = (uint8_t)((c & 0x80) | ((c + 1) & 0x0F));
}

void apply(wlan_dev_t ic)
{
    if (ic->ic_wme_apply_params)
        ic->ic_wme_apply_params(ic);
}

struct sync_arg {
    wlan_if_t vap;
    void (*fn)(wlan_if_t);
};

BOOLEAN sync_call(NDIS_HANDLE context)
{
    sync_arg* a = (sync_arg*)context;
    a->fn(a->vap);
    return TRUE;
}

/* An access point's queues are changed under the interrupt's
   synchronisation, so the device never sees half-written parameters. */
void run_synchronised(wlan_if_t vap, void (*fn)(wlan_if_t))
{
    wlan_dev_t ic = vap->iv_ic;
    if (!(ic->ic_caps & IEEE80211_C_WME))
        return;
    NDIS_HANDLE intr = nullptr;
    // Other interfaces, or a radio without an OS device, leave the handle null and run fn
    // directly.
    if (is_ap(vap) && ic->ic_osdev)
        intr = MpGetInterruptHandle(((HW_BUS_INFO*)ic->ic_osdev)->Adapter);
    if (intr) {
        // The argument can sit on the stack because NDIS runs the callback before the call
        // returns.
        sync_arg a = {vap, fn};
        NdisMSynchronizeWithInterruptEx(intr, 0, sync_call, &a);
    } else {
        fn(vap);
    }
}

}  // namespace

// Starts again from the base sets, so adjustments of an earlier call do not pile up. The apply
// hook comes last because it must see the finished values.
void ieee80211_wme_updateparams_locked(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    struct ieee80211_wme_state* wme = &ic->ic_wme;
    int mode = vap_phymode(vap);
    for (int ac = 0; ac < 4; ac++) {
        wme->wme_cur_chan_params[ac] = wme->wme_chan_params[ac];
        wme->wme_cur_bss_params[ac] = wme->wme_bss_params[ac];
    }
    struct ieee80211_node* bss = vap->iv_bss;
    // Bit 0 of wme_flags selects the aggressive row for an access point. A station or IBSS
    // interface uses it when its BSS node is missing or lacks QoS, and with WME off on the
    // interface it is used in every mode.
    bool aggressive = false;
    if (is_ap(vap))
        aggressive = (wme->wme_flags & 0x1) != 0;
    else if (vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_IBSS)
        aggressive = !bss || !(bss->ni_qos_flags & IEEE80211_NODE_QOS);
    if (!(ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_WME))
        aggressive = true;
    if (aggressive) {
        const wme_row& r = kAggressiveBe[mode];
        // The burst of 64 * 32 = 2048 us needs an interface that asked for it; otherwise the limit
        // is 0, which in WME means one frame per channel access.
        uint16_t txop = any_vap_aggr_txop(ic) ? r.txop : 0;
        struct ieee80211_wme_ac_params* both[2] = {&wme->wme_cur_chan_params[0], &wme->wme_cur_bss_params[0]};
        for (struct ieee80211_wme_ac_params* p : both) {
            p->wmep_aifsn = r.aifsn;
            p->wmep_logcwmin = r.logcwmin;
            p->wmep_logcwmax = r.logcwmax;
            p->wmep_txop_limit = txop;
        }
    }
    // Has to follow the aggressive row, whose CWmin it overrides: in mode 1 the exponent drops
    // from 4 to 3, or 15 slots to 7. The test reads the radio's operating mode, not the
    // interface's.
    if (ic->ic_opmode == IEEE80211_M_HOSTAP && ic->ic_assoc_sta_count < 2 && (wme->wme_flags & 0x1)) {
        wme->wme_cur_chan_params[0].wmep_logcwmin = kFewStaBeCwmin[mode];
        wme->wme_cur_bss_params[0].wmep_logcwmin = kFewStaBeCwmin[mode];
    }
    if (is_ap(vap)) {
        advance_bss_count(wme);
        vap->iv_wme_params_changed = 1;
    }
    // Index 2 is video. Only the set used for this device's own queues loses its limit; the BSS
    // set keeps it.
    if (vap->iv_opmode == IEEE80211_M_STA)
        wme->wme_cur_chan_params[2].wmep_txop_limit = 0;
    apply(ic);
    WME_DPRINTF(vap, "%s: WME params updated, cap_info 0x%x\n", __func__,
                vap->iv_opmode == IEEE80211_M_STA ? wme->wme_rx_param_count : wme->wme_bss_param_count);
}

// Pushes the current sets without rebuilding them, so values written straight into them survive,
// unlike with ieee80211_wme_updateparams_locked.
void ieee80211_wme_updateinfo_locked(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    if (is_ap(vap)) {
        advance_bss_count(&ic->ic_wme);
        vap->iv_wme_params_changed = 1;
    }
    apply(ic);
    WME_DPRINTF(vap, "%s: WME info updated, cap_info 0x%x\n", __func__, ic->ic_wme.wme_bss_param_count);
}

void ieee80211_wme_updateparams(wlan_if_t vap)
{
    run_synchronised(vap, ieee80211_wme_updateparams_locked);
}

void ieee80211_wme_updateinfo(wlan_if_t vap)
{
    run_synchronised(vap, ieee80211_wme_updateinfo_locked);
}

// The interface's channel should be set first, since it picks the column; without a real one, mode
// 0 is used. With no BSS node only the base sets are filled and nothing is pushed.
void ieee80211_wme_init_params(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    if (!(ic->ic_caps & IEEE80211_C_WME))
        return;
    struct ieee80211_wme_state* wme = &ic->ic_wme;
    int col = column(vap_phymode(vap));
    for (int ac = 0; ac < 4; ac++) {
        set_row(&wme->wme_chan_params[ac], is_ap(vap) ? kApOwn[ac][col] : kAdvertised[ac][col]);
        set_row(&wme->wme_bss_params[ac], kAdvertised[ac][col]);
    }
    struct ieee80211_node* bss = vap->iv_bss;
    if (bss) {
        // A tenth of the beacon interval, rounded down: 100 gives 10.
        wme->wme_burst_time = (uint32_t)bss->ni_intval * 10 / 100;
        ieee80211_wme_updateparams_locked(vap);
    }
}

// Touches the current sets only, so the limit lasts until the next parameter update copies the
// base values back. In units of 32 us the largest value, 255, is 8160 us.
void ieee80211_wme_set_be_txop(wlan_if_t vap, uint8_t txop)
{
    wlan_dev_t ic = vap->iv_ic;
    ic->ic_wme.wme_cur_chan_params[0].wmep_txop_limit = txop;
    ic->ic_wme.wme_cur_bss_params[0].wmep_txop_limit = txop;
    apply(ic);
}

// The flag changes before the hook runs, so the hook can read the new state.
void ieee80211_set_shortslot(wlan_dev_t ic, int on)
{
    if (on)
        ieee80211_ic_flags_set(ic, IEEE80211_F_SHSLOT);
    else
        ieee80211_ic_flags_clear(ic, IEEE80211_F_SHSLOT);
    if (ic->ic_updateslot)
        ic->ic_updateslot(ic);
}

// ic_curmode must still hold the old mode at the call, because the count reset compares it with
// the new one. The band tests read ic_curchan instead; a channel that is not real counts as having
// no flags.
void ieee80211_reset_protection_for_mode(wlan_dev_t ic, uint32_t mode, uint32_t opmode)
{
    struct ieee80211_chan* c = ic->ic_curchan;
    uint32_t f = ieee80211_chan_is_real(c) ? c->ic_flags : 0;
    ieee80211_ic_flags_clear(ic, IEEE80211_F_USEPROT);
    constexpr uint32_t kModeG = 3, kModeTurboG = 6;
    bool new_g = mode == kModeG || mode == kModeTurboG;
    bool cur_g = ic->ic_curmode == kModeG || ic->ic_curmode == kModeTurboG;
    // The station counts are dropped only on entering or leaving the 11g modes: going from 3 to 6
    // keeps them, 3 to 1 clears both under their lock.
    if (new_g != cur_g) {
        kdl_os_spin_lock(&ic->ic_sta_count_lock);
        ic->ic_non_erp_count = 0;
        ic->ic_long_slot_count = 0;
        os_spin_unlock(&ic->ic_sta_count_lock);
    }
    // All bits of IEEE80211_CHAN_A must be present, while a single HT width flag is enough on a 5
    // GHz channel.
    bool a5 = (f & IEEE80211_CHAN_A) == IEEE80211_CHAN_A ||
              ((f & IEEE80211_CHAN_5GHZ) && (f & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS |
                                                 IEEE80211_CHAN_HT40MINUS)));
    bool g24 = (f & IEEE80211_CHAN_2GHZ) &&
               ((f & IEEE80211_CHAN_OFDM) || (f & IEEE80211_CHAN_DYN) ||
                (f & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)));
    if (opmode != 0) {
        // 5 GHz gets the short slot without a capability check. On 2.4 GHz it takes an access
        // point or BTAMP mode plus the capability, so a station there is given the long slot.
        bool on = a5 || (g24 && (opmode == IEEE80211_M_HOSTAP || opmode == IEEE80211_M_BTAMP) &&
                         (ic->ic_caps & IEEE80211_C_SHSLOT));
        ieee80211_set_shortslot(ic, on ? 1 : 0);
    } else {
        ieee80211_set_shortslot(ic, 0);
    }
    // The short-preamble and Barker flags are kept opposite, so both change in each branch.
    if (a5 || (ic->ic_caps & IEEE80211_C_SHPREAMBLE)) {
        ieee80211_ic_flags_set(ic, IEEE80211_F_SHPREAMBLE);
        ieee80211_ic_flags_clear(ic, IEEE80211_F_USEBARKER);
    } else {
        ieee80211_ic_flags_clear(ic, IEEE80211_F_SHPREAMBLE);
        ieee80211_ic_flags_set(ic, IEEE80211_F_USEBARKER);
    }
}
