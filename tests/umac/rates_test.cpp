// Phy modes and rate sets: names, stream counts, basic rates, acceptance of a
// peer's set, legacy and HT negotiation, and the wlan_ mode and rate calls.
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/rates/ieee80211_rates.h"

namespace umac_test {
namespace {

// Builds a rate set from a short list, in the order given. The zeroed record makes rs_nrates start
// at 0, so it serves as the append index. The append has no bound of its own, so a caller must
// stay within the record's 36 entries.
ieee80211_rate_set make_set(std::initializer_list<uint8_t> rates)
{
    ieee80211_rate_set rs{};
    for (uint8_t r : rates)
        rs.rs_rates[rs.rs_nrates++] = r;
    return rs;
}

// Copies just the entries that rs_nrates counts, so one vector comparison checks the count, the
// order and the basic bits together. The count must be within the record here, because it is used
// as the end of the range.
std::vector<uint8_t> rates_of(const ieee80211_rate_set& rs)
{
    return std::vector<uint8_t>(rs.rs_rates, rs.rs_rates + rs.rs_nrates);
}

// An information element (id, length, body).
std::vector<uint8_t> element(uint8_t id, std::vector<uint8_t> body)
{
    // The length is a single byte, so a body can hold at most 255 bytes. The code under test reads
    // its rate count from this byte, since the calls pass no separate size.
    std::vector<uint8_t> ie = {id, (uint8_t)body.size()};
    ie.insert(ie.end(), body.begin(), body.end());
    return ie;
}

// Index 14 is the last one expected to have a name. Index 15, just past it, and 1000, far past it,
// must both give the fallback string rather than null or a read outside the table.
TEST(PhyModes, NamesAndTheUnknownIndex)
{
    EXPECT_STREQ("auto", ieee80211_phymode_to_name(0));
    EXPECT_STREQ("11g", ieee80211_phymode_to_name(3));
    EXPECT_STREQ("11naht40", ieee80211_phymode_to_name(14));
    EXPECT_STREQ("UNKNWON", ieee80211_phymode_to_name(15));
    EXPECT_STREQ("UNKNWON", ieee80211_phymode_to_name(1000));
}

// One row of the table below: an MCS index and the stream count expected for it, 0 meaning that
// the index has none.
struct StreamCase {
    uint32_t mcs;
    int streams;
};

class McsStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(McsStreams, CountsSpatialStreams)
{
    // The MCS index is streamed into the failure message, because the generated test name shows
    // just the row's position.
    EXPECT_EQ(GetParam().streams, ieee80211_mcs_streams(GetParam().mcs)) << GetParam().mcs;
}

// The rows sit on the edges where the answer changes: 7 to 8, 15 to 16, and, among the higher
// indexes, 32 to 33, 38 to 39, 52 to 53 and 76 to 77. MCS 32 counts as one stream although it
// follows 31, which has four.
INSTANTIATE_TEST_SUITE_P(Table, McsStreams,
                         ::testing::Values(StreamCase{0, 1}, StreamCase{7, 1}, StreamCase{32, 1}, StreamCase{8, 2},
                                           StreamCase{15, 2}, StreamCase{33, 2}, StreamCase{38, 2},
                                           StreamCase{16, 3}, StreamCase{39, 3}, StreamCase{52, 3},
                                           StreamCase{31, 4}, StreamCase{53, 4}, StreamCase{76, 4},
                                           StreamCase{77, 0}, StreamCase{127, 0}));

// Mask 7 gives the smaller of three and the device's limit, but not less than one: limit 2 gives
// 2, and limit 0 still gives 1. Two-bit masks give 2 whichever bits are set, so 5 and 6 behave
// like 3. Mask 0xF is expected to give 1, not 4.
TEST(ChainmaskStreams, ThreeChainMaskIsLimitedByTheDevice)
{
    ieee80211_radio ic{};
    struct {
        uint8_t mask;
        uint8_t max_streams;
        int streams;
    } cases[] = {
        {7, 4, 3}, {7, 3, 3}, {7, 2, 2}, {7, 1, 1}, {7, 0, 1}, {1, 4, 1}, {3, 4, 2}, {5, 4, 2}, {6, 4, 2},
        {2, 4, 1}, {0xF, 4, 1},
    };
    for (auto& c : cases) {
        ic.ic_max_streams = c.max_streams;
        // The casts to int make the message print numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(c.streams, ieee80211_chainmask_streams(&ic, c.mask)) << (int)c.mask << "/" << (int)c.max_streams;
    }
}

TEST(RateSets, SortIntersectAndContainment)
{
    // Bit 0x80 marks a basic rate and the low seven bits hold the rate in units of 500 kb/s.
    // Sorting must compare the low bits alone: 0x82 is rate 2 and belongs first, though as a plain
    // byte it is the largest here.
    ieee80211_rate_set rs = make_set({22, 2 | 0x80, 11, 4});
    ieee80211_rateset_sort(&rs);
    EXPECT_EQ((std::vector<uint8_t>{2 | 0x80, 4, 11, 22}), rates_of(rs));

    ieee80211_rate_set ours = make_set({2, 4, 11, 22, 12});
    ieee80211_rate_set theirs = make_set({12 | 0x80, 4 | 0x80, 48});
    // Left uninitialized on purpose of the check: the intersection has to set the count itself
    // rather than append to what is there.
    ieee80211_rate_set out;
    // The shared rates are 4 and 12. Both come out basic although ours has them unmarked, so the
    // mark is taken from the peer's side. 48 is dropped because ours lacks it, and 4 comes before
    // 12 although the peer lists 12 first.
    ieee80211_rateset_intersect(&ours, &theirs, &out);
    EXPECT_EQ((std::vector<uint8_t>{4 | 0x80, 12 | 0x80}), rates_of(out));

    // What matters is whether the first set's basic rates occur in the second. 12 and 4 do, and 48
    // is not basic, so its absence from ours is no obstacle. Once 48 is marked basic, as in
    // needs48, the same absence makes the answer 0.
    EXPECT_EQ(1, ieee80211_rateset_basic_contained(&theirs, &ours));
    ieee80211_rate_set needs48 = make_set({48 | 0x80});
    EXPECT_EQ(0, ieee80211_rateset_basic_contained(&needs48, &ours));
}

TEST(RateSets, MarkBasicForAModeAndFor11bBeacons)
{
    ieee80211_rate_set rs = make_set({2 | 0x80, 12, 24, 36, 48});
    // Marking rewrites the basic bits instead of adding to them: 12, 24 and 48 gain the bit, while
    // 2 loses the one it came with because it is not basic for 11a.
    ieee80211_rateset_mark_basic(&rs, IEEE80211_MODE_11A);
    EXPECT_EQ((std::vector<uint8_t>{2, 12 | 0x80, 24 | 0x80, 36, 48 | 0x80}), rates_of(rs));
    ieee80211_rateset_mark_basic(&rs, 15);   // reported, changes nothing
    EXPECT_EQ((std::vector<uint8_t>{2, 12 | 0x80, 24 | 0x80, 36, 48 | 0x80}), rates_of(rs));
    // The mixed set ends with seven basic rates: 2, 4, 11 and 22 plus 12, 24 and 48. For example
    // 22 becomes 0x96 and 48 becomes 0xb0, while 18, 36 and 72 stay unmarked.
    ieee80211_rate_set g = make_set({2, 4, 11, 22, 12, 18, 24, 36, 48, 72});
    ieee80211_rateset_mark_11b_basic(&g);
    EXPECT_EQ((std::vector<uint8_t>{0x82, 0x84, 0x8b, 0x96, 0x8c, 18, 0x98, 36, 0xb0, 72}), rates_of(g));
}

TEST(RateSets, ElevenBOnlyAndElevenGMandatory)
{
    // An empty set counts as 11b only, since it holds no rate that says otherwise. A caller that
    // needs at least one rate must check the count separately.
    ieee80211_rate_set empty{};
    EXPECT_EQ(1, ieee80211_rateset_is_11b_only(&empty));
    ieee80211_rate_set b = make_set({2 | 0x80, 4, 11, 22});
    EXPECT_EQ(1, ieee80211_rateset_is_11b_only(&b));
    ieee80211_rate_set g = make_set({2, 4, 11, 22, 12, 24, 48});
    EXPECT_EQ(0, ieee80211_rateset_is_11b_only(&g));
    // These calls pass null as the first argument, so the answer has to come from the set alone.
    EXPECT_EQ(1, ieee80211_rateset_has_11g_mandatory(nullptr, &g));
    ieee80211_rate_set six = make_set({2, 4, 11, 22, 12, 24});
    EXPECT_EQ(0, ieee80211_rateset_has_11g_mandatory(nullptr, &six));
    // Having seven rates is not enough: 36 does not stand in for the missing 48, so the check
    // looks at the values and not at the count.
    ieee80211_rate_set no48 = make_set({2, 4, 11, 22, 12, 24, 36});
    EXPECT_EQ(0, ieee80211_rateset_has_11g_mandatory(nullptr, &no48));
    // Rate 108 is 54 Mb/s, an OFDM rate; rate 22 is 11 Mb/s, the top 11b rate.
    EXPECT_EQ(1, ieee80211_rate_is_ofdm(108));
    EXPECT_EQ(0, ieee80211_rate_is_ofdm(22));
}

TEST(RateSets, CountsBeyondTheRecordAreBounded)
{
    ieee80211_rate_set rs = make_set({2, 4});
    rs.rs_nrates = 200;   // a corrupt count: every loop stops at the record's 36
    ieee80211_rateset_sort(&rs);
    EXPECT_EQ(0, ieee80211_rateset_is_11b_only(&rs));   // the zero rates are not 11b
    ieee80211_rate_set out;
    // The output count must come from the 36 entries that can really be walked, not from the 200
    // the input claims.
    ieee80211_rateset_intersect(&rs, &rs, &out);
    EXPECT_EQ(36, out.rs_nrates);
}

// Fixture with an attached radio, an access point vap with a BSS node, and one peer node whose
// negotiated rates the tests inspect. Tests that negotiate on the node set ni_chan first when the
// outcome depends on our own rates for that channel.
class RateNegotiation : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_HOSTAP);
        give_bss_node(vap);
        static const uint8_t peer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        // The vap must exist by now, because the node is allocated for it. The reference obtained
        // here belongs to the fixture.
        ni = ieee80211_alloc_node(&ic()->ic_sta, vap, peer);
        ASSERT_NE(nullptr, ni);
    }
    void TearDown() override
    {
        // Drops the fixture's reference before the base teardown, while the vap and radio that the
        // node was allocated for still exist.
        ieee80211_node_unref(ni);
        UmacTest::TearDown();
    }
    // Finds the first channel whose flags equal the given value exactly. A channel with one
    // further flag does not match, and null comes back when nothing does.
    ieee80211_chan* chan_of(uint32_t flags)
    {
        for (int i = 0; i < ic()->ic_nchans; i++)
            if (ic()->ic_channels[i].ic_flags == flags)
                return &ic()->ic_channels[i];
        return nullptr;
    }
    ieee80211_vap* vap = nullptr;
    ieee80211_node* ni = nullptr;
};

// On an 11b channel the peer's basic rates 2 and 4 are ours as well, so the set passes. Rate 12 is
// OFDM and not in our 11b set, so marking it basic makes the set unacceptable.
TEST_F(RateNegotiation, PeerBasicRatesWeSupportAreAcceptable)
{
    ieee80211_chan* b = chan_of(IEEE80211_CHAN_B);
    ieee80211_rate_set peer = make_set({2 | 0x80, 4 | 0x80, 11, 22});
    EXPECT_EQ(1, ieee80211_rateset_acceptable(vap, b, &peer));
    ieee80211_rate_set needs12 = make_set({2 | 0x80, 12 | 0x80});
    EXPECT_EQ(0, ieee80211_rateset_acceptable(vap, b, &needs12));
}

TEST_F(RateNegotiation, HtMembershipSelectorNeedsTheOptionAndALargerSet)
{
    ieee80211_chan* b = chan_of(IEEE80211_CHAN_B);
    // 0xff is the basic bit plus 127, the HT membership selector, which is not a real rate.
    // Without the option it counts as a basic rate we lack and the set is refused.
    ieee80211_rate_set peer = make_set({2 | 0x80, 0xff, 4, 11, 22});
    EXPECT_EQ(0, ieee80211_rateset_acceptable(vap, b, &peer));
    ic()->ic_config.rp_ht_membership = 1;
    EXPECT_EQ(1, ieee80211_rateset_acceptable(vap, b, &peer));
    // The option alone does not suffice: the selector with a single real rate is still refused,
    // while the five-entry set above passes.
    ieee80211_rate_set small = make_set({0xff, 2});
    EXPECT_EQ(0, ieee80211_rateset_acceptable(vap, b, &small));
}

TEST_F(RateNegotiation, FixedRateMustBeInThePeerSet)
{
    ieee80211_chan* b = chan_of(IEEE80211_CHAN_B);
    ieee80211_rate_set peer = make_set({2, 4});
    // Mode 2 has bit 0 clear, so the fixed rate applies and must occur in the peer's set: 22 does
    // not, 4 does.
    vap->iv_fixed_rate_mode = 2;
    vap->iv_fixed_rate = 22;
    EXPECT_EQ(0, ieee80211_rateset_acceptable(vap, b, &peer));
    vap->iv_fixed_rate = 4;
    EXPECT_EQ(1, ieee80211_rateset_acceptable(vap, b, &peer));
    vap->iv_fixed_rate_mode = 3;   // bit 0 set: no fixed rate
    vap->iv_fixed_rate = 22;
    EXPECT_EQ(1, ieee80211_rateset_acceptable(vap, b, &peer));
}

TEST_F(RateNegotiation, EightRatesAndThirtyExtendedGiveThirtySixAndOneTruncation)
{
    // The message goes through the debug switch and the vap's own print mask, so both are set
    // before the call that should emit it.
    enable_debug(IEEE80211_MSG_RATE);
    kdl_print_mask_set_bit(vap->iv_print.mask, IEEE80211_MSG_RATE, true);
    std::vector<uint8_t> body8, body30;
    for (int i = 0; i < 8; i++)
        body8.push_back((uint8_t)(2 + i));
    // The values rise by one from 20, so the value at an index shows which input rate landed
    // there.
    for (int i = 0; i < 30; i++)
        body30.push_back((uint8_t)(20 + i));
    auto rates = element(IEEE80211_ELEMID_RATES, body8);
    auto xrates = element(IEEE80211_ELEMID_XRATES, body30);
    // Flags 0 ask for no processing, so the set keeps the received order: the eight supported
    // rates first, then the extended ones.
    EXPECT_EQ(1, ieee80211_node_setup_rates(ni, rates.data(), xrates.data(), 0));
    EXPECT_EQ(36, ni->ni_rates.rs_nrates);
    // The counter goes up once for the cut, not once for each of the two rates dropped.
    EXPECT_EQ(1u, vap->iv_counters.is_rx_rate_truncated);
    // Eight rates fill indexes 0 to 7, leaving room for 28. Index 35 therefore holds extended rate
    // 27, which is 20 + 27 = 47.
    EXPECT_EQ(47, ni->ni_rates.rs_rates[35]);
    ASSERT_FALSE(fake().debug_lines.empty());
    EXPECT_EQ("vap-0: extended rate set too large; only using 28 of 30 rates\n", fake().debug_lines.back());
}

// The first element alone fills the set, so the four extended rates find no room. The counter ends
// at 1, so cutting the first element adds nothing to it.
TEST_F(RateNegotiation, SupportedRatesElementLongerThanTheSetIsCutAtThirtySix)
{
    std::vector<uint8_t> body40, body4 = {100, 101, 102, 103};
    for (int i = 0; i < 40; i++)
        body40.push_back((uint8_t)(2 + i));
    auto rates = element(IEEE80211_ELEMID_RATES, body40);
    auto xrates = element(IEEE80211_ELEMID_XRATES, body4);
    EXPECT_EQ(1, ieee80211_node_setup_rates(ni, rates.data(), xrates.data(), 0));
    EXPECT_EQ(36, ni->ni_rates.rs_nrates);
    EXPECT_EQ(std::vector<uint8_t>(body40.begin(), body40.begin() + 36), rates_of(ni->ni_rates));
    EXPECT_EQ(1u, vap->iv_counters.is_rx_rate_truncated) << "no room left for the extended rates";
}

TEST_F(RateNegotiation, AssociationRequestFlagsIntersectSortAndRequireOurBasicRates)
{
    ni->ni_chan = chan_of(IEEE80211_CHAN_PUREG);
    // Our 11g set after attach has basic 2, 4, 11, 22.
    auto rates = element(IEEE80211_ELEMID_RATES, {0x96, 0x0b, 0x84, 0x82, 0x0c, 0x12, 0x18, 0x24});
    // 0x7f is rate 127, which our set lacks, so the intersection drops it and 12 of the 13 offered
    // rates remain. The order follows the low seven bits: 0x96 is rate 22 and lands between 0x12
    // (18) and 0x18 (24). 0x0b stays unmarked, although 11 is basic on our side.
    auto xrates = element(IEEE80211_ELEMID_XRATES, {0x30, 0x48, 0x60, 0x6c, 0x7f});
    EXPECT_EQ(1, ieee80211_node_setup_rates(ni, rates.data(), xrates.data(), 15));
    EXPECT_EQ((std::vector<uint8_t>{0x82, 0x84, 0x0b, 0x0c, 0x12, 0x96, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c}),
              rates_of(ni->ni_rates));

    // Rate 22, one of our basic rates, is missing. Flags 15 refuse the peer for that, while flags
    // 4 accept the same element and keep its four rates. A null extended element counts as absent.
    auto no22 = element(IEEE80211_ELEMID_RATES, {0x82, 0x84, 0x0b, 0x0c});
    EXPECT_EQ(0, ieee80211_node_setup_rates(ni, no22.data(), nullptr, 15));
    EXPECT_EQ(1, ieee80211_node_setup_rates(ni, no22.data(), nullptr, 4));
    EXPECT_EQ(4, ni->ni_rates.rs_nrates);
}

TEST_F(RateNegotiation, HalfRateChannelNegotiatesAgainstTheHalfRateSet)
{
    // The half flag makes negotiation use the half-rate set, whose values are half the usual ones:
    // 6, 9 and 12 stand for 3, 4.5 and 6 Mb/s. Rate 99 is in no such set and drops out.
    ieee80211_chan* half = kel_fake::add_channel(ic(), 5180, IEEE80211_CHAN_A | IEEE80211_CHAN_HALF, 36);
    ni->ni_chan = half;
    auto rates = element(IEEE80211_ELEMID_RATES, {6, 9, 12, 99});
    EXPECT_EQ(1, ieee80211_node_setup_rates(ni, rates.data(), nullptr, IEEE80211_F_DOSORT | IEEE80211_F_DOXSECT));
    EXPECT_EQ((std::vector<uint8_t>{6, 9, 12}), rates_of(ni->ni_rates));
    // Our half-rate basic rate 24 is missing.
    EXPECT_EQ(0, ieee80211_node_setup_rates(ni, rates.data(), nullptr, 15));
    // Replaces the negotiated rates with the radio's whole half-rate set, so nothing of the
    // earlier result may remain.
    ieee80211_node_set_chan_rates(ni, half);
    EXPECT_EQ(rates_of(ic()->ic_sup_half_rates), rates_of(ni->ni_rates));
}

// HT Capabilities body: info (2), A-MPDU (1), then the 16-byte receive MCS
// bitmap.
std::vector<uint8_t> htcap_body(std::initializer_list<int> mcs, size_t len = 26)
{
    std::vector<uint8_t> body(len, 0);
    // MCS m is bit m % 8 of byte 3 + m / 8, so MCS 20 is bit 4 of byte 5. An index whose byte lies
    // beyond len is skipped, which keeps short bodies within bounds.
    for (int m : mcs)
        if ((size_t)(3 + m / 8) < len)
            body[3 + m / 8] |= (uint8_t)(1u << (m % 8));
    return body;
}

TEST_F(RateNegotiation, HtRatesFromTheCapabilitiesBitmap)
{
    ni->ni_chan = chan_of(IEEE80211_CHAN_11NG_HT20);
    auto body = htcap_body({0, 1, 7, 8, 15, 20, 32});
    EXPECT_EQ(1, ieee80211_node_setup_ht_rates(ni, body.data(), (uint32_t)body.size(), 0));
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 7, 8, 15, 20, 32}), rates_of(ni->ni_htrates));
    // MCS 20 is the highest three-stream index offered. MCS 32 is numerically larger but has one
    // stream, so the count must not be taken from the last rate.
    EXPECT_EQ(3, ni->ni_streams);
    // Intersected with our MCS 0..15.
    EXPECT_EQ(1, ieee80211_node_setup_ht_rates(ni, body.data(), (uint32_t)body.size(), 14));
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 7, 8, 15}), rates_of(ni->ni_htrates));
}

TEST_F(RateNegotiation, HtRatesStopAtThirtySix)
{
    ni->ni_chan = chan_of(IEEE80211_CHAN_11NG_HT20);
    std::vector<uint8_t> body(26, 0);
    // Sets all 128 bits of the bitmap, bytes 3 to 18. Rates are taken from MCS 0 upward, so the 36
    // kept are 0 to 35 and the cut is counted once.
    for (int i = 3; i < 3 + 16; i++)
        body[i] = 0xff;
    EXPECT_EQ(1, ieee80211_node_setup_ht_rates(ni, body.data(), (uint32_t)body.size(), 0));
    EXPECT_EQ(36, ni->ni_htrates.rs_nrates);
    EXPECT_EQ(35, ni->ni_htrates.rs_rates[35]);
    EXPECT_EQ(1u, vap->iv_counters.is_rx_rate_truncated);
}

TEST_F(RateNegotiation, ShortHtElementsAreNotRead)
{
    ni->ni_chan = chan_of(IEEE80211_CHAN_11NG_HT20);
    auto full = htcap_body({0, 1, 2});
    // 18 bytes: the bitmap would run one byte past the element.
    std::vector<uint8_t> shortbody(full.begin(), full.begin() + 18);
    // The bitmap ends at byte 3 + 16 = 19. A shorter body is not a refusal: the call still returns
    // 1, but with no HT rates.
    EXPECT_EQ(1, ieee80211_node_setup_ht_rates(ni, shortbody.data(), (uint32_t)shortbody.size(), 0));
    EXPECT_EQ(0, ni->ni_htrates.rs_nrates);

    EXPECT_EQ(1, ieee80211_node_setup_ht_rates(ni, full.data(), (uint32_t)full.size(), 0));
    std::vector<uint8_t> htinfo(22, 0);
    // The basic MCS bitmap starts at byte 6 and needs 16 bytes, hence the minimum of 22. Bit 1 of
    // its first byte is MCS 1, which alone gains the basic bit.
    htinfo[6] = 0x02;   // basic MCS 1
    ieee80211_node_mark_ht_basic_rates(ni, htinfo.data(), 21);   // too short: ignored
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2}), rates_of(ni->ni_htrates));
    ieee80211_node_mark_ht_basic_rates(ni, htinfo.data(), 22);
    EXPECT_EQ((std::vector<uint8_t>{0, 1 | 0x80, 2}), rates_of(ni->ni_htrates));
}

TEST_F(RateNegotiation, MissingBasicMcsOfOursRefusesThePeer)
{
    ni->ni_chan = chan_of(IEEE80211_CHAN_11NG_HT20);
    // Our HT set lists MCS 0 to 15 in order, so index 9 is MCS 9. The peer offers 0 to 2, so the
    // basic rate is missing and the call returns 0.
    ic()->ic_sup_ht_rates[IEEE80211_MODE_11NG_HT20].rs_rates[9] |= IEEE80211_RATE_BASIC;
    auto body = htcap_body({0, 1, 2});
    EXPECT_EQ(0, ieee80211_node_setup_ht_rates(ni, body.data(), (uint32_t)body.size(), 14));
}

// Fixture with an attached radio and a station vap, for the wlan_ calls. It needs no peer node, so
// the base teardown suffices.
class PhyModeInterface : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_STA);
    }
    ieee80211_vap* vap = nullptr;
};

TEST_F(PhyModeInterface, SupportedModesInTheirOrderAndOverflow)
{
    uint32_t modes[16];
    uint16_t count = 0;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_get_supported_phymodes(ic(), modes, &count, 16));
    EXPECT_EQ((std::vector<uint32_t>{2, 1, 3, 8, 9, 10, 7}), std::vector<uint32_t>(modes, modes + count));
    // On overflow the count is the room to provide, 15, not the seven modes this radio supports.
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_get_supported_phymodes(ic(), modes, &count, 3));
    EXPECT_EQ(15, count);
}

TEST_F(PhyModeInterface, DesiredModesAutoEndsTheList)
{
    // Mode 0 is auto. It replaces the mode 3 already taken and ends the list, so 1 is ignored and
    // the mask is just bit 0.
    const uint32_t modes[] = {3, 0, 1};
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_desired_phymodes(vap, modes, 3));
    EXPECT_EQ(1, vap->iv_des_modes);
    uint32_t out[4];
    uint16_t count = 0;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_get_desired_phymodes(vap, out, &count, 4));
    EXPECT_EQ(1, count);
    EXPECT_EQ(0u, out[0]);
}

TEST_F(PhyModeInterface, DesiredModesRefuseUnsupportedAndBadCounts)
{
    // Mode 5 is unsupported and stops the call after 3 and 7 have been stored. There is no
    // rollback, so after a failure the caller must not count on the earlier list.
    const uint32_t modes[] = {3, 7, 5};
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_desired_phymodes(vap, modes, 3));
    EXPECT_EQ((1 << 3) | (1 << 7), vap->iv_des_modes);   // bits set so far stay
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_desired_phymodes(vap, modes, 0));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_desired_phymodes(vap, modes, 16));
    const uint32_t out_of_table[] = {40};
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_desired_phymodes(vap, out_of_table, 1));

    uint32_t out[4];
    uint16_t count = 0;
    vap->iv_des_modes = (1 << 3) | (1 << 7);
    // A zero-sized buffer reports overflow and the size to provide, whereas room for one of two
    // modes is an invalid parameter. Callers must tell the two apart.
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_get_desired_phymodes(vap, out, &count, 0));
    EXPECT_EQ(15, count);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_get_desired_phymodes(vap, out, &count, 1));
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_get_desired_phymodes(vap, out, &count, 4));
    EXPECT_EQ((std::vector<uint32_t>{3, 7}), std::vector<uint32_t>(out, out + count));
}

TEST_F(PhyModeInterface, DesiredModeMustBeSupportedAndInTheTable)
{
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_desired_phymode(vap, IEEE80211_MODE_11A));
    EXPECT_EQ((uint32_t)IEEE80211_MODE_11A, wlan_vap_get_desired_phymode(vap));
    // Each refusal must leave the stored mode alone, which the last check confirms. 0xFFFFFFFF
    // would be -1 as a signed number, so it also covers the upper bound check for large values.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_desired_phymode(vap, IEEE80211_MODE_TURBO_G));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_desired_phymode(vap, 15));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_desired_phymode(vap, 0xFFFFFFFFu));
    EXPECT_EQ((uint32_t)IEEE80211_MODE_11A, wlan_vap_get_desired_phymode(vap));
}

TEST_F(PhyModeInterface, DesiredRatesMarkOurBasicRates)
{
    // 2 and 11 are basic in our 11g set and are stored with the bit, as 0x82 and 0x8b. Reading
    // them back strips it, so the caller sees the values it passed in.
    const uint8_t rates[] = {2, 11, 12, 24};
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_desired_rates(vap, IEEE80211_MODE_11G, rates, 4));
    EXPECT_EQ((std::vector<uint8_t>{0x82, 0x8b, 12, 24}), rates_of(vap->iv_op_rates[IEEE80211_MODE_11G]));
    uint8_t out[36];
    uint32_t count = 0;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_get_desired_rates(vap, IEEE80211_MODE_11G, out, 36, &count));
    EXPECT_EQ(4u, count);
    EXPECT_EQ((std::vector<uint8_t>{2, 11, 12, 24}), std::vector<uint8_t>(out, out + 4));
    // Room for three of four rates is an invalid parameter here, not the overflow status that the
    // mode list uses.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_get_desired_rates(vap, IEEE80211_MODE_11G, out, 3, &count));
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_ic_get_mode_rates(ic(), IEEE80211_MODE_11G, out, 36, &count));
    EXPECT_EQ(12u, count);
    EXPECT_EQ(2, out[0]);   // basic bit cleared on the way out
}

class DesiredRatesBadMode : public PhyModeInterface, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DesiredRatesBadMode, ModesOutsideTheTableAreRefused)
{
    uint32_t mode = GetParam();
    uint8_t buf[36] = {2, 4};
    // A marker value: a refused call must leave the caller's count untouched.
    uint32_t count = 0xDEAD;
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_desired_rates(vap, mode, buf, 2));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_get_desired_rates(vap, mode, buf, 36, &count));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_ic_get_mode_rates(ic(), mode, buf, 36, &count));
    EXPECT_EQ(0xDEADu, count);
}

// 15 is the first index past the table; the two largest values would be negative if the mode were
// handled as signed.
INSTANTIATE_TEST_SUITE_P(Modes, DesiredRatesBadMode, ::testing::Values(15u, 16u, 255u, 0x80000000u, 0xFFFFFFFFu));

TEST_F(PhyModeInterface, DesiredRatesRefuseMoreThanThirtySix)
{
    // 37 is one more than a rate set holds, and 36 fits exactly. The zero rates are accepted, so
    // the length decides here.
    uint8_t rates[37] = {};
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_desired_rates(vap, IEEE80211_MODE_11B, rates, 37));
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_desired_rates(vap, IEEE80211_MODE_11B, rates, 36));
}

}  // namespace
}  // namespace umac_test
