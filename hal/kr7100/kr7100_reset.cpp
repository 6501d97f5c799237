// kr7100 reset onto a channel and the fast channel change: validation, the
// registers a reset keeps, the chip reset, the family's and the radio's
// tables, transmit power, RF banks, board values, synthesiser, PHY
// activation, the calibrations started, queues and interrupts reprogrammed.
#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_reg.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_ani.h"
#include "hal/kr7100/kr7100_image.h"
#include "hal/kr7100/kr7100_rates.h"
#include "hal/kr7100/kr7100_reset.h"
#include "hal/kr7100/kr7100_spur.h"
#include "hal/kr7100/kr7100_txq.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

constexpr uint32_t REG_ISR = 0x0080;
constexpr uint32_t REG_IMR = 0x00A0;
constexpr uint32_t REG_IMR_S2 = 0x00AC;
constexpr uint32_t REG_TXCFG = 0x0030;
constexpr uint32_t REG_QCU_MASK = 0x1000;    // + 4i: the DCU's queues
constexpr uint32_t REG_DCU_GBL = 0x1140;
constexpr uint32_t REG_PCICFG = 0x4010;
constexpr uint32_t REG_GPIO_CR = 0x4014;
constexpr uint32_t REG_GPIO_DO = 0x4018;
constexpr uint32_t REG_STA_ID0 = 0x8000;
constexpr uint32_t REG_STA_ID1 = 0x8004;
constexpr uint32_t REG_BSS_ID0 = 0x8008;
constexpr uint32_t REG_BSS_ID1 = 0x800C;
constexpr uint32_t REG_DEF_ANT = 0x8018;
constexpr uint32_t REG_BEACON = 0x8020;
constexpr uint32_t REG_DIAG = 0x8048;
constexpr uint32_t REG_RSSI_THR = 0x8058;
constexpr uint32_t REG_8060 = 0x8060;
constexpr uint32_t REG_BSSMSK0 = 0x80E0;
constexpr uint32_t REG_BSSMSK1 = 0x80E4;
constexpr uint32_t REG_TPC = 0x80E8;
constexpr uint32_t REG_8108 = 0x8108;
constexpr uint32_t REG_8118 = 0x8118;
constexpr uint32_t REG_811C = 0x811C;
constexpr uint32_t REG_MISC_MODE = 0x8120;
constexpr uint32_t REG_ACK_DUR = 0x8700;     // + 4 x rate code
constexpr uint32_t REG_PHY_CTL = 0x9800;
constexpr uint32_t REG_PHY_TIMING3 = 0x9814;
constexpr uint32_t REG_PHY_ACTIVE = 0x981C;
constexpr uint32_t REG_PHY_9824 = 0x9824;
constexpr uint32_t REG_PHY_982C = 0x982C;
constexpr uint32_t REG_PHY_9808 = 0x9808;
constexpr uint32_t REG_PHY_AGC = 0x9860;
constexpr uint32_t REG_PHY_9878 = 0x9878;
constexpr uint32_t REG_PHY_RX_DELAY = 0x9914;
constexpr uint32_t REG_PHY_TIMING5 = 0x9920;
constexpr uint32_t REG_PHY_994C = 0x994C;
constexpr uint32_t REG_RFBUS_REQ = 0x997C;
constexpr uint32_t REG_RFBUS_GRANT = 0x9C20;
constexpr uint32_t REG_PHY_9C24 = 0x9C24;
constexpr uint32_t REG_A228 = 0xA228;
constexpr uint32_t REG_A24C = 0xA24C;
constexpr uint32_t REG_A254 = 0xA254;

// The flag bits that name a wireless mode. Channel flags outside this mask affect neither
// select_mode nor the same-mode test that opens the fast channel change.
constexpr uint32_t MODE_MASK = 0x701F0;
constexpr uint32_t IMASK_DEFAULT = 0x80965;
constexpr uint32_t IMASK_AP = 0x1000;

// True when bits 6 and 7 are set with bit 4 clear, or when bit 7 comes with at least one of bits
// 16, 17 and 18. Flags of 0xC0 pass by the first test; 0xD0 fails it and passes only if one of
// those three high bits is set too.
bool two_ghz_ofdm(uint32_t f)
{
    return (f & 0xD0) == 0xC0 || (f & 0x10080) == 0x10080 || (f & 0x20080) == 0x20080 ||
           (f & 0x40080) == 0x40080;
}

bool is_cck(uint32_t f) { return (f & CHANNEL_CCK) != 0; }

// The set bits are ORed in unmasked, so a field must be named in clear as well or its old bits
// survive. With clear 0 the call only turns bits on, with set 0 it only turns them off.
void rmw(kel_hal* kh, uint32_t reg, uint32_t clear, uint32_t set)
{
    KH_REG_WRITE(kh, reg, (KH_REG_READ(kh, reg) & ~clear) | set);
}

/* Busy wait in pieces of at most 25 us. */
void stall(uint32_t us)
{
    while (us) {
        const uint32_t n = us < 25 ? us : 25;
        OS_DELAY(n);
        us -= n;
    }
}

/* Modes index, frequency index and board-value index of the wireless mode;
   false for any other mode (an HT flag in particular). */
struct mode_sel {
    uint32_t modes, freq, board;
};
bool select_mode(uint32_t flags, mode_sel* m)
{
    switch (flags & MODE_MASK) {
    case CHANNEL_B: *m = {3, 2, 1}; return true;
    case CHANNEL_G: *m = {4, 2, 2}; return true;
    case CHANNEL_108G: *m = {5, 2, 2}; return true;
    case CHANNEL_A: *m = {1, 1, 0}; return true;
    case CHANNEL_108A: *m = {2, 1, 0}; return true;
    default: return false;
    }
}

/* PHY activation delay: the receive delay in us, scaled for the channel. */
uint32_t phy_delay(kel_hal* kh, uint32_t flags)
{
    // Only the low 14 bits hold the delay. A reading of 1000 gives 4000 / 22 = 181 us on a CCK
    // channel and 100 us on any other; the division rounds down.
    const uint32_t d = KH_REG_READ(kh, REG_PHY_RX_DELAY) & 0x3FFF;
    return is_cck(flags) ? (4 * d) / 22 : d / 10;
}

// Bit 1 of the private flags pins bit 0: a value of 3 stays 3, while 1 becomes 0.
void clear_unless_kept(uint8_t* priv)
{
    if (!(*priv & 0x2))
        *priv &= (uint8_t)~0x1;
}

bool spur_wanted(kel_hal* kh)
{
    // Group 1 chips get the spur handling whatever their EEPROM image says; the others need an
    // image version above 0x5002.
    return kr7100ChipGroup(kh) == 1 || kr7100_from_hal(kh)->kh_eeImage.version > 0x5002;
}

/* CCK-to-OFDM power delta of a 2 GHz OFDM channel. */
void set_cck_ofdm_delta(kel_hal* kh, const kel_hal_chan_entry* e)
{
    // Two six-bit negated fields are packed, the delta itself at bit 6 and two tenths of it at bit
    // 18; 2484 MHz takes the filter delta off before the scaling. With d = 5 on another channel, s
    // is 1, -5 gives 0xEC0 and -1 gives 0xFC0000, so the register gets 0xFC0EC0. Channels that are
    // not 2 GHz OFDM get 0, which also wipes a value from an earlier channel.
    const kel_hal_legacy_eeprom& ee = kr7100_from_hal(kh)->kh_eeImage;
    const int32_t d = kr7100Ee::cckOfdmDelta(ee);
    const int32_t f = kr7100Ee::ch14FilterDelta(ee);
    const int32_t s = e->channel == 2484 ? ((d - f) * 2) / 10 : (d * 2) / 10;
    const uint32_t v = two_ghz_ofdm(e->channel_flags)
                           ? (((uint32_t)(-d) << 6) & 0xFC0) | (((uint32_t)(-s) << 18) & 0xFC0000)
                           : 0;
    KH_REG_WRITE(kh, REG_PHY_994C, v);
}

// Lowest byte first, independent of host byte order and of the array's alignment: 01 02 03 04
// becomes 0x04030201.
uint32_t u32_of(const uint8_t* b) { return (uint32_t)b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24; }

/* The full reset after the validation (steps 10-51); the status to report
   on failure in *status. */
bool full_reset(kel_hal* kh, uint32_t opmode, kel_channel* chan, kel_hal_chan_entry* work, kel_hal_chan_entry* entry,
                bool chan_change, uint32_t saved_dcu, uint32_t* status)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const kel_hal_legacy_eeprom& ee = k->kh_eeImage;

    // From here to the GPIO reads, settings that must outlive the chip reset are picked up; they
    // have to be read before kr7100ChipReset and are written back after the tables. A zero antenna
    // or RSSI threshold reading is replaced by a default, so zero is not carried over.
    uint32_t def_ant = KH_REG_READ(kh, REG_DEF_ANT);
    if (def_ant == 0)
        def_ant = 0x781;
    uint32_t rssi_thr = KH_REG_READ(kh, REG_RSSI_THR);
    if (rssi_thr == 0)
        rssi_thr = 1;
    const uint32_t sta_bits = KH_REG_READ(kh, REG_STA_ID1) & 0x2200000;
    const uint32_t pcicfg_bits = KH_REG_READ(kh, REG_PCICFG) & 0xFE0060;
    const uint32_t gpio_cr = KH_REG_READ(kh, REG_GPIO_CR);
    const uint32_t gpio_do = KH_REG_READ(kh, REG_GPIO_DO);

    // Taken before the chip reset and matched by kr7100SetupClock near the end, once the chip is
    // programmed again. The RF gain call that follows also belongs here, since it collects a
    // pending probe that the reset would otherwise cut off.
    kr7100RestoreClock(kh, opmode);
    (void)kr7100GetRfgain(kh);

    if (!kr7100ChipReset(kh, work)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: chip reset failed\n", "kr7100Reset");
        *status = KH_STATUS_RESET_FAILED;
        return false;
    }
    KH_REG_WRITE(kh, REG_DEF_ANT, def_ant);

    mode_sel m;
    // A mode without a table column fails only here, after the chip has been reset, so the chip is
    // then left without its tables.
    if (!select_mode(work->channel_flags, &m)) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel flags 0x%x\n", "kr7100Reset", work->channel_flags);
        *status = KH_STATUS_NOT_HANDLED;
        return false;
    }
    KH_REG_WRITE(kh, REG_PHY_CTL, 7);
    // chan_change goes in as keep_beacon_timers, so a channel change does not overwrite the beacon
    // timers with table values. The returned write count is handed to the radio's writeRegs, which
    // continues the numbering instead of starting again at 0.
    uint32_t writes = kr7100WriteFamilyTables(kh, m.modes, chan_change, 0);
    if (k->kh_rfBackend.writeRegs)
        (void)k->kh_rfBackend.writeRegs(kh, m.modes, m.freq, writes);

    if (work->channel_flags & (CHANNEL_HALF | CHANNEL_QUARTER))
        kr7100SetIFSTiming(kh, chan);

    // These writes come after the tables on purpose, since a table row for the same register would
    // otherwise replace them. Revision 0x43 and above takes both this block and the next one.
    if (kh->kh_phy_rev >= 0x42) {
        KH_REG_WRITE(kh, REG_PHY_982C, 0x2A002);
        set_cck_ofdm_delta(kh, work);
        rmw(kh, REG_A228, 1u << 9, 0);
        rmw(kh, REG_A228, 0x7Fu << 10, 2u << 10);
        KH_REG_WRITE(kh, REG_8060, 0xF);
    }
    if (kh->kh_phy_rev >= 0x43)
        KH_REG_WRITE(kh, REG_A254, 0);
    KH_REG_WRITE(kh, REG_PHY_9878, 0xE);

    if (kr7100ChipGroup(kh) == 1 || kh->kh_mac_version == 15) {
        // 2462 and 2467 MHz need 0 here and every other channel 1. The register is written only
        // when it differs.
        const uint32_t want = (work->channel == 2462 || work->channel == 2467) ? 0 : 1;
        if (KH_REG_READ(kh, REG_A24C) != want)
            KH_REG_WRITE(kh, REG_A24C, want);
    }

    uint16_t xpd_gains[2] = {0, 0};
    // The power setup has to run before setRfRegs, because the xpd_gains array passed to it here
    // is the one the radio banks are then built from.
    if (!kr7100SetTransmitPower(kh, work, xpd_gains, 63, 0, 0)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: error init'ing transmit power\n", "kr7100Reset");
        *status = KH_STATUS_RESET_FAILED;
        return false;
    }
    // A radio backend without setRfRegs counts as a failure, whereas a missing writeRegs above is
    // simply skipped.
    if (!k->kh_rfBackend.setRfRegs || !k->kh_rfBackend.setRfRegs(kh, work, m.modes, xpd_gains)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: kr7100SetRfRegs failed\n", "kr7100Reset");
        *status = KH_STATUS_RESET_FAILED;
        return false;
    }
    // work already has an 11b channel turned into OFDM on MAC 14 and 15, so those channels come
    // through here as well.
    if (work->channel_flags & CHANNEL_OFDM) {
        if (spur_wanted(kh))
            kr7100SetSpurMitigation(kh, work);
        kr7100SetDeltaSlope(kh, chan);
    }
    if (!kr7100SetBoardValues(kh, work)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: error setting board options\n", "kr7100Reset");
        *status = KH_STATUS_RESET_FAILED;
        return false;
    }

    // The value was read by kr7100Reset before the chip reset; reading it at this point would
    // return what the reset and the tables left.
    KH_REG_WRITE(kh, REG_DCU_GBL, saved_dcu);
    KH_REG_WRITE(kh, REG_STA_ID0, u32_of(k->kh_macAddr));
    // The top two address bytes share this register with mode bits, so the bits kept from before
    // the reset, bit 23 and the configured defaults are merged into one write.
    KH_REG_WRITE(kh, REG_STA_ID1, k->kh_macAddr[4] | (uint32_t)k->kh_macAddr[5] << 8 | sta_bits | (1u << 23) |
                                      k->kh_staId1Defaults);
    // Must follow the write above: kr7100SetOperatingMode reads this register back and changes its
    // mode bits, and a later plain write would drop them.
    kr7100SetOperatingMode(kh, opmode);
    KH_REG_WRITE(kh, REG_BSSMSK0, u32_of(k->kh_bssidMask));
    KH_REG_WRITE(kh, REG_BSSMSK1, k->kh_bssidMask[4] | (uint32_t)k->kh_bssidMask[5] << 8);
    KH_REG_WRITE(kh, REG_PCICFG, KH_REG_READ(kh, REG_PCICFG) | pcicfg_bits);
    KH_REG_WRITE(kh, REG_GPIO_CR, gpio_cr);
    KH_REG_WRITE(kh, REG_GPIO_DO, gpio_do);
    KH_REG_WRITE(kh, REG_RSSI_THR, rssi_thr);
    KH_REG_WRITE(kh, REG_BSS_ID0, u32_of(k->kh_bssid));
    // The association id is cut to 14 bits and sits above the last two BSSID bytes, so association
    // and BSSID both survive the reset from the driver's copies.
    KH_REG_WRITE(kh, REG_BSS_ID1, k->kh_bssid[4] | (uint32_t)k->kh_bssid[5] << 8 |
                                      (uint32_t)(k->kh_assocId & 0x3FFF) << 16);

    KH_REG_WRITE(kh, REG_ISR, 0xFFFFFFFF);
    *entry = *work;
    // The synthesiser is given the list entry rather than the working copy, which is why the copy
    // is stored into the entry just before. A backend without setChannel fails the reset.
    if (!k->kh_rfBackend.setChannel || !k->kh_rfBackend.setChannel(kh, entry)) {
        *status = KH_STATUS_RESET_FAILED;
        return false;
    }
    kr7100SetCoverageClass(kh, k->kh_coverageClass, 1);
    kr7100SetRateDurations(kh, chan);

    const uint32_t major = (kh->kh_analog_5ghz_rev >> 4) & 0xF;
    const uint32_t cur_flags = kh->kh_curchan ? kh->kh_curchan->channel_flags : 0;
    // Applies only to radio majors 3 to 6. The width is taken from kh_curchan, not from work, and
    // having no current channel counts as full width.
    if (major >= 3 && major <= 6 && (cur_flags & (CHANNEL_HALF | CHANNEL_QUARTER)))
        rmw(kh, REG_PHY_9824, 0xF, (cur_flags & CHANNEL_HALF) ? 12 : 13);

    /* PHY activation, then the settling time of the receive chain. */
    const uint32_t d = phy_delay(kh, work->channel_flags);
    KH_REG_WRITE(kh, REG_PHY_ACTIVE, 1);
    // Narrow channels stretch the delay but not the fixed 100 us. A register reading of 1000 on
    // OFDM gives d = 100, so the wait is 200 us at full width, 300 at half and 500 at quarter.
    stall((work->channel_flags & CHANNEL_HALF) ? 2 * d + 100 : (work->channel_flags & CHANNEL_QUARTER) ? 4 * d + 100
                                                                                                    : d + 100);
    // The register is borrowed for the poll and put back whether or not bit 4 clears. The poll
    // gives up after 20 rounds of 200 us, about 4 ms, and the reset goes on regardless.
    const uint32_t saved_9808 = KH_REG_READ(kh, REG_PHY_9808);
    KH_REG_WRITE(kh, REG_PHY_9808, 0x3800);
    for (int i = 0; i < 20; i++) {
        if (!(KH_REG_READ(kh, REG_PHY_9C24) & 0x10))
            break;
        stall(200);
    }
    KH_REG_WRITE(kh, REG_PHY_9808, saved_9808);

    // Bit 0 starts the offset calibration, whose end is awaited further down, so the queue and
    // interrupt setup runs while it works.
    rmw(kh, REG_PHY_AGC, 0, 3);
    // The IQ calibration is not started for 11b, nor when its state is 2; both leave state 0.
    // Otherwise it is started and state 1 records that it is running.
    if ((work->channel_flags & MODE_MASK) == CHANNEL_B || k->kh_iqCalState == 2) {
        k->kh_iqCalState = 0;
    } else {
        rmw(kh, REG_PHY_TIMING5, 0, 0xFu << 12);
        rmw(kh, REG_PHY_TIMING5, 0, 1u << 16);
        k->kh_iqCalState = 1;
    }
    kr7100SetCompRegs(kh);

    // Ties each DCU to the queue of the same number: DCU 3 has its mask at 0x100C and gets 8.
    for (uint32_t i = 0; i < KR7100_NUM_TX_QUEUES; i++)
        KH_REG_WRITE(kh, REG_QCU_MASK + 4 * i, 1u << i);
    (void)InterlockedAnd(&k->kh_txIntrPending, 0);
    // Bounded by the reported queue count and by the array size, whichever is smaller.
    for (uint32_t q = 0; q < kh->kh_caps.kh_num_tx_queues && q < KR7100_NUM_TX_QUEUES; q++)
        (void)kr7100ResetTxQueue(kh, q);

    // kh_imask mirrors the register, so the two are set together. An access point gets 0x81965,
    // the other modes 0x80965.
    k->kh_imask = IMASK_DEFAULT | (opmode == HAL_M_HOSTAP ? IMASK_AP : 0);
    KH_REG_WRITE(kh, REG_IMR, k->kh_imask);
    rmw(kh, REG_IMR_S2, 0, 7u << 16);
    if (kh->kh_rfkill_enabled)
        kr7100EnableRfKill(kh);

    // A timeout is only logged; the channel stays usable as far as this function is concerned and
    // the reset still succeeds.
    if (!kel_hal_wait(kh, REG_PHY_AGC, 1, 0, 100000))
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE,
                            "%s: offset calibration failed to complete in 1ms; noisy environment?\n", "kr7100Reset");

    kr7100SetupClock(kh, opmode);
    rmw(kh, REG_BEACON, (1u << 23) | (1u << 24), 0);
    const uint32_t mac = kh->kh_mac_version;
    if (mac > 5 || (mac == 5 && kh->kh_mac_rev > 7)) {
        KH_REG_WRITE(kh, REG_8118, 0x100AA);
        KH_REG_WRITE(kh, REG_811C, 0x3210);
    }
    KH_REG_WRITE(kh, REG_8108, 0x52);

    /* Power ceiling of ACK, CTS and chirp frames. */
    int32_t p = (int32_t)(k->kh_tpcRegister & 0x3F);
    if (p > work->max_tx_power)
        p = work->max_tx_power;
    const bool five = (work->channel_flags & CHANNEL_5GHZ) != 0;
    const int8_t gain = kr7100Ee::antennaGainMax(ee, five ? 0 : 1);
    const int32_t r = kel_hal_get_antenna_reduction(kh, chan, (uint8_t)gain);
    // The regulatory limit counts in units twice as large as the other terms, hence the doubling
    // before the antenna reduction comes off. With a register setting of 63, a channel maximum of
    // 40, a regulatory limit of 17 and no reduction, p ends at 34 and the register gets 0x222222,
    // the same ceiling for all three frame kinds.
    if (2 * work->max_reg_tx_power - r < p)
        p = 2 * work->max_reg_tx_power - r;
    const uint32_t pw = (uint32_t)p & 0x3F;
    KH_REG_WRITE(kh, REG_TPC, pw | pw << 8 | pw << 16);

    if (k->kh_miscMode)
        KH_REG_WRITE(kh, REG_MISC_MODE, k->kh_miscMode);
    // Slot time and ACK timeout go back through their setters, but only if someone has set them;
    // the unset marker leaves what the reset and coverage class put there.
    if (k->kh_slotTime != KR7100_TIMING_UNSET)
        (void)kr7100SetSlotTime(kh, (uint32_t)k->kh_slotTime);
    if (k->kh_ackTimeout != KR7100_TIMING_UNSET)
        (void)kr7100SetAckTimeout(kh, (uint32_t)k->kh_ackTimeout);
    // A stored diagnostic value replaces the register's content, zero meaning none stored; bit 5
    // is set in either case.
    KH_REG_WRITE(kh, REG_DIAG, (k->kh_diagReg ? k->kh_diagReg : KH_REG_READ(kh, REG_DIAG)) | 0x20);

    // Reached only after the last failure return, so a failed reset leaves the previous operating
    // mode on record.
    kh->kh_opmode = opmode;
    k->kh_txTrigLevel = (uint16_t)((KH_REG_READ(kh, REG_TXCFG) >> 4) & 0x3F);
    // Only a channel change restarts transmit DMA here and hands the resulting flags back through
    // chan.
    if (chan_change) {
        clear_unless_kept(&work->priv_flags);
        chan->channel_flags = work->channel_flags;
        chan->priv_flags = work->priv_flags;
        kr7100SelectStartTxDma(kh, 1);
    }
    return true;
}

}  // namespace

// The MAC test comes first, so MAC 9 or 10 is group 1 whatever its radio major. kr7100ChipReset
// works out the same grouping on its own to pick clock and PHY mode; a change to one has to be
// made in the other.
uint32_t kr7100ChipGroup(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    const uint32_t major = (kh->kh_analog_5ghz_rev >> 4) & 0xF;
    if (mac == 9 || mac == 10)
        return 1;
    if ((major >= 3 && major <= 6) || mac == 7 || mac == 11 || mac == 14 || mac == 15)
        return 2;
    return 3;
}

bool kr7100Reset(kel_hal* kh, uint32_t opmode, kel_channel* chan, uint32_t, uint8_t, uint8_t, uint32_t,
                 bool chan_change, uint32_t* status, bool)
{
    // The flags are checked before the chip is touched, then the chip is woken and the channel
    // looked up in the list. From there the work runs on two copies, one of the list entry and one
    // of the caller's channel; either the fast change succeeds and returns directly, or full_reset
    // runs and the done label writes the copies back.
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    if (!chan)
        return false;
    const uint32_t f = chan->channel_flags;
    auto fail = [status](uint32_t s) {
        if (status)
            *status = s;
        return false;
    };
    // The two negations are equal when both bands are marked or neither is, so exactly one band
    // passes. The OFDM and CCK test below works the same way.
    if (!(f & CHANNEL_2GHZ) == !(f & CHANNEL_5GHZ)) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; not marked as 2GHz or 5GHz\n",
                            __func__, chan->channel, f);
        return fail(KH_STATUS_NOT_HANDLED);
    }
    if (!(f & CHANNEL_OFDM) == !(f & CHANNEL_CCK)) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; not marked as OFDM or CCK\n",
                            __func__, chan->channel, f);
        return fail(KH_STATUS_NOT_HANDLED);
    }
    if (!kr7100SetPowerMode(kh, KR7100_PM_AWAKE, true))
        return false;
    kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    if (!entry) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; no mapping\n", __func__,
                            chan->channel, f);
        return fail(KH_STATUS_NOT_HANDLED);
    }
    kel_hal_chan_entry work = *entry;
    kel_channel copy = *chan;
    bool ok = false;
    uint32_t st = KH_OK;
    uint32_t saved_dcu = 0;

    /* MAC 14 and 15 run 11b as 11g; the caller's channel keeps its marking. */
    const uint32_t mac = kh->kh_mac_version;
    const bool cck_as_ofdm = (mac == 14 || mac == 15) && (f & CHANNEL_CCK);
    // The swap is applied to both copies, since full_reset reads its flags from either, and undone
    // at done on the success and failure paths alike.
    auto swap_cck = [](uint32_t* flags) { *flags = (*flags & ~CHANNEL_CCK) | CHANNEL_OFDM; };
    auto undo_cck = [](uint32_t* flags) { *flags = (*flags & ~CHANNEL_OFDM) | CHANNEL_CCK; };

    if (opmode != HAL_M_IBSS && opmode != HAL_M_STA && opmode != HAL_M_HOSTAP && opmode != HAL_M_MONITOR) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: invalid operating mode %u\n", __func__, opmode);
        st = KH_STATUS_NOT_HANDLED;
        goto done;
    }
    if (cck_as_ofdm) {
        swap_cck(&work.channel_flags);
        swap_cck(&copy.channel_flags);
    }

    // Read ahead of the chip reset, which full_reset carries out, and written back there.
    saved_dcu = KH_REG_READ(kh, REG_DCU_GBL);

    if (chan_change) {
        // Collects the noise floor for the channel being left, while the radio is still tuned to
        // it.
        if (kh->kh_curchan)
            (void)kr7100GetNf(kh, kh->kh_curchan);
        if (k->kh_aniFlags & 1)
            kr7100AniReset(kh, false);
    }

    {
        // The block keeps these initialised locals out of scope at done; C++ forbids the goto
        // above from jumping past them otherwise.
        const kel_hal_chan_entry* cur = kh->kh_curchan;
        // The fast path needs a real move to another frequency within the same mode, on a chip
        // that has not slept since its last reset. It covers MAC 9 to 11 while the CCK swap covers
        // 14 and 15, so its early return has no swap to undo.
        const bool fast = (mac == 9 || mac == 10 || mac == 11) && chan_change && !k->kh_chipSlept && cur &&
                          cur->channel != copy.channel &&
                          (copy.channel_flags & MODE_MASK) == (cur->channel_flags & MODE_MASK);
        // A false result is not an error: control falls through to the full reset.
        if (fast && kr7100ChannelChange(kh, &copy)) {
            clear_unless_kept(&entry->priv_flags);
            chan->channel_flags = entry->channel_flags;
            chan->priv_flags = entry->priv_flags;
            return true;
        }
    }

    ok = full_reset(kh, opmode, &copy, &work, entry, chan_change, saved_dcu, &st);

done:
    if (cck_as_ofdm) {
        // Also reached from the operating mode check before any swap was made; the caller's
        // channel then already has CCK without OFDM, so undoing changes nothing in it.
        undo_cck(&work.channel_flags);
        undo_cck(&copy.channel_flags);
    }
    copy.channel_flags = work.channel_flags;
    copy.priv_flags = work.priv_flags;
    *chan = copy;
    *entry = work;
    if (!ok)
        return fail(st);
    // Stamps the arrival time on the new channel after everything else has succeeded.
    if (chan_change && kh->kh_curchan) {
        kh->kh_curchan->tsf_at_entry = kr7100GetTsf64(kh);
        kh->kh_curchan->tsf_saved = 0;
    }
    return true;
}

bool kr7100ChannelChange(kel_hal* kh, const kel_channel* chan)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    // Frames still queued would go out on the wrong channel, so any pending queue refuses the
    // change before a register is written.
    for (uint32_t q = 0; q < kh->kh_caps.kh_num_tx_queues && q < KR7100_NUM_TX_QUEUES; q++)
        if (kr7100NumTxPending(kh, q))
            return false;

    KH_REG_WRITE(kh, REG_RFBUS_REQ, 1);
    bool granted = false;
    // Waits at most 100 rounds of 5 us, about 500 us, for the baseband to give up the RF bus; the
    // synthesiser is not touched without the grant.
    for (int i = 0; i < 100; i++) {
        if (KH_REG_READ(kh, REG_RFBUS_GRANT)) {
            granted = true;
            break;
        }
        OS_DELAY(5);
    }
    if (!granted)
        return false;
    if (!entry || !k->kh_rfBackend.setChannel || !k->kh_rfBackend.setChannel(kh, entry))
        return false;
    // The synthesiser and receive chain settle while the bus is still held, without the half and
    // quarter scaling of the full reset.
    stall(phy_delay(kh, chan->channel_flags) + 100);
    uint16_t scratch[2] = {0, 0};
    if (!kr7100SetTransmitPower(kh, entry, scratch, 63, 0, 0)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: error init'ing transmit power\n", __func__);
        return false;
    }
    // The bus is handed back only once channel and transmit power are both in place.
    KH_REG_WRITE(kh, REG_RFBUS_REQ, 0);
    if (chan->channel_flags & CHANNEL_OFDM) {
        if (spur_wanted(kh) && (chan->channel_flags & MODE_MASK) != CHANNEL_B)
            kr7100SetSpurMitigation(kh, entry);
        kr7100SetDeltaSlope(kh, chan);
    }
    // Sets bit 1 alone. The full reset also sets bit 0 and waits for it; nothing is awaited here.
    rmw(kh, REG_PHY_AGC, 0, 2);
    return true;
}

void kr7100SetIFSTiming(kel_hal* kh, const kel_channel* chan)
{
    // The full reset calls this for half and quarter channels only, so anything that is not half
    // gets the quarter values. Bits 7 to 13 of 0x801C are kept and the rest rebuilt: with those
    // bits zero, half gives 0x1F9B0013 and quarter 0x1FB60009.
    const bool half = (chan->channel_flags & CHANNEL_HALF) != 0;
    const uint32_t ifs = KH_REG_READ(kh, 0x801C) & 0x3F80;
    KH_REG_WRITE(kh, 0x801C, half ? ifs | 0x13 | 0x1B0000 | 0x1F800000 : ifs | 0x9 | 0x360000 | 0x1F800000);
    KH_REG_WRITE(kh, 0x1070, half ? 0x104 : 0xD2);
    KH_REG_WRITE(kh, 0x10B0, half ? 0xDAC : 0xD48);
    rmw(kh, 0x10F0, 0x3FFu << 10, (half ? 20u : 10u) << 10);
}

void kr7100SetDeltaSlope(kel_hal* kh, const kel_channel* chan)
{
    // Splits scale / channel into a 15-bit mantissa and an exponent. For 5180 at full width, coef
    // is 323884 with its top bit at 18, so exponent is 20, the rounded mantissa is (323884 + 8) >>
    // 4 = 20243 and the exponent field gets 4. Half and quarter width shrink the scale, turbo
    // doubles it and still fits 32 bits.
    uint32_t scale = 0x64000000;
    const uint32_t f = chan->channel_flags;
    if (f & CHANNEL_TURBO)
        scale *= 2;
    else if (f & CHANNEL_HALF)
        scale /= 2;
    else if (f & CHANNEL_QUARTER)
        scale /= 4;
    const uint32_t coef = chan->channel ? scale / chan->channel : 0;
    uint32_t e = 0;
    for (int b = 31; b > 0; b--)
        if (coef & (1u << b)) {
            e = (uint32_t)b;
            break;
        }
    // The shifts below need the top bit of coef at 15 or higher. The added term is half of the
    // last unit kept, which turns the truncating shift into rounding.
    const uint32_t exponent = 38 - e;
    const uint32_t mantissa = (coef + (1u << (23 - exponent))) >> (24 - exponent);
    rmw(kh, REG_PHY_TIMING3, 0xFFFE0000u, (mantissa & 0x7FFF) << 17);
    rmw(kh, REG_PHY_TIMING3, 0xFu << 13, ((exponent - 16) & 0xF) << 13);
}

void kr7100SetCompRegs(kel_hal* kh)
{
    // Chips that do not report capability 12 are left untouched.
    if (kel_hal_get_capability(kh, 12, 0, nullptr) != KH_CAP_YES)
        return;
    KH_REG_WRITE(kh, 0x0420, 1);
    KH_REG_WRITE(kh, 0x0600, 0);
    rmw(kh, 0x0600, 0, 8);
    KH_REG_WRITE(kh, 0x0604, 0x100201);
    KH_REG_WRITE(kh, 0x0620, 0);
    // Clears 128 entries through an index and data pair, so the index must be written before each
    // zero.
    for (uint32_t i = 0; i < 128; i++) {
        KH_REG_WRITE(kh, 0x0400, i);
        KH_REG_WRITE(kh, 0x0404, 0);
    }
}

void kr7100SetRateDurations(kel_hal* kh, const kel_channel* chan)
{
    // Fills, per rate code, the airtime of a 14-byte frame, the size of an ACK or CTS, sent at
    // that rate's control rate. Half width is tested before quarter and turbo, and a missing table
    // skips its own part only.
    const uint32_t f = chan->channel_flags;
    const uint32_t mode = (f & CHANNEL_HALF)      ? KR7100_MODE_11A_HALF
                          : (f & CHANNEL_QUARTER) ? KR7100_MODE_11A_QUARTER
                          : (f & CHANNEL_TURBO)   ? KH_MODE_TURBO
                                                  : KR7100_MODE_0100;
    const kel_hal_rate_table* rt = kr7100GetRateTable(kh, mode);
    if (rt)
        for (uint32_t i = 0; i < rt->rate_count; i++) {
            const kel_hal_rate_entry& r = rt->info[i];
            KH_REG_WRITE(kh, REG_ACK_DUR + 4 * r.rate_code,
                         kel_hal_computetxtime(kh, rt, 14, r.control_rate, false));
        }
    // Turbo has no CCK rates, so the second pass is left out.
    if (f & CHANNEL_TURBO)
        return;
    rt = kr7100GetRateTable(kh, KH_MODE_11G);
    if (!rt)
        return;
    for (uint32_t i = 0; i < rt->rate_count; i++) {
        const kel_hal_rate_entry& r = rt->info[i];
        // Only the CCK rows are taken from the 11g table, as the OFDM rates were written in the
        // first pass.
        if (r.phy != KH_PHY_CCK)
            continue;
        KH_REG_WRITE(kh, REG_ACK_DUR + 4 * r.rate_code, kel_hal_computetxtime(kh, rt, 14, r.control_rate, false));
        // short_preamble is an offset to the rate code, and zero means there is no short form.
        // Code 0x1A with offset 4 fills 0x8768 for the long preamble and 0x8778 for the short one.
        if (r.short_preamble)
            KH_REG_WRITE(kh, REG_ACK_DUR + 4 * (r.rate_code + r.short_preamble),
                         kel_hal_computetxtime(kh, rt, 14, r.control_rate, true));
    }
}
