// Attach and detach of the kr7300 family through the hardware layer's
// attach dispatch, on simulated chips: the chip checks, the failure unwind,
// the defaults and the receive-gain reload window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_ini.h"
#include "hal/kr7300/kr7300_power.h"
#include "kdl/os/win_nwf/kdl.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tests/hal/kr7300/kr7300_attached_fixture.h"

namespace kr7300_test {
namespace {

class Kr7300Attach : public Kr7300AttachedTest {};

// Turns a function pointer into void*, so that a HAL slot and the handler expected in it can be
// compared by address without naming the slot's type.
template <typename F>
void* as_ptr(F* f)
{
    return reinterpret_cast<void*>(f);
}

TEST_F(Kr7300Attach, MorvathComboGetsMciSlotsEepromImageAndItsRegisterArrays)
{
    ASSERT_NE(attach(), nullptr);
    EXPECT_EQ(kh()->kh_magic, KH_MAGIC_KR7300);
    EXPECT_EQ(as_ptr(kh()->kh_bt_coex_set_weights), as_ptr(kr7300_mci_bt_coex_choose_weights));
    EXPECT_EQ(as_ptr(kh()->kh_bt_coex_disable), as_ptr(kr7300_mci_bt_coex_disable));
    EXPECT_EQ(as_ptr(kh()->kh_bt_coex_enable), as_ptr(kr7300_mci_bt_coex_enable));
    EXPECT_EQ(kr_->calibration_source, KR7300_CAL_SOURCE_EEPROM);
    EXPECT_EQ(kr7300_chipset_for(0x280, 3), (uint32_t)KR7300_CHIPSET_MORVATH_21);
    // Comparing table pointers, not contents, shows that attach picked this very chipset's arrays,
    // matching the chipset computed above.
    EXPECT_EQ(kr_->kh_ini.mac_core.table, kr7300_ini_morvath21.mac_core.table);
    EXPECT_EQ(kr_->kh_ini.bb_post.table, kr7300_ini_morvath21.bb_post.table);
    const uint8_t expect_mac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x12, 0x34};
    uint8_t mac[6];
    kh()->kh_get_mac_address(kh(), mac);
    EXPECT_EQ(0, memcmp(mac, expect_mac, 6));
    // The serial is the MAC address as twelve upper-case hex digits without separators.
    EXPECT_STREQ(kr_->kh_serial, "000A4B451234");
    EXPECT_EQ(kr_->kh_rtt_chains, 0) << "no retention without the configuration's retention word";
    EXPECT_EQ(kr_->kh_cal_flags, 3);
    EXPECT_EQ(kr_->kh_11n.kh_nf_limits_2g.nominal, -127);
    EXPECT_EQ(kr_->kh_11n.kh_tx_trig_level, 8);
    EXPECT_EQ(kh()->kh_config.kel_hal_serialize_reg_mode, 0u);
}

TEST_F(Kr7300Attach, RetentionSwitchesFollowTheConfigurationOnMorvathTwoAndLater)
{
    // Must be set before attach, which reads the configuration. The test above leaves it at 0 and
    // finds no retention chains.
    config_.kc_common.kc_rtt = 1;
    ASSERT_NE(attach(), nullptr);
    EXPECT_EQ(kr_->kh_rtt_chains, 2);
    EXPECT_EQ(kr_->kh_rtt_flags & 1, 1);
}

struct VersionCase {
    uint32_t mac, rev;
    uint32_t status;
};

class Kr7300AttachVersion : public Kr7300AttachedTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(Kr7300AttachVersion, RefusesTheVersionsTheFamilyDoesNotDrive)
{
    const VersionCase& v = GetParam();
    sim::Kr7300ChipConfig cc;
    cc.mac_version = v.mac;
    cc.mac_rev = v.rev;
    // 99 is a status no row expects, so an attach that forgot to report one would fail the
    // comparison.
    uint32_t status = 99;
    kel_hal* h = attach(cc, &status);
    EXPECT_EQ(status, v.status);
    EXPECT_EQ(h != nullptr, v.status == 0);
}

// MAC 0x1C0 is accepted from revision 3 on, with revision 2 refused just below it. A refused
// version must return a null handle as well as the status.
INSTANTIATE_TEST_SUITE_P(Versions, Kr7300AttachVersion,
                         ::testing::Values(VersionCase{0x1C0, 2, KH_STATUS_UNSUPPORTED}, VersionCase{0x1C0, 3, 0},
                                           VersionCase{0x100, 0, KH_STATUS_UNSUPPORTED},
                                           VersionCase{0x2C0, 2, 0}));

/* One failure per row, injected before attach; each leaves nothing
   allocated (the fixture's teardown checks the allocator handle and the
   platform's pool). */
struct FailureCase {
    const char* what;
    // Runs before the chip is built, so it can alter the image or the global allocator and
    // template state. Null means nothing to prepare.
    std::function<void(Kr7300AttachedTest*, sim::Kr7300ChipConfig*, sim::Kr7300Image*)> before;
    // Runs on the finished chip just before the HAL attaches to it, for faults in the hardware's
    // behaviour. Null means the chip behaves normally.
    std::function<void(sim::Kr7300Chip&)> on_chip;
    uint32_t status;
};

class Kr7300AttachFailure : public Kr7300AttachedTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    void inject_and_attach()
    {
        const FailureCase& f = GetParam();
        sim::Kr7300ChipConfig cc;
        // Created ahead of the row's injection, so that failing the first allocation hits the
        // HAL's state block and not this handle.
        if (!mem_)
            mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_info_, nullptr,
                                         nullptr, nullptr, nullptr);
        if (f.before)
            f.before(this, &cc, &image_);
        /* The chip exists only inside attach(): its hooks go in through the
           register bus's first access (the power-on reset's). */
        hook_ = f.on_chip;
        status_ = 99;
        handle_ = attach_hooked(cc);
    }
    // Repeats the fixture's attach so that the hook can run between building the chip and
    // attaching to it. It leaves kr_ null, so the fixture's teardown has no handle to detach; the
    // rows all expect the attach to fail.
    kel_hal* attach_hooked(const sim::Kr7300ChipConfig& cc)
    {
        detach();
        chip_ = std::make_unique<sim::Kr7300Chip>(cc);
        // The image goes in before the hook runs, because the row that wants no image wipes the
        // EEPROM from its hook.
        chip_->eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image_.bytes)}));
        if (hook_)
            hook_(*chip_);
        return kel_hal_attach(cc.devid, &bus_info_, nullptr, nullptr, chip_->base(), 0, mem_, &config_, &status_);
    }
    std::function<void(sim::Kr7300Chip&)> hook_;
    uint32_t status_ = 0;
    kel_hal* handle_ = nullptr;
};

TEST_P(Kr7300AttachFailure, ReportsTheStatusAndFreesEverything)
{
    inject_and_attach();
    // Both injections are global, so they are undone ahead of the checks, whichever row ran, to
    // keep them from reaching later tests.
    plat::clear_failure_injection();
    kr7300_template_table_install(nullptr);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(status_, GetParam().status);
    EXPECT_EQ(adapter_->ExtraThread, nullptr);
}

/* Puts the chip to sleep for good once attach programs the PLL (after the
   power-on reset), so the wake that follows fails. */
void sleep_after_power_on(sim::Kr7300Chip& chip)
{
    // The write handler runs after this function has returned, so it holds a pointer to the chip
    // itself.
    sim::Kr7300Chip* c = &chip;
    chip.bus().on_write(0x7014, [c](uint32_t off, uint32_t v) {
        // The handler stands in for the normal write, so it must store the value itself. The poll
        // counts of -1 go in before the state changes, leaving no way to wake once the chip
        // sleeps.
        c->bus().poke(off, v);
        c->rtc().set_wake_polls(-1);
        c->rtc().set_power_on_polls(-1);
        c->rtc().set_state(sim::Kr7300Rtc::kSleep);
    });
}

const FailureCase kFailures[] = {
    {"state block", [](Kr7300AttachedTest*, sim::Kr7300ChipConfig*, sim::Kr7300Image*) { plat::fail_nth_allocation(1); },
     nullptr, KH_STATUS_NO_MEMORY},
    {"power-on reset", nullptr,
     [](sim::Kr7300Chip& c) {
         // Neither the power-on nor the reset status is ever reported, so the HAL's wait runs out.
         c.rtc().set_power_on_polls(-1);
         c.rtc().set_reset_clear_us(-1);
     },
     KH_STATUS_RESET_FAILED},
    {"wake", nullptr, sleep_after_power_on, KH_STATUS_RESET_FAILED},
    {"self-test", nullptr, [](sim::Kr7300Chip& c) { c.bus().on_write(0x8000, [](uint32_t, uint32_t) {}); },
     KH_STATUS_SELFTEST_FAILED},
    {"image", [](Kr7300AttachedTest*, sim::Kr7300ChipConfig*, sim::Kr7300Image*) {
         // Static because the installed table is used after this lambda returns. The row needs
         // both halves: an empty template table here and a zeroed EEPROM in the hook, so that no
         // source can supply an image.
         static const kr7300_template_table none = {};
         kr7300_template_table_install(&none);
     },
     [](sim::Kr7300Chip& c) { std::fill(c.eeprom().begin(), c.eeprom().end(), 0); }, KH_STATUS_RESET_FAILED},
    {"all-zero address",
     [](Kr7300AttachedTest*, sim::Kr7300ChipConfig*, sim::Kr7300Image* img) { img->mac({0, 0, 0, 0, 0, 0}); },
     nullptr, KH_STATUS_MAC_ADDR_FAILED},
    {"all-ones address",
     [](Kr7300AttachedTest*, sim::Kr7300ChipConfig*, sim::Kr7300Image* img) {
         img->mac({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
     },
     nullptr, KH_STATUS_MAC_ADDR_FAILED},
    {"group address",
     [](Kr7300AttachedTest*, sim::Kr7300ChipConfig*, sim::Kr7300Image* img) {
         // The lowest bit of the first byte marks a group address. Apart from that byte, this is
         // the address the successful attach reads.
         img->mac({0x01, 0x0A, 0x4B, 0x45, 0x12, 0x34});
     },
     nullptr, KH_STATUS_MAC_ADDR_FAILED},
};

INSTANTIATE_TEST_SUITE_P(Failures, Kr7300AttachFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             std::string s = info.param.what;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names: "power-on reset" becomes "power_on_reset".
                             for (char& ch : s)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return s;
                         });

TEST_F(Kr7300Attach, DetachLeavesTheChipInFullSleep)
{
    ASSERT_NE(attach(), nullptr);
    detach();
    // The chip outlives the HAL handle, so its power state can still be read after the detach.
    EXPECT_EQ(chip().rtc().state(), sim::Kr7300Rtc::kShutDown);
}

/* ---- the system-on-chip variant's host ---------------------------------------------------- */

struct ClockCase {
    bool host_soc;
    uint32_t bootstrap;
    uint8_t clk_25mhz;
};

class Kr7300AttachClock : public Kr7300AttachedTest, public ::testing::WithParamInterface<ClockCase> {};

// The simulated host has to exist before attach, which samples the bootstrap word.
TEST_P(Kr7300AttachClock, ReferenceClockComesFromTheHostsBootstrapWord)
{
    const ClockCase& c = GetParam();
    std::unique_ptr<sim::Kr7300HostSoc> soc;
    if (c.host_soc)
        soc = std::make_unique<sim::Kr7300HostSoc>(c.bootstrap);
    sim::Kr7300ChipConfig cc;
    cc.mac_version = 0x300;
    cc.mac_rev = 0;
    uint32_t status = 99;
    ASSERT_NE(attach(cc, &status), nullptr) << status;
    EXPECT_EQ(kr_->kh_clk_25mhz, c.clk_25mhz);
    // Detaches here, while the simulated host is still alive; it is destroyed when the test body
    // ends, ahead of TearDown.
    detach();
}

// Bit 0x10 set in the bootstrap word means the clock is not 25 MHz, and a clear bit means it is.
// Without a host the word cannot be read and 25 MHz is assumed, whatever the row's bootstrap
// value.
INSTANTIATE_TEST_SUITE_P(Hosts, Kr7300AttachClock,
                         ::testing::Values(ClockCase{true, 0x10, 0}, ClockCase{true, 0x0, 1},
                                           ClockCase{false, 0x10, 1}));

/* ---- the receive-gain reload window ------------------------------------------------------- */

TEST_F(Kr7300Attach, ReloadWindowHoldsTheFlagsForThirtySleepsOfAHundredMilliseconds)
{
    config_.kc_common.kc_rx_gain_reload_s = 3;
    ASSERT_NE(attach(), nullptr);
    ASSERT_NE(adapter_->ExtraThread, nullptr);
    // Gives the new thread a moment of simulated time to start and raise the flags.
    plat::run_for_ms(1);
    EXPECT_EQ(kr_->kh_rx_gain_reload_active, 1);
    EXPECT_EQ(kr_->kh_rx_gain_hold, 1);
    // 3 s is 30 sleeps of 100 ms. The clock now stands at 2991 ms, just inside the window; the 20
    // ms that follow take it to 3011 ms, just past it.
    plat::run_for_ms(2990);
    EXPECT_EQ(kr_->kh_rx_gain_reload_active, 1) << "still inside 30 sleeps";
    plat::run_for_ms(20);
    EXPECT_EQ(kr_->kh_rx_gain_reload_active, 0);
    EXPECT_EQ(kr_->kh_rx_gain_hold, 0);
}

TEST_F(Kr7300Attach, DetachAfterTheWindowClosedAloneStillEndsTheThread)
{
    config_.kc_common.kc_rx_gain_reload_s = 1;
    ASSERT_NE(attach(), nullptr);
    // 1500 ms is past the 1 s window, so the thread has finished its work by itself and detach is
    // left with dropping the reference.
    plat::run_for_ms(1500);
    ASSERT_EQ(kr_->kh_rx_gain_reload_active, 0);
    detach();
    EXPECT_EQ(adapter_->ExtraThread, nullptr) << "the thread's reference is dropped";
}

TEST_F(Kr7300Attach, DetachInsideTheWindowEndsItWithinOneSleep)
{
    config_.kc_common.kc_rx_gain_reload_s = 30;
    ASSERT_NE(attach(), nullptr);
    plat::run_for_ms(500);
    const int64_t before = plat::now_us();
    detach();
    // The thread notices the end only between sleeps, so detach may wait for one full sleep of 100
    // ms; 20 ms more are allowed as slack. Waiting for the whole window would take over 29 s.
    EXPECT_LE(plat::now_us() - before, 100000 + 20000);
    EXPECT_EQ(adapter_->ExtraThread, nullptr);
}

struct ReloadCase {
    uint32_t mac, rev, seconds;
    bool thread;
};

class Kr7300AttachReload : public Kr7300AttachedTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(Kr7300AttachReload, StartsTheWindowOnlyOnMorvathTwoAndLaterWithATime)
{
    const ReloadCase& r = GetParam();
    config_.kc_common.kc_rx_gain_reload_s = r.seconds;
    sim::Kr7300ChipConfig cc;
    cc.mac_version = r.mac;
    cc.mac_rev = r.rev;
    ASSERT_NE(attach(cc), nullptr);
    EXPECT_EQ(adapter_->ExtraThread != nullptr, r.thread);
}

// Both conditions are needed: revision 3 with a time of 0 starts no thread, and neither do
// revision 1 or MAC 0x2C0 with a time of 2 s.
INSTANTIATE_TEST_SUITE_P(Chips, Kr7300AttachReload,
                         ::testing::Values(ReloadCase{0x280, 3, 0, false}, ReloadCase{0x280, 2, 2, true},
                                           ReloadCase{0x280, 1, 2, false}, ReloadCase{0x2C0, 2, 2, false}));

}  // namespace
}  // namespace kr7300_test
