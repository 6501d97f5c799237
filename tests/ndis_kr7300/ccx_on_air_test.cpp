// CCX end to end, the host as the operating system and as the CCX companion
// service: a scripted access point with CCX elements in its beacons and
// answers on the air, "ccxEnable" on; the companion answers the station's
// association with its elements, reads the station's indications mirrored
// as CCX reports, and works the station through its framed requests and
// private OIDs. tshark reads the air back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "include/kel_ccx.h"
#include "sim/air/air.h"
#include "sim/air/peer_send.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/mp_oid_ids.h"
#include "sim/peers/scripted_ccx_ap.h"
#include "sim/peers/scripted_frames.h"
#include "tests/ndis_kr7300/air_bystander.h"
#include "tests/support/scenario_fixture.h"
#include "tools/kelsim/ccx_companion.h"

namespace {

using kelsim::CcxReport;
using kelsim::u32_at;

constexpr NDIS_STATUS kReportStatus = (NDIS_STATUS)0x40010012;
// The companion's own element for the association request: a CCX version element.
const std::vector<uint8_t> kCompanionElements = {221, 5, 0x00, 0x40, 0x96, 0x03, 0x04};

class CcxOnAir : public kel_test::CapturedScenarioTest {
protected:
    void TearDown() override
    {
        // The companion's thread goes before the adapter it watches.
        companion_.reset();
        CapturedScenarioTest::TearDown();
    }
    // Two CCX access points of one network (open, or WPA2-PSK with a
    // passphrase), "ccxEnable" on (and the operating system's scans while
    // connected when asked); up, the scan, the companion watching and
    // answering associations, the connect.
    void connect(const std::string& passphrase = "", bool background_scan = false, bool admission_control = false)
    {
        kelsim::ScenarioConfig config;
        config.ap = sim_peers::with_ccx(config.ap);
        config.ap.ssid = "kelccx";
        config.ap.channel = 1;
        config.ap.passphrase = passphrase;
        config.ap.wmm = admission_control;
        sim_peers::ApConfig second = config.ap;
        second.channel = 11;
        second.bssid[5] ^= 0x11;
        config.more_aps = {second};
        config.adapter_parameters = {{u"ccxEnable", 1}};
        if (background_scan)
            config.adapter_parameters.push_back({u"bkScanEnable", 1});
        if (admission_control) {
            // Admission control, and the transmit outcomes reported to the CCX layer.
            config.adapter_parameters.push_back({u"wmmacEnable", 1});
            config.adapter_parameters.push_back({u"CCXUpdateXmitStatus", 1});
        }
        make(config, "ccx");
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->set_link_rssi(0, 45);
        scenario_->set_link_rssi(1, 20);
        ASSERT_TRUE(scenario_->scan().ok());
        companion_ = std::make_unique<kelsim::CcxCompanion>(*scenario_);
        companion_->answer_associations(kCompanionElements, 50);
        connect_ = scenario_->connect();
        ASSERT_TRUE(connect_.ok());
        scenario_->set_packet_filter();
    }
    const sim_peers::Mac& bssid(size_t a) { return scenario_->ap(a).config().bssid; }
    // The roam from the indication at `from` on completed with the second access point.
    void expect_roamed_to_second(size_t from)
    {
        const auto done = since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION);
        ASSERT_EQ(1u, done.size());
        EXPECT_EQ(0u, kelsim::u32_at(done[0].buffer, 4));
        const auto assoc = since(from, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
        ASSERT_FALSE(assoc.empty());
        EXPECT_EQ(0u, kelsim::u32_at(assoc.back().buffer, 12));
        EXPECT_EQ(0, std::memcmp(assoc.back().buffer.data() + 4, bssid(1).data(), 6));
        EXPECT_TRUE(scenario_->ap(1).associated(scenario_->chip_mac()));
    }
    // The elements of the last association request access point a heard from us.
    std::vector<uint8_t> association_request(size_t a)
    {
        std::vector<uint8_t> out;
        for (const sim_peers::Frame& f : scenario_->ap(a).received()) {
            const uint8_t sub = sim_peers::mgmt_subtype(f);
            if ((sub == sim_peers::kAssocReq || sub == sim_peers::kReassocReq) &&
                sim_peers::frame_addr(f, 2) == scenario_->chip_mac())
                out.assign(f.begin() + 24 + (sub == sim_peers::kAssocReq ? 4 : 10), f.end());
        }
        return out;
    }
    std::unique_ptr<kelsim::CcxCompanion> companion_;
    kelsim::ConnectResult connect_;
};

// A whole 802.11 data frame to the DS carrying the IAPP frame, as the
// companion hands it over (address 2 left for the station to fill).
std::vector<uint8_t> iapp_data_frame(const sim_peers::Mac& bssid, const sim_peers::Iapp& iapp)
{
    std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), 6, 0);
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {0, 0});
    const std::vector<uint8_t> body = sim_peers::iapp_body(iapp);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(CcxOnAir, AssociationWaitsForTheCompanionsElementsAndEveryIndicationIsMirrored)
{
    connect();
    if (HasFatalFailure())
        return;

    // The companion answered after the station had authenticated: the set
    // read its 24-byte head and the elements, and the request carried them.
    ASSERT_EQ(1u, companion_->association_answers().size());
    const kelsim::AssociationAnswer& a = companion_->association_answers()[0];
    EXPECT_EQ(NDIS_STATUS_SUCCESS, a.status);
    EXPECT_EQ(24u + kCompanionElements.size(), a.read);
    EXPECT_GE(a.answered_ms, a.start_ms);
    EXPECT_LT(a.answered_ms - a.start_ms, 100) << "inside the station's wait";
    EXPECT_TRUE(contains(association_request(0), kCompanionElements)) << "the companion's element in the request";

    // Every indication of the station's own from the connection start on
    // came again as a class-1 report of its code and buffer, in the same
    // order (the scan confirmations are the port's, not the station's). The
    // association start's mirror alone goes on past the operating system's
    // 56 bytes: the access point's beacon as IHV data {1, 3, length, body}
    // at 56, its CCX elements among the body's.
    const auto& all = scenario_->adapter()->indications();
    size_t from = 0;
    while (from < all.size() && all[from].code != NDIS_STATUS_DOT11_CONNECTION_START)
        from++;
    std::vector<const host::StatusRecord*> expected;
    for (size_t i = from; i < all.size(); i++)
        if (all[i].code != kReportStatus)
            expected.push_back(&all[i]);
    std::vector<CcxReport> mirrored;
    for (const CcxReport& r : companion_->reports(from))
        if (r.report_class == KEL_CCX_CLASS_STATUS)
            mirrored.push_back(r);
    ASSERT_EQ(expected.size(), mirrored.size());
    bool started = false;
    for (size_t i = 0; i < expected.size(); i++) {
        const std::vector<uint8_t>& os = expected[i]->buffer;
        const std::vector<uint8_t>& m = mirrored[i].data;
        EXPECT_EQ((uint32_t)expected[i]->code, mirrored[i].type) << i;
        if (expected[i]->code != NDIS_STATUS_DOT11_ASSOCIATION_START) {
            EXPECT_EQ(os, m) << i;
            continue;
        }
        started = true;
        ASSERT_EQ(56u, os.size());
        ASSERT_GE(m.size(), 68u);
        EXPECT_TRUE(std::equal(os.begin(), os.end(), m.begin()));
        EXPECT_EQ(56u, u32_at(m, 48)) << "uIHVDataOffset";
        EXPECT_EQ(m.size() - 56, u32_at(m, 52)) << "uIHVDataSize";
        EXPECT_EQ(1u, u32_at(m, 56));
        EXPECT_EQ(3u, u32_at(m, 60));
        EXPECT_EQ(m.size() - 56 - 16, u32_at(m, 64)) << "the body's length: the size less its head and 4 spare bytes";
        EXPECT_TRUE(contains(std::vector<uint8_t>(m.begin() + 68, m.end()), sim_peers::ccx_ap_elements()));
    }
    EXPECT_TRUE(started);

    // The companion's queries: a private OID straight and an ordinary one
    // tunnelled through the framing (the permission gate passed).
    std::vector<uint8_t> version(4, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, companion_->query_private(0xFFF0001B, version));
    EXPECT_EQ(5u, u32_at(version, 0));
    std::vector<uint8_t> channel(4, 0);
    const kelsim::NicCommandResult tunnelled = companion_->tunnel_query(OID_DOT11_CURRENT_CHANNEL, channel);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, tunnelled.status);
    EXPECT_EQ(4u, tunnelled.done) << "bytes written into the payload";
    EXPECT_EQ(1u, u32_at(channel, 0)) << "the access point's channel";

    // Data moves as ever.
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_TRUE(scenario_->send_to_ap(wired, {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'c'}).ok());
    expect_clean_air();
}

TEST_F(CcxOnAir, IappFramesGoOutByCommandSixWithTheirStatusAndComeInToTheCompanionOnly)
{
    connect();
    if (HasFatalFailure())
        return;
    const sim_peers::Mac me = scenario_->chip_mac();
    sim_peers::CcxAp ccx_ap(scenario_->ap(0));

    // Out: the companion's frame, address 2 filled with the station's, taken
    // by the access point; the transmit status carries its identifier.
    sim_peers::Iapp up;
    up.type = 0x30;
    up.subtype = 0x01;
    up.dst = bssid(0);
    up.payload = {'c', 'c', 'x', ' ', 'u', 'p'};
    size_t from = companion_->mark();
    const kelsim::NicCommandResult sent = companion_->send_iapp(0x1122334455667788ull, iapp_data_frame(bssid(0), up));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, sent.status);
    plat::run_for_ms(100);
    const auto taken = ccx_ap.iapp_received();
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(me, taken[0].first) << "address 2 the station's";
    EXPECT_EQ(up.type, taken[0].second.type);
    EXPECT_EQ(up.subtype, taken[0].second.subtype);
    EXPECT_EQ(up.payload, taken[0].second.payload);
    std::vector<CcxReport> status;
    for (const CcxReport& r : companion_->reports(from))
        if (r.report_class == KEL_CCX_CLASS_STATUS && r.type == KEL_CCX_RECORD_TX_STATUS)
            status.push_back(r);
    ASSERT_EQ(1u, status.size());
    ASSERT_EQ(48u, status[0].data.size());
    uint64_t id = 0;
    std::memcpy(&id, status[0].data.data(), 8);
    EXPECT_EQ(0x1122334455667788ull, id);
    EXPECT_EQ(0u, u32_at(status[0].data, 8)) << "no failure flag";

    // In: the access point's IAPP frame goes to the companion with its
    // receive record and never to the stack; an ordinary frame still does.
    sim_peers::Iapp down;
    down.type = 0x30;
    down.subtype = 0x02;
    down.dst = me;
    down.src = bssid(0);
    down.payload = {'c', 'c', 'x', ' ', 'd', 'n'};
    host::DataPath& dp = scenario_->data_path();
    const size_t indicated = dp.indications().size();
    from = companion_->mark();
    ASSERT_TRUE(scenario_->ap_on_air(0).send_data(me, bssid(0), sim_peers::iapp_body(down)));
    plat::run_for_ms(100);
    EXPECT_EQ(indicated, dp.indications().size()) << "not to the stack";
    std::vector<CcxReport> frames;
    for (const CcxReport& r : companion_->reports(from))
        if (r.report_class == KEL_CCX_CLASS_FRAME)
            frames.push_back(r);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(KEL_CCX_RECORD_IAPP_FRAME, frames[0].type);
    ASSERT_GT(frames[0].data.size(), 24u);
    sim_peers::Iapp got;
    ASSERT_TRUE(sim_peers::parse_iapp_body(std::vector<uint8_t>(frames[0].data.begin() + 24, frames[0].data.end()), &got));
    EXPECT_EQ(down.subtype, got.subtype);
    EXPECT_EQ(down.payload, got.payload);
    EXPECT_EQ(me, sim_peers::frame_addr(frames[0].data, 1));
    EXPECT_EQ(KEL_CCX_RECORD_RX_CONTEXT, frames[1].type);
    ASSERT_EQ(48u, frames[1].data.size());
    EXPECT_EQ(scenario_->freq(), u32_at(frames[1].data, 12)) << "uChCenterFrequency";
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_TRUE(scenario_->receive_from_ap(wired, {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'd'}).ok());

    // Once disconnected the station sends none: adapter not ready.
    ASSERT_TRUE(scenario_->disconnect().ok());
    EXPECT_EQ((NDIS_STATUS)0xC0010011, companion_->send_iapp(2, iapp_data_frame(bssid(0), up)).status);
    expect_clean_air();
}

// A measurement request entry: token, type and channel, the duration at 10
// (types 1, 2, 4) or, for a beacon measurement, the scan mode at 12 and the
// duration at 16.
std::vector<uint8_t> measurement_entry(uint16_t token, uint32_t type, uint8_t channel, uint16_t duration,
                                       uint32_t mode = 0)
{
    std::vector<uint8_t> e(type == 3 || type == 4 ? 20 : 12, 0);
    std::memcpy(&e[0], &token, 2);
    std::memcpy(&e[4], &type, 4);
    e[8] = channel;
    if (type == 3) {
        std::memcpy(&e[12], &mode, 4);
        std::memcpy(&e[16], &duration, 2);
    } else {
        std::memcpy(&e[10], &duration, 2);
    }
    return e;
}

uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) { return (uint16_t)(b.at(at) | b.at(at + 1) << 8); }

TEST_F(CcxOnAir, ChannelLoadAndBeaconMeasurementReportAfterTheCcxScan)
{
    connect();
    if (HasFatalFailure())
        return;
    const size_t heard = scenario_->ap(0).received().size();
    // The chip finds its channel busy a quarter of the time.
    scenario_->chip().set_counter_rate(sim::Kr7300Chip::kCycleCount, 88);
    scenario_->chip().set_counter_rate(sim::Kr7300Chip::kRxClearCount, 22);
    std::vector<uint8_t> request = {2, 0};
    for (const std::vector<uint8_t>& e :
         {measurement_entry(0x11, 1, 1, 30), measurement_entry(0x22, 3, 1, 60, /*active*/ 1)})
        request.insert(request.end(), e.begin(), e.end());
    const size_t from = companion_->mark();
    const kelsim::NicCommandResult r = companion_->ccx_set(0xFFF00004, request);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, r.status);
    EXPECT_EQ(request.size(), r.done) << "bytes read";
    plat::run_for_ms(1000);

    // One report: class 1, type 4, the two records in request order.
    const std::vector<CcxReport> reports = companion_->reports(from);
    size_t report_at = reports.size();
    for (size_t i = 0; i < reports.size(); i++)
        if (reports[i].report_class == KEL_CCX_CLASS_STATUS && reports[i].type == KEL_CCX_RECORD_MEASUREMENT) {
            EXPECT_EQ(reports.size(), report_at) << "one report";
            report_at = i;
        }
    ASSERT_LT(report_at, reports.size());
    const std::vector<uint8_t>& m = reports[report_at].data;
    ASSERT_EQ(2u + 16 + 16 + 1, m.size()) << "entry count, channel load, beacon, spare byte";
    EXPECT_EQ(2, u16_at(m, 0));
    EXPECT_EQ(0x11, u16_at(m, 2 + 4));
    EXPECT_EQ(1u, u32_at(m, 2 + 8));
    EXPECT_EQ(30, u16_at(m, 2 + 12));
    EXPECT_EQ(64, m[2 + 14]) << "channel load: busy x 256 / total";
    EXPECT_EQ(0x22, u16_at(m, 18 + 4));
    EXPECT_EQ(3u, u32_at(m, 18 + 8));
    EXPECT_EQ(60, u16_at(m, 18 + 12));

    // While it measured, the access point's beacons came to the companion
    // frame by frame before the report; the active mode's probe request
    // with the CCX element went on the air.
    size_t beacons = 0;
    for (size_t i = 0; i < report_at; i++) {
        const CcxReport& f = reports[i];
        if (f.report_class == KEL_CCX_CLASS_FRAME && f.type == KEL_CCX_RECORD_FRAME &&
            sim_peers::mgmt_subtype(f.data) == sim_peers::kBeacon && sim_peers::frame_addr(f.data, 3) == bssid(0))
            beacons++;
    }
    EXPECT_GE(beacons, 1u);
    const std::vector<uint8_t> probe_element = {221, 6, 0x00, 0x40, 0x96, 0x01, 0x01, 0x00};
    bool probed = false;
    const auto& got = scenario_->ap(0).received();
    for (size_t i = heard; i < got.size(); i++)
        probed |= sim_peers::mgmt_subtype(got[i]) == sim_peers::kProbeReq && contains(got[i], probe_element);
    EXPECT_TRUE(probed);
    // The link is still there.
    EXPECT_TRUE(scenario_->receive_from_ap({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'm'}).ok());
    expect_clean_air();
}

TEST_F(CcxOnAir, KeepAliveNullFramesEachPeriodUntilThePeriodIsZero)
{
    connect();
    if (HasFatalFailure())
        return;
    const sim_peers::Mac me = scenario_->chip_mac();
    kel_test::AirBystander air(scenario_->air(), scenario_->freq());
    // Null data frames from us to the access point, power-management bit
    // clear, heard since a count.
    auto nulls_since = [&](size_t from) {
        size_t n = 0;
        for (size_t i = from; i < air.heard().size(); i++) {
            const std::vector<uint8_t>& f = air.heard()[i].bytes;
            n += f.size() >= 24 && f[0] == 0x48 && !(f[1] & 0x10) && sim_peers::frame_addr(f, 2) == me &&
                 sim_peers::frame_addr(f, 1) == bssid(0);
        }
        return n;
    };
    size_t from = air.heard().size();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, companion_->set_private(0xFFF00008, {1}));
    plat::run_for_ms(3500);
    EXPECT_EQ(3u, nulls_since(from)) << "one a second";
    from = air.heard().size();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, companion_->set_private(0xFFF00008, {0}));
    plat::run_for_ms(3500);
    EXPECT_EQ(0u, nulls_since(from));
    expect_clean_air();
}

// The companion's roam parameter list: one 16-byte neighbour entry whose
// first word places the parameter block (minimum signal, hysteresis, largest
// beacon interval in 100 TU) after the entries.
std::vector<uint8_t> roam_list(int8_t minimum_dbm, uint8_t hysteresis, uint8_t max_interval)
{
    std::vector<uint8_t> l(24 + 16 + 6, 0);
    const uint32_t head[3] = {(uint32_t)l.size(), 1, 16};
    std::memcpy(&l[0], head, sizeof head);
    const uint32_t offset = 24 + 16 - 8;   // counted from byte 8
    std::memcpy(&l[24], &offset, 4);
    l[40] = (uint8_t)minimum_dbm;
    l[43] = hysteresis;
    l[45] = max_interval;
    return l;
}

std::vector<NDIS_STATUS> codes_of(const std::vector<host::StatusRecord>& all, size_t from,
                                  const std::vector<NDIS_STATUS>& of_interest)
{
    std::vector<NDIS_STATUS> out;
    for (size_t i = from; i < all.size(); i++)
        if (std::find(of_interest.begin(), of_interest.end(), all[i].code) != of_interest.end())
            out.push_back(all[i].code);
    return out;
}

TEST_F(CcxOnAir, CompanionOrdersARoamToTheSecondAccessPoint)
{
    connect("", /*background_scan*/ true);
    if (HasFatalFailure())
        return;
    // The second access point is the stronger now (the operating system's
    // scan saw it); the companion orders the roam with its list.
    scenario_->set_link_rssi(0, 25);
    scenario_->set_link_rssi(1, 45);
    ASSERT_TRUE(scenario_->scan().ok());
    const size_t from = mark();
    const kelsim::NicCommandResult r = companion_->ccx_set(0xFFF00006, roam_list(-90, 0, 2));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, r.status);
    for (int i = 0; i < 100 && since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION).empty(); i++)
        plat::run_for_ms(100);
    const std::vector<NDIS_STATUS> interesting = {
        NDIS_STATUS_DOT11_ROAMING_START, NDIS_STATUS_DOT11_ASSOCIATION_START, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
        NDIS_STATUS_DOT11_ROAMING_COMPLETION, NDIS_STATUS_DOT11_DISASSOCIATION};
    // The order marks the beacon lost: the link's loss, then the roam.
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_DISASSOCIATION, NDIS_STATUS_DOT11_ROAMING_START,
                                        NDIS_STATUS_DOT11_ASSOCIATION_START, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                                        NDIS_STATUS_DOT11_ROAMING_COMPLETION}),
              codes_of(scenario_->adapter()->indications(), from, interesting));
    const auto start = since(from, NDIS_STATUS_DOT11_ROAMING_START);
    ASSERT_EQ(1u, start.size());
    EXPECT_EQ(0x80008004u, u32_at(start[0].buffer, 48)) << "the companion's order as the roam reason";
    expect_roamed_to_second(from);
    if (HasFatalFailure())
        return;
    // The new association waited for the companion too: its elements in the
    // reassociation request.
    ASSERT_EQ(2u, companion_->association_answers().size());
    EXPECT_EQ(24u + kCompanionElements.size(), companion_->association_answers()[1].read);
    EXPECT_TRUE(contains(association_request(1), kCompanionElements));
    scenario_->use_ap(1);
    EXPECT_TRUE(scenario_->receive_from_ap({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'r'}).ok());
    expect_clean_air();
}

// A WPA2-PSK network: once the supplicant's pairwise key goes down again as
// a key of the vendor CCMP algorithm, a deauthentication to every station in
// the access point's name is dropped (no disassociation) while data moves
// under the same key; once it is plain CCMP again, the same frame ends the
// link.
TEST_F(CcxOnAir, BroadcastDeauthenticationIsDroppedUnderAVendorCcmpPairwiseKey)
{
    connect("kelwifi passphrase");
    if (HasFatalFailure())
        return;
    sim_peers::CcxAp ccx_ap(scenario_->ap(0));
    ASSERT_NE(nullptr, scenario_->supplicant());
    ASSERT_FALSE(scenario_->supplicant()->installed().empty());
    const host::KeyToInstall ptk = scenario_->supplicant()->installed()[0];
    ASSERT_TRUE(ptk.pairwise);
    constexpr ULONG kVendorCcmp = 0x80000001;
    scenario_->install_key(0, ptk, kVendorCcmp);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->key_statuses().back());
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    auto deauthenticate_all = [&] {
        sim_air::send_as_peer(scenario_->air(), &scenario_->ap_on_air(0), scenario_->freq(),
                              scenario_->ap_on_air(0).rate_kbps(), ccx_ap.broadcast_deauth(7));
        plat::run_for_ms(500);
    };
    size_t from = mark();
    deauthenticate_all();
    EXPECT_TRUE(since(from, NDIS_STATUS_DOT11_DISASSOCIATION).empty()) << "dropped";
    EXPECT_TRUE(scenario_->send_to_ap(wired, {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'k'}).ok()) << "still joined";

    scenario_->install_key(0, ptk);   // CCMP
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->key_statuses().back());
    from = mark();
    deauthenticate_all();
    EXPECT_EQ(1u, since(from, NDIS_STATUS_DOT11_DISASSOCIATION).size()) << "taken without the vendor key";
    expect_clean_air();
}

// A voice frame of the operating system: IPv4 with precedence 6 (user
// priority 6), numbered.
std::vector<uint8_t> voice_body(uint8_t n)
{
    std::vector<uint8_t> b = {0xAA, 0xAA, 3, 0, 0, 0, 0x08, 0x00};
    const std::vector<uint8_t> ip = {0x45, 0xC0, 0, 28, 0, n, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
    b.insert(b.end(), ip.begin(), ip.end());
    b.insert(b.end(), {0x13, 0xC4, 0x13, 0xC4, 0, 8, 0, 0});
    return b;
}

// The companion's ADDTS request: a bidirectional periodic stream of user
// priority 6 (the unpacked 58-byte TSPEC record).
std::vector<uint8_t> voice_tspec()
{
    std::vector<uint8_t> t(58, 0);
    t[0] = 1;    // periodic
    t[1] = 3;    // both directions
    t[2] = 6;    // user priority
    t[8] = 208;  // nominal MSDU size
    return t;
}

// A voice call whose frames fail into a silent access point: with the stream
// admitted (ADDTS through the OID) the voice watch orders the roam by itself,
// with its own reason, long before the beacons are missed, and the station
// goes on with the second access point; without admission the failures order
// nothing.
class CcxVoiceRoam : public CcxOnAir, public ::testing::WithParamInterface<bool> {};

TEST_P(CcxVoiceRoam, FailingVoiceFramesOrderTheRoamOnlyForAnAdmittedStream)
{
    const bool admitted = GetParam();
    connect("", false, /*admission_control*/ true);
    if (HasFatalFailure())
        return;
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    if (admitted) {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_KEL_ADDTS_REQUEST, voice_tspec()));
    }
    // The call runs well for a while.
    const size_t heard_before = scenario_->ap(0).data_received().size();
    for (uint8_t i = 0; i < 5; i++) {
        scenario_->send(wired, voice_body(i));
        plat::run_for_ms(20);
    }
    EXPECT_EQ(heard_before + 5, scenario_->ap(0).data_received().size());

    // The access point falls silent; the call goes on, a frame each 20 ms.
    kel_test::AirBystander air(scenario_->air(), scenario_->freq());
    const size_t from = mark();
    scenario_->silence(0);
    const int64_t silent_at = plat::now_ms();
    size_t sent = 0;
    for (uint8_t i = 5; i < 30 && since(from, NDIS_STATUS_DOT11_ROAMING_START).empty(); i++, sent++) {
        scenario_->send(wired, voice_body(i));
        plat::run_for_ms(20);
    }
    const auto start = since(from, NDIS_STATUS_DOT11_ROAMING_START);
    if (!admitted) {
        for (const host::StatusRecord& r : start)
            EXPECT_NE(0x80008003u, u32_at(r.buffer, 48)) << "no roam by voice without an admitted stream";
        // Voice frames into the failing link: from 30 ms after the first
        // failure on, held back for a while (first attempts on the air).
        size_t tried = 0;
        for (const sim_air::AirFrame& heard : air.heard()) {
            const std::vector<uint8_t>& f = heard.bytes;
            tried += f.size() >= 24 && f[0] == 0x88 && !(f[1] & 0x08) &&
                     sim_peers::frame_addr(f, 2) == scenario_->chip_mac() && sim_peers::frame_addr(f, 1) == bssid(0);
        }
        EXPECT_EQ(25u, sent);
        EXPECT_LT(tried, sent - 10) << "voice frames held back while the link fails";
        EXPECT_GT(tried, 2u);
        return;
    }
    ASSERT_EQ(1u, start.size()) << "the voice watch ordered a roam";
    EXPECT_EQ(0x80008003u, u32_at(start[0].buffer, 48)) << "the voice watch's reason";
    EXPECT_LT(plat::now_ms() - silent_at, 500) << "well before the beacons count as missed";
    for (int i = 0; i < 100 && since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION).empty(); i++)
        plat::run_for_ms(100);
    expect_roamed_to_second(from);
    if (HasFatalFailure())
        return;
    // The call goes on through the second access point.
    scenario_->use_ap(1);
    EXPECT_TRUE(scenario_->send_to_ap(wired, voice_body(99)).ok());
}

INSTANTIATE_TEST_SUITE_P(Admission, CcxVoiceRoam, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Admitted" : "NotAdmitted"; });

}  // namespace
