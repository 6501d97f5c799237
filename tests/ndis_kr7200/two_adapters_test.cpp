// Two adapters of the driver on two simulated kr7200 chips on one air: both
// come up and scan; then, while the second one scans, the operating system
// resets the first (NDIS reset, at passive level) and its chip is slow inside
// that reset (the register hook stalls there, and the platform runs the
// timers and DPCs that fall due meanwhile, as a processor would), long
// enough for the second adapter's scan to change channel. The family's
// reset-in-progress word is one for the whole process, so the second
// adapter's reset is refused (status 18): its chip sees the device layer stop
// receive for the channel change and no reset at all (no synthesiser word,
// no RTC reset). The device layer then gives up that channel change,
// restarts receive and leaves the chip's interrupts masked until its next
// channel change resets it; its scan goes on and finds the AP, and the first
// adapter's reset completes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/kernel_api.h"
#include "platform/sim_control.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr uint32_t kSynthKr7210 = 0x98DC;   // the kr7200's synthesiser word (MAC below 0x80)
constexpr uint32_t kCr = 0x0008;            // bit 5: stop receive; bit 2: receive on
constexpr uint32_t kIer = 0x0024;
constexpr uint32_t kRtcRc = 0x7000;
constexpr ULONG kHoldUs = 400000;           // the first chip's reset held up this long

// What the second chip saw while the first one's reset was held up.
struct Window {
    bool held = false;
    KIRQL irql = 0;
    std::vector<sim::RegisterBus::Access> second_log;   // the second chip's register accesses meanwhile
    uint32_t second_ier_after = 0;
};

class TwoKr7200Adapters : public kel_test::ScenarioTest {};

TEST_F(TwoKr7200Adapters, BothComeUpAndScanAndAResetDuringTheOthersIsRefused)
{
    kelsim::ScenarioConfig config;
    config.devid = 0x24;
    config.mac_version = 0x0C;
    config.mac_rev = 1;
    config.adapters = 2;
    config.ap.channel = 6;
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    kelsim::Scenario& s = *scenario_;
    ASSERT_NE(s.kr7200(0), nullptr);
    ASSERT_NE(s.kr7200(1), nullptr);
    ASSERT_TRUE(s.up().ok());
    for (size_t a = 0; a < 2; a++) {
        const kelsim::ScanResult scan = s.scan(a);
        ASSERT_TRUE(scan.ok()) << "adapter " << a;
        EXPECT_EQ(1, scan.ap_entries) << "adapter " << a;
    }

    // The first chip's next synthesiser word comes inside its reset, with
    // the process-wide word taken: the hook holds the reset up there.
    sim::RegisterBus& first = s.kr7200(0)->bus();
    sim::RegisterBus& second = s.kr7200(1)->bus();
    Window w;
    bool armed = false;
    first.after_write(kSynthKr7210, &w, [&](uint32_t, uint32_t) {
        if (!armed)
            return;
        armed = false;
        w.held = true;
        w.irql = KeGetCurrentIrql();
        second.clear_log();
        second.set_logging(true);
        // In steps, so that a second processor, when there is one, runs meanwhile.
        for (ULONG us = 0; us < kHoldUs; us += 1000)
            KeStallExecutionProcessor(1000);
        second.set_logging(false);
        w.second_log = second.log();
        w.second_ier_after = second.peek(kIer);
    });

    // The second adapter scans; meanwhile the first one is reset.
    const size_t resets_before = s.kr7200(1)->rtc_resets(1) + s.kr7200(1)->rtc_resets(3);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, s.start_scan(1));
    plat::run_for_ms(20);
    armed = true;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, s.data_path(0).reset()) << "the first adapter's reset completes";
    plat::run_for_ms(15000);
    first.drop_observers(&w);
    ASSERT_TRUE(w.held) << "the first chip's reset wrote its synthesiser";
    EXPECT_LT(w.irql, DISPATCH_LEVEL) << "the NDIS reset runs below dispatch level";

    // The second adapter tried to change channel meanwhile (receive stopped
    // for it) and its chip was not reset at all.
    size_t rx_stops = 0, synth_words = 0, rtc_resets = 0;
    for (const sim::RegisterBus::Access& a : w.second_log) {
        if (!a.write)
            continue;
        rx_stops += a.offset == kCr && (a.value & 0x20);
        synth_words += a.offset == kSynthKr7210;
        rtc_resets += a.offset == kRtcRc && a.value != 0;
    }
    EXPECT_GT(rx_stops, 0u) << "the second adapter changed channel while the first one's reset ran";
    EXPECT_EQ(0u, synth_words) << "its reset was refused before any register";
    EXPECT_EQ(0u, rtc_resets);
    EXPECT_EQ(0u, w.second_ier_after) << "the device layer leaves its interrupts masked after the refusal";

    // Both scans went on and found the AP; the second chip was reset again
    // on a later channel change, its interrupts on again.
    for (size_t a = 0; a < 2; a++) {
        const kelsim::BssListResult list = s.bss_list(a);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, list.status) << "adapter " << a;
        ASSERT_EQ(1u, list.entries.size()) << "adapter " << a;
        EXPECT_EQ(s.ap().config().ssid, list.entries[0].ssid);
    }
    EXPECT_GT(s.kr7200(1)->rtc_resets(1) + s.kr7200(1)->rtc_resets(3), resets_before);

    const kelsim::DownResult d = s.down();
    EXPECT_TRUE(d.ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

}  // namespace
