/*
 * Models the chip as hooks on a register bus: a driver's read or write runs a small handler that
 * works on the object's state or on the stored register word. Changes to interrupt causes, enables
 * or masks end in update_line(), which recomputes the line and decides whether the platform gets
 * an interrupt. EEPROM, OTP and TSF2 reset delays are counted in status polls, not in time, and a
 * negative count stays busy for good. The TSFs and cycle counters are instead computed from the
 * virtual clock when read. The engines are built last and are handed a reference to the chip.
 */
#include "sim/kr7300/kr7300_chip.h"

#include <cstring>

#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_analog.h"
#include "sim/kr7300/kr7300_baseband.h"
#include "sim/kr7300/kr7300_beacon_timers.h"
#include "sim/kr7300/kr7300_dma.h"
#include "sim/kr7300/kr7300_gen_timers.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "sim/kr7300/kr7300_wow_match.h"

namespace sim {

// With the default configuration the silicon revision comes out as 0x2803FF: version 0x280 shifted
// by 12, revision 3 in bits 8-11, low byte all ones.
Kr7300Chip::Kr7300Chip(const Kr7300ChipConfig& config)
    : config_(config),
      // The current layout: version in bits 18-31, revision in bits 8-11,
      // the low byte all ones (older chips put a short version there).
      srev_((config.mac_version << 12) | ((config.mac_rev & 0xF) << 8) | (config.pcie ? 0 : 0x2000) | 0xFF),
      eeprom_(config.eeprom_words, 0),
      otp_wlan_(config.otp_words, 0),
      otp_other_(config.otp_words, 0)
{
    // Identity registers answer whatever the driver wrote.
    bus_.on_read(srev_reg(), [this](uint32_t, uint32_t) { return srev_; });
    bus_.on_write(srev_reg(), [](uint32_t, uint32_t) {});
    /* The PHY revision reads there until the spur filter's fields are written. */
    bus_.on_read(kPhyRev, [this](uint32_t, uint32_t stored) { return phy_rev_written_ ? stored : config_.phy_rev; });
    // The first write turns the register into plain storage; reset() brings the configured
    // revision back.
    bus_.on_write(kPhyRev, [this](uint32_t off, uint32_t v) {
        phy_rev_written_ = true;
        bus_.poke(off, v);
    });
    bus_.on_read(kChipOptions, [this](uint32_t, uint32_t) { return config_.chip_options; });
    bus_.on_write(kChipOptions, [](uint32_t, uint32_t) {});

    // EEPROM window: a read starts a word read, a write a word write.
    for (uint32_t w = 0; w < kEepromWindowWords; w++) {
        uint32_t reg = kEepromWindow + 4 * w;
        // The window read itself does not deliver the data. The word is latched here and handed
        // out by eeprom_status() once the busy polls have run down; a word beyond the array
        // latches 0.
        bus_.on_read(reg, [this, w](uint32_t, uint32_t stored) {
            op_ = Op::Read;
            busy_left_ = config_.eeprom_present ? (int64_t)read_busy_polls_ : -1;
            latched_ = (config_.eeprom_present && w < eeprom_.size()) ? eeprom_[w] : 0;
            return stored;
        });
        bus_.on_write(reg, [this, w](uint32_t, uint32_t value) {
            op_ = Op::Write;
            busy_left_ = config_.eeprom_present ? write_busy_polls_ : -1;
            // The word changes at once, not when the busy polls end, and a refused write shows the
            // same busy phase as an accepted one. Only the two counters tell them apart.
            if (config_.eeprom_present && write_enabled() && w < eeprom_.size()) {
                eeprom_[w] = (uint16_t)value;
                writes_accepted_++;
            } else {
                writes_refused_++;
            }
        });
    }
    bus_.on_read(eeprom_status_reg(), [this](uint32_t, uint32_t) { return eeprom_status(); });
    bus_.on_write(eeprom_status_reg(), [](uint32_t, uint32_t) {});

    install_otp_bank(true, otp_wlan_base(), otp_wlan_status_reg());
    install_otp_bank(false, kOtpOtherBase, kOtpOtherStatus);

    install_interrupts();
    install_tsf();
    install_counters();
    install_tuning();

    bus_.on_read(gpio_in_reg(), [this](uint32_t, uint32_t) { return gpio_in_; });
    bus_.on_write(gpio_in_reg(), [](uint32_t, uint32_t) {});

    dma_ = std::make_unique<Kr7300Dma>(*this);
    gen_timers_ = std::make_unique<Kr7300GenTimers>(*this);
    beacon_timers_ = std::make_unique<Kr7300BeaconTimers>(*this);
    wow_match_ = std::make_unique<Kr7300WowMatch>(*this);
    rtc_ = std::make_unique<Kr7300Rtc>(*this);
    analog_ = std::make_unique<Kr7300Analog>(*this);
    baseband_ = std::make_unique<Kr7300Baseband>(*this);
}

// Defined here because the header only forward-declares the engines, and unique_ptr needs their
// complete types to delete them.
Kr7300Chip::~Kr7300Chip() = default;

void Kr7300Chip::set_rtc_state(uint32_t v) { rtc_->set_state(v); }

void Kr7300Chip::reset()
{
    bus_.reset();
    phy_rev_written_ = false;
    // Only the contents are cleared. The sizes set by the configuration stay, and the register
    // hooks go on using the same vectors.
    std::memset(eeprom_.data(), 0, eeprom_.size() * sizeof(eeprom_[0]));
    read_busy_polls_ = 2;
    write_busy_polls_ = 2;
    write_busy_bits_ = kEepromBusyWrite;
    op_ = Op::Idle;
    busy_left_ = 0;
    latched_ = 0;
    writes_accepted_ = 0;
    writes_refused_ = 0;
    status_reads_ = 0;
    std::memset(otp_wlan_.data(), 0, otp_wlan_.size() * sizeof(otp_wlan_[0]));
    std::memset(otp_other_.data(), 0, otp_other_.size() * sizeof(otp_other_[0]));
    otp_busy_polls_ = 3;
    otp_access_[0] = OtpAccess{};
    otp_access_[1] = OtpAccess{};
    otp_status_reads_ = 0;
    flash_.clear();
    gpio_in_ = 0;
    line_high_ = false;
    interrupts_raised_ = 0;
    tsf_offset_us_ = 0;
    tsf2_offset_us_ = 0;
    tsf_busy_polls_ = 0;
    tsf_resets_ = 0;
    tsf2_reset_polls_ = 2;
    tsf2_reset_left_ = 0;
    tsf2_resets_ = 0;
    for (auto& c : counters_)
        c.second = Counter{};
    tuned_mhz_ = 0;
    removed_ = false;
    bus_.set_removed(false);
    // The engines start over (their hooks are installed again).
    dma_.reset();
    // The old engines go before the new ones are built; plain assignment would construct the new
    // one while the old still lived. References taken earlier from dma(), rtc() and the other
    // replaced engines dangle after this, while wow_match_ keeps its object.
    gen_timers_.reset();
    beacon_timers_.reset();
    dma_ = std::make_unique<Kr7300Dma>(*this);
    gen_timers_ = std::make_unique<Kr7300GenTimers>(*this);
    beacon_timers_ = std::make_unique<Kr7300BeaconTimers>(*this);
    wow_match_->clear_matches();
    rtc_.reset();
    analog_.reset();
    baseband_.reset();
    rtc_ = std::make_unique<Kr7300Rtc>(*this);
    analog_ = std::make_unique<Kr7300Analog>(*this);
    baseband_ = std::make_unique<Kr7300Baseband>(*this);
}

/* ---- interrupts ------------------------------------------------------------- */

void Kr7300Chip::install_w1c(uint32_t reg)
{
    // Ones written clear, zeros leave alone: with 0b110 pending, writing 0b010 leaves 0b100. The
    // line is recomputed so that it can fall and a later cause can make a new rising edge.
    bus_.on_write(reg, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, bus_.peek(off) & ~v);
        update_line();
    });
}

void Kr7300Chip::install_interrupts()
{
    for (uint32_t reg : {kIsr, kIsrS0, kIsrS1, kIsrS2, kIsrS5, sync_cause_reg()})
        install_w1c(reg);
    // The summary bits are worked out on reading, so writing ones here does not remove them while
    // the secondary register behind them still holds something.
    bus_.on_read(kIsr, [this](uint32_t, uint32_t) { return primary_status(); });
    bus_.on_read(async_cause_reg(), [this](uint32_t, uint32_t) { return async_cause(); });
    install_w1c(async_cause_reg());

    // Reading the copies clears what they show.
    bus_.on_read(kIsrRac, [this](uint32_t, uint32_t) {
        uint32_t v = primary_status();
        // The value is taken before the clearing, or the read would lose it. Secondary status 5 is
        // left standing because it has its own read-and-clear copy, so bit 28 stays until that one
        // is cleared.
        for (uint32_t reg : {kIsr, kIsrS0, kIsrS1, kIsrS2})
            bus_.poke(reg, 0);
        update_line();
        return v;
    });
    bus_.on_write(kIsrRac, [](uint32_t, uint32_t) {});
    bus_.on_read(kIsrS5Rac, [this](uint32_t, uint32_t) {
        uint32_t v = bus_.peek(kIsrS5);
        bus_.poke(kIsrS5, 0);
        update_line();
        return v;
    });
    bus_.on_write(kIsrS5Rac, [](uint32_t, uint32_t) {});

    for (uint32_t reg : {kIer, kImr, sync_enable_reg(), sync_mask_reg(), async_enable_reg(), async_mask_reg(),
                         msi_control_reg()}) {
        // Stored first, since the line is computed from the stored values. Enabling or unmasking a
        // cause that is already pending, or arming MSI, can therefore deliver an interrupt right
        // here.
        bus_.on_write(reg, [this](uint32_t off, uint32_t v) {
            bus_.poke(off, v);
            update_line();
        });
        bus_.on_read(reg, [](uint32_t, uint32_t stored) { return stored; });
    }

}

uint32_t Kr7300Chip::primary_status() const
{
    // The transmit, beacon-miscellany and generic-timer bits summarise the
    // secondary registers: they clear when those are cleared.
    uint32_t v = bus_.peek(kIsr);
    // Secondary status 1 feeds two summary bits: 0x00010001 holds an error in bit 0 and an end of
    // list in bit 16, and sets both 0x100 and 0x400.
    const uint32_t s0 = bus_.peek(kIsrS0), s1 = bus_.peek(kIsrS1);
    if (s0 & 0x3FF)
        v |= 0x40;
    if (s1 & 0x3FF)
        v |= 0x100;
    if (s1 & 0x3FF0000)
        v |= 0x400;
    if (bus_.peek(kIsrS2))
        v |= 1u << 23;
    if (bus_.peek(kIsrS5))
        v |= 1u << 28;
    return v;
}

uint32_t Kr7300Chip::async_cause() const
{
    bool mac = (primary_status() & bus_.peek(kImr)) != 0;
    return bus_.peek(async_cause_reg()) | (mac ? 0x2u : 0u);
}

bool Kr7300Chip::line_asserted() const
{
    // IER gates only the MAC's bit and only for the line; async_cause() still shows that bit to a
    // driver that polls with IER off.
    uint32_t async = async_cause();
    if (!(bus_.peek(kIer) & 1))
        async &= ~0x2u;  // the MAC's global enable
    bool a = (async & bus_.peek(async_enable_reg()) & bus_.peek(async_mask_reg())) != 0;
    bool s = (bus_.peek(sync_cause_reg()) & bus_.peek(sync_enable_reg()) & bus_.peek(sync_mask_reg())) != 0;
    return a || s;
}

void Kr7300Chip::update_line()
{
    if (removed_)
        return;
    // Without MSI only a change from low to high delivers, so further causes arriving while the
    // line is high add no interrupt. With MSI the level before does not matter: a pending cause
    // sends one message per arming.
    const bool now = line_asserted();
    bool deliver = false;
    if (config_.msi) {
        // A message per arming: sending clears the armed bit.
        uint32_t ctl = bus_.peek(msi_control_reg());
        if (now && (ctl & 1)) {
            bus_.poke(msi_control_reg(), ctl & ~1u);
            deliver = true;
        }
    } else {
        deliver = now && !line_high_;
    }
    // Recorded even when no line is connected, so without MSI a line connected while a cause is
    // pending waits for the next rise.
    line_high_ = now;
    if (deliver && config_.interrupt_line >= 0) {
        interrupts_raised_++;
        plat::raise_interrupt(config_.interrupt_line, 0);
    }
}

void Kr7300Chip::raise_mac(uint32_t isr, uint32_t s2, uint32_t s5)
{
    // The registers are filled before the single update_line(), so one call delivers at most one
    // interrupt and a handler finds the secondary bits in place.
    bus_.poke(kIsrS2, bus_.peek(kIsrS2) | s2);
    bus_.poke(kIsrS5, bus_.peek(kIsrS5) | s5);
    bus_.poke(kIsr, bus_.peek(kIsr) | isr);
    update_line();
}

void Kr7300Chip::raise_mac_secondary(uint32_t s0, uint32_t s1)
{
    bus_.poke(kIsrS0, bus_.peek(kIsrS0) | s0);
    bus_.poke(kIsrS1, bus_.peek(kIsrS1) | s1);
    update_line();
}

void Kr7300Chip::raise_sync(uint32_t bits)
{
    bus_.poke(sync_cause_reg(), bus_.peek(sync_cause_reg()) | bits);
    update_line();
}

void Kr7300Chip::raise_async(uint32_t bits)
{
    bus_.poke(async_cause_reg(), bus_.peek(async_cause_reg()) | bits);
    update_line();
}

void Kr7300Chip::lower_async(uint32_t bits)
{
    // Dropping the level matters as much as raising it: while the line stays high, the next
    // raise_async() would make no edge.
    bus_.poke(async_cause_reg(), bus_.peek(async_cause_reg()) & ~bits);
    update_line();
}

/* ---- tuning -------------------------------------------------------------------- */

namespace {

// Synthesizer channel words of MAC 0x200 revisions 0-2 by IEEE channel 1-14
// (25 MHz and 40 MHz reference clocks).
const uint32_t kChanSel25[14] = {0x0101479E, 0x0101D027, 0x010258AF, 0x0102E138, 0x010369C0, 0x0103F249, 0x01047AD1,
                                 0x0105035A, 0x01058BE2, 0x0106146B, 0x01069CF3, 0x0107257C, 0x0107AE04, 0x0108F5B2};
const uint32_t kChanSel40[14] = {0x00A0CCBE, 0x00A12213, 0x00A17769, 0x00A1CCBE, 0x00A22213, 0x00A27769, 0x00A2CCBE,
                                 0x00A32213, 0x00A37769, 0x00A3CCBE, 0x00A42213, 0x00A47769, 0x00A4CCBE, 0x00A5998B};

// The frequency (rounded to the MHz) of a fractional divider word
// ((x / ref) << 17 | fraction in 2^17ths) for x = mult * f.
uint32_t from_divider(uint32_t sel, uint32_t ref, uint32_t mult)
{
    // Adding half the divisor rounds to the nearest MHz. For ref 75, mult 1 and 5180 MHz the word
    // holds 69 and the fraction 8738: 69 * 75 is 5175, the fraction adds 4.99995, and the result
    // is 5180.
    const uint64_t x_scaled = (uint64_t)(sel >> 17) * ref * 0x20000 + (uint64_t)(sel & 0x1FFFF) * ref;
    return (uint32_t)((x_scaled + (uint64_t)mult * 0x10000) / ((uint64_t)mult * 0x20000));
}

}  // namespace

uint16_t Kr7300Chip::synth_mhz(uint32_t word) const
{
    // Drops the top four bits, the load strobe in bit 31 among them, and the two lowest, leaving a
    // 26-bit divider word.
    const uint32_t sel = (word & 0x0FFFFFFF) >> 2;
    const uint32_t mac = config_.mac_version;
    const bool clk25 = (config_.bootstrap & 0x10) == 0;
    const bool two_ghz = (bus_.peek(kSynthBand) & (1u << 29)) != 0;
    uint64_t f = 0;
    // The added half matters in the plain formula too: 5180 MHz is the word 5657941, which without
    // it would come out as 5179.
    if (!two_ghz) {
        if (mac == 0x300 && clk25)
            f = from_divider(sel, 75, 1);
        else
            f = ((uint64_t)sel * 30 + 0x4000) / 0x8000;
    } else if (mac == 0x200 && config_.mac_rev <= 2) {
        // These words are looked up, not computed. Index 5 gives 2437, while the last entry,
        // channel 14, lies off the 5 MHz raster at 2484; a word in neither place leaves f at 0.
        const uint32_t* table = clk25 ? kChanSel25 : kChanSel40;
        for (int n = 0; n < 14 && !f; n++)
            if (table[n] == sel)
                f = n == 13 ? 2484 : 2412 + 5 * (uint32_t)n;
    } else if (mac == 0x240 || mac == 0x2C0) {
        f = from_divider(sel, 120, 4);
    } else if (mac == 0x300) {
        f = from_divider(sel, clk25 ? 75 : 120, 2);
    } else {
        f = ((uint64_t)sel * 15 + 0x8000) / 0x10000;
    }
    // A result too large for 16 bits also becomes 0, which the tuning hook takes as no channel and
    // ignores.
    return f < 0x10000 ? (uint16_t)f : 0;
}

void Kr7300Chip::install_tuning()
{
    bus_.on_write(kSynthWord, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        if (!(v & (1u << 31)))
            return;   // the word is taken on the second write
        uint16_t f = synth_mhz(v);
        if (!f)
            return;
        // On an HT40 channel the synthesizer sits between the two halves;
        // frames are heard on the control channel.
        const uint32_t gen = bus_.peek(kPhyGenCtrl);
        // A centre of 5190 means control channel 5180 with the extension above and 5200 with it
        // below. This register and the band bit are read at load time, so they must be set before
        // the synthesizer word.
        if (gen & 0x4)
            f = (uint16_t)((gen & 0x10) ? f - 10 : f + 10);
        if (f == tuned_mhz_)
            return;
        // Stored before the callback runs, so tuned_mhz() already gives the new channel there. A
        // reload of the same frequency never gets this far.
        tuned_mhz_ = f;
        if (on_tune_)
            on_tune_(f);
    });
    bus_.on_read(kSynthWord, [](uint32_t, uint32_t stored) { return stored; });
}

/* ---- removal -------------------------------------------------------------------- */

void Kr7300Chip::remove_from_bus()
{
    if (removed_)
        return;
    // Set before the engines stop, so that update_line() already refuses any interrupt while they
    // wind down.
    removed_ = true;
    bus_.set_removed(true);
    dma_->stop_all();
    beacon_timers_->stop();
}

/* ---- TSF ------------------------------------------------------------------------ */

uint64_t Kr7300Chip::tsf() const { return (uint64_t)(plat::now_us() + tsf_offset_us_); }
uint64_t Kr7300Chip::tsf2() const { return (uint64_t)(plat::now_us() + tsf2_offset_us_); }
// Only an offset is kept, so the TSF runs on by itself: set to 500 when the clock stands at
// 1000000, the offset is -999500 and 250 us later it reads 750.
void Kr7300Chip::set_tsf(uint64_t value) { tsf_offset_us_ = (int64_t)value - plat::now_us(); }
void Kr7300Chip::set_tsf2(uint64_t value) { tsf2_offset_us_ = (int64_t)value - plat::now_us(); }

void Kr7300Chip::install_tsf()
{
    bus_.on_read(kTsfLow, [this](uint32_t, uint32_t) { return (uint32_t)tsf(); });
    bus_.on_read(kTsfHigh, [this](uint32_t, uint32_t) { return (uint32_t)(tsf() >> 32); });
    // A write to one half replaces 32 bits of the running value and keeps the other half as it is
    // at that moment.
    bus_.on_write(kTsfLow, [this](uint32_t, uint32_t v) { set_tsf((tsf() & ~0xFFFFFFFFull) | v); });
    bus_.on_write(kTsfHigh, [this](uint32_t, uint32_t v) { set_tsf((tsf() & 0xFFFFFFFFull) | ((uint64_t)v << 32)); });
    bus_.on_read(kTsf2Low, [this](uint32_t, uint32_t) { return (uint32_t)tsf2(); });
    bus_.on_read(kTsf2High, [this](uint32_t, uint32_t) { return (uint32_t)(tsf2() >> 32); });
    bus_.on_write(kTsf2Low, [this](uint32_t, uint32_t v) { set_tsf2((tsf2() & ~0xFFFFFFFFull) | v); });
    bus_.on_write(kTsf2High,
                  [this](uint32_t, uint32_t v) { set_tsf2((tsf2() & 0xFFFFFFFFull) | ((uint64_t)v << 32)); });

    bus_.on_write(kResetTsf, [this](uint32_t off, uint32_t v) {
        if (v & 0x01000000) {
            set_tsf(0);
            tsf_resets_++;
        }
        if (v & 0x02000000) {  // TSF2 reset, busy in 0x8244 bit 24 for a while
            set_tsf2(0);
            tsf2_resets_++;
            tsf2_reset_left_ = tsf2_reset_polls_;
        }
        // The two reset bits are stored as 0, so they clear themselves and a later read does not
        // show them.
        bus_.poke(off, v & ~0x03000000u);
    });
    bus_.on_read(kResetTsf, [](uint32_t, uint32_t stored) { return stored; });

    bus_.on_read(kSlp32Mode, [this](uint32_t, uint32_t stored) {
        // Both busy bits are made up on each read. With the default of 2, two reads after a TSF2
        // reset show bit 24 and the third does not.
        stored &= ~(kTsfWriteStatus | kTsf2ResetBusy);
        if (tsf2_reset_left_ != 0) {
            if (tsf2_reset_left_ > 0)
                tsf2_reset_left_--;
            stored |= kTsf2ResetBusy;
        }
        if (tsf_busy_polls_ == 0)
            return stored;
        if (tsf_busy_polls_ > 0)
            tsf_busy_polls_--;
        return stored | kTsfWriteStatus;
    });
    bus_.on_write(kSlp32Mode,
                  [this](uint32_t off, uint32_t v) { bus_.poke(off, v & ~(kTsfWriteStatus | kTsf2ResetBusy)); });
}

/* ---- cycle counters ----------------------------------------------------------------- */

uint32_t Kr7300Chip::counter(uint32_t reg) const
{
    auto it = counters_.find(reg);
    if (it == counters_.end())
        return 0;
    const Counter& c = it->second;
    double counted = c.rate * (double)(plat::now_us() - c.since_us);
    // Converted through 64 bits because a double beyond the 32-bit range has no defined direct
    // conversion. The sum then wraps: base 0xFFFFFFF0 plus 40 counts reads 0x18.
    return c.base + (uint32_t)(uint64_t)counted;
}

void Kr7300Chip::set_counter(uint32_t reg, uint32_t value)
{
    Counter& c = counters_[reg];
    c.base = value;
    c.since_us = plat::now_us();
}

void Kr7300Chip::set_counter_rate(uint32_t reg, double per_us)
{
    Counter& c = counters_[reg];
    // The count so far goes into the base before the rate changes; otherwise the time already past
    // would be counted again at the new rate.
    c.base = counter(reg);
    c.since_us = plat::now_us();
    c.rate = per_us;
}

void Kr7300Chip::install_counters()
{
    for (uint32_t reg :
         {kTxFrameCount, kRxFrameCount, kRxClearCount, kCycleCount, kExtRxClearCount, kPhyErr1, kPhyErr2}) {
        counters_[reg] = Counter{};
        bus_.on_read(reg, [this](uint32_t off, uint32_t) { return counter(off); });
        bus_.on_write(reg, [this](uint32_t off, uint32_t v) { set_counter(off, v); });
    }
    bus_.on_write(kMibControl, [this](uint32_t off, uint32_t v) {
        // Clearing keeps the rates, so the counters run on from 0. The keys exist already, so
        // set_counter() inserts nothing while the map is walked.
        if (v & (1u << 2))
            for (auto& kv : counters_)
                set_counter(kv.first, 0);
        bus_.poke(off, v);
    });
    bus_.on_read(kMibControl, [](uint32_t, uint32_t stored) { return stored; });
}

/* ---- GPIO ------------------------------------------------------------------------------ */

void Kr7300Chip::set_gpio_input(uint32_t pin, bool level)
{
    if (pin >= 32)
        return;
    const uint32_t bit = 1u << pin;
    const bool was = (gpio_in_ & bit) != 0;
    gpio_in_ = level ? gpio_in_ | bit : gpio_in_ & ~bit;
    // Only a change into the selected level raises the cause: pin 3 going high with its polarity
    // bit clear sets bit 21, going low again does nothing. Pin 13 lands on bit 31, the last that
    // fits.
    if (pin < 14 && was != level) {
        const bool active_low = (bus_.peek(gpio_intr_pol_reg()) & bit) != 0;
        if (level != active_low)
            raise_sync(1u << (pin + 18));
    }
}

uint32_t Kr7300Chip::eeprom_status()
{
    status_reads_++;
    // With a count of 2, two reads show busy and the third returns the latched word and goes idle.
    // A write does not touch latched_, so after one the last word read appears.
    if (op_ != Op::Idle && busy_left_ != 0) {
        if (busy_left_ > 0)
            busy_left_--;
        return op_ == Op::Read ? kEepromBusyRead : write_busy_bits_;
    }
    op_ = Op::Idle;
    return latched_;
}

bool Kr7300Chip::write_enabled() const
{
    uint32_t g = config_.eeprom_write_gpio;
    if (g > 16)
        return false;
    // Each mux register holds six pins of five bits and each output-enable register sixteen pins
    // of two. Pin 8 is thus mux register 1, bits 10-14, and enable bits 16-17; pin 16 needs the
    // second enable register.
    uint32_t mux = bus_.peek(gpio_mux_reg((int)(g < 6 ? 0 : g < 12 ? 1 : 2)));
    uint32_t field = g < 6 ? g : g < 12 ? g - 6 : g - 12;
    bool plain_output = ((mux >> (5 * field)) & 0x1F) == 0;
    bool driven = g < 16 ? ((bus_.peek(gpio_oe_reg(0)) >> (2 * g)) & 3) == 3 : (bus_.peek(gpio_oe_reg(1)) & 3) == 3;
    bool low = ((bus_.peek(gpio_out_reg()) >> g) & 1) == 0;
    return plain_output && driven && low;
}

void Kr7300Chip::install_otp_bank(bool wlan, uint32_t base, uint32_t status)
{
    // The hooks keep raw pointers to members, which holds because the chip can be neither copied
    // nor moved. Each bank has its own latch and countdown; the poll setting is shared.
    OtpAccess* access = &otp_access_[wlan ? 0 : 1];
    std::vector<uint32_t>* words = wlan ? &otp_wlan_ : &otp_other_;
    for (uint32_t i = 0; i < config_.otp_words; i++) {
        bus_.on_read(base + 4 * i, [this, access, words, i](uint32_t, uint32_t stored) {
            access->busy_left = otp_busy_polls_;
            access->latched = i < words->size() ? (*words)[i] : 0;
            return stored;
        });
    }
    bus_.on_read(status, [this, access](uint32_t, uint32_t) -> uint32_t {
        otp_status_reads_++;
        // With the default of 3, three status reads give 1 and the fourth gives done. The data
        // register next to the status does not check this and returns the latched word at any
        // time.
        if (access->busy_left != 0) {
            if (access->busy_left > 0)
                access->busy_left--;
            return 1;  // access running
        }
        return kOtpDone;
    });
    bus_.on_read(status + 4, [access](uint32_t, uint32_t) { return access->latched; });
}

void Kr7300Chip::eeprom_put_bytes(uint32_t byte_address, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); i++) {
        uint32_t a = byte_address + (uint32_t)i;
        // Bytes past the end of the store are dropped without an error.
        if (a / 2 >= eeprom_.size())
            break;
        uint16_t& w = eeprom_[a / 2];
        // Even addresses are low bytes: address 5 replaces the high byte of word 2 and keeps its
        // low byte.
        w = (a & 1) ? (uint16_t)((w & 0x00FF) | (bytes[i] << 8)) : (uint16_t)((w & 0xFF00) | bytes[i]);
    }
}

void Kr7300Chip::otp_put_bytes(bool wlan, uint32_t byte_address, const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t>& words = otp(wlan);
    for (size_t i = 0; i < bytes.size(); i++) {
        uint32_t a = byte_address + (uint32_t)i;
        if (a / 4 >= words.size())
            break;
        // Address 6 is word 1, shift 16; the other three bytes of the word stay.
        uint32_t shift = 8 * (a & 3);
        words[a / 4] = (words[a / 4] & ~(0xFFu << shift)) | ((uint32_t)bytes[i] << shift);
    }
}

}  // namespace sim
