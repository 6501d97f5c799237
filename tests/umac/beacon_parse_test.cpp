// The beacon and probe response body parser: refusals, element placement,
// the elements read at fixed offsets kept only at their standard length,
// and the phy mode and channel of the BSS.
#include <cstring>
#include <string>

#include "tests/umac/beacon_frames.h"
#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace umac_test {
namespace {

// The cast is needed because 0xC000000D does not fit a positive int32_t; the parser returns it as
// a negative status.
constexpr int32_t kRefused = (int32_t)0xC000000D;
constexpr int32_t kLeaked = 0x3FFFFFF3;

class BeaconParse : public BeaconRxTest {
protected:
    // The parser fills p with pointers into the frame body, so the body is kept in a member; a
    // local vector would leave them dangling on return. The next call replaces the body, and
    // pointers saved from an earlier parse must not be used after it.
    int32_t parse(const BeaconFrame& f)
    {
        body = f.body();
        return ieee80211_parse_beacon(vap, body.data(), nullptr, (uint32_t)body.size(), f.subtype, &p);
    }
    // Offset of a member in the parsed body, -1 when null.
    long at(const uint8_t* member) const { return member ? member - body.data() : -1; }

    std::vector<uint8_t> body;
    scan_entry_parameters p{};
};

struct ParseCase {
    const char* desc;
    BeaconFrame frame;
    int32_t expect;
};

// Changes only the beacon interval of an otherwise acceptable frame, so a refusal can come from
// nothing else.
BeaconFrame with_intval(uint16_t v)
{
    BeaconFrame f = BeaconFrame::basic();
    f.intval = v;
    return f;
}

TEST_F(BeaconParse, RefusesWhatItCannotUse)
{
    // One byte over each limit: 36 rates and 32 SSID characters. The accepted case with exactly 36
    // rates below fixes the other side.
    std::vector<uint8_t> rates37(37, 0x82), ssid33(33, 'a');
    BeaconFrame no_rates;
    no_rates.ssid("kel");
    BeaconFrame long_rates;
    long_rates.ssid("kel").ie_bytes(1, rates37);
    BeaconFrame long_xrates = BeaconFrame::basic();
    long_xrates.ie_bytes(50, rates37);
    BeaconFrame long_ssid;
    long_ssid.ie_bytes(0, ssid33).ie(1, {0x82});
    BeaconFrame past_end = BeaconFrame::basic();
    // Written raw because ie() would fill in the true length. The element claims 10 bytes but only
    // two follow before the body ends.
    past_end.raw({221, 10, 0x00, 0x50});
    BeaconFrame hidden;
    hidden.ie(0, {}).ie(1, {0x82});
    BeaconFrame max_rates;
    max_rates.ssid("x").ie_bytes(1, std::vector<uint8_t>(36, 0x82));
    // The interval is accepted from 10 to 10000 inclusive, and both neighbours are refused. The
    // list also feeds the counters checked at the end: one case without rates, and three with an
    // oversized rate, extended rate or SSID element. Adding such a case changes those totals.
    const ParseCase cases[] = {
        {"interval 9", with_intval(9), kRefused},
        {"interval 10", with_intval(10), 0},
        {"interval 10000", with_intval(10000), 0},
        {"interval 10001", with_intval(10001), kRefused},
        {"no rates", no_rates, kRefused},
        {"rates over 36", long_rates, kRefused},
        {"rates of 36", max_rates, 0},
        {"extended rates over 36", long_xrates, kRefused},
        {"SSID over 32", long_ssid, kRefused},
        {"element past the body", past_end, kRefused},
        {"SSID of length 0", hidden, 0},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(c.expect, parse(c.frame)) << c.desc;
    // The comma operator parses first and then reads the pointer. The SSID element is present but
    // has length 0, and the frame is still accepted.
    EXPECT_EQ(nullptr, (parse(hidden), p.ie_list.ssid)) << "an empty SSID is no SSID";

    // The fixed fields take 12 bytes: 8 of timestamp, 2 of interval and 2 of capabilities. Eleven
    // is one too few, so the frame is refused before any element is looked at.
    body.assign(11, 0);
    EXPECT_EQ(kRefused, ieee80211_parse_beacon(vap, body.data(), nullptr, 11, 0x80, &p));
    EXPECT_EQ(1u, vap->iv_mgmt_rx.stats.is_rx_tooshort);
    EXPECT_EQ(1u, vap->iv_mgmt_rx.stats.is_rx_elem_missing);
    EXPECT_EQ(3u, vap->iv_mgmt_rx.stats.is_rx_elem_toobig);
}

TEST_F(BeaconParse, FixedFieldsAndErp)
{
    BeaconFrame f = BeaconFrame::basic();
    f.intval = 250;
    // Both bytes are non-zero and differ, so reading them in the wrong order would give 0x3104.
    f.capinfo = 0x0431;
    ASSERT_EQ(0, parse(f));
    EXPECT_EQ(250, p.intval);
    EXPECT_EQ(0x0431, p.capinfo);
    EXPECT_EQ(body.data(), p.tsf);
    EXPECT_EQ(1, p.erp) << "no ERP element: Non-ERP present";
    EXPECT_EQ(ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11B), p.chan) << "11b rates: the 11b variant";
    // The element is added to the same frame, so the only change between the two parses is an ERP
    // value of 0, which replaces the default of 1.
    f.ie(42, {0});
    ASSERT_EQ(0, parse(f));
    EXPECT_EQ(0, p.erp);
}

TEST_F(BeaconParse, ElementsLandInTheirMembers)
{
    // The Mobility Domain element is kept only while this flag is set, so it must be on before the
    // first parse.
    ic()->ic_mobility_domain = 1;
    BeaconFrame f = BeaconFrame::basic();
    f.ie(5, {0, 3, 0x05, 0})                                       // TIM, bitmap control 5
        .ie(7, {'D', 'E', ' '})                                   // Country
        .ie(50, {12, 24})                                         // extended rates
        .ie(48, {1, 0})                                           // RSN
        .ie(54, {1, 2, 3})                                        // Mobility Domain
        .ie(221, {0x00, 0x50, 0xF2, 1, 1, 0})                     // WPA
        .ie(221, {0x00, 0x50, 0xF2, 4, 0x10})                     // WPS with a body
        .ie(221, {0x00, 0x50, 0xF2, 2, 1, 1, 0})                  // WMM parameter
        .ie(221, {0x50, 0x6F, 0x9A, 9, 0})                        // P2P
        .ie(11, {1, 0, 0, 0, 0})                                  // BSS Load
        .ie(32, {3});                                             // Power Constraint
    ASSERT_EQ(0, parse(f));
    const ieee80211_ie_list& l = p.ie_list;
    // The elements follow the 12 fixed bytes. The SSID takes 2 + 3 bytes, so the rates start at
    // 17; they take 2 + 4, so the TIM starts at 23; another 6 bytes put the Country element at 29.
    EXPECT_EQ(12, at(l.ssid));
    EXPECT_EQ(17, at(l.rates));
    EXPECT_EQ(23, at(l.tim));
    // Bit 0 of the bitmap control is the group traffic flag and the offset sits above it: 5
    // shifted right by one is 2.
    EXPECT_EQ(2, p.timoff);
    EXPECT_EQ(29, at(l.country));
    // From here on the members are recognised by content. Index 0 is the element id, so these
    // pointers address the element header and not its body.
    EXPECT_EQ(50, l.xrates[0]);
    EXPECT_EQ(48, l.rsn[0]);
    ASSERT_NE(nullptr, l.mdie);
    EXPECT_EQ(54, l.mdie[0]);
    // Vendor elements share id 221 and are told apart by the bytes after it. Index 5 is the type,
    // behind the id, the length and three OUI bytes; for WMM, index 6 is the subtype, where 1
    // means the parameter element.
    EXPECT_EQ(1, l.wpa[5]);
    EXPECT_EQ(l.wps, l.wps_body);
    EXPECT_EQ(1, l.wmeparam[6]);
    EXPECT_EQ(nullptr, l.wmeinfo);
    EXPECT_EQ(9, l.p2p[5]);
    EXPECT_EQ(l.wpa, l.vendor) << "the first vendor element";
    EXPECT_EQ(11, l.qbssload[0]);
    EXPECT_EQ(32, l.pwrcnstr[0]);

    // The same frame is parsed again into the same p, so this also shows that a pointer from the
    // previous parse does not survive.
    ic()->ic_mobility_domain = 0;
    ASSERT_EQ(0, parse(f));
    EXPECT_EQ(nullptr, p.ie_list.mdie) << "only with the mobility-domain flag";
}

TEST_F(BeaconParse, FixedOffsetElementsShorterThanStandardAreAbsent)
{
    // Pairs an element id with its standard length and the list member that should point to it.
    // body_offset is 2 where the member points past the id and length bytes, and 0 where it points
    // at the id.
    struct Case {
        uint8_t id;
        size_t standard;
        uint8_t* ieee80211_ie_list::*member;
        int body_offset;   // members that point at the body
    };
    const Case cases[] = {
        {5, 4, &ieee80211_ie_list::tim, 0},       {37, 3, &ieee80211_ie_list::csa, 0},
        {60, 4, &ieee80211_ie_list::extcsa, 0},   {40, 6, &ieee80211_ie_list::quiet, 0},
        {11, 5, &ieee80211_ie_list::qbssload, 0}, {45, 26, &ieee80211_ie_list::htcap, 2},
        {61, 22, &ieee80211_ie_list::htinfo, 2},
    };
    for (const Case& c : cases) {
        BeaconFrame ok = BeaconFrame::basic();
        ok.ie_bytes(c.id, std::vector<uint8_t>(c.standard, 0));
        // An all-zero HT operation body would name primary channel 0. The element is the last one
        // in the frame, so counting back its 22 body bytes from the end finds the first, the
        // primary channel.
        if (c.id == 61)
            ok.ies[ok.ies.size() - c.standard] = 6;   // primary channel: the current one
        ASSERT_EQ(0, parse(ok)) << (int)c.id;
        ASSERT_NE(nullptr, p.ie_list.*c.member) << (int)c.id;
        // Stepping back by body_offset lands on the element id in both kinds of member, so one
        // check serves all the rows.
        EXPECT_EQ(c.id, (p.ie_list.*c.member)[-c.body_offset]);
        BeaconFrame shorter = BeaconFrame::basic();
        shorter.ie_bytes(c.id, std::vector<uint8_t>(c.standard - 1, 0));
        // A short element does not make the frame unusable: the parse succeeds and only that
        // member stays null. Code that reads these members at fixed offsets can then rely on the
        // full length once the pointer is set.
        ASSERT_EQ(0, parse(shorter)) << (int)c.id;
        EXPECT_EQ(nullptr, p.ie_list.*c.member) << (int)c.id << " one byte short";
    }
}

TEST_F(BeaconParse, StandardHtElementBeatsThePreStandardOneInEitherOrder)
{
    // Both orders are needed, because a parser that simply keeps the first or the last element
    // seen would pass one of them. Id 45 is the standard element and 51 the pre-standard one;
    // htcap points at the body, so the id is two bytes before it.
    for (bool standard_first : {true, false}) {
        BeaconFrame f = BeaconFrame::basic();
        std::vector<uint8_t> std_body = htcap_body(0x1), pre_body = htcap_body(0x2);
        if (standard_first)
            f.ie_bytes(45, std_body).ie_bytes(51, pre_body);
        else
            f.ie_bytes(51, pre_body).ie_bytes(45, std_body);
        ASSERT_EQ(0, parse(f));
        ASSERT_NE(nullptr, p.ie_list.htcap);
        EXPECT_EQ(45, p.ie_list.htcap[-2]) << "standard first: " << standard_first;
    }
}

// One BSS as advertised, together with the modes the radio supports. The expected mode depends on
// both.
struct PhyCase {
    const char* desc;
    uint32_t modes;
    std::vector<uint8_t> rates;
    std::vector<uint8_t> xrates;
    int htcap;   // -1 none, else the capability information
    int offset;  // -1 no HT operation
    uint32_t expect;
};

TEST_F(BeaconParse, PhyModeOf24GhzBss)
{
    const uint32_t bg = (1u << IEEE80211_MODE_11B) | (1u << IEEE80211_MODE_11G);
    // The radio supports HT40 only with the second channel below. HT40 above is left out on
    // purpose, so that the offset 1 case has to fall back to HT20.
    const uint32_t ng = bg | (1u << IEEE80211_MODE_11NG_HT20) | (1u << IEEE80211_MODE_11NG_HT40MINUS);
    // Rates are in units of 500 kb/s, so 108 is 54 Mb/s. Capability 0x0002 is the 40 MHz bit;
    // offset 3 puts the second channel below and 1 above. HT40 needs the bit, the offset and a
    // radio that has the mode. Without the HT operation element the BSS counts as 11g, even though
    // it sends HT capabilities.
    const PhyCase cases[] = {
        {"b rates", bg, {2, 4, 11, 22}, {}, -1, -1, IEEE80211_MODE_11B},
        {"b rates and 54 Mb/s", bg, {2, 4, 11, 22, 108}, {}, -1, -1, IEEE80211_MODE_11G},
        {"54 Mb/s on a b-only radio", 1u << IEEE80211_MODE_11B, {2, 4, 11, 22, 108}, {}, -1, -1, IEEE80211_MODE_11B},
        {"extended rates", bg, {2, 4}, {12}, -1, -1, IEEE80211_MODE_11G},
        {"HT40 below", ng, {2}, {12}, 0x0002, 3, IEEE80211_MODE_11NG_HT40MINUS},
        {"40 MHz bit clear", ng, {2}, {12}, 0x0000, 3, IEEE80211_MODE_11NG_HT20},
        {"HT40 above, radio without it", ng, {2}, {12}, 0x0002, 1, IEEE80211_MODE_11NG_HT20},
        {"HT without HT operation", ng, {2}, {12}, 0x0002, -1, IEEE80211_MODE_11G},
    };
    for (const PhyCase& c : cases) {
        // Replaces the modes set by the fixture, so the same rates can give 11g on one radio and
        // 11b on another.
        ic()->ic_modecaps = c.modes;
        BeaconFrame f;
        f.ssid("kel").ie_bytes(1, c.rates);
        if (!c.xrates.empty())
            f.ie_bytes(50, c.xrates);
        if (c.htcap >= 0)
            f.ie_bytes(45, htcap_body((uint16_t)c.htcap));
        // Primary channel 6 matches the radio's current channel, so only the offset varies.
        if (c.offset >= 0)
            f.ie_bytes(61, htinfo_body(6, (uint8_t)c.offset));
        ASSERT_EQ(0, parse(f)) << c.desc;
        EXPECT_EQ(c.expect, p.phymode) << c.desc;
    }
}

TEST_F(BeaconParse, AdvertisedChannelIsTheBssChannelWhenTheSwitchIsOn)
{
    BeaconFrame f = BeaconFrame::basic();
    // Channel 11 differs from the current channel 6, so the result shows which of the two the
    // parser used.
    f.ie(3, {11});   // DS Parameter Set: channel 11
    ASSERT_EQ(0, parse(f));
    EXPECT_EQ(ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11B), p.chan)
        << "switch off: the current channel, in the BSS's phy mode";
    EXPECT_EQ(0u, p.chan_mismatch);

    ic()->ic_chan_from_frame = 1;
    ASSERT_EQ(0, parse(f));
    EXPECT_EQ(1u, p.chan_mismatch);
    ASSERT_NE(nullptr, p.chan);
    EXPECT_EQ(11, p.chan->ic_ieee);

    // The same mismatch that was only flagged before now refuses the frame with its own status. A
    // beacon naming channel 6 still passes on this vap, so the refusal depends on the mismatch and
    // not on the vap alone.
    vap->iv_mgmt_rx.ind_vap = 1;
    EXPECT_EQ(kLeaked, parse(f)) << "a leaked beacon on an independent vap";
    BeaconFrame home = BeaconFrame::basic();
    home.ie(3, {6});
    EXPECT_EQ(0, parse(home));
    EXPECT_EQ(0u, p.chan_mismatch);
}

TEST_F(BeaconParse, WithTheSwitchOffTheCurrentChannelIsTakenInTheBssPhyMode)
{
    ieee80211_chan* b6 = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11B);
    ASSERT_NE(nullptr, b6);
    // Starts on the 11b variant of channel 6 and expects the 11g one. The two share a channel
    // number, so comparing pointers is what tells them apart.
    ic()->ic_curchan = b6;
    BeaconFrame g;
    g.ssid("kel").ie(1, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}).ie(3, {11});
    ASSERT_EQ(0, parse(g));
    EXPECT_EQ(IEEE80211_MODE_11G, (int)p.phymode);
    EXPECT_EQ(g6, p.chan) << "channel 6 still, the 11g variant";
    EXPECT_EQ(0u, p.chan_mismatch);

    BeaconFrame b;
    b.ssid("kel").ie(1, {0x82, 0x84, 0x8B, 0x96});
    // The opposite direction: the radio sits on the 11g variant while the BSS offers only 11b
    // rates, so the parser must pick the 11b entry instead of returning the current channel
    // unchanged.
    ic()->ic_curchan = g6;
    ASSERT_EQ(0, parse(b));
    EXPECT_EQ(b6, p.chan) << "an 11b BSS heard on the 11g variant";
}

}  // namespace
}  // namespace umac_test
