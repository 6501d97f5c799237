// Two adapters of the whole driver, each on its own simulated kr7300, on
// one air, each driven only by the host as its operating system's Wi-Fi
// Direct service on a device port made by OID_DOT11_CREATE_MAC. Each
// adapter's listen channel comes from its registry (A 6, B 11). A is
// discoverable; B runs an auto discovery for A's device address and finds
// it through A's probe responses; B's GO Negotiation Request (intent 3)
// reaches A's service, which answers as the owner of its group (intent 7),
// and B confirms from the response's context. Every send completes with 0,
// A's device port is deleted while it listens, nothing is left behind, and
// tshark decodes every frame of the air: the probes carry the P2P element
// and the OS's WSC element.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host_wfd.h"
#include "tests/support/scenario_fixture.h"

namespace {

namespace wfd = host::wfd;
using sim_peers::Mac;
using wfd::Bytes;

const char kGroupSsid[] = "DIRECT-kw";
// The OS's WSC element of probe requests and responses: version 1.0,
// request type enrollee (information only).
const Bytes kWsc = {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x3A, 0x00, 0x01, 0x00};

std::string mac_text(const Mac& m)
{
    char b[18];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

std::map<uint8_t, Bytes> attributes(const Bytes& ies)
{
    std::map<uint8_t, Bytes> out;
    for (const auto& [id, body] : wfd::p2p_attributes(ies))
        out.emplace(id, body);
    return out;
}

// One adapter's Wi-Fi Direct side as its OS keeps it.
struct Side {
    std::unique_ptr<wfd::Service> service;
    ULONG port = 0;
    Mac device{}, interface{};
    // The port's indications of the code so far.
    std::vector<host::StatusRecord> indicated(NDIS_STATUS code) const { return service->since(0, port, code); }
};

class P2pTwoDrivers : public kel_test::CapturedScenarioTest {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        kelsim::ScenarioConfig config;
        config.adapters = 2;
        config.ap.channel = 11;   // the scripted access point, switched off
        config.adapter_texts = {{0, u"WfdListenChan", u"6"}, {1, u"WfdListenChan", u"11"}};
        make(config, "p2p_two_drivers");
    }
    void TearDown() override
    {
        a_.service.reset();
        b_.service.reset();
        CapturedScenarioTest::TearDown();
    }
    // The device port as the OS makes it, with its WSC element for probes;
    // the listen channel it answers with.
    void device_port(size_t s, const std::string& name, Side* side, uint8_t listen_channel)
    {
        side->service = std::make_unique<wfd::Service>(scenario_->host(), scenario_->adapter(s));
        wfd::DeviceCapability cap;
        cap.concurrent_operation = cap.invitation_procedure = true;
        wfd::DeviceInfo info;
        info.name = name;
        wfd::AdditionalIe ies;
        ies.probe_response = ies.default_request = kWsc;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, side->service->create_device_port(cap, info, &ies, &side->port, &side->device));
        ASSERT_TRUE(side->service->interface_address(&side->interface));
        Bytes listen(6, 0);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, side->service->query(side->port, wfd::kOidDeviceListenChannel, listen));
        EXPECT_EQ(listen_channel, listen[4]) << name << ": the registry's listen channel";
    }
    // Runs the clock until the side's port indicated the code, at most ms.
    bool wait(const Side& side, NDIS_STATUS code, int64_t ms, host::StatusRecord* got)
    {
        return side.service->wait_for(0, side.port, code, ms, got);
    }

    Side a_, b_;
};

TEST_F(P2pTwoDrivers, DiscoveryAndGroupOwnerNegotiationBetweenTwoAdapters)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    ASSERT_TRUE(scenario_->up().ok());
    scenario_->silence(0);
    ASSERT_NO_FATAL_FAILURE(device_port(0, "kel-A", &a_, 6));
    ASSERT_NO_FATAL_FAILURE(device_port(1, "kel-B", &b_, 11));
    wfd::Service& os_a = *a_.service;
    wfd::Service& os_b = *b_.service;

    // A is discoverable on its listen channel.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_a.set(a_.port, wfd::kOidListenStateDiscoverability, {24, 0, 0, 0}));
    plat::run_for_ms(20);

    // B looks for A's device address (auto, device filter, 5 s).
    const wfd::DiscoverRequest find{.type = 3, .timeout_ms = 5000, .filters = {{a_.device, 0x1, ""}}};
    ASSERT_EQ(wfd::kIndicationRequired, os_b.set(b_.port, wfd::kOidDiscoverRequest, wfd::encode(find)));
    host::StatusRecord r;
    ASSERT_TRUE(wait(b_, wfd::kDiscoverComplete, 5500, &r));
    const wfd::DiscoverComplete found = wfd::parse_discover_complete(r.buffer);
    ASSERT_TRUE(found.well_formed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, found.status) << "A found";
    const auto entry = std::find_if(found.list.begin(), found.list.end(),
                                    [&](const wfd::DeviceEntry& e) { return e.transmitter == a_.device; });
    ASSERT_NE(found.list.end(), entry) << "A in B's DISCOVER_COMPLETE";
    EXPECT_EQ(2437u, entry->freq_mhz) << "A's listen channel";

    // B's GO Negotiation Request (intent 3) to A.
    Bytes token(1, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_b.query(b_.port, wfd::kOidGetDialogToken, token));
    const wfd::GoNegotiationRequest req{.dialog_token = token[0], .peer = a_.device, .send_timeout_ms = 2000,
                                        .intent = 3, .intended_interface = b_.interface};
    ASSERT_EQ(wfd::kIndicationRequired, os_b.set(b_.port, wfd::kOidSendGoNegotiationRequest, wfd::encode(req)));
    ASSERT_TRUE(wait(a_, wfd::kReceivedGoNegotiationRequest, 2000, &r)) << "A indicates B's request";
    const wfd::ReceivedNegotiation heard = wfd::parse_received_negotiation(r.buffer);
    ASSERT_TRUE(heard.well_formed);
    EXPECT_EQ(b_.device, heard.peer);
    EXPECT_EQ(token[0], heard.dialog_token);
    EXPECT_NE(0u, heard.context);

    // A's service answers from the request's context: intent 7, A owns the
    // group it names.
    const wfd::GoNegotiationResponse resp{.peer = heard.peer, .dialog_token = heard.dialog_token,
                                          .request_context = heard.context, .send_timeout_ms = 2000, .intent = 7,
                                          .intended_interface = a_.interface, .group_capability = 0x01,
                                          .group = {a_.device, kGroupSsid}};
    ASSERT_EQ(wfd::kIndicationRequired,
              os_a.direct_set(a_.port, wfd::kOidSendGoNegotiationResponse, wfd::encode(resp)));
    ASSERT_TRUE(wait(b_, wfd::kReceivedGoNegotiationResponse, 2000, &r)) << "B indicates A's response";
    const wfd::ReceivedNegotiation answer = wfd::parse_received_negotiation(r.buffer);
    ASSERT_TRUE(answer.well_formed);
    EXPECT_NE(0u, answer.context);
    std::map<uint8_t, Bytes> attr = attributes(answer.ies);
    EXPECT_EQ(Bytes{0}, attr[0]) << "accepted: B's request was valid";
    EXPECT_EQ(5u, attr[17].size()) << "the group owner names its channel";
    ASSERT_GE(attr[15].size(), 6u) << "A's Group ID";
    const wfd::GroupId group{a_.device, std::string(attr[15].begin() + 6, attr[15].end())};
    EXPECT_EQ(Bytes(a_.device.begin(), a_.device.end()), Bytes(attr[15].begin(), attr[15].begin() + 6));
    EXPECT_EQ(kGroupSsid, group.ssid);

    // B confirms from the response's context, as the client of A's group.
    const wfd::GoNegotiationConfirmation conf{.peer = a_.device, .dialog_token = answer.dialog_token,
                                              .response_context = answer.context, .send_timeout_ms = 2000,
                                              .group = group, .use_group_id = false};
    ASSERT_EQ(wfd::kIndicationRequired,
              os_b.direct_set(b_.port, wfd::kOidSendGoNegotiationConfirmation, wfd::encode(conf)));
    ASSERT_TRUE(wait(a_, wfd::kReceivedGoNegotiationConfirmation, 2000, &r)) << "A indicates the confirmation";
    const wfd::ReceivedNegotiation confirmed = wfd::parse_received_confirmation(r.buffer);
    ASSERT_TRUE(confirmed.well_formed);
    EXPECT_EQ(Bytes{0}, attributes(confirmed.ies)[0]) << "confirmed";

    // Every send-complete 0: B's request then its confirmation, A's
    // response; A indicated the request and the confirmation, B the response.
    ASSERT_TRUE(wait(b_, wfd::kGoNegotiationConfirmationSendComplete, 2000, &r));
    ASSERT_TRUE(wait(a_, wfd::kGoNegotiationResponseSendComplete, 2000, &r));
    auto p2p_codes = [](const Side& side) {
        std::vector<NDIS_STATUS> out;
        for (const host::StatusRecord& s : side.service->since(0, side.port))
            if (s.code >= wfd::kGoNegotiationRequestSendComplete && s.code <= wfd::kReceivedGoNegotiationConfirmation) {
                out.push_back(s.code);
                if ((s.code & 1) == 0) {   // a send-complete
                    const wfd::SendComplete c = wfd::parse_send_complete(s.buffer);
                    EXPECT_TRUE(c.well_formed);
                    EXPECT_EQ(NDIS_STATUS_SUCCESS, c.status) << std::hex << s.code;
                }
            }
        return out;
    };
    EXPECT_EQ((std::vector<NDIS_STATUS>{wfd::kReceivedGoNegotiationRequest, wfd::kGoNegotiationResponseSendComplete,
                                        wfd::kReceivedGoNegotiationConfirmation}),
              p2p_codes(a_));
    EXPECT_EQ((std::vector<NDIS_STATUS>{wfd::kGoNegotiationRequestSendComplete, wfd::kReceivedGoNegotiationResponse,
                                        wfd::kGoNegotiationConfirmationSendComplete}),
              p2p_codes(b_));

    // A's device port goes while it is still discoverable and listening.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_a.delete_port(a_.port));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_b.delete_port(b_.port));
    plat::run_for_ms(200);
    EXPECT_TRUE(scenario_->down().ok()) << "both halted, timers gone, nothing indicated after";
    expect_clean_air();

    // The air: probes with P2P and WSC elements; the three negotiation frames.
    auto count = [&](const std::string& filter) {
        return kel_test::run_lines("tshark -r " + pcap_path_ + " -Y '" + filter +
                                   "' -T fields -e frame.number 2>/dev/null")
            .size();
    };
    const std::string p2p_and_wsc = " && wps.version && wlan.tag.oui == 0x506f9a";
    EXPECT_GT(count("wlan.fc.type_subtype == 4 && wlan.sa == " + mac_text(b_.device) + p2p_and_wsc), 0u)
        << "B's probe requests carry P2P and WSC elements";
    EXPECT_GT(count("wlan.fc.type_subtype == 5 && wlan.sa == " + mac_text(a_.device) + p2p_and_wsc), 0u)
        << "A's probe responses carry P2P and WSC elements";
    const std::vector<std::string> actions = kel_test::run_lines(
        "tshark -r " + pcap_path_ + " -Y 'wifi_p2p.public_action.subtype' -T fields "
                                    "-e wifi_p2p.public_action.subtype 2>/dev/null");
    EXPECT_EQ(std::set<std::string>({"0", "1", "2"}), std::set<std::string>(actions.begin(), actions.end()));
}

}  // namespace
