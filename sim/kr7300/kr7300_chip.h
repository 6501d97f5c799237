// The simulated kr7300-family chip (first version): a register space with
// the identity registers, the EEPROM behind its 0x2000 window with the
// status/data register and its busy bits, the two OTP banks, the board's
// flash copy and the system-on-chip bootstrap word. Written from what the
// driver reads and writes; everything else reads back what was written.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/chip/register_bus.h"

namespace sim {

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
    Kr7300Chip(const Kr7300Chip&) = delete;
    Kr7300Chip& operator=(const Kr7300Chip&) = delete;

    RegisterBus& bus() { return bus_; }
    volatile uint32_t* base() const { return bus_.base(); }
    const Kr7300ChipConfig& config() const { return config_; }

    // Host-interface registers of this chip's map.
    uint32_t srev_reg() const { return soc() ? 0x400C : 0x4020; }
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
    bool soc() const { return config_.devid == 0x31; }
    bool write_enabled() const;
    uint32_t eeprom_status();
    void install_otp_bank(bool wlan, uint32_t base, uint32_t status);

    Kr7300ChipConfig config_;
    RegisterBus bus_;
    uint32_t srev_;

    std::vector<uint16_t> eeprom_;
    uint32_t read_busy_polls_ = 2;
    int64_t write_busy_polls_ = 2;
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
};

}  // namespace sim
