// kr7300 baseband panic, hang checks and card presence.
#include "hal/kr7300/kr7300_panic.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_mac.h"

using namespace kr7300_reg;

// Arms or disarms the baseband watchdog, records what it reported and prints that record later.
// Configuration turns a millisecond setting into a register count; the handler saves the raw
// status in the per-chip state before acknowledging it; the report decodes the saved word, so it
// means something only after the handler has run. The presence test compares a fresh revision read
// with the values held in the HAL state.
void kr7300_config_bb_panic_watchdog(kel_hal* kh)
{
    uint32_t t = kr7300_from_hal(kh)->kh_bb_panic_watchdog_ms;
    if (t != 0) {
        rmw(kh, KR_PHY_WATCHDOG_CTL_2, 1u << 1, 1u << 2);
        if (t > KR7300_BB_PANIC_WATCHDOG_MAX_MS)
            t = KR7300_BB_PANIC_WATCHDOG_MAX_MS;
        const bool ht40 =
            kh->kh_curchan && (kh->kh_curchan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS));
        // One count is 0.74 ms, or 0.37 ms on an HT40 channel, so 25 ms gives 2500 / 74 = 33 or
        // 2500 / 37 = 67. With no current channel the 74 divisor applies.
        const uint32_t n = t * 100 / (ht40 ? 37 : 74);
        wr(kh, KR_PHY_WATCHDOG_CTL_1, 0xFFFF0001 | ((n << 2) & 0xFFFC));
    } else {
        rmw(kh, KR_PHY_WATCHDOG_CTL_2, (1u << 1) | (1u << 2), 0);
        rmw(kh, KR_PHY_WATCHDOG_CTL_1, (1u << 0) | (1u << 1), 0);
    }
    kel_hal_debug_print(kh, KH_DBG_RESET, "%s: %s BB Panic Watchdog tmo=%ums\n", __func__,
                        t ? "Enabled" : "Disabled", t);
}

void kr7300_handle_bb_panic(kel_hal* kh)
{
    const uint32_t status = rd(kh, KR_PHY_WATCHDOG_STATUS);
    // The word is kept as read, with bit 3 still set, because the report compares it with a whole
    // constant that has that bit set.
    kr7300_from_hal(kh)->kh_bb_panic_status = status;
    wr(kh, KR_PHY_WATCHDOG_STATUS, status & ~KR_PHY_WATCHDOG_STATUS_CLR);
}

void kr7300_print_bb_panic_info(kel_hal* kh)
{
    const uint32_t s = kr7300_from_hal(kh)->kh_bb_panic_status;
    if (s == KR7300_BB_PANIC_RADAR)
        return;
    kel_hal_print(kh, "\n==== BB update: BB status=0x%08x, tsf=0x%08x ====\n", s, kr7300_get_tsf32(kh));
    kel_hal_print(kh, "** BB state: wd=%u det=%u rdar=%u rOFDM=%d rCCK=%u tOFDM=%u tCCK=%u agc=%u src=%u **\n",
                  s & 0x7, (s >> 3) & 1, (s >> 4) & 0xF, (int)((s >> 8) & 0xF), (s >> 12) & 0xF, (s >> 16) & 0xF,
                  (s >> 20) & 0xF, (s >> 24) & 0xF, (s >> 28) & 0xF);
    const uint32_t cntl2 = rd(kh, KR_PHY_WATCHDOG_CTL_2);
    const uint32_t cntl1 = rd(kh, KR_PHY_WATCHDOG_CTL_1);
    kel_hal_print(kh, "** BB WD cntl: cntl1=0x%08x cntl2=0x%08x **\n", cntl1, cntl2);
    kel_hal_print(kh, "** BB mode: BB_gen_controls=0x%08x **\n", rd(kh, KR_PHY_GEN_CTRL));
    uint32_t rx_clear = 0, rx_frame = 0, tx_frame = 0;
    if (kr7300_get_mib_cycle_counts_pct(kh, &rx_clear, &rx_frame, &tx_frame))
        kel_hal_print(kh, "** BB busy times: rx_clear=%d%%, rx_frame=%d%%, tx_frame=%d%% **\n", (int)rx_clear,
                      (int)rx_frame, (int)tx_frame);
    kel_hal_print(kh, "==== BB update: done ====\n\n");
}

/* Capability-mask bits 0-2 enable the baseband check and bit 3 the MAC
   check; the mask of this family never has them, so neither check runs and
   no register is read. */
bool kr7300_detect_bb_hang(kel_hal*) { return false; }

bool kr7300_detect_mac_hang(kel_hal*) { return false; }

bool kr7300_detect_card_present(kel_hal* kh)
{
    const uint32_t v = rd(kh, kr7300_hostif(kr7300_from_hal(kh), KR_HOSTIF_SREV));
    uint32_t version, rev;
    // A low byte of 0xFF selects the wide layout, with the version in bits 18-31 and the revision
    // in bits 8-11; otherwise both sit in the low byte.
    if ((v & 0xFF) == 0xFF) {
        version = (v & 0xFFFC0000) >> 12;
        rev = (v >> 8) & 0xF;
    } else {
        version = (v >> 4) & 0xF;
        rev = v & 0x7;
    }
    return version == kh->kh_mac_version && rev == kh->kh_mac_rev;
}
