// The device layer's register-write diagnostic names any register of the
// window, the descriptor pointers included: it would point the chip's DMA at
// any host memory. No OID may reach it. The companions' one pass-through, the
// NIC-specific extension, is driven here as the operating system hands it on:
// every direction, the diagnostic request numbers and the diagnostic command
// family as codes, each carrying a register-write record; no register of the
// chip takes the record's value, and the link still moves data after.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tools/kelsim/scenario.h"

namespace {

constexpr ULONG kNicExtension = 0x0D01035C;   // OID_DOT11_NIC_SPECIFIC_EXTENSION
constexpr ULONG kLongFormHeader = 24;
constexpr uint32_t kRxDpHighPriority = 0x0074;
constexpr uint32_t kTxDpQueue0 = 0x0800;
constexpr uint32_t kPlanted = 0xDEADB000;     // an address no register ever holds

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

class DiagRequestScenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        scenario_ = std::make_unique<kelsim::Scenario>();
    }
    void TearDown() override
    {
        scenario_.reset();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }

    // One extension command of the long form (direction, code, payload) as
    // the OS request of that direction; the payload is the device layer's
    // register-write record {register, value}, with room after it.
    NDIS_STATUS command(uint32_t direction, uint32_t code, uint32_t reg)
    {
        std::vector<uint8_t> b(kLongFormHeader + 16, 0);
        put32(b, 0, direction);
        put32(b, 4, code);
        put32(b, kLongFormHeader, reg);
        put32(b, kLongFormHeader + 4, kPlanted);
        ULONG written = 0;
        switch (direction) {
        case 0:
            return scenario_->query_oid(0, kNicExtension, b, &written);
        case 1:
            return scenario_->set_oid(0, kNicExtension, b);
        default:
            return scenario_->method_oid(0, kNicExtension, b, &written);
        }
    }

    std::unique_ptr<kelsim::Scenario> scenario_;
};

TEST_F(DiagRequestScenario, NoExtensionCommandWritesARegisterTheCompanionNames)
{
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    scenario_->set_packet_filter();

    // The device layer's own request numbers (register read and write, their
    // neighbours), then the companions' diagnostic family.
    std::vector<uint32_t> codes;
    for (uint32_t code = 0; code < 64; code++)
        codes.push_back(code);
    for (uint32_t code = 0xFF500000; code < 0xFF500020; code++)
        codes.push_back(code);

    sim::RegisterBus& bus = scenario_->chip().bus();
    bus.clear_log();
    bus.set_logging(true);
    size_t answered_success = 0;
    for (uint32_t direction = 0; direction < 4; direction++) {
        for (uint32_t code : codes) {
            for (uint32_t reg : {kRxDpHighPriority, kTxDpQueue0}) {
                if (command(direction, code, reg) == NDIS_STATUS_SUCCESS)
                    answered_success++;
            }
        }
    }
    bus.set_logging(false);
    for (const sim::RegisterBus::Access& a : bus.log()) {
        if (!a.write)
            continue;
        EXPECT_NE(kPlanted, a.value) << "register 0x" << std::hex << a.offset << " took the companion's value";
        EXPECT_NE(kPlanted, a.value & ~0xFFFu) << "register 0x" << std::hex << a.offset;
    }
    EXPECT_NE(kPlanted, bus.peek(kRxDpHighPriority));
    EXPECT_NE(kPlanted, bus.peek(kTxDpQueue0));
    // Most of these codes are no command at all: the sweep must not pass as
    // a string of quiet successes.
    EXPECT_LT(answered_success, codes.size());

    const kelsim::TrafficResult t = scenario_->exchange(20, 10, 50);
    EXPECT_TRUE(t.ok()) << "the rings still point where the driver put them";
    EXPECT_TRUE(scenario_->disconnect().ok());
    EXPECT_TRUE(scenario_->down().ok());
}

}  // namespace
