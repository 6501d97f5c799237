/*
 * Runs the beacon alert and target-time timers from a single pending device event. A write to a
 * timer or TSF register recomputes that event from the current register values; when it fires,
 * each due timer acts, its next value moves on, and the event is computed again. Beacons reported
 * through heard() set a flag that the next target time checks and clears, which is how misses are
 * counted. After stop() nothing is scheduled or counted any more.
 */
#include "sim/kr7300/kr7300_beacon_timers.h"

#include <cstring>

#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_dma.h"

namespace sim {

namespace {

constexpr uint32_t kNextTbtt = 0x8200;
constexpr uint32_t kNextSwba = 0x8208;
constexpr uint32_t kBeaconPeriod = 0x8220;
constexpr uint32_t kSwbaPeriod = 0x8228;
constexpr uint32_t kTimerMode = 0x8240;
constexpr uint32_t kBssidLow = 0x8008;
constexpr uint32_t kBssidHigh = 0x800C;
constexpr uint32_t kRssiThresholds = 0x8018;    // bits 0-7 beacon RSSI, 8-15 beacon miss; bit 29 restarts the RSSI
constexpr uint32_t kBeaconRssi = 0x8010;        // bits 4-11
constexpr uint32_t kHwBeaconProc = 0x83C8;      // bit 0 on
constexpr uint32_t kModeTbtt = 1u << 0;
constexpr uint32_t kModeSwba = 1u << 2;
constexpr uint32_t kModeTim = 1u << 4;
constexpr uint32_t kIsrSwba = 1u << 16;
constexpr uint32_t kIsrBrssi = 1u << 17;
constexpr uint32_t kIsrBmiss = 1u << 18;
constexpr uint32_t kRssiRestart = 1u << 29;

}  // namespace

Kr7300BeaconTimers::Kr7300BeaconTimers(Kr7300Chip& chip) : chip_(chip)
{
    RegisterBus& bus = chip_.bus();
    // These observers run after the write, so reschedule() works from the new register values.
    auto changed = [this](uint32_t, uint32_t) { reschedule(); };
    // The TSF registers and the reset move the TSF under the timers.
    for (uint32_t reg : {kNextTbtt, kNextSwba, kBeaconPeriod, kSwbaPeriod, kTimerMode, Kr7300Chip::kTsfLow,
                         Kr7300Chip::kTsfHigh, Kr7300Chip::kResetTsf})
        bus.after_write(reg, this, changed);
    bus.after_write(kRssiThresholds, this, [this](uint32_t, uint32_t v) {
        if (v & kRssiRestart)
            rssi_valid_ = false;
    });
}

Kr7300BeaconTimers::~Kr7300BeaconTimers()
{
    stop();
    chip_.bus().drop_observers(this);
}

void Kr7300BeaconTimers::stop()
{
    stopped_ = true;
    // The event can only be cancelled while the simulated world still exists; at teardown the
    // world may already be gone.
    if (event_ && plat::world_exists())
        plat::cancel_device_event(event_);
    event_ = 0;
}

bool Kr7300BeaconTimers::is_bssid_beacon(const std::vector<uint8_t>& f) const
{
    // 24 bytes is the 802.11 management header, 0x80 marks a beacon, and the BSSID is at offset
    // 16. The length check keeps the reads below inside the frame.
    if (f.size() < 24 || f[0] != 0x80)
        return false;
    uint8_t bssid[6];
    const uint32_t lo = chip_.bus().peek(kBssidLow), hi = chip_.bus().peek(kBssidHigh);
    for (int i = 0; i < 4; i++)
        bssid[i] = (uint8_t)(lo >> (8 * i));
    bssid[4] = (uint8_t)hi;
    bssid[5] = (uint8_t)(hi >> 8);
    return std::memcmp(&f[16], bssid, 6) == 0;
}

void Kr7300BeaconTimers::heard(const std::vector<uint8_t>& frame, int8_t rssi)
{
    if (stopped_ || !is_bssid_beacon(frame))
        return;
    beacon_seen_ = true;
    missed_ = 0;
    if (!(chip_.bus().peek(kHwBeaconProc) & 1))
        return;
    // A running average gives the new sample a weight of one eighth, with 4 added for rounding: 40
    // followed by 48 gives 332 / 8 = 41. The first beacon after a restart sets the average
    // directly.
    rssi_avg_ = rssi_valid_ ? (rssi_avg_ * 7 + rssi + 4) / 8 : rssi;
    rssi_valid_ = true;
    const uint32_t v = chip_.bus().peek(kBeaconRssi);
    chip_.bus().poke(kBeaconRssi, (v & ~0xFF0u) | ((uint32_t)(uint8_t)rssi_avg_ << 4));
    const uint32_t threshold = chip_.bus().peek(kRssiThresholds) & 0xFF;
    // A threshold of 0 turns this off. Otherwise every beacon that leaves the average below it
    // raises the cause, not just the first.
    if (threshold && rssi_avg_ < (int)threshold)
        chip_.raise_mac(kIsrBrssi);
}

bool Kr7300BeaconTimers::spent(const Timer& t, uint32_t next) const
{
    // Slot 0 belongs to the alert timer and slot 1 to the target time. A different next value or a
    // nonzero period makes the timer live again.
    const int i = t.next_reg == kNextTbtt;
    return spent_valid_[i] && spent_next_[i] == next && !chip_.bus().peek(t.period_reg);
}

// One timer's turn has come: its next value moves on by the period.
bool Kr7300BeaconTimers::due(const Timer& t, uint32_t tsf_low)
{
    RegisterBus& bus = chip_.bus();
    if (!(bus.peek(kTimerMode) & t.mode_bit))
        return false;
    uint32_t next = bus.peek(t.next_reg);
    // The signed difference keeps the comparison right when the low TSF word wraps: next
    // 0xFFFFFFF0 and TSF 0x10 differ by 32, so the timer is due.
    if ((int32_t)(tsf_low - next) < 0)
        return false;
    const uint32_t period = bus.peek(t.period_reg);
    if (!period) {
        // A timer without a period fires once per next value.
        if (spent(t, next))
            return false;
        spent_next_[t.next_reg == kNextTbtt] = next;
        spent_valid_[t.next_reg == kNextTbtt] = true;
        return true;
    }
    // Several elapsed periods count as one firing, and next ends up beyond the TSF: next 1000,
    // period 100 and TSF 1250 give 1300.
    while ((int32_t)(tsf_low - next) >= 0)
        next += period;
    bus.poke(t.next_reg, next);
    return true;
}

void Kr7300BeaconTimers::at_target_time()
{
    tbtts_++;
    const RegisterBus& bus = chip_.bus();
    if (bus.peek(kTimerMode) & kModeTim) {
        if (beacon_seen_) {
            missed_ = 0;
        } else {
            missed_++;
            const uint32_t threshold = (bus.peek(kRssiThresholds) >> 8) & 0xFF;
            // The count is not reset when the cause is raised, so a threshold of 7 raises it at 7
            // misses, then at 14.
            if (threshold && missed_ % threshold == 0) {
                misses_raised_++;
                chip_.raise_mac(kIsrBmiss);
            }
        }
        beacon_seen_ = false;
    }
    if (bus.peek(kTimerMode) & kModeSwba)
        chip_.dma().beacon_time();
}

void Kr7300BeaconTimers::fire()
{
    // This event has already run, so its handle is cleared before reschedule() could try to cancel
    // it.
    event_ = 0;
    if (stopped_)
        return;
    const uint32_t tsf = (uint32_t)chip_.tsf();
    if (due(Timer{kNextSwba, kSwbaPeriod, kModeSwba}, tsf)) {
        alerts_++;
        chip_.raise_mac(kIsrSwba);
    }
    if (due(Timer{kNextTbtt, kBeaconPeriod, kModeTbtt}, tsf))
        at_target_time();
    reschedule();
}

void Kr7300BeaconTimers::reschedule()
{
    if (stopped_)
        return;
    if (event_)
        plat::cancel_device_event(event_);
    event_ = 0;
    const RegisterBus& bus = chip_.bus();
    const uint32_t mode = bus.peek(kTimerMode);
    const uint32_t tsf = (uint32_t)chip_.tsf();
    int64_t soonest = -1;
    for (const Timer& t : {Timer{kNextSwba, kSwbaPeriod, kModeSwba}, Timer{kNextTbtt, kBeaconPeriod, kModeTbtt}}) {
        if (!(mode & t.mode_bit))
            continue;
        if (spent(t, bus.peek(t.next_reg)))
            continue;
        const int32_t ahead = (int32_t)(bus.peek(t.next_reg) - tsf);
        // A timer already overdue waits 0 and fires as soon as possible; soonest stays -1 when no
        // timer is live.
        const int64_t wait = ahead > 0 ? ahead : 0;
        if (soonest < 0 || wait < soonest)
            soonest = wait;
    }
    if (soonest < 0)
        return;
    // Event times are absolute and in tenths of a microsecond.
    event_ = plat::schedule_device_event((plat::now_us() + soonest) * 10, [this] { fire(); });
}

}  // namespace sim
