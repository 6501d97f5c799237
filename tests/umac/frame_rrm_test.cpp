// Radio measurement of a station vap: the state's life, the three received
// action frames, the link measurement and beacon reports sent, and the two
// elements.
#include <cstring>
#include <vector>

#include "tests/fakes/fake_rrm_deps.h"
#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_rrm.h"
#include "umac/vap/ieee80211_vap.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kAp[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};

class MgmtRrm : public UmacTest {
protected:
    // The recorded indications are global, so they are reset before anything is attached. The
    // power and RSSI given to the node are odd, distinct values that the link measurement test
    // finds again in the report.
    void SetUp() override
    {
        UmacTest::SetUp();
        kel_fake::reset_rrm_deps();
        attach();
        // The option has to be on before the vap is created, since the tests expect the
        // measurement state and the station's flag right after creation.
        ic()->ic_config.rp_rrm = 1;
        vap = create_vap(IEEE80211_M_STA);
        vap->iv_state_flags |= IEEE80211_VAP_STARTED;
        vap->iv_bsschan = ic()->ic_curchan;
        ap = ieee80211_alloc_node(&ic()->ic_sta, vap, kAp);
        ASSERT_NE(nullptr, ap);
        std::memcpy(ap->ni_bssid, kAp, 6);
        ap->ni_txpower = 37;
        ap->ni_rssi = 41;
    }
    void TearDown() override
    {
        ieee80211_node_unref(ap);
        UmacTest::TearDown();
    }
    // An empty list has no last frame, so a test must check sent() before it calls this.
    const Bytes& last() { return fake().mgt_frames.back().bytes; }
    size_t sent() { return fake().mgt_frames.size(); }
    std::vector<kel_fake::RrmIndication>& indications() { return kel_fake::rrm_deps().indications; }

    ieee80211_vap* vap = nullptr;
    ieee80211_node* ap = nullptr;
};

TEST_F(MgmtRrm, StateLivesWithTheVapAndIsCreatedOnce)
{
    ieee80211_rrm* first = vap->iv_rrm;
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(vap->iv_flags_ext2 & IEEE80211_FEXT2_RRM);
    // A second create is refused with KEL_STATUS_NOT_FOUND and must leave the existing pointer
    // alone, or the first state would be lost.
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, ieee80211_rrm_state_create(nullptr, vap));
    EXPECT_EQ(first, vap->iv_rrm);
    ieee80211_vap* hostap = create_vap(IEEE80211_M_HOSTAP);
    EXPECT_NE(nullptr, hostap->iv_rrm);
    EXPECT_FALSE(hostap->iv_flags_ext2 & IEEE80211_FEXT2_RRM) << "only a station turns the option on";
    // The first free succeeds and the second finds nothing, so a repeated free is reported and not
    // carried out twice.
    EXPECT_EQ(0, ieee80211_rrm_state_free(hostap));
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, ieee80211_rrm_state_free(hostap));
}

TEST_F(MgmtRrm, BeaconRequestIsPassedUpWithItsWholeElement)
{
    // token 9, two repetitions, measurement request element (length 6, type 5).
    const Bytes body = {5, 0, 9, 2, 0, 38, 6, 0x31, 0, 5, 0xA1, 0xA2, 0xA3, 0xEE};
    // The action number is passed beside the body and equals its second byte.
    EXPECT_EQ(0, ieee80211_rrm_recv_action(vap, ap, 0, body.data(), (uint32_t)body.size()));
    ASSERT_EQ(1u, indications().size());
    EXPECT_EQ(0x10030001u, indications()[0].type);
    // The payload keeps the token and the repetitions (9, 2, 0), adds the two bytes 1, 0, and then
    // copies the element with its two-byte head: 3 + 2 + 8 = 13 bytes. The trailing 0xEE lies past
    // the element's length of 6 and is left out.
    EXPECT_EQ((Bytes{9, 2, 0, 1, 0, 38, 6, 0x31, 0, 5, 0xA1, 0xA2, 0xA3}), indications()[0].payload);
    EXPECT_EQ(6u + 7, indications()[0].payload.size());
    EXPECT_EQ(1, vap->iv_rrm->rrm_bcnreq_flags[0]);
    EXPECT_EQ(1, vap->iv_rrm->rrm_bcnreq_flags[1]);
    // The node that asked is remembered together with the two flags set above.
    EXPECT_EQ(ap, vap->iv_rrm->rrm_req_node);
}

// The status tells a request that is well formed but not passed up (0) from one that is broken; in
// both cases nothing may be indicated and no flag set.
struct RequestCase {
    const char* desc;
    Bytes body;
    int32_t status;
};
class MgmtRrmRequest : public MgmtRrm, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(MgmtRrmRequest, NothingIsIndicated)
{
    EXPECT_EQ(GetParam().status,
              ieee80211_recv_radio_measurement_req(vap, ap, GetParam().body.data(), (uint32_t)GetParam().body.size()))
        << GetParam().desc;
    EXPECT_TRUE(indications().empty()) << GetParam().desc;
    EXPECT_EQ(0, vap->iv_rrm->rrm_bcnreq_flags[0]);
}

// The type is the tenth byte of the body and the third of the element. The second body has nine
// bytes and ends before it; the third claims 9 bytes where 4 follow; in the fourth the length 1
// covers only 0x31, so the 5 is in the body but not in the element.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MgmtRrmRequest,
    ::testing::Values(RequestCase{"channel load request", {5, 0, 9, 1, 0, 38, 3, 0x31, 0, 3}, 0},
                      RequestCase{"type outside the body", {5, 0, 9, 1, 0, 38, 3, 0x31, 0}, KEL_STATUS_INVALID_PARAMETER},
                      RequestCase{"element longer than the body", {5, 0, 9, 1, 0, 38, 9, 0x31, 0, 5, 1},
                                  KEL_STATUS_INVALID_PARAMETER},
                      RequestCase{"type outside the element", {5, 0, 9, 1, 0, 38, 1, 0x31, 0, 5, 1, 2},
                                  KEL_STATUS_INVALID_PARAMETER}));

// Five bytes is the shortest request accepted: category, action, token and two more bytes. The
// next test takes one away.
TEST_F(MgmtRrm, LinkMeasurementRequestOfFiveBytesIsAnswered)
{
    const Bytes body = {5, 2, 7, 0, 0};
    EXPECT_EQ(0, ieee80211_rrm_recv_action(vap, ap, 2, body.data(), 5));
    ASSERT_EQ(1u, sent());
    const Bytes& f = last();
    // A management header is 24 bytes, and the report behind it is 11.
    ASSERT_EQ(24u + 11, f.size());
    EXPECT_EQ(0xD0, f[0]);
    EXPECT_EQ(0, std::memcmp(&f[4], kAp, 6));
    // The power byte is half of ni_txpower, rounded down: 37 / 2 = 18. The last two bytes both
    // repeat ni_rssi, 41.
    EXPECT_EQ((Bytes{5, 3, 1, 35, 2, 37 / 2, 0, 0x11, 0x22, 41, 41}), Bytes(f.begin() + 24, f.end()));
    EXPECT_EQ(0u, vap->iv_rrm->rrm_busy);
}

// One body is a byte short and the other has the full length but action 3. The sender itself
// refuses a missing node, and none of the three calls may put a frame out.
TEST_F(MgmtRrm, ShortOrForeignLinkMeasurementRequestIsRejected)
{
    const Bytes four = {5, 2, 7, 0};
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_recv_link_measurement_req(vap, ap, four.data(), 4));
    const Bytes other = {5, 3, 7, 0, 0};
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_recv_link_measurement_req(vap, ap, other.data(), 5));
    EXPECT_EQ(0u, sent());
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_send_link_measurement_resp(vap, nullptr, 5));
}

// The first element is 52, 2, 0xA, 0xB. The two that follow are well formed but ignored, and the
// call still returns 0. Category, action and token are not part of the payload.
TEST_F(MgmtRrm, NeighbourReportIndicatesOnlyTheFirstElement)
{
    const Bytes body = {5, 5, 3, 52, 2, 0xA, 0xB, 52, 1, 0xC, 52, 1, 0xD};
    EXPECT_EQ(0, ieee80211_recv_nr_resp(vap, ap, body.data(), (uint32_t)body.size()));
    ASSERT_EQ(1u, indications().size());
    EXPECT_EQ((Bytes{52, 2, 0xA, 0xB}), indications()[0].payload);
}

struct NeighbourCase {
    const char* desc;
    Bytes body;
};
class MgmtRrmNeighbour : public MgmtRrm, public ::testing::WithParamInterface<NeighbourCase> {};

TEST_P(MgmtRrmNeighbour, IsRejected)
{
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER,
              ieee80211_recv_nr_resp(vap, ap, GetParam().body.data(), (uint32_t)GetParam().body.size()))
        << GetParam().desc;
    EXPECT_TRUE(indications().empty());
}

// Each body breaks one rule: no element after the token, a token of zero, action 4 where 5 is
// needed, and a length of 4 with a single byte behind it.
INSTANTIATE_TEST_SUITE_P(Bodies, MgmtRrmNeighbour,
                         ::testing::Values(NeighbourCase{"three bytes", {5, 5, 3}},
                                           NeighbourCase{"dialog token 0", {5, 5, 0, 52, 0}},
                                           NeighbourCase{"another action", {5, 4, 3, 52, 0}},
                                           NeighbourCase{"element past the body", {5, 5, 3, 52, 4, 1}}));

TEST_F(MgmtRrm, BeaconReportCarriesTheOperatingSystemsBytesAndEndsTheRequest)
{
    const Bytes request = {5, 0, 9, 1, 0, 38, 3, 0x31, 0, 5};
    // The request comes first so that the two flags are set and the report can be seen to clear
    // them.
    ieee80211_recv_radio_measurement_req(vap, ap, request.data(), (uint32_t)request.size());
    const Bytes report = {39, 3, 0x31, 0, 5};
    EXPECT_EQ(0, ieee80211_send_beaconreport_response(vap, kAp, 9, (uint32_t)report.size(), report.data()));
    ASSERT_EQ(1u, sent());
    // The token 9 is the caller's argument, and the report bytes follow it unchanged.
    EXPECT_EQ((Bytes{5, 1, 9, 39, 3, 0x31, 0, 5}), Bytes(last().begin() + 24, last().end()));
    EXPECT_EQ(0, vap->iv_rrm->rrm_bcnreq_flags[0]);
    EXPECT_EQ(0, vap->iv_rrm->rrm_bcnreq_flags[1]);
}

TEST_F(MgmtRrm, BeaconReportNeedsANodeAndMustFitTheFrame)
{
    const uint8_t stranger[6] = {0x02, 0, 0, 0, 0, 0x99};
    // The count is taken before both calls, so a lookup that kept its reference on the failing
    // path would show at the end.
    const int32_t refs = ap->ni_refcnt;
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_send_beaconreport_response(vap, stranger, 1, 0, nullptr));
    // The data alone is as long as the largest frame, so with the header it cannot fit.
    std::vector<uint8_t> big(IEEE80211_MGMT_FRAME_MAX, 0x55);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER,
              ieee80211_send_beaconreport_response(vap, kAp, 1, (uint32_t)big.size(), big.data()));
    EXPECT_EQ(0u, sent());
    EXPECT_EQ(refs, ap->ni_refcnt) << "the lookup's reference is dropped";
}

TEST_F(MgmtRrm, ElementsOfTheStation)
{
    uint8_t buf[16] = {};
    // The writer returns the position behind its element: two bytes of head and five of body make
    // 7.
    EXPECT_EQ(buf + 7, ieee80211_rrm_add_request_ie(buf));
    EXPECT_EQ((Bytes{10, 5, 0, 48, 54, 70, 221}), Bytes(buf, buf + 7));
    EXPECT_EQ(buf + 7, ieee80211_add_rm_enabled_cap_ie(buf, ap));
    EXPECT_EQ((Bytes{70, 5, 0x73, 0, 0, 0, 0}), Bytes(buf, buf + 7));
    vap->iv_flags_ext2 &= ~IEEE80211_FEXT2_RRM;
    // With the flag off the returned pointer is the one passed in, which tells the caller that no
    // bytes were added.
    EXPECT_EQ(buf, ieee80211_add_rm_enabled_cap_ie(buf, ap));
}

}  // namespace
}  // namespace umac_test
