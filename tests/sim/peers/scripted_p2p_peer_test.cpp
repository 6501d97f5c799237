// The scripted Wi-Fi Direct peer on the air: in its listen state it answers
// P2P searches only; it answers a GO Negotiation Request as the owner
// (intent 15, its Group ID) and starts its group (beacons from its
// interface address, group formation on) only after a Confirmation with
// status 0 from the device it negotiated with.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/peers/scripted_frames.h"
#include "sim/peers/scripted_p2p_peer.h"
#include "tests/support/platform_fixture.h"

namespace {

using sim_peers::Frame;
using sim_peers::Mac;

const Mac kMe{0x02, 0x6B, 0x65, 0x6C, 0, 0x42};
const Mac kOther{0x02, 0x6B, 0x65, 0x6C, 0, 0x43};

struct Listener : sim_air::AirRadio {
    std::vector<Frame> heard;
    void air_receive(const sim_air::AirFrame& f) override { heard.push_back(f.bytes); }
};

class P2pPeer : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        air_ = std::make_unique<sim_air::Air>();
        peer_ = std::make_unique<sim_peers::P2pPeerOnAir>(*air_, sim_peers::P2pPeerConfig());
        // 2437 MHz is channel 6.
        air_->join(&me_, kMe.data(), 2437);
    }
    void TearDown() override
    {
        // The peer refers to the air and goes first; the listener is then taken off while the air
        // still exists.
        peer_.reset();
        air_->leave(&me_);
        air_.reset();
        PlatformTest::TearDown();
    }
    void send(const Frame& f)
    {
        sim_air::TxParams p;
        p.rate_kbps = 6000;
        p.rate_500k = 12;
        air_->transmit(&me_, f, p);
        // Lets the peer's answer go out, so a caller can read it from the listener as soon as this
        // returns.
        plat::run_for_ms(5);
    }
    // The frames heard since `from` of the subtype (management) from the address.
    std::vector<Frame> heard(size_t from, uint8_t subtype, const Mac& sender) const
    {
        std::vector<Frame> out;
        for (size_t i = from; i < me_.heard.size(); i++)
            if (sim_peers::mgmt_subtype(me_.heard[i]) == subtype && sim_peers::frame_addr(me_.heard[i], 2) == sender)
                out.push_back(me_.heard[i]);
        return out;
    }
    const Mac& device() const { return peer_->config().device.mac; }

    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim_peers::P2pPeerOnAir> peer_;
    Listener me_;
    // Only builds frames and is not on the air itself: they go out through me_, which shares its
    // address kMe and so hears the answers. Its intent of 7 is below the peer's 15, which makes
    // the peer the owner.
    sim_peers::ScriptedP2pDevice initiator_{[] {
        sim_peers::P2pDeviceConfig c;
        c.mac = kMe;
        c.go_intent = 7;
        return c;
    }()};
};

TEST_F(P2pPeer, AnswersP2pSearchesOnly)
{
    const Frame search = initiator_.probe_request();
    Frame to_other = search;
    // Bytes 4 to 9 are address 1, the receiver; everything else stays a valid P2P search.
    std::copy(kOther.begin(), kOther.end(), to_other.begin() + 4);
    Frame plain = sim_peers::mgmt_header(sim_peers::kProbeReq, sim_peers::kBroadcastMac, kMe, sim_peers::kBroadcastMac, 9);
    // An empty SSID element is the wildcard. This frame and the next have no P2P element, and the
    // next differs only in the SSID DIRECT-, so each condition is tried apart.
    sim_peers::put_ssid_and_rates(plain, "");
    Frame no_p2p = sim_peers::mgmt_header(sim_peers::kProbeReq, sim_peers::kBroadcastMac, kMe, sim_peers::kBroadcastMac, 10);
    sim_peers::put_ssid_and_rates(no_p2p, "DIRECT-");
    struct Case {
        const char* what;
        Frame probe;
        size_t answers;
    } cases[] = {
        {"a P2P search", search, 1},
        {"a search meant for another device", to_other, 0},
        {"the wildcard SSID", plain, 0},
        {"DIRECT- without a P2P element", no_p2p, 0},
    };
    for (const Case& c : cases) {
        const size_t from = me_.heard.size();
        send(c.probe);
        const std::vector<Frame> answers = heard(from, sim_peers::kProbeResp, device());
        EXPECT_EQ(c.answers, answers.size()) << c.what;
        for (const Frame& a : answers)
            EXPECT_EQ(kMe, sim_peers::frame_addr(a, 1)) << c.what;
    }
}

// The confirmation's status decides whether the group starts.
TEST_F(P2pPeer, StartsItsGroupOnlyAfterAConfirmationWithStatusZero)
{
    const sim_peers::P2pGroupId group{device(), peer_->config().device.group_ssid};
    // The refusal goes first: it must leave no group, and a fresh negotiation must still work
    // afterwards. The other way round, the group would already be up when status 1 is checked.
    for (uint8_t status : {1, 0}) {
        // A token per round, 0x21 and then 0x20, so a response can be matched to its own request.
        const uint8_t token = (uint8_t)(0x20 + status);
        const size_t from = me_.heard.size();
        send(initiator_.public_action(device(), initiator_.go_negotiation_request_body(token)));
        // 13 is the management subtype Action.
        const std::vector<Frame> responses = heard(from, 13, device());
        ASSERT_EQ(1u, responses.size()) << "status " << (int)status;
        sim_peers::P2pActionSeen seen;
        ASSERT_TRUE(sim_peers::ScriptedP2pDevice::decode_p2p_action(responses[0], &seen));
        EXPECT_EQ(sim_peers::kGoNegResp, seen.subtype);
        EXPECT_EQ(token, seen.dialog_token);
        EXPECT_EQ(std::vector<uint8_t>{0}, seen.values[0]) << "accepted";
        // The GO Intent attribute (4) holds the intent from bit 1 up and the tie breaker in bit 0,
        // so 15 becomes 31.
        EXPECT_EQ(std::vector<uint8_t>{15 << 1 | 1}, seen.values[4]) << "intent 15";
        ASSERT_TRUE(seen.values.count(15)) << "its Group ID";

        // The group named here is the one the peer itself offered: its device address and group
        // SSID.
        send(initiator_.public_action(device(), initiator_.go_negotiation_confirmation_body(token, status, group)));
        // Long enough for several beacons, which the checks after the loop rely on. For status 1
        // the same wait shows that no group comes up late.
        plat::run_for_ms(400);
        EXPECT_EQ(status == 0, peer_->group() != nullptr) << "status " << (int)status;
    }
    EXPECT_EQ(kMe, peer_->negotiated_with());
    // Searching from the very first frame is fine, since no group existed in the refused round.
    // The sender is the interface address, not the device address that answered the negotiation.
    const std::vector<Frame> beacons = heard(0, sim_peers::kBeacon, peer_->config().device.go_mac);
    ASSERT_GE(beacons.size(), 2u) << "the group beacons from its interface address";
    std::vector<uint8_t> ssid;
    // Element 0 is the SSID, looked for behind the 24-byte header and the 12 fixed bytes of a
    // beacon.
    ASSERT_TRUE(sim_peers::find_element(beacons.back(), 36, 0, &ssid));
    EXPECT_EQ(peer_->config().device.group_ssid, std::string(ssid.begin(), ssid.end()));
}

}  // namespace
