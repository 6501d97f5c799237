// The simulated kr7300-family chip: a register space with the identity
// registers, the EEPROM behind its 0x2000 window with the status/data
// register and its busy bits, the two OTP banks, the board's flash copy and
// the system-on-chip bootstrap word; the interrupt causes (write-one-to-clear
// and read-and-clear status registers, the host interface's cause, enable
// and mask registers, IER and IMR, MSI control) with the interrupt line into
// the platform; the TSF and second TSF on the virtual clock with the TSF
// write-status bit; the cycle counters at programmable rates; the GPIO
// input pins; the channel the radio is tuned to, from the synthesizer word
// the driver loads (0x16098 with bit 31) and the band bit of 0xA340; and
// removal from the bus (every register reads all ones, DMA stops). Written
// from what the driver reads and writes; everything else reads back what
// was written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sim/chip/register_bus.h"

namespace sim {

class Kr7300Analog;
class Kr7300Baseband;
class Kr7300BeaconTimers;
class Kr7300Dma;
class Kr7300GenTimers;
class Kr7300Rtc;
class Kr7300WowMatch;

struct Kr7300ChipConfig {
    uint16_t devid = 0x30;           // 0x31: the system-on-chip variant and its register map
    uint32_t mac_version = 0x280;    // silicon revision bits 18-31 (>> 12)
    uint32_t mac_rev = 3;            // silicon revision bits 8-11
    bool pcie = true;                // false sets silicon revision bit 13
    uint32_t phy_rev = 0x0000000E;   // register 0x9818
    uint32_t chip_options = 0;       // register 0x40D8
    uint32_t bootstrap = 0;          // SoC bootstrap word (bit 4: 40 MHz reference clock)

    bool eeprom_present = true;      // without one, every access stays busy
    uint32_t eeprom_words = 2048;    // 512, 1024 or 2048 words; reads beyond give 0
    uint32_t eeprom_write_gpio = 6;  // the board's write-enable line (active low)
    uint32_t otp_words = 256;        // per bank

    int interrupt_line = -1;         // platform interrupt line; -1: not connected
    bool msi = false;                // message-signalled: one message per arming of MSI control bit 0
};

class Kr7300Chip {
public:
    // Register offsets the model implements, by the chip's own map.
    static constexpr uint32_t kPhyRev = 0x9818;
    static constexpr uint32_t kChipOptions = 0x40D8;
    static constexpr uint32_t kEepromWindow = 0x2000;
    static constexpr uint32_t kEepromWindowWords = 2048;
    static constexpr uint32_t kEepromBusyRead = 0x10000;    // status bit 16 while a read runs
    static constexpr uint32_t kEepromBusyWrite = 0x40000;   // status bit 18 while a write runs
    static constexpr uint32_t kOtpDone = 4;                 // status bits 2-0

    explicit Kr7300Chip(const Kr7300ChipConfig& config = Kr7300ChipConfig());
    ~Kr7300Chip();
    Kr7300Chip(const Kr7300Chip&) = delete;
    Kr7300Chip& operator=(const Kr7300Chip&) = delete;

    // Back to the state the constructor leaves (registers, stores, busy
    // settings, TSF, counters, interrupt line), keeping the register hooks:
    // far cheaper than building a new chip, for fuzzing and benchmarks.
    void reset();

    RegisterBus& bus() { return bus_; }
    volatile uint32_t* base() const { return bus_.base(); }
    const Kr7300ChipConfig& config() const { return config_; }

    // MAC interrupt registers.
    static constexpr uint32_t kIer = 0x24;
    static constexpr uint32_t kIsr = 0x80;
    static constexpr uint32_t kIsrS0 = 0x84;
    static constexpr uint32_t kIsrS1 = 0x88;
    static constexpr uint32_t kIsrS2 = 0x8C;
    static constexpr uint32_t kIsrS5 = 0x98;
    static constexpr uint32_t kImr = 0xA0;
    static constexpr uint32_t kIsrRac = 0xC0;
    static constexpr uint32_t kIsrS5Rac = 0xDC;
    static constexpr uint32_t kRtcStatus = 0x7044;
    // TSF, the TSF reset and write status, the MIB control.
    static constexpr uint32_t kTsfLow = 0x804C;
    static constexpr uint32_t kTsfHigh = 0x8050;
    static constexpr uint32_t kTsf2Low = 0x83D0;
    static constexpr uint32_t kTsf2High = 0x83D4;
    static constexpr uint32_t kResetTsf = 0x8020;
    static constexpr uint32_t kSlp32Mode = 0x8244;
    static constexpr uint32_t kTsfWriteStatus = 1u << 21;
    static constexpr uint32_t kTsf2ResetBusy = 1u << 24;
    static constexpr uint32_t kMibControl = 0x40;
    // Cycle counters.
    static constexpr uint32_t kTxFrameCount = 0x80EC;
    static constexpr uint32_t kRxFrameCount = 0x80F0;
    static constexpr uint32_t kRxClearCount = 0x80F4;
    static constexpr uint32_t kCycleCount = 0x80F8;
    static constexpr uint32_t kExtRxClearCount = 0x8328;
    // PHY error counters (OFDM, CCK).
    static constexpr uint32_t kPhyErr1 = 0x812C;
    static constexpr uint32_t kPhyErr2 = 0x8134;

    // ---- interrupts -------------------------------------------------------
    // Causes the chip raises: the line goes up when an enabled, unmasked
    // cause is pending (the MAC's when IER bit 0 is set and IMR lets it).
    // Secondary status 0 (transmit ok, bits 0-9), 1 (transmit error, bits
    // 0-9; end of list, bits 16-25), 2 and 5 show in the primary status as
    // bits 6, 8, 10, 23 and 28 while they hold anything.
    void raise_mac(uint32_t isr, uint32_t s2 = 0, uint32_t s5 = 0);
    void raise_mac_secondary(uint32_t s0, uint32_t s1);
    uint32_t primary_status() const;
    void raise_sync(uint32_t bits);
    void raise_async(uint32_t bits);
    // A level cause that went away (the MCI's, once its causes are cleared).
    void lower_async(uint32_t bits);
    // The asynchronous cause as the driver reads it: what was raised, plus
    // bit 1 while the MAC has an unmasked cause pending.
    uint32_t async_cause() const;
    bool line_asserted() const;
    // Wires the chip to a platform interrupt line after it was built (-1:
    // none); the next rising edge goes there.
    void connect_interrupt_line(int line) { config_.interrupt_line = line; }
    // Interrupts delivered to the platform (line assertions or messages).
    uint32_t interrupts_raised() const { return interrupts_raised_; }
    // The RTC state bits 0-5 of 0x7044 (2: the MAC is on; 1: full sleep).
    void set_rtc_state(uint32_t v);

    // ---- TSF ----------------------------------------------------------------
    uint64_t tsf() const;
    uint64_t tsf2() const;
    void set_tsf(uint64_t value);
    void set_tsf2(uint64_t value);
    // Reads of 0x8244 that show the TSF write-status bit before it clears
    // (-1: never clears).
    void set_tsf_write_busy_polls(int64_t n) { tsf_busy_polls_ = n; }
    // Reads of 0x8244 that show the TSF2 reset (bit 24) after 0x8020 bit 25
    // was written (-1: never clears); default 2.
    void set_tsf2_reset_busy_polls(int64_t n) { tsf2_reset_polls_ = n; }
    uint32_t tsf2_resets() const { return tsf2_resets_; }
    uint32_t tsf_resets() const { return tsf_resets_; }

    // ---- tuning ---------------------------------------------------------------
    static constexpr uint32_t kSynthWord = 0x16098;
    static constexpr uint32_t kSynthBand = 0xA340;      // bit 29: 2 GHz
    static constexpr uint32_t kPhyGenCtrl = 0xA204;     // bit 2 HT40, bit 4 extension above
    // The control channel's centre frequency the radio is tuned to (MHz),
    // 0 before the first synthesizer load.
    uint16_t tuned_mhz() const { return tuned_mhz_; }
    // Called with the new frequency whenever a synthesizer load moves it.
    void on_tune(std::function<void(uint16_t)> fn) { on_tune_ = std::move(fn); }
    // The synthesizer centre (MHz) a synthesizer word gives on this chip
    // with the band bit as it stands; 0 for a word no channel gives.
    uint16_t synth_mhz(uint32_t word) const;

    // ---- removal --------------------------------------------------------------
    // The chip leaves the bus: registers read all ones, writes go nowhere,
    // DMA stops at once (nothing more reaches host memory), no interrupt.
    void remove_from_bus();
    bool removed() const { return removed_; }

    // ---- data path: descriptor DMA, receive buffers, generic timers ----------
    Kr7300Dma& dma() { return *dma_; }
    Kr7300GenTimers& gen_timers() { return *gen_timers_; }
    Kr7300BeaconTimers& beacon_timers() { return *beacon_timers_; }
    // The wake patterns and magic packet matched while the host sleeps.
    Kr7300WowMatch& wow_match() { return *wow_match_; }

    // ---- reset and power blocks: the RTC, the radio bus, the regulators ------
    Kr7300Rtc& rtc() { return *rtc_; }
    Kr7300Analog& analog() { return *analog_; }
    // ---- calibration engines: offset, noise floor, IQ, retention, peak detector ----
    Kr7300Baseband& baseband() { return *baseband_; }

    // ---- cycle counters -------------------------------------------------------
    // Counter registers 0x80EC, 0x80F0, 0x80F4, 0x80F8, 0x8328 and the PHY
    // error counters 0x812C, 0x8134 count at a
    // rate per microsecond of virtual time from a base value (32-bit wrap);
    // the MIB control's clear bit (0x40 bit 2) sets them to 0.
    void set_counter(uint32_t reg, uint32_t value);
    void set_counter_rate(uint32_t reg, double per_us);
    uint32_t counter(uint32_t reg) const;

    // ---- GPIO -------------------------------------------------------------------
    // Level of an input pin; a pin below 14 reaching the level its polarity
    // bit selects (set: low, clear: high) raises its synchronous cause bit.
    void set_gpio_input(uint32_t pin, bool level);

    // Host-interface registers of this chip's map.
    uint32_t srev_reg() const { return soc() ? 0x400C : 0x4020; }
    uint32_t sync_cause_reg() const { return soc() ? 0x4010 : 0x4028; }
    uint32_t sync_enable_reg() const { return soc() ? 0x4014 : 0x402C; }
    uint32_t async_mask_reg() const { return soc() ? 0x4018 : 0x4030; }
    uint32_t sync_mask_reg() const { return soc() ? 0x401C : 0x4034; }
    uint32_t async_cause_reg() const { return soc() ? 0x4020 : 0x4038; }
    uint32_t async_enable_reg() const { return soc() ? 0x4024 : 0x403C; }
    uint32_t gpio_in_reg() const { return soc() ? 0x402C : 0x404C; }
    uint32_t gpio_intr_pol_reg() const { return soc() ? 0x4038 : 0x4058; }
    uint32_t msi_control_reg() const { return soc() ? 0x40C8 : 0x40A4; }
    uint32_t gpio_out_reg() const { return soc() ? 0x4028 : 0x4048; }
    uint32_t gpio_oe_reg(int n) const { return (soc() ? 0x4030 : 0x4050) + 4 * n; }
    uint32_t gpio_mux_reg(int n) const { return (soc() ? 0x4048 : 0x4068) + 4 * n; }
    uint32_t eeprom_status_reg() const { return soc() ? 0x40C4 : 0x4084; }

    // Identity.
    void set_silicon_revision(uint32_t raw) { srev_ = raw; }
    uint32_t silicon_revision() const { return srev_; }
    uint32_t bootstrap_word() const { return config_.bootstrap; }

    // EEPROM contents (16-bit words); bytes are stored low byte first.
    std::vector<uint16_t>& eeprom() { return eeprom_; }
    void eeprom_put_bytes(uint32_t byte_address, const std::vector<uint8_t>& bytes);
    // Status reads that show busy before a read completes (default 2).
    void set_eeprom_read_busy_polls(uint32_t n) { read_busy_polls_ = n; }
    // Status reads that show busy before a write completes; -1 never.
    void set_eeprom_write_busy_polls(int64_t n) { write_busy_polls_ = n; }
    // The status bits a busy write shows (default bit 18).
    void set_eeprom_write_busy_bits(uint32_t bits) { write_busy_bits_ = bits; }
    uint32_t eeprom_writes_accepted() const { return writes_accepted_; }
    uint32_t eeprom_writes_refused() const { return writes_refused_; }
    uint32_t eeprom_status_reads() const { return status_reads_; }

    // OTP banks: the WLAN bank (address by MAC version) and the other bank.
    std::vector<uint32_t>& otp(bool wlan) { return wlan ? otp_wlan_ : otp_other_; }
    void otp_put_bytes(bool wlan, uint32_t byte_address, const std::vector<uint8_t>& bytes);
    // Status reads before done (default 3); -1 never.
    void set_otp_busy_polls(int64_t n) { otp_busy_polls_ = n; }
    uint32_t otp_status_reads() const { return otp_status_reads_; }
    uint32_t otp_wlan_base() const { return config_.mac_version == 0x300 ? 0x30000 : 0x14000; }
    uint32_t otp_wlan_status_reg() const { return config_.mac_version == 0x300 ? 0x31018 : 0x15F18; }
    static constexpr uint32_t kOtpOtherBase = 0x64000;
    static constexpr uint32_t kOtpOtherStatus = 0x65F18;

    // The board's flash as a memory-mapped copy (the image sits at 4096).
    std::vector<uint8_t>& flash() { return flash_; }
    const uint8_t* flash_mapping() const { return flash_.empty() ? nullptr : flash_.data(); }

private:
    struct Counter {
        uint32_t base = 0;
        double rate = 0;
        int64_t since_us = 0;
    };

    bool soc() const { return config_.devid == 0x31; }
    void install_interrupts();
    void install_tsf();
    void install_counters();
    void install_w1c(uint32_t reg);
    void update_line();
    bool write_enabled() const;
    uint32_t eeprom_status();
    void install_otp_bank(bool wlan, uint32_t base, uint32_t status);
    void install_tuning();

    Kr7300ChipConfig config_;
    RegisterBus bus_;
    uint32_t srev_;
    bool phy_rev_written_ = false;

    std::vector<uint16_t> eeprom_;
    uint32_t read_busy_polls_ = 2;
    int64_t write_busy_polls_ = 2;
    uint32_t write_busy_bits_ = kEepromBusyWrite;
    enum class Op { Idle, Read, Write } op_ = Op::Idle;
    int64_t busy_left_ = 0;
    uint16_t latched_ = 0;
    uint32_t writes_accepted_ = 0;
    uint32_t writes_refused_ = 0;
    uint32_t status_reads_ = 0;

    std::vector<uint32_t> otp_wlan_;
    std::vector<uint32_t> otp_other_;
    int64_t otp_busy_polls_ = 3;
    struct OtpAccess {
        int64_t busy_left = 0;
        uint32_t latched = 0;
    } otp_access_[2];
    uint32_t otp_status_reads_ = 0;

    std::vector<uint8_t> flash_;

    uint32_t gpio_in_ = 0;
    bool line_high_ = false;
    uint32_t interrupts_raised_ = 0;

    int64_t tsf_offset_us_ = 0;
    int64_t tsf2_offset_us_ = 0;
    int64_t tsf_busy_polls_ = 0;
    uint32_t tsf_resets_ = 0;
    int64_t tsf2_reset_polls_ = 2;
    int64_t tsf2_reset_left_ = 0;
    uint32_t tsf2_resets_ = 0;

    std::map<uint32_t, Counter> counters_;

    uint16_t tuned_mhz_ = 0;
    std::function<void(uint16_t)> on_tune_;
    bool removed_ = false;

    std::unique_ptr<Kr7300Dma> dma_;
    std::unique_ptr<Kr7300GenTimers> gen_timers_;
    std::unique_ptr<Kr7300BeaconTimers> beacon_timers_;
    std::unique_ptr<Kr7300WowMatch> wow_match_;
    std::unique_ptr<Kr7300Rtc> rtc_;
    std::unique_ptr<Kr7300Analog> analog_;
    std::unique_ptr<Kr7300Baseband> baseband_;
};

}  // namespace sim
