// The coexistence event entry (device operation 226): the profile flush of
// the message interface on entry, then dispatch by event id; Bluetooth
// management state from inquiries and pages, the adapter-enable event, the
// power and stop events, the aggregate-limit scaling and the WLAN scan
// states.
#include "lmac/kel_dev.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_rx.h"
#include "platform/shared_field.h"

namespace {

// Channel frequencies in MHz below this count as the lower band and the rest as the upper one, so
// 2437 and 5180 fall on different sides.
constexpr uint32_t kBandEdgeMhz = 3000;

bool has_mci(kel_dev* sc) { return kel_dev_hal_cap(sc->sc_hal, 118); }

// Goes through an optional HAL hook. Without the hook the answer is 0, which callers in this file
// read as nothing to do, so mci_flush gives up before it wakes the chip.
uint32_t mci_state(kel_dev* sc, uint32_t op, uint32_t* arg = nullptr)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_mci_state ? kh->kh_mci_state(kh, op, arg) : 0;
}

// A link exists if either the ACL count is nonzero or the SCO flag is set. The count alone would
// miss a link that is recorded only by the flag.
bool any_link(const kel_bt_coex_info* bt) { return kel_bt_coex_acl_count(bt) || (kel_bt_get(&bt->flags) & KEL_BTF_SCO); }

// Counts overlapping management procedures, with bt_lock held by the caller. State 0 begins one
// and any other value ends one; callers let only 0 and 1 through. Two overlapping procedures take
// mgtPending 0, 1, 2, 1, 0, and the holdoff is loaded with 6 only at the final 0. A new begin
// cancels a holdoff still running. An end with nothing pending is logged and leaves the count at
// 0, so it cannot wrap to 255.
void mgt_step(kel_bt_coex_info* bt, kel_dev* sc, uint32_t state)
{
    const uint8_t pending = bt->mgtPending;
    KEL_SHARED_ACCESS(bt->mgtPending);
    if (state == 0) {
        bt->mgtPending = (uint8_t)(pending + 1);
        bt->mgt_holdoff = 0;
    } else if (pending) {
        bt->mgtPending = (uint8_t)(pending - 1);
        if (bt->mgtPending == 0)
            bt->mgt_holdoff = 6;
    } else {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: BT state mismatch. mgtPending = %d, state = %d\n", __func__,
                        bt->mgtPending, (int)state);
    }
}

// Compares the state saved before an update with the present one, so that the scheme is switched
// only on a real transition. Callers hold bt_lock and must save old_state before they touch
// bt_state.
void state_changed(kel_dev* sc, uint32_t old_state)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (bt->bt_state == old_state)
        return;
    kel_debug_print(sc, KEL_DBG_STATE, "%s: BT state change: old:%s, new:%s\n", __func__,
                    kel_bt_coex_bt_state_name(old_state), kel_bt_coex_bt_state_name(bt->bt_state));
    kel_bt_coex_switch_scheme(sc, 0);
}

// The MCI flush due on entry: under the power-save hold, outside bt_lock.
void mci_flush(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    // The agent bit shares its word with the ACL count the profile events change.
    kdl_os_spin_lock(&bt->bt_lock);
    const bool is_agent = (kel_bt_get(&bt->flags) & btCoexAgent) != 0;
    os_spin_unlock(&bt->bt_lock);
    // The tests run from left to right, so the hardware is not queried for a non-agent or when the
    // power-save state is nonzero. Operation 19 is called without an argument here and its result
    // gates the wakeup below.
    if (!is_agent || kel_pwrsave_get_state(sc) != 0 || !mci_state(sc, 19))
        return;
    // Paired with the restore at the end. Both lie outside the inner test, so the hold is released
    // whether or not a flush is made.
    kel_ps_wakeup(sc);
    if (mci_state(sc, 0)) {
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Flush BT profile\n");
        // The flush takes bt_lock itself, which is why the lock was dropped after the agent bit
        // was read.
        kel_bt_coex_bt_profile_flush(sc);
        uint32_t zero = 0;
        mci_state(sc, 19, &zero);
        mci_state(sc, 18);
    }
    kel_ps_restore(sc);
}

}  // namespace

// The table is indexed by the raw state value, so its order must follow the state constants, and
// the bound must grow with the table. Larger values give "UNKNOWN" instead of reading past the
// end.
const char* kel_bt_coex_bt_state_name(uint32_t state)
{
    static const char* const names[] = {"BT_IDLE", "BT_ON", "BT_MGT"};
    return state < 3 ? names[state] : "UNKNOWN";
}

const char* kel_bt_coex_scan_state_name(uint32_t state)
{
    static const char* const names[] = {"SCAN_NONE", "SCAN_START", "SCANNING", "SCAN_END", "CHAN_SET"};
    return state < 5 ? names[state] : "UNKNOWN";
}

// Returns 0 when coexistence is off, when the wiring is neither 4 nor 5, or for the no-op event on
// MCI hardware. Otherwise it returns 1, even for an unknown event or one dropped for a null
// argument, so 1 does not mean that a handler acted.
uint32_t kel_bt_coex_event(kel_dev* sc, uint32_t event, void* arg)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    // Without coexistence the record was never set up (the protocol
    // adapter posts its vap events whatever the configuration).
    if (!(kel_dev_flags3(sc) & KEL_F3_BTCOEX))
        return 0;
    if (has_mci(sc)) {
        // Runs ahead of the dispatch for whatever event arrives, so a due flush clears the old
        // profiles before the new event is applied. The no-op event therefore still serves to
        // trigger a flush.
        mci_flush(sc);
        if (event == KEL_BT_COEX_EVENT_MCI_NOOP) {
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) BT_NOOP\n");
            return 0;
        }
    }
    kdl_os_spin_lock(&bt->bt_lock);
    const uint8_t wiring = bt->hal_info.bt_coex_config;
    os_spin_unlock(&bt->bt_lock);
    if (wiring != 4 && wiring != 5)
        return 0;

    // The first 32-bit word is read before the event id is looked at, so a non-null argument must
    // point to at least four readable bytes. A null argument gives 0, which is a meaningful value
    // to some handlers: it resumes the scheme for the power event and begins a procedure for an
    // inquiry.
    const uint32_t value = arg ? *(const uint32_t*)arg : 0;
    const kel_bt_coex_vap_event* vap = (const kel_bt_coex_vap_event*)arg;
    switch (event) {
    case KEL_BT_COEX_EVENT_RESET_START: kel_bt_coex_reset_start(sc); break;
    case KEL_BT_COEX_EVENT_RESET_END: kel_bt_coex_reset_end(sc); break;
    case KEL_BT_COEX_EVENT_SCAN: kel_bt_coex_scan(sc, value); break;
    case KEL_BT_COEX_EVENT_POWER_STATE: kel_bt_coex_power(sc, value); break;
    case KEL_BT_COEX_EVENT_STOP:
        // The lock is taken here because the stop is called with it held, whereas the scan and
        // power handlers take it themselves.
        kdl_os_spin_lock(&bt->bt_lock);
        kel_bt_coex_stop_scheme(sc);
        os_spin_unlock(&bt->bt_lock);
        break;
    case KEL_BT_COEX_EVENT_AMP_ASSOC: kel_bt_coex_assoc(sc, value); break;
    case KEL_BT_COEX_EVENT_AGGR_LIMIT:
        if (arg)
            kel_bt_coex_aggr_scale(sc, (uint32_t*)arg);
        break;
    case KEL_BT_COEX_EVENT_VAP_UP:
        if (vap)
            kel_bt_coex_vap_up(sc, vap);
        break;
    case KEL_BT_COEX_EVENT_VAP_DOWN:
        if (vap)
            kel_bt_coex_vap_down(sc, vap);
        break;
    case KEL_BT_COEX_EVENT_VAP_JOIN:
        if (vap)
            kel_bt_coex_vap_join(sc, vap);
        break;
    case KEL_BT_COEX_EVENT_VAP_CREATE:
        if (vap)
            kel_bt_coex_vap_create(sc, vap);
        break;
    case KEL_BT_COEX_EVENT_VAP_DETACH:
        if (vap)
            kel_bt_coex_vap_delete(sc, vap);
        break;
    case KEL_BT_COEX_EVENT_NODE_ATTACH:
        if (vap)
            kel_bt_coex_node_attach(sc, vap);
        break;
    case KEL_BT_COEX_EVENT_NODE_DETACH:
        if (vap)
            kel_bt_coex_node_detach(sc, vap);
        break;
    case KEL_BT_COEX_EVENT_UPPER_VALUE:
        kdl_os_spin_lock(&bt->bt_lock);
        bt->upper_value = value;
        os_spin_unlock(&bt->bt_lock);
        break;
    case KEL_BT_COEX_EVENT_MCI_NOOP: break;
    case KEL_BT_COEX_EVENT_BT_INQUIRY: kel_bt_coex_bt_inquiry(sc, value); break;
    case KEL_BT_COEX_EVENT_BT_CONNECT: kel_bt_coex_bt_connect(sc, value); break;
    case KEL_BT_COEX_EVENT_BT_ROLE_SWITCH:
        if (arg)
            kel_bt_coex_bt_role_switch(sc, (const kel_bt_coex_role_event*)arg);
        break;
    case KEL_BT_COEX_EVENT_BT_PROFILE:
        if (arg)
            kel_bt_coex_bt_profile(sc, (const kel_bt_coex_profile_event*)arg);
        break;
    case KEL_BT_COEX_EVENT_BT_RESERVED: break;
    case KEL_BT_COEX_EVENT_BT_PROFILE_TYPE:
        if (arg)
            kel_bt_coex_bt_profile_type_update(sc, (const kel_bt_coex_type_event*)arg);
        break;
    case KEL_BT_COEX_EVENT_BT_ADAPTER_ENABLE: kel_bt_coex_bt_adapter_enable(sc, value); break;
    case KEL_BT_COEX_EVENT_BT_RX_RATES:
        if (arg)
            kel_bt_coex_bt_rx_rates(sc, (const kel_bt_coex_rx_rates_event*)arg);
        break;
    case KEL_BT_COEX_EVENT_MCI_PROFILE:
        if (arg)
            kel_bt_coex_bt_mci_profile_info(sc, (const kel_bt_coex_mci_profile*)arg);
        break;
    case KEL_BT_COEX_EVENT_MCI_STATUS:
        if (arg)
            kel_bt_coex_bt_mci_status_update(sc, (const kel_bt_coex_mci_status_event*)arg);
        break;
    default:
        kel_debug_print(sc, KEL_DBG_STATE, "%s: invalid event %d\n", __func__, (int)event);
        break;
    }
    return 1;
}

// Returns the Bluetooth side to idle, for the agent only. It takes bt_lock, so callers must not
// hold it. The scheme is switched directly rather than through state_changed, so this happens even
// if the state was already idle.
void kel_bt_coex_bt_profile_flush(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (kel_bt_get(&bt->flags) & btCoexAgent) {
        bt->mgtPending = 0;
        // The same holdoff that mgt_step loads when the last pending procedure ends.
        bt->mgt_holdoff = 6;
        bt->bt_state = KEL_BT_IDLE;
        bt->btBDRHandle = 0;
        if ((kel_bt_get(&bt->flags) & KEL_BTF_SCO) && (kel_bt_get(&bt->flags) & KEL_BT_REASON_SCO))
            kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_SCO_CLEAR);
        kel_bt_coex_bt_mci_profile_delete_all(sc);
        kel_bt_coex_bt_active_profile(sc);
        kel_bt_coex_switch_scheme(sc, 0);
    }
    os_spin_unlock(&bt->bt_lock);
}

// Begins (0) or ends (1) an inquiry; other values are ignored. While anything is pending the state
// is BT_MGT, even if links exist. When the count returns to 0, the state is worked out again from
// the links: begin and end with an ACL link up go BT_ON, BT_MGT, BT_ON, switching the scheme
// twice.
void kel_bt_coex_bt_inquiry(kel_dev* sc, uint32_t state)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if ((kel_bt_get(&bt->flags) & btCoexAgent) && state <= 1) {
        const uint32_t old_state = bt->bt_state;
        mgt_step(bt, sc, state);
        if (bt->mgtPending)
            bt->bt_state = KEL_BT_MGT;
        else if (old_state == KEL_BT_MGT)
            bt->bt_state = any_link(bt) ? KEL_BT_ON : KEL_BT_IDLE;
        state_changed(sc, old_state);
    }
    os_spin_unlock(&bt->bt_lock);
}

// Counts a page in the same mgtPending as inquiries, but enters BT_MGT only from BT_IDLE. With
// BT_ON, a page changes the count and holdoff while the state stays BT_ON, so the scheme is not
// switched.
void kel_bt_coex_bt_connect(kel_dev* sc, uint32_t state)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if ((kel_bt_get(&bt->flags) & btCoexAgent) && state <= 1) {
        const uint32_t old_state = bt->bt_state;
        mgt_step(bt, sc, state);
        if (old_state == KEL_BT_IDLE && bt->mgtPending)
            bt->bt_state = KEL_BT_MGT;
        else if (old_state == KEL_BT_MGT && bt->mgtPending == 0)
            bt->bt_state = KEL_BT_IDLE;
        state_changed(sc, old_state);
    }
    os_spin_unlock(&bt->bt_lock);
}

// Records only the on or off flag. A repeated value or one other than 0 and 1 changes nothing, and
// neither the Bluetooth state nor the scheme is touched here.
void kel_bt_coex_bt_adapter_enable(kel_dev* sc, uint32_t value)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (kel_bt_get(&bt->flags) & btCoexAgent) {
        if (value == 0 && bt->bt_enable) {
            bt->bt_enable = 0;
            kel_debug_print(sc, KEL_DBG_STATE, "%s: BT adapter disable\n", __func__);
        } else if (value == 1 && !bt->bt_enable) {
            bt->bt_enable = 1;
            kel_debug_print(sc, KEL_DBG_STATE, "%s: BT adapter enable\n", __func__);
        }
    }
    os_spin_unlock(&bt->bt_lock);
}

// A value of 1 pauses the current scheme and 0 resumes it, both under bt_lock. Without a scheme,
// or with another value, nothing happens.
void kel_bt_coex_power(kel_dev* sc, uint32_t value)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (kel_bt_coex_scheme* s = bt->scheme) {
        if (value == 1)
            s->pause(sc, bt);
        else if (value == 0)
            s->resume(sc, bt);
    }
    os_spin_unlock(&bt->bt_lock);
}

// Scales the caller's limit in place by aggrLimit sixteenths. Multiplying first keeps the
// precision: 1000 with aggrLimit 5 gives 5000 / 16 = 312, while dividing first would give 310. If
// either number is 0, the limit is left as it is.
void kel_bt_coex_aggr_scale(kel_dev* sc, uint32_t* limit)
{
    const uint32_t aggr = sc->sc_btinfo.cur_scheme.aggrLimit;
    if (aggr && *limit)
        *limit = *limit * aggr / 16;
}

// Scan start and end requests are only noted; the next channel set completes them. A full scan
// goes SCAN_NONE, SCAN_START, SCANNING, SCAN_END, SCAN_NONE, where the second and fourth steps are
// made by channel sets. A start or end that does not fit the current state is logged and ignored.
void kel_bt_coex_scan(kel_dev* sc, uint32_t state)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    bool changed = false;
    uint32_t force = 0;
    kdl_os_spin_lock(&bt->bt_lock);
    const uint32_t cur = bt->wlan_scanState;
    if (state == KEL_BT_COEX_SCAN_START && cur == KEL_BT_COEX_SCAN_NONE) {
        bt->wlan_scanState = KEL_BT_COEX_SCAN_START;
    } else if (state == KEL_BT_COEX_SCAN_END && cur == KEL_BT_COEX_SCANNING) {
        bt->wlan_scanState = KEL_BT_COEX_SCAN_END;
    } else if (state == KEL_BT_COEX_CHANNEL_SET) {
        if (cur == KEL_BT_COEX_SCAN_START) {
            bt->wlan_scanState = KEL_BT_COEX_SCANNING;
            changed = true;
        } else if (cur == KEL_BT_COEX_SCAN_END) {
            bt->wlan_scanState = KEL_BT_COEX_SCAN_NONE;
            if (kel_get_hwbeaconproc_active(sc)) {
                bt->scan_end_countdown = 2;
                kh->kh_set_rx_filter(kh, kel_calc_rx_filter(sc));
                kh->kh_set_hw_beacon_proc(kh, 0);
            }
            // Without the agent there is no Bluetooth state to weigh, so the scheme is restarted
            // by a pause and resume. This path leaves early and must release the lock itself.
            if (!(kel_bt_get(&bt->flags) & btCoexAgent)) {
                if (kel_bt_coex_scheme* s = bt->scheme) {
                    kel_debug_print(sc, KEL_DBG_STATE, "%s: Scan end.\n", __func__);
                    s->pause(sc, bt);
                    s->resume(sc, bt);
                }
                os_spin_unlock(&bt->bt_lock);
                return;
            }
            changed = true;
            force = 1;
        }
        const uint16_t now = sc->sc_curchan.channel;
        // Runs for channel sets outside a scan too. Moving from 2437 to 5180 makes the two tests
        // differ and forces an update, while moving from 2412 to 2437 does not. The old channel
        // must still be in wlan_chan here, so it is overwritten only at the end of the branch.
        if ((now < kBandEdgeMhz) != (bt->wlan_chan < kBandEdgeMhz)) {
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Band changed. Force to switch. cur chan = %d, new chan = %d\n",
                            __func__, bt->wlan_chan, now);
            changed = true;
            force = 1;
        }
        const uint32_t in_vaps = kel_bt_coex_chan_in_up_vaps(sc);
        // Applies only to the lower band: a move to the upper band leaves the concurrent transmit
        // flag set. Clearing the flag along with the parameter keeps this from being repeated on
        // the next channel.
        if (!in_vaps && (kel_bt_get(&bt->flags) & KEL_BTF_CONCUR_ON) && now < kBandEdgeMhz) {
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) New chan %d not in AFH. Disable concur Tx\n", now);
            kh->kh_bt_coex_set_parameter(kh, 3, 0);
            kel_bt_clear(&bt->flags, KEL_BTF_CONCUR_ON);
        }
        if (in_vaps)
            kel_bt_set(&bt->flags2, KEL_BTF2_CHAN_IN_VAPS);
        else
            kel_bt_clear(&bt->flags2, KEL_BTF2_CHAN_IN_VAPS);
        bt->wlan_chan = now;
    } else {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: scanState is messed up. scan_state = %s, scanState = %s\n", __func__,
                        kel_bt_coex_scan_state_name(state), kel_bt_coex_scan_state_name(cur));
    }
    // Called once, after the scan state, flags and wlan_chan are settled and with bt_lock still
    // held. Hops within one band in the middle of a scan leave changed false and skip it.
    if (changed)
        kel_bt_coex_wlan_state_update(sc, force);
    os_spin_unlock(&bt->bt_lock);
}
