/*
 * Builds the driver's state block on a simulated chip for the kr7200 tests and takes it down
 * again. The block holds on to the chip's register base and to memory from one allocator handle,
 * so the paths that make a new chip or block first go through release(). attached_ records how the
 * block came about and thereby how it must go: through its detach slot or by a plain free. The
 * EEPROM lives in the chip, so an image has to be put after make_chip(), which replaces the chip,
 * and before the state is built on it.
 */
#include "tests/hal/kr7200/kr7200_fixture.h"

#include <algorithm>

#include "hal/kel_hal_channels.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "kdl/os/win_nwf/kdl.h"

namespace kr7200_test {

void Kr7200Test::SetUp()
{
    kel_test::PlatformTest::SetUp();
    kel_fake::reset_kr7200_fakes();
    config_.kc_common.kc_image_source = 1;
    chip_ = std::make_unique<sim::Kr7200Chip>();
}

// Created at first use, so a test that never builds a block has no handle and TearDown() skips the
// destroy.
kdl_mem_handle* Kr7200Test::mem()
{
    if (!mem_)
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &miniport_handle_, nullptr,
                                     nullptr, nullptr, nullptr);
    return mem_;
}

void Kr7200Test::release()
{
    // A block from new_state() never went through the family's attach, so it is only freed to the
    // handle it came from; an attached one leaves through its own slot. With no block this does
    // nothing, so repeated calls are fine.
    if (kr_) {
        if (attached_)
            kh()->kh_detach(kh());
        else
            OS_FREE(mem(), kr_);
    }
    kr_ = nullptr;
    attached_ = false;
}

void Kr7200Test::TearDown()
{
    // The order matters: the block goes back to the handle before the handle is destroyed, and the
    // chip outlives the block that was built on its base address.
    release();
    if (mem_) {
        EXPECT_EQ(kdl_mem_handle_destroy(mem_, nullptr), 0);
    }
    mem_ = nullptr;
    chip_.reset();
    kel_test::PlatformTest::TearDown();
}

sim::Kr7200Chip& Kr7200Test::make_chip(const sim::Kr7200ChipConfig& config)
{
    release();
    chip_ = std::make_unique<sim::Kr7200Chip>(config);
    return *chip_;
}

sim::Kr7200ChipConfig Kr7200Test::chip_of(uint32_t mac, uint32_t rev, bool pcie)
{
    sim::Kr7200ChipConfig c;
    c.mac_version = mac;
    c.mac_rev = rev;
    c.pcie = pcie;
    return c;
}

void Kr7200Test::put_image(const sim::Kr7200DefaultImage& image, bool other_order)
{
    /* the MAC version the chip reports (a test may have changed its revision register) */
    const uint32_t raw = chip_->silicon_revision();
    // A low byte of 0xFF means that the version stands from bit 12 up, with its lowest two bits
    // masked off: 0x000810FF gives 0x81 & 0xFFC = 0x80. Any other low byte counts as version 0.
    const uint32_t mac = (raw & 0xFF) == 0xFF ? (raw >> 12) & 0xFFC : 0;
    if (kr7200EepromLayoutOf(mac) != KR7200_LAYOUT_4K) {
        chip_->eeprom() = sim::kr7200_eeprom_words(image, other_order, chip_->config().eeprom_words);
        return;
    }
    /* A kr7230 or kr7250 holds the same board's header in the 4k layout. */
    using D = sim::Kr7200DefaultImage;
    using F = sim::Kr7200Image4k;
    // Starts from the complete 4k default image; only the bytes copied below come from the
    // caller's image, so changes a test made elsewhere in it do not reach a 4k chip.
    F im = sim::kr7200_image_4k();
    // Pairs of byte offsets, source in the default layout first, destination in the 4k layout
    // second.
    const uint32_t same[][2] = {{D::kVersion, F::kVersion},       {D::kVersion + 1, F::kVersion + 1},
                                {D::kCapabilityFlags, F::kCapabilityFlags},
                                {D::kRegDomain, F::kRegDomain},   {D::kRegDomain + 1, F::kRegDomain + 1},
                                {D::kRegDomain + 2, F::kRegDomain + 2}, {D::kRegDomain + 3, F::kRegDomain + 3},
                                {D::kRfSilent, F::kRfSilent},     {D::kRfSilent + 1, F::kRfSilent + 1},
                                {D::kDeviceCapability, F::kDeviceCapability},
                                {D::kDeviceCapability + 1, F::kDeviceCapability + 1},
                                {D::kDeviceType, F::kDeviceType}, {D::kTxGainType, F::kTxGainType}};
    for (const auto& f : same)
        im.bytes[f[1]] = image.bytes[f[0]];
    for (uint32_t i = 0; i < 6; i++)
        im.bytes[F::kMacAddress + i] = image.bytes[D::kMacAddress + i];
    put_image_4k(im, other_order);
}

void Kr7200Test::put_image_4k(const sim::Kr7200Image4k& image, bool other_order)
{
    chip_->eeprom() = sim::kr7200_eeprom_words_4k(image, other_order, chip_->config().eeprom_words);
}

kel_hal_kr7200* Kr7200Test::new_state()
{
    release();
    // 99 is a marker: finding KH_OK afterwards proves that the call wrote the status.
    uint32_t status = 99;
    kr_ = kr7200NewState(chip_->config().devid, nullptr, nullptr, nullptr, chip_->base(), 0, mem(), &config_, &status);
    EXPECT_NE(kr_, nullptr);
    EXPECT_EQ(status, KH_OK);
    if (kr_)
        kr7200ReadRevisions(kh());
    return kr_;
}

uint32_t Kr7200Test::image_state(const sim::Kr7200DefaultImage& image, const sim::Kr7200ChipConfig& config,
                                 bool other_order)
{
    make_chip(config);
    put_image(image, other_order);
    new_state();
    // attached_ stays false here, so release() later frees the block instead of detaching it.
    // 0xFFFFFFFF reports that there was no block to attach an image to.
    return kr_ ? kr7200EepromAttach(kh()) : 0xFFFFFFFF;
}

kel_hal* Kr7200Test::attach(uint16_t devid)
{
    release();
    status_ = 99;
    kel_hal* h = kr7200Attach(devid, nullptr, nullptr, nullptr, chip_->base(), 0, mem(), &config_, &status_);
    kr_ = h ? kr7200_from_hal(h) : nullptr;
    attached_ = h != nullptr;
    return h;
}

kel_hal* Kr7200Test::attach_of(uint32_t mac, uint32_t rev, const sim::Kr7200DefaultImage& image)
{
    make_chip(chip_of(mac, rev));
    put_image(image);
    // Drops whatever a test set in the fakes before this call; the two station address words are
    // then put back for the attach.
    kel_fake::reset_kr7200_fakes();
    kel_fake::kr7200_fakes().layout_params[KR7200_EEP_MAC_MSW] = 0x0003;
    kel_fake::kr7200_fakes().layout_params[KR7200_EEP_MAC_LSW] = 0x0001;
    return attach();
}

void Kr7200Test::detach()
{
    ASSERT_TRUE(attached_);
    kh()->kh_detach(kh());
    // Forgetting the block keeps release() from detaching it a second time at teardown.
    kr_ = nullptr;
    attached_ = false;
}

kel_hal_chan_entry Kr7200Test::entry(uint16_t mhz, uint32_t flags)
{
    kel_hal_chan_entry e{};
    e.channel = mhz;
    e.channel_flags = flags;
    return e;
}

void Kr7200Test::set_channels(std::vector<kel_hal_chan_entry> list)
{
    // Orders by frequency, then by the CHANNEL_ALL bits alone, so entries that differ only in
    // other flag bits rank as equal and may land in either order.
    std::sort(list.begin(), list.end(), [](const kel_hal_chan_entry& a, const kel_hal_chan_entry& b) {
        if (a.channel != b.channel)
            return a.channel < b.channel;
        return (a.channel_flags & CHANNEL_ALL) < (b.channel_flags & CHANNEL_ALL);
    });
    kh()->kh_curchan = nullptr;
    kh()->kh_nchan = (uint32_t)list.size();
    for (size_t i = 0; i < list.size(); i++)
        kh()->kh_channels[i] = list[i];
}

kel_hal_chan_entry* Kr7200Test::find(uint16_t mhz, uint32_t flags)
{
    const kel_channel c = chan(mhz, flags);
    return kel_hal_checkchannel(kh(), &c);
}

void Kr7200Test::log_registers()
{
    // Clearing drops the accesses made while the block was built, so later counts cover only the
    // call under test.
    chip_->bus().set_logging(true);
    chip_->bus().clear_log();
}

std::vector<std::pair<uint32_t, uint32_t>> Kr7200Test::writes() const
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& a : chip_->bus().log())
        if (a.write)
            out.emplace_back(a.offset, a.value);
    return out;
}

std::vector<uint32_t> Kr7200Test::writes_to(uint32_t reg) const { return chip_->bus().writes_to(reg); }

}  // namespace kr7200_test
