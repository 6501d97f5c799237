// HT elements: the capability body by channel, subtype and radio, the
// supported MCS set by chain masks and ciphers, the operation body's
// protection mode, the wrappings, and the parsers of a peer's elements.
#include <gtest/gtest.h>

#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_ie.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds HT element bodies for the bss node of an access point vap. A test changes the radio, vap
// or node fields and then calls cap(), mcs() or htinfo(), each of which builds a fresh body and
// returns a part of it, so a change shows in the next call. The parser tests run the other way,
// from a body to the node's fields.
class HtIe : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        // Adds up to 0x106E: 40 MHz width (0x02), SM power save disabled (0x0C), short GI at 20
        // and 40 MHz (0x20, 0x40) and DSSS/CCK in 40 MHz (0x1000).
        ic()->ic_htcap = 0x1042 | 0x20 | 0x0C;
        ic()->ic_htflags = IEEE80211_HTF_SHORTGI40 | IEEE80211_HTF_SHORTGI20;
        ic()->ic_tx_chainmask = 3;
        ic()->ic_rx_chainmask = 3;
        ic()->ic_maxampdu = 3;
        ic()->ic_mpdudensity = 6;
        ap = create_vap(IEEE80211_M_HOSTAP);
        ni = ap->iv_bss;
        ni->ni_htcap = IEEE80211_HTCAP_C_CHWIDTH40;
        on(2437, IEEE80211_CHAN_11NG_HT40PLUS);
    }
    // The frequency and the mode flags must both match an entry of the channel table; 2437 MHz,
    // for one, is looked up as HT20 and as HT40 in these tests.
    void on(uint16_t freq, uint32_t flags)
    {
        ap->iv_bsschan = ieee80211_chan_lookup_freq(ic(), freq, flags);
        ASSERT_NE(nullptr, ap->iv_bsschan);
    }
    // The capability word is little-endian: bytes 0x6E, 0x10 read as 0x106E.
    uint16_t cap(uint8_t subtype)
    {
        uint8_t body[IEEE80211_HTCAP_LEN];
        ieee80211_build_htcap_body(ni, body, subtype);
        return (uint16_t)(body[0] | (body[1] << 8));
    }
    // The 16-byte MCS set starts at offset 3, after the two capability bytes and the A-MPDU
    // parameter byte.
    Bytes mcs()
    {
        uint8_t body[IEEE80211_HTCAP_LEN];
        ieee80211_build_htcap_body(ni, body, IEEE80211_FC0_SUBTYPE_BEACON);
        return Bytes(body + 3, body + 19);
    }
    Bytes htinfo()
    {
        uint8_t body[IEEE80211_HTINFO_LEN];
        ieee80211_build_htinfo_body(ni, body);
        return Bytes(body, body + IEEE80211_HTINFO_LEN);
    }
    ieee80211_vap* ap = nullptr;
    ieee80211_node* ni = nullptr;
};

// Bit 12 needs four things together: the option, a 40 MHz node, an HT40 channel and the 2.4 GHz
// band. The first row has them all and each later row takes one away.
TEST_F(HtIe, DsssCckIn40MhzOnlyInBeaconsOnAFortyMegahertzTwoGigahertzChannel)
{
    struct {
        const char* desc;
        uint16_t freq;
        uint32_t flags;
        uint8_t ht40_2g;
        uint16_t node_cap;
        bool beacon_bit12;
    } cases[] = {
        {"2.4 GHz HT40, option on", 2437, IEEE80211_CHAN_11NG_HT40PLUS, 1, IEEE80211_HTCAP_C_CHWIDTH40, true},
        {"option off", 2437, IEEE80211_CHAN_11NG_HT40PLUS, 0, IEEE80211_HTCAP_C_CHWIDTH40, false},
        {"node without 40 MHz", 2437, IEEE80211_CHAN_11NG_HT40PLUS, 1, 0, false},
        {"HT20", 2437, IEEE80211_CHAN_11NG_HT20, 1, IEEE80211_HTCAP_C_CHWIDTH40, false},
        {"5 GHz HT40", 5180, IEEE80211_CHAN_11NA_HT40PLUS, 1, IEEE80211_HTCAP_C_CHWIDTH40, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.desc);
        on(c.freq, c.flags);
        ic()->ic_ht40_2g = c.ht40_2g;
        ni->ni_htcap = c.node_cap;
        EXPECT_EQ(c.beacon_bit12, (cap(IEEE80211_FC0_SUBTYPE_BEACON) & 0x1000) != 0);
        EXPECT_EQ(0, cap(IEEE80211_FC0_SUBTYPE_PROBE_REQ) & 0x1000) << "never in probe requests";
    }
}

TEST_F(HtIe, CapabilityWordFollowsShortGiSmPowerSaveAndIntolerance)
{
    ic()->ic_htcap = 0x0062 | 0x04;   // SM power save dynamic
    ic()->ic_htflags = IEEE80211_HTF_SHORTGI20;
    ap->iv_smps_enabled = 1;
    uint16_t w = cap(IEEE80211_FC0_SUBTYPE_BEACON);
    // The radio offers 0x66 and the mask 0x6E covers width, SM field and both short GI bits. With
    // SHORTGI40 missing from ic_htflags, 0x40 falls out and 0x26 is left.
    EXPECT_EQ(0x0022 | 0x04, w & 0x006E) << "short GI 40 dropped, SM field kept";
    ap->iv_smps_enabled = 0;
    ap->iv_ht40_intolerant = 1;
    w = cap(IEEE80211_FC0_SUBTYPE_BEACON);
    EXPECT_EQ(0x0C, w & 0x0C) << "SM power save off: disabled";
    // 0x4000 is the 40 MHz intolerant bit, which comes from the vap's setting and not from
    // ic_htcap.
    EXPECT_TRUE(w & 0x4000);

    uint8_t body[IEEE80211_HTCAP_LEN];
    ieee80211_build_htcap_body(ni, body, IEEE80211_FC0_SUBTYPE_BEACON);
    // Exponent 3 sits in bits 0-1 and density 6 in bits 2-4, which gives 27. Both values come from
    // SetUp.
    EXPECT_EQ(3 | (6 << 2), body[2]) << "A-MPDU exponent and density";
    EXPECT_EQ(Bytes(7, 0), Bytes(body + 19, body + 26));
}

// The receive chains decide which MCS bytes are filled, one byte of 0xFF per stream, and the
// transmit side shows in byte 12 only when the two counts differ. In the row with mask 7 and a
// limit of 1, the limit cuts the three transmit chains to one stream while receive mask 3 still
// gives two.
TEST_F(HtIe, SupportedMcsSetByChainMasksAndCiphers)
{
    struct {
        const char* desc;
        uint8_t tx, rx, max_streams;
        uint32_t ucast;        // with privacy; 0 none
        uint32_t flags;        // bss channel
        uint8_t wapi_rx;
        Bytes first3;          // bytes 0-2
        // Bit 0 says the transmit set is defined, bit 1 that it differs from the receive set, and
        // bits 2-3 hold the transmit streams minus one. Three transmit and one receive give 1 | 2
        // | (2 << 2) = 0x0B.
        uint8_t byte12;
    } cases[] = {
        {"1 tx, 2 rx", 1, 3, 2, 0, IEEE80211_CHAN_11NG_HT40PLUS, 0, {0xFF, 0xFF, 0}, 0x03},
        {"2x2", 3, 3, 2, 0, IEEE80211_CHAN_11NG_HT40PLUS, 0, {0xFF, 0xFF, 0}, 0x00},
        {"3x3", 7, 7, 3, 0, IEEE80211_CHAN_11NG_HT40PLUS, 0, {0xFF, 0xFF, 0xFF}, 0x00},
        {"3 tx, 1 rx", 7, 1, 3, 0, IEEE80211_CHAN_11NG_HT40PLUS, 0, {0xFF, 0, 0}, 0x0B},
        {"mask 7 with config 1", 7, 3, 1, 0, IEEE80211_CHAN_11NG_HT40PLUS, 0, {0xFF, 0xFF, 0}, 0x03},
        {"WEP on HT20 drops MCS 15", 3, 3, 2, 1u << IEEE80211_CIPHER_WEP, IEEE80211_CHAN_11NG_HT20, 0,
         {0xFF, 0x7F, 0}, 0x00},
        {"TKIP on HT20", 3, 3, 2, 1u << IEEE80211_CIPHER_TKIP, IEEE80211_CHAN_11NG_HT20, 0, {0xFF, 0x7F, 0}, 0},
        {"TKIP on HT40 keeps it", 3, 3, 2, 1u << IEEE80211_CIPHER_TKIP, IEEE80211_CHAN_11NG_HT40PLUS, 0,
         {0xFF, 0xFF, 0}, 0},
        {"WAPI limits the receive streams", 3, 3, 2, 1u << IEEE80211_CIPHER_WPI_SMS4,
         IEEE80211_CHAN_11NG_HT40PLUS, 1, {0xFF, 0, 0}, 0x07},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.desc);
        ic()->ic_tx_chainmask = c.tx;
        ic()->ic_rx_chainmask = c.rx;
        ic()->ic_max_streams = c.max_streams;
        ic()->ic_wapi_rx_streams = c.wapi_rx;
        // The vap is shared by all rows, so a row without ciphers has to clear the privacy flag
        // explicitly.
        ap->iv_flags = c.ucast ? (ap->iv_flags | IEEE80211_F_PRIVACY) : (ap->iv_flags & ~IEEE80211_F_PRIVACY);
        ap->iv_rsn.rsn.rsn_ucastcipherset = c.ucast;
        on(2437, c.flags);
        Bytes m = mcs();
        EXPECT_EQ(c.first3, Bytes(m.begin(), m.begin() + 3));
        EXPECT_EQ(c.byte12, m[12]);
        EXPECT_EQ(Bytes(9, 0), Bytes(m.begin() + 3, m.begin() + 12));
    }
}

// Byte 2 carries the protection mode in bits 0-1, 0x04 for a non-greenfield station and 0x10 for
// non-HT neighbours. With 2 associated and 1 HT station the mode is 3 and 0x10 joins it, giving
// 0x13; with 2 HT stations of which 1 does 40 MHz, the mode is 2. RIFS (0x08 in byte 1) goes away
// in modes 1 and 3.
TEST_F(HtIe, OperatingModeFollowsTheAssociatedStations)
{
    struct {
        const char* desc;
        uint16_t assoc, ht, gf, ht40;
        uint32_t nonht_ap;
        uint8_t byte1_rifs;   // byte 1 & 0x08
        uint16_t op;          // bytes 2-3 & 0x17
    } cases[] = {
        {"no stations", 0, 0, 0, 0, 0, 0x08, 0x0000},
        {"one non-HT station", 2, 1, 1, 1, 0, 0x00, 0x0013},
        {"non-member protection", 1, 1, 1, 1, IEEE80211_FEAT_NONHT_AP, 0x00, 0x0011},
        {"a 20 MHz HT station on a 40 MHz vap", 2, 2, 2, 1, 0, 0x08, 0x0002},
        {"non-greenfield station", 1, 1, 0, 1, 0, 0x08, 0x0004},
    };
    // Forces a 40 MHz vap, which the row with a 20 MHz station needs to reach protection mode 2.
    ap->iv_ht_width_override = 2;
    for (auto& c : cases) {
        SCOPED_TRACE(c.desc);
        ic()->ic_assoc_count = c.assoc;
        ic()->ic_ht_count = c.ht;
        ic()->ic_ht_greenfield_count = c.gf;
        ic()->ic_ht40_count = c.ht40;
        ic()->ic_feature_flags = c.nonht_ap;
        Bytes b = htinfo();
        EXPECT_EQ(6, b[0]) << "primary channel";
        EXPECT_EQ(c.byte1_rifs, b[1] & 0x08);
        EXPECT_EQ(c.op, (b[2] | (b[3] << 8)) & 0x17);
    }
}

// The width override is taken first, then the configured AP mode, and the width manager when both
// are 0. The rows give the lower sources a conflicting answer to prove it: override 1 yields 20
// MHz although mode 11 and the manager ask for 40.
TEST_F(HtIe, WidthAndSecondaryOffsetFromOverridesModeOrTheWidthManager)
{
    struct {
        const char* desc;
        uint8_t width_override, offset_override;
        uint32_t des_mode;
        int cwm_width, cwm_ext;
        // Bits 0-1 are the secondary channel offset, 1 above and 3 below, and bit 2 allows 40 MHz.
        // So 0x05 is 40 MHz above and 0x07 is 40 MHz below.
        uint8_t byte1;   // & 0x07
    } cases[] = {
        {"20 MHz override", 1, 0, 11, 1, 1, 0x00},
        {"40 MHz, offset below", 2, 3, 0, 0, 0, 0x07},
        {"AP mode 11nght40minus", 0, 0, 12, 0, 0, 0x07},
        {"AP mode 11naht40plus", 0, 0, 9, 0, 0, 0x05},
        {"AP 11g mode: 20 MHz", 0, 0, 3, 1, 1, 0x00},
        {"width manager 40, ext -1", 0, 0, 0, 1, -1, 0x07},
        {"width manager 40, ext 1", 0, 0, 0, 1, 1, 0x05},
        {"width manager 20", 0, 0, 0, 0, 1, 0x00},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.desc);
        ap->iv_ht_width_override = c.width_override;
        ap->iv_ht_secoffset_override = c.offset_override;
        ap->iv_des_mode = c.des_mode;
        fake().cwm_width = c.cwm_width;
        fake().cwm_extoffset = c.cwm_ext;
        EXPECT_EQ(c.byte1, htinfo()[1] & 0x07);
    }
}

// A rate with 0x80 set is basic and its low bits are the MCS index, which maps to bit index % 8 of
// byte index / 8. Index 0 gives 0x01 in the first byte; 9 and 15 give 0x02 | 0x80 = 0x82 in the
// second. Index 7 would have added 0x80 to the first byte.
TEST_F(HtIe, BasicMcsSetFromTheNodesBasicHtRates)
{
    ni->ni_htrates.rs_nrates = 4;
    ni->ni_htrates.rs_rates[0] = 0x80 | 0;
    ni->ni_htrates.rs_rates[1] = 7;            // not basic
    ni->ni_htrates.rs_rates[2] = 0x80 | 9;
    ni->ni_htrates.rs_rates[3] = 0x80 | 15;
    Bytes b = htinfo();
    EXPECT_EQ((Bytes{0x01, 0x82}), Bytes(b.begin() + 6, b.begin() + 8));
    EXPECT_EQ(Bytes(14, 0), Bytes(b.begin() + 8, b.end()));
}

// The standard and pre-standard forms put two bytes before the body, 2 + 26 = 28. The vendor form
// adds a three-byte OUI and a type byte, hence 32 in all and a length of 30; its type repeats the
// pre-standard element id, 51 or 52. The operation element follows the same sums with a body of
// 22.
TEST_F(HtIe, WrappingsCarryOneBody)
{
    uint8_t std_ie[64], pre[64], ven[64];
    EXPECT_EQ(std_ie + 28, ieee80211_add_htcap_ie(std_ie, ni, IEEE80211_FC0_SUBTYPE_BEACON));
    EXPECT_EQ(pre + 28, ieee80211_add_htcap_pre_ana(pre, ni, IEEE80211_FC0_SUBTYPE_BEACON));
    EXPECT_EQ(ven + 32, ieee80211_add_htcap_vendor_specific(ven, ni, IEEE80211_FC0_SUBTYPE_BEACON));
    EXPECT_EQ((Bytes{45, 26}), Bytes(std_ie, std_ie + 2));
    EXPECT_EQ((Bytes{51, 26}), Bytes(pre, pre + 2));
    EXPECT_EQ((Bytes{221, 30, 0x00, 0x90, 0x4C, 51}), Bytes(ven, ven + 6));
    EXPECT_EQ(Bytes(std_ie + 2, std_ie + 28), Bytes(ven + 6, ven + 32));

    EXPECT_EQ(std_ie + 24, ieee80211_add_htinfo_ie(std_ie, ni));
    EXPECT_EQ(pre + 24, ieee80211_add_htinfo_pre_ana(pre, ni));
    EXPECT_EQ(ven + 28, ieee80211_add_htinfo_vendor_specific(ven, ni));
    EXPECT_EQ((Bytes{61, 22}), Bytes(std_ie, std_ie + 2));
    EXPECT_EQ((Bytes{52, 22}), Bytes(pre, pre + 2));
    EXPECT_EQ((Bytes{221, 26, 0x00, 0x90, 0x4C, 52}), Bytes(ven, ven + 6));
    EXPECT_EQ(Bytes(pre + 2, pre + 24), Bytes(ven + 6, ven + 28));
}

// The body is seven little-endian 16-bit values, with the trigger interval third: 0x2C, 0x01 is
// 300. The update patches that field in the finished element, so 600 appears as 0x58, 0x02 at
// offset 6.
TEST_F(HtIe, ObssScanParameters)
{
    uint8_t ie[16];
    EXPECT_EQ(ie + 16, ieee80211_add_obss_scan_ie(ie, ni));
    EXPECT_EQ((Bytes{74, 14, 20, 0, 10, 0, 0x2C, 0x01, 200, 0, 20, 0, 5, 0, 25, 0}), Bytes(ie, ie + 16));
    ap->iv_obss_trigger_interval = 600;
    ieee80211_update_obss_trigger_interval(ie, ni);
    EXPECT_EQ((Bytes{0x58, 0x02}), Bytes(ie + 6, ie + 8));
}

TEST_F(HtIe, ParsedCapabilitiesSetTheNodesAggregationAndPowerSave)
{
    // A separate node is parsed into so that the vap's own bss node stays as SetUp left it; the
    // reference is dropped at the end of the test.
    ieee80211_node* peer = ieee80211_alloc_node(&ic()->ic_sta, ap, (const uint8_t*)"\x02\x00\x00\x00\x00\x05");
    ASSERT_NE(nullptr, peer);
    ic()->ic_htflags = IEEE80211_HTF_SHORTGI20;
    // In 0x1F the low two bits are 3, which gives 8192 << 3 = 65536 bytes, and the next three are
    // 7, the 16 microsecond density.
    uint8_t body[IEEE80211_HTCAP_LEN] = {0x62 | 0x04, 0x40, 0x1F};   // dynamic SM PS, intolerant, 0x1F
    ieee80211_parse_htcap(peer, body);
    EXPECT_EQ(65536u, peer->ni_maxampdu);
    EXPECT_EQ(16, peer->ni_mpdudensity);
    EXPECT_EQ(4, peer->ni_smps_mode);
    // The peer sent 0x4066, and the bit 0x40 goes because the radio itself has no short GI at 40
    // MHz.
    EXPECT_EQ(0x4022 | 0x04, peer->ni_htcap) << "short GI 40 dropped";
    EXPECT_TRUE(peer->ni_flags & IEEE80211_NODE_HT);
    EXPECT_TRUE(peer->ni_flags & IEEE80211_NODE_40_INTOLERANT_EVAL) << "bss channel is HT40";
    ASSERT_EQ(1u, fake().ampdu_params.size());
    EXPECT_EQ(peer, fake().ampdu_params[0]);

    // Field 2 changes nothing on an access point; field 0 is static.
    body[0] = 0x08;
    ieee80211_parse_htcap(peer, body);
    EXPECT_EQ(4, peer->ni_smps_mode);
    EXPECT_EQ(0x04, peer->ni_htcap & 0x0C) << "the stored field stays";
    // Clears the SM field and the 40 MHz bit at once, so both the static mode, stored as 2, and
    // the width of 0 come from this byte.
    body[0] = 0x00;
    body[2] = 0x00;
    ieee80211_parse_htcap(peer, body);
    EXPECT_EQ(2, peer->ni_smps_mode);
    EXPECT_EQ(8192u, peer->ni_maxampdu);
    EXPECT_EQ(0, peer->ni_mpdudensity);
    EXPECT_EQ(0u, peer->ni_chwidth) << "no 40 MHz bit";
    ieee80211_node_unref(peer);
}

// Offset field 1 becomes 1, 3 becomes -1 and 0 stays 0, while the width follows bit 2 alone: 0x01
// has an offset but width 0, and 0x04 the reverse. The two protection mode bits are left out of
// ni_htop_bits, so 0x13 is stored as 0x10.
TEST_F(HtIe, ParsedOperationGivesOffsetWidthAndProtectionBits)
{
    struct {
        uint8_t b1, b2;
        int8_t offset;
        uint32_t width;
        uint8_t bits;
    } cases[] = {
        {0x05, 0x00, 1, 1, 0}, {0x07, 0x14, -1, 1, 0x14}, {0x01, 0x08, 1, 0, 0x08}, {0x04, 0x13, 0, 0, 0x10},
    };
    for (auto& c : cases) {
        uint8_t body[IEEE80211_HTINFO_LEN] = {6, c.b1, c.b2};
        ieee80211_parse_htinfo_ie(ni, body);
        EXPECT_EQ(c.offset, ni->ni_htoffset);
        EXPECT_EQ(c.width, ni->ni_chwidth);
        EXPECT_EQ(c.bits, ni->ni_htop_bits);
    }
}

}  // namespace
}  // namespace umac_test
