// The simulated kr7200-family chip: the revision register (the old format,
// version in bits 4-7, below MAC 0x40; the new one, low byte 0xFF, from
// there), settling after power-on, the PHY revision, the kr7210
// radio's revision behind its serial readout, the synthesiser register
// 0x7868, the EEPROM behind its 0x2000 window with the status/data register
// 0x407C and its busy bits (writes refused unless GPIO 3, the write
// protection, is driven low), the GPIO inputs in 0x4048 at the field the
// MAC version puts them, the RTC reporting the chip awake, the synthesiser
// words (0x98DC of the kr7210 radio below MAC 0x80, 0x9874 from there)
// decoded into the frequency the chip is tuned to, and the TSF on the
// virtual clock (reset through 0x8020, its write-pending bit in 0x8244, TSF2
// in 0x8390 on MAC 0x180); the cycle, extension-busy and MIB counters
// counting at set rates (cleared through 0x0040 bit 2), the PPM trigger
// (0x99DC bit 0) firing after a set time, the RTC (force wake brings the
// status to on after a set number of polls, or never; full sleep shuts it
// down), the receive-stop handshake in 0x0008 and wake-on-wireless status
// bits of 0x825C set by a test; the RTC reset control 0x7000 (a warm or cold
// reset clearing a set time after its release, or never) and the power-on
// reset through 0x7040; the baseband's calibration engines: 0x9860 bit 0 (the
// offset calibration, clearing after a set number of reads or never) and bit
// 1 (a noise-floor measure or load, busy for a set time or for ever) with the
// per-chain noise-floor fields a test gives, 0x9920 bit 16 per chain (a
// measurement, clearing after a set number of reads) with the results in
// 0x9C10-0x9C1C that a test pokes, and the receiver stop 0x997C answered in
// 0x9C20 bit 0 (or never); the data path in kr7200_dma.h, the periphery in
// kr7200_periph.h. Written from
// what the driver reads and writes; everything else reads back what was
// written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/chip/register_bus.h"
#include "sim/kr7200/kr7200_dma.h"
#include "sim/kr7200/kr7200_periph.h"

namespace sim {

struct Kr7200ChipConfig {
    uint16_t devid = 0x23;
    uint32_t mac_version = 0x80;     // the MAC version the revision register names
    uint32_t mac_rev = 1;
    bool pcie = true;                // new format only (the old one implies PCI Express for MAC 0x0C)
    uint32_t unsettled_reads = 0;    // first reads of 0x4020 that answer a value of their own
    uint32_t phy_rev = 0x0C;         // register 0x9818
    uint8_t radio_rev = 0xC0;        // the revision byte the driver decodes from the radio's readout
    uint32_t synth_7868 = 0;         // register 0x7868 bits 0-2

    bool eeprom_present = true;      // without one, every access stays busy
    uint32_t eeprom_words = 2048;
    int interrupt_line = -1;         // the platform line its interrupts are delivered to (-1: none)
};

class Kr7200Chip {
public:
    static constexpr uint32_t kSrev = 0x4020;
    static constexpr uint32_t kPhyRev = 0x9818;
    static constexpr uint32_t kRadioSerial = 0x98D8;   // 0x7058 starts the revision readout
    static constexpr uint32_t kRadioShift = 0x9880;    // eight writes of 0x10000 shift it out
    static constexpr uint32_t kRadioRev = 0x9C00;      // bits 24-31 the readout
    static constexpr uint32_t kSynth = 0x7868;
    static constexpr uint32_t kRtcStatus = 0x7044;     // 2: awake
    static constexpr uint32_t kEepromWindow = 0x2000;
    static constexpr uint32_t kEepromWindowWords = 2048;
    static constexpr uint32_t kEepromStatus = 0x407C;
    static constexpr uint32_t kGpioInOut = 0x4048;
    static constexpr uint32_t kGpioOe = 0x404C;
    static constexpr uint32_t kGpioOutMux1 = 0x4060;
    static constexpr uint32_t kSynthKr7210 = 0x98DC;   // below MAC 0x80
    static constexpr uint32_t kSynthSingle = 0x9874;   // from MAC 0x80
    static constexpr uint32_t kTsfLow = 0x804C;
    static constexpr uint32_t kTsfHigh = 0x8050;
    static constexpr uint32_t kTsf2Low = 0x8390;
    static constexpr uint32_t kResetTsf = 0x8020;      // bit 24: TSF to 0
    static constexpr uint32_t kSlp32Mode = 0x8244;     // bit 21: TSF write pending
    static constexpr uint32_t kRtcReset = 0x7040;
    static constexpr uint32_t kRtcForceWake = 0x704C;
    static constexpr uint32_t kCr = 0x0008;
    static constexpr uint32_t kMibControl = 0x0040;
    static constexpr uint32_t kPpmTrigger = 0x99DC;
    static constexpr uint32_t kWowStatus = 0x825C;
    static constexpr uint32_t kRtcRc = 0x7000;         // 1 warm, 3 cold; 0 releases
    static constexpr uint32_t kAgcControl = 0x9860;    // bit 0 offset calibration, bit 1 noise floor
    static constexpr uint32_t kCalControl = 0x9920;    // per chain (+0x1000): bit 16 measurement running
    static constexpr uint32_t kRxStop = 0x997C;
    static constexpr uint32_t kRxStopAck = 0x9C20;     // bit 0

    explicit Kr7200Chip(const Kr7200ChipConfig& config = Kr7200ChipConfig());
    ~Kr7200Chip();
    Kr7200Chip(const Kr7200Chip&) = delete;
    Kr7200Chip& operator=(const Kr7200Chip&) = delete;

    // Back to the state the constructor leaves, keeping the hooks (for
    // fuzzing): registers, EEPROM contents, busy settings, counters.
    void reset();

    RegisterBus& bus() { return bus_; }
    // Interrupt causes, transmit queues and descriptor DMA (kr7200_dma.h).
    Kr7200Dma& dma() { return *dma_; }
    // Observation registers, GPIO, timers, spectral scan (kr7200_periph.h).
    Kr7200Periph& periph() { return *periph_; }
    volatile uint32_t* base() const { return bus_.base(); }
    const Kr7200ChipConfig& config() const { return config_; }

    // Identity: the raw revision register value (replaces the config's).
    void set_silicon_revision(uint32_t raw) { srev_ = raw; }
    uint32_t silicon_revision() const { return srev_; }
    uint32_t srev_reads() const { return srev_reads_; }
    // The raw byte the radio shifts out for a revision the driver decodes as rev.
    static uint8_t radio_readout_byte(uint8_t rev);

    // EEPROM contents (16-bit words).
    std::vector<uint16_t>& eeprom() { return eeprom_; }
    // Status reads that show busy before an access completes (default 2);
    // -1: the access never completes.
    void set_eeprom_read_busy_polls(int64_t n) { read_busy_polls_ = n; }
    void set_eeprom_write_busy_polls(int64_t n) { write_busy_polls_ = n; }
    // The busy bits a read (bit 16 or 18) and a write (bits 16-19) show.
    void set_eeprom_read_busy_bits(uint32_t bits) { read_busy_bits_ = bits; }
    void set_eeprom_write_busy_bits(uint32_t bits) { write_busy_bits_ = bits; }
    uint32_t eeprom_reads() const { return reads_; }
    uint32_t eeprom_writes_accepted() const { return writes_accepted_; }
    uint32_t eeprom_writes_refused() const { return writes_refused_; }
    uint32_t eeprom_status_reads() const { return status_reads_; }

    // Level of a GPIO input pin, as 0x4048 shows it.
    void set_gpio_input(uint32_t pin, bool level);
    // The Bluetooth side's BT-active line on GPIO input pin: count pulses of
    // width_us every period_us, the first at_us from now on the virtual
    // clock (a later call replaces what is left of an earlier one); the
    // rising edges driven so far.
    void bt_active_pulses(uint32_t pin, int64_t at_us, uint32_t width_us, uint32_t period_us, uint32_t count);
    uint32_t bt_active_edges() const { return bt_.edges; }
    // Where the MAC version puts the input field of 0x4048.
    uint32_t gpio_input_shift() const;
    // Whether GPIO 3 is a plain output driven low (the EEPROM writable).
    bool eeprom_write_enabled() const;

    // The frequency the synthesiser word last written names, MHz (0 before
    // one, or for a word that names none).
    uint32_t tuned_mhz() const;
    static uint32_t decode_kr7210_synth(uint32_t word);
    static uint32_t decode_single_synth(uint32_t word);
    // Called with the frequency each synthesiser word written names (0 for
    // one that names none): the air link follows it.
    void set_tune_sink(std::function<void(uint32_t mhz)> sink) { tune_sink_ = std::move(sink); }

    // Surprise removal: off the bus at once (reads all ones, writes lost),
    // its DMA stopped, and the removal sink told (the air link drops what it
    // had not yet put on the air and leaves it). The virtual time it went,
    // -1 while on the bus.
    void remove_from_bus();
    bool removed() const { return bus_.removed(); }
    int64_t removed_at_us() const { return removed_at_us_; }
    void set_removal_sink(std::function<void()> sink) { removal_sink_ = std::move(sink); }

    // TSF, microseconds on the virtual clock since the last reset of it.
    uint64_t tsf() const;
    void set_tsf(uint64_t tsf);
    // Reads of 0x8244 that still show the TSF write pending (-1: for ever).
    void set_tsf_write_pending_polls(int64_t n) { tsf_pending_polls_ = n; }
    uint32_t tsf_resets() const { return tsf_resets_; }

    // Counters that count on the virtual clock, per microsecond, from the
    // last clear (0x0040 bit 2) or set_counter.
    enum Counter { kTxFrame, kRxFrame, kRxClear, kCycles, kExtBusy, kMib0, kMib1, kMib2, kMib3, kMib4, kCounters };
    static uint32_t counter_register(Counter c);
    void set_counter_rate(Counter c, uint32_t per_us) { rate_[c] = per_us; }
    void set_counter(Counter c, uint32_t value);
    uint32_t counter(Counter c) const;
    // Microseconds after arming that the PPM trigger fires (clears bit 0).
    void set_ppm_fire_us(int64_t us) { ppm_fire_us_ = us; }

    // RTC status reads after a force wake before it shows on (-1: never);
    // 1 (shut down) after a full sleep until woken.
    void set_rtc_wake_polls(int64_t n) { rtc_wake_polls_ = n; }
    void set_rtc_shut_down()
    {
        rtc_status_ = 1;
        bus_.poke(kRtcForceWake, bus_.peek(kRtcForceWake) & ~1u);
    }
    uint32_t rtc_status() const { return rtc_status_; }
    // Any other RTC status (not on, not shut down) until a force wake brings it on.
    void set_rtc_status(uint32_t status) { rtc_status_ = status; }
    // Reads of 0x0008 that still show receive running after a stop (-1: never).
    void set_rx_stop_polls(int64_t n) { rx_stop_polls_ = n; }
    // Wake-on-wireless status bits the chip shows in 0x825C (bits 8-21).
    void set_wow_status(uint32_t bits) { wow_status_ = bits; }

    // RTC reset control: microseconds after the release (0x7000 = 0) until
    // the reset bits read clear (-1: never); the resets seen by kind (1 warm,
    // 3 cold) and the power-on resets (0x7040 back to 1).
    void set_rtc_reset_clear_us(int64_t us) { rtc_rc_clear_us_ = us; }
    uint32_t rtc_resets(uint32_t kind) const { return kind == 3 ? cold_resets_ : kind == 1 ? warm_resets_ : 0; }
    uint32_t rtc_power_ons() const { return power_ons_; }

    // Reads of 0x9860 that still show the offset calibration (bit 0) running
    // after it was started (-1: for ever).
    void set_offset_cal_reads(int64_t n) { offset_cal_reads_ = n; }
    // Microseconds a noise-floor measure or load (0x9860 bit 1) stays busy
    // (-1: for ever).
    void set_nf_busy_us(int64_t us) { nf_busy_us_ = us; }
    // The noise floor the chip reports, dBm: index 0-2 control chains 0-2,
    // 3-5 extension chains 0-2, in the 9-bit fields of 0x9864/0xA864/0xB864
    // and 0x99BC/0xA9BC/0xB9BC where the MAC version puts them.
    void set_noise_floor(uint32_t index, int16_t dbm)
    {
        nf_dbm_[index] = dbm;
        nf_given_[index] = true;
    }
    static uint32_t nf_register(uint32_t index);
    // Reads of 0x9920 (per chain) that still show a measurement running.
    void set_cal_busy_reads(int64_t n) { cal_busy_reads_ = n; }
    uint32_t cal_measurements() const { return cal_measurements_; }
    // Measurement results of a chain: 0x9C10, 0x9C14, 0x9C18, 0x9C1C.
    void set_cal_results(uint32_t chain, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
    // Reads of 0x9C20 after 0x997C = 1 before bit 0 shows (-1: never).
    void set_rx_stop_ack_reads(int64_t n) { rx_stop_ack_reads_ = n; }

private:
    void install();
    uint32_t eeprom_status();
    uint32_t srev_read();

    Kr7200ChipConfig config_;
    RegisterBus bus_;
    std::function<void(uint32_t)> tune_sink_;
    std::function<void()> removal_sink_;
    int64_t removed_at_us_ = -1;
    std::unique_ptr<Kr7200Dma> dma_;
    std::unique_ptr<Kr7200Periph> periph_;
    uint32_t srev_;
    uint32_t srev_reads_ = 0;

    uint32_t radio_shifts_ = 0;      // 0x9880 writes since the readout was started
    bool radio_readout_ = false;

    std::vector<uint16_t> eeprom_;
    int64_t read_busy_polls_ = 2;
    int64_t write_busy_polls_ = 2;
    uint32_t read_busy_bits_ = 0x10000;
    uint32_t write_busy_bits_ = 0x40000;
    enum class Op { Idle, Read, Write } op_ = Op::Idle;
    int64_t busy_left_ = 0;
    uint16_t latched_ = 0;
    uint32_t reads_ = 0;
    uint32_t writes_accepted_ = 0;
    uint32_t writes_refused_ = 0;
    uint32_t status_reads_ = 0;

    uint32_t gpio_in_ = 0;
    void bt_active_step();
    struct BtLine {
        uint32_t pin = 0, width_us = 0, period_us = 0;
        uint32_t left = 0;           // pulses still to rise
        int64_t rise_us = 0;         // when the current or next pulse rises
        bool high = false;
        uint64_t event = 0;          // the next edge's device event (0: none)
        uint32_t edges = 0;
    } bt_;

    int64_t counter_origin_us_[kCounters] = {};
    uint32_t counter_base_[kCounters] = {};
    uint32_t rate_[kCounters] = {};
    int64_t ppm_fire_us_ = 0;
    int64_t ppm_armed_at_us_ = -1;
    uint32_t rtc_status_ = 2;
    int64_t rtc_wake_polls_ = 0;
    int64_t rtc_polls_left_ = 0;
    int64_t rx_stop_polls_ = 0;
    int64_t rx_stop_left_ = 0;
    uint32_t wow_status_ = 0;

    int64_t rtc_rc_clear_us_ = 0;
    int64_t rtc_rc_clear_at_ = -1;   // virtual us at which the held reset bits clear
    uint32_t warm_resets_ = 0;
    uint32_t cold_resets_ = 0;
    uint32_t power_ons_ = 0;
    int64_t offset_cal_reads_ = 0;
    int64_t offset_cal_left_ = 0;
    int64_t nf_busy_us_ = 0;
    int64_t nf_done_at_ = -1;        // virtual us at which bit 1 clears (-1 for ever)
    int16_t nf_dbm_[6] = {};
    bool nf_given_[6] = {};          // registers whose noise-floor field the chip fills
    bool offset_running_ = false;    // started by the driver, not poked by a test
    bool nf_running_ = false;
    int64_t cal_busy_reads_ = 1;
    int64_t cal_busy_left_[3] = {};
    uint32_t cal_measurements_ = 0;
    int64_t rx_stop_ack_reads_ = 0;
    int64_t rx_stop_ack_left_ = -1;

    int64_t tsf_origin_us_ = 0;      // virtual time at which the TSF read 0
    int64_t tsf_pending_polls_ = 0;
    uint32_t tsf_resets_ = 0;
};

}  // namespace sim
