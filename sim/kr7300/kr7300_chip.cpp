#include "sim/kr7300/kr7300_chip.h"

namespace sim {

Kr7300Chip::Kr7300Chip(const Kr7300ChipConfig& config)
    : config_(config),
      srev_((config.mac_version << 12) | ((config.mac_rev & 0xF) << 8) | (config.pcie ? 0 : 0x2000)),
      eeprom_(config.eeprom_words, 0),
      otp_wlan_(config.otp_words, 0),
      otp_other_(config.otp_words, 0)
{
    // Identity registers answer whatever the driver wrote.
    bus_.on_read(srev_reg(), [this](uint32_t, uint32_t) { return srev_; });
    bus_.on_write(srev_reg(), [](uint32_t, uint32_t) {});
    bus_.on_read(kPhyRev, [this](uint32_t, uint32_t) { return config_.phy_rev; });
    bus_.on_write(kPhyRev, [](uint32_t, uint32_t) {});
    bus_.on_read(kChipOptions, [this](uint32_t, uint32_t) { return config_.chip_options; });
    bus_.on_write(kChipOptions, [](uint32_t, uint32_t) {});

    // EEPROM window: a read starts a word read, a write a word write.
    for (uint32_t w = 0; w < kEepromWindowWords; w++) {
        uint32_t reg = kEepromWindow + 4 * w;
        bus_.on_read(reg, [this, w](uint32_t, uint32_t stored) {
            op_ = Op::Read;
            busy_left_ = config_.eeprom_present ? (int64_t)read_busy_polls_ : -1;
            latched_ = (config_.eeprom_present && w < eeprom_.size()) ? eeprom_[w] : 0;
            return stored;
        });
        bus_.on_write(reg, [this, w](uint32_t, uint32_t value) {
            op_ = Op::Write;
            busy_left_ = config_.eeprom_present ? write_busy_polls_ : -1;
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
}

uint32_t Kr7300Chip::eeprom_status()
{
    status_reads_++;
    if (op_ != Op::Idle && busy_left_ != 0) {
        if (busy_left_ > 0)
            busy_left_--;
        return op_ == Op::Read ? kEepromBusyRead : kEepromBusyWrite;
    }
    op_ = Op::Idle;
    return latched_;
}

bool Kr7300Chip::write_enabled() const
{
    uint32_t g = config_.eeprom_write_gpio;
    if (g > 16)
        return false;
    uint32_t mux = bus_.peek(gpio_mux_reg((int)(g < 6 ? 0 : g < 12 ? 1 : 2)));
    uint32_t field = g < 6 ? g : g < 12 ? g - 6 : g - 12;
    bool plain_output = ((mux >> (5 * field)) & 0x1F) == 0;
    bool driven = g < 16 ? ((bus_.peek(gpio_oe_reg(0)) >> (2 * g)) & 3) == 3 : (bus_.peek(gpio_oe_reg(1)) & 3) == 3;
    bool low = ((bus_.peek(gpio_out_reg()) >> g) & 1) == 0;
    return plain_output && driven && low;
}

void Kr7300Chip::install_otp_bank(bool wlan, uint32_t base, uint32_t status)
{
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
        if (a / 2 >= eeprom_.size())
            break;
        uint16_t& w = eeprom_[a / 2];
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
        uint32_t shift = 8 * (a & 3);
        words[a / 4] = (words[a / 4] & ~(0xFFu << shift)) | ((uint32_t)bytes[i] << shift);
    }
}

}  // namespace sim
