// kr7300 capture records: receive status words as a table of cases into the
// radiotap-style record and the PPI fields, with the chain compaction, the
// bit-18 frame, a missing current channel and the PHY error byte; the PPI
// fields in a capture file decoded by tshark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hal/kel_hal_txtime.h"
#include "hal/kr7300/kr7300_capture.h"
#include "hal/kr7300/kr7300_recv.h"
#include "sim/air/pcap_writer.h"
#include "tests/support/tshark.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// The bytes are joined low byte first, so a field reads the same whatever the host's byte order or
// the field's alignment. u32 builds on this for the four-byte fields.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) { return u16(p) | (static_cast<uint32_t>(u16(p + 2)) << 16); }

// Base of the capture tests. SetUp builds a default chip, a test sets the chain mask, channel or
// TSF it needs, and fill() turns one hand-made status into rt_, whose bytes the test then reads by
// offset.
class Kr7300Capture : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
    }
    void fill(const kr7300_rx_status& st, kel_hal_ppi_record* ppi = nullptr)
    {
        // The record starts as 0xEE, so an expected zero shows that the field was written, and a
        // field left out shows up as 0xEE.
        memset(rt_.bytes, 0xEE, sizeof rt_.bytes);
        kr7300_fill_radiotap_hdr(kh(), &rt_, ppi, nullptr, reinterpret_cast<const kel_rx_status*>(&st));
    }
    kel_hal_radiotap_record rt_;
};

/* Words 1 (rate, control RSSI), 5 (combined, extension RSSI) and 6-8 (EVM). */
kr7300_rx_status status(uint32_t w11, uint32_t w4 = 0, uint32_t w2 = 0)
{
    kr7300_rx_status st{};
    // The low three bytes belong to chains 0, 1 and 2 from the lowest up: control RSSI 0x10, 0x20,
    // 0x30 here and extension RSSI 0x11, 0x22, 0x33 in word 5. Distinct values let a test tell
    // which chain a byte came from.
    st.w[1] = 0x8C000000 | 0x302010;
    st.w[2] = w2;
    st.w[4] = w4;
    st.w[5] = 0x2A000000 | 0x332211;
    st.w[6] = 0x1111;
    st.w[7] = 0x2222;
    st.w[8] = 0x3333;
    st.w[11] = w11;
    return st;
}

TEST_F(Kr7300Capture, StatusWordsBecomeRecordFields)
{
    struct Case {
        const char* what;
        // Inputs first, expected record fields after. The order matters, because the table below
        // fills the members by position.
        uint32_t w11, w4, w2;
        uint8_t flags;
        uint16_t rx_flags;
        uint8_t mcs_flags;
        uint8_t phy_err;
    };
    const Case cases[] = {
        {"plain", 0, 0, 0, 0, 0, 0, 0},
        {"CRC error", 1u << 2, 0, 0, 0x40, 0x0001, 0, 0},
        {"half GI, 40 MHz, bit 2, bit 3", 0, 0xF, 0, 0, 0x0002 | 0x0004 | 0x0008 | 0x2000, 0x05, 0},
        {"aggregate, more aggregate, more", (1u << 17) | (1u << 16), 0, 1u << 12, 0, 0x0010 | 0x0020 | 0x0040, 0, 0},
        {"PHY error 0x1A", (1u << 4) | (0x1Au << 8), 0, 0, 0, 0x0200, 0, 0x1A},
        {"code without the PHY error bit", 0x1Au << 8, 0, 0, 0, 0, 0, 0},
        {"decrypt, bits 6, 29", (1u << 3) | (1u << 6) | (1u << 29), 0, 0, 0, 0x0400 | 0x0080 | 0x0800, 0, 0},
    };
    kel_hal_chan_entry* c = add_channel(5180, CHANNEL_A);
    c->max_reg_tx_power = 23;
    kh()->kh_curchan = c;
    kr_->kh_rx_chainmask = 7;
    for (const Case& cs : cases) {
        // Bits 14 and up of word 2 carry 9 in each case and must come back in byte 60, whatever
        // the other bits of that word say.
        fill(status(cs.w11, cs.w4, cs.w2 | (9u << 14)));
        const uint8_t* r = rt_.bytes;
        EXPECT_EQ(r[8], cs.flags) << cs.what;
        EXPECT_EQ(r[9], 0x8C) << cs.what;
        EXPECT_EQ(u16(r + 10), 5180) << cs.what;
        EXPECT_EQ(r[15], 0x2A) << cs.what;
        EXPECT_EQ(u16(r + 16), cs.rx_flags) << cs.what;
        EXPECT_EQ(u32(r + 20), CHANNEL_A) << cs.what;
        EXPECT_EQ(u16(r + 24), 5180) << cs.what;
        EXPECT_EQ(r[26], 36) << cs.what;
        EXPECT_EQ(r[27], 23) << cs.what;
        EXPECT_EQ(r[29], cs.mcs_flags) << cs.what;
        EXPECT_EQ(r[31], 0x0A);
        EXPECT_EQ(r[32], 0x4B);
        EXPECT_EQ(r[33], 0x45);
        EXPECT_EQ(r[35], 28);
        EXPECT_EQ(r[60], 9) << cs.what;
        EXPECT_EQ(r[61], cs.phy_err) << cs.what;
    }
}

TEST_F(Kr7300Capture, PresentChainsMoveDownInChainOrder)
{
    struct Case {
        uint8_t mask;
        // When this is nonzero the EVM words must stay in their slots while the RSSI bytes still
        // move, and bit 12 of the receive flags must be set.
        uint32_t evm_off;
        uint8_t ctl[3], ext[3];
        uint32_t evm[3];
        uint16_t chains;
    };
    // Moving copies a value down and leaves the source slot as it was. Mask 5 has chains 0 and 2,
    // so chain 2's 0x30 lands in slot 1 and also stays in slot 2. Mask 4 puts 0x30 in slot 0 and
    // leaves 0x20 and 0x30 behind it. The chain count tells a reader how many slots to believe.
    const Case cases[] = {
        {7, 0, {0x10, 0x20, 0x30}, {0x11, 0x22, 0x33}, {0x1111, 0x2222, 0x3333}, 3},
        {5, 0, {0x10, 0x30, 0x30}, {0x11, 0x33, 0x33}, {0x1111, 0x3333, 0x3333}, 2},
        {4, 0, {0x30, 0x20, 0x30}, {0x33, 0x22, 0x33}, {0x3333, 0x2222, 0x3333}, 1},
        {5, 1, {0x10, 0x30, 0x30}, {0x11, 0x33, 0x33}, {0x1111, 0x2222, 0x3333}, 2},
    };
    for (const Case& c : cases) {
        kr_->kh_rx_chainmask = c.mask;
        kr_->kh_rx_sel_evm_off = c.evm_off;
        fill(status(0));
        const uint8_t* r = rt_.bytes;
        EXPECT_EQ(u16(r + 40), c.chains);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(r[42 + i], c.ctl[i]) << int(c.mask) << " " << i;
            EXPECT_EQ(r[45 + i], c.ext[i]) << int(c.mask) << " " << i;
            EXPECT_EQ(u32(r + 48 + 4 * i), c.evm[i]) << int(c.mask) << " " << i;
        }
        EXPECT_EQ((u16(r + 16) & 0x1000) != 0, c.evm_off != 0);
    }
}

// The status still holds its usual RSSI and EVM values, so the 128s and zeros must come from bit
// 18 replacing them, not from missing input.
TEST_F(Kr7300Capture, BitEighteenShowsEveryChainAt128AndNoEvm)
{
    kr_->kh_rx_chainmask = 7;
    fill(status(1u << 18));
    for (int i = 42; i < 48; i++)
        EXPECT_EQ(rt_.bytes[i], 128) << i;
    for (int i = 48; i < 60; i++)
        EXPECT_EQ(rt_.bytes[i], 0) << i;
    EXPECT_EQ(u16(rt_.bytes + 16), 0x0100);
}

TEST_F(Kr7300Capture, WithoutACurrentChannelFrequencyFieldsAreZero)
{
    kh()->kh_curchan = nullptr;
    fill(status(0));
    EXPECT_EQ(u16(rt_.bytes + 10), 0);
    EXPECT_EQ(u16(rt_.bytes + 24), 0);
    EXPECT_EQ(u32(rt_.bytes + 20), 0u);
    // The channel number is not fixed at zero. It is whatever the conversion gives for frequency 0
    // and no flags, so the test asks the same function.
    EXPECT_EQ(rt_.bytes[26], static_cast<uint8_t>(kel_hal_freq_to_ieee_chan(kh(), 0, 0)));
    EXPECT_EQ(rt_.bytes[27], 0);
}

TEST_F(Kr7300Capture, PpiFieldsCarryFlagsSignalAndPerChainNoise)
{
    kel_hal_chan_entry* c = add_channel(2437, CHANNEL_G | CHANNEL_HT20);
    kh()->kh_curchan = c;
    uint8_t common[20], mac[12], macphy[48];
    memset(common, 0xEE, sizeof common);
    memset(mac, 0xEE, sizeof mac);
    memset(macphy, 0xEE, sizeof macphy);
    kel_hal_ppi_record ppi{common, mac, macphy};
    // Bit 18 is set here too, yet the PPI checks below expect the RSSI and EVM of the status words
    // unchanged: the replacement made in the radiotap-style record does not reach the PPI fields.
    fill(status((1u << 2) | (1u << 4) | (1u << 17) | (1u << 18), 0x3, 5u << 14), &ppi);
    EXPECT_EQ(u16(common + 8), 0x000C);
    EXPECT_EQ(u16(common + 12), 2437);
    EXPECT_EQ(u16(common + 14), (CHANNEL_G | CHANNEL_HT20) & 0xFFFF);
    // Signal is the combined RSSI over a noise floor of -96 dBm: 0x2A is 42, so 42 - 96 gives -54.
    // The chain signals below follow the same rule, with 0x10 giving -80.
    EXPECT_EQ(static_cast<int8_t>(common[18]), 0x2A - 96);
    EXPECT_EQ(common[19], 0);
    EXPECT_EQ(u32(mac), 0x02u | 0x04 | 0x10 | 0x40);
    EXPECT_EQ(u32(mac + 4), 0u);
    EXPECT_EQ(mac[8], 5);
    EXPECT_EQ(u32(macphy), 0x02u | 0x04 | 0x10 | 0x40);
    EXPECT_EQ(macphy[11], 0x2A);
    EXPECT_EQ(macphy[12], 0x10);
    EXPECT_EQ(macphy[18], 0x33);
    EXPECT_EQ(u16(macphy + 20), 2437);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(static_cast<int8_t>(macphy[24 + 2 * i]), static_cast<int8_t>(0x10 * (i + 1) - 96));
        EXPECT_EQ(static_cast<int8_t>(macphy[25 + 2 * i]), -96);
    }
    EXPECT_EQ(u32(macphy + 36), 0x2222u);
    // The EVM words start at offset 32, so the one at 44 belongs to a fourth chain. The status has
    // three, and the 0xEE filling must be overwritten with zero.
    EXPECT_EQ(u32(macphy + 44), 0u);

    // The two extension buffers may be null. The common field is then still filled, and its flags
    // fall back to 0 without the error bits of the first call.
    kel_hal_ppi_record only_common{common, nullptr, nullptr};
    fill(status(0), &only_common);
    EXPECT_EQ(u16(common + 8), 0);
}

}  // namespace

namespace {

using kel_test::have_tshark;
using kel_test::run_command;

TEST_F(Kr7300Capture, PpiFieldsDecodeInAnOutsideDissector)
{
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    kel_hal_chan_entry* c = add_channel(5200, CHANNEL_A | CHANNEL_HT40PLUS);
    kh()->kh_curchan = c;
    // The value needs more than 32 bits, so a lost or swapped upper half would change the decimal
    // 4886718345 that tshark prints.
    chip().set_tsf(0x123456789ull);
    std::vector<uint8_t> common(KH_PPI_COMMON_LEN), mac(KH_PPI_MAC_EXT_LEN), macphy(KH_PPI_MACPHY_EXT_LEN);
    kel_hal_ppi_record ppi{common.data(), mac.data(), macphy.data()};
    fill(status((1u << 17) | (1u << 16), 0x3, 7u << 14), &ppi);

    const std::string path = "/tmp/kel_ppi_" + std::to_string(getpid()) + ".pcap";
    {
        // The inner block ends the writer's life before tshark opens the same path.
        sim_air::PcapWriter w(path, sim_air::PcapWriter::kLinkTypePpi);
        ASSERT_TRUE(w.ok());
        /* an ACK to 02:00:00:00:00:01 */
        const std::vector<uint8_t> ack = {0xD4, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
        w.write_ppi({{2, common}, {3, mac}, {4, macphy}}, ack, 1000);
    }
    // Error output is merged in, so complaints from tshark itself end up in the text shown when a
    // check fails.
    const std::string out = run_command("tshark -r " + path + " -V 2>&1");
    std::remove(path.c_str());
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info"), std::string::npos) << out;
    // The wanted texts are the decimal or hex form of what fill() was given: 42 is 0x2A, 48 is
    // 0x30, 34 is 0x22, 8738 is 0x2222, and flags 0x36 combine 0x02 and 0x04 from word 4 with 0x10
    // and 0x20 from bits 17 and 16 of word 11.
    for (const char* want :
         {"TSFT: 4886718345", "Channel frequency: 5200", "Channel flags: 0x0140", "dBm antenna signal: -54",
          "MAC flags: 0x00000036", "Num-Delimiters: 7", "RSSI combined: 42", "Antenna 2 control RSSI: 48",
          "Antenna 1 extension RSSI: 34", "Ext. Channel frequency: 5200", "dBm antenna 0 signal: -80",
          "dBm antenna 2 noise: -96", "EVM-1: 8738"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

}  // namespace
