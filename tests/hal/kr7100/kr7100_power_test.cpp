// kr7100 power modes, the PCI Express SerDes sequence and wake-on-wireless on
// the simulated kr7100; the keep-alive frame read back with tshark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/air/pcap_writer.h"
#include "tests/hal/kr7100/kr7100_fixture.h"
#include "tests/support/tshark.h"

namespace {

using kr7100_test::Kr7100Test;
using C = sim::Kr7100Chip;

// Exercises power changes, the PCI Express setup words and the wake-on-wireless registers through
// the driver, then judges the result from register contents, the logged writes and the printed
// text. Setup makes one state block per test, and the stored power mode carries over from call to
// call, so the steps inside a test depend on their order. Registers are often preloaded with
// telling values first, which shows the bits the driver keeps and the bits it replaces. The
// keep-alive frame is also rebuilt from the registers and decoded by an independent tool.
class Kr7100Power : public Kr7100Test {
protected:
    void SetUp() override
    {
        Kr7100Test::SetUp();
        new_state();
        capture_prints();
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
};

TEST_F(Kr7100Power, ModesMoveTheSleepControlAndThePowerSaveBit)
{
    // All ones beforehand, so that the result 0xFFFDFFFF proves that just the two-bit field at
    // 16-17 changed, to binary 01.
    chip().bus().poke(C::kSleepControl, 0xFFFFFFFF);
    EXPECT_TRUE(kr7100SetPowerMode(kh(), KR7100_PM_FULL_SLEEP, true));
    EXPECT_EQ(reg(C::kSleepControl), 0xFFFDFFFFu) << "bits 16-17 = 1";
    // Bit 18 of 0x8004 is the MAC's power-save bit: set in both sleep modes, cleared by a
    // successful wake.
    EXPECT_TRUE(reg(0x8004) & (1u << 18));
    EXPECT_EQ(k()->kh_chipSlept, 1u);
    EXPECT_EQ(k()->kh_powerMode, KR7100_PM_FULL_SLEEP);
    EXPECT_TRUE(printed("AWAKE -> FULL-SLEEP (set chip )"));
    EXPECT_TRUE(kr7100SetPowerMode(kh(), KR7100_PM_NETWORK_SLEEP, true));
    EXPECT_EQ((reg(C::kSleepControl) >> 16) & 3, 2u);
    EXPECT_TRUE(kr7100SetPowerMode(kh(), KR7100_PM_AWAKE, true));
    EXPECT_EQ((reg(C::kSleepControl) >> 16) & 3, 0u);
    EXPECT_FALSE(reg(0x8004) & (1u << 18));
    EXPECT_FALSE(chip().asleep());

    log_registers();
    // The false argument leaves the sleep control alone, yet the MAC bit, the stored mode and the
    // message still follow the new mode.
    EXPECT_TRUE(kr7100SetPowerMode(kh(), KR7100_PM_NETWORK_SLEEP, false));
    EXPECT_TRUE(writes_to(C::kSleepControl).empty()) << "without set-chip only the MAC bit";
    EXPECT_TRUE(reg(0x8004) & (1u << 18));
    EXPECT_TRUE(printed("AWAKE -> NETWORK SLEEP ()"));

    log_registers();
    // An unknown mode is refused before any register is written, and the mode stored by the
    // previous call stays.
    EXPECT_FALSE(kr7100SetPowerMode(kh(), 3, true));
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(k()->kh_powerMode, KR7100_PM_NETWORK_SLEEP) << "mode 3 changes nothing";
    EXPECT_TRUE(printed("unknown power mode 3"));
}

TEST_F(Kr7100Power, WakingPollsUpTo40TimesThenFails)
{
    kr7100SetPowerMode(kh(), KR7100_PM_FULL_SLEEP, true);
    // The chip answers after 30 polls, inside the limit of 40; with -1 further down it does not
    // wake at all.
    chip().set_wake_polls(30);
    EXPECT_TRUE(kr7100SetPowerMode(kh(), KR7100_PM_AWAKE, true));
    EXPECT_FALSE(chip().asleep());

    kr7100SetPowerMode(kh(), KR7100_PM_FULL_SLEEP, true);
    chip().set_wake_polls(-1);
    log_registers();
    const int64_t t0 = plat::now_100ns();
    EXPECT_FALSE(kr7100SetPowerMode(kh(), KR7100_PM_AWAKE, true));
    // The clock counts units of 100 ns, so dividing by 10 gives microseconds; 40 polls in about
    // 2000 us means some 50 us per poll.
    const int64_t us = (plat::now_100ns() - t0) / 10;
    EXPECT_GE(us, 2000) << "about 2 ms of polling";
    EXPECT_LT(us, 2200);
    EXPECT_EQ(writes_to(C::kSleepControl).size(), 41u) << "the request and 40 retries";
    // A failed wake still records AWAKE, so a caller has to go by the return value, not by
    // kh_powerMode. The power-save bit is left set because clearing it belongs to the successful
    // path.
    EXPECT_EQ(k()->kh_powerMode, KR7100_PM_AWAKE) << "the mode is set all the same";
    EXPECT_TRUE(reg(0x8004) & (1u << 18)) << "the MAC stays in power save";
    EXPECT_TRUE(printed("Failed to wakeup in 100ms"));
}

// One row of inputs and the words they should produce. Only the fifth and sixth of the nine SerDes
// words vary between the rows, so the rest are fixed in the test body.
struct SerdesCase {
    const char* desc;
    bool pcie;
    uint32_t option;       // halPciePowerSaveEnable
    uint32_t restore_enable;
    uint32_t clock;
    uint32_t variant;
    uint32_t restore;
    uint32_t l1;
    bool runs;
    uint32_t fifth, sixth;
    uint32_t l1_written;
};
// In the sixth word the restore form sets bit 12 (0x001DEFFF to 0x001DFFFF) and the clock option
// clears bit 0 (to 0x001DEFFE). The variant selects the fifth word. An L1 timer of 0 is written as
// 15, while 20 goes out as given. The last three rows must write nothing.
const SerdesCase kSerdes[] = {
    {"first time, plain", true, 0, 0, 0, 0, 0, 0, true, 0xE5980579, 0x001DEFFF, 15},
    {"first time, clock option", true, 0, 0, 1, 1, 0, 20, true, 0xF6800579, 0x001DEFFE, 20},
    {"restore form", true, 0, 1, 0, 0, 1, 0, true, 0xE5980579, 0x001DFFFF, 15},
    {"restore form, clock option", true, 1, 1, 1, 0, 1, 0, true, 0xE5980579, 0x001DFFFE, 15},
    {"restore without its enable", true, 0, 0, 0, 0, 1, 0, false, 0, 0, 0},
    {"option 2: off", true, 2, 1, 0, 0, 0, 0, false, 0, 0, 0},
    {"not PCI Express", false, 0, 1, 0, 0, 0, 0, false, 0, 0, 0},
};

TEST_F(Kr7100Power, PciExpressSerdesSequence)
{
    for (const SerdesCase& c : kSerdes) {
        SCOPED_TRACE(c.desc);
        // The state block is shared by all rows, so each one sets every input again and nothing
        // carries over from the row before.
        k()->kh_isPciExpress = c.pcie;
        k()->kh_serdesVariant = c.variant;
        kh()->kh_config.halPciePowerSaveEnable = c.option;
        kh()->kh_config.kc_common.kc_pcie_serdes = static_cast<uint8_t>(c.restore_enable);
        kh()->kh_config.halPcieClockReq = c.clock;
        kh()->kh_config.kc_common.kc_pcie_l1_timer = c.l1;
        log_registers();
        kr7100ConfigPciPowerSave(kh(), c.restore, 0);
        if (!c.runs) {
            EXPECT_TRUE(writes().empty());
            continue;
        }
        const std::vector<uint32_t> expected = {0x9248FC00, 0x24924924, 0x28000039, 0x53160824, c.fifth,
                                                c.sixth,    0x1AAABE40, 0xBE105554, 0x000E3007};
        // All nine words go to the same register, so their order is the only thing that tells them
        // apart.
        EXPECT_EQ(writes_to(0x4080), expected);
        const auto w = writes();
        // Nine words, the load and the L1 timer make 11; the exact count rules out any other
        // write.
        ASSERT_EQ(w.size(), 11u);
        EXPECT_EQ(w[9], std::make_pair(0x4084u, 0u)) << "load after the nine words";
        EXPECT_EQ(w[10], std::make_pair(0x407Cu, c.l1_written));
    }
}

TEST_F(Kr7100Power, PatternsAndTheirEnableBits)
{
    uint8_t pattern[256], mask[32];
    // Each pattern byte equals its own index, so a word names the bytes it came from: the last one
    // holds 252-255, 0xFFFEFDFC. The mask wraps past 0xFF, so its byte 28 is 0x0C.
    for (int i = 0; i < 256; i++)
        pattern[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 32; i++)
        mask[i] = static_cast<uint8_t>(0xF0 + i);
    chip().bus().poke(0x8154, 0xFFFFFF00);
    log_registers();
    kr7100WowApplyPattern(kh(), pattern, mask, 6, 256);
    EXPECT_TRUE(writes().empty()) << "index 6 ignored";
    kr7100WowApplyPattern(kh(), pattern, mask, 0, 256);
    kr7100WowApplyPattern(kh(), pattern, mask, 2, 256);
    EXPECT_EQ(reg(0x8154), 0x05u) << "bits 0 and 2, only the low 8 bits written back";
    // A pattern takes 256 bytes and a mask 32, so index 2 starts 0x200 into the pattern area and
    // 0x40 into the mask area.
    EXPECT_EQ(reg(0x7104 + 0x200), 0x03020100u);
    EXPECT_EQ(reg(0x7104 + 0x200 + 252), 0xFFFEFDFCu);
    EXPECT_EQ(reg(0x7C00 + 0x40), 0xF3F2F1F0u);
    EXPECT_EQ(reg(0x7C00 + 0x40 + 28), 0x0F0E0D0Cu);
    // This address is the first word of pattern 3, which a copy running one word too far would
    // hit.
    EXPECT_EQ(writes_to(0x7104 + 0x200 + 256).size(), 0u) << "64 words per pattern";
}

TEST_F(Kr7100Power, ArmingAndLeaving)
{
    const uint8_t bssid[6] = {0x00, 0x0A, 0x4B, 0x45, 0x01, 0x02};
    kr7100WriteAssocid(kh(), bssid, 1);
    // Bit 0 is preset to show that it survives all three writes below. Bit 0x40 is raised and
    // dropped again (0x441, 0x401) before 0x90 is added for 0x491.
    chip().bus().poke(0x4068, 0x1);
    log_registers();
    EXPECT_TRUE(kr7100WowEnable(kh(), 2, 0, false, false));
    EXPECT_EQ(reg(0x8164), 0u);
    EXPECT_EQ(reg(0x8160), 0xFFu);
    EXPECT_EQ(reg(0x8150), 1u);
    EXPECT_EQ(writes_to(0x4018), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(writes_to(0x4014), (std::vector<uint32_t>{0xF}));
    EXPECT_EQ(writes_to(0x4068), (std::vector<uint32_t>{0x441, 0x401, 0x491}));
    EXPECT_EQ(writes_to(0x700C), (std::vector<uint32_t>{13}));
    log_registers();
    kr7100WowEnable(kh(), 0, 0, false, false);
    EXPECT_TRUE(writes_to(0x8150).empty()) << "flags bit 1 clear";

    // Preloads the status that the wake-up call should return; leaving also pulses bit 0x40 of
    // 0x4068, as arming does.
    chip().bus().poke(0x8174, 0x20);
    log_registers();
    EXPECT_EQ(kr7100WowWakeUp(kh(), false), 0x20u);
    EXPECT_EQ(writes_to(0x4018), (std::vector<uint32_t>{0, 2}));
    const auto pm = writes_to(0x4068);
    ASSERT_EQ(pm.size(), 2u);
    EXPECT_TRUE(pm[0] & 0x40);
    EXPECT_FALSE(pm[1] & 0x40);
}

TEST_F(Kr7100Power, KeepAliveDecodesInTsharkAsNullFunctionToDs)
{
    const uint8_t bssid[6] = {0x00, 0x0A, 0x4B, 0x45, 0x01, 0x02};
    const uint8_t ours[6] = {0x02, 0x0A, 0x4B, 0x45, 0x99, 0x88};
    kr7100WriteAssocid(kh(), bssid, 1);
    kr7100SetMacAddress(kh(), ours);
    kr7100WowLoadKeepAlive(kh());
    EXPECT_EQ(reg(0x7000), 0x023F001Cu);
    EXPECT_EQ(reg(0x7008), 0x0007FFFFu);
    std::vector<uint8_t> frame;
    // Six registers of four bytes, low byte first, give the 24 bytes of a three-address 802.11
    // header; a null-function frame has no body.
    for (uint32_t a = 0x7010; a <= 0x7024; a += 4)
        for (uint32_t b = 0; b < 4; b++)
            frame.push_back(static_cast<uint8_t>(reg(a) >> (8 * b)));
    // The skip comes after the register checks, so those still count on a machine without tshark.
    if (!kel_test::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    // The process id keeps test processes running side by side from sharing one file.
    const std::string path = "/tmp/kel_kr7100_ka_" + std::to_string(getpid()) + ".pcap";
    {
        sim_air::PcapWriter w(path, sim_air::PcapWriter::kLinkTypeIeee80211);
        ASSERT_TRUE(w.ok());
        w.write(frame, 0);
    }
    const std::string out = kel_test::run_command(
        "tshark -r " + path +
        " -T fields -E separator=, -e wlan.fc.type_subtype -e wlan.fc.ds -e wlan.duration -e wlan.addr "
        "-e _ws.expert -e _ws.malformed 2>/dev/null");
    std::remove(path.c_str());
    // The two empty fields at the end mean that tshark raised no expert note and found nothing
    // malformed.
    EXPECT_EQ(out, "0x0024,0x01,60,00:0a:4b:45:01:02,02:0a:4b:45:99:88,00:0a:4b:45:01:02,,\n")
        << "Null function, To DS, duration 60, addresses BSSID / ours / BSSID";
}

}  // namespace
