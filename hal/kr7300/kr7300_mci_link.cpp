// kr7300 MCI link control: the initial state the attach gives the combo
// chips, set-up and reset of the interface around chip resets, muting and
// shutting Bluetooth out, the interrupt masks, the Bluetooth-state
// synchronisation and calibration wait, and the state operations the device
// layer multiplexes through slot 234.
#include "hal/kr7300/kr7300_aic.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_reg.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7300_reg;

namespace {

// The Bluetooth version also starts at these values, until operation 15 stores what Bluetooth
// reported.
constexpr uint32_t KR7300_WLAN_COEX_VERSION_MAJOR = 3;
constexpr uint32_t KR7300_WLAN_COEX_VERSION_MINOR = 0;
constexpr int32_t KR7300_SYS_WAKING_TIMEOUT_US = 500;
constexpr int32_t KR7300_LNA_REPLY_TIMEOUT_US = 150;
// Budget of kr7300_wait_bt_cal_done: at 10 us a step, 2500 steps before it gives up.
constexpr uint32_t KR7300_BT_CAL_TIMEOUT_US = 25000;
// Least distance between two receive recoveries, in TSF microseconds (100 ms).
constexpr uint32_t KR7300_RECOVER_RX_MIN_US = 100000;
constexpr uint32_t KR7300_MORVATH_R0_RESET_DELAY_US = 252;

/* 0x18AC values of the MCI reset. */
constexpr uint32_t KR_MCI_COEX_CTRL_TESSELIN_ARCH1 = 0x29B;
constexpr uint32_t KR_MCI_COEX_CTRL_TESSELIN = 0x303;
constexpr uint32_t KR_MCI_COEX_CTRL_OTHER = 0x71B;
constexpr uint32_t KR_MCI_MSG_ATTR_RESET = 0xE8010000;
constexpr uint32_t KR_MCI_MSG_ATTR_MUTED = 0xFFFF0000;

/* Registers operation 34 switches together. 0x83D0 (bit 22) is left out:
   it is the second TSF's low word, and a read-modify-write of a running
   clock moves it by 2^22 microseconds. */
constexpr uint32_t KR_MODE_REG_A = 0x8344;   // bit 26
constexpr uint32_t KR_MODE_REG_C = 0x8004;   // bit 18


// bit is a position from 0 to 31, not a mask.
void set_bit(kel_hal* kh, uint32_t reg, uint32_t bit, bool on) { field(kh, reg, bit, 1, on ? 1 : 0); }

// The flag is only read here, so it stays due unless the send itself settles it. func is the
// caller's name, for the print.
void send_unhalt_if_due(kel_hal* kh, const char* func)
{
    if (kr7300_mci_of(kh)->flags & KR7300_MCI_FLAG_UNHALT_DUE) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: UNHALT BT GPM\n", func);
        kr7300_mci_send_coex_halt_bt_gpm(kh, false, true);
    }
}

// Rebuilds the link after a receive failure, at most once per 100 ms. The unsigned difference
// survives a wrap of the 32-bit clock: a last recovery at 0xFFFF0000 and a clock of 0x00010000
// give 0x20000, or 131072 us, so the recovery runs. A difference of exactly 100000 us is still
// refused.
uint32_t recover_rx(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    const uint32_t tsf = kr7300_get_tsf32(kh);
    const uint32_t diff = tsf - mci->last_recovery_tsf;
    if (diff <= KR7300_RECOVER_RX_MIN_US) {
        KR7300_COEX_PRINT(kh, "(MCI) ignore RECOVER_RX, recovery_tsf32_diff %d ms\n", (int)(diff / 1000));
        return 0;
    }
    // Stamped only when a recovery is accepted, so a stream of refused requests cannot push the
    // next one further away.
    mci->last_recovery_tsf = tsf;
    KR7300_COEX_PRINT(kh, "(MCI) hal RECOVER_RX\n");
    kr7300_mci_prep_interface(kh);
    mci->flags |= KR7300_MCI_FLAG_QUERY_DUE | KR7300_MCI_FLAG_FLUSH;
    kr7300_mci_send_coex_wlan_channels(kh, true);
    kr7300_mci_2g5g_switch(kh, false);
    return 0;
}

// Stores a new channel map and sends it. A null map sends the stored one again; a map equal to the
// stored one sends nothing. Word 0 and the low half of word 1 do not count: against the attach
// defaults, words 1 to 3 of 0xFFFF0000, 0xFFFFFFFF and 0x7FFFFFFF are equal.
uint32_t set_channel_map(kel_hal* kh, const uint32_t* map)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    if (map) {
        /* Bytes 4-5 are the message's type and opcode, not the map. */
        if ((map[1] >> 16) == (mci->wlan_channels[1] >> 16) && map[2] == mci->wlan_channels[2] &&
            map[3] == mci->wlan_channels[3])
            return 0;
        for (uint32_t i = 0; i < 4; i++)
            mci->wlan_channels[i] = map[i];
    }
    // Set before the send, so that whatever the send records about its outcome is not overwritten
    // here.
    mci->wlan_channels_pending = 1;
    kr7300_mci_send_coex_wlan_channels(kh, true);
    return 0;
}

// Values 0 and 1 are kept as the mode word; 2 and 3 switch the two register bits off and on, but
// only while the mode word is 1. Storing 1 leaves the registers as they are. While the mode word
// is not 1, every value, even 3, clears both bits.
void set_mode_word(kel_hal* kh, uint32_t value)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    if (value == 0 || value == 1)
        mci->mode_word = value;
    bool on;
    if (mci->mode_word != 1)
        on = false;
    else if (value == 3)
        on = true;
    else if (value == 2)
        on = false;
    else
        return;
    set_bit(kh, KR_MODE_REG_A, 26, on);
    set_bit(kh, KR_MODE_REG_C, 18, on);
}

void query_bt_debug(kel_hal* kh)
{
    KR7300_COEX_PRINT(kh, "(MCI) QUERY_BT_DEBUG\n");
    kr7300_mci_send_coex_status_query(kh, true, 4);
    OS_DELAY(10);
    // The flags are only read, so the value of 0 passed along changes nothing at Bluetooth.
    if (kr7300_mci_is_new_chip(kh))
        kr7300_mci_send_coex_bt_flags(kh, true, KR7300_BT_FLAGS_READ, 0);
}

// One byte for each priority, lowest first: 0x00332211 stores 0x11, 0x22 and 0x33. The top byte is
// ignored.
void set_stomp_priorities(kel_hal* kh, uint32_t value)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    if (!kr7300_is_morvath_or_tesselin(kh))
        return;
    for (uint32_t i = 0; i < 3; i++)
        mci->stomp_priority[i] = (uint8_t)(value >> (8 * i));
}

}  // namespace

/* ---- attach, set-up, detach -------------------------------------------------------------- */

void kr7300_mci_attach_defaults(kel_hal* kh)
{
    if (!kr7300_is_morvath_or_tesselin(kh))
        return;
    kh->kh_bt_coex_set_weights = kr7300_mci_bt_coex_choose_weights;
    kh->kh_bt_coex_disable = kr7300_mci_bt_coex_disable;
    kh->kh_bt_coex_enable = kr7300_mci_bt_coex_enable;

    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // Stays 0 until kr7300_mci_reset has programmed the interface; operation 0 reports it off
    // until then.
    mci->ready = 0;
    mci->bt_state = KR7300_BT_ASLEEP;
    mci->wlan_ver_major = KR7300_WLAN_COEX_VERSION_MAJOR;
    mci->wlan_ver_minor = KR7300_WLAN_COEX_VERSION_MINOR;
    mci->bt_ver_major = KR7300_WLAN_COEX_VERSION_MAJOR;
    mci->bt_ver_minor = KR7300_WLAN_COEX_VERSION_MINOR;
    mci->bt_ver_known = 0;
    mci->wlan_channels_pending = 0;
    mci->wlan_channels[0] = 0;
    // The map starts at byte 6, the upper half of word 1. With bit 31 of the last word clear, 16 +
    // 32 + 31 = 79 bits are set, one for each Bluetooth basic-rate channel.
    mci->wlan_channels[1] = 0xFFFFFFFF;
    mci->wlan_channels[2] = 0xFFFFFFFF;
    mci->wlan_channels[3] = 0x7FFFFFFF;
    // Everything starts as due: the band has to be announced, Bluetooth queried and its GPMs
    // released. The 2 GHz bit agrees with the reset that kr7300_mci_setup requests.
    mci->flags = KR7300_MCI_FLAG_BAND_PENDING | KR7300_MCI_FLAG_IS_2G | KR7300_MCI_FLAG_QUERY_DUE |
                 KR7300_MCI_FLAG_UNHALT_DUE;
    mci->wlan_cal_seq = 0;
    mci->wlan_cal_done = 0;
}

// Records the buffers and brings the interface up. The addresses must be stored before the reset,
// which programs them into the chip. The schedule buffer's virtual address comes from the physical
// distance: a ring at 0x10000 and a schedule at 0x11000 put it at gpm_va + 0x1000, so both must
// lie in one contiguous mapping.
void kr7300_mci_setup(kel_hal* kh, uint32_t gpm_pa, void* gpm_va, uint16_t gpm_len, uint32_t sched_pa)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    kr7300_coex_block* coex = &kr7300_from_hal(kh)->kh_coex;
    mci->gpm_pa = gpm_pa;
    mci->gpm_va = static_cast<uint8_t*>(gpm_va);
    mci->gpm_len = gpm_len;
    mci->sched_pa = sched_pa;
    /* The schedule buffer follows the ring in the same allocation. */
    mci->sched_va = reinterpret_cast<uint8_t*>(reinterpret_cast<intptr_t>(gpm_va) +
                                               (intptr_t)((int64_t)sched_pa - (int64_t)gpm_pa));
    mci->gpm_idx = 0;

    coex->quiet_ack = (kr7300_mci_config(kh) & KR7300_MCICFG_QUIET_ACK_OFF) ? 0 : 1;
    coex->isolation = 15;
    mci->mode_word = 0;
    // Arrangement 1 overrides the configuration: quiet ACK is off even when its off bit is clear.
    if (kr7300_mci_ant_arch(kh) == 1) {
        coex->quiet_ack = 0;
        coex->isolation = 5;
    }
    /* Before the reset, so the counters its set-up turns on stay on. */
    if (kr7300_is_tesselin(kh))
        kr7300_mci_stat_init(kh);
    // First bring-up: interrupts on, 2 GHz assumed, and Bluetooth muted as after a full sleep.
    kr7300_mci_reset(kh, true, true, true);
}

void kr7300_mci_detach(kel_hal* kh)
{
    // Clears the whole register, including enable bit 2, so operation 0 reports the interface off
    // from here on.
    wr(kh, KR_MCI_COEX_CTRL, 0);
    KR7300_COEX_PRINT(kh, "(MCI) kr7300_mci_detach\n");
    kr7300_mci_mask_interrupts(kh);
}

/* ---- reset, preparation, mute, shutdown ---------------------------------------------------- */

void kr7300_mci_reset(kel_hal* kh, bool en_int, bool is_2g, bool full_sleep)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    const uint32_t cfg = kr7300_mci_config(kh);
    KR7300_COEX_PRINT(kh, "(MCI) %s: full_sleep = %d, is_2g = %d\n", __func__, (int)full_sleep, (int)is_2g);
    if (mci->gpm_pa == 0 && mci->sched_pa == 0) {
        KR7300_COEX_PRINT(kh, "(MCI) GPM and SCHEDULE buffers not allocated\n");
        return;
    }
    // A chip that no longer answers gets no writes. The ready flag keeps its former value on this
    // path.
    if (rd(kh, KR_MCI_COEX_CTRL) == KH_REG_DEAD) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: ### It's deadbeef, quit mcireset()\n", __func__);
        return;
    }

    wr(kh, KR_MCI_GPM_ADDR, mci->gpm_pa);
    wr(kh, KR_MCI_GPM_LEN, mci->gpm_len);
    wr(kh, KR_MCI_SCHD_TABLE, mci->sched_pa);

    // None of the three base values contains bit 2, the MCI enable (0x71B ends in binary 1011), so
    // this write also turns the interface off while the rest is programmed. Morvath revision 0
    // ends up with 0x4000071B.
    uint32_t ctrl = KR_MCI_COEX_CTRL_OTHER;
    if (kr7300_is_tesselin(kh))
        ctrl = kr7300_mci_ant_arch(kh) == 1 ? KR_MCI_COEX_CTRL_TESSELIN_ARCH1 : KR_MCI_COEX_CTRL_TESSELIN;
    if (kr7300_is_morvath_r0(kh))
        ctrl |= 1u << 30;
    wr(kh, KR_MCI_COEX_CTRL, ctrl);
    if (kr7300_is_tesselin(kh))
        field(kh, KR_MCI_COEX_CTRL2, 19, 3, kr7300_mci_ant_arch(kh) == 1 ? 1 : 0);

    // Called on both paths, so that a reset to 5 GHz switches off what an earlier 2 GHz reset
    // switched on.
    kr7300_mci_osla_setup(kh, is_2g && kr7300_mci_is_new_chip(kh) && !(cfg & KR7300_MCICFG_NO_OSLA));

    if (kr7300_mci_is_new_chip(kh)) {
        set_bit(kh, KR_GLB_SWREG_DISCONT, 0, true);
        field(kh, KR_MCI_MISC, 0, 12, 0x14);
    }
    set_bit(kh, KR_MCI_COEX_CTRL2, 22, false);
    set_bit(kh, KR_PCU_MISC_MODE, 20, false);
    field(kh, KR_MCI_COEX_CTRL3, 0, 22, 0x3D090);

    // Mode 0 leaves the flag and these registers untouched. Mode 1 follows the coexistence flag; 2
    // and 3 are always on. The register writes below happen even when mode 1 finds the flag off.
    const uint32_t concur = kr7300_mci_concur_tx_mode(kh);
    if (concur) {
        bool on = true;
        if (concur == 1) {
            on = (kr7300_from_hal(kh)->kh_coex.flags & KR7300_COEX_CONCUR_TX) != 0;
            KR7300_COEX_PRINT(kh, "(MCI) concur_tx_en = %d\n", (int)on);
        }
        mci->flags = on ? mci->flags | KR7300_MCI_FLAG_CONCUR_TX : mci->flags & ~KR7300_MCI_FLAG_CONCUR_TX;
        set_bit(kh, KR_MCI_COEX_CTRL2, 25, false);
        field(kh, KR_MCI_COEX_CTRL2, 11, 8, 0x7F);
        set_bit(kh, KR_MCI_COEX_CTRL, 29, false);
        // Eight registers, 0x18C0 to 0x18C0 + 28 = 0x18DC, with the same limit in each byte.
        for (uint32_t i = 0; i < 8; i++)
            wr(kh, KR_MCI_CONCUR_TX_PWR0 + 4 * i, 0x7F7F7F7F);
    }

    // Configuration bits 12-13 go to bits 0-1: a word of 0x2000 gives 2.
    field(kh, KR_MCI_TX_CTRL, 0, 2, (cfg >> KR7300_MCICFG_TX_CTRL_SHIFT) & 3);
    set_bit(kh, KR_MCI_COEX_CTRL, 2, true);

    // Both reset pulses are built from this one read. With 0x400 read, the writes are 0x401,
    // 0x400, then 0x402, 0x400. A change made to the register by other code between the pulses
    // would be lost.
    const uint32_t v = rd(kh, KR_MCI_COMMAND2);
    wr(kh, KR_MCI_COMMAND2, v | 1);
    OS_DELAY(1);
    wr(kh, KR_MCI_COMMAND2, v & ~1u);

    // The mute runs after the enable and the first pulse, because its messages need a working
    // transmitter. The 100 us let them take effect before the second pulse.
    if (full_sleep) {
        kr7300_mci_mute_bt(kh);
        OS_DELAY(100);
    }

    // The ring pointer is checked before the pulse on bit 1, and the read index is set up afresh
    // after it.
    kr7300_mci_gpm_check_pointer(kh);
    wr(kh, KR_MCI_COMMAND2, (v & ~1u) | 2);
    OS_DELAY(1);
    wr(kh, KR_MCI_COMMAND2, v & ~3u);
    kr7300_mci_gpm_init_index(kh);

    // Replaces the attribute word the mute left behind.
    wr(kh, KR_MCI_MSG_ATTR, KR_MCI_MSG_ATTR_RESET);
    // The mute sets this bit for every arrangement; here it is cleared again where Bluetooth
    // shares the LNA.
    set_bit(kh, KR_MCI_TX_CTRL, 2, !kr7300_mci_shares_lna(kh));

    if (kr7300_mci_is_new_chip(kh))
        kr7300_mci_observation_set_up(kh);

    // Together with bit 2 of the control register this makes operation 0 report the interface on.
    mci->ready = 1;
    kr7300_mci_prep_interface(kh);
    if (kr7300_is_tesselin(kh))
        kr7300_mci_stat_setup(kh);
    // Last of the interrupt steps: the handshake above polls for its replies and acknowledges
    // them, so they should not reach the interrupt handler as well.
    if (en_int)
        kr7300_mci_unmask_interrupts(kh);
    if (mci->aic_normal)
        kr7300_aic_start_normal(kh);
}

// Runs the wake-up handshake: remote reset, wake request, then up to 500 us for SYS_WAKING.
// Bluetooth counts as asleep until that answer comes; without it the LNA steps are skipped and the
// state stays asleep. The interrupt enable is zero throughout and restored at the end, so callers
// keep the mask they had.
void kr7300_mci_prep_interface(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    mci->bt_state = KR7300_BT_ASLEEP;
    const uint32_t saved_en = rd(kh, KR_MCI_INT_EN);
    wr(kh, KR_MCI_INT_EN, 0);
    // Writing back the value read clears just the bits seen. A stale SYS_WAKING left here would
    // end the wait below before Bluetooth had answered the new request.
    wr(kh, KR_MCI_RX_RAW, rd(kh, KR_MCI_RX_RAW));
    wr(kh, KR_MCI_INT_RAW, rd(kh, KR_MCI_INT_RAW));

    KR7300_COEX_PRINT(kh, "(MCI) %s: Reset sequence start\n", __func__);
    KR7300_COEX_PRINT(kh, "(MCI) send REMOTE_RESET\n");
    kr7300_mci_send_remote_reset_msg(kh, true);
    if (kr7300_is_morvath_r0(kh))
        OS_DELAY(KR7300_MORVATH_R0_RESET_DELAY_US);

    KR7300_COEX_PRINT(kh, "(MCI) %s: Send REQ_WAKE to remote(BT)\n", __func__);
    kr7300_mci_send_req_wake(kh, true);

    if (kr7300_mci_wait_for_interrupt(kh, KR_MCI_RX_RAW, KR_MCI_RX_SYS_WAKING, KR7300_SYS_WAKING_TIMEOUT_US)) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: Saw SYS_WAKING from remote(BT)\n", __func__);
        mci->bt_state = KR7300_BT_AWAKE;
        if (kr7300_is_morvath_r0(kh))
            OS_DELAY(10);
        KR7300_COEX_PRINT(kh, "(MCI) %s: Send SW SYS_WAKING to remot(BT)\n", __func__);
        kr7300_mci_send_sys_waking(kh, true);
        OS_DELAY(10);

        // Clears 0x184C to 0x1858, then the low byte of 0x185C (0x184C + 16).
        for (uint32_t i = 0; i < 4; i++)
            wr(kh, KR_MCI_CPU_INT + 4 * i, 0xFFFFFFFF);
        wr(kh, KR_MCI_CPU_INT + 16, 0xFF);
        wr(kh, KR_MCI_RX_RAW, KR_MCI_RX_SYS_SLEEPING);
        // Bits 11 to 26; the lower interrupt bits are left alone.
        wr(kh, KR_MCI_INT_RAW, 0x7FFF800);

        const bool is_2g = (mci->flags & KR7300_MCI_FLAG_IS_2G) != 0;
        const bool lna_to_bt = is_2g && kr7300_mci_shares_lna(kh);
        // Revision 0 of Morvath gets the LNA transfer on either band; other chips only on 2 GHz
        // with a shared LNA.
        if (kr7300_is_morvath_r0(kh) || lna_to_bt) {
            KR7300_COEX_PRINT(kh, "(MCI) %s: Send LNA_TRANS to BT\n", __func__);
            kr7300_mci_send_lna_transfer(kh, true);
            OS_DELAY(5);
        }
        // While a band change is still pending, the transfer is sent but its reply is not awaited,
        // except on Morvath revision 0. A missing reply is only printed; Bluetooth still counts as
        // awake.
        if (kr7300_is_morvath_r0(kh) || (lna_to_bt && !(mci->flags & KR7300_MCI_FLAG_BAND_PENDING))) {
            if (kr7300_mci_wait_for_interrupt(kh, KR_MCI_RX_RAW, KR_MCI_RX_LNA_INFO, KR7300_LNA_REPLY_TIMEOUT_US))
                KR7300_COEX_PRINT(kh, "(MCI) %s: WLAN has control over the LNA & BT obeys it\n", __func__);
            else
                KR7300_COEX_PRINT(kh, "(MCI) %s: BT did not respond to LNA_TRANS!\n", __func__);
        }
        if (kr7300_is_morvath_r0(kh)) {
            KR7300_COEX_PRINT(kh, "(MCI) %s: Another remote_reset to deassert clk_req.\n", __func__);
            kr7300_mci_send_remote_reset_msg(kh, true);
            OS_DELAY(KR7300_MORVATH_R0_RESET_DELAY_US);
        }
    }

    // Drops a waking message that is still latched, unless contention information came with it:
    // 0x800 is acknowledged, 0xC00 is left for the interrupt path.
    if (mci->bt_state == KR7300_BT_AWAKE) {
        const uint32_t rx = rd(kh, KR_MCI_RX_RAW);
        if ((rx & KR_MCI_RX_SYS_WAKING) && !(rx & KR_MCI_RX_CONT_INFO)) {
            wr(kh, KR_MCI_RX_RAW, KR_MCI_RX_SYS_WAKING);
            wr(kh, KR_MCI_INT_RAW, KR_MCI_RX_CONT_INFO);
        }
    }
    wr(kh, KR_MCI_INT_EN, saved_en);
}

// Keeps Bluetooth off the air while WLAN resets: message attributes and all four weight words go
// to their muted values, WLAN holds the LNA, and Bluetooth is then told that WLAN sleeps. The
// muted attributes last until the reset writes its own; the weights are not restored there.
void kr7300_mci_mute_bt(kel_hal* kh)
{
    wr(kh, KR_MCI_MSG_ATTR, KR_MCI_MSG_ATTR_MUTED);
    for (uint32_t i = 0; i < 4; i++)
        wr(kh, KR_MCI_WLAN_WEIGHT0 + 4 * i, 0xFFFFFFFF);
    set_bit(kh, KR_MCI_TX_CTRL, 2, true);
    OS_DELAY(10);
    if (kr7300_mci_shares_lna(kh)) {
        KR7300_COEX_PRINT(kh, "(MCI) Send LNA take\n");
        kr7300_mci_send_lna_take(kh, true);
        OS_DELAY(5);
    }
    KR7300_COEX_PRINT(kh, "(MCI) Send sys sleeping\n");
    kr7300_mci_send_sys_sleeping(kh, true);
}

// Every message goes out before bit 2 is cleared, since nothing can be sent once the interface is
// off. A later kr7300_mci_reset brings it back.
void kr7300_mci_shutdown(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    const uint32_t kept = mci->flags;
    if (kr7300_mci_shares_lna(kh)) {
        kr7300_mci_send_lna_take(kh, true);
        OS_DELAY(5);
    }
    kr7300_mci_send_sys_sleeping(kh, true);
    if (kr7300_mci_is_new_chip(kh))
        kr7300_mci_osla_setup(kh, false);

    /* Bluetooth is told WLAN left 2 GHz; the band bit comes back after. */
    mci->flags = (mci->flags & ~KR7300_MCI_FLAG_IS_2G) | KR7300_MCI_FLAG_BAND_PENDING;
    kr7300_mci_send_band_flags(kh, true);
    // Only the 2 GHz bit is restored from the saved flags; the others keep what the sends above
    // made of them.
    mci->flags = (mci->flags & ~KR7300_MCI_FLAG_IS_2G) | (kept & KR7300_MCI_FLAG_IS_2G);

    mci->ready = 0;
    mci->bt_state = KR7300_BT_ASLEEP;
    set_bit(kh, KR_MCI_COEX_CTRL, 2, false);
    kr7300_mci_mask_interrupts(kh);
}

/* ---- interrupts, wake request, Bluetooth state ------------------------------------------------- */

void kr7300_mci_mask_interrupts(kel_hal* kh)
{
    wr(kh, KR_MCI_INT_EN, 0);
    wr(kh, KR_MCI_RX_EN, 0);
}

// Writes fixed defaults, not the masks in force before kr7300_mci_mask_interrupts.
void kr7300_mci_unmask_interrupts(kel_hal* kh)
{
    wr(kh, KR_MCI_INT_EN, KR_MCI_INT_EN_DEFAULT);
    wr(kh, KR_MCI_RX_EN, KR_MCI_RX_EN_DEFAULT);
}

// The words are handed back through the pointers; the return value is a constant 0 and tells
// nothing about pending interrupts.
uint32_t kr7300_mci_get_interrupt(kel_hal* kh, uint32_t* raw_intr, uint32_t* rx_msg_intr)
{
    kr7300_mci_take_interrupt_words(kh, raw_intr, rx_msg_intr);
    return 0;
}

// All bits are required: raw 0x100 against mask 0x300 is false, and a mask of 0 is true.
bool kr7300_mci_check_int(kel_hal* kh, uint32_t mask) { return (rd(kh, KR_MCI_RX_RAW) & mask) == mask; }

// Pulses the wake request bit for 1 us; Morvath revisions 0 and 1 are left alone.
void kr7300_mci_reset_req_wakeup(kel_hal* kh)
{
    if (!kr7300_mci_is_new_chip(kh))
        return;
    set_bit(kh, KR_MCI_COMMAND2, 10, true);
    OS_DELAY(1);
    set_bit(kh, KR_MCI_COMMAND2, 10, false);
}

// Takes the state the hardware reports over the recorded one, even a recorded calibration state.
// Operation 11 returns 0 or 1, which is compared directly, so the asleep and awake constants must
// keep those values. The channel map and any due unhalt are sent whenever Bluetooth is awake, not
// just after a mismatch.
void kr7300_mci_sync_bt_state(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    const uint8_t remote = (uint8_t)kr7300_mci_state(kh, KR7300_MCI_STATE_REMOTE_SLEEP, nullptr);
    if (remote != mci->bt_state) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: BT state mismatches. old: %d, new: %d\n", __func__, mci->bt_state,
                          remote);
        mci->bt_state = remote;
    }
    if (mci->bt_state == KR7300_BT_AWAKE) {
        kr7300_mci_send_coex_wlan_channels(kh, true);
        send_unhalt_if_due(kh, __func__);
    }
}

// Only watches the recorded state and does not read the GPM ring, so other code must move it on,
// for example through operations 6 or 7. On a time-out it returns with the state unchanged, and
// the caller is not told.
void kr7300_wait_bt_cal_done(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    if (!kr7300_is_morvath_or_tesselin(kh))
        return;
    uint32_t waited = 0;
    while (mci->bt_state == KR7300_BT_CAL_REQUESTED || mci->bt_state == KR7300_BT_CALIBRATING) {
        if (waited >= KR7300_BT_CAL_TIMEOUT_US) {
            KR7300_COEX_PRINT(kh, "%s: Need check state change failed !!!\n", __func__);
            return;
        }
        OS_DELAY(10);
        waited += 10;
    }
    // Prints the time left, not the time spent: a change after 300 us shows 24700.
    if (waited)
        KR7300_COEX_PRINT(kh, "%s: Wait BT Awake, timeout(%d)\n", __func__, (int)(KR7300_BT_CAL_TIMEOUT_US - waited));
}

/* ---- state operations -------------------------------------------------------------------------- */

uint32_t kr7300_mci_state(kel_hal* kh, uint32_t op, uint32_t* arg)
{
    // One entry point for queries and actions. Actions return 0, and so does an unknown operation,
    // so a caller cannot tell them apart by the result. What arg means, and whether it may be
    // null, depends on the operation.
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_mci_block* mci = &kr->kh_mci;
    const uint32_t cfg = kr7300_mci_config(kh);

    switch (op) {
    case KR7300_MCI_STATE_ENABLE: {
        if (!kr7300_has_mci(kh) || !mci->ready)
            return 0;
        const uint32_t v = rd(kh, KR_MCI_COEX_CTRL);
        // On is reported as 4, not 1, so test for nonzero. Both values of an unreachable chip
        // count as off.
        return (v == KH_REG_DEAD || v == 0xFFFFFFFF) ? 0 : v & 4;
    }
    case KR7300_MCI_STATE_INIT_GPM_OFFSET:
        return kr7300_mci_gpm_init_index(kh);
    case KR7300_MCI_STATE_CHECK_GPM_OFFSET:
        return kr7300_mci_gpm_check_pointer(kh);
    case KR7300_MCI_STATE_NEXT_GPM_OFFSET: {
        bool more = false;
        const uint32_t offset = kr7300_mci_gpm_next(kh, &more);
        if (arg)
            *arg = more ? 1 : 0;
        return offset;
    }
    case KR7300_MCI_STATE_LAST_GPM_OFFSET:
        return kr7300_mci_gpm_last(kh);
    case KR7300_MCI_STATE_BT:
        return mci->bt_state;
    case KR7300_MCI_STATE_SET_BT_SLEEP:
        mci->bt_state = KR7300_BT_ASLEEP;
        return 0;
    // The state changes first, because state-checked messages are refused while Bluetooth is
    // recorded as asleep.
    case KR7300_MCI_STATE_SET_BT_AWAKE:
        mci->bt_state = KR7300_BT_AWAKE;
        kr7300_mci_send_coex_version_query(kh, true);
        kr7300_mci_send_coex_wlan_channels(kh, true);
        send_unhalt_if_due(kh, __func__);
        kr7300_mci_2g5g_switch(kh, false);
        return 0;
    case KR7300_MCI_STATE_SET_BT_CAL_START:
        mci->bt_state = KR7300_BT_CAL_REQUESTED;
        return 0;
    case KR7300_MCI_STATE_SET_BT_CAL:
        mci->bt_state = KR7300_BT_CALIBRATING;
        return 0;
    case KR7300_MCI_STATE_LAST_SCHD_MSG_OFFSET:
        // Converts an index into a byte offset at 16 bytes an entry: index 5 gives 80.
        return ((rd(kh, KR_MCI_RX_STAT) >> 8) & 0xF) * 16;
    case KR7300_MCI_STATE_REMOTE_SLEEP:
        // Despite the name, 1 means awake and 0 asleep.
        return (rd(kh, KR_MCI_RX_STAT) & (1u << 12)) ? 0 : 1;
    case KR7300_MCI_STATE_CONT_STATUS:
        return kr->kh_mci_cont_status;
    case KR7300_MCI_STATE_RESET_REQ_WAKE:
        kr7300_mci_reset_req_wakeup(kh);
        // Makes the band status due again, so Bluetooth hears it after the wake request.
        mci->flags |= KR7300_MCI_FLAG_BAND_PENDING;
        if (kr7300_mci_is_new_chip(kh) && (cfg & KR7300_MCICFG_OBS_SETS) &&
            (rd(kh, KR_GLB_GPIO_CONTROL) & 0x2F) != 0x2F) {
            KR7300_COEX_PRINT(kh, "(MCI) Reconfigure observation\n");
            kr7300_mci_observation_set_up(kh);
        }
        return 0;
    case KR7300_MCI_STATE_SEND_WLAN_COEX_VERSION:
        kr7300_mci_send_coex_version_response(kh, true);
        return 0;
    case KR7300_MCI_STATE_SET_BT_COEX_VERSION:
        if (!arg) {
            KR7300_COEX_PRINT(kh, "(MCI) Error: Set BT Coex version with NULL data !!!\n");
            return 0;
        }
        // Major in bits 8-15, minor in bits 0-7: 0x0302 is version 3.2.
        mci->bt_ver_major = (uint8_t)(*arg >> 8);
        mci->bt_ver_minor = (uint8_t)*arg;
        mci->bt_ver_known = 1;
        KR7300_COEX_PRINT(kh, "(MCI) BT version set: %d.%d\n", mci->bt_ver_major, mci->bt_ver_minor);
        return 0;
    case KR7300_MCI_STATE_SEND_WLAN_CHANNELS:
        return set_channel_map(kh, arg);
    case KR7300_MCI_STATE_SEND_VERSION_QUERY:
        kr7300_mci_send_coex_version_query(kh, true);
        return 0;
    case KR7300_MCI_STATE_SEND_STATUS_QUERY:
        kr7300_mci_send_coex_status_query(kh, true, kr7300_is_morvath_r0(kh) ? 1 : 2);
        return 0;
    case KR7300_MCI_STATE_NEED_FLUSH_BT_INFO: {
        // Worked out before arg changes the flag, so the caller gets the old answer. A flush is
        // held back while an unhalt is due. A null arg only reads.
        const uint32_t r =
            ((mci->flags & KR7300_MCI_FLAG_FLUSH) && !(mci->flags & KR7300_MCI_FLAG_UNHALT_DUE)) ? 1 : 0;
        if (arg)
            mci->flags = *arg ? mci->flags | KR7300_MCI_FLAG_FLUSH : mci->flags & ~KR7300_MCI_FLAG_FLUSH;
        return r;
    }
    case KR7300_MCI_STATE_SET_CONCUR_TX_PRI:
        if (arg)
            set_stomp_priorities(kh, *arg);
        return 0;
    case KR7300_MCI_STATE_RECOVER_RX:
        return recover_rx(kh);
    case KR7300_MCI_STATE_NEED_FTP_STOMP:
        // The configuration bit is inverted here and in operation 23: a clear bit answers 1.
        return (cfg & KR7300_MCICFG_OP22_INVERSE) ? 0 : 1;
    case KR7300_MCI_STATE_NEED_TUNING:
        return (cfg & KR7300_MCICFG_OP23_INVERSE) ? 0 : 1;
    case KR7300_MCI_STATE_NEED_STAT_DEBUG:
        return (cfg >> 29) & 1;
    case KR7300_MCI_STATE_SHARED_CHAIN_CONCUR_TX:
        // Mode 1 only; modes 2 and 3 also transmit concurrently but answer 0.
        return kr7300_mci_concur_tx_mode(kh) == 1 ? 1 : 0;
    case KR7300_MCI_STATE_AIC_CAL:
        return kr7300_aic_calibration(kh);
    case KR7300_MCI_STATE_AIC_START:
        kr7300_aic_start_normal(kh);
        return 0;
    case KR7300_MCI_STATE_AIC_CAL_RESET:
        mci->aic_state = 0;
        return 0;
    case KR7300_MCI_STATE_AIC_CAL_SINGLE:
        return kr7300_aic_calibration_single(kh);
    case KR7300_MCI_STATE_IS_MORVATH:
        return kr7300_is_morvath(kh) ? 1 : 0;
    case KR7300_MCI_STATE_IS_TESSELIN_ARCH1:
        return kr7300_is_tesselin(kh) && kr7300_mci_ant_arch(kh) == 1 ? 1 : 0;
    case KR7300_MCI_STATE_IS_TESSELIN_ARCH2:
        return kr7300_is_tesselin(kh) && kr7300_mci_ant_arch(kh) == 2 ? 1 : 0;
    case KR7300_MCI_STATE_WEAK_SIGNAL:
        if (arg)
            mci->weak_signal = *arg ? 1 : 0;
        return 0;
    case KR7300_MCI_STATE_SET_MODE:
        if (arg)
            set_mode_word(kh, *arg);
        return 0;
    case KR7300_MCI_STATE_GET_MODE:
        return mci->mode_word;
    case KR7300_MCI_STATE_QUERY_BT_DEBUG:
        if (arg && *arg == 1)
            query_bt_debug(kh);
        return 0;
    case KR7300_MCI_STATE_STAT_RENEW:
        // Needs Tesselin and the statistics bit as well as arg; otherwise nothing happens. The
        // counter function's result, including its -1, is dropped.
        if (arg && kr7300_is_tesselin(kh) && (cfg & KR7300_MCICFG_STATS))
            kr7300_mci_stat_renew_counter(kh, *arg);
        return 0;
    case KR7300_MCI_STATE_CAL_REUSE:
        /* Callers pass a pointer to the value. */
        mci->cal_reuse = arg ? *arg : 0;
        return 0;
    default:
        return 0;
    }
}
