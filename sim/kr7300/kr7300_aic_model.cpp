/*
 * Finishes a calibration lazily: no event is scheduled, and settle() stores the results and clears
 * the active bit at the first read of kCtrl0 once the time is up. Until that read the result area
 * keeps its former words. Both windows share one SRAM but keep separate addresses.
 */
#include "sim/kr7300/kr7300_aic_model.h"

#include "platform/sim_control.h"

namespace sim {

Kr7300Aic::Kr7300Aic(Kr7300Chip& chip) : chip_(chip), sram_(kSramWords, 0)
{
    install_window(kWindowAddr1, kWindowData1, w1_);
    install_window(kWindowAddr2, kWindowData2, w2_);
    RegisterBus& bus = chip_.bus();
    bus.on_write(kCtrl0, [this](uint32_t off, uint32_t v) {
        RegisterBus& b = chip_.bus();
        const bool was = (b.peek(off) & kActive) != 0;
        b.poke(off, v);
        // Only a change from 0 to 1 starts a run; writing the bit again while it is set leaves the
        // deadline alone.
        if ((v & kActive) && !was) {
            starts_++;
            done_at_us_ = cal_time_us_ < 0 ? -1 : plat::now_us() + cal_time_us_;
        }
        if (!(v & kActive))
            done_at_us_ = -1;
    });
    bus.on_read(kCtrl0, [this](uint32_t, uint32_t) {
        settle();
        return chip_.bus().peek(kCtrl0);
    });
}

void Kr7300Aic::settle()
{
    RegisterBus& b = chip_.bus();
    if (!(b.peek(kCtrl0) & kActive) || done_at_us_ < 0 || plat::now_us() < done_at_us_)
        return;
    for (size_t i = 0; i < measurement_.size(); i++)
        set_sram(kResults + (uint32_t)i, measurement_[i]);
    b.poke(kCtrl0, b.peek(kCtrl0) & ~kActive);
    done_at_us_ = -1;
}

void Kr7300Aic::install_window(uint32_t addr_reg, uint32_t data_reg, Window& w)
{
    RegisterBus& bus = chip_.bus();
    bus.on_write(addr_reg, [this, &w](uint32_t off, uint32_t v) {
        chip_.bus().poke(off, v);
        if (v & 0x80000000u)
            w.address = v & 0x7FFFFFFFu;
    });
    // sram() and set_sram() wrap the address, so after word 0x3FF comes word 0.
    bus.on_write(data_reg, [this, &w](uint32_t, uint32_t v) { set_sram(w.address++, v); });
    bus.on_read(data_reg, [this, &w](uint32_t, uint32_t) { return sram(w.address++); });
}

}  // namespace sim
