// The whole driver on the simulated kr7300 with the host as the hotspot
// companion: its query (a GAS Initial Request for ANQP) goes down through
// the NIC-specific command 0xFFB50001 of the station port, out on the access
// point's channel, and the access point's GAS Initial Response comes back up
// as the hotspot's private indication 0x10010008 (the frame's subtype, then
// the whole frame). Only OIDs and indications; tshark reads the air.
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host_companion.h"
#include "sim/peers/scripted_frames.h"
#include "tests/support/scenario_fixture.h"

namespace {

namespace companion = host::companion;
using companion::Bytes;

constexpr ULONG kHotspotSendAction = 0xFFB50001;
constexpr ULONG kHotspotSignature = 0x10454B0A;   // the maker's OUI 0A-4B-45, type 0x10
constexpr ULONG kHotspotActionFrame = 0x10010008;
constexpr uint8_t kSubtypeAction = 0xD0;

// The access point's ANQP elements: Venue Name (258, group 2 type 8, "kel"
// in English) and Roaming Consortium (261, one OI).
const Bytes kVenue{2, 8, 6, 'e', 'n', 0, 'k', 'e', 'l'};
const Bytes kConsortium{3, 0x0A, 0x4B, 0x45};

// A GAS Initial Request body asking for both (dialog token 5).
Bytes gas_query(uint8_t token)
{
    return {4, 10, token, 108, 2, 0, 0, 8, 0, 0x00, 0x01, 4, 0, 0x02, 0x01, 0x05, 0x01};
}

// The response the access point answers it with, from the category on.
Bytes gas_answer(uint8_t token)
{
    Bytes b{4, 11, token, 0, 0, 0, 0, 108, 2, 0x7F, 0, 21, 0};
    b.insert(b.end(), {0x02, 0x01, (uint8_t)kVenue.size(), 0});
    b.insert(b.end(), kVenue.begin(), kVenue.end());
    b.insert(b.end(), {0x05, 0x01, (uint8_t)kConsortium.size(), 0});
    b.insert(b.end(), kConsortium.begin(), kConsortium.end());
    return b;
}

struct HotspotCase {
    const char* desc;
    bool hotspot;        // "hsEnable"
    size_t answered;     // responses indicated per query
};

class HotspotOnAir : public kel_test::CapturedScenarioTest, public ::testing::WithParamInterface<HotspotCase> {
protected:
    // The companion's command: the AP's frequency, its BSSID as destination
    // and third address, the station's own as second, then the body.
    Bytes send_action(const Bytes& body)
    {
        Bytes b(4, 0);
        const ULONG freq = scenario_->freq();
        std::memcpy(b.data(), &freq, 4);
        const sim_peers::Mac& bssid = scenario_->ap().config().bssid;
        const sim_peers::Mac own = scenario_->chip_mac();
        b.insert(b.end(), bssid.begin(), bssid.end());
        b.insert(b.end(), own.begin(), own.end());
        b.insert(b.end(), bssid.begin(), bssid.end());
        b.insert(b.end(), 2, 0);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
};

// Two queries one after the other, before any association: each goes out
// once and each answer comes back once (the second send must not add a
// second listener that doubles the answers).
TEST_P(HotspotOnAir, AQueryThroughTheCompanionsCommandComesBackAsTheAccessPointsAnswer)
{
    const HotspotCase& c = GetParam();
    kelsim::ScenarioConfig config;
    config.ap.anqp = {{258, kVenue}, {261, kConsortium}};
    if (c.hotspot)
        config.adapter_parameters = {{u"hsEnable", 1}};
    make(config, "hotspot");
    ASSERT_TRUE(scenario_->up().ok());
    companion::Companion hs(scenario_->host(), scenario_->adapter());

    for (uint8_t token = 1; token <= 2; token++) {
        const size_t from = hs.mark();
        const companion::CommandResult sent = hs.long_command(0, kHotspotSendAction, send_action(gas_query(token)));
        EXPECT_EQ(NDIS_STATUS_SUCCESS, sent.status) << "query " << (int)token;
        EXPECT_EQ(c.hotspot ? 24u : 0u, sent.done) << "the request's head read";
        plat::run_for_ms(500);
        const std::vector<companion::PrivateIndication> got = hs.since(from, kHotspotSignature, kHotspotActionFrame);
        ASSERT_EQ(c.answered, got.size()) << "query " << (int)token;
        if (!c.answered)
            continue;
        const companion::PrivateIndication& p = got[0];
        EXPECT_EQ(0u, p.port) << "on the station port";
        ASSERT_EQ(4u + 24u + gas_answer(token).size(), p.data.size()) << "the subtype, then the whole frame";
        EXPECT_EQ(Bytes({kSubtypeAction, 0, 0, 0}), Bytes(p.data.begin(), p.data.begin() + 4));
        const sim_peers::Frame frame(p.data.begin() + 4, p.data.end());
        EXPECT_EQ(scenario_->chip_mac(), sim_peers::frame_addr(frame, 1));
        EXPECT_EQ(scenario_->ap().config().bssid, sim_peers::frame_addr(frame, 2));
        EXPECT_EQ(gas_answer(token), Bytes(frame.begin() + 24, frame.end()));
    }
    // What the access point heard: each query once as the companion wrote it, or nothing.
    ASSERT_EQ(c.hotspot ? 2u : 0u, scenario_->ap().gas_requests().size());
    for (size_t i = 0; i < scenario_->ap().gas_requests().size(); i++)
        EXPECT_EQ(gas_query((uint8_t)(i + 1)), scenario_->ap().gas_requests()[i]);

    EXPECT_TRUE(scenario_->down().ok());
    expect_clean_air();
    if (kel_test::have_tshark() && c.hotspot) {
        const std::vector<std::string> gas = kel_test::run_lines(
            "tshark -r " + pcap_path_ +
            " -Y 'wlan.fixed.publicact' -T fields -E separator='|' -e wlan.fixed.publicact -e wlan.fixed.dialog_token "
            "-e wlan.fixed.anqp.info_id 2>/dev/null");
        EXPECT_EQ((std::vector<std::string>{"0x0a|0x01|256", "0x0b|0x01|258,261", "0x0a|0x02|256", "0x0b|0x02|258,261"}), gas)
            << "request and response as GAS with ANQP, each once";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HotspotOnAir,
                         ::testing::Values(HotspotCase{"hotspot_on", true, 1}, HotspotCase{"hotspot_off", false, 0}),
                         [](const auto& i) { return std::string(i.param.desc); });

}  // namespace
