// The simulated kr7100-family chip, as far as the driver's attach, EEPROM,
// power, reset, GPIO, interrupt, timing and key-table code reaches it: the
// silicon revision (0x4020 low byte), the baseband revision (0x9818), the
// 5 GHz and 2 GHz radio revisions behind their serial readout (0x98D0,
// 0x9880, 0x9C00; 0x9800 selects the radio), the EEPROM size code and the
// sleep status in 0x4010; the EEPROM controller (0x6000-0x600C) over 1024
// words, with busy polls, a write error and the board's write protection;
// sleep control 0x4004 with the chip waking after some polls (or never);
// reset control 0x4000; self-test registers that can be made to mismatch;
// the synthesiser words (0x989C with 0x98D8, the kr7110's with 0x98D0)
// decoded per radio into the tuned frequency; the RF banks shifted through
// 0x989C and each bank's own last register, recorded per bank; receive DMA
// into the descriptors from 0x000C while the command register (0x0008)
// runs receive; the PHY error counters 0x812C/0x8134, raising the MIB cause
// at bits 22-23. Everything else reads back what was written.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/chip/register_bus.h"

namespace sim {

struct Kr7100ChipConfig {
    uint16_t devid = 0x13;
    uint32_t mac_version = 5;        // 0x4020 bits 4-7
    uint32_t mac_rev = 6;            // 0x4020 bits 0-3
    uint32_t phy_rev = 0x41;         // register 0x9818
    uint8_t radio_5g_rev = 0x36;     // what the driver decodes from the 5 GHz radio's readout
    uint8_t radio_2g_rev = 0x23;     // the 2 GHz radio's (0x9800 = 0x4007 selects it)
    uint32_t eeprom_size_code = 2;   // 0x4010 bits 3-4: 2 is 16 kbit, 0 a PCI Express board's
    bool pcie = false;               // PCI Express board: its EEPROM write protection is GPIO 3 (MAC 14: 0x4014)
    int interrupt_line = -1;         // platform interrupt line; -1: not connected
};

// How the chip receives the next frame: its status words' fields.
struct Kr7100RxMeta {
    uint8_t rate_code = 0x0B;
    uint8_t rssi = 40;
    uint8_t antenna = 1;
    uint32_t st1_bits = 0;   // error, key and key-miss bits of status word 1 (bit 1, frame ok, when none is an error)
    int key_index = -1;      // the key-cache entry that opened it (bit 8 and bits 9-15); -1: none
};

// A frame the transmit DMA took from a queue's descriptors.
struct Kr7100TxFrame {
    uint32_t queue = 0;
    std::vector<uint8_t> bytes;   // the buffers of its descriptors, in order
    uint8_t rate_codes[4] = {};   // the four series' rate codes (control word 3)
    uint8_t tries[4] = {};        // and their tries (control word 2)
    uint8_t power = 0;            // half dB (control word 0 bits 16-21)
    bool no_ack = false;
    bool int_req = false;         // a descriptor asks for the descriptor interrupt (control word 0 bit 29)
    int key_index = -1;           // the key-cache entry it is sealed with (control word 0 bit 30,
                                  //   word 1 bits 13-19); -1: none. bytes are as sealed.
    uint32_t descriptors = 0;
};

// How a frame ended: acknowledged on the first try of series 0 by default;
// not acknowledged ends with excessive retries after every series' tries.
struct Kr7100TxOutcome {
    bool acked = true;
    uint8_t ack_rssi = 30;
};

// The radio the chip carries, as the driver chooses it.
enum class Kr7100Radio { kr7110, kr7120, kr7130, kr7140, kr7150 };

class Kr7100Chip {
public:
    static constexpr uint32_t kResetControl = 0x4000;
    static constexpr uint32_t kSleepControl = 0x4004;
    static constexpr uint32_t kIntPending = 0x4008;
    static constexpr uint32_t kPciCfg = 0x4010;
    static constexpr uint32_t kGpioCr = 0x4014;
    static constexpr uint32_t kGpioDo = 0x4018;
    static constexpr uint32_t kGpioDi = 0x401C;
    static constexpr uint32_t kSrev = 0x4020;
    static constexpr uint32_t kEepAddr = 0x6000;
    static constexpr uint32_t kEepData = 0x6004;
    static constexpr uint32_t kEepCmd = 0x6008;
    static constexpr uint32_t kEepStatus = 0x600C;
    static constexpr uint32_t kPhySelect = 0x9800;
    static constexpr uint32_t kPhyRev = 0x9818;
    static constexpr uint32_t kRadioSerial = 0x98D0;  // 0x1C16 starts the revision readout
    static constexpr uint32_t kRadioShift = 0x9880;   // eight writes of 0x10000 shift it out
    static constexpr uint32_t kRadioRev = 0x9C00;     // bits 24-31 the readout
    static constexpr uint32_t kEepromWords = 1024;
    static constexpr uint32_t kSynth0 = 0x989C;       // also every RF bank word but a bank's last
    static constexpr uint32_t kSynth1 = 0x98D8;
    static constexpr uint32_t kSynth1Kr7110 = 0x98D0;
    static constexpr uint32_t kBankLast = 0x98E0;     // + 4 x bank: a bank's last word
    static constexpr uint32_t kBank6Alt = 0x98D4;     // bank 6's last word through the second column
    static constexpr uint32_t kCr = 0x0008;
    static constexpr uint32_t kRxDp = 0x000C;
    static constexpr uint32_t kPhyCnt1 = 0x812C;
    static constexpr uint32_t kPhyCnt2 = 0x8134;
    static constexpr uint32_t kIer = 0x0024;
    static constexpr uint32_t kIsr = 0x0080;
    static constexpr uint32_t kIsrS0 = 0x0084;
    static constexpr uint32_t kIsrS1 = 0x0088;
    static constexpr uint32_t kIsrS2 = 0x008C;
    static constexpr uint32_t kImr = 0x00A0;
    static constexpr uint32_t kImrS2 = 0x00AC;
    static constexpr uint32_t kIsrRac = 0x00C0;
    static constexpr uint32_t kIsrS2S = 0x00CC;
    static constexpr uint32_t kBeacon = 0x8020;
    static constexpr uint32_t kTsfLow = 0x804C;
    static constexpr uint32_t kTsfHigh = 0x8050;

    explicit Kr7100Chip(const Kr7100ChipConfig& config = Kr7100ChipConfig());
    Kr7100Chip(const Kr7100Chip&) = delete;
    Kr7100Chip& operator=(const Kr7100Chip&) = delete;

    // Back to the state the constructor leaves (for fuzzing): registers,
    // EEPROM contents, busy settings, counters, asleep.
    void reset();

    RegisterBus& bus() { return bus_; }
    volatile uint32_t* base() const { return bus_.base(); }
    const Kr7100ChipConfig& config() const { return config_; }

    // The raw byte the radio shifts out for a revision the driver decodes as rev.
    static uint8_t radio_readout_byte(uint8_t rev);

    // EEPROM contents (16-bit words).
    std::vector<uint16_t>& eeprom() { return eeprom_; }
    // Status reads that show busy before an access completes (default 1);
    // -1: the access never completes.
    void set_eeprom_read_busy_polls(int64_t n) { read_busy_polls_ = n; }
    void set_eeprom_write_busy_polls(int64_t n) { write_busy_polls_ = n; }
    // Every write ends with the error bit.
    void set_eeprom_write_error(bool on) { write_error_ = on; }
    // A read of this word never completes (-1: none).
    void set_eeprom_unreadable_word(int32_t word) { unreadable_word_ = word; }
    uint32_t eeprom_reads() const { return reads_; }
    uint32_t eeprom_writes_accepted() const { return writes_accepted_; }
    uint32_t eeprom_writes_refused() const { return writes_refused_; }
    // Whether the board's write protection is open now.
    bool eeprom_write_enabled() const;

    // Sleep: 0x4010 bit 16 stays set this many reads after a wake request
    // (default 0); -1: the chip never wakes.
    void set_wake_polls(int64_t n) { wake_polls_ = n; }
    bool asleep() const { return asleep_; }
    // Bits 16-17 of the last sleep-control write (0 wake, 1 sleep, 2 network sleep).
    uint32_t sleep_mode() const { return (bus_.peek(kSleepControl) >> 16) & 3; }

    // Reset control reads 0 whatever was written (the reset never completes).
    void set_reset_stuck(bool on) { reset_stuck_ = on; }
    uint32_t resets() const { return resets_; }

    // A self-test register that answers read-back of this value wrong.
    void set_selftest_mismatch(uint32_t reg, uint32_t value);

    // Interrupt causes: the primary status (0x0080) and secondary statuses
    // 0-2 (0x0084-0x008C), each cleared by writing its bits back; 0x00C0
    // reads the primary status and clears it, 0x00CC reads secondary 2. The
    // primary's transmit bits summarise the secondaries (6: secondary 0 bits
    // 0-9, 7: its bits 16-25, 8: secondary 1 bits 0-9, 10: its bits 16-25)
    // and bit 23 secondary 2's bits 24-30: they clear with them.
    void raise(uint32_t isr, uint32_t s0 = 0, uint32_t s1 = 0, uint32_t s2 = 0);
    uint32_t isr() const;
    uint32_t secondary(uint32_t n) const { return sec_[n]; }
    // The interrupt line: enabled (0x0024 bit 0) and a cause the primary mask
    // (0x00A0) lets through; 0x4008 reads 1 while it is asserted. Connected
    // to a platform line, each rise of it is delivered there.
    bool line() const;
    uint32_t interrupts_raised() const { return interrupts_raised_; }

    // The TSF (0x804C low, 0x8050 high): runs with the virtual clock from the
    // value set; a write of 0x8020 with bit 24 starts it again from 0. Each
    // read of either half moves it on by tick_per_read us (a TSF carrying
    // between the two reads).
    void set_tsf(uint64_t us);
    uint64_t tsf() const;
    void set_tsf_tick_per_read(uint32_t us) { tsf_tick_ = us; }
    // A counter register that moves on by step after each read (MIB and
    // cycle counters; 0 leaves it still).
    void set_counter_step(uint32_t reg, uint32_t step);

    // Level of a GPIO input pin, as 0x401C shows it.
    void set_gpio_input(uint32_t pin, bool level);

    // ---- radio ----
    Kr7100Radio radio() const;
    // The frequency the synthesiser words last written tune to; 0 before
    // any. A dual-band radio's 5 GHz word of reference select 0 whose
    // channel select is a multiple of 4 reads as 2 GHz (as a 2 GHz word
    // always is).
    uint32_t tuned_mhz() const { return tuned_; }
    // The words of an RF bank's last shift (empty: never shifted); the
    // banks in the order they were shifted.
    const std::vector<uint32_t>& rf_bank(uint32_t bank) const { return banks_[bank & 7]; }
    const std::vector<uint32_t>& rf_bank_order() const { return bank_order_; }
    void clear_rf_banks();

    // ---- receive DMA ----
    // The frame into the descriptor at the receive pointer (0x000C) while
    // receive runs (command 4 given, 0x20 not yet finished): its bytes into
    // the buffer (cut to the descriptor's size), status word 0 (length, rate,
    // RSSI, antenna), status word 1 (done, ok unless an error bit is given,
    // the TSF's low 15 bits at 16-30, the meta's bits), the pointer on along
    // the link, cause bit 0. False when receive is off or the descriptor is
    // missing or still holds a frame.
    bool inject_rx(const std::vector<uint8_t>& bytes, const Kr7100RxMeta& meta = Kr7100RxMeta());
    // Reads of the command register that still show receive running (bit 2)
    // after a stop (0x20) (default 0); -1: it never stops.
    void set_rx_stop_reads(int64_t n) { rx_stop_reads_ = n; }
    bool rx_running() const { return rx_on_; }

    // ---- PHY error counters ----
    // OFDM (0x812C) and CCK (0x8134) timing errors counted on from the
    // value the driver wrote; the MIB cause (0x1000) rises once a counter has
    // bits 22 and 23 set.
    void add_phy_errors(uint32_t ofdm, uint32_t cck);

    // ---- transmit queues ----
    // Frames queue q holds (0x0A00 + 4q bits 0-1 read them). 0x0840 (TXE)
    // sets a queue's enable bit, which clears once the queue has no frame
    // and 0x0880 (TXD) holds its bit. After a disable each status read
    // sends one frame when drain_per_read is set; a stuck queue keeps its
    // frames until the quiet-period kill (0x80FC bit 16 armed, then 0x8048
    // bit 22) frees them, when kill_frees is set.
    void set_tx_pending(uint32_t q, uint32_t frames) { txq_frames_[q % 10] = frames; }
    uint32_t tx_pending(uint32_t q) const { return txq_frames_[q % 10]; }
    void set_tx_drain_per_read(bool on) { tx_drain_ = on; }
    void set_tx_kill_frees(bool on) { kill_frees_ = on; }
    uint32_t tx_enabled() const { return txe_; }

    // ---- transmit DMA ----
    // On a TXE write for a queue not disabled, the chip walks the queue's
    // descriptors from its pointer (0x0800 + 4q; when that descriptor was
    // the last one completed, from its link), one frame at a time: the
    // frame's buffers, its rate series, to the sink, which ends it when it
    // is over (the air link: after the acknowledgement or its absence); with
    // no sink it ends at once as the outcome says. The end writes the status
    // into the frame's last descriptor (done, sequence, final series, ACK
    // RSSI, retries; frame ok, or excessive retries) and raises cause 6 with
    // S0 bit q (ok) or cause 8 with S1 bit q (error), and cause 7 with S0
    // bit 16 + q when the frame asked for an interrupt. When no frame follows
    // the queue's TXE bit clears and cause 10 rises with S1 bit 16 + q (end
    // of list).
    using TxEnd = std::function<void(bool acked, uint8_t ack_rssi)>;
    using TxSink = std::function<void(const Kr7100TxFrame&, TxEnd)>;
    void set_tx_sink(TxSink sink) { tx_sink_ = std::move(sink); }
    void set_tx_outcome(const Kr7100TxOutcome& o) { tx_outcome_ = o; }
    const std::vector<Kr7100TxFrame>& sent() const { return sent_; }
    void clear_sent() { sent_.clear(); }
    // Called with the frequency each time the synthesiser is tuned.
    void set_tune_sink(std::function<void(uint32_t mhz)> sink) { tune_sink_ = std::move(sink); }

    // ---- removal ----
    // Off the bus at once: reads give all ones, writes go nowhere, no DMA
    // either way and no cause rises from now on; a frame out ends unseen
    // and the removal sink (the air link: frames it still holds for the air
    // are dropped) is told.
    void remove_from_bus();
    bool removed() const { return bus_.removed(); }
    void set_removal_sink(std::function<void()> sink) { removal_sink_ = std::move(sink); }

    // ---- baseband calibration engines ----
    // 0x9860 bit 0 (offset calibration) and bit 1 (a noise-floor measure,
    // or a load while bits 15 and 17 are clear) stay set this many reads of
    // 0x9860 after they are set (default 0); -1: never cleared.
    void set_offset_cal_reads(int64_t n) { offset_cal_reads_ = n; }
    void set_nf_measure_reads(int64_t n) { nf_measure_reads_ = n; }
    void set_nf_load_reads(int64_t n) { nf_load_reads_ = n; }
    // What the next finished measure leaves in 0x9864 bits 19-27 (9-bit, dBm).
    void set_noise_floor(int16_t dbm) { nf_dbm_ = dbm; }
    uint32_t nf_loads() const { return nf_loads_; }
    uint32_t nf_measures() const { return nf_measures_; }
    // 0x9920 bit 16 (IQ measurement) stays set this many reads of 0x9920
    // (default 0); -1: never. The results are the test's, in 0x9C10-0x9C18.
    void set_iq_reads(int64_t n) { iq_reads_ = n; }
    uint32_t iq_starts() const { return iq_starts_; }
    // 0x997C = 1 asks for the RF bus: 0x9C20 reads 1 until it is released
    // (0), unless the grant is withheld.
    void set_rfbus_withheld(bool on) { rfbus_withheld_ = on; }
    // 0x9C24 bit 4 reads set this many times after 0x9808 = 0x3800.
    void set_phy_settle_reads(uint32_t n) { settle_reads_ = n; }
    // A gain probe (0x9930 with bit 15) ends after this many reads of 0x9930
    // (default 0; -1 never) with the gain in bits 25-31 and the probe type
    // in bits 23-24.
    void set_gain_probe(uint32_t gain, uint32_t type, int64_t reads = 0)
    {
        probe_gain_ = gain;
        probe_type_ = type;
        probe_reads_ = reads;
    }

private:
    void update_line();
    bool line_high_ = false;
    uint32_t interrupts_raised_ = 0;

    void install_txdma();
    bool tx_walk(uint32_t q);
    void tx_end(uint32_t q, uint32_t last, const Kr7100TxFrame& f, bool acked, uint8_t rssi);
    TxSink tx_sink_;
    Kr7100TxOutcome tx_outcome_;
    std::vector<Kr7100TxFrame> sent_;
    std::function<void(uint32_t)> tune_sink_;
    std::function<void()> removal_sink_;
    uint32_t tx_done_at_[10] = {};    // the last descriptor completed per queue
    bool tx_busy_[10] = {};           // a frame of the queue out
    uint16_t tx_seq_ = 0;
    uint64_t tx_generation_ = 0;      // ends of frames from before a reset are dropped

    void install_cal();
    int64_t offset_cal_reads_ = 0, offset_cal_left_ = 0;
    int64_t nf_measure_reads_ = 0, nf_load_reads_ = 0, nf_left_ = 0;
    bool nf_loading_ = false;
    int16_t nf_dbm_ = -95;
    int16_t nf_shown_ = -95;   // bits 19-27 of 0x9864: the last measure's
    uint32_t nf_loads_ = 0, nf_measures_ = 0;
    int64_t iq_reads_ = 0, iq_left_ = 0;
    uint32_t iq_starts_ = 0;
    bool iq_running_ = false;   // started by the driver, not yet finished
    bool rfbus_withheld_ = false;
    uint32_t settle_reads_ = 0, settle_left_ = 0;
    uint32_t probe_gain_ = 0, probe_type_ = 0;
    int64_t probe_reads_ = 0, probe_left_ = 0;

    void install_txq();
    uint32_t txq_frames_[10] = {};
    uint32_t txe_ = 0;
    bool tx_drain_ = false;
    bool kill_frees_ = false;

    void install();
    uint32_t eeprom_status();
    uint32_t pcicfg_read(uint32_t stored);

    Kr7100ChipConfig config_;
    RegisterBus bus_;
    uint32_t radio_shifts_ = 0;
    bool radio_readout_ = false;
    void install_radio();
    void decode_synth(uint32_t second);
    uint32_t tuned_ = 0;
    std::vector<uint32_t> pending_bank_;
    std::vector<uint32_t> banks_[8];
    std::vector<uint32_t> bank_order_;
    void install_rx();
    bool rx_on_ = false;
    bool rx_stopping_ = false;
    int64_t rx_stop_reads_ = 0;
    int64_t rx_stop_left_ = 0;

    std::vector<uint16_t> eeprom_;
    int64_t read_busy_polls_ = 1;
    int64_t write_busy_polls_ = 1;
    bool write_error_ = false;
    int32_t unreadable_word_ = -1;
    enum class Op { Idle, Read, Write } op_ = Op::Idle;
    int64_t busy_left_ = 0;
    uint32_t done_status_ = 0;
    uint32_t reads_ = 0;
    uint32_t writes_accepted_ = 0;
    uint32_t writes_refused_ = 0;

    bool asleep_ = true;
    bool wake_requested_ = false;
    int64_t wake_polls_ = 0;
    int64_t wake_left_ = 0;

    bool mismatch_armed_ = false;
    uint32_t mismatch_reg_ = 0;
    uint32_t mismatch_value_ = 0;

    uint32_t gpio_in_ = 0;
    uint32_t isr_ = 0;
    uint64_t tsf_base_ = 0;
    int64_t tsf_origin_us_ = 0;
    uint64_t tsf_extra_ = 0;
    uint32_t tsf_tick_ = 0;
    uint32_t sec_[3] = {};
    bool reset_stuck_ = false;
    uint32_t resets_ = 0;
};

}  // namespace sim
