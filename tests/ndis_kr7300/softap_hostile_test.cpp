// The soft access point against stations that do not play by the rules: a
// station that reassociates and goes on under the key of the association it
// ended.
#include <map>
#include <string>
#include <vector>

#include "tests/ndis_kr7300/softap_fixture.h"
#include "tests/support/pcap_reader.h"

namespace {

using namespace softap_fixture;

class SoftApHostile : public SoftApScenario {};

std::vector<uint8_t> body_of(const char tag[2])
{
    return {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, (uint8_t)tag[0], (uint8_t)tag[1]};
}

// A Null Data frame of the station to its access point with the power
// management bit: it dozes (true) or wakes.
std::vector<uint8_t> null_data(const sim_peers::Mac& bssid, const sim_peers::Mac& sta, bool dozes)
{
    std::vector<uint8_t> f = {0x48, (uint8_t)(0x01 | (dozes ? 0x10 : 0)), 0, 0};
    for (const sim_peers::Mac& a : {bssid, sta, bssid})
        f.insert(f.end(), a.begin(), a.end());
    f.insert(f.end(), {0x00, 0x7F});
    return f;
}

struct ReassocCase {
    const char* desc;
    std::vector<uint8_t> rsn;
};

class SoftApReassociation : public SoftApHostile, public ::testing::WithParamInterface<ReassocCase> {};

// A station reassociates while the access point holds a frame for it: from
// the reassociation on, nothing goes either way under the pairwise key of
// the association it ended, and what was held for it is not sent under it.
TEST_P(SoftApReassociation, NothingGoesEitherWayUnderTheEndedAssociationsKey)
{
    const sim_peers::Mac kGood{0x02, 0x5A, 0, 0, 0, 0x21};
    started(true);
    if (HasFatalFailure())
        return;
    add_station(kGood, kPassphrase).start();
    plat::run_for_ms(1500);
    sim_peers::ScriptedStation& sta = *stations_.back();
    sim_air::StationOnAir& air = *stations_on_air_.back();
    ASSERT_TRUE(sta.keys_ready()) << "handshake with the host";
    const std::vector<uint8_t> before = body_of("b4");
    ASSERT_TRUE(air.send_data(kWired, before));
    plat::run_for_ms(100);
    ASSERT_EQ(1u, indicated(before)) << "the key works before";

    // It dozes; the host's frame to it is held.
    const sim_peers::Mac bssid = scenario_->chip_mac();
    air.send_frame(null_data(bssid, kGood, true));
    plat::run_for_ms(10);
    const std::vector<uint8_t> held = body_of("hd");
    host_sends(kGood, held, kWired, kNeverExempt);
    plat::run_for_ms(50);

    // Awake again in its reassociation request, which the host accepts.
    adapter().clear_indications();
    air.send_frame(sta.reassociation_request(GetParam().rsn));
    plat::run_for_ms(20);
    std::vector<uint32_t> completions;
    for (const auto& r : adapter().indications())
        if (r.code == kAssocCompletion)
            completions.push_back(u32_at(r.buffer, 12));
    ASSERT_EQ(std::vector<uint32_t>{0}, completions) << "reassociated";

    // 20 ms later: the station's frame under the old key is not taken, the
    // host's next frame does not go to it under the old key, nor does the
    // frame held for it.
    const std::vector<uint8_t> stale = body_of("st");
    ASSERT_TRUE(air.send_data(kWired, stale));
    const std::vector<uint8_t> next = body_of("nx");
    host_sends(kGood, next, kWired, kNeverExempt);
    air.send_frame(null_data(bssid, kGood, false));
    plat::run_for_ms(100);
    EXPECT_EQ(0u, indicated(stale)) << "taken under the old key";
    size_t got_held = 0, got_next = 0;
    for (const auto& d : sta.data_received()) {
        got_held += d.body == held;
        got_next += d.body == next;
    }
    EXPECT_EQ(0u, got_held) << "the held frame went under the old key";
    EXPECT_EQ(0u, got_next) << "the host's frame went under the old key";
    // Nor in the clear.
    scenario_->pcap()->close();
    const std::vector<uint8_t> to(kGood.begin(), kGood.end());
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
        if ((r.frame[0] & 0x0C) != 0x08 || kel_test::addr_of(r.frame, 1) != to || r.frame.size() < 2)
            continue;
        const std::vector<uint8_t> tail(r.frame.end() - 2, r.frame.end());
        EXPECT_NE(std::vector<uint8_t>(held.end() - 2, held.end()), tail) << "the held frame in the clear";
        EXPECT_NE(std::vector<uint8_t>(next.end() - 2, next.end()), tail) << "the host's frame in the clear";
    }
}

std::vector<uint8_t> rsn_with_capabilities(uint8_t caps)
{
    std::vector<uint8_t> rsn = sim_peers::rsn_element();
    rsn[rsn.size() - 2] = caps;
    return rsn;
}

INSTANTIATE_TEST_SUITE_P(RsnElements, SoftApReassociation,
                         ::testing::Values(ReassocCase{"the same RSN element", sim_peers::rsn_element()},
                                           ReassocCase{"another RSN element", rsn_with_capabilities(0x0C)}),
                         [](const ::testing::TestParamInfo<ReassocCase>& i) {
                             return i.index == 0 ? std::string("SameRsnElement") : std::string("AnotherRsnElement");
                         });

}  // namespace
