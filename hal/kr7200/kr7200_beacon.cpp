// kr7200 beacon timers.
#include "hal/kr7200/kr7200_beacon.h"

#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_reg.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t TXCFG = 0x0030;
constexpr uint32_t TXCFG_ADHOC_BEACON = 0x800;
constexpr uint32_t BEACON_MISS = 0x8018;
constexpr uint32_t STA_TIMING_1 = 0x80D4;
constexpr uint32_t STA_TIMING_2 = 0x80D8;
constexpr uint32_t TSF_OOR_THRESH = 0x813C;
constexpr uint32_t NEXT_TBTT = 0x8200;
constexpr uint32_t NEXT_DMA_BEACON_ALERT = 0x8204;
constexpr uint32_t NEXT_SWBA = 0x8208;
constexpr uint32_t NEXT_BEACON_WAKE = 0x8210;
constexpr uint32_t NEXT_DTIM = 0x8214;
constexpr uint32_t BEACON_PERIOD = 0x8220;
constexpr uint32_t DMA_BEACON_PERIOD = 0x8224;
constexpr uint32_t SWBA_PERIOD = 0x8228;
constexpr uint32_t BEACON_WAKE_PERIOD = 0x8230;
constexpr uint32_t DTIM_PERIOD = 0x8234;
constexpr uint32_t TIMER_MODE = 0x8240;
constexpr uint32_t TIMER_TBTT = 0x1, TIMER_DBA = 0x2, TIMER_SWBA = 0x4, TIMER_STA = 0x31;
constexpr uint32_t WAKE_EARLY_TU = 3;

}  // namespace

void kr7200BeaconInit(kel_hal* kh, uint32_t next_beacon, uint32_t period, uint32_t opmode)
{
    // Both times arrive in 1/8 TU, and a shift by 7 turns them into microseconds, since 1/8 TU is
    // 128 us: a period of 800 (100 TU) becomes 102400. The mask drops the flag bits that share the
    // period word.
    const uint32_t next = next_beacon << 7;
    const uint32_t per = (period & KR7200_BEACON_PERIOD_MASK) << 7;
    uint32_t enables = 0;
    switch (opmode) {
    case HAL_M_IBSS:
        // Ad hoc mode needs this extra bit and then shares the access point's timer set-up.
        rmw(kh, TXCFG, 0, TXCFG_ADHOC_BEACON);
        [[fallthrough]];
    case HAL_M_HOSTAP:
        wr(kh, NEXT_TBTT, next);
        // The leads are subtracted after the shift, so they are in microseconds and not in 1/8 TU.
        wr(kh, NEXT_DMA_BEACON_ALERT, next - kh->kh_config.kh_beacon_dma_lead);
        wr(kh, NEXT_SWBA, next - kh->kh_config.kh_beacon_sw_lead);
        enables = TIMER_TBTT | TIMER_DBA | TIMER_SWBA;
        break;
    case HAL_M_STA:
    case HAL_M_MONITOR:
    case 10:
        wr(kh, NEXT_TBTT, next);
        wr(kh, NEXT_DMA_BEACON_ALERT, 0xFFFF);
        wr(kh, NEXT_SWBA, 0x7FFFF);
        enables = TIMER_TBTT;
        break;
    default:
        break;
    }
    wr(kh, BEACON_PERIOD, per);
    wr(kh, DMA_BEACON_PERIOD, per);
    wr(kh, SWBA_PERIOD, per);
    if (period & KR7200_BEACON_RESET_TSF)
        kr7200ResetTsf(kh);
    // Enabled last, once the times, the periods and a requested TSF reset are in place. Bits are
    // only added here, and an opmode outside the cases adds none.
    rmw(kh, TIMER_MODE, 0, enables);
}

void kr7200SetStaBeaconTimers(kel_hal* kh, const kel_hal_beacon_state* bs)
{
    const uint32_t intval = bs->bs_intval & 0xFFFF;
    wr(kh, NEXT_TBTT, bs->bs_nexttbtt << 10);
    wr(kh, BEACON_PERIOD, intval << 10);
    wr(kh, DMA_BEACON_PERIOD, intval << 10);
    rmw(kh, BEACON_MISS, 0xFF00, (uint32_t)(bs->bs_bmissthreshold & 0xFF) << 8);

    // Neither wake period may be shorter than the sleep duration. With interval 100, DTIM period
    // 300 and sleep 300, both become 300 and the wake-up follows the next DTIM; with sleep 100
    // they stay 100 and 300, and it follows the next TBTT.
    const uint32_t beacon_period = intval > bs->bs_sleepduration ? intval : bs->bs_sleepduration;
    const uint32_t dtim_period = bs->bs_dtimperiod > bs->bs_sleepduration ? bs->bs_dtimperiod : bs->bs_sleepduration;
    const uint32_t next_wake = beacon_period == dtim_period ? bs->bs_nextdtim : bs->bs_nexttbtt;
    wr(kh, NEXT_DTIM, (bs->bs_nextdtim - WAKE_EARLY_TU) << 10);
    wr(kh, NEXT_BEACON_WAKE, (next_wake - WAKE_EARLY_TU) << 10);
    wr(kh, STA_TIMING_1, 0x0A080000);
    wr(kh, STA_TIMING_2, (kh->kh_caps.hc_word2 & 0x20) ? 0x0A000000 : 0x00200000);
    wr(kh, BEACON_WAKE_PERIOD, beacon_period << 10);
    wr(kh, DTIM_PERIOD, dtim_period << 10);
    // Clears the DMA alert and SWBA enables, which belong to the beaconing modes, while turning on
    // the station timers.
    rmw(kh, TIMER_MODE, 0x6, TIMER_STA);
    wr(kh, TSF_OOR_THRESH, bs->bs_tsfoor_threshold);
}
