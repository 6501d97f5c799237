// The scripted access point: beacons on the virtual clock, probe answers,
// authentication, (re)association and departures, read back byte by byte
// and through tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/air/pcap_writer.h"
#include "sim/peers/scripted_ap.h"
#include "sim/peers/scripted_frames.h"
#include "tests/support/tshark.h"

namespace {

using sim_peers::ApConfig;
using sim_peers::Frame;
using sim_peers::Mac;
using sim_peers::ScriptedAp;

const Mac kSta{0x02, 0x5A, 0, 0, 0, 0x01};
const Mac kSta2{0x02, 0x5A, 0, 0, 0, 0x02};
const Mac kAll{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Fields in 802.11 frames are little-endian. There is no bounds check, so the caller has to know
// that the frame reaches off + 1.
uint16_t get16(const Frame& f, size_t off) { return (uint16_t)(f[off] | f[off + 1] << 8); }

// A management frame from the station: header then body.
Frame from_sta(uint8_t subtype, const Mac& sta, const Mac& a1, const Mac& a3, const std::vector<uint8_t>& body,
               uint8_t fc1 = 0)
{
    // The subtype fills the upper four bits and the type bits stay 0 for management: subtype 13
    // gives 0xD0. The station is address 2, between the two addresses passed in.
    Frame f{(uint8_t)(subtype << 4), fc1, 0, 0};
    f.insert(f.end(), a1.begin(), a1.end());
    f.insert(f.end(), sta.begin(), sta.end());
    f.insert(f.end(), a3.begin(), a3.end());
    // The sequence control field is 0x0010, sequence number 1 and fragment 0, the same in each
    // frame built here. It ends the 24-byte header, so body fields are read from offset 24.
    f.push_back(0x10);
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The body is algorithm, sequence and status, two bytes each, which makes a frame of 30 bytes. The
// status is 0 in a request. Passing 0x40 as fc1 sets the protected bit without encrypting
// anything.
Frame auth(const Mac& bssid, uint16_t alg, uint16_t seq, uint8_t fc1 = 0, const Mac& sta = kSta)
{
    return from_sta(sim_peers::kAuth, sta, bssid, bssid,
                    {(uint8_t)alg, (uint8_t)(alg >> 8), (uint8_t)seq, (uint8_t)(seq >> 8), 0, 0}, fc1);
}

Frame assoc_req(const Mac& bssid, const std::string& ssid, bool reassoc = false, const Mac& sta = kSta)
{
    std::vector<uint8_t> body{0x01, 0x04, 10, 0};  // ESS, short slot; listen interval 10
    // A reassociation names the current access point in 6 more bytes before the elements, so the
    // fixed part is 10 bytes instead of 4.
    if (reassoc)
        body.insert(body.end(), bssid.begin(), bssid.end());
    body.push_back(0);
    body.push_back((uint8_t)ssid.size());
    body.insert(body.end(), ssid.begin(), ssid.end());
    // Rates count in units of 500 kbit/s, with the top bit marking a basic rate: 1, 2, 5.5 and 11
    // Mbit/s, all basic.
    body.insert(body.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});
    return from_sta(reassoc ? sim_peers::kReassocReq : sim_peers::kAssocReq, sta, bssid, bssid, body);
}

// Elements of a frame from the body offset: (id, body) pairs.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> elements(const Frame& f, size_t off)
{
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    // Both the two-byte head and the stated length must fit before an element is taken, so a bad
    // length ends the walk instead of reading past the frame.
    while (off + 2 <= f.size() && off + 2 + f[off + 1] <= f.size()) {
        out.emplace_back(f[off], std::vector<uint8_t>(f.begin() + off + 2, f.begin() + off + 2 + f[off + 1]));
        off += 2 + f[off + 1];
    }
    // A well-formed list ends exactly at the frame's end; anything left over is a cut or overlong
    // element.
    EXPECT_EQ(off, f.size()) << "elements overrun the frame";
    return out;
}

// Tests change cfg first and build the access point from it afterwards. The bssid() helper reads
// the same cfg, so expected addresses follow it.
class ScriptedApTest : public ::testing::Test {
protected:
    ApConfig cfg;
    Mac bssid() const { return cfg.bssid; }
};

TEST_F(ScriptedApTest, BeaconsFallOnTargetTimesWithTheirTimeStamp)
{
    ScriptedAp ap(cfg);
    std::vector<Frame> b = ap.advance(0);
    ASSERT_EQ(1u, b.size());
    // One microsecond before the first interval ends: 100 time units of 1024 microseconds are
    // 102400.
    b = ap.advance(102399);
    EXPECT_TRUE(b.empty());
    // 256000 microseconds lie past the targets 102400 and 204800 but before 307200, so one call
    // has to return two beacons, in order.
    b = ap.advance(250 * 1024);
    ASSERT_EQ(2u, b.size());
    const uint64_t tbtt[2] = {102400, 204800};
    for (int i = 0; i < 2; i++) {
        const Frame& f = b[i];
        EXPECT_EQ(sim_peers::kBeacon, sim_peers::mgmt_subtype(f));
        EXPECT_EQ(kAll, sim_peers::frame_addr(f, 1));
        EXPECT_EQ(bssid(), sim_peers::frame_addr(f, 2));
        EXPECT_EQ(bssid(), sim_peers::frame_addr(f, 3));
        uint64_t ts = 0;
        // The time stamp is 8 bytes, least significant first, so the loop runs from the last byte
        // down. It must hold the target time and not the time passed to advance.
        for (int k = 7; k >= 0; k--)
            ts = ts << 8 | f[24 + k];
        EXPECT_EQ(tbtt[i], ts);
        EXPECT_EQ(100, get16(f, 32));
        EXPECT_EQ(0x0401, get16(f, 34));
    }
    // Sequence numbers count up frame by frame.
    EXPECT_EQ(get16(b[0], 22) + 0x10, get16(b[1], 22));

    // Switched on late: no beacons for the target times already past but
    // the last.
    ScriptedAp late(cfg);
    // The fifth target is 512000 and the clock stands at 512010. Sending all the missed beacons
    // would return six.
    b = late.advance(5 * 102400 + 10);
    ASSERT_EQ(1u, b.size());
    // Three bytes are enough, since 512000 is below 2 to the power 24.
    EXPECT_EQ(5u * 102400, (uint64_t)b[0][24] | (uint64_t)b[0][25] << 8 | (uint64_t)b[0][26] << 16);
}

TEST_F(ScriptedApTest, BeaconElementsCarrySsidRatesChannelTimErpAndTheScriptedOnes)
{
    cfg.channel = 11;
    // Scripted elements are raw bytes, id and length included, and appear after the ones the
    // access point builds itself.
    cfg.elements = {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};  // WMM information
    ScriptedAp ap(cfg);
    Frame f = ap.beacon(0);
    auto e = elements(f, 36);
    // Six elements of its own plus the scripted one. Their positions are checked too, since ids in
    // a beacon are expected in rising order with the vendor element last.
    ASSERT_EQ(7u, e.size());
    EXPECT_EQ(0, e[0].first);
    EXPECT_EQ(std::string("kelnet"), std::string(e[0].second.begin(), e[0].second.end()));
    EXPECT_EQ(1, e[1].first);
    // The Supported Rates element holds at most eight rates, so the 802.11b rates and 6, 9, 12 and
    // 18 Mbit/s go here and the other four into element 50. The OFDM rates lack the top bit, so
    // none of them is basic.
    EXPECT_EQ((std::vector<uint8_t>{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}), e[1].second);
    EXPECT_EQ(3, e[2].first);
    EXPECT_EQ(std::vector<uint8_t>{11}, e[2].second);
    EXPECT_EQ(5, e[3].first);
    EXPECT_EQ(42, e[4].first) << "an ERP network";
    EXPECT_EQ(std::vector<uint8_t>{0}, e[4].second) << "no protection, no non-ERP station";
    EXPECT_EQ(50, e[5].first);
    EXPECT_EQ((std::vector<uint8_t>{0x30, 0x48, 0x60, 0x6C}), e[5].second);
    EXPECT_EQ(221, e[6].first);
    // Channel n in the 2.4 GHz band is at 2407 + 5n MHz: 2407 + 55 = 2462.
    EXPECT_EQ(2462, ap.config().freq_mhz());
}

// On 5 GHz the AP offers OFDM rates only (6, 12 and 24 Mbit/s basic) and no
// ERP element; its channels sit at 5000 + 5n MHz.
TEST_F(ScriptedApTest, FiveGigahertzBeaconsCarryOfdmRatesOnlyAndNoErpElement)
{
    // The channel alone selects the band here; no other setting is changed.
    cfg.channel = 36;
    ScriptedAp ap(cfg);
    EXPECT_EQ(5180, ap.config().freq_mhz());
    auto e = elements(ap.beacon(0), 36);
    // The eight OFDM rates fit into one element, so besides the ERP element the extended rates
    // element is missing too.
    ASSERT_EQ(4u, e.size());
    EXPECT_EQ(1, e[1].first);
    EXPECT_EQ((std::vector<uint8_t>{0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C}), e[1].second);
    EXPECT_EQ(std::vector<uint8_t>{36}, e[2].second);
    EXPECT_EQ(5, e[3].first);
    // 0x8C without its top bit is 12, and 12 times 500 kbit/s is 6000.
    EXPECT_EQ(6000u, sim_peers::lowest_basic_rate_kbps(ap.config().rates));
}

// A channel number and the centre frequency in MHz expected for it.
struct FreqCase {
    uint8_t channel;
    uint16_t freq;
};

class ChannelFrequency : public ::testing::TestWithParam<FreqCase> {};

TEST_P(ChannelFrequency, FollowsTheBandsNumbering)
{
    EXPECT_EQ(GetParam().freq, sim_peers::channel_freq_mhz(GetParam().channel));
}

// The cases sit at the edges. Channel 14 is outside the 5 MHz raster: 2407 + 70 would be 2477, but
// it is at 2484. Channel 165 gives 5000 + 825 = 5825.
INSTANTIATE_TEST_SUITE_P(Table, ChannelFrequency,
                         ::testing::Values(FreqCase{1, 2412}, FreqCase{13, 2472}, FreqCase{14, 2484},
                                           FreqCase{36, 5180}, FreqCase{149, 5745}, FreqCase{165, 5825}));

struct ProbeCase {
    const char* name;
    std::string ssid;  // in the request
    bool to_bssid;     // addressed to the AP rather than broadcast
    bool other_bssid;  // address 3 another BSS
    bool answered;
};

// Takes the fixture for cfg and bssid() and adds the parameter; the fixture is already a Test, so
// WithParamInterface is used in place of TestWithParam.
class ScriptedApProbe : public ScriptedApTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ScriptedApProbe, AnswersWildcardOrOwnSsidOnly)
{
    const ProbeCase& c = GetParam();
    ScriptedAp ap(cfg);
    // An SSID element of length 0 is the wildcard, which the empty string in a case produces.
    std::vector<uint8_t> body{0, (uint8_t)c.ssid.size()};
    body.insert(body.end(), c.ssid.begin(), c.ssid.end());
    body.insert(body.end(), {1, 1, 0x82});
    Mac other{0x02, 0xB0, 0, 0, 0, 9};
    // The receiver address and address 3 vary separately, so a broadcast request can still name
    // another network.
    Frame req = from_sta(sim_peers::kProbeReq, kSta, c.to_bssid ? bssid() : kAll, c.other_bssid ? other : kAll, body);
    std::vector<Frame> out = ap.receive(req, 5000);
    ASSERT_EQ(c.answered ? 1u : 0u, out.size());
    ApConfig silent = cfg;
    // Runs for each case, so the switch is shown to silence even requests that would otherwise be
    // answered.
    silent.answer_probes = false;
    EXPECT_TRUE(ScriptedAp(silent).receive(req, 5000).empty()) << "scripted not to answer";
    if (c.answered) {
        EXPECT_EQ(sim_peers::kProbeResp, sim_peers::mgmt_subtype(out[0]));
        EXPECT_EQ(kSta, sim_peers::frame_addr(out[0], 1));
        // The time of the request, 5000, becomes the time stamp. It fits into the two lowest
        // bytes, which is why just those are read.
        EXPECT_EQ(5000, out[0][24] | out[0][25] << 8);
        auto e = elements(out[0], 36);
        for (auto& el : e)
            EXPECT_NE(5, el.first) << "no TIM in a probe response";
    }
}

// "kelnet2" begins with the access point's own name, so a comparison over the shorter length alone
// would wrongly answer it. "OtherBss" has a wildcard SSID, so just address 3 can rule it out.
INSTANTIATE_TEST_SUITE_P(Cases, ScriptedApProbe,
                         ::testing::Values(ProbeCase{"Wildcard", "", false, false, true},
                                           ProbeCase{"OwnSsid", "kelnet", true, false, true},
                                           ProbeCase{"OtherSsid", "other", false, false, false},
                                           ProbeCase{"LongerSsid", "kelnet2", false, false, false},
                                           ProbeCase{"OtherBss", "", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedApTest, OpenSystemAuthenticationThenAssociationWithAidOne)
{
    ScriptedAp ap(cfg);
    std::vector<Frame> out = ap.receive(auth(bssid(), 0, 1), 0);
    ASSERT_EQ(1u, out.size());
    const Frame& a = out[0];
    EXPECT_EQ(sim_peers::kAuth, sim_peers::mgmt_subtype(a));
    EXPECT_EQ(kSta, sim_peers::frame_addr(a, 1));
    // The 24-byte header and three two-byte fields, so an open answer carries no elements.
    EXPECT_EQ(30u, a.size());
    EXPECT_EQ(0, get16(a, 24));  // algorithm
    EXPECT_EQ(2, get16(a, 26));  // sequence
    EXPECT_EQ(0, get16(a, 28));  // status
    EXPECT_TRUE(ap.authenticated(kSta));

    out = ap.receive(assoc_req(bssid(), "kelnet"), 0);
    ASSERT_EQ(1u, out.size());
    const Frame& r = out[0];
    EXPECT_EQ(sim_peers::kAssocResp, sim_peers::mgmt_subtype(r));
    EXPECT_EQ(0x0401, get16(r, 24));
    EXPECT_EQ(0, get16(r, 26));
    // The association id travels with its two top bits set: id 1 is 0xC001. The aid() accessor
    // gives it without them.
    EXPECT_EQ(0xC001, get16(r, 28));
    auto e = elements(r, 30);
    // The answer carries the two rate elements alone, none of the beacon's others.
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(1, e[0].first);
    EXPECT_EQ(50, e[1].first);
    EXPECT_TRUE(ap.associated(kSta));
    EXPECT_EQ(1, ap.aid(kSta));
    // The access point logs what it receives, here the authentication and the association request.
    EXPECT_EQ(2u, ap.received().size());

    // A second station gets the next id; a reassociation keeps the first's.
    ap.receive(auth(bssid(), 0, 1, 0, kSta2), 0);
    out = ap.receive(assoc_req(bssid(), "kelnet", false, kSta2), 0);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0xC002, get16(out[0], 28));
    // Id 2 has been handed out by now, so getting 0xC001 back shows that the station's entry was
    // found again rather than made anew.
    out = ap.receive(assoc_req(bssid(), "kelnet", true), 0);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(sim_peers::kReassocResp, sim_peers::mgmt_subtype(out[0]));
    EXPECT_EQ(0xC001, get16(out[0], 28));
}

TEST_F(ScriptedApTest, ScriptedStatusesRefuseWithoutAnId)
{
    // The refusal must also leave no trace: the station may not count as authenticated after a
    // status other than 0.
    cfg.auth_status = 17;
    ScriptedAp ap(cfg);
    std::vector<Frame> out = ap.receive(auth(bssid(), 0, 1), 0);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(17, get16(out[0], 28));
    EXPECT_FALSE(ap.authenticated(kSta));

    // Set back to 0 so that the second access point lets the station authenticate and the refusal
    // comes from the association step.
    cfg.auth_status = 0;
    cfg.assoc_status = 17;
    ScriptedAp ap2(cfg);
    ap2.receive(auth(bssid(), 0, 1), 0);
    out = ap2.receive(assoc_req(bssid(), "kelnet"), 0);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(17, get16(out[0], 26));
    // A refused station gets a plain 0, without the two top bits that go with a granted id.
    EXPECT_EQ(0, get16(out[0], 28));
    EXPECT_FALSE(ap2.associated(kSta));
}

TEST_F(ScriptedApTest, AssociationWithoutAuthenticationIsAnsweredByDeauthentication)
{
    ScriptedAp ap(cfg);
    // The station skips authentication, so the answer is no association response at all but a
    // frame whose body starts with a reason code.
    std::vector<Frame> out = ap.receive(assoc_req(bssid(), "kelnet"), 0);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(sim_peers::kDeauth, sim_peers::mgmt_subtype(out[0]));
    EXPECT_EQ(9, get16(out[0], 24));
    EXPECT_FALSE(ap.associated(kSta));
}

// One authentication request and the answer expected for it. The answer's sequence is the
// request's plus one: 1 gets 2, and 3 gets 4.
struct AuthCase {
    const char* name;
    bool shared_key;  // the AP offers shared key
    uint16_t alg, seq;
    bool challenged;  // a seq 1 went before
    uint8_t fc1;      // frame control byte 1 of the request
    uint16_t answer_seq, status;
    size_t challenge_len;  // of the answer, 0 for none
    bool authenticated;
};

class ScriptedApAuth : public ScriptedApTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(ScriptedApAuth, AnswersBySequenceAndAlgorithm)
{
    const AuthCase& c = GetParam();
    cfg.shared_key = c.shared_key;
    ScriptedAp ap(cfg);
    // Leaves a challenge pending for the station. Its answer is not looked at, so out holds just
    // the reply to the request under test.
    if (c.challenged)
        ap.receive(auth(bssid(), 1, 1), 0);
    std::vector<Frame> out = ap.receive(auth(bssid(), c.alg, c.seq, c.fc1), 0);
    ASSERT_EQ(1u, out.size());
    const Frame& a = out[0];
    EXPECT_EQ(c.alg, get16(a, 24));
    EXPECT_EQ(c.answer_seq, get16(a, 26));
    EXPECT_EQ(c.status, get16(a, 28));
    if (c.challenge_len) {
        // The challenge follows the fixed fields as an element of id 16, its length at byte 31 and
        // its text from byte 32.
        ASSERT_EQ(30 + 2 + c.challenge_len, a.size());
        EXPECT_EQ(16, a[30]);
        EXPECT_EQ(c.challenge_len, a[31]);
    } else {
        EXPECT_EQ(30u, a.size());
    }
    EXPECT_EQ(c.authenticated, ap.authenticated(kSta));
}

// The request with sequence 3 is the same in each shared key case and carries neither challenge
// text nor ciphertext. The result turns on the protected bit and on a challenge having been sent:
// with 0x40 and a challenge it succeeds, in the clear it gets status 15, and without a challenge
// 14.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedApAuth,
    ::testing::Values(AuthCase{"SharedKeyChallenge", true, 1, 1, false, 0, 2, 0, 128, false},
                      AuthCase{"SharedKeyProtectedEcho", true, 1, 3, true, 0x40, 4, 0, 0, true},
                      AuthCase{"SharedKeyClearEcho", true, 1, 3, true, 0, 4, 15, 0, false},
                      AuthCase{"SharedKeyEchoWithoutChallenge", true, 1, 3, false, 0x40, 4, 14, 0, false},
                      AuthCase{"SharedKeyNotOffered", false, 1, 1, false, 0, 2, 13, 0, false},
                      AuthCase{"UnknownAlgorithm", false, 3, 1, false, 0, 2, 13, 0, false},
                      AuthCase{"OpenOutOfSequence", false, 0, 3, false, 0, 4, 14, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedApTest, FramesNotForThisApOrTruncatedAreIgnored)
{
    ScriptedAp ap(cfg);
    Mac other{0x02, 0xB0, 0, 0, 0, 9};
    Frame short_auth = auth(bssid(), 0, 1);
    // One byte short of the 30 that the three fixed fields need.
    short_auth.resize(29);
    Frame short_reassoc = assoc_req(bssid(), "", true);
    // A reassociation has 10 fixed bytes, so 9 cut the current access point's address. The station
    // is not authenticated, which would normally bring a deauthentication. Silence therefore means
    // that the length is checked first.
    short_reassoc.resize(24 + 9);
    Frame data = auth(bssid(), 0, 1);
    data[0] = 0x08;  // a data frame
    // The last frame is 23 bytes, one less than a management header, and its first byte marks it
    // as authentication, so its addresses must not be read.
    const Frame cases[] = {auth(other, 0, 1), short_auth, short_reassoc, data, Frame(23, 0xB0)};
    for (const Frame& f : cases)
        EXPECT_TRUE(ap.receive(f, 0).empty());
    EXPECT_FALSE(ap.authenticated(kSta));
}

// The two states come apart in order: a disassociation ends the association alone, while a
// deauthentication also ends the authentication.
TEST_F(ScriptedApTest, DeparturesForgetTheStation)
{
    ScriptedAp ap(cfg);
    ap.receive(auth(bssid(), 0, 1), 0);
    ap.receive(assoc_req(bssid(), "kelnet"), 0);
    ap.receive(from_sta(sim_peers::kDisassoc, kSta, bssid(), bssid(), {8, 0}), 0);
    EXPECT_FALSE(ap.associated(kSta));
    EXPECT_TRUE(ap.authenticated(kSta));
    ap.receive(from_sta(sim_peers::kDeauth, kSta, bssid(), bssid(), {3, 0}), 0);
    EXPECT_FALSE(ap.authenticated(kSta));

    ap.receive(auth(bssid(), 0, 1), 0);
    // The frame is returned for the caller to send. The station is forgotten at once, whether or
    // not the frame is ever delivered.
    Frame d = ap.deauthenticate(kSta, 2);
    EXPECT_EQ(sim_peers::kDeauth, sim_peers::mgmt_subtype(d));
    EXPECT_EQ(kSta, sim_peers::frame_addr(d, 1));
    // The header and a two-byte reason code.
    EXPECT_EQ(26u, d.size());
    EXPECT_EQ(2, get16(d, 24));
    EXPECT_FALSE(ap.authenticated(kSta));
}

// A data frame from the station: frame control byte 1 as given (to DS
// normally), addresses 1 to 3, the body.
Frame data_from(uint8_t fc1, const Mac& a1, const Mac& sta, const Mac& a3, const std::vector<uint8_t>& body)
{
    // Built as a management frame first, since the 24-byte layout is the same; then the first byte
    // is replaced to make it data.
    Frame f = from_sta(0, sta, a1, a3, body, fc1);
    f[0] = 0x08;   // data, no QoS
    return f;
}

const Mac kHost{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// An LLC/SNAP header with EtherType 0x88B5, which is set aside for local experiments, and three
// bytes of payload.
const std::vector<uint8_t> kPayload{0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'k', 'e', 'l'};

// The default of -1 lets the cases without QoS leave the last field out.
struct DataCase {
    const char* desc;
    uint8_t fc1;
    bool to_bssid;
    bool from_associated;
    bool taken;
    int tid = -1;   // >= 0: QoS data on this TID
};

// Found by GoogleTest through the namespace of DataCase. Without it, a failing case would be
// printed as raw bytes.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.desc; }

class ScriptedApData : public ScriptedApTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(ScriptedApData, TakesUnprotectedToDsFramesOfItsAssociatedStationsOnly)
{
    const DataCase& c = GetParam();
    ScriptedAp ap(cfg);
    ap.receive(auth(bssid(), 0, 1), 0);
    // Only kSta associates. Cases with from_associated false send from kSta2, which this access
    // point has never heard from.
    ap.receive(assoc_req(bssid(), "kelnet"), 0);
    const Mac other{0x02, 0xA0, 0, 0, 0, 0x99};
    Frame f = data_from(c.fc1, c.to_bssid ? bssid() : other, c.from_associated ? kSta : kSta2, kHost, kPayload);
    // The sequence number sits above the four fragment bits, so 7 is written as 0x70.
    f[22] = 0x70;   // sequence number 7
    f[23] = 0;
    if (c.tid >= 0) {
        f[0] = 0x88;
        // The two QoS control bytes go between the 24-byte header and the payload. If they were
        // not skipped on receipt, they would show up at the front of the body compared below.
        f.insert(f.begin() + 24, {(uint8_t)c.tid, 0});
    }
    EXPECT_TRUE(ap.receive(f, 0).empty()) << "no answer to data";
    ASSERT_EQ(c.taken ? 1u : 0u, ap.data_received().size()) << c.desc;
    if (c.taken) {
        const sim_peers::DataReceived& d = ap.data_received()[0];
        EXPECT_EQ(kSta, d.from);
        // In a frame to the DS, address 1 is the access point and the final destination is address
        // 3.
        EXPECT_EQ(kHost, d.to);
        EXPECT_EQ(kPayload, d.body);
        EXPECT_EQ(c.tid >= 0, d.qos);
        EXPECT_EQ(c.tid >= 0 ? c.tid : 0, d.tid);
        EXPECT_EQ(7, d.seq);
    }
}

// The refused cases each change one thing from the first, so each one tests a single condition.
// The protected frame is refused because this network has no keys.
const DataCase kDataCases[] = {
    {"to DS from the associated station", 0x01, true, true, true},
    {"from an unknown station", 0x01, true, false, false},
    {"to another BSSID", 0x01, false, true, false},
    {"from DS", 0x02, true, true, false},
    {"no DS bit", 0x00, true, true, false},
    {"protected", 0x41, true, true, false},
    {"QoS data on TID 5 from the associated station", 0x01, true, true, true, 5},
};
INSTANTIATE_TEST_SUITE_P(Cases, ScriptedApData, ::testing::ValuesIn(kDataCases));

TEST_F(ScriptedApTest, DataToAStationGoesFromTheDsOnlyWhileItIsAssociated)
{
    ScriptedAp ap(cfg);
    // An empty frame stands for "cannot send", so callers can test for it without a separate
    // result.
    EXPECT_TRUE(ap.data_to(kSta, kHost, kPayload).empty()) << "not associated";
    ap.receive(auth(bssid(), 0, 1), 0);
    ap.receive(assoc_req(bssid(), "kelnet"), 0);
    const Frame f = ap.data_to(kSta, kHost, kPayload);
    ASSERT_EQ(24 + kPayload.size(), f.size());
    EXPECT_EQ(0x08, f[0]);
    EXPECT_EQ(0x02, f[1]) << "from DS";
    EXPECT_EQ(kSta, sim_peers::frame_addr(f, 1));
    EXPECT_EQ(bssid(), sim_peers::frame_addr(f, 2));
    // From the DS the order is receiver, access point, original sender, so the host is in address
    // 3 here.
    EXPECT_EQ(kHost, sim_peers::frame_addr(f, 3));
    EXPECT_EQ(kPayload, std::vector<uint8_t>(f.begin() + 24, f.end()));
    ap.receive(from_sta(sim_peers::kDisassoc, kSta, bssid(), bssid(), {8, 0}), 0);
    EXPECT_TRUE(ap.data_to(kSta, kHost, kPayload).empty()) << "after the disassociation";
}

// Power save: a null data frame (PM as given) and a PS-Poll with the id.
Frame null_from(const Mac& bssid, const Mac& sta, bool pm)
{
    // Bit 0x01 is to DS and 0x10 is power management. Clearing the latter is how a station says
    // that it is awake again.
    Frame f = data_from((uint8_t)(0x01 | (pm ? 0x10 : 0)), bssid, sta, bssid, {});
    f[0] = 0x48;
    return f;
}

Frame ps_poll(const Mac& bssid, const Mac& sta, uint16_t aid)
{
    // A PS-Poll is a 16-byte control frame with no third address or sequence number. Bytes 2 and
    // 3, elsewhere the duration, carry the association id with its two top bits set. The 0x10 in
    // byte 1 keeps the station marked as dozing.
    Frame f{0xA4, 0x10, (uint8_t)aid, (uint8_t)((aid >> 8) | 0xC0)};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), sta.begin(), sta.end());
    return f;
}

// The TIM element's body of a beacon.
std::vector<uint8_t> tim_of(const Frame& beacon)
{
    for (const auto& e : elements(beacon, 36))
        if (e.first == 5)
            return e.second;
    // No TIM gives an empty vector, which differs from a TIM with nothing held: that one still has
    // four bytes.
    return {};
}

class ScriptedApPowerSave : public ScriptedApTest {
protected:
    void SetUp() override
    {
        ap = std::make_unique<ScriptedAp>(cfg);
        // Ids are given out in order of association, so kSta gets 1 and kSta2 gets 2. The tests'
        // polls and TIM bits depend on this order.
        for (const Mac& sta : {kSta, kSta2}) {
            ap->receive(auth(bssid(), 0, 1, 0, sta), 0);
            ap->receive(assoc_req(bssid(), "kelnet", false, sta), 0);
        }
    }
    // Frames from the DS numbered by their last body byte.
    Frame numbered(const Mac& sta, uint8_t n)
    {
        // The payload's last byte identifies the frame, so tests read the order of release from
        // back().
        std::vector<uint8_t> body = kPayload;
        body.push_back(n);
        return ap->data_to(sta, kHost, body);
    }
    std::unique_ptr<ScriptedAp> ap;
};

TEST_F(ScriptedApPowerSave, HoldsForADozingStationNamesItInTheTimAndAnswersEachPollWithTheOldest)
{
    ASSERT_EQ(2, ap->aid(kSta2));
    // False means that the access point did not keep the frame and sending it is up to the caller.
    EXPECT_FALSE(ap->hold(numbered(kSta2, 0))) << "awake: sent at once";
    // The fields are DTIM count 0, period 1, control 0 and one bitmap octet; an empty bitmap still
    // takes that one octet.
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 0}), tim_of(ap->beacon(0))) << "nothing held";

    EXPECT_TRUE(ap->receive(null_from(bssid(), kSta2, true), 0).empty());
    EXPECT_TRUE(ap->dozing(kSta2));
    for (uint8_t n = 1; n <= 3; n++)
        EXPECT_TRUE(ap->hold(numbered(kSta2, n)));
    EXPECT_FALSE(ap->hold(numbered(kSta, 9))) << "the other station is awake";
    // Id 2 is bit 2 of the first octet, 1 << 2 = 0x04. The bit for kSta stays clear.
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 0x04}), tim_of(ap->beacon(0))) << "bit 2 of octet 0";

    // The id must belong to the sending station. Such a poll is counted but takes nothing from the
    // queue, as the loop after it shows by starting at frame 1.
    EXPECT_TRUE(ap->receive(ps_poll(bssid(), kSta2, 1), 0).empty()) << "a poll naming another id";
    for (uint8_t n = 1; n <= 3; n++) {
        const std::vector<Frame> answer = ap->receive(ps_poll(bssid(), kSta2, 2), 0);
        ASSERT_EQ(1u, answer.size());
        EXPECT_EQ(n, answer[0].back()) << "oldest first";
        // 0x02 is from DS and 0x20 is More Data, which tells the station to poll again. The third
        // answer empties the queue, so the bit is clear.
        EXPECT_EQ(n < 3 ? 0x22 : 0x02, answer[0][1]) << "More Data while more remain";
    }
    EXPECT_TRUE(ap->receive(ps_poll(bssid(), kSta2, 2), 0).empty()) << "nothing left";
    // One poll with the wrong id, three answered and one on an empty queue; just the middle three
    // count as answered.
    EXPECT_EQ(5u, ap->ps_polls());
    EXPECT_EQ(3u, ap->ps_polls_answered());
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 0}), tim_of(ap->beacon(0)));
    EXPECT_TRUE(ap->dozing(kSta2)) << "a poll leaves it dozing";
}

TEST_F(ScriptedApPowerSave, AFrameWithThePowerBitClearReleasesEverythingHeldInOrder)
{
    ap->receive(null_from(bssid(), kSta, true), 0);
    for (uint8_t n = 1; n <= 2; n++)
        ASSERT_TRUE(ap->hold(numbered(kSta, n)));
    // Waking up needs no polls: the held frames come back as the answer to this one frame.
    const std::vector<Frame> out = ap->receive(null_from(bssid(), kSta, false), 0);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(1, out[0].back());
    EXPECT_EQ(2, out[1].back());
    // Nothing has to be asked for any more, so More Data is clear even on the first of the two.
    EXPECT_EQ(0x02, out[0][1]) << "no More Data";
    EXPECT_FALSE(ap->dozing(kSta));
    // The queue is emptied by the release, so no frame can go out a second time.
    EXPECT_EQ(0u, ap->held(kSta));
}

// The partial virtual bitmap starts at an even octet N1, named in bits 1-7
// of the bitmap control (so the control byte is N1 itself): both stations
// dozing with a frame held, their ids from the first one given.
struct TimCase {
    // The id for the first station to associate; the second gets the next one up.
    uint16_t first_aid;
    std::vector<uint8_t> tim;   // DTIM count, period, control, bitmap
};

class ScriptedApTim : public ScriptedApTest, public ::testing::WithParamInterface<TimCase> {};

TEST_P(ScriptedApTim, NamesEveryStationWithFramesHeldFromAnEvenOctet)
{
    cfg.first_aid = GetParam().first_aid;
    ScriptedAp ap(cfg);
    for (const Mac& sta : {kSta, kSta2}) {
        ap.receive(auth(bssid(), 0, 1, 0, sta), 0);
        ap.receive(assoc_req(bssid(), "kelnet", false, sta), 0);
        ap.receive(null_from(bssid(), sta, true), 0);
        // A station must be associated for data_to to give a frame and dozing for hold to keep it,
        // hence the order of the steps above.
        ASSERT_TRUE(ap.hold(ap.data_to(sta, kHost, kPayload)));
    }
    EXPECT_EQ(GetParam().tim, tim_of(ap.beacon(0)));
}

// Id n is bit n % 8 of octet n / 8. For 15 and 16 that is bit 7 of octet 1 (0x80) and bit 0 of
// octet 2 (0x01). The first octet used by 9 and 10 is 1, rounded down to the even 0, so a zero
// octet leads. For 17 and 18 it is already even, and octets 0 and 1 are left out.
INSTANTIATE_TEST_SUITE_P(Ids, ScriptedApTim,
                         ::testing::Values(TimCase{1, {0, 1, 0, 0x06}},           // ids 1, 2: octet 0
                                           TimCase{9, {0, 1, 0, 0x00, 0x06}},     // ids 9, 10: octet 1, N1 0
                                           TimCase{15, {0, 1, 0, 0x00, 0x80, 0x01}},   // ids 15, 16: octets 1, 2
                                           TimCase{17, {0, 1, 2, 0x06}}));        // ids 17, 18: octet 2, N1 2

TEST_F(ScriptedApPowerSave, AReassociationStartsAwakeWithNothingHeld)
{
    ap->receive(null_from(bssid(), kSta, true), 0);
    ASSERT_TRUE(ap->hold(numbered(kSta, 1)));
    // Nothing here says that the station woke up; the reassociation alone has to reset the power
    // state and the queue.
    ap->receive(assoc_req(bssid(), "kelnet", true), 0);
    EXPECT_FALSE(ap->dozing(kSta));
    EXPECT_EQ(0u, ap->held(kSta));
    EXPECT_FALSE(ap->hold(numbered(kSta, 2)));
}

TEST_F(ScriptedApTest, FramesDecodeCleanlyInTshark)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the frame oracle needs tshark";
    cfg.shared_key = true;
    // HT Capabilities (26 bytes) and WMM information among the elements.
    cfg.elements = {45, 26, 0x6E, 0x11, 0x1B, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
    ScriptedAp ap(cfg);
    std::vector<Frame> frames = ap.advance(0);
    std::vector<uint8_t> probe{0, 0, 1, 1, 0x82};
    for (const Frame& f : ap.receive(from_sta(sim_peers::kProbeReq, kSta, kAll, kAll, probe), 100))
        frames.push_back(f);
    // The shared key request is there to get a challenge decoded. It does not authenticate the
    // station, so the open request after it is needed before the association can succeed.
    for (const Frame& f : ap.receive(auth(bssid(), 1, 1), 200))
        frames.push_back(f);
    for (const Frame& f : ap.receive(auth(bssid(), 0, 1), 300))
        frames.push_back(f);
    for (const Frame& f : ap.receive(assoc_req(bssid(), "kelnet"), 400))
        frames.push_back(f);
    frames.push_back(ap.data_to(kSta, kHost, kPayload));
    frames.push_back(ap.deauthenticate(kSta, 3));

    // The process id keeps test runs going on at the same time from writing to each other's file.
    std::string path = "/tmp/kel_scripted_ap_" + std::to_string(getpid()) + ".pcap";
    {
        // The writer lives in its own block so that the file is closed and complete before tshark
        // reads it.
        sim_air::PcapWriter w(path, sim_air::kLinkTypeIeee80211);
        ASSERT_TRUE(w.ok());
        uint64_t t = 0;
        // Time stamps rise by 1000 from frame to frame, starting at 1000.
        for (const Frame& f : frames)
            w.write(f, t += 1000);
    }
    std::string bad = kel_test::tshark_bad_frames(path);
    std::vector<std::string> got = kel_test::run_lines(
        "tshark -r " + path +
        " -T fields -E separator='|' -e wlan.fc.type_subtype -e wlan.bssid -e wlan.ssid -e wlan.ds.current_channel "
        "-e wlan.fixed.auth_seq -e wlan.fixed.status_code -e wlan.fixed.aid -e wlan.fixed.reason_code 2>/dev/null");
    // Both tshark runs need the file, so it goes after the second. It is removed before the
    // checks, since a failing ASSERT returns at once and would leave it behind.
    std::remove(path.c_str());
    EXPECT_EQ("", bad);
    // Beacon, probe response, two authentication answers, association response, data and
    // deauthentication, one line each.
    ASSERT_EQ(7u, got.size());
    const std::string b = "02:a0:00:00:00:01";
    // tshark shows the SSID's bytes in hex.
    EXPECT_EQ("0x0008|" + b + "|6b656c6e6574|6||||", got[0]);
    // The columns follow the -e options: type, BSSID, SSID, channel, authentication sequence,
    // status, id and reason. A field that the frame lacks leaves its column empty.
    EXPECT_EQ("0x0005|" + b + "|6b656c6e6574|6||||", got[1]);
    EXPECT_EQ("0x000b|" + b + "|||0x0002|0x0000||", got[2]);
    EXPECT_EQ("0x000b|" + b + "|||0x0002|0x0000||", got[3]);
    // tshark shows the id without its two top bits.
    EXPECT_EQ("0x0001|" + b + "||||0x0000|0x0001|", got[4]);
    EXPECT_EQ("0x0020|" + b + "||||||", got[5]) << "data from the DS";
    EXPECT_EQ("0x000c|" + b + "||||||0x0003", got[6]);
}


/* ---- fast transition without RSN, radio measurement ---- */

struct FtAuthCase {
    // One request to an access point with or without a mobility domain, and the status it should
    // bring.
    const char* desc;
    bool mobility_domain;              // the AP's
    std::vector<uint8_t> elements;     // the request's, after the fixed fields
    uint16_t status;
};

class ScriptedApFt : public ::testing::TestWithParam<FtAuthCase> {};

TEST_P(ScriptedApFt, FtAuthenticationNeedsTheSameMobilityDomainElement)
{
    const FtAuthCase& c = GetParam();
    ApConfig config;
    config.mobility_domain = c.mobility_domain;
    // The id goes out least significant byte first, so 0x1234 appears as 0x34, 0x12 in the
    // elements below.
    config.mdid = 0x1234;
    config.ft_capability = 1;
    ScriptedAp ap(config);
    Frame req = auth(config.bssid, 2, 1);
    // Elements follow the 30 bytes of header and fixed fields, where a request without any simply
    // ends.
    req.insert(req.end(), c.elements.begin(), c.elements.end());
    const auto answers = ap.receive(req, 0);
    ASSERT_EQ(1u, answers.size());
    const Frame& a = answers[0];
    EXPECT_EQ(2, get16(a, 24)) << "algorithm";
    EXPECT_EQ(2, get16(a, 26)) << "sequence";
    EXPECT_EQ(c.status, get16(a, 28));
    EXPECT_EQ(c.status == 0, ap.authenticated(kSta));
    // An access point with a mobility domain puts its own element into refusals too: a station
    // that sent 0x99, 0x12 still gets 0x34, 0x12 back.
    if (c.mobility_domain) {
        EXPECT_EQ((std::vector<uint8_t>{54, 3, 0x34, 0x12, 1}), std::vector<uint8_t>(a.begin() + 30, a.end()));
    }
    // Its beacons carry the element too.
    std::vector<uint8_t> md;
    // Byte 36 is the first element of a beacon, and 54 is the element's id.
    EXPECT_EQ(c.mobility_domain, sim_peers::find_element(ap.beacon(0), 36, 54, &md));
}

// In the table 54 is both the element's id and the status for a missing or different domain. An
// access point without a domain refuses the algorithm itself with 13, even though the request's
// element is well formed.
INSTANTIATE_TEST_SUITE_P(Cases, ScriptedApFt,
                         ::testing::Values(FtAuthCase{"same_domain", true, {54, 3, 0x34, 0x12, 1}, 0},
                                           FtAuthCase{"other_domain", true, {54, 3, 0x99, 0x12, 1}, 54},
                                           FtAuthCase{"no_element", true, {}, 54},
                                           FtAuthCase{"not_ft_capable", false, {54, 3, 0x34, 0x12, 1}, 13}),
                         [](const auto& i) { return std::string(i.param.desc); });

TEST(ScriptedApMeasurement, NeighborRequestsAreAnsweredBeaconRequestsRefusedReportsKept)
{
    ApConfig config;
    const Mac other{0x02, 0xA0, 0, 0, 0, 0x10};
    config.neighbors = {{other, 11}};
    ScriptedAp ap(config);
    ap.receive(auth(config.bssid, 0, 1), 0);
    // Requests are answered for associated stations, so both steps have to come first.
    ap.receive(assoc_req(config.bssid, config.ssid), 0);
    ASSERT_TRUE(ap.associated(kSta));
    // Subtype 13 is an action frame. Its body is category 5 (radio measurement), action 4
    // (neighbor report request) and dialog token 7.
    const auto nr = ap.receive(from_sta(13, kSta, config.bssid, config.bssid, {5, 4, 7}), 0);
    ASSERT_EQ(1u, nr.size());
    // The answer repeats token 7 so that the station can match it. Element 52 is 13 bytes long:
    // the neighbor's address (6), its information (4), then operating class, channel and PHY type.
    std::vector<uint8_t> expect = {5, 5, 7, 52, 13};
    expect.insert(expect.end(), other.begin(), other.end());
    expect.insert(expect.end(), {3, 0, 0, 0, 81, 11, 4});
    EXPECT_EQ(expect, std::vector<uint8_t>(nr[0].begin() + 24, nr[0].end()));
    const auto mr = ap.receive(
        from_sta(13, kSta, config.bssid, config.bssid, {5, 0, 1, 1, 0, 38, 3, 1, 0x12, 5}), 0);
    ASSERT_EQ(1u, mr.size());
    // The report repeats the dialog token, measurement token and type 5 of the request. It has a
    // mode of 2 and ends there, with no results.
    EXPECT_EQ((std::vector<uint8_t>{5, 1, 1, 39, 3, 1, 2, 5}), std::vector<uint8_t>(mr[0].begin() + 24, mr[0].end()));
    // A report is itself an answer, so nothing goes back, but it is kept with the others.
    EXPECT_TRUE(ap.receive(from_sta(13, kSta, config.bssid, config.bssid, {5, 1, 9, 39, 3, 1, 0, 5}), 0).empty());
    // The neighbor request, the beacon request and the report are all kept, whether answered or
    // not.
    EXPECT_EQ(3u, ap.measurement_actions().size());
    // A stranger gets nothing.
    EXPECT_TRUE(ap.receive(from_sta(13, kSta2, config.bssid, config.bssid, {5, 4, 7}), 0).empty());
}

/* ---- hotspot queries (GAS Initial Request / Response, ANQP) ---- */

// A GAS Initial Request's body: public action 10, token 9, the
// Advertisement Protocol element (query response info 0, the protocol),
// the query length, then the query.
std::vector<uint8_t> gas_request(uint8_t protocol, const std::vector<uint8_t>& query, int length_bias = 0)
{
    // The protocol lands at index 6, where the test reads it back to build the answer it expects.
    std::vector<uint8_t> b{4, 10, 9, 108, 2, 0, protocol};
    // The bias makes the stated length differ from the bytes that follow: a 6-byte query with a
    // bias of 1 claims 7. Both length bytes go out low byte first.
    const uint16_t n = (uint16_t)(query.size() + length_bias);
    b.insert(b.end(), {(uint8_t)n, (uint8_t)(n >> 8)});
    b.insert(b.end(), query.begin(), query.end());
    return b;
}

// An ANQP Query List (info ID 256) of the IDs.
std::vector<uint8_t> query_list(const std::vector<uint16_t>& ids)
{
    // Id 256 is written as 0x00, 0x01. Each id takes two bytes and the length goes into one byte,
    // so a list may hold at most 127.
    std::vector<uint8_t> q{0x00, 0x01, (uint8_t)(2 * ids.size()), 0};
    for (uint16_t id : ids)
        q.insert(q.end(), {(uint8_t)id, (uint8_t)(id >> 8)});
    return q;
}

// Venue Name (258): venue group 2, type 8, "kel" in English; Roaming
// Consortium (261): one 3-byte OI.
const std::vector<uint8_t> kVenue{2, 8, 6, 'e', 'n', 0, 'k', 'e', 'l'};
// The leading 3 is the length of the identifier after it.
const std::vector<uint8_t> kConsortium{3, 0x0A, 0x4B, 0x45};

// The response holds the ANQP elements alone; the test puts the fixed fields in front of them.
struct GasCase {
    const char* desc;
    bool holds_anqp;                 // the AP has ANQP elements
    std::vector<uint8_t> request;    // body from the category
    bool answered;
    uint16_t status;
    std::vector<uint8_t> response;   // the ANQP elements answered
};

class ScriptedApGas : public ::testing::TestWithParam<GasCase> {};

TEST_P(ScriptedApGas, AnswersAnAnqpQueryWithTheElementsItsListNames)
{
    const GasCase& c = GetParam();
    ApConfig config;
    if (c.holds_anqp)
        config.anqp = {{258, kVenue}, {261, kConsortium}};
    ScriptedAp ap(config);
    // Not associated: hotspot queries come before any association.
    const auto answers = ap.receive(from_sta(13, kSta, config.bssid, config.bssid, c.request), 0);
    ASSERT_EQ(c.answered ? 1u : 0u, answers.size());
    // Without an answer there is no frame to index, so the checks below must be skipped.
    if (!c.answered)
        return;
    const Frame& a = answers[0];
    EXPECT_EQ(kSta, sim_peers::frame_addr(a, 1));
    EXPECT_EQ(config.bssid, sim_peers::frame_addr(a, 2));
    // The fixed part repeats token 9 and the protocol asked for, with the status and a comeback
    // delay of 0 between action and element. The query length is written even when it is 0, as in
    // a refusal.
    std::vector<uint8_t> expect{4, 11, 9, (uint8_t)c.status, (uint8_t)(c.status >> 8), 0, 0, 108, 2, 0x7F, c.request[6],
                                (uint8_t)c.response.size(), (uint8_t)(c.response.size() >> 8)};
    expect.insert(expect.end(), c.response.begin(), c.response.end());
    EXPECT_EQ(expect, std::vector<uint8_t>(a.begin() + 24, a.end()));
    EXPECT_EQ(1u, ap.gas_requests().size());
}

// Both the id and the length take two bytes, low byte first: 258 is 0x02, 0x01.
std::vector<uint8_t> anqp_element(uint16_t id, const std::vector<uint8_t>& info)
{
    std::vector<uint8_t> e{(uint8_t)id, (uint8_t)(id >> 8), (uint8_t)info.size(), (uint8_t)(info.size() >> 8)};
    e.insert(e.end(), info.begin(), info.end());
    return e;
}

// The first list is taken by value, so appending to it leaves the caller's untouched.
std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first case asks for 261 before 258, the reverse of the configuration, so the order must come
// from the list. A query longer than the frame gets no answer. A list that overruns its own
// element, claiming 4 bytes with 2 present, is answered with no elements, although those 2 bytes
// spell the held id 258.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedApGas,
    ::testing::Values(
        GasCase{"both_held_in_list_order", true, gas_request(0, query_list({261, 258})), true, 0,
                joined(anqp_element(261, kConsortium), anqp_element(258, kVenue))},
        GasCase{"unknown_ids_left_out", true, gas_request(0, query_list({263, 258})), true, 0, anqp_element(258, kVenue)},
        GasCase{"no_query_list", true, gas_request(0, anqp_element(257, {})), true, 0, {}},
        GasCase{"other_protocol_refused", true, gas_request(1, query_list({258})), true, 59, {}},
        GasCase{"query_past_the_frame", true, gas_request(0, query_list({258}), 1), false, 0, {}},
        GasCase{"list_past_its_element", true, gas_request(0, {0x00, 0x01, 4, 0, 0x02, 0x01}), true, 0, {}},
        GasCase{"no_anqp_held", false, gas_request(0, query_list({258})), false, 0, {}}),
    [](const auto& i) { return std::string(i.param.desc); });

TEST(ScriptedApGasOnTshark, RequestAndResponseDecodeAsGasAndAnqp)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the frame oracle needs tshark";
    ApConfig config;
    config.anqp = {{258, kVenue}, {261, kConsortium}};
    ScriptedAp ap(config);
    const Frame request = from_sta(13, kSta, config.bssid, config.bssid, gas_request(0, query_list({258, 261})));
    const auto answers = ap.receive(request, 0);
    ASSERT_EQ(1u, answers.size());
    const std::string path = "/tmp/kel_scripted_ap_gas_" + std::to_string(getpid()) + ".pcap";
    {
        sim_air::PcapWriter w(path, sim_air::kLinkTypeIeee80211);
        ASSERT_TRUE(w.ok());
        // The request is captured as well, so the bytes that the tests feed in are checked by the
        // same decoder as the answers.
        w.write(request, 1000);
        w.write(answers[0], 2000);
    }
    const std::string bad = kel_test::tshark_bad_frames(path);
    const std::vector<std::string> got = kel_test::run_lines(
        "tshark -r " + path + " -T fields -E separator='|' -e wlan.fixed.publicact -e wlan.fixed.dialog_token "
        "-e wlan.fixed.status_code -e wlan.fixed.anqp.info_id 2>/dev/null");
    std::remove(path.c_str());
    EXPECT_EQ("", bad);
    ASSERT_EQ(2u, got.size());
    // A request has no status field, which leaves the third column empty. The info id is that of
    // the Query List itself, 256.
    EXPECT_EQ("0x0a|0x09||256", got[0]) << "an initial request carrying the Query List";
    // Two elements in one frame share a column, their ids joined by a comma.
    EXPECT_EQ("0x0b|0x09|0x0000|258,261", got[1]) << "the initial response with both elements";
}

}  // namespace
