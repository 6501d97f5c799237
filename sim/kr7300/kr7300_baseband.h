// The calibration engines of a simulated kr7300 baseband and radio, as the
// reset and the calibrations drive them: the offset (AGC) calibration in
// 0xA2C4 bit 0 (clears at once, leaving bit 19 "carrier leak done"), the
// noise-floor measure and load in bit 1 (a measurement writes the per-chain
// values into the noise-floor registers; a load may be told to stick), the
// periodic receive IQ measurement (0x980C bit 16, results in 0x98C0-0x98C8
// per chain), the transmit IQ run (0xA640 bit 0) with per-chain status and
// result words banked by 0xA370 bit 3, the radio retention tables behind
// 0xA584/0xB584 and the forced restore (0xA580 bit 7), and the software
// peak detector's comparator (0x1600C/0x1640C bit 2). Also the host
// system-on-chip of the MAC 0x300 variant, for the platform's host-SoC calls.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/sim_control.h"

namespace sim {

class Kr7300Chip;

class Kr7300Baseband {
public:
    static constexpr uint32_t kAgcControl = 0xA2C4;
    static constexpr uint32_t kNfRegs[6] = {0x9E1C, 0xAE1C, 0xBE1C, 0x9830, 0xA830, 0xB830};
    static constexpr uint32_t kTimingCtrl4 = 0x980C;
    static constexpr uint32_t kTxIqStart = 0xA640;
    static constexpr uint32_t kTxIqBank = 0xA370;
    static constexpr uint32_t kTxIqStatus[3] = {0xA68C, 0xB68C, 0xC68C};
    static constexpr uint32_t kTxIqResult[3] = {0x9B00, 0xAB00, 0xBB00};
    static constexpr uint32_t kRttCtrl = 0xA580;
    static constexpr uint32_t kRttAccess[2] = {0xA584, 0xB584};
    static constexpr uint32_t kRttData[2] = {0xA588, 0xB588};
    static constexpr uint32_t kPkDet[2] = {0x1600C, 0x1640C};

    explicit Kr7300Baseband(Kr7300Chip& chip);
    Kr7300Baseband(const Kr7300Baseband&) = delete;
    Kr7300Baseband& operator=(const Kr7300Baseband&) = delete;

    // ---- offset calibration and noise floor ----
    // True: the offset calibration never ends.
    void set_agc_stuck(bool stuck) { agc_stuck_ = stuck; }
    uint32_t agc_cals() const { return agc_cals_; }
    // The value, dBm, a measurement reports for chain index 0-5.
    void set_nf(uint32_t index, int32_t dbm) { nf_[index] = dbm; }
    // The next n loads never finish (bit 1 stays set).
    void set_stuck_loads(uint32_t n) { stuck_loads_ = n; }
    uint32_t nf_measures() const { return nf_measures_; }
    uint32_t nf_loads() const { return nf_loads_; }
    // Bits 0-8 of the six noise-floor registers when the last load started.
    const std::array<uint32_t, 6>& last_loaded() const { return last_loaded_; }

    // ---- receive IQ ----
    void set_rx_iq(uint32_t chain, uint32_t pwr_i, uint32_t pwr_q, uint32_t corr);
    uint32_t rx_iq_measurements() const { return rx_iq_measurements_; }

    // ---- transmit IQ ----
    // Measurements per chain (status bits 1-5) and the failure bit.
    void set_tx_iq_status(uint32_t chain, uint32_t count, bool failed);
    // The six result words of one measurement (even words: lower bank,
    // odd: upper bank, 16 bits).
    void set_tx_iq_result(uint32_t chain, uint32_t meas, const std::array<uint32_t, 6>& words);
    void set_tx_iq_stuck(bool stuck) { tx_iq_stuck_ = stuck; }
    uint32_t tx_iq_runs() const { return tx_iq_runs_; }
    // Result words that pass the driver's range checks.
    static std::array<uint32_t, 6> good_tx_iq_words();

    // ---- radio retention ----
    uint32_t rtt_entry(uint32_t chain, uint32_t index) const { return rtt_[chain][index]; }
    void set_rtt_entry(uint32_t chain, uint32_t index, uint32_t v) { rtt_[chain][index] = v; }
    void set_rtt_stuck(bool stuck) { rtt_stuck_ = stuck; }
    uint32_t rtt_restores() const { return rtt_restores_; }

    // ---- software peak detector ----
    // The comparator reads 1 while the offset field is above target.
    void set_pkdet_target(uint32_t chain, uint32_t target) { pk_target_[chain] = target; }

private:
    void agc_write(uint32_t v);
    Kr7300Chip& chip_;
    bool agc_stuck_ = false;
    uint32_t agc_cals_ = 0;
    std::array<int32_t, 6> nf_{-110, -110, -110, -110, -110, -110};
    uint32_t stuck_loads_ = 0;
    uint32_t nf_measures_ = 0;
    uint32_t nf_loads_ = 0;
    std::array<uint32_t, 6> last_loaded_{};
    uint32_t rx_iq_measurements_ = 0;
    bool tx_iq_stuck_ = false;
    uint32_t tx_iq_runs_ = 0;
    std::map<uint32_t, std::array<uint32_t, 2>> tx_iq_banks_;  // register -> lower, upper
    std::array<std::array<uint32_t, 6>, 2> rtt_{};
    bool rtt_stuck_ = false;
    uint32_t rtt_restores_ = 0;
    std::array<uint32_t, 2> pk_field_{};
    std::array<uint32_t, 2> pk_target_{{40, 40}};
};

// The host system-on-chip: registers at bus addresses, read back as
// written, with the bootstrap word at 0xB80600AC. Installed with the
// platform while it lives.
class Kr7300HostSoc : public plat::HostSoc {
public:
    static constexpr uint32_t kBootstrap = 0xB80600AC;
    explicit Kr7300HostSoc(uint32_t bootstrap);
    ~Kr7300HostSoc() override;
    Kr7300HostSoc(const Kr7300HostSoc&) = delete;
    Kr7300HostSoc& operator=(const Kr7300HostSoc&) = delete;
    bool soc_read32(uint32_t address, uint32_t* value) override;
    bool soc_write32(uint32_t address, uint32_t value) override;
    std::map<uint32_t, uint32_t>& regs() { return regs_; }
    // Writes, in order, as (address, value).
    const std::vector<std::pair<uint32_t, uint32_t>>& writes() const { return writes_; }

private:
    std::map<uint32_t, uint32_t> regs_;
    std::vector<std::pair<uint32_t, uint32_t>> writes_;
};

}  // namespace sim
