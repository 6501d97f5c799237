/*
 * Models the chip as handlers on its register bus, with the state behind the registers held in
 * members. install() hooks up the handlers once at construction, and driver accesses then move the
 * state along: many operations count down on status reads, so progress depends on polling.
 * Interrupt causes gather in isr_ and sec_, and update_line() turns a rise of the combined line
 * into a platform interrupt. Synthesiser writes are collected as a bank and decoded into a
 * frequency for the tune sink, while inject_rx() writes received frames through DMA.
 */
#include "sim/kr7100/kr7100_chip.h"

#include <algorithm>

#include "platform/dma_map.h"

namespace sim {

namespace {

uint8_t reverse8(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        r |= (uint8_t)(((v >> i) & 1) << (7 - i));
    return r;
}

uint8_t swap_nibbles(uint8_t v) { return (uint8_t)((v >> 4) | (v << 4)); }

constexpr uint32_t kSleepStatus = 1u << 16;

}  // namespace

Kr7100Chip::Kr7100Chip(const Kr7100ChipConfig& config) : config_(config), eeprom_(kEepromWords, 0)
{
    set_tsf(0);
    install();
}

// The two steps together reverse the bits within each half of the byte. Revision 0x46 becomes 0x62
// after the full reversal and 0x26 after the swap.
uint8_t Kr7100Chip::radio_readout_byte(uint8_t rev) { return swap_nibbles(reverse8(rev)); }

void Kr7100Chip::set_gpio_input(uint32_t pin, bool level)
{
    gpio_in_ = level ? gpio_in_ | (1u << pin) : gpio_in_ & ~(1u << pin);
}

// Tells whether the GPIO registers are set the way this board needs before EEPROM writes take
// effect. Depending on MAC version and bus type, that is the whole kGpioCr register at 0xFFFF, or
// pin 3 or 4 with its two-bit control field at 3 and its output low. Other chips accept writes
// without any GPIO setup.
bool Kr7100Chip::eeprom_write_enabled() const
{
    const uint32_t mac = config_.mac_version;
    auto pin_low_output = [this](uint32_t pin) {
        return ((bus_.peek(kGpioCr) >> (2 * pin)) & 3) == 3 && ((bus_.peek(kGpioDo) >> pin) & 1) == 0;
    };
    if ((config_.pcie && mac == 14) || mac == 15)
        return bus_.peek(kGpioCr) == 0xFFFF;
    if (config_.pcie)
        return pin_low_output(3);
    if (mac == 7 || mac == 11 || mac == 10 || mac == 9)
        return pin_low_output(4);
    return true;
}

// Makes one register fail a write-and-read-back test for one value only. The read returns the
// stored value with bit 0 flipped when it equals the chosen value; the stored word itself is
// untouched. reset() disarms this, after which the handler returns the stored value.
void Kr7100Chip::set_selftest_mismatch(uint32_t reg, uint32_t value)
{
    mismatch_armed_ = true;
    mismatch_reg_ = reg;
    mismatch_value_ = value;
    bus_.on_read(reg, [this](uint32_t off, uint32_t stored) {
        return (mismatch_armed_ && off == mismatch_reg_ && stored == mismatch_value_) ? stored ^ 1 : stored;
    });
}

// Each status poll uses up one busy count before the result shows. With a count of 1, the first
// poll returns 0 and the second the completion bits, which then stay until another command. A
// negative count never runs out, so the operation never completes.
uint32_t Kr7100Chip::eeprom_status()
{
    if (op_ == Op::Idle)
        return 0;
    if (busy_left_ != 0) {
        if (busy_left_ > 0)
            busy_left_--;
        return 0;
    }
    return done_status_;
}

// Overlays the size code in bits 3-4 and the sleep flag in bit 16 on the stored value. Waking
// advances only through these reads: with two wake polls, two reads still show sleep and the third
// shows the chip awake. A negative count keeps it asleep.
uint32_t Kr7100Chip::pcicfg_read(uint32_t stored)
{
    uint32_t v = (stored & ~(0x18u | kSleepStatus)) | ((config_.eeprom_size_code & 3) << 3);
    if (asleep_ && wake_requested_) {
        if (wake_left_ == 0)
            asleep_ = false;
        else if (wake_left_ > 0)
            wake_left_--;
    }
    return asleep_ ? v | kSleepStatus : v;
}

namespace {
// These bits are computed from the secondary words in isr(). raise() strips them so that a summary
// cannot outlive the causes behind it.
constexpr uint32_t kSummaryBits = (1u << 6) | (1u << 7) | (1u << 8) | (1u << 10) | (1u << 23);
}

// Combines the stored causes with summary bits derived from the secondary words. A summary bit
// therefore disappears only when the matching bits of its secondary word are cleared.
uint32_t Kr7100Chip::isr() const
{
    uint32_t v = isr_;
    if (sec_[0] & 0x3FF)
        v |= 1u << 6;
    if (sec_[0] & 0x3FF0000)
        v |= 1u << 7;
    if (sec_[1] & 0x3FF)
        v |= 1u << 8;
    if (sec_[1] & 0x3FF0000)
        v |= 1u << 10;
    if (sec_[2] & 0x7F000000)
        v |= 1u << 23;
    return v;
}

// Records causes and re-evaluates the line. A cause belonging to a secondary word must be passed
// through s0, s1 or s2, since its summary bit in the first argument is dropped.
void Kr7100Chip::raise(uint32_t isr, uint32_t s0, uint32_t s1, uint32_t s2)
{
    if (bus_.removed())
        return;
    isr_ |= isr & ~kSummaryBits;
    sec_[0] |= s0;
    sec_[1] |= s1;
    sec_[2] |= s2;
    update_line();
}

// Must follow each change to the causes, the enable register or the mask. Only a change from low
// to high raises an interrupt, so causes added while the line is high are merged into the one
// already signalled. With a negative interrupt line the level is still tracked but nothing is
// raised.
void Kr7100Chip::update_line()
{
    const bool now = line();
    const bool rise = now && !line_high_;
    line_high_ = now;
    if (rise && config_.interrupt_line >= 0) {
        interrupts_raised_++;
        plat::raise_interrupt(config_.interrupt_line, 0);
    }
}

void Kr7100Chip::set_tsf(uint64_t us)
{
    tsf_base_ = us;
    // The platform clock counts 100 ns units, so dividing by 10 gives microseconds.
    tsf_origin_us_ = plat::now_100ns() / 10;
    tsf_extra_ = 0;
}

uint64_t Kr7100Chip::tsf() const
{
    // Base 1000 read 5 microseconds later, with 2 added by earlier register reads, gives 1007.
    return tsf_base_ + (uint64_t)(plat::now_100ns() / 10 - tsf_origin_us_) + tsf_extra_;
}

// A read returns the current value and leaves the register step higher for the next one, wrapping
// at 32 bits.
void Kr7100Chip::set_counter_step(uint32_t reg, uint32_t step)
{
    bus_.on_read(reg, [this, step](uint32_t off, uint32_t stored) {
        bus_.poke(off, stored + step);
        return stored;
    });
}

bool Kr7100Chip::line() const { return (bus_.peek(kIer) & 1) && (isr() & bus_.peek(kImr)) != 0; }

void Kr7100Chip::install_txq()
{
    constexpr uint32_t kTxe = 0x0840, kTxd = 0x0880, kQsts = 0x0A00, kDiag = 0x8048, kQuiet2 = 0x80FC;
    // A queue's enable bit falls only when the queue is marked disabled and has no frames pending.
    // It is checked again wherever either condition can change.
    auto settle = [this](uint32_t q) {
        if (txq_frames_[q] == 0 && (bus_.peek(kTxd) & (1u << q)))
            txe_ &= ~(1u << q);
    };
    // Writing can only turn queues on: zero bits have no effect, and stopping goes through kTxd.
    bus_.on_write(kTxe, [this](uint32_t, uint32_t v) { txe_ |= v & 0x3FF; });
    bus_.on_read(kTxe, [this](uint32_t, uint32_t) { return txe_; });
    bus_.on_write(kTxd, [this, settle](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        for (uint32_t q = 0; q < 10; q++)
            settle(q);
    });
    for (uint32_t q = 0; q < 10; q++) {
        bus_.on_read(kQsts + 4 * q, [this, q, settle](uint32_t, uint32_t) {
            // The read reports the count from before the drain. A disabled queue with 3 frames
            // reads 3, 2, 1 and then 0 when draining is on, and its enable bit already drops on
            // the read that returns 1.
            const uint32_t frames = txq_frames_[q];
            if (tx_drain_ && frames && (bus_.peek(kTxd) & (1u << q)))
                txq_frames_[q]--;
            settle(q);
            return frames & 3;
        });
        bus_.on_write(kQsts + 4 * q, [](uint32_t, uint32_t) {});
    }
    bus_.on_write(kDiag, [this, settle](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        // Frames are discarded at once when bit 22 is written while bit 16 of kQuiet2 is set and
        // kill_frees_ allows it. Only queues already marked disabled are emptied.
        if ((v & (1u << 22)) && (bus_.peek(kQuiet2) & 0x10000) && kill_frees_)
            for (uint32_t q = 0; q < 10; q++)
                if (bus_.peek(kTxd) & (1u << q)) {
                    txq_frames_[q] = 0;
                    settle(q);
                }
    });
}

void Kr7100Chip::install_cal()
{
    constexpr uint32_t kAgc = 0x9860, kNf = 0x9864, kTiming5 = 0x9920, kRfbusReq = 0x997C, kRfbusGrant = 0x9C20;
    constexpr uint32_t k9808 = 0x9808, kSettle = 0x9C24, kProbe = 0x9930;
    // Shared countdown for self-clearing operations: 0 means finished, a positive count uses up
    // one read, and a negative count never finishes.
    auto count_down = [](int64_t& left) {
        if (left == 0)
            return true;
        if (left > 0)
            left--;
        return false;
    };
    bus_.on_write(kAgc, [this](uint32_t off, uint32_t v) {
        const uint32_t old = bus_.peek(off);
        // Only a change of the bit from 0 to 1 starts an operation. Rewriting the register while a
        // calibration runs does not restart its countdown.
        if ((v & 1) && !(old & 1))
            offset_cal_left_ = offset_cal_reads_;
        if ((v & 2) && !(old & 2)) {
            // Bits 15 and 17 both clear select a load of the noise floor; either one set selects a
            // measurement. Each kind has its own read count and its own counter.
            nf_loading_ = (v & ((1u << 15) | (1u << 17))) == 0;
            nf_left_ = nf_loading_ ? nf_load_reads_ : nf_measure_reads_;
            (nf_loading_ ? nf_loads_ : nf_measures_)++;
        }
        bus_.poke(off, v);
    });
    // The start bits clear themselves once their countdown ends, and the cleared value is stored
    // back so that a later write is seen as a new start. The displayed noise floor changes only
    // when a measurement ends, not after a load.
    bus_.on_read(kAgc, [this, count_down](uint32_t off, uint32_t stored) {
        uint32_t v = stored;
        if ((v & 1) && count_down(offset_cal_left_))
            v &= ~1u;
        if ((v & 2) && count_down(nf_left_)) {
            v &= ~2u;
            if (!nf_loading_)
                nf_shown_ = nf_dbm_;
        }
        bus_.poke(off, v);
        return v;
    });
    bus_.on_read(kNf, [this](uint32_t, uint32_t stored) {
        // The noise floor appears as a nine-bit two's complement number in bits 19-27, so -95
        // shows as 0x1A1.
        return (stored & ~(0x1FFu << 19)) | (((uint32_t)nf_shown_ & 0x1FF) << 19);
    });
    bus_.on_write(kTiming5, [this](uint32_t off, uint32_t v) {
        // As above, only the rising edge of bit 16 starts the IQ calibration; the read handler
        // clears the bit when the count runs out.
        if ((v & (1u << 16)) && !(bus_.peek(off) & (1u << 16))) {
            iq_left_ = iq_reads_;
            iq_starts_++;
            iq_running_ = true;
        }
        bus_.poke(off, v);
    });
    bus_.on_read(kTiming5, [this, count_down](uint32_t off, uint32_t stored) {
        if (iq_running_ && (stored & (1u << 16)) && count_down(iq_left_)) {
            bus_.poke(off, stored & ~(1u << 16));
            iq_running_ = false;
        }
        return bus_.peek(off);
    });
    bus_.on_write(kRfbusReq, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        // The grant follows the request immediately unless it is being withheld, in which case a
        // driver polling for it keeps reading 0.
        bus_.poke(kRfbusGrant, (v & 1) && !rfbus_withheld_ ? 1 : 0);
    });
    bus_.on_write(k9808, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        // Only this exact value starts the settling period, during which bit 4 of kSettle reads as
        // set for settle_reads_ reads.
        if (v == 0x3800)
            settle_left_ = settle_reads_;
    });
    bus_.on_read(kSettle, [this](uint32_t, uint32_t stored) {
        if (settle_left_ == 0)
            return stored & ~0x10u;
        settle_left_--;
        return stored | 0x10u;
    });
    bus_.on_write(kProbe, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        if (v & (1u << 15))
            probe_left_ = probe_reads_;
    });
    bus_.on_read(kProbe, [this, count_down](uint32_t off, uint32_t stored) {
        // Finishing drops the request bit, keeps the low 15 bits and places the type in bits 23-24
        // and the gain in bits 25-31.
        if ((stored & (1u << 15)) && count_down(probe_left_))
            bus_.poke(off, (stored & 0x7FFF & ~(1u << 15)) | (probe_type_ & 3) << 23 | (probe_gain_ & 0x7F) << 25);
        return bus_.peek(off);
    });
}

// Registers the bus handlers that make up the chip. They capture this and stay in place; reset()
// changes the state they work on without calling this again.
void Kr7100Chip::install()
{
    install_radio();
    install_cal();
    install_txdma();
    install_txq();
    install_rx();
    bus_.on_read(kTsfLow, [this](uint32_t, uint32_t) {
        // The value is taken before the tick is added, so the extra time shows from the next read.
        // With a nonzero tick, time advances for a polling driver even if the platform clock
        // stands still.
        const uint32_t v = (uint32_t)tsf();
        tsf_extra_ += tsf_tick_;
        return v;
    });
    bus_.on_read(kTsfHigh, [this](uint32_t, uint32_t) {
        const uint32_t v = (uint32_t)(tsf() >> 32);
        tsf_extra_ += tsf_tick_;
        return v;
    });
    bus_.on_write(kTsfLow, [](uint32_t, uint32_t) {});
    bus_.on_write(kTsfHigh, [](uint32_t, uint32_t) {});
    bus_.on_write(kBeacon, [this](uint32_t off, uint32_t v) {
        // Bit 24 restarts the TSF and is not stored, so it reads back as 0.
        if (v & (1u << 24))
            set_tsf(0);
        bus_.poke(off, v & ~(1u << 24));
    });
    bus_.on_read(kBeacon, [](uint32_t, uint32_t stored) { return stored; });
    bus_.on_read(kIsr, [this](uint32_t, uint32_t) { return isr(); });
    // Writing ones clears primary causes only. A summary bit remains, and can keep the line high,
    // until its secondary register is cleared through the handlers below.
    bus_.on_write(kIsr, [this](uint32_t, uint32_t v) {
        isr_ &= ~v;
        update_line();
    });
    for (uint32_t n = 0; n < 3; n++) {
        const uint32_t reg = kIsrS0 + 4 * n;
        bus_.on_read(reg, [this, n](uint32_t, uint32_t) { return sec_[n]; });
        bus_.on_write(reg, [this, n](uint32_t, uint32_t v) {
            sec_[n] &= ~v;
            update_line();
        });
    }
    // Reading returns the causes and clears the primary ones in the same step. The secondary words
    // are kept, so their summary bits show again on the next read.
    bus_.on_read(kIsrRac, [this](uint32_t, uint32_t) {
        const uint32_t v = isr();
        isr_ = 0;
        update_line();
        return v;
    });
    for (uint32_t reg : {kIer, kImr})
        bus_.on_write(reg, [this](uint32_t off, uint32_t v) {
            // The store has to come first, because line() reads the enable and mask back from the
            // bus.
            bus_.poke(off, v);
            update_line();
        });
    bus_.on_write(kIsrRac, [](uint32_t, uint32_t) {});
    bus_.on_read(kIsrS2S, [this](uint32_t, uint32_t) { return sec_[2]; });
    bus_.on_write(kIsrS2S, [](uint32_t, uint32_t) {});
    bus_.on_read(kIntPending, [this](uint32_t, uint32_t) { return line() ? 1u : 0u; });
    bus_.on_write(kIntPending, [](uint32_t, uint32_t) {});

    bus_.on_read(kSrev, [this](uint32_t, uint32_t) {
        return ((config_.mac_version & 0xF) << 4) | (config_.mac_rev & 0xF);
    });
    bus_.on_write(kSrev, [](uint32_t, uint32_t) {});
    bus_.on_read(kPhyRev, [this](uint32_t, uint32_t) { return config_.phy_rev; });
    bus_.on_write(kPhyRev, [](uint32_t, uint32_t) {});
    bus_.on_read(kPciCfg, [this](uint32_t, uint32_t stored) { return pcicfg_read(stored); });

    bus_.on_write(kSleepControl, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        if (sleep_mode() != 0) {
            // Going to sleep takes effect at once, while waking only starts a countdown that
            // pcicfg_read() finishes. Repeating the wake write during the countdown does not
            // restart it.
            asleep_ = true;
            wake_requested_ = false;
        } else if (asleep_ && !wake_requested_) {
            wake_requested_ = true;
            wake_left_ = wake_polls_;
        }
    });

    // The radio's revision: 0x1C16 to the serial register, then eight shifts.
    bus_.on_write(kRadioSerial, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        // Any other value written here cancels the readout, and each write restarts the shift
        // count.
        radio_readout_ = v == 0x1C16;
        radio_shifts_ = 0;
    });
    bus_.on_write(kRadioShift, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        if (radio_readout_ && v == 0x10000)
            radio_shifts_++;
    });
    bus_.on_read(kRadioRev, [this](uint32_t, uint32_t stored) {
        // Until the full sequence has been seen, the plain stored value is returned. Afterwards
        // the top byte carries the encoded revision, of the 2 GHz radio when kPhySelect holds
        // 0x4007 and of the 5 GHz one otherwise.
        if (!radio_readout_ || radio_shifts_ < 8)
            return stored;
        const uint8_t rev = bus_.peek(kPhySelect) == 0x4007 ? config_.radio_2g_rev : config_.radio_5g_rev;
        return (stored & 0x00FFFFFFu) | ((uint32_t)radio_readout_byte(rev) << 24);
    });

    // The EEPROM controller.
    bus_.on_write(kEepCmd, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        // The address, and for a write also the data, must be in their registers before the
        // command arrives, because the command acts on them immediately. Only the completion
        // status is delayed.
        const uint32_t addr = bus_.peek(kEepAddr);
        if (v == 1) {
            op_ = Op::Read;
            reads_++;
            const bool readable = addr < kEepromWords && (int64_t)addr != unreadable_word_;
            // An out-of-range or deliberately unreadable word gets a busy count of -1, so a driver
            // polling for it needs its own timeout.
            busy_left_ = readable ? read_busy_polls_ : -1;
            bus_.poke(kEepData, readable ? eeprom_[addr] : 0);
            done_status_ = 2;
        } else if (v == 2) {
            op_ = Op::Write;
            busy_left_ = write_busy_polls_;
            // A refused write goes through the same busy period as an accepted one. It then
            // reports bit 2 instead of bit 3 and leaves the word unchanged.
            if (write_error_ || !eeprom_write_enabled() || addr >= kEepromWords) {
                writes_refused_++;
                done_status_ = 1u << 2;
            } else {
                eeprom_[addr] = (uint16_t)bus_.peek(kEepData);
                writes_accepted_++;
                done_status_ = 1u << 3;
            }
        }
    });
    bus_.on_read(kEepStatus, [this](uint32_t, uint32_t) { return eeprom_status(); });
    bus_.on_write(kEepStatus, [](uint32_t, uint32_t) {});
    bus_.on_read(kEepAddr, [](uint32_t, uint32_t stored) { return stored; });
    bus_.on_read(kEepData, [](uint32_t, uint32_t stored) { return stored; });

    bus_.on_read(kGpioDi, [this](uint32_t, uint32_t) { return gpio_in_; });
    bus_.on_write(kGpioDi, [](uint32_t, uint32_t) {});
    // When stuck, the register reads 0 whatever was written, so a driver waiting for its reset
    // bits to show never sees them.
    bus_.on_read(kResetControl, [this](uint32_t, uint32_t stored) { return reset_stuck_ ? 0 : stored; });
    bus_.on_write(kResetControl, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        if (v & 1) {
            /* The MAC's reset: queues enabled and disabled, DMA state, receive off. */
            resets_++;
            bus_.poke(0x0880, 0);
            txe_ = 0;
            std::fill(std::begin(tx_busy_), std::end(tx_busy_), false);
            std::fill(std::begin(tx_done_at_), std::end(tx_done_at_), 0u);
            tx_generation_++;
            rx_on_ = rx_stopping_ = false;
        }
    });
}

// Derives the radio from the MAC version first and the radio revision second. MAC 7, 9, 10 and 11
// decide alone; for the others a major revision of 3 to 6 means kr7120, even on MAC 14 and 15, so
// the order of the tests matters. Revision 0 on MAC 5 with MAC revision 9 is treated as 0x46.
Kr7100Radio Kr7100Chip::radio() const
{
    const uint32_t mac = config_.mac_version;
    uint32_t rev = config_.radio_5g_rev;
    if (rev == 0 && mac == 5 && config_.mac_rev == 9)
        rev = 0x46;
    if (mac == 9 || mac == 10)
        return Kr7100Radio::kr7140;
    if (mac == 7 || mac == 11)
        return Kr7100Radio::kr7130;
    const uint32_t major = (rev >> 4) & 0xF;
    if (major >= 3 && major <= 6)
        return Kr7100Radio::kr7120;
    if (mac == 14 || mac == 15)
        return Kr7100Radio::kr7150;
    return Kr7100Radio::kr7110;
}

void Kr7100Chip::clear_rf_banks()
{
    pending_bank_.clear();
    for (auto& b : banks_)
        b.clear();
    bank_order_.clear();
}

namespace {
// Reverses the low n bits and drops the rest: 12 over eight bits becomes 48.
uint32_t rev_bits(uint32_t v, uint32_t n)
{
    uint32_t r = 0;
    for (uint32_t i = 0; i < n; i++)
        r |= ((v >> i) & 1) << (n - 1 - i);
    return r;
}
}  // namespace

// Turns the last two synthesiser words into a frequency in MHz and passes it to the tune sink. The
// first word is the latest one pending, or the stored kSynth0 value when none is pending; the
// pending words are then dropped so that they don't leak into the next bank.
void Kr7100Chip::decode_synth(uint32_t second)
{
    const uint32_t first = pending_bank_.empty() ? bus_.peek(kSynth0) : pending_bank_.back();
    pending_bank_.clear();
    const Kr7100Radio r = radio();
    if (r == Kr7100Radio::kr7110) {
        const uint32_t s = rev_bits(((first >> 2) & 0x3F) | ((second & 3) << 6), 8);
        // The low two bits select the step size. With a first word of 0xC3 and a second of 0, s is
        // 12, c is 36 and the result is 5180.
        const uint32_t c = (first & 3) == 3 ? s + 24 : 2 * s + 24;
        const uint32_t a = ((first >> 8) & 0xFF) | (second & 0xFF00);
        if (a == 0)
            tuned_ = c >= 184 ? 4000 + 5 * c : 5000 + 5 * c;
        else if (rev_bits((a >> 5) & 0xFF, 8) == 68)
            tuned_ = 2484;
        else
            tuned_ = (uint32_t)(2407 + 5 * ((int32_t)c - 115));
        if (tune_sink_)
            tune_sink_(tuned_);
        return;
    }
    const uint32_t word = (first & 0xFF) | ((second & 0x7F) << 8);
    const uint32_t offset = (word >> 1) & 1;
    const uint32_t ref = rev_bits((word >> 2) & 3, 2);
    const uint32_t field = (word >> 4) & 0xFF;
    const uint32_t d = rev_bits(field, 8);
    if (r == Kr7100Radio::kr7150) {
        // A direct 1 MHz scale: d of 140 gives 2412.
        tuned_ = 2272 + d;
        if (tune_sink_)
            tune_sink_(tuned_);
        return;
    }
    // A zero reference is ambiguous except on the kr7130, so elsewhere d must also be a multiple
    // of 4 to count as 2 GHz. With d of 176 and no offset the result is 2192 + 5 * 44 = 2412.
    const bool two_ghz = ref == 0 && (r == Kr7100Radio::kr7130 || (d & 3) == 0);
    if (two_ghz)
        tuned_ = (offset ? 2224 : 2192) + 5 * (d >> 2);
    else if (ref == 0)
        tuned_ = ((d - 1) * 25 + 48000) / 10 + 2;
    else
        tuned_ = 4800 + 5 * d;
    if (tune_sink_)
        tune_sink_(tuned_);
}

void Kr7100Chip::install_radio()
{
    bus_.after_write(kSynth0, this, [this](uint32_t, uint32_t v) { pending_bank_.push_back(v); });
    bus_.after_write(kSynth1, this, [this](uint32_t, uint32_t v) { decode_synth(v); });
    bus_.after_write(kSynth1Kr7110, this, [this](uint32_t, uint32_t v) {
        if (radio() == Kr7100Radio::kr7110)
            decode_synth(v);
    });
    // Words written to kSynth0 pile up in pending_bank_ until a write to a bank's last register
    // ends the bank. That final word is included, the bank replaces its earlier contents, and the
    // order of completion is logged.
    auto close_bank = [this](uint32_t bank, uint32_t v) {
        pending_bank_.push_back(v);
        banks_[bank] = pending_bank_;
        bank_order_.push_back(bank);
        pending_bank_.clear();
    };
    for (uint32_t b = 0; b < 8; b++)
        bus_.after_write(kBankLast + 4 * b, this, [close_bank, b](uint32_t, uint32_t v) { close_bank(b, v); });
    bus_.after_write(kBank6Alt, this, [close_bank](uint32_t, uint32_t v) { close_bank(6, v); });
}

namespace {
uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
constexpr uint32_t kRxDescBytes = 24;
}  // namespace

void Kr7100Chip::install_rx()
{
    bus_.on_write(kCr, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        if (v & 0x4) {
            rx_on_ = true;
            rx_stopping_ = false;
        }
        if (v & 0x20) {
            // Stopping may take several polls, and until it completes rx_on_ stays true so frames
            // are still accepted. If start and stop are written together, stop is handled second
            // and wins.
            rx_stopping_ = true;
            rx_stop_left_ = rx_stop_reads_;
            if (rx_stop_left_ == 0)
                rx_on_ = rx_stopping_ = false;
        }
    });
    bus_.on_read(kCr, [this](uint32_t, uint32_t stored) {
        // With a stop count of 2, two reads still show bit 2 set and the third shows receive off.
        // A negative count never stops.
        if (rx_stopping_) {
            if (rx_stop_left_ == 0)
                rx_on_ = rx_stopping_ = false;
            else if (rx_stop_left_ > 0)
                rx_stop_left_--;
        }
        return (stored & ~0x4u) | (rx_on_ ? 0x4u : 0u);
    });
}

// Delivers one frame into the descriptor kRxDp points at and returns false if it could not be
// completed. The data goes out before the status words, so a set done bit means the buffer is
// already filled. kRxDp moves on and the interrupt is raised only after both writes succeed.
bool Kr7100Chip::inject_rx(const std::vector<uint8_t>& bytes, const Kr7100RxMeta& meta)
{
    // A chip off the bus reaches no host memory.
    if (!rx_on_ || bus_.removed())
        return false;
    const uint32_t addr = bus_.peek(kRxDp);
    uint8_t d[kRxDescBytes];
    if (!addr || !plat::dma_read(addr, d, sizeof d))
        return false;
    // A set done bit means the descriptor still holds an earlier frame that the driver has not
    // recycled, so the ring is full.
    if (le32(d + 20) & 1)
        return false;
    const uint32_t size = le32(d + 12) & 0xFFF;
    // The buffer size is a 12-bit field, and a longer frame is cut to fit, with the status
    // reporting the shortened length.
    const uint32_t len = (uint32_t)bytes.size() < size ? (uint32_t)bytes.size() : size;
    if (len && !plat::dma_write(le32(d + 4), bytes.data(), len))
        return false;
    // Length from bit 0, rate code in bits 15-19, RSSI in bits 20-27 and antenna above. 100 bytes
    // at code 0x0B with RSSI 40 give 0x02858064 on antenna 0.
    put32(d + 16, len | (uint32_t)(meta.rate_code & 0x1F) << 15 | (uint32_t)meta.rssi << 20 |
                      (uint32_t)(meta.antenna & 0xF) << 28);
    // Bits 2 to 5 count as errors and keep the good-frame bit (2) clear. A key miss in bit 31 lies
    // outside the mask, so such a frame is still marked good.
    const bool error = (meta.st1_bits & 0x3C) != 0;
    // Bit 8 says that the index in bits 9-15 is valid: index 5 gives 0xB00, and a negative index
    // leaves the whole field zero.
    const uint32_t key = meta.key_index >= 0 ? 1u << 8 | (uint32_t)(meta.key_index & 0x7F) << 9 : 0;
    put32(d + 20, meta.st1_bits | key | 1u | (error ? 0u : 2u) | (uint32_t)(tsf() & 0x7FFF) << 16);
    if (!plat::dma_write(addr + 16, d + 16, 8))
        return false;
    // Follows the descriptor's link word. A link of 0 ends the ring, and later frames are refused
    // until kRxDp is written again.
    bus_.poke(kRxDp, le32(d));
    raise(0x1);
    return true;
}

void Kr7100Chip::add_phy_errors(uint32_t ofdm, uint32_t cck)
{
    const uint32_t c1 = bus_.peek(kPhyCnt1) + ofdm, c2 = bus_.peek(kPhyCnt2) + cck;
    bus_.poke(kPhyCnt1, c1);
    bus_.poke(kPhyCnt2, c2);
    // The interrupt fires when bits 22 and 23 of either counter are both set. A driver can choose
    // its threshold by preloading: a counter at 0xBFFFFE trips after 2 more errors.
    if ((c1 & 0xC00000) == 0xC00000 || (c2 & 0xC00000) == 0xC00000)
        raise(0x1000);
}

// Returns the model to its starting state, back on the bus and asleep, with test hooks at their
// defaults. The configuration and the installed sinks are kept. The EEPROM is zeroed, so an image
// has to be loaded again afterwards.
void Kr7100Chip::reset()
{
    bus_.reset();
    bus_.set_removed(false);
    std::fill(std::begin(txq_frames_), std::end(txq_frames_), 0u);
    txe_ = 0;
    tx_drain_ = false;
    kill_frees_ = false;
    radio_shifts_ = 0;
    radio_readout_ = false;
    std::fill(eeprom_.begin(), eeprom_.end(), 0);
    read_busy_polls_ = 1;
    write_busy_polls_ = 1;
    write_error_ = false;
    unreadable_word_ = -1;
    op_ = Op::Idle;
    busy_left_ = 0;
    done_status_ = 0;
    reads_ = 0;
    writes_accepted_ = 0;
    writes_refused_ = 0;
    asleep_ = true;
    wake_requested_ = false;
    wake_polls_ = 0;
    wake_left_ = 0;
    mismatch_armed_ = false;
    gpio_in_ = 0;
    isr_ = 0;
    sec_[0] = sec_[1] = sec_[2] = 0;
    line_high_ = false;
    set_tsf(0);
    tsf_tick_ = 0;
    reset_stuck_ = false;
    resets_ = 0;
    tuned_ = 0;
    clear_rf_banks();
    rx_on_ = rx_stopping_ = false;
    rx_stop_reads_ = rx_stop_left_ = 0;
    tx_outcome_ = Kr7100TxOutcome();
    sent_.clear();
    std::fill(std::begin(tx_done_at_), std::end(tx_done_at_), 0u);
    std::fill(std::begin(tx_busy_), std::end(tx_busy_), false);
    tx_seq_ = 0;
    // Counts on instead of returning to zero, so a number taken before the reset does not match
    // the new one.
    tx_generation_++;
    offset_cal_reads_ = offset_cal_left_ = nf_measure_reads_ = nf_load_reads_ = nf_left_ = 0;
    nf_loading_ = false;
    nf_dbm_ = nf_shown_ = -95;
    nf_loads_ = nf_measures_ = iq_starts_ = 0;
    iq_reads_ = iq_left_ = 0;
    iq_running_ = false;
    rfbus_withheld_ = false;
    settle_reads_ = settle_left_ = 0;
    probe_gain_ = probe_type_ = 0;
    probe_reads_ = probe_left_ = 0;
}

}  // namespace sim
