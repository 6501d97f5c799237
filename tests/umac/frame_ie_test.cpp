// The element library: byte layouts of the built elements, the parsers'
// rules, the Management MIC element against OpenSSL, and the RSN, WPA and
// WAPI elements (builds and every rejection with its message).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/umac/cipher_fixture.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_ie.h"

namespace umac_test {
namespace {

// The end is exclusive, which fits the pointer just past the last byte that the builders return.
Bytes span(const uint8_t* from, const uint8_t* to)
{
    return Bytes(from, to);
}

// Gives the element tests a zeroed buffer. A builder writes at the pointer it is handed and
// returns the end, so two calls can be chained and span(buf, end) is exactly what was written; a
// builder that writes nothing returns the pointer unchanged. The parser tests hand in literal
// bytes and check the node, vap or radio fields that change.
class Ie : public CipherTest {
protected:
    uint8_t buf[512] = {};
};

// Element 1 holds at most eight rates and the rest go to element 50. The rates are 2, 3, 4 and so
// on, so the ninth is 10 and a rate lost or repeated at the split would show.
TEST_F(Ie, EightRatesNeedNoExtendedRatesNineGiveEightPlusOne)
{
    for (uint8_t n : {8, 9}) {
        ieee80211_rate_set rs{};
        rs.rs_nrates = n;
        for (uint8_t i = 0; i < n; i++)
            rs.rs_rates[i] = (uint8_t)(2 + i);
        uint8_t* p = ieee80211_add_supp_rates_ie(buf, &rs);
        uint8_t* end = ieee80211_add_ext_rates_ie(p, &rs);
        EXPECT_EQ((Bytes{1, 8, 2, 3, 4, 5, 6, 7, 8, 9}), span(buf, p));
        if (n == 8)
            EXPECT_EQ(p, end);
        else
            EXPECT_EQ((Bytes{50, 1, 10}), span(p, end));
    }
}

// Element 36 lists pairs of first channel and count. Channels 1 to 13 collapse into the pair 1,
// 13, but 36, 40, 44 and 48 are four numbers apart and take a pair each, so five pairs make length
// 10. Element 33 before it carries the power range 8 to 25.
TEST_F(Ie, SupportedChannelsGroupConsecutiveNumbersOnly)
{
    // Empties the channel table so that the channels added below are the ones the builder sees.
    ic()->ic_nchans = 0;
    auto add = [&](uint8_t num, uint32_t flags) {
        ieee80211_chan& c = ic()->ic_channels[ic()->ic_nchans++];
        // The slot still holds the channel that attaching put there, so it is cleared before the
        // two fields are set.
        c = ieee80211_chan{};
        c.ic_ieee = num;
        c.ic_flags = flags;
    };
    for (uint8_t n = 1; n <= 13; n++)
        add(n, IEEE80211_CHAN_G);
    add(6, IEEE80211_CHAN_G | IEEE80211_CHAN_HT20);   // again: written once
    add(60, IEEE80211_CHAN_A | IEEE80211_CHAN_TURBO);  // turbo, half and quarter copies only
    add(64, IEEE80211_CHAN_A | IEEE80211_CHAN_HALF);
    for (uint8_t n : {36, 40, 44, 48})
        add(n, IEEE80211_CHAN_A);
    uint8_t* end = ieee80211_add_pwrcap_supp_chan_ie(buf, vap);
    EXPECT_EQ((Bytes{33, 2, 8, 25, 36, 10, 1, 13, 36, 1, 40, 1, 44, 1, 48, 1}), span(buf, end));

    // With no usable channel left, element 36 is omitted altogether instead of being written with
    // length 0.
    ic()->ic_nchans = 1;
    ic()->ic_channels[0].ic_flags = IEEE80211_CHAN_A | IEEE80211_CHAN_QUARTER;
    end = ieee80211_add_pwrcap_supp_chan_ie(buf, vap);
    EXPECT_EQ((Bytes{33, 2, 8, 25}), span(buf, end));
}

// Capability bit n lives in byte n / 8 at bit n % 8. BSS transition is bit 19, so byte 2 gets
// 0x08; bit 37 gives 0x20 in byte 4. The 0x80 in byte 3 is there in each row, and
// IEEE80211_F_FLAG_BIT30 takes bit 0 away.
TEST_F(Ie, ExtendedCapabilities)
{
    struct {
        uint32_t ic_flags;
        uint32_t fext2;
        uint32_t options;
        Bytes body;
    } cases[] = {
        {0, 0, 0, {0x01, 0, 0, 0x80, 0, 0, 0, 0}},
        {IEEE80211_F_FLAG_BIT30, 0, 0, {0, 0, 0, 0x80, 0, 0, 0, 0}},
        {0, IEEE80211_FEXT2_BSS_TRANSITION, IEEE80211_VOPT_EXTCAP37, {0x01, 0, 0x08, 0x80, 0x20, 0, 0, 0}},
    };
    for (auto& c : cases) {
        ic()->ic_flags = c.ic_flags;
        vap->iv_flags_ext2 = c.fext2;
        vap->iv_options = c.options;
        uint8_t* end = ieee80211_add_extcap_ie(buf, vap->iv_bss);
        Bytes want = {127, 8};
        want.insert(want.end(), c.body.begin(), c.body.end());
        EXPECT_EQ(want, span(buf, end));
    }
}

TEST_F(Ie, UapsdQosInfoOfAnAssociationRequest)
{
    ieee80211_node* ni = vap->iv_bss;
    // The array has one byte more than length 7 needs, so raising the length to 8 further down
    // still stays inside it. Byte 8 is the QoS info: bits 0-3 select access categories and bits
    // 5-6 the service period.
    uint8_t ie[10] = {221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0x0F};
    EXPECT_EQ(1, ieee80211_parse_wme_uapsd(ie, ni));
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_UAPSD);
    // A service period field of 0 means no limit and is stored as 100.
    EXPECT_EQ(100, ni->ni_uapsd_maxsp);
    for (int ac = 0; ac < 4; ac++) {
        EXPECT_EQ(1, ni->ni_uapsd_trigena[ac]) << ac;
        EXPECT_EQ(1, ni->ni_uapsd_delivena[ac]) << ac;
    }
    // Field value 3 means 6 frames, two per step. No category is selected, yet the U-APSD flag
    // stays on because the byte is not zero.
    ie[8] = 0x60;
    EXPECT_EQ(1, ieee80211_parse_wme_uapsd(ie, ni));
    EXPECT_EQ(6, ni->ni_uapsd_maxsp);
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_UAPSD);
    for (int ac = 0; ac < 4; ac++)
        EXPECT_EQ(0, ni->ni_uapsd_trigena[ac]) << ac;
    ie[8] = 0x02;   // VI only
    ieee80211_parse_wme_uapsd(ie, ni);
    // The arrays are indexed best effort, background, video, voice, so video, bit 1 of the QoS
    // info, lands at index 2.
    EXPECT_EQ((Bytes{0, 0, 1, 0}), Bytes(ni->ni_uapsd_delivena, ni->ni_uapsd_delivena + 4));
    ie[8] = 0;
    ieee80211_parse_wme_uapsd(ie, ni);
    EXPECT_FALSE(ni->ni_flags & IEEE80211_NODE_UAPSD);
    // A length other than 7 is refused before the QoS info counts: 0x0F would otherwise have
    // turned U-APSD back on.
    ie[1] = 8;
    ie[8] = 0x0F;
    EXPECT_EQ(-1, ieee80211_parse_wme_uapsd(ie, ni));
    EXPECT_FALSE(ni->ni_flags & IEEE80211_NODE_UAPSD);
}

// Each access category becomes a four-byte record: category << 5 | ACM << 4 | AIFSN, then CWmax <<
// 4 | CWmin as exponents, then the TXOP limit in little-endian order. For category 3 that is 0x60
// | 0x10 | 2 = 0x72, followed by 3 << 4 | 2 = 0x32 and 47.
TEST_F(Ie, WmeParameterElementAndItsParse)
{
    ieee80211_wme_state& w = ic()->ic_wme;
    w.wme_bss_param_count = 0x85;
    const uint8_t rows[4][4] = {{3, 4, 10, 0}, {7, 4, 10, 0}, {2, 3, 4, 94}, {2, 2, 3, 47}};
    for (int ac = 0; ac < 4; ac++) {
        w.wme_cur_bss_params[ac] = {0, rows[ac][0], rows[ac][1], rows[ac][2], rows[ac][3], 0};
    }
    w.wme_cur_bss_params[3].wmep_acm = 1;
    uint8_t* end = ieee80211_add_wme_param_ie(buf, &w, 1);
    EXPECT_EQ((Bytes{221, 24, 0x00, 0x50, 0xF2, 2, 1, 1, 0x85, 0, 0x03, 0xA4, 0, 0, 0x27, 0xA4, 0, 0, 0x42,
                     0x43, 94, 0, 0x72, 0x32, 47, 0}),
              span(buf, end));

    // A station takes the records in element order; an unchanged count is
    // ignored unless forced.
    w.wme_rx_param_count = 0;
    uint8_t qos = 0;
    EXPECT_EQ(1, ieee80211_parse_wme_params(vap, buf, &qos, 0));
    EXPECT_EQ(0x85, qos);
    EXPECT_EQ(7, w.wme_chan_params[1].wmep_aifsn);
    EXPECT_EQ(1, w.wme_chan_params[3].wmep_acm);
    EXPECT_EQ(94, w.wme_chan_params[2].wmep_txop_limit);
    EXPECT_EQ(0, ieee80211_parse_wme_params(vap, buf, &qos, 0));
    EXPECT_EQ(1, ieee80211_parse_wme_params(vap, buf, &qos, 1));
    // A wrong length gives -1 even when the parse is forced, so the force argument overrides the
    // count check but not the length check.
    buf[1] = 23;
    EXPECT_EQ(-1, ieee80211_parse_wme_params(vap, buf, &qos, 1));
}

// Runs four parsers that each depend on a length or type check. After a good element the test
// shortens or alters it, to show that bytes past the stated length are not used.
TEST_F(Ie, ParsersOfPeerElementsReadOnlyWhatIsThere)
{
    ieee80211_node* ni = vap->iv_bss;
    // Maker element type 1: bytes 8 and 10, only from length 9.
    uint8_t maker[11] = {221, 9, 0x0A, 0x4B, 0x45, 1, 1, 0, 0x07, 0, 0x03};
    ni->ni_flags = 0;
    ieee80211_parse_maker_caps_ie(ni, maker);
    EXPECT_EQ((uint32_t)(IEEE80211_NODE_MAKER | IEEE80211_NODE_MAKER_CAP0 | IEEE80211_NODE_WEPTKIPAGGR |
                         IEEE80211_NODE_MAKER_CAP2),
              ni->ni_flags);
    EXPECT_EQ(3, ni->ni_maker_defkey);
    // Bytes 8 and 10 keep their values but the length now ends before index 10, so just the plain
    // maker flag is set.
    maker[1] = 8;
    ni->ni_flags = 0;
    ieee80211_parse_maker_caps_ie(ni, maker);
    EXPECT_EQ((uint32_t)IEEE80211_NODE_MAKER, ni->ni_flags);

    // Mobility Domain: the 5 bytes of the element.
    uint8_t md[6] = {54, 3, 0x34, 0x12, 0x01, 0xEE};
    ieee80211_parse_mobility_domain_ie(vap, md);
    EXPECT_EQ((Bytes{54, 3, 0x34, 0x12, 0x01, 0}), Bytes(ic()->ic_mdie, ic()->ic_mdie + 6));

    // Timeout Interval: type 3 at length 5 only.
    uint8_t ti[7] = {56, 5, 3, 0x10, 0x27, 0, 0};
    ieee80211_parse_timeout_interval_ie(vap, ti);
    EXPECT_EQ(10000u, vap->iv_assoc_comeback_time);
    // A wrong length leaves the stored time alone, whereas a valid length with another type, tried
    // next, resets it to 0.
    ti[1] = 3;
    ieee80211_parse_timeout_interval_ie(vap, ti);
    EXPECT_EQ(10000u, vap->iv_assoc_comeback_time);
    ti[1] = 5;
    ti[2] = 2;
    ieee80211_parse_timeout_interval_ie(vap, ti);
    EXPECT_EQ(0u, vap->iv_assoc_comeback_time);

    // TSPEC: stored whole from 61 bytes of body; TSID 6 in the first slot.
    uint8_t tspec[63] = {221, 61, 0x00, 0x50, 0xF2, 2, 2, 1, 6 << 1};
    EXPECT_TRUE(ieee80211_is_wme_tspec_ie(tspec));
    ieee80211_store_tspec_ie(vap, tspec);
    EXPECT_EQ(0, memcmp(tspec, ic()->ic_tspec[0], 63));
    uint8_t short_tspec[40] = {221, 38, 0x00, 0x50, 0xF2, 2, 2, 1, 2 << 1};
    ieee80211_store_tspec_ie(vap, short_tspec);
    // Byte 0 would be 221 in a filled slot; 0 means that the 38-byte element was not kept there.
    EXPECT_EQ(0, ic()->ic_tspec[1][0]);
}

TEST_F(Ie, FindIeStopsAtTheBufferEnd)
{
    // Element 48 claims ten bytes with one left in the buffer, while element 3 before it is
    // complete with its body at offset 6.
    const uint8_t b[] = {0, 2, 'a', 'b', 3, 1, 6, 48, 10, 1};
    uint8_t len = 0xFF;
    const uint8_t* body = nullptr;
    EXPECT_EQ(0, ieee80211_find_ie(b, sizeof(b), 3, &len, &body));
    EXPECT_EQ(1, len);
    EXPECT_EQ(b + 6, body);
    // The failure returns 13 and also clears both outputs, which still held the earlier match, so
    // a caller cannot go on with a stale body.
    EXPECT_EQ(13, ieee80211_find_ie(b, sizeof(b), 48, &len, &body));   // runs past the end
    EXPECT_EQ(0, len);
    EXPECT_EQ(nullptr, body);
}

// An oversized SSID returns the start pointer and so adds nothing to a chain of elements; 32 bytes
// plus the two header bytes give 34.
TEST_F(Ie, SsidOverThirtyTwoBytesIsNotWritten)
{
    uint8_t ssid[33] = {};
    EXPECT_EQ(buf, ieee80211_add_ssid_ie(buf, ssid, 33));
    EXPECT_EQ(buf + 34, ieee80211_add_ssid_ie(buf, ssid, 32));
}

// Installs a random integrity group key and keeps a copy, so that the element's MIC can be
// recomputed with OpenSSL from the same key.
class Mmie : public Ie {
protected:
    void install(uint64_t tx_ipn)
    {
        key = random_bytes(16);
        ieee80211_keyval kv{};
        kv.kv_cipher = IEEE80211_CIPHER_IGTK;
        kv.kv_keylen = 16;
        kv.kv_keydata = key.data();
        kv.kv_tsc = tx_ipn;
        ASSERT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_igtk_key(vap, 4, &kv));
        // Sets the transmit counter directly, after the key is in place, so the next element
        // carries tx_ipn + 1.
        vap->iv_igtk.wk_keytsc = tx_ipn;
    }
    Bytes key;
};

// The start values force carries: 0xFFFF becomes 0x10000, written as 0, 0, 1, 0, 0, 0, and
// 0xFF0000000000 shows that the top byte goes last.
TEST_F(Mmie, IpnCountsUpAsALittleEndianCounter)
{
    struct {
        uint64_t before;
        Bytes after;
    } cases[] = {{0xFF0000000000ull, {0x01, 0, 0, 0, 0, 0xFF}}, {0x00000000FFFFull, {0, 0, 0x01, 0, 0, 0}}};
    for (auto& c : cases) {
        install(c.before);
        // A 24-byte management header and two bytes of body make the 26 passed to the builder. The
        // resize adds room for the element: id, length, two bytes of key id, six of IPN and eight
        // of MIC.
        Bytes frame = hex("c0 38 00 00 ff ff ff ff ff ff 02 00 00 00 00 a0 02 00 00 00 00 a0 10 00 07 00");
        frame.resize(frame.size() + IEEE80211_MMIE_LEN);
        uint8_t* end = ieee80211_add_mmie(vap, frame.data(), 26);
        ASSERT_EQ(frame.data() + frame.size(), end);
        EXPECT_EQ(c.after, Bytes(frame.begin() + 30, frame.begin() + 36));
        EXPECT_EQ((Bytes{76, 16, 4, 0}), Bytes(frame.begin() + 26, frame.begin() + 30));

        // The MIC: AES-CMAC over the masked AAD and the body with a zero
        // MIC field, truncated to 8 bytes.
        Bytes msg = {0xc0, 0x00};   // retry, power management and more data masked
        // The three addresses enter the MIC, but the duration at bytes 2-3 and the sequence
        // control at 22-23 are left out.
        msg.insert(msg.end(), frame.begin() + 4, frame.begin() + 22);
        // Runs from the frame body up to the end of the IPN, so the counter is covered by the MIC
        // and has to be final before the MIC is computed.
        msg.insert(msg.end(), frame.begin() + 24, frame.begin() + 36);
        msg.insert(msg.end(), 8, 0);
        Bytes tag = openssl_cmac(key, msg);
        EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 8), Bytes(frame.begin() + 36, frame.end()));
    }
}

// No key is installed here, and a null return, unlike the unchanged pointer of other builders,
// tells the caller that the frame cannot be protected.
TEST_F(Mmie, NoElementWithoutAnIgtk)
{
    uint8_t frame[64] = {0xc0};
    EXPECT_EQ(nullptr, ieee80211_add_mmie(vap, frame, 26));
}

// ---- security elements ---------------------------------------------------------------------

class SecIe : public Ie {
protected:
    void SetUp() override
    {
        Ie::SetUp();
        // Turns on the debug output that last_line() reads.
        enable_debug(21);
        rsn_vap = create_vap(IEEE80211_M_STA);
        // The WAPI parser refuses any element without this flag, as the WAPI test shows by
        // clearing it.
        rsn_vap->iv_state_flags |= IEEE80211_VAP_WAPI;
    }
    // Drops earlier debug lines first, so last_line() can report just this parse. The parser gets
    // no size and depends on the element's own length byte, so that byte must not exceed the bytes
    // supplied.
    int parse(int (*fn)(wlan_if_t, const uint8_t*, ieee80211_security_settings*), const Bytes& ie)
    {
        fake().debug_lines.clear();
        return fn(rsn_vap, ie.data(), &out);
    }
    std::string last_line() const
    {
        // The empty string stands for no output; searching it for a message fails the test with a
        // plain mismatch.
        return radio_->debug_lines.empty() ? "" : radio_->debug_lines.back();
    }
    ieee80211_vap* rsn_vap = nullptr;
    ieee80211_security_settings out{};
};

struct RejectCase {
    const char* desc;
    // Also the index into the parser table of the test, so the two orders have to agree.
    int which;   // 0 RSN, 1 WPA, 2 WAPI
    Bytes ie;
    // Matched as a part of the last debug line, so a prefix in front of it does not matter.
    std::string message;
};

// GoogleTest finds this by argument type and prints the description for a case in place of its raw
// bytes. It must stay in the namespace of RejectCase.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.desc; }

class SecIeReject : public SecIe, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(SecIeReject, RejectedWithItsMessage)
{
    const RejectCase& c = GetParam();
    int (*fns[3])(wlan_if_t, const uint8_t*, ieee80211_security_settings*) = {
        ieee80211_parse_rsn_ie, ieee80211_parse_wpa_ie, ieee80211_parse_wapi_ie};
    // One error code covers each rejection, so the message is what proves that the intended check
    // fired.
    EXPECT_EQ(13, parse(fns[c.which], c.ie));
    EXPECT_NE(std::string::npos, last_line().find(c.message)) << last_line();
}

// The numbers in a message follow from the element's length. In the row of length 10, version,
// group suite and pairwise count use 8 bytes, leaving 2 where one suite needs 4. In the cut WAPI
// row 10 bytes remain, while two unicast suites and the multicast suite need 12.
const RejectCase kRejects[] = {
    {"RSN too short", 0, {48, 8, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0}, "too short, len 8"},
    {"RSN bad version", 0, {48, 10, 2, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0, 0}, "bad version 2"},
    {"RSN length 10, one pairwise suite missing", 0, {48, 10, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0, 0},
     "ucast cipher data too short; len 2, n 1"},
    {"RSN only unlisted pairwise suites", 0,
     {48, 18, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 9, 1, 0, 0x00, 0x0F, 0xAC, 2},
     "ucast cipher set empty"},
    {"RSN AKM list cut", 0, {48, 16, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 2, 0, 0, 0},
     "key mgmt alg data too short; len 2, n 2"},
    {"RSN PMKID list cut", 0,
     {48, 24, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0x80, 0, 1, 0, 1,
      2},
     "key mgmt OMKID data too short"},
    {"RSN group management suite CCMP", 0,
     {48, 26, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0x80, 0, 0, 0,
      0x00, 0x0F, 0xAC, 4},
     "invalid multicast/group management frame cipher"},
    {"WPA too short", 1, {221, 12, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0}, "too short, len 12"},
    {"WPA pairwise cut", 1, {221, 14, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50},
     "ucast cipher data too short; len 2, n 1"},
    {"WAPI multicast suite missing", 2,
     {68, 20, 1, 0, 1, 0, 0x00, 0x14, 0x72, 2, 2, 0, 0x00, 0x14, 0x72, 1, 0x00, 0x14, 0x72, 1, 0, 0},
     "ucast cipher data too short; len 10, n 2"},
    {"WAPI no known key management", 2,
     {68, 20, 1, 0, 1, 0, 0x00, 0x14, 0x72, 9, 1, 0, 0x00, 0x14, 0x72, 1, 0x00, 0x14, 0x72, 1, 0, 0},
     "no acceptable key mgmt alg"},
    {"WAPI multicast not SMS4", 2,
     {68, 20, 1, 0, 1, 0, 0x00, 0x14, 0x72, 2, 1, 0, 0x00, 0x14, 0x72, 1, 0x00, 0x14, 0x72, 0, 0, 0},
     "mcast cipher mismatch; got 7, expected 4"},
};

INSTANTIATE_TEST_SUITE_P(Elements, SecIeReject, ::testing::ValuesIn(kRejects));

// 0x80 in the capabilities is management frame protection capable, and the element may end there
// without naming a group management suite. Suite type n sets bit n - 1 of rsn_akmset, so type 6
// gives 0x20.
TEST_F(SecIe, RsnCapabilitiesWithMfpWithoutGroupManagementSuiteMeanBip)
{
    Bytes ie = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 6, 0x80, 0};
    ASSERT_EQ(0, parse(ieee80211_parse_rsn_ie, ie));
    EXPECT_EQ(0x40u, out.rsn_keymgmtset);
    EXPECT_EQ(0x40u, out.rsn_authmodeset);
    EXPECT_EQ(0x8u, out.rsn_ucastcipherset);
    EXPECT_EQ(0x8u, out.rsn_mcastcipherset);
    EXPECT_EQ(0x20, out.rsn_akmset);
    // The PMKID count comes before the group management suite, so a zero count has to be written
    // to reach it.
    ie.insert(ie.end(), {0, 0, 0x00, 0x0F, 0xAC, 6});   // no PMKIDs, then BIP
    ie[1] = (uint8_t)(ie.size() - 2);
    ASSERT_EQ(0, parse(ieee80211_parse_rsn_ie, ie));
    EXPECT_EQ(0x40u, out.rsn_keymgmtset);
}

// The unicast list holds SMS4 (type 1) and an unlisted type 7; the second is passed over without
// failing the element, and 0x10 is the SMS4 bit alone.
TEST_F(SecIe, WapiTakesSms4WhateverElseIsListed)
{
    Bytes ie = {68, 24, 1, 0, 1, 0, 0x00, 0x14, 0x72, 2, 2, 0, 0x00, 0x14, 0x72, 1, 0x00, 0x14, 0x72, 7,
                0x00, 0x14, 0x72, 1, 3, 0};   // two bytes after the multicast suite: not read
    ASSERT_EQ(0, parse(ieee80211_parse_wapi_ie, ie));
    EXPECT_EQ(0x10u, out.rsn_ucastcipherset);
    EXPECT_EQ(0x2, out.rsn_akmset);
    // The bytes 3, 0 after the multicast suite would have made this 3 had they been read.
    EXPECT_EQ(0, out.rsn_caps);
    rsn_vap->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_WAPI;
    EXPECT_EQ(13, parse(ieee80211_parse_wapi_ie, ie));
}

// The vap offers PSK (0x02) and PSK with SHA-256 (0x20), and the BSS announces the second. The
// element names that one suite, type 6, and not both of the vap's.
TEST_F(SecIe, RsnBuildPsk256TowardAPsk256BssSendsOneSuite)
{
    ieee80211_security_settings& mine = rsn_vap->iv_rsn.rsn;
    mine.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    mine.rsn_akmset = 0x02 | 0x20;
    mine.rsn_caps = 0;
    ieee80211_node* bss = rsn_vap->iv_bss;
    bss->ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    bss->ni_rsn.rsn_akmset = 0x20;
    uint8_t* end = ieee80211_add_rsn_ie(rsn_vap, buf);
    EXPECT_EQ((Bytes{48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 6, 0, 0}),
              span(buf, end));

    // PMKID only for the cached BSSID.
    ieee80211_pmkid_entry e{};
    memcpy(e.pk_bssid, bss->ni_bssid, 6);
    memset(e.pk_pmkid, 0xAB, 16);
    // Flipping one bit makes the cached entry belong to another BSSID; the same flip further down
    // restores the match.
    e.pk_bssid[5] ^= 1;
    rsn_vap->iv_rsn.rsn_pmkid[0] = e;
    rsn_vap->iv_rsn.rsn_pmkid_count = 1;
    end = ieee80211_add_rsn_ie(rsn_vap, buf);
    EXPECT_EQ(22, end - buf);
    rsn_vap->iv_rsn.rsn_pmkid[0].pk_bssid[5] ^= 1;
    end = ieee80211_add_rsn_ie(rsn_vap, buf);
    // A match adds a two-byte count and the 16-byte PMKID, taking the element from 22 to 40 bytes
    // and its length byte to 38.
    ASSERT_EQ(40, end - buf);
    EXPECT_EQ(38, buf[1]);
    EXPECT_EQ((Bytes{1, 0}), Bytes(buf + 22, buf + 24));
    EXPECT_EQ(Bytes(16, 0xAB), Bytes(buf + 24, buf + 40));

    // A SHA-256-only set writes its own suites.
    rsn_vap->iv_rsn.rsn_pmkid_count = 0;
    mine.rsn_akmset = 0x10 | 0x20;
    // The BSS now announces no key management, so nothing narrows the vap's own set and both
    // suites are written.
    bss->ni_rsn.rsn_akmset = 0;
    end = ieee80211_add_rsn_ie(rsn_vap, buf);
    EXPECT_EQ((Bytes{2, 0, 0x00, 0x0F, 0xAC, 5, 0x00, 0x0F, 0xAC, 6}), Bytes(buf + 14, buf + 24));

    // Parsing what was built gives the settings back.
    ieee80211_security_settings back{};
    EXPECT_EQ(0, ieee80211_parse_rsn_ie(rsn_vap, buf, &back));
    EXPECT_EQ(0x30, back.rsn_akmset);
}

// Of the two group ciphers the BSS offers, WEP is written, and key length 13 makes it suite type
// 5, the 104-bit form. The pairwise list puts CCMP ahead of TKIP.
TEST_F(SecIe, RsnGroupSuiteAndMfpCapabilityFollowTheBss)
{
    ieee80211_security_settings& mine = rsn_vap->iv_rsn.rsn;
    mine.rsn_ucastcipherset = (1u << IEEE80211_CIPHER_AES_CCM) | (1u << IEEE80211_CIPHER_TKIP);
    mine.rsn_akmset = 0x01;
    mine.rsn_caps = 0x80;
    mine.rsn_mcast_keylen = 13;
    ieee80211_node* bss = rsn_vap->iv_bss;
    bss->ni_rsn.rsn_mcastcipherset = (1u << IEEE80211_CIPHER_WEP) | (1u << IEEE80211_CIPHER_TKIP);
    bss->ni_rsn.rsn_caps = 0;
    ieee80211_add_rsn_ie(rsn_vap, buf);
    EXPECT_EQ((Bytes{0x00, 0x0F, 0xAC, 5, 2, 0, 0x00, 0x0F, 0xAC, 4, 0x00, 0x0F, 0xAC, 2}), Bytes(buf + 4, buf + 18));
    // The capabilities start at 24 here and not at 20, because a second pairwise suite adds four
    // bytes.
    EXPECT_EQ((Bytes{0, 0}), Bytes(buf + 24, buf + 26));   // MFP capable cleared: the BSS is not
    bss->ni_rsn.rsn_caps = 0x80;
    ieee80211_add_rsn_ie(rsn_vap, buf);
    EXPECT_EQ((Bytes{0x80, 0}), Bytes(buf + 24, buf + 26));
}

// Bits 10 and 11 (0x0C00) are masked out of the vap's capabilities and the others pass: 0x0C80
// becomes 0x0080, while 0x1080 is unchanged.
TEST_F(SecIe, RsnCapabilitiesLoseTheSppAmsduBitsTheDriverDoesNotImplement)
{
    ieee80211_security_settings& mine = rsn_vap->iv_rsn.rsn;
    mine.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    mine.rsn_akmset = 0x02;
    ieee80211_node* bss = rsn_vap->iv_bss;
    bss->ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    // The BSS must announce 0x80 as well, or the builder would clear it and the last two rows
    // would fail for another reason.
    bss->ni_rsn.rsn_caps = 0x80;
    // (what the OS set, what the element carries)
    const std::pair<uint16_t, uint16_t> cases[] = {
        {0x0400, 0x0000}, {0x0800, 0x0000}, {0x0C80, 0x0080}, {0x1080, 0x1080}};
    for (const auto& c : cases) {
        mine.rsn_caps = c.first;
        ieee80211_add_rsn_ie(rsn_vap, buf);
        EXPECT_EQ(c.second, (uint16_t)(buf[20] | (buf[21] << 8))) << std::hex << c.first;
    }
}

// WPA capabilities are optional at the end of the element. For the value 1 both bytes are omitted
// and the length stays 22; for 0x0C they are appended and it becomes 24.
TEST_F(SecIe, WpaCapabilityOneIsNotWritten)
{
    ieee80211_security_settings& mine = rsn_vap->iv_rsn.rsn;
    mine.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_TKIP;
    mine.rsn_akmset = 0x02;
    rsn_vap->iv_bss->ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_TKIP;
    for (uint16_t caps : {1, 0x0C}) {
        mine.rsn_caps = caps;
        uint8_t* end = ieee80211_add_wpa_ie(rsn_vap, buf);
        Bytes want = {221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2,
                      1, 0, 0x00, 0x50, 0xF2, 2};
        if (caps != 1) {
            want.insert(want.end(), {0x0C, 0});
            want[1] = 24;
        }
        EXPECT_EQ(want, span(buf, end)) << caps;
    }
}

// After the multicast suite come two bytes of capabilities and a BKID count of zero, which bring
// the length to 22.
TEST_F(SecIe, WapiBuildOfAStation)
{
    ieee80211_security_settings& mine = rsn_vap->iv_rsn.rsn;
    mine.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WPI_SMS4;
    mine.rsn_akmset = 0x02;
    mine.rsn_caps = 0;
    uint8_t* end = ieee80211_add_wapi_ie(rsn_vap, buf);
    EXPECT_EQ((Bytes{68, 22, 1, 0, 1, 0, 0x00, 0x14, 0x72, 2, 1, 0, 0x00, 0x14, 0x72, 1, 0x00, 0x14, 0x72, 1, 0, 0,
                     0, 0}),
              span(buf, end));
}

// The length byte passed in states the room for the body. The vap's element needs 20, so 19 gives
// an overflow with the buffer untouched, and 20 is just enough.
TEST_F(SecIe, FillRsnIeNeedsRoomForTheVapsElement)
{
    ieee80211_security_settings& mine = rsn_vap->iv_rsn.rsn;
    mine.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    mine.rsn_akmset = 0x02;
    rsn_vap->iv_bss->ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    uint8_t shorter[21] = {48, 19};
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_fill_rsn_ie(rsn_vap, shorter));
    EXPECT_EQ(0, shorter[2]);
    // An element with another id is reported as success and left as it was.
    uint8_t other[4] = {221, 2};
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_fill_rsn_ie(rsn_vap, other));
    EXPECT_EQ(2, other[1]);
    uint8_t room[22] = {48, 20};
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_fill_rsn_ie(rsn_vap, room));
    // Offset 16 is the key management suite; type 2 is the PSK set above, which shows that the
    // body was filled in.
    EXPECT_EQ((Bytes{0x00, 0x0F, 0xAC, 2}), Bytes(room + 16, room + 20));
}

// The list is walked past the SSID and past an RSN element that fails to parse. With nothing
// usable the call returns 1; once a good element follows, it returns 0.
TEST_F(SecIe, ApplyTakesTheFirstGoodElementOnlyOverAnOpenVap)
{
    Bytes list = {0, 1, 'x', 48, 2, 1, 0};   // an SSID and a bad RSN element
    const Bytes good = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
                        0, 0};
    EXPECT_EQ(1, ieee80211_vap_apply_rsn_ie(rsn_vap, list.data(), (uint32_t)list.size()));
    list.insert(list.end(), good.begin(), good.end());
    // An empty cipher set marks the vap as open, the condition under which the element's ciphers
    // are taken over.
    rsn_vap->iv_rsn.rsn.rsn_ucastcipherset = IEEE80211_CIPHERSET_NONE;
    EXPECT_EQ(0, ieee80211_vap_apply_rsn_ie(rsn_vap, list.data(), (uint32_t)list.size()));
    EXPECT_EQ(0x8u, rsn_vap->iv_rsn.rsn.rsn_ucastcipherset);
    // The call still returns 0 for the good element, but a vap with ciphers of its own keeps them,
    // so the return value does not tell whether the settings changed.
    rsn_vap->iv_rsn.rsn.rsn_ucastcipherset = 0x2;   // the vap's own ciphers stay
    EXPECT_EQ(0, ieee80211_vap_apply_rsn_ie(rsn_vap, list.data(), (uint32_t)list.size()));
    EXPECT_EQ(0x2u, rsn_vap->iv_rsn.rsn.rsn_ucastcipherset);
}

}  // namespace
}  // namespace umac_test
