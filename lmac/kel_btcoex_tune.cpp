// Coexistence tuning from measurements: the WLAN RSSI decides PTA, lowered
// ACK power, the high-priority-profile and weak-WLAN modes, the 3-wire
// scheme's low-RSSI profile, concurrent transmission, the peak detector and
// audio stomping; the 2-wire Bluetooth detector on the BT-active line, the
// 3-wire SCO-slot detection, the receive-side count of low-rate frames and
// the transmit chains of low rates.
#include "hal/kel_hal_capability.h"
#include "lmac/kel_dev.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_gen_timer.h"
#include "lmac/kel_os_glue.h"
#include "lmac/kel_rx.h"

namespace {

// The two MAC versions are matched against both device-info item 1 (combo_chip) and sc_mac_version
// (the rate rules at the end), so the values must stay valid for both sources.
constexpr uint32_t kMorvath = 0x280, kTesselin = 0x2C0;
constexpr uint32_t kWiring3Wire = 4, kWiringMci = 5;
// Trigger argument for kh_gpio_set_intr. The handlers arm the level opposite to the one they just
// read, so the next interrupt marks a change of the line.
constexpr uint32_t kGpioLow = 0, kGpioHigh = 1, kGpioOff = 2;
// Start value of the minimum search in kel_bt_coex_rssi_update. It is returned when no interface
// has a reading, so "no data" acts like a strong signal and passes the checks that reject a zero
// wlan_rssi. It also caps larger readings at 70.
constexpr int8_t kNoRssi = 70;
constexpr uint32_t kChan5G = 0x100;
// Indexes into bt->sco_timing: the two exclusive bounds of the pulse width, then the slot
// interval.
enum { TM_LOW, TM_HIGH, TM_INTRVL };

// Without a kh_mci_state hook the result is 0, so a caller cannot tell a missing hook from a
// genuine 0 answer.
uint32_t mci_state(kel_dev* sc, uint32_t op, uint32_t* arg = nullptr)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_mci_state ? kh->kh_mci_state(kh, op, arg) : 0;
}

uint32_t mac_version(kel_dev* sc) { return kel_hal_get_device_info(sc->sc_hal, 1); }
bool combo_chip(kel_dev* sc)
{
    const uint32_t v = mac_version(sc);
    return v == kMorvath || v == kTesselin;
}
bool tesselin(const kel_bt_coex_info* bt) { return (kel_bt_get(&bt->flags) & (KEL_BTF_TESSELIN_1 | KEL_BTF_TESSELIN_2)) != 0; }
bool morvath_or_tesselin(const kel_bt_coex_info* bt) { return (kel_bt_get(&bt->flags) & KEL_BTF_MORVATH) || tesselin(bt); }
// ACL links are counted one by one, while SCO adds at most one because it is a single flag.
uint32_t links(const kel_bt_coex_info* bt) { return kel_bt_coex_acl_count(bt) + ((kel_bt_get(&bt->flags) & KEL_BTF_SCO) ? 1 : 0); }
// Five-bit set of reasons packed into flags, giving 0 to 31. Bit 0x10 is the one driven by RSSI in
// low_ack_update.
uint32_t reasons(const kel_bt_coex_info* bt) { return (kel_bt_get(&bt->flags) >> KEL_BTF_LOWER_TXPWR_SHIFT) & 0x1F; }
bool on_5g(kel_dev* sc) { return (sc->sc_curchan.channel_flags & kChan5G) != 0; }

// Switches PTA off on a strong WLAN signal and back on for a weak one. Two thresholds and a count
// of two keep it from flapping: with a threshold of 30, two updates at 30 or more disable it, 28
// and 29 then change nothing, and two updates below 28 enable it again.
void pta_update(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    // Module type 2 may lose PTA only on a channel that passes the 11g test and while no A2DP
    // profile is active; other modules are not restricted.
    const bool allowed = bt->hal_info.bt_module != 2 ||
                         (kel_bt_coex_chan_11g(sc->sc_curchan.channel_flags) &&
                          !(bt->activeProfile & KEL_BT_PROFILE_A2DP));
    const int rssi = bt->wlan_rssi, thr = bt->pta_rssi_threshold;
    if (!allowed) {
        // Once the conditions no longer hold, PTA comes back at once, without waiting for a second
        // update. The flag is cleared before the scheme switch, so the switch runs with the new
        // state in place.
        if (bt->pta_disabled) {
            bt->pta_disabled = 0;
            kel_bt_coex_switch_scheme(sc, 0);
            kh->kh_bt_coex_set_parameter(kh, 1, 0);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: disable PTA is off!!!!\n", __func__);
        }
        return;
    }
    if (rssi >= thr && !bt->pta_disabled) {
        if (++bt->pta_high_count >= 2) {
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Disable PTA because rssi (%d) is high. Isolation = %d dB\n", __func__,
                            rssi, bt->hal_info.isolation);
            bt->pta_high_count = 0;
            bt->pta_disabled = 1;
            kh->kh_bt_coex_set_parameter(kh, 1, 1);
            kel_bt_coex_switch_scheme(sc, 0);
        }
    } else if (rssi < thr - 2 && bt->pta_disabled) {
        if (++bt->pta_low_count >= 2) {
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Enable PTA because rssi (%d) is low.\n", __func__, rssi);
            bt->pta_low_count = 0;
            bt->pta_disabled = 0;
            kel_bt_coex_switch_scheme(sc, 0);
            kh->kh_bt_coex_set_parameter(kh, 1, 0);
        }
    } else {
        // A reading that does not argue for a change drops both counts, so an isolated spike
        // cannot add up with a later one.
        bt->pta_low_count = 0;
        bt->pta_high_count = 0;
    }
}

// false: the update stops here (the running 3-wire row has no object).
bool rssi_profile_update(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (bt->cur_scheme.scheme != KEL_BT_SCHEME_HW3WIRE)
        return true;
    // cur_scheme is a copy of the row and can say 3-wire while the object is absent or of another
    // type. The cast below relies on this check. Returning false also makes the caller skip ACK
    // power, the weak-WLAN modes and the peak detector for this update.
    if (!bt->scheme || bt->scheme->type != KEL_BT_SCHEME_HW3WIRE) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: COEX Info is unavailable. Skip the Rssi update\n", __func__);
        return false;
    }
    kel_bt_hw3wire_scheme* h = (kel_bt_hw3wire_scheme*)bt->scheme;
    if (!(h->rssi_profile_flags & KEL_BT_RSSI_PROFILE_SWITCHING))
        return true;
    const int rssi = bt->wlan_rssi, thr = h->rssiProfileThreshold;
    // Same kind of hysteresis as PTA, with the gap above the threshold. For a threshold of 20, two
    // updates at 20 or less select the special profile, and two updates above 22 leave it; 21 and
    // 22 keep whichever profile is in force.
    const bool special = (h->rssi_profile_flags & KEL_BT_RSSI_PROFILE_SPECIAL) != 0;
    if (special && rssi > thr + 2) {
        if (++h->rssi_high_count > 1) {
            h->rssi_high_count = h->rssi_low_count = 0;
            // The flag changes before kel_bt_coex_switch_scheme is called, so that the rebuilt
            // scheme can pick up the new profile choice.
            h->rssi_profile_flags &= (uint8_t)~KEL_BT_RSSI_PROFILE_SPECIAL;
            kel_bt_coex_switch_scheme(sc, 0);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: rssi is high! And profile should be back to normal!\n", __func__);
        }
    } else if (special || rssi > thr) {
        h->rssi_high_count = h->rssi_low_count = 0;
    } else if (++h->rssi_low_count > 1) {
        h->rssi_high_count = h->rssi_low_count = 0;
        h->rssi_profile_flags |= KEL_BT_RSSI_PROFILE_SPECIAL;
        kel_bt_coex_switch_scheme(sc, 0);
        kel_debug_print(sc, KEL_DBG_STATE, "%s: rssi is low! And profile should be set to special case!\n", __func__);
    }
    return true;
}

// Sets or clears the RSSI reason for lowered ACK power. With rssiTxLimit 30, two updates at 30 or
// more set it and two below 28 clear it; anything else restarts the counting. Whether the hardware
// changes is decided in kel_bt_coex_lower_ACK_power, since this reason alone is not enough.
void low_ack_update(kel_bt_coex_info* bt, kel_dev* sc)
{
    if (!(kel_bt_get(&bt->flags) & lowACKPower))
        return;
    const bool high_reason = reasons(bt) & 0x10;
    if (high_reason && bt->wlan_rssi < bt->rssiTxLimit - 2) {
        if (++bt->lowack_low_count > 1) {
            bt->lowack_low_count = 0;
            kel_bt_coex_lower_ACK_power(sc, 0);
        }
    } else if (high_reason || bt->wlan_rssi < bt->rssiTxLimit) {
        bt->lowack_low_count = 0;
        bt->lowack_high_count = 0;
    } else if (++bt->lowack_high_count > 1) {
        bt->lowack_high_count = 0;
        kel_bt_coex_lower_ACK_power(sc, 1);
    }
}

void high_pri_and_weak(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    const int rssi = bt->wlan_rssi;
    const uint32_t active = bt->activeProfile;
    if (sc->sc_config.btcoex.high_pri_profile) {
        // The high-priority mode needs active coexistence, a matching chip flag, an RSSI of at
        // least 13 and one of the A2DP, SCO or HID profiles. Losing one of these turns it off on
        // the next update, with no count.
        const bool on = bt->coex_active == 1 && morvath_or_tesselin(bt) && rssi > 12 &&
                        (active & (KEL_BT_PROFILE_A2DP | KEL_BT_PROFILE_SCO | KEL_BT_PROFILE_HID));
        if (on != ((kel_bt_get(&bt->flags) & btHighPriProfile) != 0)) {
            kel_bt_put(&bt->flags, btHighPriProfile, on);
            kel_debug_print(sc, KEL_DBG_STATE, on ? "%s: btHighPriProfile on. Rssi = %d dB\n"
                                                  : "%s: btHighPriProfile off. Rssi = %d dB\n",
                            __func__, rssi);
        }
    }
    const bool morvath = (kel_bt_get(&bt->flags) & KEL_BTF_MORVATH) != 0;
    // Weak means 13 to 23 inclusive. An RSSI of 12 or less falls in the normal branch just as 24
    // does, so the flag is a band and not a simple "below" test.
    if (bt->coex_active == 1 && morvath && rssi > 12 && rssi <= 23) {
        if (!(kel_bt_get(&bt->flags) & KEL_BTF_WEAK_WLAN)) {
            kel_bt_set(&bt->flags, KEL_BTF_WEAK_WLAN);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Weak WLAN signal. Rssi = %d dB\n", __func__, rssi);
            // The message goes out only on the update that enters the band, and only if a listed
            // profile is active then.
            if (active & (KEL_BT_PROFILE_A2DP | KEL_BT_PROFILE_SCO | KEL_BT_PROFILE_ACL)) {
                uint32_t one = 1;
                mci_state(sc, 33, &one);
            }
        }
    } else if (kel_bt_get(&bt->flags) & KEL_BTF_WEAK_WLAN) {
        kel_bt_clear(&bt->flags, KEL_BTF_WEAK_WLAN);
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Normal WLAN. Rssi = %d dB\n", __func__, rssi);
        // Leaving the band sends 0 whatever the profiles are, so a 1 sent earlier is withdrawn
        // even if its profile has since ended.
        if (morvath) {
            uint32_t zero = 0;
            mci_state(sc, 33, &zero);
        }
    }
}

// Packs three 4-bit intervals into audio_stomp and replaces just those bits, leaving the on flag
// and the ticket alone. Values above 15 lose their high bits: 0x12 is stored as 2.
void copy_intervals(kel_bt_coex_info* bt, const kel_bt_coex_stomp_cfg& cfg)
{
    const uint32_t mask = (0xFu << KEL_BT_STOMP_INTRVL_SHIFT) | (0xFu << KEL_BT_STOMP_NONE_INTRVL_SHIFT) |
                          (0xFu << KEL_BT_STOMP_PERIODICAL_SHIFT);
    const uint32_t v = (uint32_t)(cfg.stompAudioIntrvl & 0xF) << KEL_BT_STOMP_INTRVL_SHIFT |
                       (uint32_t)(cfg.stompAudioNoneIntrvl & 0xF) << KEL_BT_STOMP_NONE_INTRVL_SHIFT |
                       (uint32_t)(cfg.stompAudioPeriodicalIntrvl & 0xF) << KEL_BT_STOMP_PERIODICAL_SHIFT;
    kel_bt_replace(&bt->audio_stomp, mask, v);
}

}  // namespace

// Entry point for a new RSSI reading. A null record re-evaluates everything from the stored
// readings. bt_lock is held over all the decisions, so the helpers called here run with it taken
// and must not take it again themselves unless it is recursive.
void kel_bt_coex_rssi_update(kel_dev* sc, const kel_bt_coex_rssi_record* record)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    // if_id indexes bt->vap, so it is checked before the lock is taken and nothing needs undoing
    // on this path.
    if (record && record->if_id >= KEL_BT_COEX_MAX_VAPS) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: invalid if_id = %d\n", __func__, (int)record->if_id);
        return;
    }
    kdl_os_spin_lock(&bt->bt_lock);
    if (record)
        bt->vap[record->if_id].rssi = record->rssi;

    // The weakest interface decides. Zero means no reading and is skipped, as is an id out of
    // range: readings of 0, 35 and 28 give 28. At most four list entries are looked at.
    int8_t lowest = kNoRssi;
    for (uint32_t i = 0; i < bt->up2g_count && i < 4; i++) {
        const uint8_t id = bt->up2g_list[i];
        const int8_t r = id < KEL_BT_COEX_MAX_VAPS ? bt->vap[id].rssi : 0;
        if (r && r < lowest)
            lowest = r;
    }
    bt->wlan_rssi = lowest;
    // The transmit power hook is optional and runs only with a single interface up, when the
    // minimum is not a mix of several interfaces.
    if (bt->vap_up_count == 1 && kh->kh_chk_rssi_update_tx_pwr)
        kh->kh_chk_rssi_update_tx_pwr(kh, bt->wlan_rssi);

    if (bt->disablePTA)
        pta_update(sc);
    // This early exit has to release the lock itself.
    if (!rssi_profile_update(sc)) {
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    low_ack_update(bt, sc);
    high_pri_and_weak(sc);

    if (bt->hal_info.bt_coex_config == kWiringMci) {
        kel_bt_coex_concur_tx_update(sc);
        // Counts updates after a scan and acts once, on the step from 1 to 0; a countdown already
        // at 0 stays there. The receive filter is recalculated before hardware beacon processing
        // is switched on.
        if (bt->scan_end_countdown && --bt->scan_end_countdown == 0 && kel_get_hwbeaconproc_active(sc)) {
            kh->kh_set_rx_filter(kh, kel_calc_rx_filter(sc));
            kh->kh_set_hw_beacon_proc(kh, 1);
        }
    }
    if (bt->coex_active == 1 && tesselin(bt))
        kel_bt_coex_audio_stomp_tuning(sc);
    // The decision is made under the lock but applied after it is released, which keeps the
    // power-save wakeup and the hardware access out of the locked section.
    const uint32_t change = kel_bt_coex_peakdet_cfg_update(sc);
    os_spin_unlock(&bt->bt_lock);
    if (change)
        kel_bt_coex_set_peakdet(sc, change);
}

// Changes one reason bit selected by which, then touches the hardware only if the combined value
// crosses 16. An index of 10 or more changes nothing and just logs the present state.
void kel_bt_coex_lower_ACK_power(kel_dev* sc, uint32_t which)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    // The index is the caller's event number, so the order of the entries matters. Set and clear
    // do not alternate uniformly: 0 clears bit 0x10 and 1 sets it, but 4 sets 0x04 and 5 clears
    // it.
    static const struct {
        uint32_t bit;
        bool set;
    } kCases[10] = {{0x10, false}, {0x10, true}, {0x02, false}, {0x02, true}, {0x04, true},
                    {0x04, false}, {0x01, true}, {0x01, false}, {0x08, true}, {0x08, false}};
    const uint32_t old_r = reasons(bt);
    if (which < 10)
        kel_bt_put(&bt->flags, kCases[which].bit << KEL_BTF_LOWER_TXPWR_SHIFT, kCases[which].set);
    const uint32_t new_r = reasons(bt);
    kel_debug_print(sc, KEL_DBG_STATE, "%s: lowerTxPower = 0x%x, old state = %d, new state = %d\n", __func__,
                    (unsigned)new_r, (int)old_r, (int)new_r);
    // Above 16 means the RSSI bit plus at least one other reason. 0x10 alone is 16 and keeps
    // normal power, 0x0F is 15 and does too, while 0x10 with 0x02 gives 18 and lowers it.
    if (old_r <= 16 && new_r > 16) {
        kh->kh_bt_coex_set_parameter(kh, 0, 1);
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Lowered ACK power. flag = %d\n", __func__, (int)new_r);
    } else if (old_r > 16 && new_r <= 16) {
        kh->kh_bt_coex_set_parameter(kh, 0, 0);
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Normal ACK power. flag = %d\n", __func__, (int)new_r);
    }
}

// Returns 0 for no change, 1 for on and 2 for off. KEL_BTF2_PEAKDET_ON is already updated on
// return, so the caller must pass a nonzero result to kel_bt_coex_set_peakdet or flag and hardware
// drift apart.
uint32_t kel_bt_coex_peakdet_cfg_update(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    const uint32_t word = sc->sc_config.btcoex.peakdet;
    if (!bt->wlan_rssi || on_5g(sc) || bt->wlan_state != KEL_WLAN_CONNECT || !(word & 1) || !combo_chip(sc) ||
        !(kel_bt_get(&bt->flags2) & KEL_BTF2_PEAKDET_ENABLED))
        return 0;
    // Bit 0 of the word enables the feature, bits 1 to 7 hold the lower limit and bits 8 to 11 the
    // gap. 0x53D gives 30 and 5: with Bluetooth busy the detector goes off below 30 and on from
    // 35.
    const int d = (word >> 1) & 0x7F, h = (word >> 8) & 0xF;
    const int rssi = bt->wlan_rssi;
    const bool on = (kel_bt_get(&bt->flags2) & KEL_BTF2_PEAKDET_ON) != 0;
    const char* state = kel_bt_coex_bt_state_name(bt->bt_state);
    uint32_t result = 0;
    if (bt->bt_state != KEL_BT_IDLE && on) {
        if (rssi < d) {
            kel_bt_clear(&bt->flags2, KEL_BTF2_PEAKDET_ON);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: BT state %s, rssi low %d. Turn off peakdet", __func__, state, rssi);
            result = 2;
        }
    } else if (bt->bt_state != KEL_BT_IDLE) {
        if (rssi >= d + h) {
            kel_bt_set(&bt->flags2, KEL_BTF2_PEAKDET_ON);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: BT state %s, rssi high %d. Turn on peakdet", __func__, state, rssi);
            result = 1;
        }
    } else if (!on) {
        // With Bluetooth idle the detector is turned on whatever the RSSI is.
        kel_bt_set(&bt->flags2, KEL_BTF2_PEAKDET_ON);
        kel_debug_print(sc, KEL_DBG_STATE, "%s: BT state %s. Turn on peakdet, ", __func__, state);
        result = 1;
    }
    // A pending request forces the current state to be reported even if nothing changed. It is
    // consumed here only, so it survives updates that leave through the first check.
    if (kel_bt_get(&bt->flags2) & KEL_BTF2_PEAKDET_PENDING) {
        kel_bt_clear(&bt->flags2, KEL_BTF2_PEAKDET_PENDING);
        return (kel_bt_get(&bt->flags2) & KEL_BTF2_PEAKDET_ON) ? 1 : 2;
    }
    return result;
}

void kel_bt_coex_set_peakdet(kel_dev* sc, uint32_t value)
{
    kel_hal* kh = sc->sc_hal;
    // The wakeup and restore calls must stay paired around the hook, so the chip is awake while it
    // is programmed.
    kel_ps_wakeup(sc);
    kh->kh_bt_coex_set_peakdet(kh, value);
    kel_ps_restore(sc);
}

// Turns concurrent transmission on or off after two agreeing updates. The limits come from a
// configuration word laid out like the peak detector's. With 25 and 5, it goes on from 30 and off
// below 25; values between keep the state and clear both counts.
void kel_bt_coex_concur_tx_update(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    const uint32_t word = sc->sc_config.btcoex.concur_tx;
    if (!bt->wlan_rssi || on_5g(sc) || bt->wlan_state != KEL_WLAN_CONNECT || !(word & 1) || !combo_chip(sc))
        return;
    const uint32_t cf = sc->sc_curchan.channel_flags;
    // Channel bits 0x80 and 0x20 block the mode only when both are set; either one alone is
    // accepted.
    const bool allowed = (kel_bt_get(&bt->flags) & KEL_BTF_CONCUR_ALLOWED) && (cf & 0xA0) != 0xA0 &&
                         (kel_bt_get(&bt->flags2) & KEL_BTF2_CHAN_IN_VAPS) && bt->coex_active == 1;
    const int l = (word >> 1) & 0x7F, h = (word >> 8) & 0xF;
    const int rssi = bt->wlan_rssi;
    const bool on = (kel_bt_get(&bt->flags) & KEL_BTF_CONCUR_ON) != 0;
    // Losing permission counts like a weak signal, so it too needs a second update before the mode
    // goes off.
    if (on && (rssi < l || !allowed)) {
        bt->concur_on_count = 0;
        if (++bt->concur_off_count >= 2) {
            bt->concur_off_count = 0;
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Disable concur Tx\n");
            kh->kh_bt_coex_set_parameter(kh, 3, 0);
            kel_bt_clear(&bt->flags, KEL_BTF_CONCUR_ON);
        }
    } else if (!on && rssi >= l + h && allowed) {
        bt->concur_off_count = 0;
        if (++bt->concur_on_count >= 2) {
            bt->concur_on_count = 0;
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Enable concur Tx\n");
            kh->kh_bt_coex_set_parameter(kh, 3, 1);
            kel_bt_set(&bt->flags, KEL_BTF_CONCUR_ON);
        }
    } else {
        bt->concur_on_count = 0;
        bt->concur_off_count = 0;
    }
}

// Decides whether WLAN may stomp on Bluetooth audio. The first matching A2DP row and the first
// matching SCO row are picked separately; either one is enough to want stomping, and the row text
// doubles as the log message.
void kel_bt_coex_audio_stomp_tuning(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (!tesselin(bt))
        return;
    const uint32_t n = links(bt), v = bt->vap_up_count;
    const uint32_t act = bt->activeProfile;
    const int rssi = bt->wlan_rssi;
    const bool a2dp = (act & KEL_BT_PROFILE_A2DP) && bt->stompA2DPCfg.enable;
    const bool sco_cfg = bt->stompSCOCfg.enable != 0;
    const bool sco = ((kel_bt_get(&bt->flags) & KEL_BTF_SCO) || (act & KEL_BT_PROFILE_SCO)) && sco_cfg;
    const bool hid = act & KEL_BT_PROFILE_HID;
    // Basic-rate A2DP counts only while the running scheme gives Bluetooth a nonzero duty cycle.
    const bool bdr = bt->btBDRHandle && bt->cur_scheme.bt_dutyCycle;
    const int a2dp_thr = bt->stompA2DPCfg.rssiThreshold, sco_thr = bt->stompSCOCfg.rssiThreshold;
    const char* a2dp_row = nullptr;
    const char* sco_row = nullptr;
    // With this flag, several crowded combinations match at any RSSI. In the other branch every
    // row also requires the RSSI to be under its threshold.
    if (kel_bt_get(&bt->flags) & KEL_BTF_TESSELIN_1) {
        if (a2dp && bdr && n > 1)
            a2dp_row = "A2DP_BR + 1 other profile";
        else if (a2dp && hid && n > 2 && v >= 2)
            a2dp_row = "A2DP + HID + 1 other profile + 2 VAPs";
        else if (a2dp && (act & (KEL_BT_PROFILE_PAN | KEL_BT_PROFILE_ACL)) && n == 2 && v >= 2)
            a2dp_row = "A2DP + PAN(ACL) + 2 VAPs";
        else if (a2dp && bdr && rssi < a2dp_thr)
            a2dp_row = "A2DP_BR + low rssi";
        else if (a2dp && hid && rssi < a2dp_thr)
            a2dp_row = "A2DP + HID + low rssi";
        if (sco && (bt->profile_flags & 0x8) && n > 1)
            sco_row = "SCO + 1 other profile";
        else if (sco && rssi < sco_thr)
            sco_row = "SCO/eSCO + low rssi";
        else if (sco_cfg && hid && (act & KEL_BT_PROFILE_A2DP) && n == 3 && v == 1)
            sco_row = "HID + A2DP + 1 other profile + 1 VAP";
    } else {
        if (a2dp && n >= 2 && v >= 2 && rssi < a2dp_thr)
            a2dp_row = "A2DP + 1 other profile + 2 VAPs + low rssi";
        if (sco && rssi < sco_thr)
            sco_row = "SCO/eSCO + low rssi";
        else if (sco_cfg && hid && n > 1 && v > 1 && rssi < sco_thr)
            sco_row = "HID + 1 other profile + 2 VAPs + low rssi";
    }
    const bool want = a2dp_row || sco_row;
    // Only a change between wanted and not wanted goes further. If stomping stays on while another
    // row matches, the intervals copied at the start remain.
    if (want == ((bt->audio_stomp & wlanStompAudio) != 0))
        return;
    if (a2dp_row)
        kel_debug_print(sc, KEL_DBG_STATE, "%s: %s\n", __func__, a2dp_row);
    if (sco_row)
        kel_debug_print(sc, KEL_DBG_STATE, "%s: %s\n", __func__, sco_row);
    if (a2dp_row)
        copy_intervals(bt, bt->stompA2DPCfg);
    // SCO is copied after A2DP and overwrites the same fields, so its intervals win when both rows
    // match.
    if (sco_row)
        copy_intervals(bt, bt->stompSCOCfg);
    if (want) {
        // Counters and ticket are reset before the on flag is set, so a new stomping period does
        // not start with leftovers of the last one.
        bt->wlanStompAudioCnt = 0;
        bt->wlanStompAudioNoneCnt = 0;
        kel_bt_clear(&bt->audio_stomp, wlanStompAudioTicket);
        kel_bt_set(&bt->audio_stomp, wlanStompAudio);
    } else {
        kel_bt_clear(&bt->audio_stomp, wlanStompAudio);
    }
    kel_debug_print(sc, KEL_DBG_STATE,
                    "%s: wlanStompAudio = %d, stompA2DPEn = %d, stompSCOEn = %d. wlan_rssi = %d, btBDRHandle = 0x%x, "
                    "bt_dutyCycle = %d, ProfileNum = %d\n",
                    __func__, want ? 1 : 0, (int)bt->stompA2DPCfg.enable, (int)bt->stompSCOCfg.enable, rssi,
                    (unsigned)bt->btBDRHandle, bt->cur_scheme.bt_dutyCycle, (int)n);
}

// Periodic half of the 2-wire detector: it judges the pulses counted by kel_bt_coex_gpio_intr
// since the last run. State 0 is nothing found, 2 is a candidate and 1 is Bluetooth found, which
// applies the Bluetooth chain mask.
int kel_bt_coex_active_check(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_ps_wakeup(sc);
    // Reading and zeroing in one atomic step keeps a pulse that arrives from the interrupt path in
    // between from being lost.
    const uint32_t e = (uint32_t)InterlockedExchange((volatile LONG*)&bt->gpio_intr_count, 0);
    bool apply = false;
    if (!bt->detect_settled) {
        bt->detect_ticks++;
        if (bt->detect_state == 0) {
            if (bt->detect_ticks >= 30)
                bt->detect_settled = 1;
            // Two runs in a row with 20 or more pulses make a candidate. The storm count is
            // carried into state 2: runs of 500, 500, 500, 500, 40 reach 4 and end in state 0,
            // while 25, 30, 40 end in state 1.
            bt->busy_secs = e >= 20 ? (uint8_t)(bt->busy_secs + 1) : 0;
            bt->storm_secs = e >= 400 ? (uint8_t)(bt->storm_secs + 1) : 0;
            if (bt->busy_secs >= 2)
                bt->detect_state = 2;
        } else if (bt->detect_state == 2) {
            if (e >= 400) {
                bt->storm_secs++;
            } else {
                // A storm of edges is noise, not Bluetooth.
                if (bt->storm_secs >= 4) {
                    bt->detect_state = 0;
                } else {
                    bt->detect_state = 1;
                    apply = true;
                }
                bt->busy_secs = 0;
                bt->storm_secs = 0;
            }
        }
    } else if (bt->detect_state == 0) {
        // After the settling period, two successive runs above 20 are accepted directly, without
        // the candidate state.
        if (e > 20) {
            if (++bt->busy_secs >= 2) {
                bt->busy_secs = 0;
                bt->detect_state = 1;
                apply = true;
            }
        } else {
            bt->busy_secs = 0;
        }
    }
    if (apply)
        kel_bt_coex_set_chainmask(sc);
    kel_ps_restore(sc);
    return 0;
}

// Moves all transmit and receive masks to the Bluetooth chain mask. The masks come first, then the
// chain counts looked up from them, then the reset request, so the reset finds a consistent set.
void kel_bt_coex_set_chainmask(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    // Detection is finished once the mask is applied, so the interrupt on the Bluetooth line is
    // switched off.
    if (bt->hw_gpio_armed) {
        kh->kh_gpio_set_intr(kh, bt->hal_info.bt_active_gpio, kGpioOff);
        bt->hw_gpio_armed = 0;
    }
    const uint8_t mask = bt->bt_chainmask;
    sc->sc_tx_chainmask = sc->sc_rx_chainmask = mask;
    sc->sc_tx_chainmask_legacy = sc->sc_rx_chainmask_legacy = mask;
    sc->sc_cur_txchainmask = sc->sc_tx_chainmask;
    sc->sc_cur_rxchainmask = sc->sc_rx_chainmask;
    sc->sc_tx_chains = sc->sc_chain_table[sc->sc_cur_txchainmask];
    sc->sc_rx_chains = sc->sc_chain_table[sc->sc_cur_rxchainmask];
    OsRequestReset(sc);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (!cb || !cb->rate_vap_update)
        return;
    // The callback is made for the first existing interface only, hence the break.
    for (kel_dev_vap* avp : sc->sc_vaps) {
        if (avp) {
            cb->rate_vap_update(sc->sc_ieee, avp->av_if_data, 0);
            break;
        }
    }
}

void kel_bt_coex_gpio_intr(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    if (bt->hal_info.bt_coex_config == kWiring3Wire) {
        kel_bt_coex_gpio_sco_detect(sc);
        return;
    }
    const uint32_t gpio = bt->hal_info.bt_active_gpio;
    const uint8_t level = (uint8_t)kh->kh_gpio_get(kh, gpio);
    if (level == bt->gpio_level)
        return;
    // Only the edge leaving the active level is counted, so one Bluetooth pulse adds 1 and not 2.
    if (level != bt->hal_info.bt_active_polarity)
        InterlockedIncrement((volatile LONG*)&bt->gpio_intr_count);
    bt->gpio_level = level;
    kh->kh_gpio_set_intr(kh, gpio, level ? kGpioLow : kGpioHigh);
}

// Looks for one pulse of SCO length on the line, then hands over to the slot timer. The high level
// starts the measurement, the low level ends it, and the interrupt is armed for the opposite level
// in between.
void kel_bt_coex_gpio_sco_detect(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    const uint32_t gpio = bt->hal_info.bt_active_gpio;
    if (!bt->hw_gpio_armed) {
        kh->kh_gpio_set_intr(kh, gpio, kGpioOff);
        return;
    }
    kel_bt_coex_scheme* base = bt->scheme;
    // The cast below is valid only for a SCO scheme object.
    if (!base || base->type != KEL_BT_SCHEME_SCO)
        return;
    kel_bt_sco_scheme* s = (kel_bt_sco_scheme*)base;
    const uint32_t level = kh->kh_gpio_get(kh, gpio);
    const uint32_t now = kel_gen_timer_read_tsf(sc, s->slot_timer);
    if (level == 1) {
        s->base.sco_flags |= KEL_BT_SCO_PULSE_SEEN;
        s->pulse_start = now;
        kh->kh_gpio_set_intr(kh, gpio, kGpioLow);
        return;
    }
    if (s->base.sco_flags & KEL_BT_SCO_PULSE_SEEN) {
        s->base.sco_flags &= ~KEL_BT_SCO_PULSE_SEEN;
        // Unsigned subtraction keeps the width right when the counter wraps: a start of 0xFFFFFFF0
        // and an end of 0x50 give 0x60, or 96.
        const uint32_t width = now - s->pulse_start;
        const uint16_t* t = bt->sco_timing;
        if (width > t[TM_LOW] && width < t[TM_HIGH]) {
            // The first expiry is measured from the rising edge and not from now, so interrupt
            // delay does not shift it. A start of 1000 and an interval of 3750 give 4765.
            kel_gen_timer_start(sc, s->slot_timer, s->pulse_start + t[TM_INTRVL] + 15, t[TM_INTRVL]);
            bt->period_timer_on = 1;
            // From here the timer follows the slots, so the interrupt is turned off and marked
            // unarmed.
            kh->kh_gpio_set_intr(kh, gpio, kGpioOff);
            bt->hw_gpio_armed = 0;
            s->base.sco_flags &= ~KEL_BT_SCO_SLOT_LOST;
            return;
        }
    }
    // No start was seen or the width did not fit, so wait for the next rising edge.
    kh->kh_gpio_set_intr(kh, gpio, kGpioHigh);
}

void kel_bt_coex_rx_update(kel_dev* sc, const kel_rx_status* rs)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    const uint8_t rate = rs->rs_rate;
    // Failed frames do not reach the rate count. With status bit 0 set, rates 128 to 133 each mark
    // their own bit: 130 sets the one at the shift plus 2.
    if (rs->rs_status) {
        if ((rs->rs_status & 1) && rate >= 128 && rate <= 133)
            kel_bt_set(&bt->flags2, 1u << (KEL_BTF2_RX_RATE_SHIFT + rate - 128));
        return;
    }
    // Frames of 400 bytes or less are ignored.
    if (rs->rs_datalen < 401)
        return;
    uint32_t add = 0;
    // One MAC version weights the rates by 1, 2 or 4; the others add 1 for four chosen rates. The
    // sum is kept in 8 bits, so 254 plus 4 becomes 2.
    if (sc->sc_mac_version == kTesselin) {
        switch (rate) {
        case 26: case 27: case 30: add = 4; break;
        case 25: case 29: add = 2; break;
        case 24: case 28: case 128: add = 1; break;
        default: break;
        }
    } else if (rate == 24 || rate == 28 || rate == 30 || rate == 128) {
        add = 1;
    }
    if (add)
        bt->rx_rate_count = (uint8_t)(bt->rx_rate_count + add);
}

// Reduces a two-chain mask of 3 to the second chain alone for rate codes 24 to 30, on one MAC
// version and on channels with flag 0x80. Other masks pass through unchanged, so a single-chain
// setup is not moved to another chain.
uint32_t kel_bt_coex_series_adjust(kel_dev* sc, uint32_t chainmask, uint32_t rate_code)
{
    if ((sc->sc_curchan.channel_flags & 0x80) && chainmask == 3 && sc->sc_mac_version == kMorvath && rate_code >= 24 &&
        rate_code <= 30)
        return 2;
    return chainmask;
}
