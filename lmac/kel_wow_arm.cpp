// Wake-on-wireless arming and wake-up: the settings turned into an armed
// chip before the host sleeps (patterns, quiet interrupts, the offload
// downloads, the wake events, PME on the PCI function) and undone when it
// returns to full power. Both run on the miniport's power path (PASSIVE).
#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_rx.h"
#include "lmac/kel_tx.h"
#include "lmac/kel_wow.h"

namespace {

// name_captured_pattern rewrites a result only when its first word equals this value, and
// download_offloads zeroes that word when arming, so an old capture in the buffer does not match.
constexpr uint32_t kCaptureMarker = 0x12345678;

constexpr uint32_t kPciPmControl = 0x44;
constexpr uint16_t kPmArmed = 0x8003;     // D3, PME status written 1
constexpr uint16_t kPmPmeEnable = 0x100;
constexpr uint16_t kPmAwake = 0x8000;     // D0, PME status written 1, PME off
constexpr uint32_t kNloChannelMhz = 2462;
constexpr uint32_t kDefaultPatternBytes = 22;
constexpr uint32_t kPatternMaskBytes = KEL_WOW_PATTERN_BYTES;  // what kh_wow_apply_pattern reads
constexpr uint32_t kInuseWaitMs = 1000;

constexpr uint32_t kF2FourWay = 1u << 24;
constexpr uint32_t kF2Keepalive = 1u << 26;

bool f2(kel_dev* sc, uint32_t bit) { return (kel_dev_flags2(sc) & bit) != 0; }
// Needs a bit in each of two flag words. The answer can change within one arming:
// kel_set_wow_enable clears sc_nlo_enable when a wakeup timer is set and then asks again.
bool nlo_enabled(kel_dev* sc)
{
    return (kel_dev_flags3(sc) & sc_nlo_enable) && f2(sc, KEL_F2_NLO);
}
bool btcoex_on(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_BTCOEX) != 0; }

void write_pm_control(kel_dev* sc, uint16_t word) { kel_pci_write_config(sc->sc_osdev, kPciPmControl, &word, 2); }

// The caller has checked wow->offload and has stopped receive and flushed transmit. Only
// kh_wowoffload_prep is tested for null, so a family that supplies it must supply the other hooks
// used here too.
void download_offloads(kel_dev* sc, kel_wow_info* wow, uint32_t version)
{
    kel_hal* kh = sc->sc_hal;
    if (!kh->kh_wowoffload_prep)  // a family without the offload engine
        return;
    uint8_t* off = wow->offload->bytes;
    // A zero valid word sends the block through kel_wow_clear_gtk before the rekey download below
    // reads from it.
    if (!kdl_le32(off + KEL_WOW_OFF_GTK_VALID))
        kel_wow_clear_gtk(wow->offload);
    kh->kh_wowoffload_prep(kh);
    kh->kh_wowoffload_download_rekey_data(kh, (const uint32_t*)(off + KEL_WOW_OFF_REKEY), KEL_WOW_REKEY_BYTES);
    std::memset(off + KEL_WOW_OFF_RESULT, 0, 4);
    kh->kh_wowoffload_download_vexa_magic(kh, wow->magic_password_enabled, wow->magic_password);
    // Both records go down even when unused, with a zero first word passed as "disabled".
    // kel_set_wow_enable tests the same first word before it adds the keepalive event.
    for (uint32_t id = 0; id < 2; id++) {
        const uint8_t* r = wow->keepalive[id].bytes;
        kh->kh_wowoffload_download_vexa_swka(kh, id, kdl_le32(r) != 0, kdl_le32(r + 8), kdl_le32(r + 12),
                                             (const uint32_t*)(r + 16));
    }
    for (uint32_t id = 0; id < 2; id++)
        kh->kh_wowoffload_download_arp_info(kh, id, (const kel_hal_wow_arp_info*)wow->arp[id].bytes);
    for (uint32_t id = 0; id < 2; id++)
        kh->kh_wowoffload_download_ns_info(kh, id, (const kel_hal_wow_ns_info*)wow->ns[id].bytes);
    if (version >= 1 && kel_dev_hal_cap(kh, 131))
        kh->kh_wowoffload_download_fixed_pattern(kh, wow->fixed_pattern_enabled, wow->fixed_pattern);
}

// The chip names the pattern of a captured wake by the index it was written
// at; the operating system knows it by the id it gave. The information word
// keeps 8 bits for it.
void name_captured_pattern(const kel_wow_info* wow, uint8_t* result)
{
    uint32_t marker, info;
    std::memcpy(&marker, result, 4);
    std::memcpy(&info, result + 4, 4);
    // An index with no slot behind it (-1) belongs to a pattern the driver wrote itself, such as
    // the deauthentication one. It has no id from the operating system, so the result stays as the
    // chip gave it.
    const uint32_t index = info & 0xFF;
    if (marker != kCaptureMarker || index >= KEL_WOW_MAX_PATTERNS || wow->written_slot[index] < 0)
        return;
    // With written_slot[2] = 0 and patterns[0].id = 0x15, an information word of 0xAB02 becomes
    // 0xAB15; the bits above the low 8 are kept.
    info = (info & ~0xFFu) | (wow->patterns[wow->written_slot[index]].id & 0xFF);
    std::memcpy(result + 4, &info, 4);
}

}  // namespace

// Writes the chip's patterns from index 0 upward and records in written_slot which entry of
// wow->patterns each index came from, for name_captured_pattern to read after the wake. Requires
// sc_wow_info to be set.
void kel_wow_program_patterns(kel_dev* sc)
{
    kel_wow_info* wow = sc->sc_wow_info;
    kel_hal* kh = sc->sc_hal;
    const uint32_t count = kel_wow_pattern_count(sc);
    uint32_t k = 0;
    // In either case the driver's own disconnect patterns are left out and the user's patterns get
    // all the indexes. The test reads the stored enable_word, not the event set kel_set_wow_enable
    // has built up locally.
    const bool user_only = (f2(sc, KEL_F2_WOW_CFG17) && !(wow->enable_word & KEL_WOW_EV_AP_LOST)) ||
                           (f2(sc, KEL_F2_OFFLOAD) && count >= 16);
    std::memset(wow->written_slot, -1, sizeof wow->written_slot);
    // k advances only for a valid entry, so skipped entries leave no gap on the chip. The slot is
    // recorded before k++, so the map and the chip use the same index: with slot 0 invalid, slot 1
    // goes to index 0.
    auto apply_slot = [&](uint32_t i) {
        const kel_wow_pattern& p = wow->patterns[i];
        if (!p.valid)
            return;
        if (k < KEL_WOW_MAX_PATTERNS)
            wow->written_slot[k] = (int8_t)i;
        kh->kh_wow_apply_pattern(kh, p.pattern, p.mask, k++, p.length);
    };
    if (user_only) {
        for (uint32_t i = 0; i < count; i++)
            apply_slot(i);
        return;
    }

    // The start of a disassociation, then a deauthentication, from the
    // access point: transmitter and BSSID are the current BSSID.
    uint8_t pattern[KEL_WOW_PATTERN_BYTES] = {};
    uint8_t mask[kPatternMaskBytes] = {};
    pattern[0] = 0xA0;
    // In an 802.11 management header the transmitter address starts at byte 10 and the BSSID at
    // byte 16. The BSSID ends at byte 22, which is the length given as kDefaultPatternBytes.
    std::memcpy(pattern + 10, sc->sc_curbssid, 6);
    std::memcpy(pattern + 16, sc->sc_curbssid, 6);
    // The branches below overwrite just the leading mask bytes; the rest of these 32 stay 0xFF.
    std::memset(mask, 0xFF, 32);
    const bool cap62 = kel_dev_hal_cap(kh, 62);
    if (kel_dev_hal_cap(kh, 55)) {
        // The association id goes in low byte first: 0xC005 gives pattern[2] = 0x05 and pattern[3]
        // = 0xC0.
        if (cap62) {
            mask[0] = 0xF0;
            pattern[2] = (uint8_t)(wow->assoc_id & 0xFF);
            pattern[3] = (uint8_t)(wow->assoc_id >> 8);
        } else {
            mask[0] = 0xFE;
        }
        mask[1] = 0x03;
        mask[2] = 0xC0;
    } else {
        mask[0] = 0xEF;
        mask[1] = 0x3F;
        mask[2] = 0x00;
        mask[3] = 0xFC;
    }
    kh->kh_wow_apply_pattern(kh, pattern, mask, k++, kDefaultPatternBytes);
    // Only the frame type byte changes; addresses and mask are reused. Both default patterns
    // bypass apply_slot, so written_slot[0] and written_slot[1] stay -1.
    pattern[0] = 0xC0;
    kh->kh_wow_apply_pattern(kh, pattern, mask, k++, kDefaultPatternBytes);
    // Two entries fewer, to make up for the two patterns just written: a count of 8 takes slots 0
    // to 5. Adding to i rather than subtracting from the unsigned count keeps a count of 0 or 1
    // from wrapping round.
    for (uint32_t i = 0; i + 2 < count; i++)
        apply_slot(i);
    // pattern[0] is still 0xC0, so this adds the deauthentication as a retransmission, provided an
    // index below 16 is left.
    if (cap62 && k < 16) {
        pattern[1] = 0x08;  // the retry flag
        kh->kh_wow_apply_pattern(kh, pattern, mask, k++, kDefaultPatternBytes);
    }
}

// Arms the chip from sc_wow_info. Every exit after the increment of sc_wow_running drops it again,
// and both exits after kel_ps_wakeup call kel_ps_restore. A new exit has to keep both pairs.
NTSTATUS kel_set_wow_enable(kel_dev* sc, uint32_t arg)
{
    kel_wow_info* wow = sc->sc_wow_info;
    kel_hal* kh = sc->sc_hal;
    if (!wow)
        return (NTSTATUS)-1;
    uint32_t events = wow->enable_word;
    bool sw_offload = false;
    InterlockedIncrement(&sc->sc_wow_running);

    if (kel_wow_bt_patched(sc) != 0 && (kel_dev_flags3(sc) & KEL_F3_WOW_REKEY)) {
        sw_offload = f2(sc, KEL_F2_OFFLOAD);
        events |= wow->option_word3 | wow->option_word2;
        if (wow->swoi_options & 1)
            events |= KEL_WOW_EV_ARP;
        if (wow->swoi_options & 2)
            events |= KEL_WOW_EV_NS;
        // This has to follow the merge above, because the option words can themselves bring in the
        // beacon loss event.
        if (f2(sc, KEL_F2_WOW_CFG17) && !(wow->option_word3 & KEL_WOW_EV_AP_LOST))
            events &= ~KEL_WOW_EV_BEACON_LOSS;
    }
    const uint32_t version = kel_wow_swwow_version(sc);
    if (kel_dev_flags(sc) & KEL_F_INVALID) {
        InterlockedDecrement(&sc->sc_wow_running);
        return STATUS_UNSUCCESSFUL;
    }

    // The device must leave full sleep before the channel can be set. 2462 MHz is channel 11 of
    // the 2.4 GHz band (2407 + 5 * 11).
    if (nlo_enabled(sc) && sc->sc_pwrsave_state == KEL_PM_FULL_SLEEP) {
        kel_pwrsave_awake(sc);
        kel_dev_word_set(&sc->sc_flags2, KEL_F2_FULL_RESET, true);
        kel_channel chan{};
        chan.channel = kNloChannelMhz;
        chan.channel_flags = CHANNEL_G | CHANNEL_HT20;
        kel_set_channel(sc, &chan, 0, 0);
    }

    if (kh->kh_wait_bt_cal_done)
        kh->kh_wait_bt_cal_done(kh);
    kel_wait_handle_intr_completed(sc);
    kel_ps_wakeup(sc);
    kel_pwrsave_awake(sc);
    if (btcoex_on(sc)) {
        uint32_t value = 1;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_POWER_STATE, &value);
    }
    // Cleared here as well because kel_wow_program_patterns does not run without the pattern
    // event, and the indexes of an earlier arming would then remain for the next wake.
    std::memset(wow->written_slot, -1, sizeof wow->written_slot);
    if (events & KEL_WOW_EV_PATTERN)
        kel_wow_program_patterns(sc);

    // Quiet the chip while the device's users drain.
    wow->saved_imask = kh->kh_get_interrupts(kh);
    // The mask was saved before this point because the next steps zero it. The second zero after
    // the wait overrides whatever a draining user set meanwhile.
    kel_dev_word_set(&sc->sc_flags, KEL_F_INVALID, true);
    kh->kh_set_interrupts(kh, 0, false);
    kel_wait_sc_inuse_cnt(sc, kInuseWaitMs);
    kh->kh_set_interrupts(kh, 0, false);
    // Causes already pending are read and discarded, so they are not delivered as soon as the mask
    // opens again below.
    if (kh->kh_is_interrupt_pending(kh)) {
        uint32_t dropped = 0;
        kh->kh_get_pending_interrupts(kh, &dropped, 0, 0, false);
    }
    const uint32_t mask = KEL_INT_GLOBAL | ((events & KEL_WOW_EV_BEACON_LOSS) ? KEL_INT_BMISS : 0);
    kel_dev_set_imask(sc, mask);
    kel_dev_word_set(&sc->sc_flags, KEL_F_INVALID, false);
    kh->kh_set_interrupts(kh, mask, false);
    kel_dev_word_set(&sc->sc_wow_state, 1, true);
    kh->kh_set_interrupts(kh, mask, false);

    if (wow->wakeup_timer_ms && version >= 1 && kel_dev_hal_cap(kh, 132) &&
        kh->kh_wowoffload_download_timer_wakeup_interval)
        kh->kh_wowoffload_download_timer_wakeup_interval(kh, wow->wakeup_timer_ms);

    bool rx_stopped = false;
    // rx_stopped is remembered so that a refused arming can restart receive. sc_wow_wake goes to 0
    // here and back to 1 in kel_wow_wakeup.
    if (sw_offload && f2(sc, sc_wowenable) && wow->offload) {
        sc->sc_wow_wake = 0;
        kel_stoprecv(sc, 0);
        kel_tx_flush(sc);
        rx_stopped = true;
        download_offloads(sc, wow, version);
        // The order matters: a password replaces the plain magic packet event, and
        // KEL_F2_WOW_CFG19 then adds the plain one back, so both can be armed together.
        if (wow->magic_password_enabled && (events & KEL_WOW_EV_MAGIC))
            events = (events | KEL_WOW_EV_MAGIC_PASSWORD) & ~KEL_WOW_EV_MAGIC;
        if (f2(sc, KEL_F2_WOW_CFG19))
            events |= KEL_WOW_EV_MAGIC;
        if (!f2(sc, kF2FourWay))
            events &= ~KEL_WOW_EV_4WAY;
        if (f2(sc, kF2Keepalive) && (kdl_le32(wow->keepalive[0].bytes) || kdl_le32(wow->keepalive[1].bytes)))
            events |= KEL_WOW_EV_KEEPALIVE;
    } else if (nlo_enabled(sc) || wow->wakeup_timer_ms) {
        kel_stoprecv(sc, 0);
        kel_tx_flush(sc);
        rx_stopped = true;
        kh->kh_nlo_prep(kh, nullptr, 0);
        if (wow->offload && kh->kh_wowoffload_download_rekey_data)
            kh->kh_wowoffload_download_rekey_data(kh, (const uint32_t*)(wow->offload->bytes + KEL_WOW_OFF_REKEY),
                                                  KEL_WOW_REKEY_BYTES);
    }

    if (btcoex_on(sc))
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_STOP, nullptr);
    // A timer takes precedence over NLO. Clearing the flag makes nlo false below, so the event
    // choice reaches the timer case.
    if (wow->wakeup_timer_ms)
        kel_dev_word_set(&sc->sc_flags3, sc_nlo_enable, false);

    const bool nlo = nlo_enabled(sc);
    const bool cfg16 = f2(sc, sc_wowenable);
    const bool active = nlo || (cfg16 && sw_offload) || wow->wakeup_timer_ms != 0;
    // NLO on its own arms with no events. A timer replaces whatever was collected, so a pattern or
    // magic event does not survive next to it.
    if (nlo && !cfg16 && !sw_offload)
        events = 0;
    else if (wow->wakeup_timer_ms)
        events = KEL_WOW_EV_TIMER;

    // The PM control word and KEL_F2_WOW_SLEEP are written only after this succeeds, so the
    // failure path has neither to undo.
    if (!kh->kh_wow_enable(kh, events, wow->arm_param, arg != 0, active)) {
        // Leave the device as it can still hear: its own mask back and
        // receive running again.
        kel_dev_word_set(&sc->sc_wow_state, 1, false);
        kel_dev_set_imask(sc, wow->saved_imask);
        kh->kh_set_interrupts(kh, wow->saved_imask, false);
        if (rx_stopped)
            kel_startrecv(sc);
        InterlockedDecrement(&sc->sc_wow_running);
        kel_ps_restore(sc);
        return (NTSTATUS)-1;
    }
    kh->kh_wow_set_offload_flag(kh, 1);
    // With wow_pme set the word is 0x8003 | 0x0100 = 0x8103; without it, 0x8003.
    write_pm_control(sc, (uint16_t)(kPmArmed | (sc->sc_config.wow_pme ? kPmPmeEnable : 0)));
    kel_dev_word_set(&sc->sc_flags2, KEL_F2_WOW_SLEEP, true);
    InterlockedDecrement(&sc->sc_wow_running);
    kel_ps_restore(sc);
    return STATUS_SUCCESS;
}

NTSTATUS kel_wow_wakeup(kel_dev* sc)
{
    kel_wow_info* wow = sc->sc_wow_info;
    kel_hal* kh = sc->sc_hal;
    if (!wow)
        return STATUS_SUCCESS;
    // A timer wake counts as not offloaded, so nothing is retrieved from the offload engine for
    // it.
    const bool sw_offload = f2(sc, KEL_F2_OFFLOAD) && !wow->wakeup_timer_ms;
    const bool offload_armed = sw_offload && f2(sc, sc_wowenable);
    if (offload_armed)
        sc->sc_wow_wake = 1;
    kel_dev_word_set(&sc->sc_flags2, KEL_F2_WOW_SLEEP, false);
    kel_dev_word_set(&sc->sc_wow_state, 1, false);
    InterlockedIncrement(&sc->sc_wake_refs);

    kel_ps_wakeup(sc);
    kh->kh_wow_set_offload_flag(kh, 0);
    kel_pwrsave_awake(sc);
    // The mask the interrupt routine filters with first: a cause the chip
    // raises as soon as it is unmasked is then not taken as someone else's.
    kel_dev_set_imask(sc, wow->saved_imask);
    kh->kh_set_interrupts(kh, wow->saved_imask, false);

    if (offload_armed && wow->offload && kh->kh_wowoffload_retrieve_data) {
        uint8_t* off = wow->offload->bytes;
        kh->kh_wowoffload_retrieve_data(kh, off + KEL_WOW_OFF_RETRIEVED0, 0);
        kh->kh_wowoffload_retrieve_data(kh, off + KEL_WOW_OFF_REPLAY, 1);
        kh->kh_wowoffload_retrieve_data(kh, off + KEL_WOW_OFF_TX_SEQ, 2);
        kh->kh_wowoffload_retrieve_data(kh, off + KEL_WOW_OFF_RESULT, 3);
        // Must come after the result has been retrieved, since it edits those bytes in place.
        name_captured_pattern(wow, off + KEL_WOW_OFF_RESULT);
        kh->kh_wowoffload_retrieve_data(kh, off + KEL_WOW_OFF_MFP_KEYIX, 6);
        kh->kh_wowoffload_retrieve_data(kh, off + KEL_WOW_OFF_MFP_KEY, 5);
        kh->kh_wowoffload_retrieve_data(kh, off + KEL_WOW_OFF_MFP_PN, 4);
    }
    // Worked out while the NLO flag and the timer still hold their armed values; both are cleared
    // at the end of this function.
    const bool active = nlo_enabled(sc) || offload_armed || wow->wakeup_timer_ms != 0;
    uint32_t status = kh->kh_wow_wake_up(kh, active);
    if (offload_armed && kh->kh_wowoffload_post)
        kh->kh_wowoffload_post(kh);
    write_pm_control(sc, kPmAwake);
    if (f2(sc, KEL_F2_WOW_BMISS)) {
        status |= KEL_WOW_EV_BEACON_LOSS;
        kel_dev_word_set(&sc->sc_flags2, KEL_F2_WOW_BMISS, false);
    }
    // Overrides the whole status, including a beacon loss added just above.
    if (wow->wakeup_timer_ms)
        status = KEL_WOW_EV_TIMER;
    // The reason keeps the low 16 bits, while the counter below looks at the full word: 0x00020000
    // gives a reason of 0 but is still counted.
    wow->wake_reason = status & 0xFFFF;
    sc->sc_wow_wakeups++;
    if (status)
        sc->sc_wow_wakeups_status++;
    // NLO and the timer last for one sleep and must be set again before the next arming.
    kel_dev_word_set(&sc->sc_flags3, sc_nlo_enable, false);
    wow->wakeup_timer_ms = 0;
    kel_ps_restore(sc);
    return STATUS_SUCCESS;
}
