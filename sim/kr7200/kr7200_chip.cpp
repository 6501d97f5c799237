/*
 * Models the chip as handlers on a register bus: install() hooks reads and writes, and the members
 * behind them hold what a plain stored word cannot express. Delays come in two forms, a count that
 * runs down as a register is polled and a deadline on the virtual clock checked at the next read.
 * Where a rising bit starts an operation, the handler compares with the old stored value, so the
 * peek has to come before the poke. The DMA and peripheral models share this bus, and reset() puts
 * settings and state back to defaults.
 */
#include "sim/kr7200/kr7200_chip.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/sim_control.h"

namespace sim {

namespace {

// Versions below 0x40 pack into one byte: version 5, revision 2 reads 0x52. Later ones use the
// wide form with 0xFF in the low byte: version 0x80, revision 2 reads 0x802FF on PCIe and 0x822FF
// otherwise.
uint32_t srev_of(const Kr7200ChipConfig& c)
{
    if (c.mac_version < 0x40)
        return ((c.mac_version & 0xF) << 4) | (c.mac_rev & 7);
    return (c.mac_version << 12) | ((c.mac_rev & 0xF) << 8) | (c.pcie ? 0 : 0x2000) | 0xFF;
}

uint8_t reverse8(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        r |= (uint8_t)(((v >> i) & 1) << (7 - i));
    return r;
}

uint8_t swap_nibbles(uint8_t v) { return (uint8_t)((v >> 4) | (v << 4)); }

}  // namespace

Kr7200Chip::Kr7200Chip(const Kr7200ChipConfig& config)
    : config_(config), srev_(srev_of(config)), eeprom_(config.eeprom_words, 0), tsf_origin_us_(plat::now_us())
{
    for (uint32_t c = 0; c < kCounters; c++)
        set_counter((Counter)c, 0);
    install();
    dma_ = std::make_unique<Kr7200Dma>(bus_);
    periph_ = std::make_unique<Kr7200Periph>(bus_, *dma_, config_.mac_version, [this] { return tsf(); });
    dma_->set_rx_state_source([this](uint32_t stored) { return periph_->observe(Kr7200Periph::kPcuObserve, stored); });
    // A pin raises its cause when it is enabled and its level differs from its polarity bit. Pin 3
    // maps to bit 21: with polarity 0 it fires while high, with polarity 1 while low.
    dma_->set_gpio_level_source([this] {
        const uint32_t enabled = bus_.peek(Kr7200Dma::kAsyncEnable), low = bus_.peek(Kr7200Dma::kGpioPolarity);
        uint32_t causes = 0;
        for (uint32_t pin = 0; pin < 14; pin++) {
            const uint32_t bit = 1u << (18 + pin);
            if ((enabled & bit) && ((gpio_in_ >> pin) & 1) != ((low >> pin) & 1))
                causes |= bit;
        }
        return causes;
    });
    dma_->set_interrupt_line(config_.interrupt_line);
}

Kr7200Chip::~Kr7200Chip()
{
    // The pending event captures this, so it must not outlive the chip.
    if (bt_.event)
        plat::cancel_device_event(bt_.event);
}

// Replaces any train still running: its event is cancelled and, if the line was left high, the old
// pin is lowered first so that the falling edge is still reported. A count of 0 therefore just
// stops the line. Times are kept in microseconds and multiplied by ten for the scheduler.
void Kr7200Chip::bt_active_pulses(uint32_t pin, int64_t at_us, uint32_t width_us, uint32_t period_us, uint32_t count)
{
    if (bt_.event)
        plat::cancel_device_event(bt_.event);
    bt_.event = 0;
    if (bt_.high)
        set_gpio_input(bt_.pin, false);
    bt_.high = false;
    bt_.pin = pin;
    bt_.width_us = width_us;
    bt_.period_us = period_us;
    bt_.left = count;
    bt_.rise_us = plat::now_us() + at_us;
    if (count)
        bt_.event = plat::schedule_device_event(bt_.rise_us * 10, [this] { bt_active_step(); });
}

// One edge of the line, then the next one scheduled.
void Kr7200Chip::bt_active_step()
{
    // This event has fired, so its handle is dropped before anything could try to cancel it.
    bt_.event = 0;
    int64_t next_us;
    if (!bt_.high) {
        bt_.high = true;
        bt_.edges++;
        bt_.left--;
        set_gpio_input(bt_.pin, true);
        // Edges are computed from the planned rise, not from the current time, so lateness does
        // not add up. Two pulses with rise 1000, width 200 and period 1000 give edges at 1000,
        // 1200, 2000 and 2200.
        next_us = bt_.rise_us + bt_.width_us;
    } else {
        bt_.high = false;
        set_gpio_input(bt_.pin, false);
        // left was already lowered at the rise, so 0 here means the last pulse has just ended and
        // no event remains scheduled.
        if (!bt_.left)
            return;
        bt_.rise_us += bt_.period_us;
        next_us = bt_.rise_us;
    }
    bt_.event = plat::schedule_device_event(next_us * 10, [this] { bt_active_step(); });
}

// Reverses the bits and then exchanges the nibbles: 0xC1 becomes 0x83, then 0x38.
uint8_t Kr7200Chip::radio_readout_byte(uint8_t rev) { return swap_nibbles(reverse8(rev)); }

uint32_t Kr7200Chip::gpio_input_shift() const
{
    const uint32_t mac = config_.mac_version;
    // 0x140 has to be tested first, since it would otherwise fall into the range below 0x180 and
    // get 12.
    if (mac == 0x140)
        return 16;
    if (mac < 0x80)
        return 14;
    if (mac < 0xC0)
        return 10;
    if (mac < 0x180)
        return 12;
    return 11;
}

void Kr7200Chip::set_gpio_input(uint32_t pin, bool level)
{
    // The level is stored before the peripheral model hears of the change, so code it triggers
    // already sees the new state.
    gpio_in_ = level ? gpio_in_ | (1u << pin) : gpio_in_ & ~(1u << pin);
    periph_->gpio_input_changed(pin, level);
}

// All three conditions concern GPIO 3: its 5-bit mux field (bits 15-19) is 0, its 2-bit output
// enable (bits 6-7) is 3, and its output bit is low. Window writes made in any other state are
// counted as refused.
bool Kr7200Chip::eeprom_write_enabled() const
{
    const bool plain_output = ((bus_.peek(kGpioOutMux1) >> 15) & 0x1F) == 0;
    const bool driven = ((bus_.peek(kGpioOe) >> 6) & 3) == 3;
    const bool low = ((bus_.peek(kGpioInOut) >> 3) & 1) == 0;
    return plain_output && driven && low;
}

uint32_t Kr7200Chip::srev_read()
{
    srev_reads_++;
    // The read number is XORed in from bit 20 up, so successive unsettled reads differ from each
    // other as well as from the real value. With unsettled_reads at 2, the third read is the first
    // true one.
    if (srev_reads_ <= config_.unsettled_reads)
        return srev_ ^ (srev_reads_ << 20);
    return srev_;
}

uint32_t Kr7200Chip::eeprom_status()
{
    status_reads_++;
    // A busy count of 2 gives two busy answers and the data on the third poll. A negative count is
    // never lowered, so the operation stays busy for good. Once idle, the answer is the word
    // latched by the latest window read, even after a write.
    if (op_ != Op::Idle && busy_left_ != 0) {
        if (busy_left_ > 0)
            busy_left_--;
        return op_ == Op::Read ? read_busy_bits_ : write_busy_bits_;
    }
    op_ = Op::Idle;
    return latched_;
}

void Kr7200Chip::install()
{
    bus_.on_read(kSrev, [this](uint32_t, uint32_t) { return srev_read(); });
    bus_.on_write(kSrev, [](uint32_t, uint32_t) {});
    bus_.on_read(kPhyRev, [this](uint32_t, uint32_t) { return config_.phy_rev; });
    bus_.on_write(kPhyRev, [](uint32_t, uint32_t) {});
    // The register chosen here must match the one tuned_mhz() decodes for the same MAC version.
    // The sink runs after the write, so the new word is already stored, and it may be handed 0 for
    // a word that names no frequency.
    bus_.after_write(config_.mac_version < 0x80 ? kSynthKr7210 : kSynthSingle, this, [this](uint32_t, uint32_t) {
        if (tune_sink_)
            tune_sink_(tuned_mhz());
    });
    // RTC: a force wake brings the status to on after the set polls; full
    // sleep (force wake off with the RTC held in reset) shuts it down.
    bus_.on_read(kRtcStatus, [this](uint32_t, uint32_t) {
        // With a wake count of 2, two reads still show the old status and the third shows 2. A
        // negative count leaves the chip asleep however often it is polled.
        if (rtc_status_ != 2 && rtc_polls_left_ >= 0 && (bus_.peek(kRtcForceWake) & 1)) {
            if (rtc_polls_left_ == 0)
                rtc_status_ = 2;
            else
                rtc_polls_left_--;
        }
        return rtc_status_;
    });
    bus_.on_write(kRtcStatus, [](uint32_t, uint32_t) {});
    bus_.on_write(kRtcForceWake, [this](uint32_t off, uint32_t v) {
        // The countdown reloads on the rising edge alone, so writing the wake bit again while it
        // is set does not delay the wake-up.
        if ((v & 1) && !(bus_.peek(off) & 1))
            rtc_polls_left_ = rtc_wake_polls_;
        bus_.poke(off, v);
    });
    bus_.on_write(kRtcReset, [this](uint32_t off, uint32_t v) {
        if ((v & 1) && !(bus_.peek(off) & 1))
            power_ons_++;
        bus_.poke(off, v);
        if (!(v & 1))
            rtc_status_ = 1;
    });
    // Receive stop: 0x20 clears the enabled bit after the set reads.
    bus_.on_write(kCr, [this](uint32_t off, uint32_t v) {
        if (v & 0x20) {
            rx_stop_left_ = rx_stop_polls_;
            // A stop request keeps the old register contents and drops the other bits of v. Bit 2
            // is held set here; the read handler below takes it away once the count reaches 0.
            bus_.poke(off, (bus_.peek(off) | 0x4) & ~0x20u);
        } else {
            bus_.poke(off, v);
        }
    });
    bus_.on_read(kCr, [this](uint32_t, uint32_t stored) {
        if (!(stored & 0x4))
            return stored;
        if (rx_stop_left_ == 0) {
            bus_.poke(kCr, stored & ~0x4u);
            return stored & ~0x4u;
        }
        if (rx_stop_left_ > 0)
            rx_stop_left_--;
        return stored;
    });
    bus_.on_read(kWowStatus, [this](uint32_t, uint32_t stored) { return stored | (wow_status_ & 0x3FFF00); });
    bus_.on_write(kWowStatus, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        wow_status_ &= v;  // a write without a status bit clears it
    });

    // Counters on the virtual clock; 0x0040 bit 2 clears them all.
    for (uint32_t c = 0; c < kCounters; c++) {
        bus_.on_read(counter_register((Counter)c), [this, c](uint32_t, uint32_t) { return counter((Counter)c); });
        bus_.on_write(counter_register((Counter)c), [this, c](uint32_t, uint32_t v) { set_counter((Counter)c, v); });
    }
    bus_.on_write(kMibControl, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        if (v & 0x4)
            for (uint32_t c = 0; c < kCounters; c++)
                set_counter((Counter)c, 0);
    });
    // PPM trigger: bit 0 set arms it; it clears when it fires.
    bus_.on_write(kPpmTrigger, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        // -1 means disarmed. Nothing is scheduled: the trigger fires when a read finds the set
        // time elapsed, so an unread register keeps bit 0 set.
        ppm_armed_at_us_ = (v & 1) ? plat::now_us() : -1;
    });
    bus_.on_read(kPpmTrigger, [this](uint32_t, uint32_t stored) {
        if (ppm_armed_at_us_ >= 0 && plat::now_us() - ppm_armed_at_us_ >= ppm_fire_us_) {
            ppm_armed_at_us_ = -1;
            bus_.poke(kPpmTrigger, stored & ~1u);
            return stored & ~1u;
        }
        return stored;
    });
    // RTC reset control: the reset bits stay after the release until the
    // set time has passed.
    bus_.on_write(kRtcRc, [this](uint32_t off, uint32_t v) {
        // With both reset bits set the write counts as a cold reset. A new reset also cancels the
        // pending release of an earlier one.
        if (v & 3) {
            (v & 2 ? cold_resets_ : warm_resets_)++;
            rtc_rc_clear_at_ = -1;
            bus_.poke(off, v);
        } else if (bus_.peek(off) & 3) {
            // The release write is not stored; it sets a deadline, and the first read past it
            // zeroes the whole register. Repeating the release before then starts the wait again.
            // A negative delay becomes INT64_MAX, so the reset bits stay.
            rtc_rc_clear_at_ = rtc_rc_clear_us_ < 0 ? INT64_MAX : plat::now_us() + rtc_rc_clear_us_;
        } else {
            bus_.poke(off, v);
        }
    });
    bus_.on_read(kRtcRc, [this](uint32_t off, uint32_t stored) {
        if (rtc_rc_clear_at_ >= 0 && plat::now_us() >= rtc_rc_clear_at_) {
            rtc_rc_clear_at_ = -1;
            bus_.poke(off, 0);
            return 0u;
        }
        return stored;
    });
    // AGC control: bit 0 the offset calibration, bit 1 a noise-floor measure
    // or load.
    bus_.on_write(kAgcControl, [this](uint32_t off, uint32_t v) {
        const uint32_t old = bus_.peek(off);
        // Each job starts on the rising edge of its bit, so rewriting the register for another
        // purpose does not restart one in progress. Writing bit 1 as 0 abandons a noise-floor run.
        if ((v & 1) && !(old & 1)) {
            offset_cal_left_ = offset_cal_reads_;
            offset_running_ = true;
        }
        if ((v & 2) && !(old & 2)) {
            nf_done_at_ = nf_busy_us_ < 0 ? INT64_MAX : plat::now_us() + nf_busy_us_;
            nf_running_ = true;
        }
        if (!(v & 2))
            nf_running_ = false;
        bus_.poke(off, v);
    });
    bus_.on_read(kAgcControl, [this](uint32_t off, uint32_t stored) {
        uint32_t v = stored;
        if ((v & 1) && offset_running_) {
            // The offset calibration ends after a number of reads, the noise-floor run at a time.
            // A negative read count matches neither branch, so bit 0 stays set.
            if (offset_cal_left_ == 0) {
                v &= ~1u;
                offset_running_ = false;
            } else if (offset_cal_left_ > 0) {
                offset_cal_left_--;
            }
        }
        if ((v & 2) && nf_running_ && plat::now_us() >= nf_done_at_) {
            v &= ~2u;
            nf_running_ = false;
        }
        if (v != stored)
            bus_.poke(off, v);
        return v;
    });
    for (uint32_t i = 0; i < 6; i++) {
        bus_.on_read(nf_register(i), [this, i](uint32_t, uint32_t stored) {
            if (!nf_given_[i])
                return stored;
            const bool late = config_.mac_version >= 0x80;
            // Places a signed 9-bit value into a field that depends on the index and the MAC
            // version. -95 dBm becomes 0x1A1, which at shift 20 gives 0x1A100000; the other bits
            // keep their stored value.
            const uint32_t shift = i < 3 ? (late ? 20 : 19) : (late ? 16 : 23);
            const uint32_t mask = 0x1FFu << shift;
            return (stored & ~mask) | (((uint32_t)(uint16_t)nf_dbm_[i] << shift) & mask);
        });
    }
    // Calibration measurements, per chain.
    for (uint32_t c = 0; c < 3; c++) {
        const uint32_t reg = kCalControl + 0x1000 * c;
        bus_.on_write(reg, [this, c](uint32_t off, uint32_t v) {
            // Bit 16 starts a measurement on its rising edge and stays readable as busy for the
            // set number of reads. Each chain has its own count, with its register 0x1000 above
            // the previous one.
            if ((v & 0x10000) && !(bus_.peek(off) & 0x10000)) {
                cal_busy_left_[c] = cal_busy_reads_;
                cal_measurements_++;
            }
            bus_.poke(off, v);
        });
        bus_.on_read(reg, [this, c](uint32_t off, uint32_t stored) {
            if (!(stored & 0x10000))
                return stored;
            if (cal_busy_left_[c] == 0) {
                bus_.poke(off, stored & ~0x10000u);
                return stored & ~0x10000u;
            }
            if (cal_busy_left_[c] > 0)
                cal_busy_left_[c]--;
            return stored;
        });
    }
    // Receiver stop request and its acknowledgement.
    bus_.on_write(kRxStop, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        // Writing the request again reloads the countdown. Withdrawing it clears the
        // acknowledgement at once, so a stale one cannot answer the next request.
        if (v & 1) {
            rx_stop_ack_left_ = rx_stop_ack_reads_;
        } else {
            rx_stop_ack_left_ = -1;
            bus_.poke(kRxStopAck, bus_.peek(kRxStopAck) & ~1u);
        }
    });
    bus_.on_read(kRxStopAck, [this](uint32_t off, uint32_t stored) {
        // The countdown moves on reads of the acknowledgement register, not on reads of the
        // request. -1 means that nothing is pending, and a negative setting therefore withholds
        // the acknowledgement.
        if (!(bus_.peek(kRxStop) & 1) || rx_stop_ack_left_ < 0)
            return stored;
        if (rx_stop_ack_left_ > 0) {
            rx_stop_ack_left_--;
            return stored;
        }
        bus_.poke(off, stored | 1);
        return stored | 1;
    });
    bus_.on_read(kSynth, [this](uint32_t, uint32_t stored) { return (stored & ~7u) | (config_.synth_7868 & 7); });

    // The radio's revision: 0x7058 to the serial register, then eight shifts.
    bus_.on_write(kRadioSerial, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        // Any other value written here disarms the readout, and every write restarts the shift
        // count, so the serial write has to precede the eight shifts.
        radio_readout_ = v == 0x7058;
        radio_shifts_ = 0;
    });
    bus_.on_write(kRadioShift, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        if (radio_readout_ && v == 0x10000)
            radio_shifts_++;
    });
    bus_.on_read(kRadioRev, [this](uint32_t, uint32_t stored) {
        if (!radio_readout_ || radio_shifts_ < 8)
            return stored;
        return (stored & 0x00FFFFFFu) | ((uint32_t)radio_readout_byte(config_.radio_rev) << 24);
    });

    for (uint32_t w = 0; w < kEepromWindowWords; w++) {
        const uint32_t reg = kEepromWindow + 4 * w;
        // Reading a window word only starts the operation; the returned value is not the data,
        // which comes from kEepromStatus once the busy polls are used up. A word beyond the
        // EEPROM's size latches 0, and an absent EEPROM stays busy.
        bus_.on_read(reg, [this, w](uint32_t, uint32_t stored) {
            reads_++;
            op_ = Op::Read;
            busy_left_ = config_.eeprom_present ? read_busy_polls_ : -1;
            latched_ = (config_.eeprom_present && w < eeprom_.size()) ? eeprom_[w] : 0;
            return stored;
        });
        // A refused write still goes through the busy phase, so polling alone does not reveal it.
        // Accepted values are cut to 16 bits.
        bus_.on_write(reg, [this, w](uint32_t, uint32_t value) {
            op_ = Op::Write;
            busy_left_ = config_.eeprom_present ? write_busy_polls_ : -1;
            if (config_.eeprom_present && eeprom_write_enabled() && w < eeprom_.size()) {
                eeprom_[w] = (uint16_t)value;
                writes_accepted_++;
            } else {
                writes_refused_++;
            }
        });
    }
    bus_.on_read(kEepromStatus, [this](uint32_t, uint32_t) { return eeprom_status(); });
    bus_.on_write(kEepromStatus, [](uint32_t, uint32_t) {});

    // TSF: both halves of one 64-bit count on the virtual clock.
    bus_.on_read(kTsfLow, [this](uint32_t, uint32_t) { return (uint32_t)tsf(); });
    bus_.on_read(kTsfHigh, [this](uint32_t, uint32_t) { return (uint32_t)(tsf() >> 32); });
    bus_.on_write(kTsfLow, [this](uint32_t, uint32_t v) { set_tsf((tsf() & ~0xFFFFFFFFull) | v); });
    bus_.on_write(kTsfHigh, [this](uint32_t, uint32_t v) { set_tsf((tsf() & 0xFFFFFFFFull) | ((uint64_t)v << 32)); });
    bus_.on_read(kTsf2Low, [this](uint32_t, uint32_t stored) {
        return config_.mac_version == 0x180 ? (uint32_t)tsf() : stored;
    });
    bus_.on_write(kResetTsf, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        if (v & (1u << 24)) {
            set_tsf(0);
            tsf_resets_++;
        }
    });
    bus_.on_read(kSlp32Mode, [this](uint32_t, uint32_t stored) {
        if (tsf_pending_polls_ == 0)
            return stored & ~(1u << 21);
        if (tsf_pending_polls_ > 0)
            tsf_pending_polls_--;
        return stored | (1u << 21);
    });

    // GPIO outputs in the low bits, inputs in the MAC version's field.
    bus_.on_read(kGpioInOut, [this](uint32_t, uint32_t stored) {
        const uint32_t shift = gpio_input_shift();
        // With shift 14, bits 0-13 return the stored outputs and input pin 0 appears at bit 14.
        return (stored & ((1u << shift) - 1)) | (gpio_in_ << shift);
    });
}

void Kr7200Chip::remove_from_bus()
{
    // A second call changes nothing, so the removal time and the sink's single call stay those of
    // the first. The bus is marked removed before the sink runs, so the sink sees the chip as
    // gone.
    if (bus_.removed())
        return;
    bus_.set_removed(true);
    removed_at_us_ = plat::now_us();
    if (removal_sink_)
        removal_sink_();
}

// The pulse train goes first, since its event would otherwise drive the freshly reset pins. Sinks
// and configuration are kept, but the EEPROM is zeroed and needs loading again. install() is not
// run again, so the handlers have to survive bus_.reset().
void Kr7200Chip::reset()
{
    if (bt_.event)
        plat::cancel_device_event(bt_.event);
    bt_ = BtLine();
    bus_.reset();
    bus_.set_removed(false);
    removed_at_us_ = -1;
    srev_ = srev_of(config_);
    srev_reads_ = 0;
    radio_shifts_ = 0;
    radio_readout_ = false;
    std::fill(eeprom_.begin(), eeprom_.end(), 0);
    read_busy_polls_ = 2;
    write_busy_polls_ = 2;
    read_busy_bits_ = 0x10000;
    write_busy_bits_ = 0x40000;
    op_ = Op::Idle;
    busy_left_ = 0;
    latched_ = 0;
    reads_ = 0;
    writes_accepted_ = 0;
    writes_refused_ = 0;
    status_reads_ = 0;
    gpio_in_ = 0;
    tsf_origin_us_ = plat::now_us();
    tsf_pending_polls_ = 0;
    tsf_resets_ = 0;
    for (uint32_t c = 0; c < kCounters; c++) {
        // The rate goes to 0 before the counter is set, so a reset counter stands still.
        rate_[c] = 0;
        set_counter((Counter)c, 0);
    }
    ppm_fire_us_ = 0;
    ppm_armed_at_us_ = -1;
    rtc_status_ = 2;
    rtc_wake_polls_ = rtc_polls_left_ = 0;
    rx_stop_polls_ = rx_stop_left_ = 0;
    wow_status_ = 0;
    rtc_rc_clear_us_ = 0;
    rtc_rc_clear_at_ = -1;
    warm_resets_ = cold_resets_ = power_ons_ = 0;
    offset_cal_reads_ = offset_cal_left_ = 0;
    nf_busy_us_ = 0;
    nf_done_at_ = -1;
    std::fill(std::begin(nf_dbm_), std::end(nf_dbm_), 0);
    std::fill(std::begin(nf_given_), std::end(nf_given_), false);
    offset_running_ = nf_running_ = false;
    cal_busy_reads_ = 1;
    std::fill(std::begin(cal_busy_left_), std::end(cal_busy_left_), 0);
    cal_measurements_ = 0;
    rx_stop_ack_reads_ = 0;
    rx_stop_ack_left_ = -1;
    dma_->reset();
    periph_->reset();
}

uint32_t Kr7200Chip::nf_register(uint32_t index)
{
    static const uint32_t regs[6] = {0x9864, 0xA864, 0xB864, 0x99BC, 0xA9BC, 0xB9BC};
    return regs[index];
}

// The four results go to consecutive words; chain 2 starts at 0x9C10 + 0x2000 = 0xBC10.
void Kr7200Chip::set_cal_results(uint32_t chain, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    const uint32_t base = 0x9C10 + 0x1000 * chain;
    bus_.poke(base, a);
    bus_.poke(base + 4, b);
    bus_.poke(base + 8, c);
    bus_.poke(base + 12, d);
}

// The table is indexed by the Counter value, so its order must follow the enumeration.
uint32_t Kr7200Chip::counter_register(Counter c)
{
    static const uint32_t regs[kCounters] = {0x80EC, 0x80F0, 0x80F4, 0x80F8, 0x8328,
                                             0x8090, 0x808C, 0x8088, 0x8094, 0x8098};
    return regs[c];
}

void Kr7200Chip::set_counter(Counter c, uint32_t value)
{
    // Value and start time change together; otherwise time already counted would be added again.
    counter_base_[c] = value;
    counter_origin_us_[c] = plat::now_us();
}

uint32_t Kr7200Chip::counter(Counter c) const
{
    // Base 100 at rate 40 reads 300 after 5 us. The product is formed in 64 bits and then cut, so
    // the counter wraps at 32 bits.
    return counter_base_[c] + (uint32_t)((uint64_t)(plat::now_us() - counter_origin_us_[c]) * rate_[c]);
}

uint64_t Kr7200Chip::tsf() const { return (uint64_t)(plat::now_us() - tsf_origin_us_); }

// Setting the count moves the origin back by that amount, so the TSF carries on from the new value
// with the clock.
void Kr7200Chip::set_tsf(uint64_t tsf) { tsf_origin_us_ = plat::now_us() - (int64_t)tsf; }

// Bits 0 and 5 must both be set, or the word counts as no frequency. The channel field is stored
// bit-reversed in bits 8-15: in 0x0D21 the 0x0D reverses to 0xB0, which shifted right by two is
// 44, giving 2192 + 5 * 44 = 2412 MHz.
uint32_t Kr7200Chip::decode_kr7210_synth(uint32_t word)
{
    if ((word & 0x21) != 0x21)
        return 0;
    const uint32_t chansel = reverse8((uint8_t)(word >> 8));
    const uint32_t refsel = (word >> 2) & 3;
    if (refsel == 0)  // 2 GHz: 5 MHz steps from 2192, or from 2224 with the flag
        return ((word >> 1) & 1 ? 2224 : 2192) + 5 * (chansel >> 2);
    return 4800 + 5 * chansel;
}

uint32_t Kr7200Chip::decode_single_synth(uint32_t word)
{
    const uint32_t chansel = word & 0x3FFFFFF;
    const bool mode_2g = (word >> 29) & 1;
    const bool frac = (word >> 28) & 1;
    const uint32_t refsel = (word >> 26) & 3;
    // Both fractional forms round to the nearest MHz. A channel field of 0xA00000 gives 2400 in 2
    // GHz mode and, with half the divisor, 4800 in the other.
    if (mode_2g)
        return (uint32_t)(((uint64_t)chansel * 15 + 0x8000) / 0x10000);
    if (frac)
        return (uint32_t)(((uint64_t)chansel * 15 + 0x4000) / 0x8000);
    if (refsel < 2)
        return 0;
    // The integer divider is split: its low nine bits come from field bits 17-25 and its upper
    // seven from bits 10-16. Field 0xC0400 gives 6 + 512 = 518, and refsel 2 divides by 6, so 518
    // * 60 / 6 = 5180 MHz; refsel 3 divides by 3.
    const uint32_t n = ((chansel >> 17) & 0x1FF) | ((chansel >> 1) & 0xFE00);
    return n * 60 / (24u >> refsel);
}

uint32_t Kr7200Chip::tuned_mhz() const
{
    if (config_.mac_version < 0x80)
        return decode_kr7210_synth(bus_.peek(kSynthKr7210));
    return decode_single_synth(bus_.peek(kSynthSingle));
}

}  // namespace sim
