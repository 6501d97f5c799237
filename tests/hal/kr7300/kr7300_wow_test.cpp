// kr7300 wake-on-wireless against the simulated chip and its offload
// engine: pattern loading, arming (control words, wake timer, keep-alive
// frame), the offload handshake and the wake-up decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "hal/kel_hal_records.h"
#include "hal/kr7300/kr7300_nlo.h"
#include "hal/kr7300/kr7300_wow.h"
#include "platform/kernel_api.h"
#include "platform/sim_control.h"
#include "sim/air/pcap_writer.h"
#include "sim/kr7300/kr7300_wow_engine.h"
#include "tests/support/tshark.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace kr7300_test {
namespace {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

const uint8_t kBssid[6] = {0x00, 0x0A, 0x4B, 0x45, 0x01, 0x02};
const uint8_t kOwn[6] = {0x02, 0x0A, 0x4B, 0x45, 0x99, 0x88};

// Adds a simulated offload engine to the chip, so that arming can complete its handshake. Tests
// choose a chip revision, set state through wow() and poke(), and read the results from the bus.
class Kr7300Wow : public Kr7300Test {
protected:
    void chip(uint32_t mac, uint32_t rev, uint32_t flags = CHANNEL_G)
    {
        // The engine is attached to the fixture's chip, so the old one goes before make_mac sets
        // the chip up again, and a new one is attached only afterwards. TearDown keeps the same
        // order.
        engine_.reset();
        make_mac(mac, rev);
        engine_ = std::make_unique<sim::Kr7300WowEngine>(Kr7300Test::chip());
        // The band flag picks the frequency, 2412 for a 2.4 GHz channel and 5180 otherwise. Rate
        // and gain expectations in later tests depend on it.
        kh()->kh_curchan = add_channel(flags & CHANNEL_2GHZ ? 2412 : 5180, flags);
        std::memcpy(kr_->kh_bssid, kBssid, 6);
        std::memcpy(kr_->kh_macaddr, kOwn, 6);
        // The keep-alive test expects this mask shifted left by two in descriptor word 7, that is
        // 7 << 2.
        kr_->kh_tx_chainmask = 7;
        kh()->kh_caps.hc_cap134 = kr7300_wow_offload_capable(kh()) ? 16 : 8;   // as the capability fill leaves it
        capture_prints();
    }
    void TearDown() override
    {
        engine_.reset();
        Kr7300Test::TearDown();
    }
    kr7300_wow_block* wow() { return &kr_->kh_wow; }
    uint32_t peek(uint32_t reg) { return Kr7300Test::chip().bus().peek(reg); }
    void poke(uint32_t reg, uint32_t v) { Kr7300Test::chip().bus().poke(reg, v); }
    std::vector<uint32_t> writes_to(uint32_t reg) { return Kr7300Test::chip().bus().writes_to(reg); }
    bool wrote(uint32_t reg) { return !writes_to(reg).empty(); }

    std::unique_ptr<sim::Kr7300WowEngine> engine_;
};

/* ---- patterns ------------------------------------------------------------------------------ */

struct HwPatternCase {
    uint32_t index;
    // Patterns 0 to 7 are enabled in 0x825C and patterns from 8 on in 0x8370, each group counting
    // its bits from 0. Index 14 is therefore bit 6 of the second register.
    uint32_t enable_reg, enable_bit;
    // A pattern has 0x100 bytes of data and 0x20 bytes of mask. Index 3 gives 0xE100 + 0x300 =
    // 0xE400 and 0xEC00 + 0x60 = 0xEC60, and the second group starts again from 0xF100 and 0xFC00.
    uint32_t data, mask;
    // Four lengths share a register with the first in the top byte, so indexes 0 and 3 sit at
    // shifts 24 and 0 of 0x8360.
    uint32_t len_reg, len_shift;
    // The first group marks bit index + 8 in event_mask, while the second marks bit index in
    // pattern_mask2. The wake-up decoder tests the hardware status against these two words.
    uint32_t event_mask, mask2;
};

class Kr7300HwPattern : public Kr7300Wow, public ::testing::WithParamInterface<HwPatternCase> {};

TEST_P(Kr7300HwPattern, EnableDataMaskLengthAndEventBits)
{
    const HwPatternCase& c = GetParam();
    chip(0x280, 3);
    // Bits above the low byte are set so that a plain read-modify-write would carry them back into
    // the register. The expected write holds only the old bit 0 and the new enable bit.
    poke(c.enable_reg, 0xABCD0001);
    // Every length lane starts out filled, which lets the check below see that the three
    // neighbours survive.
    poke(c.len_reg, 0x11223344);
    uint8_t pattern[256], mask[32];
    for (uint32_t i = 0; i < 256; i++)
        pattern[i] = (uint8_t)i;
    for (uint32_t i = 0; i < 32; i++)
        mask[i] = (uint8_t)(0xF0 + i);
    log_registers();
    // 0x140 is 320, more than one lane can hold. 0x40 is what remains of it, and the full 256
    // pattern bytes are still loaded.
    kr7300_wow_apply_pattern(kh(), pattern, mask, c.index, 0x140);

    EXPECT_EQ(writes_to(c.enable_reg), (std::vector<uint32_t>{0x01u | (1u << c.enable_bit)}))
        << "only the low byte is written back";
    const auto w = writes();
    std::vector<uint32_t> data, masks;
    for (const auto& [reg, v] : w) {
        if (reg >= c.data && reg < c.data + 0x100)
            data.push_back(v);
        if (reg >= c.mask && reg < c.mask + 0x20)
            masks.push_back(v);
    }
    ASSERT_EQ(data.size(), 64u) << "256 pattern bytes whatever the length";
    EXPECT_EQ(data[0], 0x03020100u);
    EXPECT_EQ(data[63], 0xFFFEFDFCu);
    ASSERT_EQ(masks.size(), 8u);
    EXPECT_EQ(masks[0], 0xF3F2F1F0u);
    const uint32_t lane = 0xFFu << c.len_shift;
    EXPECT_EQ(peek(c.len_reg), (0x11223344u & ~lane) | (0x40u << c.len_shift)) << "length modulo 256 in its lane";
    EXPECT_EQ(wow()->event_mask, c.event_mask);
    EXPECT_EQ(wow()->pattern_mask2, c.mask2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kr7300HwPattern,
    ::testing::Values(HwPatternCase{0, 0x825C, 0, 0xE100, 0xEC00, 0x8360, 24, 1u << 8, 0},
                      HwPatternCase{3, 0x825C, 3, 0xE400, 0xEC60, 0x8360, 0, 1u << 11, 0},
                      HwPatternCase{7, 0x825C, 7, 0xE800, 0xECE0, 0x8364, 0, 1u << 15, 0},
                      HwPatternCase{8, 0x8370, 0, 0xF100, 0xFC00, 0x8380, 24, 0, 1u << 8},
                      HwPatternCase{14, 0x8370, 6, 0xF700, 0xFCC0, 0x8384, 8, 0, 1u << 14}),
    [](const auto& info) { return "Index" + std::to_string(info.param.index); });

struct LimitCase {
    const char* name;
    uint32_t mac, rev, feature, version;
    // Whether index 21 is stored, which also raises hc_cap134 from 16 to 22.
    bool accepted;
};

class Kr7300SwPatternLimit : public Kr7300Wow, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Kr7300SwPatternLimit, TwentyTwoPatternsOnlyWithOffloadModeAndVersion2)
{
    const LimitCase& c = GetParam();
    chip(c.mac, c.rev);
    // Set by hand because the chip helper gives 8 to a chip that can't offload. All cases then
    // start from the same limit of 16.
    kh()->kh_caps.hc_cap134 = 16;
    kh()->kh_config.kc_common.kc_wow_feature = c.feature;
    wow()->swwow_version = c.version << 24;
    uint8_t pattern[128], mask[16];
    std::memset(pattern, 0x5A, sizeof pattern);
    std::memset(mask, 0xFF, sizeof mask);
    log_registers();
    // Sixteen hardware patterns come first, so index 21 is software record 5.
    kr7300_wow_apply_pattern(kh(), pattern, mask, 21, 128);
    EXPECT_TRUE(writes().empty()) << "software patterns stay in the host";
    const uint8_t* rec = wow()->sw_patterns + 5 * KR7300_SW_PATTERN_BYTES;
    // Byte 0 of a record marks it valid and byte 1 is the length. The mask follows in bytes 2 to
    // 17 and the pattern in bytes 18 to 145, which is why 128 is the longest pattern.
    EXPECT_EQ(rec[0], c.accepted ? 1 : 0);
    EXPECT_EQ(kh()->kh_caps.hc_cap134, c.accepted ? 22 : 16);
    if (c.accepted) {
        EXPECT_EQ(rec[1], 128);
        EXPECT_EQ(rec[2], 0xFF);
        EXPECT_EQ(rec[17], 0xFF);
        EXPECT_EQ(rec[18], 0x5A);
        EXPECT_EQ(rec[145], 0x5A);
        EXPECT_EQ(wow()->flags & KR7300_WOW_FLAG_SW_PATTERNS, KR7300_WOW_FLAG_SW_PATTERNS);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300SwPatternLimit,
                         ::testing::Values(LimitCase{"Morvath21", 0x280, 3, 1, 2, true},
                                           LimitCase{"Tesselin11Version3", 0x2C0, 2, 1, 3, true},
                                           LimitCase{"Version1", 0x280, 3, 1, 1, false},
                                           LimitCase{"NoOffloadMode", 0x280, 3, 0, 2, false},
                                           LimitCase{"Morvath20", 0x280, 2, 1, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kr7300Wow, SoftwarePatternOver128BytesInvalidatesItsRecord)
{
    chip(0x280, 3);
    kh()->kh_config.kc_common.kc_wow_feature = 1;
    wow()->swwow_version = 2u << 24;
    uint8_t pattern[129] = {}, mask[16] = {};
    kr7300_wow_apply_pattern(kh(), pattern, mask, 16, 128);
    EXPECT_EQ(wow()->sw_patterns[0], 1);
    // The earlier record is valid, so this call has to take it out of use. Only the valid byte
    // changes: the old length of 128 stays behind and means nothing while byte 0 is 0.
    kr7300_wow_apply_pattern(kh(), pattern, mask, 16, 129);
    EXPECT_EQ(wow()->sw_patterns[0], 0);
    EXPECT_EQ(wow()->sw_patterns[1], 128) << "nothing else rewritten";
    log_registers();
    // Indexes run up to 21 once the limit is 22, so 22 is the first one out of range.
    kr7300_wow_apply_pattern(kh(), pattern, mask, 22, 8);
    EXPECT_TRUE(writes().empty()) << "at the limit: ignored";
}

/* ---- arming ---------------------------------------------------------------------------------- */

TEST_F(Kr7300Wow, NoEventsLeaveTheHardwareWakeRegistersAlone)
{
    chip(0x280, 3);
    log_registers();
    // Without events arming still succeeds and reaches the engine, as the last argument asks. The
    // control word then has just bits 11 and 18 set.
    EXPECT_TRUE(kr7300_wow_enable(kh(), 0, 0, false, true));
    for (uint32_t reg : {0x8260u, 0x8274u, 0x8278u, 0x8288u, 0x827Cu, 0x8270u, 0x825Cu, 0xE000u})
        EXPECT_FALSE(wrote(reg)) << std::hex << reg;
    EXPECT_EQ(writes_to(0xE0F8), (std::vector<uint32_t>{0x40800}));
    EXPECT_EQ(kr_->kh_nlo.saved_wow_feature_taken, 0u) << "the feature switch is not called";
    EXPECT_EQ(wow()->in_wow, 1u);
}

struct CtlCase {
    const char* name;
    uint32_t mac, rev, events, feature, flags;
    // Expected word at 0xE0F8. Event 0x2 contributes bit 29, so the cases with it begin 0xA0 and
    // those with 0x1000 alone begin 0x80.
    uint32_t ctl;
};

class Kr7300WowCtl : public Kr7300Wow, public ::testing::WithParamInterface<CtlCase> {};

// Other registers are checked against bits of the same word: bit 16 goes with the workaround list,
// bit 4 with the value in 0xF02C and bit 18 with the null frame timing. A change to one side
// without the other fails here.
TEST_P(Kr7300WowCtl, OffloadControlWordFromEventsAndFeatures)
{
    const CtlCase& c = GetParam();
    chip(c.mac, c.rev);
    kh()->kh_config.kc_common.kc_wow_feature = c.feature;
    wow()->flags = c.flags;
    log_registers();
    EXPECT_TRUE(kr7300_wow_enable(kh(), c.events, 0, false, true));
    EXPECT_EQ(writes_to(0xE0F8), (std::vector<uint32_t>{c.ctl})) << std::hex << writes_to(0xE0F8).at(0);
    EXPECT_EQ(wrote(0xEED8), (c.ctl & (1u << 16)) != 0) << "workaround list with bit 16";
    EXPECT_EQ(writes_to(0xF02C), (std::vector<uint32_t>{(c.ctl & 0x10) ? 0x07C25001u : 0u}));
    EXPECT_EQ(writes_to(0xE0F4).empty(), !(c.ctl & (1u << 18))) << "software null frame timing";
    EXPECT_EQ(kh()->kh_config.kc_common.kc_wow_feature, c.feature) << "the feature word is restored";
}

// Comparing cases shows single bits. Feature bits 25 and 27 add bits 24 and 25, the fixed pattern
// adds bit 2 except on Tesselin 1.1, and Morvath 2.0 adds bit 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, Kr7300WowCtl,
    ::testing::Values(
        CtlCase{"PatternsAndMagic", 0x280, 3, 0x3, 0, 0, 0xA0F40800},
        CtlCase{"EveryFeatureBit", 0x280, 3, 0x36C0, 0x31e7f780, 0, 0x5F09F8F8},
        CtlCase{"FixedPatternIsShortMagic", 0x280, 3, 0x1000, 0, KR7300_WOW_FLAG_FIXED_PATTERN, 0x80F40804},
        CtlCase{"HandshakeWakesFromFeatureBits", 0x280, 3, 0x4, (1u << 25) | (1u << 27), 0, 0x83F40800},
        CtlCase{"WorkaroundListOnOlderChips", 0x280, 2, 0x2, 0, 0, 0xA0F50800},
        CtlCase{"Tesselin11DropsShortMagic", 0x2C0, 2, 0x1000, 0, KR7300_WOW_FLAG_FIXED_PATTERN, 0x80F40800}),
    [](const auto& info) { return std::string(info.param.name); });

struct WdgCase {
    // Only the top four bits of the configured value are passed on, so 0x8FFFFFFF becomes
    // 0x80000000.
    uint32_t watchdog, wdg;
    // Bit 30 of the configured value decides whether bit 27 of 0x20018 ends up set.
    bool patch;
};

class Kr7300WowWdg : public Kr7300Wow, public ::testing::WithParamInterface<WdgCase> {};

TEST_P(Kr7300WowWdg, WatchdogWordOnTesselin11)
{
    chip(0x2C0, 2);
    kh()->kh_config.kc_common.kc_wow_watchdog = GetParam().watchdog;
    // Bit 27 starts in the opposite state to the expected one, so both setting and clearing it
    // need a real write.
    poke(0x20018, GetParam().patch ? 0 : 1u << 27);
    log_registers();
    kr7300_wow_enable(kh(), 0x2, 0, false, true);
    EXPECT_EQ(writes_to(0xF050), (std::vector<uint32_t>{GetParam().wdg}));
    EXPECT_EQ((peek(0x20018) >> 27) & 1, GetParam().patch ? 1u : 0u);
    for (uint32_t reg : {0xF048u, 0xF04Cu})
        EXPECT_EQ(writes_to(reg), (std::vector<uint32_t>{0}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300WowWdg,
                         ::testing::Values(WdgCase{0, 0, false}, WdgCase{0xF0000000, 0xF0000000, true},
                                           WdgCase{0x40000000, 0x40000000, true},
                                           WdgCase{0x8FFFFFFF, 0x80000000, false}));

// The wake time is the low TSF word plus the timeout in microseconds, here 0x1000 + 5000000.
// Reading the clock and writing the timer registers happen together at raised IRQL.
TEST_F(Kr7300Wow, WakeTimerFromTheTsfUnderTheRegisterLock)
{
    chip(0x280, 3);
    poke(0x804C, 0);
    Kr7300Test::chip().set_tsf(0x0000000100001000ull);
    std::vector<KIRQL> irql;
    // The hook notes the IRQL at the moment of the write. Taking a spin lock raises it to
    // DISPATCH_LEVEL, which is how the test sees that the lock is held. The hook also stores the
    // value, because the test reads 0x8240 back.
    Kr7300Test::chip().bus().on_write(0x8240, [&](uint32_t off, uint32_t v) {
        irql.push_back(KeGetCurrentIrql());
        Kr7300Test::chip().bus().poke(off, v);
    });
    log_registers();
    kr7300_wow_enable(kh(), 0x2, 5, true, false);
    const uint32_t tsf_low = writes_to(0x821C).at(0) - 5000000u;
    EXPECT_GE(tsf_low, 0x1000u);
    // The TSF may move on between set_tsf and arming, so up to one second of drift is accepted.
    EXPECT_LT(tsf_low, 0x1000u + 1000000u) << "TSF low word + 5 000 000";
    EXPECT_EQ(writes_to(0x823C), (std::vector<uint32_t>{30000000}));
    ASSERT_EQ(irql.size(), 1u);
    EXPECT_EQ(irql[0], DISPATCH_LEVEL);
    EXPECT_EQ(peek(0x8240) & 0x80, 0x80u);
    EXPECT_EQ(peek(0xB8) & 0x80, 0x80u);
    EXPECT_EQ(peek(0xA0) & (1u << 28), 1u << 28);
    EXPECT_EQ(writes_to(0x8008), (std::vector<uint32_t>{0}));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Kr7300Wow, HardwareArmingProgramsTheEventRegistersAndMask)
{
    chip(0x280, 3);
    // The expected value at 0x8278 is 900 * 32 = 28800.
    kh()->kh_config.kc_wow_timeout = 900;
    log_registers();
    kr7300_wow_enable(kh(), KR7300_WOW_EV_MAGIC | KR7300_WOW_EV_KEEP_ALIVE_FAIL | KR7300_WOW_EV_BEACON_MISS, 0,
                      false, false);
    EXPECT_EQ(writes_to(0x8274), (std::vector<uint32_t>{0x40000000}));
    EXPECT_EQ(writes_to(0x8278), (std::vector<uint32_t>{28800}));
    EXPECT_EQ(writes_to(0x8260), (std::vector<uint32_t>{0x00080922}));
    EXPECT_EQ(peek(0x825C) & ((1u << 29) | (1u << 18) | (1u << 16)), (1u << 29) | (1u << 18) | (1u << 16));
    EXPECT_EQ(peek(0x827C) & 3, 0u) << "keep-alive failure: bits 0 and 1 clear";
    EXPECT_EQ(peek(0x8270) & 1, 1u);
    // Bits 17, 20 and 21 stand for magic packet, keep-alive failure and beacon miss. The wake-up
    // decoder reports an event only if its bit was recorded here.
    EXPECT_EQ(wow()->event_mask, (1u << 17) | (1u << 20) | (1u << 21));
    EXPECT_EQ(writes_to(0x8368), (std::vector<uint32_t>{0xFFFF}));
    EXPECT_FALSE(wrote(0xE0F8)) << "no offload control without the engine";
    EXPECT_EQ(wow()->in_wow, 1u);
}

using kel_test::have_tshark;
std::string run(const std::string& cmd) { return kel_test::run_command(cmd); }

struct KaCase {
    const char* name;
    uint32_t mac, rev, flags;
    // On some chips the frame starts after the 13 descriptor words, at 0xE034. On the others it
    // starts at 0xE030 and takes the place of descriptor word 12.
    uint32_t body;
    // 0x1B on an 802.11b channel and 0x0B on the others. It goes into descriptor word 3.
    uint32_t rate;
};

class Kr7300KeepAlive : public Kr7300Wow, public ::testing::WithParamInterface<KaCase> {};

TEST_P(Kr7300KeepAlive, DescriptorAndNullFrameBodyWhereTheChipTakesThem)
{
    const KaCase& c = GetParam();
    chip(c.mac, c.rev, c.flags);
    log_registers();
    EXPECT_EQ(kr7300_wow_build_keep_alive_frame(kh()), 1u);
    const uint32_t desc[13] = {0x003F001C, 0, 0x000F0000, c.rate, 0, 0, 0, 7u << 2, 0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 13; i++)
        EXPECT_EQ(writes_to(0xE000 + 4 * i).at(0), desc[i]) << "descriptor word " << i;
    /* Word 12 is then written 0 again (the body starts after it) or is the
       body's first word. */
    EXPECT_EQ(writes_to(0xE030).size(), 2u);
    // Little-endian words of a 24-byte 802.11 header. 0x003D0148 is the bytes 48 01 3D 00: a Null
    // function frame, the To DS flag and a duration of 61. The BSSID, our own address and the
    // BSSID again follow, then a zero sequence field.
    const uint32_t body[6] = {0x003D0148, 0x454B0A00, 0x0A020201, 0x8899454B, 0x454B0A00, 0x00000201};
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(peek(c.body + 4 * i), body[i]) << "body word " << i;
}

TEST_F(Kr7300Wow, KeepAliveBodyDecodesInTsharkAsNullFunctionToDs)
{
    chip(0x280, 2, CHANNEL_B);
    kr7300_wow_build_keep_alive_frame(kh());
    std::vector<uint8_t> frame;
    // Unpacks each word from its lowest byte up, which is the order the frame has on the air.
    for (uint32_t i = 0; i < 6; i++)
        for (uint32_t b = 0; b < 4; b++)
            frame.push_back((uint8_t)(peek(0xE034 + 4 * i) >> (8 * b)));
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    // The process id keeps test runs going on at the same time from sharing a file.
    const std::string path = "/tmp/kel_wow_ka_" + std::to_string(getpid()) + ".pcap";
    {
        // The inner scope ends the writer's life before tshark opens the file.
        sim_air::PcapWriter w(path, sim_air::PcapWriter::kLinkTypeIeee80211);
        ASSERT_TRUE(w.ok());
        w.write(frame, 0);
    }
    const std::string out = run("tshark -r " + path +
                                " -T fields -E separator=, -e wlan.fc.type_subtype -e wlan.fc.ds "
                                "-e wlan.duration -e wlan.addr -e _ws.expert -e _ws.malformed 2>/dev/null");
    // Removed before the comparison, so the file is gone even when the test fails.
    std::remove(path.c_str());
    EXPECT_EQ(out, "0x0024,0x01,61,00:0a:4b:45:01:02,02:0a:4b:45:99:88,00:0a:4b:45:01:02,,\n")
        << "Null function, To DS, duration 61, addresses BSSID / ours / BSSID, no expert note";
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300KeepAlive,
                         ::testing::Values(KaCase{"Morvath20Cck", 0x280, 2, CHANNEL_B, 0xE034, 0x1B},
                                           KaCase{"Morvath10Ofdm", 0x280, 1, CHANNEL_G, 0xE030, 0x0B},
                                           KaCase{"Tesselin10", 0x2C0, 0, CHANNEL_A, 0xE034, 0x0B},
                                           KaCase{"Mac240", 0x240, 1, CHANNEL_B, 0xE030, 0x1B}),
                         [](const auto& info) { return std::string(info.param.name); });

/* ---- offload handshake ----------------------------------------------------------------------- */

TEST_F(Kr7300Wow, AcknowledgedHandshakeClearsWaBit14)
{
    chip(0x280, 3);
    kr_->kh_is_pcie = 1;
    kh()->kh_config.kc_common.kc_wow_feature = 1u << 14;   // the ECO fix keeps bit 14 off afterwards
    poke(0x4004, (1u << 14) | (1u << 15));
    log_registers();
    EXPECT_EQ(kr7300_wow_offload_handshake(kh(), KR7300_WOW_EV_MAGIC), 1u);
    EXPECT_EQ(engine_->starts(), 1u);
    // The acknowledgement registers are cleared and the wake enables written before the later
    // steps. 0x20010 gets 8, the enable for the magic packet event.
    const Writes start = {{0x20014, 0}, {0x2000C, 0}, {0x20008, 0}, {0x20004, 0xFFFFFFFF},
                          {0x2C, 0},    {0x28, 0},    {0x20010, 8}, {0xFFF8, 0}};
    const auto w = writes();
    ASSERT_GE(w.size(), start.size());
    // Only the beginning of the log is compared exactly, since the handshake goes on writing after
    // these steps.
    EXPECT_EQ(Writes(w.begin(), w.begin() + start.size()), start);
    const auto wa = writes_to(0x4004);
    ASSERT_EQ(wa.size(), 2u);
    EXPECT_EQ(wa[0], 1u << 15) << "bit 14 cleared first";
    EXPECT_EQ(wa[1], (1u << 13) | (1u << 18) | (1u << 21)) << "then the offload KR_WA";
    EXPECT_EQ(peek(0x20014) & 0x100, 0u) << "the acknowledgement is cleared";
    EXPECT_TRUE(printed("WOW offload handshake successful"));
}

TEST_F(Kr7300Wow, PendingHostRequestRefusesWithoutTouchingAnything)
{
    chip(0x280, 3);
    // A mailbox that is already occupied makes the handshake return 0, its failure value. Mind the
    // difference from the rekey download, which returns 1 for a busy mailbox and 0 for success.
    poke(0x20014, 0x80);
    log_registers();
    EXPECT_EQ(kr7300_wow_offload_handshake(kh(), 0x2), 0u);
    EXPECT_TRUE(writes().empty());
}

struct EnableBitsCase {
    uint32_t events, feature, nlo;
    // The engine has four enables: 0x1 keep-alive, 0x2 beacon, 0x4 pattern and 0x8 magic. Events
    // 0x2 and 0x1000 share the last one.
    uint32_t enables;
};

class Kr7300WowEnables : public Kr7300Wow, public ::testing::WithParamInterface<EnableBitsCase> {};

// The keep-alive enable has three sources, namely event 0x4, feature bit 30 and a network-list
// level of 2. The bits are combined, so events 0xF give enables 0xF.
TEST_P(Kr7300WowEnables, SoftwareWakeEnablesFollowTheEvents)
{
    chip(0x280, 3);
    kh()->kh_config.kc_common.kc_wow_feature = GetParam().feature;
    kh()->kh_config.halNlo = GetParam().nlo;
    log_registers();
    kr7300_wow_offload_handshake(kh(), GetParam().events);
    EXPECT_EQ(writes_to(0x20010), (std::vector<uint32_t>{GetParam().enables}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300WowEnables,
                         ::testing::Values(EnableBitsCase{0x1, 0, 0, 0x4}, EnableBitsCase{0x2, 0, 0, 0x8},
                                           EnableBitsCase{0x1000, 0, 0, 0x8}, EnableBitsCase{0x4, 0, 0, 0x1},
                                           EnableBitsCase{0, 1u << 30, 0, 0x1}, EnableBitsCase{0, 0, 2, 0x1},
                                           EnableBitsCase{0x8, 0, 0, 0x2}, EnableBitsCase{0xF, 0, 0, 0xF}));

struct SilentCase {
    // Counts steps of 100 ms, so 2 is 200000 microseconds a wait. 0 selects the default of three
    // seconds.
    uint8_t timeout_byte;
    int64_t per_wait_us;
};

class Kr7300WowSilent : public Kr7300Wow, public ::testing::WithParamInterface<SilentCase> {};

// Ten waits make 30 seconds for the default and two for the short case. Arming still returns true
// and sets in_wow, so a caller can't learn of the failed handshake from the return value.
TEST_P(Kr7300WowSilent, SilentEngineGivesUpAfterTenWaitsButArmingSucceeds)
{
    chip(0x2C0, 2);
    engine_->set_handshake_silent(true);
    kh()->kh_config.kc_common.kc_wow_handshake_timeout = GetParam().timeout_byte;
    EXPECT_EQ(kr7300_wow_handshake_timeout_us(kh()), (uint32_t)GetParam().per_wait_us);
    const int64_t t0 = plat::now_us();
    EXPECT_TRUE(kr7300_wow_enable(kh(), 0x2, 0, false, true));
    const int64_t spent = plat::now_us() - t0;
    EXPECT_GE(spent, 10 * GetParam().per_wait_us);
    // One second on top of the waits is allowed for the rest of the arming.
    EXPECT_LT(spent, 10 * GetParam().per_wait_us + 1000000);
    EXPECT_TRUE(printed("WOW offload handshake failed 10"));
    EXPECT_TRUE(printed("WOW offload handshake failed and return 0"));
    EXPECT_EQ(wow()->in_wow, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300WowSilent,
                         ::testing::Values(SilentCase{0, 3000000}, SilentCase{2, 200000}));

/* ---- wake-up ------------------------------------------------------------------------------------ */

struct WakeCase {
    const char* name;
    uint32_t mac, rev;
    bool offload;
    uint32_t feature;
    // Applied after the common value of 0x825C, so a case can replace it, as
    // HardwareKeepAliveBeacon does.
    std::vector<std::pair<uint32_t, uint32_t>> regs;   // poked before wake-up
    uint32_t event_mask, mask2;
    // Uses the same bits as the events given to arming: 0x1 pattern, 0x2 magic, 0x4 keep-alive and
    // 0x8 beacon.
    uint32_t reasons;
    bool without_engine = false;   // offload at wake-up, but the arming gave the chip no engine
};

class Kr7300WowWake : public Kr7300Wow, public ::testing::WithParamInterface<WakeCase> {};

// With the engine armed, the reasons come from its status words and the MAC status is ignored.
// Otherwise the hardware status counts, filtered by event_mask and pattern_mask2. Asking for
// offload isn't enough: if arming had no engine, the MAC is still read.
TEST_P(Kr7300WowWake, ReasonsFromSoftwareAndHardwareStatus)
{
    const WakeCase& c = GetParam();
    chip(c.mac, c.rev);
    kh()->kh_config.kc_common.kc_wow_feature = c.feature;
    wow()->event_mask = c.event_mask;
    wow()->pattern_mask2 = c.mask2;
    wow()->engine_armed = c.offload && !c.without_engine ? 1 : 0;
    // Default hardware status, with bits 9 and 17 set but not 21. That is why a case watching only
    // bit 21 gets no reason.
    poke(0x825C, 0x0017FF00 | 0xFF);
    for (const auto& [reg, v] : c.regs)
        poke(reg, v);
    EXPECT_EQ(kr7300_wow_wake_up(kh(), c.offload), c.reasons);
    // The inverted mask leaves the low byte and bits 16, 18, 20 and 21 to be checked, all of which
    // must read 0.
    EXPECT_EQ(peek(0x825C) & ~0xFFCAFF00u, 0u) << "enables and event bits cleared";
    EXPECT_EQ(peek(0x8370) & 0xFF, 0u);
    EXPECT_EQ(wow()->event_mask, 0u);
    EXPECT_EQ(wow()->pattern_mask2, 0u);
}

// Engine status 0x1 has two meanings. With 0xFFF0 at 0 it is a keep-alive failure and gives 0x4,
// but with a network-list result there, such as 5, it gives no reason at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Kr7300WowWake,
    ::testing::Values(
        WakeCase{"SwMagic", 0x280, 3, true, 1, {{0x2000C, 0x8}}, 0, 0, 0x2},
        WakeCase{"SwPattern", 0x280, 3, true, 1, {{0x2000C, 0x4}}, 0, 0, 0x1},
        WakeCase{"SwKeepAlive", 0x280, 3, true, 1, {{0x2000C, 0x1}, {0xFFF0, 0}}, 0, 0, 0x4},
        WakeCase{"SwNetworkListResult", 0x280, 3, true, 1, {{0x2000C, 0x1}, {0xFFF0, 5}}, 0, 0, 0},
        WakeCase{"SwBeacon", 0x280, 3, true, 1, {{0x2000C, 0x2}}, 0, 0, 0x8},
        WakeCase{"ExtendedStatus", 0x280, 3, true, 1, {{0xE0FC, 0xF9}}, 0, 0, 0x10 | 0x20 | 0x40 | 0x80 | 0x800 | 0x1000},
        WakeCase{"ExtendedNlo", 0x280, 3, true, 1, {{0xE0FC, 0x20}}, 0, 0, 0x10},
        WakeCase{"TesselinWatchdog", 0x2C0, 2, true, 1, {{0x20018, 1u << 28}}, 0, 0, 0x4},
        WakeCase{"MorvathHasNoWatchdog", 0x280, 3, true, 1, {{0x20018, 1u << 28}}, 0, 0, 0},
        WakeCase{"HardwareMagicAndPattern", 0x280, 3, false, 0, {}, (1u << 17) | (1u << 9), 0, 0x3},
        WakeCase{"HardwareKeepAliveBeacon", 0x280, 3, false, 0, {{0x825C, 0x00300000}}, (1u << 20) | (1u << 21), 0, 0xC},
        WakeCase{"HardwareStatusOutsideTheMask", 0x280, 3, false, 0, {}, 1u << 21, 0, 0},
        WakeCase{"SecondPatternGroup", 0x280, 3, false, 0, {{0x8370, 0x0400}}, 0, 1u << 10, 0x1},
        WakeCase{"OffloadModeIsSoftwareOnly", 0x280, 3, true, 1, {{0x2000C, 0x2}}, (1u << 17) | (1u << 9), 0, 0x8},
        WakeCase{"OffloadModeArmedWithoutTheEngineReadsTheMac", 0x280, 3, true, 1, {}, (1u << 17) | (1u << 9), 0, 0x3,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kr7300Wow, OffloadWakeUpClearsTheMailboxAndPatternsAndTakesTheKey)
{
    chip(0x280, 3, CHANNEL_B);
    // State and registers are filled with nonzero values first, so each zero found after the
    // wake-up was put there by it.
    wow()->flags = KR7300_WOW_FLAG_SW_PATTERNS;
    wow()->sw_patterns[300] = 7;
    wow()->timer_wakeup_ms = 1000;
    kr_->kh_nlo.profile_len = 100;
    for (uint32_t reg = 0x2000C; reg <= 0x20014; reg += 4)
        poke(reg, 0x55);
    for (uint32_t reg = 0xFFF0; reg <= 0xFFFC; reg += 4)
        poke(reg, 0x66);
    poke(0xEFEC, 1);
    // The words count up bytewise, 0x03020100 and then 0x07060504, so byte i of the stored key
    // must equal i. A wrong byte order would show at once.
    for (uint32_t i = 0; i < 8; i++)
        poke(0xEFF0 + 4 * i, 0x03020100 + 0x04040404 * i);
    kr7300_wow_wake_up(kh(), true);
    for (uint32_t reg = 0x2000C; reg <= 0x20014; reg += 4)
        EXPECT_EQ(peek(reg), 0u) << std::hex << reg;
    for (uint32_t reg = 0xFFF0; reg <= 0xFFFC; reg += 4)
        EXPECT_EQ(peek(reg), 0u) << std::hex << reg;
    // 0xFFF0 is cleared by the same wake-up, so the result has to be copied out before that.
    EXPECT_EQ(wow()->nlo_status, 0x66u) << "the network-list result is kept for its query";
    EXPECT_EQ(kr7300_get_nlo_status(kh()), 0x66u);
    EXPECT_EQ(kr_->kh_nlo.profile_len, 0u);
    EXPECT_EQ(wow()->timer_wakeup_ms, 0u);
    EXPECT_EQ(peek(0xF034), 0u);
    EXPECT_EQ(wow()->flags & KR7300_WOW_FLAG_SW_PATTERNS, 0u);
    EXPECT_EQ(wow()->sw_patterns[300], 0);
    EXPECT_EQ(wow()->gtk_key_index, 1);
    for (uint32_t i = 0; i < KR7300_GTK_BYTES; i++)
        EXPECT_EQ(wow()->gtk_key[i], i);
    EXPECT_EQ(peek(0xA28C), 0x22222u) << "receive gains restored on Morvath 2.0 and later";
    EXPECT_EQ(peek(0xA094), 0x1D1D2222u);

    // An index of all ones means the engine refreshed no key. The key taken by the first wake-up
    // must then be wiped, or it could be handed out as new.
    poke(0xEFEC, 0xFFFFFFFF);
    kr7300_wow_wake_up(kh(), true);
    EXPECT_EQ(wow()->gtk_key_index, -1) << "no refreshed key";
    for (uint8_t b : wow()->gtk_key)
        EXPECT_EQ(b, 0) << "the earlier key is not kept";
}

}  // namespace
}  // namespace kr7300_test

namespace kr7300_test {
namespace {

TEST_F(Kr7300Wow, ArmingWithANetworkListHandsTheRecordsToTheEngine)
{
    chip(0x280, 3);
    kh()->kh_config.halNlo = 3;
    // One step is 100 ms, so a failing handshake would end after about a second instead of 30.
    kh()->kh_config.kc_common.kc_wow_handshake_timeout = 1;
    poke(0x20018, 1u << 30);   // the engine takes network lists
    poke(0x98DC, 1u << 14);
    std::vector<uint8_t> profile(40, 0x33);
    // The profile must be prepared before arming, because arming is what hands its records to the
    // engine.
    ASSERT_EQ(kr7300_nlo_prep(kh(), profile.data(), 40), 0u);
    log_registers();
    EXPECT_TRUE(kr7300_wow_enable(kh(), KR7300_WOW_EV_MAGIC, 0, false, true));
    EXPECT_EQ(engine_->records().size(), 5u);
    const uint32_t ctl = writes_to(0xE0F8).at(0);
    // The level from halNlo sits in bits 8 to 10 of the control word.
    EXPECT_EQ((ctl >> 8) & 7, 3u) << "the network-list level";
    EXPECT_EQ(ctl & (1u << 11), 0u) << "ANI feature off without the access-point word";
    EXPECT_EQ(peek(0x98DC) & (1u << 14), 0u);
    EXPECT_EQ(writes_to(0x20010), (std::vector<uint32_t>{0x8 | 0x1})) << "keep-alive enable with the list";
    EXPECT_TRUE(printed("WOW offload handshake successful"));
}

// The profile is prepared just as in the test above, so the interval alone accounts for the
// missing network-list level. It also turns off bit 18, which is set when arming without an
// interval or any events.
TEST_F(Kr7300Wow, TimerWakeUpIntervalTurnsTheNetworkListAndNullFrameOff)
{
    chip(0x280, 3);
    kh()->kh_config.halNlo = 3;
    std::vector<uint8_t> profile(40, 0x33);
    kr7300_nlo_prep(kh(), profile.data(), 40);
    kr7300_wowoffload_download_timer_wakeup_interval(kh(), 60000);
    log_registers();
    kr7300_wow_enable(kh(), KR7300_WOW_EV_MAGIC, 0, false, true);
    const uint32_t ctl = writes_to(0xE0F8).at(0);
    EXPECT_EQ(ctl & (7u << 8), 0u);
    EXPECT_EQ(ctl & (1u << 18), 0u);
    EXPECT_EQ(writes_to(0xF034), (std::vector<uint32_t>{60000}));
    EXPECT_EQ(peek(0x8004) & (1u << 29), 0u) << "no software null frame: bit 29 cleared";
}

struct RssiCase {
    const char* name;
    // Average RSSI in steps of 1/128, so 50 * 128 stands for 50.
    int32_t avg_x128;
    uint32_t flags;
    bool strong;
};

class Kr7300WowStrongSignal : public Kr7300Wow, public ::testing::WithParamInterface<RssiCase> {};

// The average is rounded to the nearest whole number and must be greater than the threshold. 40 *
// 128 + 64 rounds to 41 and counts as strong, while one step less rounds to 40 and doesn't.
TEST_P(Kr7300WowStrongSignal, GainsFollowTheRoundedBeaconRssi)
{
    const RssiCase& c = GetParam();
    chip(0x280, 2, c.flags);
    // The low byte is the RSSI threshold, 40.
    kh()->kh_config.kc_common.kc_strong_rssi = 0x80000000u | (5u << 8) | 40u;
    // The average as the device layer hands it in: with a noise-immunity poll.
    kel_hal_node_stats stats{};
    stats.ns_rssi[0] = c.avg_x128;
    // Goes through the poll because arming has no argument for the signal level and uses the
    // average seen last.
    kh()->kh_ani_kr_poll(kh(), &stats, nullptr);
    log_registers();
    kr7300_wow_enable(kh(), KR7300_WOW_EV_MAGIC, 0, false, true);
    const bool g2 = (c.flags & CHANNEL_2GHZ) != 0;
    if (c.strong) {
        EXPECT_EQ(writes_to(0xA28C), (std::vector<uint32_t>{g2 ? 0x55555u : 0x88888u}));
        EXPECT_FALSE(wrote(0x9E44));
    } else {
        // Below the threshold a different set of registers is programmed, and 0xA28C must be left
        // alone. The band decides which pair of gain registers is used.
        EXPECT_FALSE(wrote(0xA28C));
        EXPECT_EQ((peek(0x9E44) >> 16) & 0xFF, 0x1Fu);
        EXPECT_EQ(peek(g2 ? 0xA094 : 0xB08C), g2 ? 0x1D1D1F1Fu : 0x1C1E1F1Fu);
        EXPECT_EQ(peek(g2 ? 0xA080 : 0xB088), 0x1F1F1F1Fu);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300WowStrongSignal,
                         ::testing::Values(RssiCase{"Above2g", 50 * 128, CHANNEL_G, true},
                                           RssiCase{"HalfRoundsUpAbove", 40 * 128 + 64, CHANNEL_A, true},
                                           RssiCase{"JustBelowHalfStays", 40 * 128 + 63, CHANNEL_A, false},
                                           RssiCase{"AtThreshold2g", 40 * 128, CHANNEL_G, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kr7300_test
