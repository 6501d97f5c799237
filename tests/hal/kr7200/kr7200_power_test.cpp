// Power modes, SM power save and wake-on-wireless of the kr7200 on the
// simulated kr7200 (its RTC, receive-stop handshake and wake status).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_power.h"
#include "platform/sim_control.h"
#include "sim/air/pcap_writer.h"
#include "tests/hal/kr7200/kr7200_fixture.h"
#include "tests/support/tshark.h"

namespace {

using kr7200_test::Kr7200Test;

// Puts the simulated chip to sleep, wakes it and arms wake-on-wireless, then checks the registers,
// the order of the writes and the simulated time that passed. Each attach builds a new chip, so
// register values and the wake flags never carry over from one case to the next. Tests prepare the
// RTC or the wake status first, call the driver and then read the result back. A wake-up is
// checked as a pair: enable arms the events, and only after it does the test set the status that
// the wake-up reads.
class Kr7200PowerTest : public Kr7200Test {
protected:
    kel_hal* attach_chip(uint32_t mac, uint32_t rev, bool pcie = true)
    {
        make_chip(chip_of(mac, rev, pcie));
        put_image(sim::kr7200_default_image());
        return attach();
    }
    void on_channel(uint16_t mhz, uint32_t flags)
    {
        // kh_curchan keeps a pointer, so the entry is a member that lives as long as the fixture;
        // a local one would be gone after this call.
        chan_ = entry(mhz, flags);
        kh()->kh_curchan = &chan_;
    }
    kel_hal_chan_entry chan_{};
};

/* ---- power modes ------------------------------------------------------------------------------------- */

TEST_F(Kr7200PowerTest, ShutDownRtcGetsAPowerOnResetAndPllBeforeTheForceWake)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    chip().set_rtc_shut_down();
    // The RTC reports awake only after three polls, so the driver has to wait for it rather than
    // look once.
    chip().set_rtc_wake_polls(3);
    // Bit 18 is the sleep bit in the station-id register. It is set here so that the check at the
    // end proves the wake cleared it.
    chip().bus().poke(0x8004, 1u << 18);
    const uint32_t power_ons = chip().rtc_power_ons();
    log_registers();
    EXPECT_TRUE(kh()->kh_set_power_mode(kh(), KR7200_PM_AWAKE, true));
    EXPECT_EQ(chip().rtc_power_ons(), power_ons + 1);
    /* 0x7040 down and up, the PLL, then the force wake of the awake step. */
    int rtc_up = -1, pll = -1, last_wake = -1;
    const auto& log = chip().bus().log();
    // Later matches overwrite earlier ones, so each variable ends up with the last write. That
    // matters for 0x704C, which the power-on reset writes too.
    for (size_t i = 0; i < log.size(); i++) {
        if (!log[i].write)
            continue;
        // Only the write of 1 brings the RTC up; the 0 before it takes it down.
        if (log[i].offset == 0x7040 && log[i].value == 1)
            rtc_up = (int)i;
        if (log[i].offset == 0x7014)
            pll = (int)i;
        if (log[i].offset == 0x704C)
            last_wake = (int)i;
    }
    EXPECT_GE(rtc_up, 0);
    EXPECT_GT(pll, rtc_up);
    EXPECT_GT(last_wake, pll) << "the reset and the PLL come before the force wake";
    EXPECT_EQ(chip().bus().peek(0x8004) & (1u << 18), 0u);

    /* An awake RTC needs neither. */
    log_registers();
    EXPECT_TRUE(kh()->kh_set_power_mode(kh(), KR7200_PM_AWAKE, true));
    EXPECT_FALSE(wrote(0x7040));
    EXPECT_FALSE(wrote(0x7014));
}

TEST_F(Kr7200PowerTest, WakeGivesUpAfter200PollsAndStillRecordsTheMode)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // Sleeping first makes the recorded mode differ from awake, so the later check can see it
    // change.
    EXPECT_TRUE(kh()->kh_set_power_mode(kh(), KR7200_PM_NETWORK_SLEEP, true));
    EXPECT_EQ(kr()->kh_power_mode, KR7200_PM_NETWORK_SLEEP);
    chip().bus().poke(0x704C, 0);
    chip().set_rtc_status(0);
    // -1 means that the RTC never reports awake, which forces the driver through its whole poll
    // loop.
    chip().set_rtc_wake_polls(-1);
    /* Timed from the first force wake: the power-on reset before it takes its own time. */
    int64_t start = -1;
    chip().bus().after_write(0x704C, this, [&](uint32_t, uint32_t) {
        if (start < 0)
            start = plat::now_us();
    });
    EXPECT_FALSE(kh()->kh_set_power_mode(kh(), KR7200_PM_AWAKE, true));
    // The observer holds a reference to the local start, so it must be gone before the test writes
    // 0x704C again or returns.
    chip().bus().drop_observers(this);
    ASSERT_GE(start, 0);
    // One wait of 50 us and then 200 polls 50 us apart make 10050 us.
    EXPECT_EQ(plat::now_us() - start, 50 + 200 * 50);
    // The mode is recorded although the call returned false.
    EXPECT_EQ(kr()->kh_power_mode, KR7200_PM_AWAKE);

    /* The power-on reset failing (the RTC never comes up) stops it before
       the PLL and the awake step's force wake. */
    chip().set_rtc_shut_down();
    chip().bus().poke(0x704C, 0);
    log_registers();
    EXPECT_FALSE(kh()->kh_set_power_mode(kh(), KR7200_PM_AWAKE, true));
    EXPECT_FALSE(wrote(0x7014));
    for (uint32_t v : writes_to(0x704C))
        EXPECT_EQ(v, 3u) << "only the reset's own force wake";

    /* An unknown mode changes nothing. */
    EXPECT_FALSE(kh()->kh_set_power_mode(kh(), 3, true));
    EXPECT_EQ(kr()->kh_power_mode, KR7200_PM_AWAKE);
}

TEST_F(Kr7200PowerTest, SleepModesByChip)
{
    struct Case {
        uint32_t mac, rev;
        uint32_t mode;
        uint32_t r704c;     // from 0x3
        bool rtc_reset;     // 0x7040 bit 0 cleared
        bool r4000;
    } cases[] = {
        {0x80, 1, KR7200_PM_NETWORK_SLEEP, 0x2, false, false},
        {0xC0, 2, KR7200_PM_NETWORK_SLEEP, 0x2, false, false},   // capability 48: bit 0 cleared
        {0x180, 1, KR7200_PM_NETWORK_SLEEP, 0x2, false, false},
        {0x80, 1, KR7200_PM_FULL_SLEEP, 0x2, true, true},
        {0x0C, 1, KR7200_PM_FULL_SLEEP, 0x2, false, true},
        {0x140, 0, KR7200_PM_FULL_SLEEP, 0x2, false, true},
    };
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(c.mac, c.rev), nullptr) << std::hex << c.mac;
        // Both registers start with the bits set that sleeping may clear, and 0x4000 starts at 0,
        // so each change below comes from the mode call.
        chip().bus().poke(0x704C, 0x3);
        chip().bus().poke(0x7040, 0x1);
        chip().bus().poke(0x4000, 0);
        EXPECT_TRUE(kh()->kh_set_power_mode(kh(), c.mode, true));
        EXPECT_EQ(chip().bus().peek(0x704C), c.r704c) << std::hex << c.mac << " mode " << c.mode;
        // Only the kr7220 takes the RTC down, and only in full sleep. The others leave bit 0 of
        // 0x7040 set.
        EXPECT_EQ((chip().bus().peek(0x7040) & 1) == 0, c.rtc_reset) << std::hex << c.mac;
        // 0x101 is written for full sleep on every chip in the table, and network sleep leaves the
        // register alone.
        EXPECT_EQ(chip().bus().peek(0x4000) == 0x101, c.r4000) << std::hex << c.mac;
        EXPECT_EQ(chip().bus().peek(0x8004) & (1u << 18), 1u << 18);
        EXPECT_EQ(kr()->kh_chip_full_sleep, c.mode == KR7200_PM_FULL_SLEEP ? 1u : 0u);
    }
    /* Without the chip flag only the station-id bit moves. */
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    log_registers();
    EXPECT_TRUE(kh()->kh_set_power_mode(kh(), KR7200_PM_FULL_SLEEP, false));
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0].first, 0x8004u);
}

TEST_F(Kr7200PowerTest, SmPowerSaveOnlyWhereTheChipHasIt)
{
    struct Case {
        // 0 differs from -1: mode 0 is a valid mode that writes a zero to 0x8070, while -1 stands
        // for a refused call.
        uint32_t mac, rev;
        uint32_t mode;
        int written;  // -1: nothing
    } cases[] = {
        {0x80, 1, 2, 0x315}, {0x80, 1, 1, 0x311}, {0x80, 1, 3, 0x313}, {0x80, 1, 0, 0},
        {0x180, 1, 2, 0x315}, {0x80, 0, 2, -1},   {0xC0, 2, 2, -1},    {0x80, 1, 4, -1},
    };
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(c.mac, c.rev), nullptr);
        // The expected values carry 0x3 from bit 8 up, which agrees with this mask.
        kr()->kh_rx_chainmask = 3;
        log_registers();
        kh()->kh_set_sm_power_mode(kh(), c.mode);
        if (c.written < 0) {
            EXPECT_FALSE(wrote(0x8070)) << std::hex << c.mac << " r" << c.rev << " mode " << c.mode;
        } else {
            EXPECT_EQ(writes_to(0x8070), std::vector<uint32_t>{(uint32_t)c.written}) << std::hex << c.mac;
            EXPECT_EQ(kr()->kh_sm_power_mode, c.mode);
        }
    }
}

/* ---- wake-on-wireless --------------------------------------------------------------------------------- */

TEST_F(Kr7200PowerTest, PatternsAndTheirLengths)
{
    ASSERT_NE(attach_chip(0xC0, 2), nullptr);
    // The mask has one bit for each pattern byte: 32 * 8 = 256.
    std::vector<uint8_t> pattern(256), mask(32);
    for (uint32_t i = 0; i < 256; i++)
        pattern[i] = (uint8_t)i;
    // The low half of each byte counts up, so a mask word stored at the wrong place or in the
    // wrong byte order shows.
    for (uint32_t i = 0; i < 32; i++)
        mask[i] = (uint8_t)(0xF0 | (i & 0xF));
    chip().bus().poke(0x825C, 0xFFFFFF01);
    kh()->kh_wow_apply_pattern(kh(), pattern.data(), mask.data(), 3, 0x1AB);
    EXPECT_EQ(chip().bus().peek(0x825C), 0x09u) << "bits 8-31 cleared, the pattern's enable bit set";
    // Each pattern has 256 bytes, so index 3 begins at 0x300. Bytes 0, 1, 2, 3 read as 0x03020100
    // because the lowest byte comes first.
    EXPECT_EQ(chip().bus().peek(0xE100 + 0x300), 0x03020100u);
    EXPECT_EQ(chip().bus().peek(0xE100 + 0x300 + 252), 0xFFFEFDFCu);
    // Each mask has 32 bytes, so index 3 begins at 0x60. The second word holds mask bytes 4-7,
    // 0xF4 to 0xF7.
    EXPECT_EQ(chip().bus().peek(0xEC00 + 0x60 + 4), 0xF7F6F5F4u);
    // Of the length 0x1AB only the low eight bits are kept. Indices 0-3 fill the register from the
    // top byte down, and index 4 starts again at the top of the next one.
    EXPECT_EQ(chip().bus().peek(0x8360) & 0xFF, 0xABu) << "index 3 in bits 0-7";
    kh()->kh_wow_apply_pattern(kh(), pattern.data(), mask.data(), 4, 0x20);
    EXPECT_EQ(chip().bus().peek(0x8364) >> 24, 0x20u) << "index 4 in bits 24-31";
    // Pattern n is recorded as bit 8 + n, so indices 3 and 4 give bits 11 and 12.
    EXPECT_EQ(kr()->kh_wow_flags, (1u << 11) | (1u << 12));

    log_registers();
    kh()->kh_wow_apply_pattern(kh(), pattern.data(), mask.data(), 6, 0x20);
    kh()->kh_wow_apply_pattern(kh(), pattern.data(), mask.data(), 7, 0x20);
    EXPECT_TRUE(chip().bus().log().empty()) << "indices 6 and 7 are ignored";

    /* Below MAC 0xC0 the lengths are not kept. */
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    log_registers();
    kh()->kh_wow_apply_pattern(kh(), pattern.data(), mask.data(), 0, 0x20);
    EXPECT_FALSE(wrote(0x8360));
}

TEST_F(Kr7200PowerTest, WakeReasonsOnlyFromArmedEvents)
{
    struct Case {
        uint32_t mac;
        uint32_t events;
        bool pattern3;
        uint32_t status;
        uint32_t reasons;
    } cases[] = {
        {0x80, KR7200_WOW_MAGIC, true, (1u << 11) | (1u << 17), 3},
        {0x80, KR7200_WOW_MAGIC, true, 1u << 17, 2},
        {0x80, 0, true, 1u << 11, 1},
        {0x80, 0, true, 1u << 17, 0},                          // magic not armed
        {0x80, 0, false, 1u << 11, 0},                         // no pattern applied
        {0x80, KR7200_WOW_KEEP_ALIVE, false, 1u << 20, 4},
        {0x80, KR7200_WOW_BEACON_MISS, false, 1u << 21, 8},
        {0x40, KR7200_WOW_BEACON_MISS, false, 1u << 21, 0},    // no beacon miss below 0x80
    };
    std::vector<uint8_t> pattern(256, 0x5A), mask(32, 0xFF);
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(c.mac, 1), nullptr);
        // The pattern has to be applied before the enable, since applying it is what arms its
        // status bit.
        if (c.pattern3)
            kh()->kh_wow_apply_pattern(kh(), pattern.data(), mask.data(), 3, 64);
        EXPECT_TRUE(kh()->kh_wow_enable(kh(), c.events, 0, false, false));
        EXPECT_EQ(chip().bus().peek(0x8270) & 1, c.reasons == 8 ? 1u : 0u) << std::hex << c.mac;
        // The status is set after the enable, as a real wake event would arrive while the chip
        // sleeps.
        chip().set_wow_status(c.status);
        EXPECT_EQ(kh()->kh_wow_wake_up(kh(), false), c.reasons) << std::hex << c.mac << " " << c.status;
        // Waking up clears the armed events, so a later wake-up cannot report them again.
        EXPECT_EQ(kr()->kh_wow_flags, 0u);
        EXPECT_EQ(chip().bus().peek(0x8018), 0x700u);
        EXPECT_EQ(chip().bus().peek(0x4014) & 0x0F200000, 1u << 21);
    }
}

TEST_F(Kr7200PowerTest, EnableProgramsTheTimerAndSleeps)
{
    ASSERT_NE(attach_chip(0x80, 1, false), nullptr);
    const uint8_t bssid[6] = {0x00, 0x0A, 0x4B, 0x45, 0x01, 0x02};
    kh()->kh_write_associd(kh(), bssid, 1);
    // A known TSF makes the timer value below exact.
    chip().set_tsf(123456);
    chip().bus().poke(0x8004, 1u << 29);
    EXPECT_TRUE(kh()->kh_wow_enable(kh(), KR7200_WOW_MAGIC, 5, true, false));
    // The time-out of 5 is in seconds and the timer in microseconds: 123456 + 5000000. This is the
    // start register of generic timer 7.
    EXPECT_EQ(chip().bus().peek(0x821C), 123456u + 5000000);
    // The period register of the same timer gets 30 seconds.
    EXPECT_EQ(chip().bus().peek(0x823C), 30000000u);
    EXPECT_EQ(chip().bus().peek(0x8240) & 0x80, 0x80u);
    EXPECT_EQ(chip().bus().peek(0x00A0) & (1u << 28), 1u << 28);
    EXPECT_EQ(chip().bus().peek(0x8008), 0u) << "the BSSID cleared";
    EXPECT_EQ(chip().bus().peek(0x8004) & (1u << 29), 0u);
    EXPECT_EQ(chip().bus().peek(0x8004) & (1u << 18), 1u << 18) << "asleep";
    EXPECT_EQ(chip().bus().peek(0x000C), 0u);
    EXPECT_EQ(chip().bus().peek(0x4014) & 0x0F408000, 0x0F408000u);
    EXPECT_EQ(chip().bus().peek(0x8278), 0xFFFFFFFFu) << "the kr7220 takes no beacon value";
    EXPECT_EQ(chip().bus().peek(0x825C) & ((1u << 16) | (1u << 18) | (1u << 29)),
              (1u << 16) | (1u << 18) | (1u << 29));

    /* A receive that never stops: enable goes on all the same. */
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    chip().set_rx_stop_polls(-1);
    const int64_t start = plat::now_us();
    // The stop handshake never completes here. The driver waits at least 100 ms for it and then
    // arms the wake events anyway.
    EXPECT_TRUE(kh()->kh_wow_enable(kh(), KR7200_WOW_MAGIC, 0, false, false));
    EXPECT_GE(plat::now_us() - start, 100000);

    /* From MAC 0xC0 the beacon value counts. */
    config_.kc_common.kc_wow_beacon = 3;
    ASSERT_NE(attach_chip(0xC0, 2, false), nullptr);
    kh()->kh_wow_enable(kh(), KR7200_WOW_MAGIC, 0, false, false);
    EXPECT_EQ(chip().bus().peek(0x8278), 96u);
    EXPECT_EQ(chip().bus().peek(0x8368), 0xFFu);
}

TEST_F(Kr7200PowerTest, KeepAliveDescriptor)
{
    struct Case {
        uint32_t flags;
        uint32_t rate;
    } cases[] = {{CHANNEL_B, 0x1B}, {CHANNEL_G, 0x0B}, {CHANNEL_A, 0x0B}};
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(0x80, 1), nullptr);
        // Only the band flag decides the rate, so 2412 serves for CHANNEL_A as well.
        on_channel(2412, c.flags);
        kr()->kh_tx_chainmask = 3;
        EXPECT_TRUE(kr7200WowCreateKeepAlivePattern(kh()));
        // Word 3 holds the rate and word 7 the transmit chain mask, 3 shifted up by two. The
        // twelve words end at 0xE030, where the frame begins.
        const uint32_t desc[12] = {0x023F001C, 0, 0x00070000, c.rate, 0, 0, 0, 3u << 2, 0, 0, 0, 0};
        for (uint32_t i = 0; i < 12; i++)
            EXPECT_EQ(chip().bus().peek(0xE000 + 4 * i), desc[i]) << "word " << i;
    }
}

TEST_F(Kr7200PowerTest, KeepAliveFrameDecodesInTsharkAsNullFunctionToDs)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    const uint8_t bssid[6] = {0x00, 0x0A, 0x4B, 0x45, 0x01, 0x02};
    kh()->kh_write_associd(kh(), bssid, 1);
    const uint8_t mac[6] = {0x02, 0x0A, 0x4B, 0x45, 0x99, 0x88};
    kh()->kh_set_mac_address(kh(), mac);
    kr7200WowCreateKeepAlivePattern(kh());
    std::vector<uint8_t> frame;
    // Six words make the 24 bytes of an 802.11 header; each word is unpacked from its lowest byte,
    // the order in which it goes on the air.
    for (uint32_t i = 0; i < 6; i++)
        for (uint32_t b = 0; b < 4; b++)
            frame.push_back((uint8_t)(chip().bus().peek(0xE030 + 4 * i) >> (8 * b)));
    if (!kel_test::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    // The process id keeps test runs in parallel from writing the same file.
    const std::string path = "/tmp/kel_kr7200_ka_" + std::to_string(getpid()) + ".pcap";
    {
        // The block ends the writer's life before tshark opens the file, so that everything
        // written has reached it.
        sim_air::PcapWriter w(path, sim_air::PcapWriter::kLinkTypeIeee80211);
        ASSERT_TRUE(w.ok());
        w.write(frame, 0);
    }
    const std::string out = kel_test::run_command(
        "tshark -r " + path +
        " -T fields -E separator=, -e wlan.fc.type_subtype -e wlan.fc.ds "
        "-e wlan.duration -e wlan.addr -e _ws.expert -e _ws.malformed 2>/dev/null");
    // Removed before the check, so a failed comparison leaves no file behind.
    std::remove(path.c_str());
    // 0x0024 is type 2, subtype 4. The two empty fields at the end are the expert and malformed
    // columns, so a complaint from tshark would break the match.
    EXPECT_EQ(out, "0x0024,0x01,61,00:0a:4b:45:01:02,02:0a:4b:45:99:88,00:0a:4b:45:01:02,,\n")
        << "Null function, To DS, duration 61, addresses BSSID / ours / BSSID, no expert note";
}

TEST_F(Kr7200PowerTest, LateKr7220OnPcieReprogramsTheBusAroundSleep)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    log_registers();
    kh()->kh_wow_enable(kh(), 0, 0, false, false);
    const auto wa = writes_to(0x4004);
    ASSERT_FALSE(wa.empty());
    // Sleeping adds bits 18 and 21 to the value that the wake-up writes back below.
    EXPECT_EQ(wa.front(), 0x40073Bu | 0x240000);
    EXPECT_EQ(writes_to(0x4040).size(), 9u) << "the SerDes table for sleep";
    log_registers();
    kh()->kh_wow_wake_up(kh(), false);
    EXPECT_EQ(writes_to(0x4004).back(), 0x0040073Bu) << "power save programmed again";

    ASSERT_NE(attach_chip(0x80, 1, false), nullptr);
    log_registers();
    kh()->kh_wow_enable(kh(), 0, 0, false, false);
    // Without PCIe there is no SerDes to program, so the table must not be written.
    EXPECT_FALSE(wrote(0x4040));
}

TEST_F(Kr7200PowerTest, GpioResetLineAtAttach)
{
    make_chip(chip_of(0x80, 1));
    put_image(sim::kr7200_default_image());
    // Cleared before the attach, so the value read afterwards can only come from the attach
    // itself. Bits 4-5 are the drive field of pin 2, and 1 is expected there.
    chip().bus().poke(0x404C, 0);
    ASSERT_NE(attach(), nullptr);
    EXPECT_EQ(chip().bus().peek(0x404C) & 0x30, 0x10u);
}

}  // namespace
