/*
 * Builds the simulated chip and the HAL state the tests run on, and takes them down again. A state
 * is either bare, from new_state(), or complete, from attach(), and attached_ records which,
 * because the two are freed differently. The state is allocated from the memory handle and tied to
 * the chip's register base, so it is released before either of them goes. The remaining helpers
 * read the bus log, which is filled after log_registers().
 */
#include "tests/hal/kr7100/kr7100_fixture.h"

#include <cstdio>

#include "kdl/os/win_nwf/kdl.h"
#include "tests/support/os_layer.h"

namespace kr7100_test {

void Kr7100Test::SetUp()
{
    kel_test::PlatformTest::SetUp();
    chip_ = std::make_unique<sim::Kr7100Chip>();
    put_image(sim::Kr7100Image());
}

// Created on first use and then shared by all states of a test until TearDown().
kdl_mem_handle* Kr7100Test::mem()
{
    if (!mem_)
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &miniport_handle_, nullptr,
                                     nullptr, nullptr, nullptr);
    return mem_;
}

// Does nothing without a state, so it can be called before every replacement. An attached state
// frees itself through kh_detach.
void Kr7100Test::release()
{
    if (k_) {
        if (attached_)
            kh()->kh_detach(kh());
        else
            OS_FREE(mem(), k_);
    }
    k_ = nullptr;
    attached_ = false;
}

void Kr7100Test::TearDown()
{
    release();
    if (mem_) {
        EXPECT_EQ(kdl_mem_handle_destroy(mem_, nullptr), 0);
    }
    mem_ = nullptr;
    chip_.reset();
    kel_test::PlatformTest::TearDown();
}

sim::Kr7100Chip& Kr7100Test::make_chip(const sim::Kr7100ChipConfig& config)
{
    release();
    // A copy, not a reference: the next line destroys the chip that owns the words.
    const std::vector<uint16_t> words = chip_->eeprom();
    chip_ = std::make_unique<sim::Kr7100Chip>(config);
    chip_->eeprom() = words;
    return *chip_;
}

sim::Kr7100ChipConfig Kr7100Test::chip_of(uint32_t mac, uint32_t rev, uint8_t radio, bool pcie)
{
    sim::Kr7100ChipConfig c;
    c.mac_version = mac;
    c.mac_rev = rev;
    c.radio_5g_rev = radio;
    c.pcie = pcie;
    c.eeprom_size_code = pcie ? 0 : 2;
    return c;
}

void Kr7100Test::put_image(const sim::Kr7100Image& image) { chip_->eeprom() = sim::kr7100_eeprom_words(image); }

// Skips the attach sequence, so the MAC, radio and bus fields are copied from the chip's
// configuration by hand, and the chip is then woken.
kel_hal_kr7100* Kr7100Test::new_state()
{
    release();
    uint32_t status = 99;
    k_ = kr7100NewState(chip_->config().devid, nullptr, nullptr, nullptr, chip_->base(), 0, mem(), &config_, &status);
    EXPECT_NE(k_, nullptr);
    EXPECT_EQ(status, KH_OK);
    if (k_) {
        kh()->kh_mac_version = chip_->config().mac_version;
        kh()->kh_mac_rev = static_cast<uint16_t>(chip_->config().mac_rev);
        kh()->kh_analog_5ghz_rev = chip_->config().radio_5g_rev;
        k_->kh_isPciExpress = chip_->config().pcie;
        kr7100SetPowerMode(kh(), KR7100_PM_AWAKE, true);
    }
    return k_;
}

kel_hal* Kr7100Test::attach(uint16_t devid)
{
    release();
    status_ = 99;
    kel_hal* h = kr7100Attach(devid, nullptr, nullptr, nullptr, chip_->base(), 0, mem(), &config_, &status_);
    // After a failed attach there is no state, and status_ holds the reason.
    k_ = h ? kr7100_from_hal(h) : nullptr;
    attached_ = h != nullptr;
    return h;
}

void Kr7100Test::detach()
{
    ASSERT_TRUE(attached_);
    kh()->kh_detach(kh());
    k_ = nullptr;
    attached_ = false;
}

void Kr7100Test::capture_prints()
{
    for (uint32_t c = 0; c < 64; c++)
        kdl_print_mask_set_bit(kh()->kh_print_module.mask, c, true);
    kel_test::capture_prints(&kh()->kh_print_module, &messages_);
}

bool Kr7100Test::printed(const std::string& text) const
{
    for (const auto& m : messages_)
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

void Kr7100Test::log_registers()
{
    // Clearing leaves only the accesses made from here on.
    chip_->bus().set_logging(true);
    chip_->bus().clear_log();
}

std::vector<std::pair<uint32_t, uint32_t>> Kr7100Test::writes() const
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& a : chip_->bus().log())
        if (a.write)
            out.emplace_back(a.offset, a.value);
    return out;
}

std::vector<uint32_t> Kr7100Test::writes_to(uint32_t reg) const { return chip_->bus().writes_to(reg); }

std::vector<std::string> Kr7100Test::accesses() const
{
    std::vector<std::string> out;
    // The longest entry, a write with two 8-digit hex numbers, takes 19 characters and the
    // terminator.
    char buf[32];
    for (const auto& a : chip_->bus().log()) {
        if (a.write)
            std::snprintf(buf, sizeof buf, "w %x=%x", a.offset, a.value);
        else
            std::snprintf(buf, sizeof buf, "r %x", a.offset);
        out.emplace_back(buf);
    }
    return out;
}

}  // namespace kr7100_test
