// Beacon configuration: slots and TSF offsets of the beacon vaps, the
// access-point, ad hoc and station beacon timers, beacon sync, the beacon
// events of the deferred routine and hardware beacon processing.
#include <cstring>

#include "lmac/kel_beacon.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_gen_timer.h"
#include "lmac/kel_vap_info.h"
#include "lmac/kel_txrx.h"

namespace {

// Turns vap and reset events into a table of up to eight beacon slots, and that table into TSF
// offsets and hardware timers. kel_beacon_config is the way in: it holds sc_beacon_lock while a
// handler picked by sc_opmode first edits the slots, then works out the next TBTT in TU and
// programs the timers through the kel_hal callbacks. The slot table (sc_bslot_vap, sc_nbcnvaps,
// sc_nslots and each vap's av_bslot) is shared by these steps and must stay consistent, so changes
// go through kel_beacon_config_beacon_slot. The rest answers beacon events from the deferred
// routine and switches hardware beacon processing by way of the interrupt mask.
constexpr uint32_t kOpmodeSwitch = 3;
constexpr uint32_t kDefaultIntval = 100;
constexpr uint32_t kSlotAdd = 0, kSlotRemove = 1, kSlotStaFirst = 2;
constexpr uint32_t kUp = 0x02;                  // av_flags: up
constexpr uint32_t kBmissOverride = 50;

// Gives null both for an id at or past KEL_MAX_VAPS and for an empty entry, so callers need a
// single test. A negative slot entry cast to unsigned also lands out of range.
kel_dev_vap* vap_of(kel_dev* sc, uint32_t if_id) { return if_id < KEL_MAX_VAPS ? sc->sc_vaps[if_id] : nullptr; }

// A missing vap counts as not a station, which lets callers pass the result of vap_of directly.
bool is_sta(const kel_dev_vap* avp) { return avp && (uint32_t)avp->av_opmode == HAL_M_STA; }

/* A mask already in the wanted state is left alone, so that interrupts a
   failed reset left masked are not opened by the receive-filter update. */
void program_imask(kel_dev* sc, uint32_t add, uint32_t remove)
{
    const uint32_t mask = kel_dev_imask(sc);
    // A bit present in both add and remove ends up cleared, here and in the change below.
    if (((mask | add) & ~remove) == mask)
        return;
    kel_hal* kh = sc->sc_hal;
    // The hardware mask is zeroed before the stored mask changes, so no interrupt is delivered
    // under a half-updated mask. The second call then writes the new mask.
    kh->kh_set_interrupts(kh, 0, false);
    kh->kh_set_interrupts(kh, kel_dev_imask_change(sc, remove, add & ~remove), false);
}

// Rounds the number of beacon vaps up to a power of two: 3 vaps give 4 slots, 5 give 8, and 1
// gives 1. With no vaps the result is 0, so code that divides by sc_nslots has to test it first.
void kel_beacon_update_nslots(kel_dev* sc)
{
    if (sc->sc_nbcnvaps > 8)
        kel_assert_noop("too many beacon vaps ");
    uint8_t n = 0;
    if (sc->sc_nbcnvaps)
        for (n = 1; n < sc->sc_nbcnvaps; n = (uint8_t)(n * 2)) {
        }
    sc->sc_nslots = n;
}

/* The TSF offset of one slot's vap, written into its beacon's time stamp. */
void kel_beacon_config_tsf_offset(kel_dev* sc, uint32_t if_id)
{
    if (if_id == 255) {
        kel_assert_noop("for vap up reason if_id can not be any");
        return;
    }
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (!avp)
        return;
    if (!avp->av_bcbuf || !avp->av_bcbuf->bf_mpdu) {
        kel_assert_noop("beacon buf/wbuf can not be null");
        return;
    }
    // Without staggering or without slots the vap keeps its earlier av_tsfadjust and its frame is
    // left untouched.
    if (!(kel_dev_flags(sc) & KEL_F_STAGGERED_BEACONS) || !sc->sc_nslots)
        return;
    kel_beacon_conf conf;
    // The interval comes from the vap in slot 0, so that all offsets are fractions of one common
    // interval.
    kel_beacon_get_conf(sc, (uint32_t)sc->sc_bslot_vap[0], &conf);
    uint64_t intval = conf.bc_intval;
    // Later slots get smaller offsets. With an interval of 100 TU and 4 slots, slot 1 gets 100 * 3
    // / 4 = 75, slot 3 gets 25 and slot 0 gets 0. Multiplying before dividing keeps the precision.
    uint64_t offset = avp->av_bslot <= 0 ? 0 : intval * (sc->sc_nslots - (uint32_t)avp->av_bslot) / sc->sc_nslots;
    avp->av_tsfadjust = offset;
    // One TU is 1024 microseconds, the unit of the time stamp: 75 TU becomes 76800.
    uint64_t le = offset * 1024;
    kel_debug_print(sc, KEL_DBG_BEACON, "%s: %s beacons, bslot %d intval %u tsfadjust %llu tsfadjust_le %llu\n",
                    __func__, "stagger", avp->av_bslot, (unsigned)intval, (unsigned long long)offset,
                    (unsigned long long)le);
    wbuf* frame = avp->av_bcbuf->bf_mpdu;
    // The 802.11 management header takes 24 bytes and the beacon's 8-byte time stamp follows it.
    // The length test keeps the write inside the frame, and the bytes go out least significant
    // first whatever the host order.
    if (frame->data && frame->pktlen >= 24 + 8) {
        for (int i = 0; i < 8; i++)
            frame->data[24 + i] = (uint8_t)(le >> (8 * i));
    }
    // A nonzero override replaces the computed offset in this notification; av_tsfadjust and the
    // frame hold the computed one.
    kel_vap_info_notify(sc, avp, (uint32_t)(avp->av_tsfadjust_override ? avp->av_tsfadjust_override : offset));
}

// Each offset depends on sc_nslots, so one vap coming or going can move the others and all are
// written again. Stations are skipped because they send no beacons and may have no beacon buffer,
// which the per-vap step insists on.
void kel_beacon_config_all_tsf_offsets(kel_dev* sc)
{
    for (uint32_t slot = 0; slot < sc->sc_nbcnvaps && slot < 8; slot++) {
        kel_dev_vap* avp = vap_of(sc, (uint32_t)sc->sc_bslot_vap[slot]);
        if (avp && !is_sta(avp))
            kel_beacon_config_tsf_offset(sc, (uint32_t)sc->sc_bslot_vap[slot]);
    }
}

// Keeps the table dense: the used slots are 0 to sc_nbcnvaps - 1, and each vap's av_bslot mirrors
// its place, with -1 for none. The count, the slot number and the offsets are updated together,
// the offsets just when something changed.
void kel_beacon_config_beacon_slot(kel_dev* sc, uint32_t op, uint32_t if_id)
{
    if (if_id == 255) {
        kel_assert_noop(op == kSlotRemove ? "for vap down reason if_id can not be any"
                                          : "for vap up reason if_id can not be any");
        return;
    }
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (!avp)
        return;
    bool changed = false;
    switch (op) {
    case kSlotAdd:
        // A vap that already has a slot is left where it is, so a repeated add has no effect. When
        // eight slots are taken the vap stays without one.
        if (avp->av_bslot == -1 && sc->sc_nbcnvaps < 8) {
            avp->av_bslot = sc->sc_nbcnvaps;
            sc->sc_bslot_vap[sc->sc_nbcnvaps] = (int32_t)if_id;
            sc->sc_nbcnvaps++;
            kel_beacon_update_nslots(sc);
            changed = true;
        }
        break;
    case kSlotRemove: {
        // Removal works on a vap still flagged up, so the flag has to be cleared after this call
        // and not before it.
        if (!(avp->av_flags & kUp))
            break;
        int32_t slot = avp->av_bslot;
        if (slot < 0 || slot >= 8 || sc->sc_nbcnvaps == 0) {
            kel_assert_noop("if_id does not match in the beacon slot");
            break;
        }
        if (sc->sc_bslot_vap[slot] != (int32_t)if_id)
            kel_assert_noop("if_id does not match in the beacon slot");
        sc->sc_nbcnvaps--;
        kel_beacon_update_nslots(sc);
        // The last entry fills the hole. With vaps 0, 1 and 2 in slots 0 to 2, removing vap 0
        // drops the count to 2, moves vap 2 into slot 0 and frees slot 2. The moved vap's av_bslot
        // must follow, or its offset and its later removal would use the wrong slot.
        if (slot < sc->sc_nbcnvaps) {
            int32_t last = sc->sc_bslot_vap[sc->sc_nbcnvaps];
            sc->sc_bslot_vap[slot] = last;
            if (kel_dev_vap* moved = vap_of(sc, (uint32_t)last))
                moved->av_bslot = slot;
            sc->sc_bslot_vap[sc->sc_nbcnvaps] = KEL_BSLOT_FREE;
        } else {
            sc->sc_bslot_vap[slot] = KEL_BSLOT_FREE;
        }
        avp->av_bslot = -1;
        changed = true;
        break;
    }
    // Puts a station in slot 0, where kel_beacon_config_sta_mode looks for the vap that sets the
    // timing. The vap that was there moves to the first free slot at the end, which is why a full
    // table is refused.
    case kSlotStaFirst:
        if (sc->sc_nbcnvaps && sc->sc_bslot_vap[0] == (int32_t)if_id)
            break;
        if (sc->sc_nbcnvaps >= 8)
            break;
        if (sc->sc_nbcnvaps) {
            int32_t other = sc->sc_bslot_vap[0];
            kel_debug_print(sc, KEL_DBG_BEACON, "%s: move VAP %d from slot 0 \n", __func__, other);
            sc->sc_bslot_vap[sc->sc_nbcnvaps] = other;
            if (kel_dev_vap* moved = vap_of(sc, (uint32_t)other))
                moved->av_bslot = sc->sc_nbcnvaps;
            kel_debug_print(sc, KEL_DBG_BEACON, "%s: insert STA Vap in slot 0 \n", __func__);
        }
        sc->sc_bslot_vap[0] = (int32_t)if_id;
        avp->av_bslot = 0;
        sc->sc_nbcnvaps++;
        kel_beacon_update_nslots(sc);
        changed = true;
        break;
    }
    if (changed)
        kel_beacon_config_all_tsf_offsets(sc);
}

uint32_t beacon_intval(kel_dev* sc, uint32_t if_id)
{
    kel_beacon_conf conf;
    kel_beacon_get_conf(sc, if_id, &conf);
    return conf.bc_intval;
}

// Programs the beacon timer for a TBTT and interval in TU. Interrupts stay off from the first
// write to the last, and the stored mask gains KEL_INT_SWBA before it is restored at the end.
void kel_beacon_config_ap_timers(kel_dev* sc, uint32_t nexttbtt, uint32_t intval)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_set_interrupts(kh, 0, false);
    // The hardware takes 1/8 TU, so 100 TU becomes 800. Masking to 16 bits caps the product at
    // 0x7FFF8, below the flag bits that share this word.
    uint32_t period = (intval & 0xFFFF) * 8;
    // A TBTT of exactly one interval means the schedule starts from zero, so the TSF is reset with
    // it. Callers rely on this equality to ask for a restart.
    if (nexttbtt == intval)
        period |= KEL_BEACON_RESET_TSF;
    kel_dev_imask_change(sc, 0, KEL_INT_SWBA);
    kel_beaconq_config(sc);
    kh->kh_beacon_init(kh, nexttbtt * 8, period | KEL_BEACON_ENA, HAL_M_HOSTAP);
    kel_debug_print(sc, KEL_DBG_BEACON, "%s: nexttbtt %u intval %u flags 0x%x \n", __func__, nexttbtt, intval,
                    period | KEL_BEACON_ENA);
    // Misses counted under the old timers must not count towards a stuck beacon under the new
    // ones.
    sc->sc_bmisscount = 0;
    sc->sc_bmiss_busy = 0;
    kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
}

void kel_beacon_config_ibss_timers(kel_dev* sc, uint32_t nexttbtt, uint32_t intval)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_set_interrupts(kh, 0, false);
    // Zero means no time stamp is known and starts a fresh schedule. Otherwise the time is rounded
    // up to a whole interval: 250 with an interval of 100 becomes 300.
    if (nexttbtt == 0)
        nexttbtt = intval;
    else if (intval)
        nexttbtt = (nexttbtt + intval - 1) / intval * intval;
    uint32_t period = (intval & 0xFFFF) * 8;
    if (nexttbtt == intval) {
        period |= KEL_BEACON_RESET_TSF;  // the first beacon one interval after the TSF reset
    } else {
        // Brings the TBTT close to the current TSF while keeping its phase. With an interval of
        // 100 and a TBTT of 300, a TSF of 1234 TU gives 1234 - 34 + 100 = 1300, and a TSF of 50
        // gives 50 + 250 % 100 = 100.
        uint32_t tsftu = (uint32_t)(kh->kh_get_tsf64(kh) >> 10);
        uint32_t iv = intval ? intval : kDefaultIntval;
        if (tsftu < nexttbtt)
            nexttbtt = tsftu + (nexttbtt - tsftu) % iv;
        else
            nexttbtt = tsftu - (tsftu - nexttbtt) % iv + iv;
    }
    kel_debug_print(sc, KEL_DBG_BEACON, "%s:IBSS nexttbtt %u intval %u flags 0x%x \n", __func__, nexttbtt, intval,
                    period | KEL_BEACON_ENA);
    // Devices with KEL_F_CAP9 do not get the software beacon alert enabled here; their beacon is
    // started once at the end, after the timers and the interrupt mask are in place.
    if (!(kel_dev_flags(sc) & KEL_F_CAP9))
        kel_dev_imask_change(sc, 0, KEL_INT_SWBA);
    kel_beaconq_config(sc);
    kh->kh_beacon_init(kh, nexttbtt * 8, period | KEL_BEACON_ENA, HAL_M_IBSS);
    sc->sc_bmisscount = 0;
    sc->sc_bmiss_busy = 0;
    kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
    if (kel_dev_flags(sc) & KEL_F_CAP9)
        kel_beacon_start_adhoc(sc, 0);
}

// In access-point mode stations hold no beacon slot. A station going up or down therefore returns
// before the timers are touched, after giving back a slot it may still hold.
void kel_beacon_config_ap(kel_dev* sc, uint32_t reason, uint32_t if_id)
{
    if (reason == KEL_BEACON_CONFIG_VAP_UP || reason == KEL_BEACON_CONFIG_VAP_DOWN) {
        kel_dev_vap* avp = vap_of(sc, if_id);
        if (is_sta(avp)) {
            if (reason == KEL_BEACON_CONFIG_VAP_DOWN && avp->av_bslot != -1)
                kel_beacon_config_beacon_slot(sc, kSlotRemove, if_id);
            return;
        }
        kel_beacon_config_beacon_slot(sc, reason == KEL_BEACON_CONFIG_VAP_UP ? kSlotAdd : kSlotRemove, if_id);
    }
    // Stations may still hold slots from an earlier operating mode, so a reset or mode switch
    // clears them out before the slot count is used.
    if (reason == KEL_BEACON_CONFIG_RESET || reason == kOpmodeSwitch) {
        for (uint32_t slot = 0; slot < sc->sc_nbcnvaps && slot < 8;) {
            kel_dev_vap* avp = vap_of(sc, (uint32_t)sc->sc_bslot_vap[slot]);
            uint8_t before = sc->sc_nbcnvaps;
            if (is_sta(avp))
                kel_beacon_config_beacon_slot(sc, kSlotRemove, (uint32_t)sc->sc_bslot_vap[slot]);
            // Advancing when the count is unchanged also ends the loop for a station whose removal
            // was refused because it is not up.
            if (sc->sc_nbcnvaps == before)
                slot++;  // a removal moved the last vap into this slot: look again
        }
    }
    if (!sc->sc_nbcnvaps)
        return;
    uint32_t intval = beacon_intval(sc, if_id);
    // With staggering the timer runs once per slot: 100 TU over 4 slots gives a period of 25.
    uint32_t slot_intval =
        (kel_dev_flags(sc) & KEL_F_STAGGERED_BEACONS) && sc->sc_nslots ? intval / sc->sc_nslots : intval;
    // Leaving the TBTT equal to the period makes kel_beacon_config_ap_timers reset the TSF. A
    // RESET instead takes the next boundary of the running TSF, so the clock carries on unless
    // that boundary is the very first one.
    uint32_t nexttbtt = slot_intval;
    if (reason == KEL_BEACON_CONFIG_RESET)
        nexttbtt = kel_beacon_next_tbtt(sc->sc_hal->kh_get_tsf64(sc->sc_hal), slot_intval);
    kel_beacon_config_ap_timers(sc, nexttbtt, slot_intval);
}

void kel_beacon_config_ibss(kel_dev* sc, uint32_t reason, uint32_t if_id)
{
    if (reason == KEL_BEACON_CONFIG_VAP_UP) {
        // An ad hoc vap has to be alone: if another vap is up, neither slots nor timers are
        // changed.
        for (uint32_t i = 0; i < KEL_MAX_VAPS; i++)
            if (i != if_id && sc->sc_vaps[i] && (sc->sc_vaps[i]->av_flags & kUp)) {
                kel_assert_noop("can not configure IBSS vap when other vaps are active");
                return;
            }
        kel_beacon_config_beacon_slot(sc, kSlotAdd, if_id);
    } else if (reason == KEL_BEACON_CONFIG_VAP_DOWN) {
        kel_beacon_config_beacon_slot(sc, kSlotRemove, if_id);
    }
    kel_beacon_conf conf;
    kel_beacon_get_conf(sc, if_id, &conf);
    // The time stamp is in microseconds; the shift by 10 turns it into TU.
    kel_beacon_config_ibss_timers(sc, (uint32_t)(conf.bc_tstamp >> 10), conf.bc_intval);
}

// Works in two stages: the slots are settled by reason, then timers are computed from slot 0. If
// slot 0 holds a station, its timers are set first and the returned TBTT becomes the base for an
// access point found in the table.
void kel_beacon_config_sta_mode(kel_dev* sc, uint32_t reason, uint32_t if_id)
{
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (reason == KEL_BEACON_CONFIG_VAP_DOWN) {
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: reason %s if_id %d opmode %s \n", __func__,
                        kel_beacon_config_reason_name(reason), (int)if_id,
                        kel_opmode_name(avp ? (uint32_t)avp->av_opmode : 255));
        if (is_sta(avp)) {
            if (avp->av_bslot != -1)
                kel_beacon_config_beacon_slot(sc, kSlotRemove, if_id);
            uint32_t seen = 0;
            // A station that was kept out of the table while this one held slot 0 can now take
            // over. The scan stops once sc_nvaps existing vaps have been seen.
            for (uint32_t i = 0; i < KEL_MAX_VAPS && seen < sc->sc_nvaps; i++) {
                kel_dev_vap* other = sc->sc_vaps[i];
                if (!other)
                    continue;
                seen++;
                if (i != if_id && is_sta(other) && (other->av_flags & kUp) && other->av_bslot == -1) {
                    kel_debug_print(sc, KEL_DBG_BEACON, "%s:allocating slot 0 to STA Vap with if_id %d\n", __func__,
                                    (int)i);
                    kel_beacon_config_beacon_slot(sc, kSlotStaFirst, i);
                }
            }
        } else {
            kel_beacon_config_beacon_slot(sc, kSlotRemove, if_id);
        }
    } else if (reason == KEL_BEACON_CONFIG_VAP_UP) {
        if (is_sta(avp)) {
            kel_dev_vap* first = sc->sc_nbcnvaps ? vap_of(sc, (uint32_t)sc->sc_bslot_vap[0]) : nullptr;
            // A second station does not displace the first. It returns with no slot and no timer
            // change, and is picked up when the first goes down.
            if (is_sta(first) && first != avp) {
                kel_debug_print(sc, KEL_DBG_BEACON, "%s:(STA+STA case) primary STA vap with if_id %d exists \n",
                                __func__, sc->sc_bslot_vap[0]);
                return;
            }
            kel_beacon_config_beacon_slot(sc, kSlotStaFirst, if_id);
        } else {
            kel_beacon_config_beacon_slot(sc, kSlotAdd, if_id);
        }
    } else if (reason == kOpmodeSwitch) {
        for (uint32_t i = 0; i < KEL_MAX_VAPS; i++)
            if (is_sta(sc->sc_vaps[i]) && (sc->sc_vaps[i]->av_flags & kUp))
                kel_beacon_config_beacon_slot(sc, kSlotAdd, i);
    }
    if (!sc->sc_nbcnvaps)
        return;

    kel_dev_vap* first = vap_of(sc, (uint32_t)sc->sc_bslot_vap[0]);
    if (sc->sc_bslot_vap[0] == KEL_BSLOT_FREE) {
        kel_assert_noop("the first slot does not have a valid vap id ");
        return;
    }
    if (!first) {
        kel_assert_noop("the first slot does not point to a valid vap ");
        return;
    }
    kel_hal* kh = sc->sc_hal;
    kel_beacon_conf conf;
    kel_beacon_get_conf(sc, (uint32_t)sc->sc_bslot_vap[0], &conf);
    uint32_t intval = conf.bc_intval;
    const bool staggered = (kel_dev_flags(sc) & KEL_F_STAGGERED_BEACONS) != 0;
    if (staggered && sc->sc_nslots)
        intval /= sc->sc_nslots;
    uint64_t tsf = kh->kh_get_tsf64(kh);
    // The station timers are programmed inside this call. When slot 0 is not a station, one slot
    // interval serves as the starting TBTT.
    uint32_t nexttbtt = is_sta(first) ? kel_beacon_config_sta_timers(sc, &conf, intval, tsf) : intval;

    // A station and an access point on one radio: the access point's beacons
    // follow the station's TBTT.
    kel_dev_vap* ap = nullptr;
    uint32_t ap_slot = 0;
    for (uint32_t slot = 0; slot < sc->sc_nslots && slot < 8; slot++) {
        kel_dev_vap* v = vap_of(sc, (uint32_t)sc->sc_bslot_vap[slot]);
        if (v && (uint32_t)v->av_opmode == HAL_M_HOSTAP) {
            ap = v;
            ap_slot = slot;
            break;
        }
    }
    if (!ap)
        return;
    uint32_t sta_intval = conf.bc_intval ? conf.bc_intval : kDefaultIntval;
    uint32_t ap_intval = beacon_intval(sc, (uint32_t)sc->sc_bslot_vap[ap_slot]);
    if (staggered && sc->sc_nslots) {
        uint32_t per_slot = ap_intval / sc->sc_nslots;
        // With two slots the access point keeps its full interval and is shifted by half of it, or
        // by its override: with 100 TU and the access point in slot 1 the shift is 50. With more
        // slots the timer runs once per slot, so the interval is divided too.
        if (sc->sc_nslots == 2) {
            kel_dev_vap* second = vap_of(sc, (uint32_t)sc->sc_bslot_vap[1]);
            nexttbtt += second && second->av_tsfadjust_override ? (uint32_t)second->av_tsfadjust_override
                                                                : per_slot * ap_slot;
        } else {
            ap_intval = per_slot;
            nexttbtt += per_slot * ap_slot;
        }
        // The shift may put the TBTT more than one station interval ahead. It is pulled back by
        // whole intervals so the phase survives: at TSF 1234 TU, 1350 with an interval of 100
        // becomes 1234 + 116 % 100 = 1250.
        uint32_t t = (uint32_t)(tsf >> 10);
        if (t < nexttbtt)
            nexttbtt = t + (nexttbtt - t) % sta_intval;
        else
            nexttbtt = t - (t - nexttbtt) % sta_intval + sta_intval;
    }
    uint32_t bintval = beacon_intval(sc, 255);
    // The loop below divides by this interval, so zero has to stop here; station timers already
    // set stay in force.
    if (!bintval) {
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: Then beacon intval is zero!\n", __func__);
        return;
    }
    // Moves the TBTT back in steps of 10 TU until the slot computed for it is free or belongs to
    // an access point. With an interval of 100, a station in slot 0 and an access point in slot 1,
    // 1370 gives slot 0 at 1360 and again at 1350, then slot 1 at 1340, so 1350 is kept. The lower
    // bound of 10 prevents unsigned wraparound. sc_nslots is not zero, since the access point was
    // found in a loop bounded by it.
    for (uint32_t guard = 0; guard < 0x10000 && nexttbtt >= 10; guard++) {
        uint32_t at = nexttbtt - 10;
        uint32_t slot = ((at % bintval) * sc->sc_nslots / bintval + 1) % sc->sc_nslots;
        int32_t id = sc->sc_bslot_vap[slot & 7];
        kel_dev_vap* v = id == KEL_BSLOT_FREE ? nullptr : vap_of(sc, (uint32_t)id);
        if (!v || (uint32_t)v->av_opmode == HAL_M_HOSTAP)
            break;
        nexttbtt -= 10;
        kel_debug_print(sc, KEL_DBG_BEACON,
                        "%s: Adust the ap's nexttbtt to %d due to the station vap sync, beacon intval is %d, if_id "
                        "now is %d!\n",
                        __func__, (int)nexttbtt, (int)bintval, (int)if_id);
    }
    kel_beacon_config_ap_timers(sc, nexttbtt, ap_intval);
    kel_debug_print(sc, KEL_DBG_BEACON, "%s: AP nexttbtt %d intval %d \n", __func__, (int)nexttbtt, (int)ap_intval);
}

}  // namespace

const char* kel_beacon_config_reason_name(uint32_t reason)
{
    switch (reason) {
    case 0:
        return "VAP_DOWN";
    case 1:
        return "VAP_UP";
    case 2:
        return "RESET";
    case 3:
        return "OPMODE_SWITCH";
    default:
        return "UNKNOWN";
    }
}

// Callers pass 255 when there is no vap, which falls through to UNKNOWN.
const char* kel_opmode_name(uint32_t opmode)
{
    switch (opmode) {
    case 0:
        return "IBSS";
    case 1:
        return "STA";
    case 6:
        return "HOSTAP";
    case 8:
        return "MONITOR";
    case 10:
        return "RAW_ADC";
    default:
        return "UNKNOWN";
    }
}

// Has to run before kel_beacon_config, which takes the lock set up here. The configured disable
// switch is copied into sc_hwbeaconproc_off, which kel_get_hwbeaconproc_active reads.
void kel_beacon_attach(kel_dev* sc)
{
    kdl_os_spin_lock_init(&sc->sc_beacon_lock);
    sc->sc_hwbeaconproc_off = sc->sc_config.hw_beacon_proc_disable;
    kel_notify_tx_beacon_attach(sc);
}

void kel_beacon_detach(kel_dev* sc)
{
    kdl_os_spin_lock_destroy(&sc->sc_beacon_lock);
    kel_notify_tx_beacon_detach(sc);
}

void kel_beacon_get_conf(kel_dev* sc, uint32_t if_id, kel_beacon_conf* conf)
{
    // Cleared first so that fields the callback does not fill in read as zero; users of the result
    // handle zero intervals and periods themselves.
    std::memset(conf, 0, sizeof(*conf));
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->get_beacon_config) {
        cb->get_beacon_config(sc->sc_ieee, (uint8_t)if_id, conf);
        return;
    }
    conf->bc_intval = kDefaultIntval;
    conf->bc_listen_intval = 1;
    conf->bc_dtim_period = kDefaultIntval;
    // Together with the default interval this makes a miss threshold of 1000 / 100 = 10 beacons in
    // kel_beacon_config_sta_timers.
    conf->bc_bmiss_time = kDefaultIntval * 10;
    conf->bc_dtim_count = 1;
    conf->bc_tstamp = 0;
}

uint32_t kel_beacon_next_tbtt(uint64_t tsf, uint32_t intval)
{
    uint64_t interval = (uint64_t)intval * 1024;
    if (!interval)
        return 0;
    // The division yields the boundary strictly after tsf. For 100 TU (102400 us) and a tsf of
    // 100000 that is 102400, just 2400 us away, so one more interval is added and the result is
    // 204800 us, or 200 TU. A zero interval has returned 0 before the division.
    uint64_t next = (tsf + interval) / interval * interval;
    if (next - tsf < 5000)
        next += interval;
    return (uint32_t)(next / 1024);
}

// Works from the time stamp and DTIM count of a received beacon. The intval argument may be a
// per-slot fraction: it sets the programmed interval and the miss threshold, while TBTT and DTIM
// times use the full interval from conf.
uint32_t kel_beacon_config_sta_timers(kel_dev* sc, const kel_beacon_conf* conf, uint32_t intval, uint64_t tsf)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t b = (uint32_t)(conf->bc_tstamp >> 10);
    uint32_t d = conf->bc_dtim_period ? conf->bc_dtim_period : 1;
    // A count at or above the period is not valid and is taken as 0; a zero period was raised to 1
    // because it is used as a divisor.
    uint32_t count = conf->bc_dtim_count >= d ? 0 : conf->bc_dtim_count;
    int32_t sleep = (int32_t)conf->bc_listen_intval * (int32_t)conf->bc_intval;
    // A missing listen interval, or a device kept fully awake, means waking for each beacon, so
    // sleep falls back to one interval.
    if (sleep <= 0 || sc->sc_full_wake)
        sleep = conf->bc_intval;
    uint32_t i = conf->bc_intval ? conf->bc_intval : kDefaultIntval;
    uint32_t t = (uint32_t)(tsf >> 10);
    uint32_t next, k;
    if (b > t) {
        next = t + (b - t) % i;
        k = ((b - next) / i) % d;
    } else {
        // Steps from the time stamp to the first beacon after now. With a stamp of 1000, a TSF of
        // 1134 and an interval of 100, next is 1200 and k is 2 beacons. For a DTIM period of 3 and
        // a count of 1 the DTIM at 1100 has passed, so the count becomes 1 + (3 - 2) = 2 and the
        // next DTIM is at 1400.
        next = t - (t - b) % i + i;
        k = ((next - b) / i) % d;
    }
    count = count > k ? count - k : count + (d - k);

    kel_beacon_state bs{};
    bs.bs_nexttbtt = next;
    bs.bs_intval = intval;
    bs.bs_dtimperiod = d * i;
    bs.bs_nextdtim = next + count * i;
    bs.bs_cfpperiod = (uint16_t)bs.bs_dtimperiod;
    bs.bs_cfpnext = bs.bs_nextdtim;
    // A zero interval argument would divide by zero: taken as the default.
    uint32_t div = intval ? intval : kDefaultIntval;
    uint32_t bmiss;
    // When sleep spans several beacons the threshold is five per listen interval, so 3 gives 15,
    // with no clamp. Otherwise the miss time is rounded up to whole beacons and held between 1 and
    // 15: 1000 TU at an interval of 50 gives 20, cut to 15.
    if ((uint32_t)sleep > i) {
        bmiss = conf->bc_listen_intval * 10u / 2u;
    } else {
        bmiss = (conf->bc_bmiss_time + div - 1) / div;
        bmiss = bmiss < 1 ? 1 : bmiss > 15 ? 15 : bmiss;
    }
    // Applied after the clamp, so the override may exceed 15.
    if (sc->sc_btinfo.bmiss_override)
        bmiss = kBmissOverride;
    bs.bs_bmissthreshold = (uint16_t)bmiss;
    uint32_t s = (uint32_t)sleep;
    // Sleep is rounded up to a multiple of 97: 100 becomes 194. If that passes the DTIM period, it
    // is rounded to whole DTIM periods instead, so with a period of 100 it goes back to 100, and
    // with 300 it stays 194.
    bs.bs_sleepduration = (s + 96) / 97 * 97;
    if (bs.bs_sleepduration > bs.bs_dtimperiod && bs.bs_dtimperiod)
        bs.bs_sleepduration = (s + bs.bs_dtimperiod - 1) / bs.bs_dtimperiod * bs.bs_dtimperiod;
    bs.bs_tsfoor_threshold = KEL_BEACON_TSFOOR_THRESHOLD;

    kel_debug_print(sc, KEL_DBG_BEACON, " beacon tsf stamp 0x%x:0x%x \n", (unsigned)(conf->bc_tstamp >> 32),
                    (unsigned)conf->bc_tstamp);
    kel_debug_print(sc, KEL_DBG_BEACON,
                    "%s: tsf %llu tsf:tu %u intval %u nexttbtt %u dtim %u nextdtim %u bmiss %u sleep %u cfp:period %u "
                    "maxdur %u next %u timoffset %u\n",
                    __func__, (unsigned long long)tsf, t, bs.bs_intval, bs.bs_nexttbtt, bs.bs_dtimperiod,
                    bs.bs_nextdtim, bs.bs_bmissthreshold, bs.bs_sleepduration, bs.bs_cfpperiod,
                    bs.bs_cfpmaxduration, bs.bs_cfpnext, bs.bs_timoffset);
    kh->kh_set_interrupts(kh, 0, false);
    // The cast relies on both structures having the same layout, so fields may not be moved or
    // resized; the static_assert beside the structure guards the offsets.
    kh->kh_set_sta_beacon_timers(kh, reinterpret_cast<const kel_hal_beacon_state*>(&bs));
    kel_dev_imask_change(sc, 0, KEL_INT_BMISS);
    kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
    return next;
}

// The lock covers both the slot changes and the timer writes, so two events cannot mix their
// tables and timers. The get_beacon_config callback consequently runs with the lock held.
void kel_beacon_config(kel_dev* sc, uint32_t reason, uint32_t if_id)
{
    kel_dev_vap* avp = vap_of(sc, if_id);
    kel_debug_print(sc, KEL_DBG_BEACON, "%s: reason %s if_id %d opmode %s  nslots %d\n", __func__,
                    kel_beacon_config_reason_name(reason), (int)if_id,
                    kel_opmode_name(avp ? (uint32_t)avp->av_opmode : sc->sc_opmode), sc->sc_nslots);
    kdl_os_spin_lock(&sc->sc_beacon_lock);
    // With an empty table just a vap coming up can create work. Each early return has to release
    // the lock.
    if (!sc->sc_nbcnvaps && reason != KEL_BEACON_CONFIG_VAP_UP) {
        os_spin_unlock(&sc->sc_beacon_lock);
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: no beacon vaps ignore reason %d if_id %d \n", __func__, (int)reason,
                        (int)if_id);
        return;
    }
    switch (sc->sc_opmode) {
    case HAL_M_HOSTAP:
        kel_beacon_config_ap(sc, reason, if_id);
        break;
    case HAL_M_STA:
        kel_beacon_config_sta_mode(sc, reason, if_id);
        break;
    case HAL_M_IBSS:
        kel_beacon_config_ibss(sc, reason, if_id);
        break;
    default:
        break;
    }
    kel_debug_print(sc, KEL_DBG_BEACON, "%s: # beacon vaps %d nslots %d \n", __func__, sc->sc_nbcnvaps,
                    sc->sc_nslots);
    for (uint32_t slot = 0; slot < sc->sc_nbcnvaps && slot < 8; slot++) {
        kel_dev_vap* v = vap_of(sc, (uint32_t)sc->sc_bslot_vap[slot]);
        kel_debug_print(sc, KEL_DBG_BEACON, "slot %d vapid %d vap mode %s \n", (int)slot, sc->sc_bslot_vap[slot],
                        kel_opmode_name(v ? (uint32_t)v->av_opmode : 255));
    }
    os_spin_unlock(&sc->sc_beacon_lock);
}

void kel_beacon_sync(kel_dev* sc, uint32_t if_id)
{
    // Both PHY flags must be set before the timers are touched.
    if ((kel_dev_flags(sc) & (KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON)) != (KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON))
        return;
    if (sc->sc_opmode == HAL_M_HOSTAP && is_sta(vap_of(sc, if_id))) {
        kel_debug_print(sc, KEL_DBG_BEACON, "chip op mode is AP, ignore beacon config request from sta vap");
        return;
    }
    // The device is kept awake while the configuration reads the TSF and writes the timers. The id
    // 255 stands for no particular vap.
    kel_ps_wakeup(sc);
    kel_beacon_config(sc, KEL_BEACON_CONFIG_RESET, 255);
    kel_ps_restore(sc);
}

/* ---- beacon events of the deferred routine ------------------------------------------------ */

void kel_bmiss_tasklet(kel_dev* sc)
{
    kel_debug_print(sc, KEL_DBG_BEACON, "%s\n", __func__);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (!cb || !cb->notify_beacon_miss)
        return;
    // After a wake from WoW the first miss is dropped. Clearing sc_wow_wake makes this happen
    // once, so the next miss is reported as usual.
    if ((kel_dev_flags2(sc) & (KEL_F2_OFFLOAD | sc_wowenable)) == (KEL_F2_OFFLOAD | sc_wowenable) &&
        sc->sc_wow_wake == 1) {
        sc->sc_wow_wake = 0;
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: wow wake up, skip the first bmiss. \n", __func__);
        return;
    }
    cb->notify_beacon_miss(sc->sc_ieee);
}

void kel_brssi_tasklet(kel_dev* sc)
{
    kel_debug_print(sc, KEL_DBG_BEACON, "%s\n", __func__);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->notify_beacon_rssi)
        cb->notify_beacon_rssi(sc->sc_ieee);
}

void kel_bstuck_tasklet(kel_dev* sc)
{
    // The message is left out when kel_hw_beacon_stuck_check has already recorded a baseband or
    // MAC hang as the cause.
    if (!(sc->sc_bcn_hang_flags & (KEL_BCN_HANG_BB_FOUND | KEL_BCN_HANG_MAC_FOUND)))
        kel_assert_noop("%s: stuck beacon; resetting (bmiss count %u)\n", __func__, sc->sc_bmisscount);
    // The flag is raised just around the reset request, which marks that reset as an internal one.
    sc->sc_reset_internal = 1;
    OsRequestReset(sc);
    sc->sc_reset_internal = 0;
    sc->sc_bcn_stats[KEL_BCN_STAT_STUCK]++;
    kel_hal* kh = sc->sc_hal;
    if (kh->kh_interference_is_present && kh->kh_interference_is_present(kh))
        kel_debug_print(sc, KEL_DBG_BEACON, "%s: Detected interference, sending eacs message\n", __func__);
}

/* Conditions C0..C2 of the stuck-beacon check (selected and holding). */
static bool bcn_hang_cond(kel_dev* sc, bool* c1_or_c2)
{
    kel_hal* kh = sc->sc_hal;
    const uint32_t f = sc->sc_bcn_hang_flags;
    // Each condition needs its selection bit in sc_bcn_hang_flags as well as the state it tests.
    // C1 and C2 are also reported apart from C0, because the caller treats them differently.
    bool c0 = (f & KEL_BCN_HANG_CHAN) && (sc->sc_curchan.priv_flags & 0x02);
    bool c1 = (f & KEL_BCN_HANG_CAP53) && kel_dev_hal_cap_value(kh, 53) != 0;
    bool c2 = (f & KEL_BCN_HANG_BUSY) && sc->sc_bmiss_busy >= 3;
    *c1_or_c2 = c1 || c2;
    return c0 || c1 || c2;
}

uint32_t kel_hw_beacon_stuck_check(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    sc->sc_bcn_hang_check = 0;
    bool c12 = false;
    // Holding C0 alone still runs the baseband probe, but its result counts as a hang just when C1
    // or C2 holds too. Otherwise control falls through to the MAC check. A return of 1 means a
    // hang was found and recorded.
    if (bcn_hang_cond(sc, &c12) && kh->kh_detect_bb_hang(kh) && c12) {
        sc->sc_bcn_stats[KEL_BCN_STAT_BB_HANG]++;
        sc->sc_bcn_hang_flags |= KEL_BCN_HANG_BB_FOUND;
        return 1;
    }
    if ((sc->sc_bcn_hang_flags & KEL_BCN_HANG_MAC) && kh->kh_detect_mac_hang(kh)) {
        sc->sc_bcn_stats[KEL_BCN_STAT_MAC_HANG]++;
        sc->sc_bcn_hang_flags |= KEL_BCN_HANG_MAC_FOUND;
        return 1;
    }
    return 0;
}

/* Whether the missed-beacon path asks the deferred routine for the check. */
bool kel_bcn_hang_check_wanted(kel_dev* sc)
{
    bool c12 = false;
    // Uses the same conditions as kel_hw_beacon_stuck_check but leaves out the hardware hang
    // probes, which are left to the deferred routine.
    return bcn_hang_cond(sc, &c12) || (sc->sc_bcn_hang_flags & KEL_BCN_HANG_MAC);
}

/* ---- hardware beacon processing ------------------------------------------------------------ */

uint32_t kel_get_hwbeaconproc_active(kel_dev* sc)
{
    if (!sc || !sc->sc_hal)
        return 0;
    kel_hal* kh = sc->sc_hal;
    if (!kh->kh_get_capability) {
        kel_debug_print(sc, KEL_DBG_BEACON, "%s [%d] kh or kh_get_capability is NULL\n", __func__, __LINE__);
        return 0;
    }
    // Each of these vetoes is enough by itself: no capability, switched off, sc_beacon_flag set,
    // several channels running, or a scan in progress.
    if (!kel_dev_hal_cap(kh, 47) || sc->sc_hwbeaconproc_off || sc->sc_beacon_flag ||
        (kel_dev_flags3(sc) & KEL_F3_MULTICHAN_RUNNING) || (kel_dev_flags(sc) & KEL_F_SCANNING))
        return 0;
    // Limited to station mode with exactly one station vap and no access-point vap.
    if (sc->sc_opmode != HAL_M_STA || sc->sc_nstavaps != 1 || sc->sc_napvaps != 0)
        return 0;
    if (kel_dev_hal_cap(kh, 118) && sc->sc_mci.mci_coex_active)
        return 0;
    return 1;
}

// Returns the off switch, so nonzero means disabled, the opposite sense of
// kel_get_hwbeaconproc_active.
uint32_t kel_get_hwbeaconproc_flag(kel_dev* sc) { return sc->sc_hwbeaconproc_off; }

void kel_hwbeaconproc_on(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    // The CRC state is reset before the interrupts are unmasked, so none is raised on state left
    // from an earlier use.
    kh->kh_reset_hw_beacon_proc_crc(kh);
    program_imask(sc, KEL_INT_HWBEACONPROC, 0);
}

void kel_hwbeaconproc_off(kel_dev* sc) { program_imask(sc, 0, KEL_INT_HWBEACONPROC); }

void kel_hw_beacon_rssi_threshold_enable(kel_dev* sc, uint32_t threshold)
{
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    // The threshold is written before its interrupt is enabled, so the interrupt cannot fire
    // against the previous value. The wake and restore calls must stay paired around both writes.
    kh->kh_set_hw_beacon_rssi_threshold(kh, threshold);
    program_imask(sc, KEL_INT_BRSSI, 0);
    kel_ps_restore(sc);
}

void kel_hw_beacon_rssi_threshold_disable(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    kh->kh_set_hw_beacon_rssi_threshold(kh, 0);
    program_imask(sc, 0, KEL_INT_BRSSI);
    kel_ps_restore(sc);
}

// While this flag is set, kel_get_hwbeaconproc_active returns 0.
void kel_set_beacon_flag(kel_dev* sc) { sc->sc_beacon_flag = 1; }

// The cast to a signed byte makes a raw 0xD8 read as -40.
int8_t kel_hw_beacon_rssi_get(kel_dev* sc) { return (int8_t)sc->sc_hal->kh_get_hw_beacon_rssi(sc->sc_hal); }

void kel_hw_beacon_rssi_reset(kel_dev* sc) { sc->sc_hal->kh_reset_hw_beacon_rssi(sc->sc_hal); }
