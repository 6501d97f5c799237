/*
 * Hooks on the register bus, installed at construction, let register accesses drive the timers,
 * the CL results, the PA comparator and the DMA debug words; causes go out through Kr7200Dma. A
 * write to a timer mode register runs arm_timers() and arm(), which schedules fire() on the
 * virtual clock, and fire() arms the timer again while its period is not 0.
 */
#include "sim/kr7200/kr7200_periph.h"

#include "platform/sim_control.h"

namespace sim {

namespace {

constexpr uint32_t kSyncEnable = 0x402C;
constexpr uint32_t kTimer7Mode = 0x8240, kTimer8Mode = 0x81C0;
constexpr uint32_t kGenTimerCause = 0x10000000;

}  // namespace

Kr7200Periph::Kr7200Periph(RegisterBus& bus, Kr7200Dma& dma, uint32_t mac_version, std::function<uint64_t()> tsf)
    : bus_(bus), dma_(dma), mac_version_(mac_version), tsf_(std::move(tsf))
{
    install();
}

Kr7200Periph::~Kr7200Periph()
{
    bus_.drop_observers(this);
    // The scheduled events capture this, so those still armed must not outlive the object.
    for (uint32_t t = 7; t < 16; t++)
        if (armed_[t])
            plat::cancel_device_event(event_[t]);
}

void Kr7200Periph::gpio_input_changed(uint32_t pin, bool level)
{
    dma_.gpio_changed();
    if (pin > 13)
        return;
    // A level equal to the polarity bit is the inactive one: with the bit set, a high input stops
    // here.
    const bool wants_low = (bus_.peek(kGpioPolarity) >> pin) & 1;
    if (level == wants_low)
        return;
    // Pin 13 lands on bit 31, the last of the word, hence the limit above.
    const uint32_t bit = 1u << (18 + pin);
    if (bus_.peek(kSyncEnable) & bit)
        dma_.raise_sync(bit);
}

bool Kr7200Periph::tsf2_started() const
{
    return (bus_.peek(kTsf2Control) & 1) && (bus_.peek(kResetTsf) & 0x02000000);
}

bool Kr7200Periph::enabled(uint32_t t) const
{
    if (t == 7)
        return bus_.peek(kTimer7Mode) & 0x80;
    return (bus_.peek(kTimer8Mode) >> (t - 8)) & 1;
}

/* A timer is (re)armed whenever its mode register is written. */
void Kr7200Periph::arm_timers()
{
    for (uint32_t t = 7; t < 16; t++) {
        if (!enabled(t)) {
            if (armed_[t])
                plat::cancel_device_event(event_[t]);
            armed_[t] = false;
            generation_[t]++;
        } else if (!armed_[t]) {
            arm(t);
        }
    }
}

void Kr7200Periph::arm(uint32_t t)
{
    const uint32_t now = (uint32_t)tsf_();
    // Taken as signed: next 0x10 with now 0xFFFFFFF0 waits 32 us, while a time already passed
    // turns negative and is scheduled for now.
    const int32_t wait = (int32_t)(bus_.peek(next_register(t)) - now);   // the 32-bit TSF wraps
    const uint64_t generation = ++generation_[t];
    armed_[t] = true;
    event_[t] = plat::schedule_device_event((plat::now_us() + (wait > 0 ? wait : 0)) * 10,
                                            [this, t, generation] { fire(t, generation); });
}

void Kr7200Periph::fire(uint32_t t, uint64_t generation)
{
    // A firing left from before a disable, reset or rearming carries an older generation and is
    // dropped.
    if (generation != generation_[t] || !enabled(t))
        return;
    armed_[t] = false;
    const bool on_tsf2 = mac_version_ == 0x180 && t >= 8;
    // A kr7240 timer whose TSF is not started raises nothing, yet still advances by its period
    // below.
    if (!on_tsf2 || tsf2_started()) {
        fired_[t]++;
        dma_.raise(kGenTimerCause, 0, 0, 0, 1u << t);
    }
    const uint32_t period = bus_.peek(period_register(t));
    if (period == 0)
        return;
    // The period is added to the stored next time, not to now, so a late firing does not shift the
    // later ones.
    bus_.poke(next_register(t), bus_.peek(next_register(t)) + period);
    arm(t);
}

void Kr7200Periph::install()
{
    /* 0x806C is read through the receive DMA's state (Kr7200Dma), which
       asks observe() for the rest of it. */
    for (uint32_t n = 0; n < 8; n++)
        bus_.on_read(kDmaDebug0 + 4 * n, [this](uint32_t off, uint32_t stored) { return observe(off, stored); });
    bus_.after_write(0x9860, this, [this](uint32_t, uint32_t v) {
        if (!(v & 1) || !(bus_.peek(0xA358) & 2))
            return;
        cl_count_++;
        // Without a result set the run is still counted, but the result registers keep their
        // contents.
        if (cl_runs_.empty())
            return;
        const std::vector<uint32_t>& r = cl_runs_.front();
        for (size_t k = 0; k < r.size() && k < 9; k++)
            bus_.poke(0xA35C + 4 * (uint32_t)k, r[k]);
        if (cl_runs_.size() > 1)
            cl_runs_.erase(cl_runs_.begin());
    });
    bus_.on_read(0x7840, [this](uint32_t, uint32_t stored) {
        const uint32_t pa = bus_.peek(0x7834);
        // On MAC 0xC0 the code's lowest bit sits in 0x7828: a field of 5 with that bit set is 5 *
        // 2 + 1 = 11.
        const uint32_t tried = mac_version_ == 0xC0 ? ((pa >> 20) & 0x3F) << 1 | ((bus_.peek(0x7828) >> 25) & 1)
                                                    : (pa >> 20) & 0x7F;
        return (stored & ~1u) | ((pa_stuck_ || tried <= pa_code_) ? 1u : 0u);
    });
    for (uint32_t reg : {kTimer7Mode, kTimer8Mode})
        bus_.on_write(reg, [this](uint32_t off, uint32_t v) {
            // The value has to be stored first, because arm_timers() reads the enable bits back
            // from the bus.
            bus_.poke(off, v);
            arm_timers();
        });
}

uint32_t Kr7200Periph::observe(uint32_t reg, uint32_t stored)
{
    Change& c = obs_[reg];
    c.reads++;
    if (c.pending) {
        // With left at 2, two reads return the old value and the third stores and returns the new
        // one.
        if (c.left == 0) {
            c.pending = false;
            bus_.poke(reg, c.value);
            return c.value;
        }
        c.left--;
    }
    return stored;
}

void Kr7200Periph::add_phy_errors(uint32_t ofdm, uint32_t cck)
{
    const uint32_t o = bus_.peek(kPhyErrOfdm) + ofdm, c = bus_.peek(kPhyErrCck) + cck;
    bus_.poke(kPhyErrOfdm, o);
    bus_.poke(kPhyErrCck, c);
    // Either counter with all the saturation bits set raises the cause, again on each call while
    // it stays so.
    if ((o & kPhyErrSaturated) == kPhyErrSaturated || (c & kPhyErrSaturated) == kPhyErrSaturated)
        dma_.raise(kMibCause);
}

void Kr7200Periph::reset()
{
    obs_.clear();
    cl_runs_.clear();
    cl_count_ = 0;
    pa_code_ = 0;
    pa_stuck_ = false;
    for (uint32_t t = 7; t < 16; t++) {
        if (armed_[t])
            plat::cancel_device_event(event_[t]);
        armed_[t] = false;
        // Counting on rather than restarting at 0 keeps old generations from matching. The mode
        // registers are untouched, so an enabled timer stays stopped until one is written.
        generation_[t]++;
        fired_[t] = 0;
    }
}

void Kr7200Periph::set_observation(uint32_t reg, uint32_t value)
{
    bus_.poke(reg, value);
    obs_[reg] = Change{};
}

void Kr7200Periph::set_observation(uint32_t reg, uint32_t value, uint32_t reads, uint32_t then_value)
{
    bus_.poke(reg, value);
    obs_[reg] = Change{reads, then_value, true, 0};
}

uint32_t Kr7200Periph::observation_reads(uint32_t reg) const
{
    auto it = obs_.find(reg);
    return it == obs_.end() ? 0 : it->second.reads;
}

}  // namespace sim
