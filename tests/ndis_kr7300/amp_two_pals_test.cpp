// Two adapters of the whole driver, each a Bluetooth high-speed AMP on its
// own simulated kr7300 on one air, and the host as the Bluetooth side of
// each (its own Bluetooth-side driver and Bluetooth host per adapter): A's
// host creates a physical link with B's AMP_ASSOC, B's host accepts it with
// A's; B joins A's BSS, the PALs run the security handshake and both hosts
// are told the link is complete; logical links carry L2CAP frames each way;
// A's host disconnects and both are told; both adapters halt and nothing is
// left. tshark decodes the air (EAPOL and, with each chip's pairwise key,
// the protected L2CAP frames) and both hosts' HCI captures.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/kr7300/kr7300_key_cache.h"
#include "sim/peers/rsn_crypto.h"
#include "tests/support/scenario_fixture.h"
#include "tools/kelsim/amp_pals.h"

namespace {

using kelsim::AmpPals;
using kelsim::Bytes;

std::string hex(const uint8_t* b, size_t n, const char* sep = "")
{
    std::string out;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(t, sizeof t, "%02x", b[i]);
        if (i)
            out += sep;
        out += t;
    }
    return out;
}

std::string mac_text(const sim_peers::Mac& m) { return hex(m.data(), 6, ":"); }

std::string hex(const Bytes& b) { return b.empty() ? "(none)" : hex(b.data(), b.size()); }

Bytes unhex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

std::string describe(const kelsim::PhysicalLinkSteps& r)
{
    return "B reads its AMP_ASSOC " + hex(r.b_assoc_read) + "\nA creates " + hex(r.a_create) + "\nA writes B's " +
           hex(r.a_assoc_written) + "\nA's channel " + hex(r.a_channel) + "\nA reads its link's " +
           hex(r.a_assoc_read) + "\nB accepts " + hex(r.b_accept) + "\nB writes A's " + hex(r.b_assoc_written) +
           "\nA complete " + hex(r.a_complete) + "\nB complete " + hex(r.b_complete);
}

class AmpTwoPals : public kel_test::CapturedScenarioTest {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        make(kelsim::amp_pals_config(""), "amp_two_pals");
        h4_prefix_ = pcap_path_.substr(0, pcap_path_.size() - 5) + "_h4";
        pals_ = std::make_unique<AmpPals>(h4_prefix_);
    }
    void TearDown() override
    {
        if (scenario_)
            scenario_->down();
        pals_.reset();
        CapturedScenarioTest::TearDown();
    }

    // The pairwise CCMP key adapter s's chip holds for the peer's address
    // (empty: none).
    Bytes chip_tk(size_t s, const sim_peers::Mac& peer)
    {
        sim::Kr7300KeyCache cache(scenario_->chip(s).bus());
        for (uint32_t i = 0; i < 64; i++) {
            const sim::Kr7300Key k = cache.entry(i);
            if (k.valid && k.type == 6 && std::equal(k.mac, k.mac + 6, peer.begin()))
                return Bytes(k.key, k.key + 16);
        }
        return {};
    }

    // Both adapters up and registered with their Bluetooth sides, the
    // physical link complete on both, a logical link on each.
    void link_up()
    {
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->silence(0);
        ASSERT_TRUE(pals_->ready(0)) << "A's PAL registered with its Bluetooth side and available";
        ASSERT_TRUE(pals_->ready(1)) << "B's PAL registered with its Bluetooth side and available";
        EXPECT_EQ(1u, pals_->side(0).count(host::kBtRegister));
        EXPECT_EQ(1u, pals_->side(1).count(host::kBtRegister));

        link_ = pals_->physical_link();
        ASSERT_TRUE(link_.ok()) << describe(link_);
        const Bytes complete{kelsim::kEvPhysicalLinkComplete, 2, 0, AmpPals::kPhysical};
        EXPECT_EQ(complete, link_.a_complete);
        EXPECT_EQ(complete, link_.b_complete);

        logical_ = pals_->logical_links();
        ASSERT_TRUE(logical_.ok()) << hex(logical_.a_complete) << " / " << hex(logical_.b_complete);
    }

    using Row = std::vector<std::string>;
    // One tshark pass: the fields of every frame the filter keeps (all when
    // empty), a row per frame.
    std::vector<Row> rows(const std::string& pcap, const std::string& options, const std::string& filter,
                          const std::vector<std::string>& fields)
    {
        std::string cmd = "tshark -r " + pcap + " " + options + (filter.empty() ? "" : " -Y '" + filter + "'") +
                          " -T fields -E occurrence=f";
        for (const std::string& f : fields)
            cmd += " -e " + f;
        std::vector<Row> out;
        for (const std::string& line : kel_test::run_lines(cmd + " 2>/dev/null")) {
            Row r;
            size_t at = 0;
            for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
                r.push_back(line.substr(at, tab - at));
            r.push_back(line.substr(at));
            r.resize(fields.size());
            out.push_back(r);
        }
        return out;
    }

    std::unique_ptr<AmpPals> pals_;
    std::string h4_prefix_;
    kelsim::PhysicalLinkSteps link_;
    kelsim::LogicalLinkSteps logical_;
};

TEST_F(AmpTwoPals, TwoHostsLinkTheirAmpsOverTheAirAndCarryL2capBothWays)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air and HCI checks need tshark";
    ASSERT_NO_FATAL_FAILURE(link_up());
    const kelsim::PhysicalLinkSteps& link = link_;
    const kelsim::LogicalLinkSteps& logical = logical_;

    // L2CAP frames each way, from one byte to near the largest PDU; each
    // arrives whole behind the physical handle and is counted completed.
    struct Packet {
        size_t from;
        uint16_t payload;
        uint8_t tag;
    };
    const Packet kPackets[] = {{0, 100, 0xA0}, {1, 300, 0xB0}, {0, 1400, 0xA1}, {1, 1, 0xB1}};
    std::vector<Bytes> sent;
    for (const Packet& p : kPackets) {
        const kelsim::AclSteps acl = pals_->acl(p.from, p.payload, p.tag);
        EXPECT_TRUE(acl.ok(AmpPals::kPhysical)) << "from " << p.from << ", " << p.payload << " bytes: got "
                                                << acl.received.size() << " bytes, handle " << acl.handle
                                                << ", completion " << hex(acl.completed);
        sent.push_back(acl.sent);
    }

    // The chips' pairwise keys, read before the disconnection clears them.
    // Each PAL's address, as its AMP_ASSOC gave it.
    const sim_peers::Mac a = kelsim::assoc_address(link.a_assoc_read), b = kelsim::assoc_address(link.b_assoc_read);
    const Bytes tk_a = chip_tk(0, b), tk_b = chip_tk(1, a);
    ASSERT_EQ(16u, tk_a.size()) << "A's chip holds a CCMP key for B";
    EXPECT_EQ(tk_a, tk_b) << "one pairwise key at both ends";

    const kelsim::DisconnectSteps down = pals_->disconnect();
    EXPECT_TRUE(down.ok(AmpPals::kPhysical, logical.a_handle, logical.b_handle))
        << hex(down.a_complete) << " " << hex(down.a_logical) << " / " << hex(down.b_complete) << " "
        << hex(down.b_logical);

    // Each host was told what concerns its own adapter, and nothing else.
    EXPECT_TRUE(pals_->untaken(0).empty());
    EXPECT_TRUE(pals_->untaken(1).empty());
    const kelsim::DownResult halted = scenario_->down();
    EXPECT_TRUE(halted.ok());
    EXPECT_EQ(1u, pals_->side(0).count(host::kBtDeregister));
    EXPECT_EQ(1u, pals_->side(1).count(host::kBtDeregister));
    expect_clean_air();

    // Every PAL frame on the air, decrypted with each chip's key: sender,
    // PAL protocol, EAPOL key information, length and nonce, L2CAP channel,
    // length and payload.
    const std::string keys = "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"tk\",\"" + hex(tk_a) +
                             "\"' -o 'uat:80211_keys:\"tk\",\"" + hex(tk_b) + "\"'";
    const std::vector<Row> frames = rows(pcap_path_, keys, "llc.oui == 0x001958",
                                         {"wlan.ta", "llc.bluetooth_pid", "wlan_rsna_eapol.keydes.key_info",
                                          "eapol.len", "wlan_rsna_eapol.keydes.nonce", "btl2cap.cid",
                                          "btl2cap.length", "btl2cap.payload"});
    std::vector<Row> eapol, l2cap, reports;
    for (const Row& r : frames)
        (r[1] == "0x0003" ? eapol : r[1] == "0x0001" ? l2cap : reports).push_back(r);
    // The handshake as PAL protocol 3 of OUI 00-19-58: messages 1 to 4 from
    // A, B, A, B.
    const std::vector<Row> kHandshake = {
        {mac_text(a), "0x008a", "95"}, {mac_text(b), "0x010a", "117"},
        {mac_text(a), "0x13ca", "167"}, {mac_text(b), "0x030a", "95"}};
    ASSERT_EQ(4u, eapol.size());
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(kHandshake[i], (Row{eapol[i][0], eapol[i][2], eapol[i][3]}))
            << "message " << i + 1;
    // The key both ends installed is the one the dedicated AMP key and the
    // nonces on the air give.
    const sim_peers::Ptk ptk = sim_peers::derive_ptk(pals_->key(), a, b, unhex(eapol[0][4]), unhex(eapol[1][4]));
    EXPECT_EQ(ptk.tk, tk_a);
    // The L2CAP frames as sent, in order; one activity report from each side.
    ASSERT_EQ(sent.size(), l2cap.size());
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_EQ((Row{mac_text(kPackets[i].from ? b : a), "0x0040", std::to_string(kPackets[i].payload),
                       hex(sent[i].data() + 4, sent[i].size() - 4)}),
                  (Row{l2cap[i][0], l2cap[i][5], l2cap[i][6], l2cap[i][7]}))
            << "L2CAP frame " << i;
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ("0x0002", reports[0][1]);
    EXPECT_EQ("0x0002", reports[1][1]);
    EXPECT_NE(reports[0][0], reports[1][0]);
    EXPECT_EQ("", kel_test::run_command("tshark -r " + pcap_path_ + " " + keys +
                                        " -Y '_ws.malformed || _ws.expert.severity >= 0x800000' -T fields -e "
                                        "frame.number 2>/dev/null"));

    // Each host's HCI capture decodes cleanly: its commands, the events and
    // the ACL data both ways as L2CAP. tshark follows ACL handles only from
    // BR/EDR connection events, so it marks each AMP logical link's packet
    // "out of any session"; that mark, on those packets only, is all.
    pals_->close_captures();
    const std::string kOutOfSession = "Frame is out of any \"connection handle\" session";
    for (size_t s = 0; s < 2; s++) {
        const std::string h4 = h4_prefix_ + (s ? "B.pcap" : "A.pcap");
        const std::vector<Row> packets =
            rows(h4, "", "", {"bthci_cmd.opcode", "bthci_evt.code", "bthci_evt.status", "bthci_evt.reason",
                              "btl2cap.cid", "btl2cap.length", "_ws.expert.message"});
        std::vector<Row> acl, creates, completes, disconnects;
        for (const Row& r : packets) {
            if (!r[4].empty())
                acl.push_back({r[4], r[5], r[6]});
            else
                EXPECT_EQ("", r[6]) << h4 << ": " << r[0] << r[1];
            if (r[0] == "0x0435" || r[0] == "0x0436")
                creates.push_back({r[0]});
            if (r[1] == "0x40")
                completes.push_back({r[2]});
            if (r[1] == "0x42")
                disconnects.push_back({r[2], r[3]});
        }
        ASSERT_EQ(std::size(kPackets), acl.size()) << h4;
        for (size_t i = 0; i < acl.size(); i++)
            EXPECT_EQ((Row{"0x0040", std::to_string(kPackets[i].payload), kOutOfSession}), acl[i]) << h4;
        EXPECT_EQ(std::vector<Row>{{s ? "0x0436" : "0x0435"}}, creates) << h4;
        EXPECT_EQ(std::vector<Row>{{"0x00"}}, completes) << h4;
        EXPECT_EQ((std::vector<Row>{{"0x00", "0x16"}}), disconnects) << h4;
    }
}

// The joined side's host ends the link: its PAL leaves A's BSS, and A's PAL
// learns it from the air; both hosts are told with 0x16, their logical
// links with it, and both adapters halt with nothing left.
TEST_F(AmpTwoPals, TheAcceptingHostsDisconnectionReachesBothHosts)
{
    ASSERT_NO_FATAL_FAILURE(link_up());
    const kelsim::AclSteps acl = pals_->acl(1, 200, 0xC0);
    EXPECT_TRUE(acl.ok(AmpPals::kPhysical)) << acl.received.size() << " bytes, handle " << acl.handle;

    const kelsim::DisconnectSteps down = pals_->disconnect(1);
    EXPECT_TRUE(down.ok(AmpPals::kPhysical, logical_.a_handle, logical_.b_handle))
        << hex(down.a_complete) << " " << hex(down.a_logical) << " / " << hex(down.b_complete) << " "
        << hex(down.b_logical);
    EXPECT_TRUE(pals_->untaken(0).empty());
    EXPECT_TRUE(pals_->untaken(1).empty());

    EXPECT_TRUE(scenario_->down().ok());
    EXPECT_EQ(1u, pals_->side(0).count(host::kBtDeregister));
    EXPECT_EQ(1u, pals_->side(1).count(host::kBtDeregister));
    expect_clean_air();
}

}  // namespace
