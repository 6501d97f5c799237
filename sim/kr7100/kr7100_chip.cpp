#include "sim/kr7100/kr7100_chip.h"

#include <algorithm>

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

uint8_t Kr7100Chip::radio_readout_byte(uint8_t rev) { return swap_nibbles(reverse8(rev)); }

void Kr7100Chip::set_gpio_input(uint32_t pin, bool level)
{
    gpio_in_ = level ? gpio_in_ | (1u << pin) : gpio_in_ & ~(1u << pin);
}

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

void Kr7100Chip::set_selftest_mismatch(uint32_t reg, uint32_t value)
{
    mismatch_armed_ = true;
    mismatch_reg_ = reg;
    mismatch_value_ = value;
    bus_.on_read(reg, [this](uint32_t off, uint32_t stored) {
        return (mismatch_armed_ && off == mismatch_reg_ && stored == mismatch_value_) ? stored ^ 1 : stored;
    });
}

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
constexpr uint32_t kSummaryBits = (1u << 6) | (1u << 7) | (1u << 8) | (1u << 10) | (1u << 23);
}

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

void Kr7100Chip::raise(uint32_t isr, uint32_t s0, uint32_t s1, uint32_t s2)
{
    isr_ |= isr & ~kSummaryBits;
    sec_[0] |= s0;
    sec_[1] |= s1;
    sec_[2] |= s2;
}

void Kr7100Chip::set_tsf(uint64_t us)
{
    tsf_base_ = us;
    tsf_origin_us_ = plat::now_100ns() / 10;
    tsf_extra_ = 0;
}

uint64_t Kr7100Chip::tsf() const
{
    return tsf_base_ + (uint64_t)(plat::now_100ns() / 10 - tsf_origin_us_) + tsf_extra_;
}

void Kr7100Chip::set_counter_step(uint32_t reg, uint32_t step)
{
    bus_.on_read(reg, [this, step](uint32_t off, uint32_t stored) {
        bus_.poke(off, stored + step);
        return stored;
    });
}

bool Kr7100Chip::line() const { return (bus_.peek(kIer) & 1) && (isr() & bus_.peek(kImr)) != 0; }

void Kr7100Chip::install()
{
    install_radio();
    bus_.on_read(kTsfLow, [this](uint32_t, uint32_t) {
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
        if (v & (1u << 24))
            set_tsf(0);
        bus_.poke(off, v & ~(1u << 24));
    });
    bus_.on_read(kBeacon, [](uint32_t, uint32_t stored) { return stored; });
    bus_.on_read(kIsr, [this](uint32_t, uint32_t) { return isr(); });
    bus_.on_write(kIsr, [this](uint32_t, uint32_t v) { isr_ &= ~v; });
    for (uint32_t n = 0; n < 3; n++) {
        const uint32_t reg = kIsrS0 + 4 * n;
        bus_.on_read(reg, [this, n](uint32_t, uint32_t) { return sec_[n]; });
        bus_.on_write(reg, [this, n](uint32_t, uint32_t v) { sec_[n] &= ~v; });
    }
    bus_.on_read(kIsrRac, [this](uint32_t, uint32_t) {
        const uint32_t v = isr();
        isr_ = 0;
        return v;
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
        radio_readout_ = v == 0x1C16;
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
        const uint8_t rev = bus_.peek(kPhySelect) == 0x4007 ? config_.radio_2g_rev : config_.radio_5g_rev;
        return (stored & 0x00FFFFFFu) | ((uint32_t)radio_readout_byte(rev) << 24);
    });

    // The EEPROM controller.
    bus_.on_write(kEepCmd, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        const uint32_t addr = bus_.peek(kEepAddr);
        if (v == 1) {
            op_ = Op::Read;
            reads_++;
            const bool readable = addr < kEepromWords && (int64_t)addr != unreadable_word_;
            busy_left_ = readable ? read_busy_polls_ : -1;
            bus_.poke(kEepData, readable ? eeprom_[addr] : 0);
            done_status_ = 2;
        } else if (v == 2) {
            op_ = Op::Write;
            busy_left_ = write_busy_polls_;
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
    bus_.on_read(kResetControl, [this](uint32_t, uint32_t stored) { return reset_stuck_ ? 0 : stored; });
    bus_.on_write(kResetControl, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        if (v & 1)
            resets_++;
    });
}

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
uint32_t rev_bits(uint32_t v, uint32_t n)
{
    uint32_t r = 0;
    for (uint32_t i = 0; i < n; i++)
        r |= ((v >> i) & 1) << (n - 1 - i);
    return r;
}
}  // namespace

void Kr7100Chip::decode_synth(uint32_t second)
{
    const uint32_t first = pending_bank_.empty() ? bus_.peek(kSynth0) : pending_bank_.back();
    pending_bank_.clear();
    const Kr7100Radio r = radio();
    if (r == Kr7100Radio::kr7110) {
        const uint32_t s = rev_bits(((first >> 2) & 0x3F) | ((second & 3) << 6), 8);
        const uint32_t c = (first & 3) == 3 ? s + 24 : 2 * s + 24;
        const uint32_t a = ((first >> 8) & 0xFF) | (second & 0xFF00);
        if (a == 0)
            tuned_ = c >= 184 ? 4000 + 5 * c : 5000 + 5 * c;
        else if (rev_bits((a >> 5) & 0xFF, 8) == 68)
            tuned_ = 2484;
        else
            tuned_ = (uint32_t)(2407 + 5 * ((int32_t)c - 115));
        return;
    }
    const uint32_t word = (first & 0xFF) | ((second & 0x7F) << 8);
    const uint32_t offset = (word >> 1) & 1;
    const uint32_t ref = rev_bits((word >> 2) & 3, 2);
    const uint32_t field = (word >> 4) & 0xFF;
    const uint32_t d = rev_bits(field, 8);
    if (r == Kr7100Radio::kr7150) {
        tuned_ = 2272 + d;
        return;
    }
    const bool two_ghz = ref == 0 && (r == Kr7100Radio::kr7130 || (d & 3) == 0);
    if (two_ghz)
        tuned_ = (offset ? 2224 : 2192) + 5 * (d >> 2);
    else if (ref == 0)
        tuned_ = ((d - 1) * 25 + 48000) / 10 + 2;
    else
        tuned_ = 4800 + 5 * d;
}

void Kr7100Chip::install_radio()
{
    bus_.after_write(kSynth0, this, [this](uint32_t, uint32_t v) { pending_bank_.push_back(v); });
    bus_.after_write(kSynth1, this, [this](uint32_t, uint32_t v) { decode_synth(v); });
    bus_.after_write(kSynth1Kr7110, this, [this](uint32_t, uint32_t v) {
        if (radio() == Kr7100Radio::kr7110)
            decode_synth(v);
    });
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

void Kr7100Chip::reset()
{
    bus_.reset();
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
    set_tsf(0);
    tsf_tick_ = 0;
    reset_stuck_ = false;
    resets_ = 0;
    tuned_ = 0;
    clear_rf_banks();
}

}  // namespace sim
