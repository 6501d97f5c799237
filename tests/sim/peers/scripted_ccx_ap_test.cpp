// The CCX side of the scripted access point: its elements in beacons and
// answers, IAPP frames in data-frame bodies both ways, the IAPP frames it
// took from a station, and a broadcast deauthentication that leaves its
// stations associated.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "include/kel_ccx.h"
#include "sim/peers/scripted_ccx_ap.h"
#include "sim/peers/scripted_frames.h"

namespace {

using sim_peers::Frame;
using sim_peers::Iapp;
using sim_peers::Mac;

const Mac kSta{0x02, 0x5A, 0, 0, 0, 0x01};

// A management frame from the station to the BSS with the body.
Frame from_sta(uint8_t subtype, const Mac& bssid, const std::vector<uint8_t>& body)
{
    Frame f = sim_peers::mgmt_header(subtype, bssid, kSta, bssid, 1);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// A data frame to the DS from the station with the body.
Frame data_from_sta(const Mac& bssid, const std::vector<uint8_t>& body)
{
    Frame f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), kSta.begin(), kSta.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {0x20, 0});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

bool contains(const Frame& f, const std::vector<uint8_t>& part)
{
    return std::search(f.begin(), f.end(), part.begin(), part.end()) != f.end();
}

TEST(ScriptedCcxAp, CarriesItsCcxElementsInBeaconsAndAnswersAndTakesIappFramesFromItsStation)
{
    sim_peers::ApConfig config = sim_peers::with_ccx(sim_peers::ApConfig());
    sim_peers::ScriptedAp ap(config);
    sim_peers::CcxAp ccx(ap);
    const std::vector<uint8_t> elements = sim_peers::ccx_ap_elements();
    // The type-20 element takes fast roaming stations: bit 0x2 of its byte 6,
    // the first after the type, as the station's roam filter reads it.
    const std::vector<uint8_t> type20 = {0xDD, 7, 0x00, 0x40, 0x96, 20};
    auto at = std::search(elements.begin(), elements.end(), type20.begin(), type20.end());
    ASSERT_NE(elements.end(), at);
    EXPECT_EQ(0x02, at[6] & 0x02);
    EXPECT_TRUE(contains(ap.beacon(0), elements));
    EXPECT_TRUE(contains(ap.probe_response(kSta, 0), elements));

    ap.receive(from_sta(sim_peers::kAuth, config.bssid, {0, 0, 1, 0, 0, 0}), 0);
    std::vector<uint8_t> assoc = {0x01, 0x04, 10, 0, 0, (uint8_t)config.ssid.size()};
    assoc.insert(assoc.end(), config.ssid.begin(), config.ssid.end());
    assoc.insert(assoc.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});
    const std::vector<Frame> answer = ap.receive(from_sta(sim_peers::kAssocReq, config.bssid, assoc), 0);
    ASSERT_EQ(1u, answer.size());
    EXPECT_TRUE(contains(answer[0], elements)) << "in the association response too";
    ASSERT_TRUE(ap.associated(kSta));

    Iapp up;
    up.type = 0x30;
    up.subtype = 0x01;
    up.dst = config.bssid;
    up.src = kSta;
    up.payload = {1, 2, 3};
    ap.receive(data_from_sta(config.bssid, sim_peers::iapp_body(up)), 0);
    ap.receive(data_from_sta(config.bssid, {0xAA, 0xAA, 3, 0, 0, 0, 0x08, 0x00, 'x'}), 0);   // not IAPP
    const auto taken = ccx.iapp_received();
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(kSta, taken[0].first);
    EXPECT_EQ(up.subtype, taken[0].second.subtype);
    EXPECT_EQ(up.src, taken[0].second.src);
    EXPECT_EQ(up.payload, taken[0].second.payload);

    // The broadcast deauthentication in the BSS's name leaves the station associated.
    const Frame deauth = ccx.broadcast_deauth(7);
    ASSERT_EQ(26u, deauth.size());
    EXPECT_EQ(sim_peers::kDeauth, sim_peers::mgmt_subtype(deauth));
    EXPECT_EQ(sim_peers::kBroadcastMac, sim_peers::frame_addr(deauth, 1));
    EXPECT_EQ(config.bssid, sim_peers::frame_addr(deauth, 2));
    EXPECT_EQ(config.bssid, sim_peers::frame_addr(deauth, 3));
    EXPECT_EQ(7, sim_peers::le16(deauth, 24));
    EXPECT_TRUE(ap.associated(kSta));
}

struct BodyCase {
    const char* name;
    size_t at;        // a byte of a good body changed...
    uint8_t value;    // ...to this
    size_t cut;       // bytes cut from its end
    bool iapp;
};

class IappBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(IappBody, IsReadOnlyWithThePrefixAndALengthInsideTheBody)
{
    const BodyCase& c = GetParam();
    Iapp in;
    in.type = 0x32;
    in.subtype = 0x02;
    in.dst = kSta;
    in.src = {0x02, 0xA0, 0, 0, 0, 1};
    in.payload = {9, 8, 7, 6};
    std::vector<uint8_t> body = sim_peers::iapp_body(in);
    ASSERT_EQ(sizeof KEL_CCX_IAPP_SNAP + 2 + 16 + in.payload.size(), body.size());
    if (c.at < body.size())
        body[c.at] = c.value;
    body.resize(body.size() - c.cut);
    Iapp out;
    EXPECT_EQ(c.iapp, sim_peers::parse_iapp_body(body, &out));
    if (c.iapp) {
        EXPECT_EQ(in.type, out.type);
        EXPECT_EQ(in.dst, out.dst);
        EXPECT_EQ(in.src, out.src);
        EXPECT_EQ(in.payload, out.payload);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IappBody,
                         ::testing::Values(BodyCase{"as built", 999, 0, 0, true},
                                           BodyCase{"another prefix", 3, 0x00, 0, false},
                                           BodyCase{"a top bit of the length set", 8, 0x10, 0, false},
                                           BodyCase{"a length past the body", 0, 0xAA, 1, false},
                                           BodyCase{"a length under the header", 9, 15, 0, false}),
                         [](const ::testing::TestParamInfo<BodyCase>& i) {
                             std::string n = i.param.name;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

}  // namespace
