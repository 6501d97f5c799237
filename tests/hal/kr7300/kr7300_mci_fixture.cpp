#include "tests/hal/kr7300/kr7300_mci_fixture.h"

#include "platform/ndis_api.h"
#include "platform/sim_control.h"

namespace kr7300_test {

void Kr7300MciTest::SetUp()
{
    Kr7300Test::SetUp();
}

void Kr7300MciTest::free_ring()
{
    if (ring_va_) {
        NDIS_PHYSICAL_ADDRESS pa;
        pa.QuadPart = ring_pa_;
        NdisMFreeSharedMemory(nullptr, ring_bytes_, FALSE, ring_va_, pa);
    }
    ring_va_ = nullptr;
}

void Kr7300MciTest::TearDown()
{
    free_ring();
    model_.reset();
    Kr7300Test::TearDown();
}

void Kr7300MciTest::combo(uint32_t mac, uint32_t rev, uint32_t mci_config)
{
    model_.reset();
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = mac;
    cfg.mac_rev = rev;
    make(cfg);
    kh()->kh_config.mciConfig = mci_config;
    kh()->kh_caps.hc_word3 |= 1u << 5;
    kh()->kh_caps.hc_num_gpio_pins = 17;
    model_ = std::make_unique<sim::Kr7300Mci>(chip());
    kr7300_mci_attach_defaults(kh());
    capture_prints();
}

void Kr7300MciTest::setup_ring(uint16_t n)
{
    free_ring();
    ring_bytes_ = 16u * n + 256;
    void* va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa;
    NdisMAllocateSharedMemory(nullptr, ring_bytes_, FALSE, &va, &pa);
    ASSERT_NE(va, nullptr);
    ring_va_ = static_cast<uint8_t*>(va);
    ring_pa_ = (uint32_t)pa.QuadPart;
    kr7300_mci_setup(kh(), ring_pa_, ring_va_, n, ring_pa_ + 16u * n);
    /* Late answers of the peer land now, not in the test's first wait. */
    plat::run_for_us(1000);
    model_->advance();
}

void Kr7300MciTest::enable_interface()
{
    chip().bus().poke(KR_MCI_COEX_CTRL, chip().bus().peek(KR_MCI_COEX_CTRL) | 4);
}

std::vector<uint8_t> Kr7300MciTest::headers() const
{
    std::vector<uint8_t> out;
    for (const sim::MciMessage& m : model_->sent())
        out.push_back(m.header);
    return out;
}

std::vector<std::pair<uint8_t, uint8_t>> Kr7300MciTest::gpms() const
{
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const sim::MciMessage& m : model_->sent_with_header(KR7300_MCI_GPM))
        out.emplace_back(byte_of(m, 4), byte_of(m, 5));
    return out;
}

uint8_t Kr7300MciTest::byte_of(const sim::MciMessage& m, uint32_t i)
{
    return (uint8_t)(m.payload[i / 4] >> (8 * (i % 4)));
}

long Kr7300MciTest::print_index(const std::string& fragment, size_t from) const
{
    for (size_t i = from; i < messages().size(); i++)
        if (messages()[i].find(fragment) != std::string::npos)
            return (long)i;
    return -1;
}

}  // namespace kr7300_test
