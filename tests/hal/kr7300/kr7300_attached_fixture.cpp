/*
 * Attaches the HAL to a simulated chip through the real attach entry point and takes it down
 * again. attach() builds the chip, stores the calibration image in it and keeps the resulting
 * handle in kr_. bring_up() adds the channel list that channel() searches, and with_mci() adds the
 * simulated MCI peer with its shared message ring. The handle uses the chip, the adapter and the
 * ring, so it is detached before any of them is replaced or freed.
 */
#include "tests/hal/kr7300/kr7300_attached_fixture.h"

#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300_image.h"
#include "kdl/os/win_nwf/kdl.h"
#include "platform/ndis_api.h"
#include "platform/sim_control.h"

namespace kr7300_test {

void Kr7300AttachedTest::SetUp()
{
    Kr7300Test::SetUp();
    config_.kc_ht_enable = 1;
    image_.u16(28, 0);  // a world domain: every country is allowed
    adapter_ = std::make_unique<MP_ADAPTER>();
    bus_info_.Adapter = adapter_.get();
}

void Kr7300AttachedTest::detach()
{
    // Safe to repeat: clearing kr_ makes a second call do nothing, so tests may detach early and
    // still run TearDown.
    if (kr_)
        kh()->kh_detach(kh());
    kr_ = nullptr;
}

void Kr7300AttachedTest::TearDown()
{
    // The HAL goes first because it still refers to the ring and the chip. The adapter goes last,
    // as bus_info_ points to it.
    detach();
    if (ring_va_) {
        NDIS_PHYSICAL_ADDRESS pa;
        pa.QuadPart = ring_pa_;
        NdisMFreeSharedMemory(nullptr, ring_bytes_, FALSE, ring_va_, pa);
        ring_va_ = nullptr;
    }
    model_.reset();
    Kr7300Test::TearDown();
    adapter_.reset();
}

kel_hal* Kr7300AttachedTest::attach(const sim::Kr7300ChipConfig& cc, uint32_t* status)
{
    // A test may attach repeatedly; the previous handle and MCI model must be gone before their
    // chip is replaced.
    detach();
    model_.reset();
    chip_ = std::make_unique<sim::Kr7300Chip>(cc);
    chip_->eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image_.bytes)}));
    /* MAC 0x300 boards keep no image in the EEPROM: the OTP holds it, as a
       patch of the built-in template the image names. */
    if (cc.mac_version == 0x300) {
        // Byte 1 of the image names the template. The OTP block then carries just the differences
        // from it.
        const kr7300_calibration_image* base = kr7300_template_by_id(image_.bytes[1]);
        EXPECT_NE(base, nullptr);
        if (base) {
            const std::vector<uint8_t> from(base->bytes, base->bytes + KR7300_IMAGE_SIZE);
            chip_->otp_put_bytes(true, 0,
                                 sim::kr7300_store(1024, 1023, {sim::kr7300_block(KR7300_BLOCK_CODE_PATCH, image_.bytes[1],
                                                                                  sim::kr7300_patch_diff(from, image_.bytes))}));
        }
    }
    bus_info_.RegisterBase = (PVOID)chip_->base();
    bus_info_.RegisterLength = chip_->bus().size();
    bus_info_.DeviceId = cc.devid;
    // Created once and reused by later attaches in the same test.
    if (!mem_)
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_info_, nullptr, nullptr,
                                     nullptr, nullptr);
    uint32_t st = 99;
    kel_hal* h = kel_hal_attach(cc.devid, &bus_info_, nullptr, nullptr, chip_->base(), 0, mem_, &config_, &st);
    if (status)
        *status = st;
    if (h) {
        // Set on success only, so detach() has nothing to do after a failed attach.
        kr_ = kr7300_from_hal(h);
        capture_prints();
    }
    return h;
}

kel_hal* Kr7300AttachedTest::bring_up(const sim::Kr7300ChipConfig& cc, uint16_t country)
{
    uint32_t status = 99;
    kel_hal* h = attach(cc, &status);
    EXPECT_NE(h, nullptr) << "status " << status;
    if (!h)
        return nullptr;
    // Sized for the maximum so that the HAL can fill it in place, then cut to the number of
    // channels found.
    chans_.assign(KH_MAX_CHANNELS, kel_channel{});
    uint32_t n = 0, nclasses = 0;
    uint8_t classes[32];
    EXPECT_TRUE(kel_hal_init_channels(h, chans_.data(), (uint32_t)chans_.size(), &n, classes, sizeof classes,
                                      &nclasses, country, 0xFFFFFFFF, false, false));
    chans_.resize(n);
    return h;
}

void Kr7300AttachedTest::with_mci(uint16_t n)
{
    model_ = std::make_unique<sim::Kr7300Mci>(chip());
    // Room for n entries of 16 bytes plus 256 bytes behind them, whose physical address is the
    // last argument of the set-up call. For n = 16 that is 256 + 256 = 512 bytes.
    ring_bytes_ = 16u * n + 256;
    void* va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa;
    NdisMAllocateSharedMemory(nullptr, ring_bytes_, FALSE, &va, &pa);
    ASSERT_NE(va, nullptr);
    ring_va_ = static_cast<uint8_t*>(va);
    ring_pa_ = (uint32_t)pa.QuadPart;
    kh()->kh_mci_setup(kh(), ring_pa_, ring_va_, n, ring_pa_ + 16u * n);
    plat::run_for_us(1000);
    model_->advance();
}

kel_channel Kr7300AttachedTest::channel(uint16_t mhz, uint32_t flags)
{
    for (const kel_channel& c : chans_)
        if (c.channel == mhz && (c.channel_flags & CHANNEL_ALL) == flags)
            return c;
    // Records the failure but still returns a usable channel, so the test can run on.
    ADD_FAILURE() << "no channel " << mhz << "/0x" << std::hex << flags;
    return chan(mhz, flags);
}

kel_hal_chan_entry* Kr7300AttachedTest::entry(const kel_channel& c) { return kel_hal_checkchannel(kh(), &c); }

bool Kr7300AttachedTest::reset(kel_channel* c, uint32_t* status, bool allow_fast, bool scanning)
{
    return kh()->kh_reset(kh(), HAL_M_STA, c, 0, 3, 3, 0, allow_fast, status, scanning);
}

std::vector<std::pair<uint8_t, uint32_t>> Kr7300AttachedTest::cal_gpms() const
{
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (const sim::MciMessage& m : model_->sent_with_header(KR7300_MCI_GPM)) {
        const uint8_t type = (uint8_t)(m.payload[1]);
        // Types above KR7300_GPM_WLAN_CAL_DONE are other kinds of message and are left out. The
        // order of sending is kept.
        if (type <= KR7300_GPM_WLAN_CAL_DONE)
            out.emplace_back(type, m.payload[2]);
    }
    return out;
}

// Gives the position of the first message containing the fragment, or -1 if there is none, so
// tests can compare the order of two messages.
long Kr7300AttachedTest::print_index(const std::string& fragment) const
{
    for (size_t i = 0; i < messages().size(); i++)
        if (messages()[i].find(fragment) != std::string::npos)
            return (long)i;
    return -1;
}

}  // namespace kr7300_test
