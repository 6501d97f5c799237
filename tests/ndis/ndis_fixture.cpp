/*
 * Builds and takes down the simulated machine that a miniport test runs on, and supplies the steps
 * that load, add, initialise and halt. Set-up clears global state, notes the allocation count,
 * then creates the host and the register window and fills the fake device's table. bring_up chains
 * load, add and the host's initialize, skipping the first two where they are already done.
 * Tear-down goes the other way, through pause, halt and unload, and then compares the allocation
 * count with the one noted.
 */
#include "tests/ndis/ndis_fixture.h"

#include <cstdio>

#include "kdl/os/win_nwf/kdl.h"
#include "platform/host/host_data_path.h"
#include "tests/support/os_layer.h"
#include "tests/fakes/fake_umac_services.h"
#include "umac/adapter/kel_adapter.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {

// With code 0x1234 and values 10 and 255 the result is "00001234:A,FF"; without values the colon
// stays at the end. Each piece is at most nine characters, so 32 bytes hold it.
std::string entry(ULONG code, std::vector<ULONG> values)
{
    char text[32];
    std::snprintf(text, sizeof text, "%08X:", code);
    std::string s = text;
    for (size_t i = 0; i < values.size(); i++) {
        std::snprintf(text, sizeof text, "%s%X", i ? "," : "", values[i]);
        s += text;
    }
    return s;
}

void MiniportTest::SetUp()
{
    PlatformTest::SetUp();
    kel_test::reset_os_layer_globals();
    kel_fake::reset_umac_services();
    kel_fake::reset_miniport();
    kel_fake::reset_fake_dev();
    kel_adapter_first_attach = 1;
    g_MpDriverHandle = nullptr;
    g_MpControlDeviceHandle = nullptr;
    g_MpControlDeviceObject = nullptr;
    // Taken before the host and the register window exist, so TearDown must destroy both before it
    // compares.
    baseline_ = plat::outstanding_allocations();
    host_ = std::make_unique<host::Host>();
    regs_ = std::make_unique<sim::RegisterBus>(0x10000);
    pci_.write16(0x04, 0x0002);   // memory decoding on, bus master off

    // An 802.11n chip on 2.4 and 5 GHz.
    auto& t = table();
    for (uint32_t id : {12u, 13u, 26u, 30u, 31u})
        t.caps[id] = 1;
    t.caps[22] = 3;
    t.caps[23] = 3;
    auto add_chan = [&](uint16_t freq, uint32_t flags) {
        kel_channel c{};
        c.channel = freq;
        c.channel_flags = flags;
        c.max_reg_tx_power = 20;
        t.channels.push_back(c);
    };
    // One frequency appears once per mode. The three 2.4 GHz rows share 0x80, the two 5 GHz rows
    // 0x100, and 0x10000 is set on the two HT20 rows.
    add_chan(2412, 0xC0);       // 11g
    add_chan(2412, 0xA0);       // 11b
    add_chan(2437, 0x10080);    // 11ng HT20
    add_chan(5180, 0x140);      // 11a
    add_chan(5180, 0x10100);    // 11na HT20
    t.rates[0] = {0x8C, 0x12, 0x98, 0x24};   // 11a
    t.rates[1] = {0x82, 0x84, 0x8B, 0x96};   // 11b
    t.rates[2] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12};   // 11g
    // Copies, not links: rows 0 and 2 must be filled before these two lines.
    t.rates[5] = t.rates[0];                 // 11na HT20's legacy rates
    t.rates[6] = t.rates[2];                 // 11ng HT20's
    // Group 0: no watchdog, no delayed radio, hang limits as a driver ships.
    mp().set_u16(0, MP_G0_HANG_LIMIT, 5);
    mp().set_u16(0, MP_G0_INTERNAL_RESET_LIMIT, 2);
    mp().set_u32(0, MP_G0_SW_RADIO_STATE, 1);
}

void MiniportTest::TearDown()
{
    // A test may have halted the adapter itself or failed to initialise it, so the state decides.
    if (adapter_ && adapter_->state() == host::AdapterState::Initialized) {
        if (host::DataPath::running(adapter_))
            host::DataPath::of(adapter_).pause();   // NDIS halts a paused adapter
        host_->halt(adapter_);
    }
    if (loaded_ && host_->registered())
        host_->unload();
    plat::quiesce();
    host_.reset();
    regs_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
    kdl_os_mem_free_all();
    kel_test::reset_os_layer_globals();
    PlatformTest::TearDown();
}

NTSTATUS MiniportTest::load()
{
    NTSTATUS s = host_->load(DriverEntry);
    // Set even when the driver entry fails; that is why TearDown also asks the host whether a
    // driver is registered.
    loaded_ = true;
    return s;
}

host::AdapterSpec MiniportTest::spec(int line)
{
    host::AdapterSpec s;
    s.config = &pci_;
    s.registers = regs_.get();
    s.register_length = 0x10000;
    s.line = line;
    return s;
}

host::Adapter* MiniportTest::add(const host::AdapterSpec* s)
{
    host::AdapterSpec local = spec();
    adapter_ = host_->add_adapter(s ? *s : local);
    return adapter_;
}

MP_ADAPTER* MiniportTest::bring_up()
{
    if (!loaded_) {
        // EXPECT rather than ASSERT, because gtest's ASSERT needs a function that returns void.
        EXPECT_EQ(STATUS_SUCCESS, load());
    }
    if (!adapter_)
        add();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, host_->initialize(adapter_));
    return adapter_of(adapter_);
}

void MiniportTest::halt(host::Adapter* a) { host_->halt(a); }

std::vector<std::string> MiniportTest::log_of(host::Adapter* a)
{
    std::vector<std::string> out;
    for (const auto& e : a->error_log())
        out.push_back(entry(e.code, e.values));
    return out;
}

}  // namespace ndis_test
