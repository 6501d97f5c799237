// kr7300 network-list offload against the simulated chip's offload engine:
// the records it takes through the MAC memory window, their contents, the
// window kept across a download, the profile, the feature switches and the
// PAPRD switch.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_nlo.h"
#include "hal/kr7300/kr7300_wow.h"
#include "sim/kr7300/kr7300_wow_engine.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace kr7300_test {
namespace {

// Runs the kr7300 network-list offload against a simulated engine that collects the records the
// driver hands over. chip() builds the MAC and the engine and sets a configuration with the
// network list on; a test then adjusts the handle, stores a profile with kr7300_nlo_prep() where
// it needs one, and calls kr7300_nlo_offload_info() to send the records in order. Results come
// from the engine's record list, the registers and the captured prints. The wake feature
// operations, the PAPRD switch and the target power reduction are checked separately, the
// reduction on a bare image without a chip.
class Kr7300Nlo : public Kr7300Test {
protected:
    // The old engine is dropped before make_mac() because it was built on the previous chip. The
    // version goes into the top byte of swwow_version, and the handshake timeout of 5 reappears as
    // the time unit of the records. Each call sets halNlo back to 1, so a test must change it
    // afterwards.
    void chip(uint32_t mac, uint32_t rev, uint32_t feature = 0, uint32_t version = 0)
    {
        engine_.reset();
        make_mac(mac, rev);
        engine_ = std::make_unique<sim::Kr7300WowEngine>(Kr7300Test::chip());
        kh()->kh_config.halNlo = 1;
        kh()->kh_config.kc_common.kc_wow_feature = feature;
        kh()->kh_config.kc_common.kc_wow_handshake_timeout = 5;
        kr_->kh_wow.swwow_version = version << 24;
        capture_prints();
    }
    // Members are destroyed only after TearDown, so the engine has to go here, before the base
    // class runs its own.
    void TearDown() override
    {
        engine_.reset();
        Kr7300Test::TearDown();
    }
    // The chip() of this class hides the base accessor of the same name, hence the qualified call.
    uint32_t peek(uint32_t reg) { return Kr7300Test::chip().bus().peek(reg); }
    void poke(uint32_t reg, uint32_t v) { Kr7300Test::chip().bus().poke(reg, v); }
    const std::vector<sim::OffloadRecord>& records() { return engine_->records(); }
    // Bytes count from the low end of each word: offset 5 is bits 8 to 15 of word 1. at() throws
    // if the record is shorter than expected.
    static uint8_t byte(const sim::OffloadRecord& r, uint32_t off) { return (uint8_t)(r.words.at(off / 4) >> (8 * (off % 4))); }
    static uint32_t word(const sim::OffloadRecord& r, uint32_t off) { return r.words.at(off / 4); }

    std::unique_ptr<sim::Kr7300WowEngine> engine_;
};

struct CountCase {
    const char* name;
    uint32_t mac, rev, feature, version;
    std::vector<uint32_t> lengths;
};

class Kr7300NloCount : public Kr7300Nlo, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Kr7300NloCount, RecordsAndTheirLengthsFollowTheChip)
{
    const CountCase& c = GetParam();
    chip(c.mac, c.rev, c.feature, c.version);
    // Record 3 is one leading word plus the profile, so 96 bytes give the expected length of 100.
    std::vector<uint8_t> profile(96, 0x77);
    ASSERT_EQ(kr7300_nlo_prep(kh(), profile.data(), (uint32_t)profile.size()), 0u);
    kr7300_nlo_offload_info(kh());
    // Must be fatal, because the loop indexes c.lengths by the number of records received.
    ASSERT_EQ(records().size(), c.lengths.size());
    for (uint32_t i = 0; i < records().size(); i++) {
        const sim::OffloadRecord& r = records()[i];
        EXPECT_EQ(r.id, i + 1);
        EXPECT_EQ(r.length, c.lengths[i]) << "record " << i + 1;
        EXPECT_EQ(r.data_offset, 0x440u);
        EXPECT_EQ(r.time_unit, 5u);
    }
    EXPECT_EQ(engine_->starts(), 1u) << "the engine is started once, with record 1";
}

// Record 6 with its 876 bytes is expected only in the two rows that combine feature word 1 with
// version 2; the rows with version 1 or 3 stop at five.
INSTANTIATE_TEST_SUITE_P(
    Cases, Kr7300NloCount,
    ::testing::Values(CountCase{"Tesselin10FiveEvenAtVersion3", 0x2C0, 1, 1, 3, {1444, 2740, 100, 56, 160}},
                      CountCase{"Morvath21SixWithSoftwarePatterns", 0x280, 3, 1, 2, {1444, 2740, 100, 56, 160, 876}},
                      CountCase{"Morvath21Version1", 0x280, 3, 1, 1, {1444, 2740, 100, 56, 160}},
                      CountCase{"Tesselin11WithoutOffloadMode", 0x2C0, 2, 0, 3, {1444, 2740, 100, 56, 160}},
                      CountCase{"Tesselin11Version2", 0x2C0, 2, 1, 2, {1444, 2740, 100, 56, 160, 876}}),
    [](const auto& info) { return std::string(info.param.name); });

// At first the network list is on and the MAC value 0x240 alone prevents the download. Then the
// MAC fits, but halNlo = 8 has none of bits 0 to 2 set. The last call keeps halNlo at 8, so the
// pattern flag must be what starts it.
TEST_F(Kr7300Nlo, NothingOnOtherChipsOrWithoutNetworkListOrPatterns)
{
    chip(0x240, 1);
    log_registers();
    kr7300_nlo_offload_info(kh());
    EXPECT_TRUE(writes().empty());
    chip(0x280, 3);
    kh()->kh_config.halNlo = 8;   // only bits 0-2 count
    log_registers();
    kr7300_nlo_offload_info(kh());
    EXPECT_TRUE(writes().empty());
    kr_->kh_wow.flags = KR7300_WOW_FLAG_SW_PATTERNS;
    kr7300_nlo_offload_info(kh());
    EXPECT_EQ(records().size(), 5u) << "software patterns alone start it";
}

// Fills the handle and checks where each piece lands in record 1. The offsets are fixed, so a
// field inserted in the middle would shift all that follow.
TEST_F(Kr7300Nlo, InformationRecordCarriesTheHandleSnapshot)
{
    chip(0x280, 3);
    kh()->kh_power_limit = 40;
    kh()->kh_max_power_level = 36;
    kh()->kh_tp_scale = 2;
    kh()->kh_current_rd = 0x3A;
    kh()->kh_config.kc_common.kc_fast_clock = 1;
    kel_hal_chan_entry* c = add_channel(5180, CHANNEL_A | CHANNEL_HT20);
    c->max_reg_tx_power = 23;
    c->priv_flags = 0x5;
    c->ctl = 0x10;
    kh()->kh_curchan = c;
    kr_->kh_ini_mode_index = 2;
    kr_->kh_hw_beacon_rssi_threshold = 30;
    kr_->kh_misc_mode = 0x4;
    kr_->kh_rx_sel_evm_off = 1;
    kr_->kh_slot_time = 9;
    kr_->kh_ack_timeout = 64;
    kr_->kh_ext_prot_spacing = 1;
    kr_->kh_tx_chainmask = 7;
    kr_->kh_rx_chainmask = 3;
    kr_->kh_cal_tx_chainmask = 5;
    kr_->kh_cal_rx_chainmask = 1;
    kr_->kh_rtc_reset_done = 1;
    kr_->kh_wa_saved = 0x0040073E;
    kr_->kh_clk_25mhz = 1;
    // Steps of 7, wrapping at 256, make neighbouring bytes differ so that a copy shifted by one is
    // noticed; byte 500 holds 3500 mod 256 = 172.
    for (uint32_t i = 0; i < KR7300_IMAGE_SIZE; i++)
        kr_->kh_image.bytes[i] = (uint8_t)(i * 7);
    /* Two INI arrays of the first group and one of the second. */
    const uint32_t soc_post[2 * 2] = {0x7010, 0x1, 0x7014, 0x2};
    const uint32_t tx_gain[1 * 5] = {0xA410, 1, 2, 3, 4};
    const uint32_t cck[1 * 3] = {0xA22C, 0xAA, 0xBB};
    // Emptying the set gives the arrays not filled below zero rows and columns, which their
    // summaries must show. soc_post is array 1, tx_gain array 6 and cck_filter array 8.
    kr_->kh_ini = kr7300_ini_set{};
    kr_->kh_ini.soc_post = {soc_post, 2, 2};
    kr_->kh_ini.tx_gain = {tx_gain, 1, 5};
    kr_->kh_ini.cck_filter = {cck, 1, 3};
    kr7300_nlo_prep(kh(), nullptr, 0);
    kr7300_nlo_offload_info(kh());
    ASSERT_GE(records().size(), 5u);
    const sim::OffloadRecord& r = records()[0];

    EXPECT_EQ(word(r, 0), 0x280u);
    EXPECT_EQ(word(r, 4), 3u);
    EXPECT_EQ(word(r, 12), 1u);
    EXPECT_EQ(word(r, 20), (36u << 16) | 40u);
    EXPECT_EQ(word(r, 24), 2u);
    EXPECT_EQ(word(r, 32) & 0xFFFF, 0x3Au);
    EXPECT_EQ(word(r, 40), CHANNEL_A | CHANNEL_HT20);
    // The frequency fills the upper half, then come one byte of private flags and one of power:
    // 5180, 5 and 23 pack to 0x143C0517.
    EXPECT_EQ(word(r, 44), (5180u << 16) | (0x5u << 8) | 23u);
    EXPECT_EQ(word(r, 48), 0x10u);
    // The image takes bytes 52 to 1139 of the record, so index 1087 is its last byte and the next
    // field starts at 1140.
    for (uint32_t i : {0u, 1u, 500u, 1087u})
        EXPECT_EQ(byte(r, 52 + i), (uint8_t)(i * 7)) << "image byte " << i;
    EXPECT_EQ(word(r, 1140), 0u);
    EXPECT_EQ(word(r, 1144), 2u);
    EXPECT_EQ(word(r, 1148), 30u);
    EXPECT_EQ(word(r, 1152), 4u);
    EXPECT_EQ(word(r, 1156), 1u);
    EXPECT_EQ(word(r, 1160), 9u);
    EXPECT_EQ(word(r, 1164), 64u);
    EXPECT_EQ(word(r, 1168), 1u);
    EXPECT_EQ(byte(r, 1172), 7);
    EXPECT_EQ(byte(r, 1173), 3);
    EXPECT_EQ(byte(r, 1174), 5);
    EXPECT_EQ(byte(r, 1175), 1);
    EXPECT_EQ(word(r, 1176), 1u);
    /* Summaries in the order 7, 6, 8, 5, 2, 3, 4, 1: {0, rows, columns}. */
    const struct {
        uint32_t off, rows, cols;
    } sums[] = {{1180, 0, 0}, {1192, 1, 5}, {1204, 1, 3}, {1216, 0, 0},
                {1228, 0, 0}, {1240, 0, 0}, {1252, 0, 0}, {1264, 2, 2}};
    // Eight summaries of 12 bytes run from 1180 to 1275, right up to the kh_wa_saved word at 1276.
    // The first word of each must be 0.
    for (const auto& s : sums) {
        EXPECT_EQ(word(r, s.off), 0u);
        EXPECT_EQ(word(r, s.off + 4), s.rows) << "summary at " << s.off;
        EXPECT_EQ(word(r, s.off + 8), s.cols) << "summary at " << s.off;
    }
    EXPECT_EQ(word(r, 1276), 0x0040073Eu);
    EXPECT_EQ(word(r, 1280), 0x0101u) << "25 MHz byte, then 1";

    /* Record 2: INI arrays 1 then 6, one after the other. */
    const sim::OffloadRecord& ini = records()[1];
    // The four cells of array 1 and the five of array 6 follow each other with no header or gap;
    // the tenth word is already filler and must be 0.
    const std::vector<uint32_t> cells = {0x7010, 0x1, 0x7014, 0x2, 0xA410, 1, 2, 3, 4, 0};
    EXPECT_EQ(std::vector<uint32_t>(ini.words.begin(), ini.words.begin() + 10), cells);
    /* Record 5: arrays 7 and 8. */
    EXPECT_EQ(std::vector<uint32_t>(records()[4].words.begin(), records()[4].words.begin() + 4),
              (std::vector<uint32_t>{0xA22C, 0xAA, 0xBB, 0}));
}

TEST_F(Kr7300Nlo, RateRecordAndProfileRecordAsBuilt)
{
    chip(0x280, 3);
    std::vector<uint8_t> profile(12);
    // Consecutive values expose any misplaced byte. Packed low byte first, the first four become
    // 0xA3A2A1A0.
    for (uint32_t i = 0; i < profile.size(); i++)
        profile[i] = (uint8_t)(0xA0 + i);
    kr7300_nlo_prep(kh(), profile.data(), 12);
    kr7300_nlo_offload_info(kh());
    ASSERT_GE(records().size(), 4u);
    EXPECT_EQ(records()[2].words, (std::vector<uint32_t>{0x40207, 0xA3A2A1A0, 0, 0xABAAA9A8}))
        << "the word, the profile, profile bytes 4-7 cleared";
    // Only 42 values are listed and the language sets the other 14 to 0, so the loop also checks
    // the zero padding up to byte 55.
    const uint8_t rates[56] = {11,   16,   0,    0,    0x01, 0x08, 0x02, 0x04, 0x0B, 0x16, 0x0C, 0x12, 0x18, 0x24,
                               0x32, 0x04, 0x30, 0x48, 0x60, 0x6C, 0,    0,    0,    0,    0,    0,    0,    0,
                               11,   10,   0,    0,    0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    for (uint32_t i = 0; i < 56; i++)
        EXPECT_EQ(byte(records()[3], i), rates[i]) << "rate byte " << i;
}

TEST_F(Kr7300Nlo, WindowIsRestoredAfterACompleteDownload)
{
    chip(0x2C0, 2, 1, 2);
    // Marks all 960 words from 0xF100 to 0xFFFC, so that restored words can be told from
    // overwritten ones.
    for (uint32_t i = 0; i < 960; i++)
        poke(0xF100 + 4 * i, 0xBEEF0000 + i);
    kr7300_nlo_offload_info(kh());
    ASSERT_EQ(records().size(), 6u);
    // Covers the words up to 0xFCF8. The two at 0xFFF8 and 0xFFFC, which carry the record number,
    // length and offset, must end at 0 instead of their old marks.
    for (uint32_t i = 0; i < 767; i++)
        ASSERT_EQ(peek(0xF100 + 4 * i), 0xBEEF0000 + i) << "word " << i;
    EXPECT_EQ(peek(0xFFFC), 0u);
    EXPECT_EQ(peek(0xFFF8), 0u);
}

// The engine takes record 3 but never answers it. The driver must then stop without sending record
// 4 and without putting the old window contents back.
TEST_F(Kr7300Nlo, UnacknowledgedRecordEndsTheDownloadAndLeavesTheWindow)
{
    chip(0x280, 3);
    engine_->set_silent_from_record(3);
    for (uint32_t i = 0; i < 960; i++)
        poke(0xF100 + 4 * i, 0xBEEF0000 + i);
    kr7300_nlo_prep(kh(), std::vector<uint8_t>(20, 1).data(), 20);
    kr7300_nlo_offload_info(kh());
    EXPECT_EQ(records().size(), 3u);
    EXPECT_EQ(peek(0xF100), 0x40207u) << "record 3 is still in the window";
    // The length is in the upper half and the offset in the lower: 20 profile bytes plus the
    // leading word make 24.
    EXPECT_EQ(peek(0xFFFC), (24u << 16) | 0x440);
    EXPECT_EQ(peek(0xFFF8) >> 24, 3u);
    EXPECT_TRUE(printed("CFG[3] - NLO offload handshake failed"));
}

TEST_F(Kr7300Nlo, BusyEngineEndsTheDownloadBeforeTheFirstRecordIsTaken)
{
    chip(0x280, 3);
    // Far more busy reads than the driver waits for, so its wait runs out before record 1 is
    // handed over.
    engine_->set_busy_reads(1000000);
    kr7300_nlo_offload_info(kh());
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(engine_->starts(), 0u);
    EXPECT_TRUE(printed("NLO offload handshake failed. val=0x00000100"));
}

struct OversizeCase {
    const char* name;
    uint32_t tx_gain_rows;   // rows of 5 columns in array 6
    uint32_t cck_rows;       // rows of 3 columns in array 8
    bool refused;
};

class Kr7300NloOversize : public Kr7300Nlo, public ::testing::WithParamInterface<OversizeCase> {};

// All sizes must be checked before the first record goes out: array 8 belongs to record 5, yet
// when it is too large there may be no write at all.
TEST_P(Kr7300NloOversize, InitialisationArraysLargerThanTheirRecordRefuseTheDownload)
{
    const OversizeCase& c = GetParam();
    chip(0x280, 3);
    std::vector<uint32_t> tx_gain(c.tx_gain_rows * 5, 0x11), cck(c.cck_rows * 3, 0x22);
    kr_->kh_ini = kr7300_ini_set{};
    kr_->kh_ini.tx_gain = {tx_gain.data(), c.tx_gain_rows, 5};
    kr_->kh_ini.cck_filter = {cck.data(), c.cck_rows, 3};
    poke(0xF100, 0x5A5A5A5A);
    // The log starts after the poke above, so that only writes by the driver can fail the check.
    log_registers();
    kr7300_nlo_offload_info(kh());
    EXPECT_EQ(records().empty(), c.refused);
    if (c.refused) {
        EXPECT_TRUE(writes().empty()) << "like an engine that never answered: nothing handed over";
        EXPECT_TRUE(printed("> max("));
    }
}

// Record 2 holds 2740 bytes: 137 rows of 5 words fit exactly, 138 would need 2760. Record 5 holds
// 160 bytes: 13 rows of 3 words take 156, 14 would need 168.
INSTANTIATE_TEST_SUITE_P(Cases, Kr7300NloOversize,
                         ::testing::Values(OversizeCase{"Record2Full", 137, 13, false},
                                           OversizeCase{"Record2Over", 138, 0, true},
                                           OversizeCase{"Record5Over", 0, 14, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kr7300Nlo, ProfileLimitAndNoProfileClearsTheOffloadArea)
{
    chip(0x280, 3);
    // Large enough for both calls. 1164 bytes plus the leading word fill the 1168-byte buffer
    // exactly; one byte more is refused with 1.
    std::vector<uint8_t> big(1165, 0x42);
    EXPECT_EQ(kr7300_nlo_prep(kh(), big.data(), 1164), 0u);
    EXPECT_EQ(kr_->kh_nlo.profile_len, 1168u);
    EXPECT_EQ(kr7300_nlo_prep(kh(), big.data(), 1165), 1u);
    EXPECT_EQ(kr_->kh_nlo.profile_len, 1168u) << "a refused profile changes nothing";
    EXPECT_TRUE(printed("ahp buffer size =1168 is smaller than input size=1165"));

    // Without a profile, the words at 0xED10 and 0xEED4 are cleared. 0xEED8 lies just past the
    // area and must survive, which pins down where the clearing ends.
    poke(0xED10, 7);
    poke(0xEED4, 7);
    poke(0xEED8, 7);
    EXPECT_EQ(kr7300_nlo_prep(kh(), nullptr, 0), 0u);
    EXPECT_EQ(peek(0xED10), 0u);
    EXPECT_EQ(peek(0xEED4), 0u);
    EXPECT_EQ(peek(0xEED8), 7u);

    chip(0x280, 2);
    poke(0xED10, 7);
    kr7300_nlo_prep(kh(), nullptr, 0);
    EXPECT_EQ(peek(0xED10), 7u) << "only offload-capable chips";
}

// ops holds pairs of operation and value, applied in order to a feature word that begins as start.
struct FeatureCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> ops;
    uint32_t start, result;
};

class Kr7300WowFeature : public Kr7300Nlo, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(Kr7300WowFeature, OperationsAddBitsOrRestoreTheFirstWord)
{
    const FeatureCase& c = GetParam();
    chip(0x280, 3, c.start);
    for (const auto& [op, v] : c.ops)
        kr7300_wow_set_feature(kh(), op, v);
    EXPECT_EQ(kh()->kh_config.kc_common.kc_wow_feature, c.result);
}

constexpr uint32_t B10 = 1u << 10, B23 = 1u << 23, B28 = 1u << 28;
// Operations 2 and 3 change nothing until operation 1 follows, as the row without it shows. Bit 10
// stays out when operation 4 was given, and operations 3 and 4 without 2 even remove a bit 23 that
// was set before. The last row runs operation 1 twice: operation 5 must bring back the word saved
// the first time, 0x3, not the extended one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Kr7300WowFeature,
    ::testing::Values(FeatureCase{"NloAlone", {{1, 1}}, 0x1, 0x1},
                      FeatureCase{"NloAndSecond", {{2, 1}, {1, 1}}, 0x1, 0x1 | B10 | B23 | B28},
                      FeatureCase{"SecondWithApKeepsMacSleep", {{2, 1}, {4, 1}, {1, 1}}, 0, B23 | B28},
                      FeatureCase{"SecondAndWowWithoutAp", {{2, 1}, {3, 1}, {1, 1}}, 0, B10 | B23 | B28},
                      FeatureCase{"WowWithoutSecond", {{3, 1}, {4, 1}, {1, 1}}, B23, B28},
                      FeatureCase{"WowWithoutSecondOrAp", {{3, 1}, {1, 1}}, 0, B10 | B23 | B28},
                      FeatureCase{"NoNloNoChange", {{2, 1}, {3, 1}}, 0x5, 0x5},
                      FeatureCase{"RestoreTheFirstSavedWord", {{2, 1}, {1, 1}, {1, 1}, {5, 0}}, 0x3, 0x3}),
    [](const auto& info) { return std::string(info.param.name); });

struct PaprdCase {
    uint8_t chainmask;
    bool reg98f0, rega8f0, regb8f0;
};

class Kr7300NloPaprd : public Kr7300Nlo, public ::testing::WithParamInterface<PaprdCase> {};

TEST_P(Kr7300NloPaprd, PerChainSwitchFollowsTheTransmitChains)
{
    chip(0x280, 3);
    // The switch depends on bit 5 of this image byte; the end of the test clears it and expects no
    // write.
    kr_->kh_image.bytes[kr7300_image_layout::feature_flags] |= 1u << 5;
    kr_->kh_tx_chainmask = GetParam().chainmask;
    log_registers();
    kr7300_NLO_ctrl_PAPRD(kh(), 1);
    EXPECT_EQ(peek(0x98F0) & 1, GetParam().reg98f0 ? 1u : 0u);
    EXPECT_EQ(peek(0xA8F0) & 1, GetParam().rega8f0 ? 1u : 0u);
    EXPECT_EQ(peek(0xB8F0) & 1, GetParam().regb8f0 ? 1u : 0u);
    // Switching off must leave bit 0 clear in all three registers, whatever the chain mask.
    kr7300_NLO_ctrl_PAPRD(kh(), 0);
    EXPECT_EQ((peek(0x98F0) | peek(0xA8F0) | peek(0xB8F0)) & 1, 0u);

    kr_->kh_image.bytes[kr7300_image_layout::feature_flags] &= ~(1u << 5);
    // Starts a fresh log, because the writes of the two calls above would fail the check below.
    log_registers();
    kr7300_NLO_ctrl_PAPRD(kh(), 1);
    EXPECT_TRUE(writes().empty()) << "PAPRD off in the image";
}

// The registers do not map one to one to mask bits: mask 2 expects bit 0 in both 0x98F0 and
// 0xA8F0, mask 4 in 0xB8F0 alone.
INSTANTIATE_TEST_SUITE_P(Cases, Kr7300NloPaprd,
                         ::testing::Values(PaprdCase{1, true, false, false}, PaprdCase{2, true, true, false},
                                           PaprdCase{4, false, false, true}, PaprdCase{7, true, true, true}));

// A column outside its table would hit a target of another row. Kind 0 has 4 columns per row,
// kinds 1 and 2 have 14.
TEST(Kr7300NloReduction, PlaceholderTableHasThirteenEntriesWithinTheTargetTables)
{
    for (const kr7300_nlo_reduction& r : kr7300_nlo_reduction_table) {
        EXPECT_LE(r.kind, 2);
        EXPECT_LT(r.column, r.kind == 0 ? 4 : 14);
    }
    EXPECT_EQ(sizeof kr7300_nlo_reduction_table / sizeof kr7300_nlo_reduction_table[0], 13u);
}

// Uses a table of its own, so the built-in entries can change without affecting it. Entry {1, 3,
// 2} takes 2 x 2 = 4 off column 3, turning 30 into 26 in both bands.
TEST(Kr7300NloReduction, NonZeroTargetsOfTheColumnDropByTwiceTheReductionInBothBands)
{
    namespace L = kr7300_image_layout;
    std::vector<uint8_t> image(KR7300_IMAGE_SIZE, 0);
    for (uint32_t bin = 0; bin < 8; bin++)
        for (uint32_t col = 0; col < 14; col++)
            image[L::target_5g_ht20 + bin * 14 + col] = 30;
    for (uint32_t bin = 0; bin < 3; bin++)
        for (uint32_t col = 0; col < 14; col++)
            image[L::target_2g_ht20 + bin * 14 + col] = 30;
    image[L::target_5g_ht20 + 2 * 14 + 3] = 0;    // an empty target stays empty
    image[L::target_2g_ht20 + 1 * 14 + 3] = 3;    // below the reduction: 0, not a wrap
    image[L::target_2g + 4 + 3] = 30;             // legacy table: another kind
    // Only the first entry may have an effect. Kind 7 is outside the range 0 to 2, and column 9
    // does not exist in the 4-column rows of kind 0.
    const kr7300_nlo_reduction table[] = {{1, 3, 2}, {7, 0, 2}, {0, 9, 2}};
    kr7300_nlo_reduce_targets_with(image.data(), table, 3);
    for (uint32_t bin = 0; bin < 8; bin++)
        EXPECT_EQ(image[L::target_5g_ht20 + bin * 14 + 3], bin == 2 ? 0 : 26) << "5 GHz bin " << bin;
    EXPECT_EQ(image[L::target_2g_ht20 + 0 * 14 + 3], 26);
    EXPECT_EQ(image[L::target_2g_ht20 + 1 * 14 + 3], 0);
    EXPECT_EQ(image[L::target_2g_ht20 + 2 * 14 + 3], 26);
    EXPECT_EQ(image[L::target_5g_ht20 + 4], 30) << "other columns untouched";
    // This is row 1, column 3 of the legacy table: the same column number as the active entry, but
    // in a table of another kind.
    EXPECT_EQ(image[L::target_2g + 4 + 3], 30) << "other kinds untouched";
}

}  // namespace
}  // namespace kr7300_test
