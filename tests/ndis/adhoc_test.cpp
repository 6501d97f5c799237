// Ad hoc networks of the station port: the connect worker's passes and its
// own IBSS, the connection and peer indications in both NDIS layouts, the
// disconnect and the stop, against the MLME's scripted ad hoc join and BSS
// start.
#include <cstring>
#include <string>
#include <vector>

#include "ndis/extsta/sta_adhoc.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_status.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/ndis/oid_fixture.h"
#include "ndis/extsta/sta_roam.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {
namespace {

// Runs the station port's ad hoc connect worker against a scripted MLME. A test scripts
// candidates, join statuses and the BSS start's result, calls StaAdhocConnect and lets time run;
// it then checks the requests the MLME recorded, the indications the adapter recorded and the
// state left behind. The scripts and the NDIS version have to be set before the connect, and
// indications are cleared between stages so that each check sees its own stage. Peers, disconnects
// and merges are then raised on a port that has already joined.
constexpr ULONG kNdis630 = 0x6001E, kNdis620 = 0x60014, kNdis640 = 0x60028;
constexpr NDIS_STATUS kInvalidState = (NDIS_STATUS)0xC0000184;
// A BSS start result that is neither 0 nor a refusal: the own-IBSS table expects the port to end
// connected with it, just as with 0.
constexpr int32_t kPending = 0x3FDCDFFF;
// A first octet of 0x02 marks a locally administered address for a single station, so these differ
// from any broadcast or group address.
const uint8_t kIbss[6] = {0x02, 0x1B, 0, 0, 0, 0xB5};
const uint8_t kPeer1[6] = {0x02, 0x1B, 0, 0, 0, 0x01};
const uint8_t kPeer2[6] = {0x02, 0x1B, 0, 0, 0, 0x02};
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

ULONG u32(const std::vector<uint8_t>& b, size_t off)
{
    // Copied rather than read through a cast, because an offset need not be aligned for a ULONG.
    // The caller makes sure that off + 4 lies within the buffer.
    ULONG v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// Puts the port into ad hoc mode with one matching network at hand. The services' scripts and the
// port's mode are shared with whatever runs next, so what SetUp changes there TearDown has to put
// back.
class AdhocTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        // Frequency and number have to agree: channel 6 lies at 2407 + 5 * 6 = 2437 MHz.
        chan_.ic_freq = 2437;
        chan_.ic_ieee = 6;
        entry_ = kel_fake::make_scan_entry(kIbss, &chan_, {'k', 'e', 'l'});
        STA_PORT* sta = StaOf(port_);
        sta->Config.DesiredBssType = STA_BSS_TYPE_INDEPENDENT;
        // Length and bytes match the SSID of entry_, so the scripted candidate is a network the
        // port wants.
        sta->Config.DesiredSsidLength = 3;
        std::memcpy(sta->Config.DesiredSsid, "kel", 3);
        mode_ = port_->Vap->iv_opmode;
        port_->Vap->iv_opmode = IEEE80211_M_IBSS;
        // The announcement window is measured against this interval: a window of 0 lets an own
        // IBSS start, one of 100 does not.
        radio()->ic_intval = 100;
        port_->Vap->iv_param.p5 = 0;   // announcement window
        svc().mlme_requests.clear();
        svc().candidates.clear();
        svc().candidate_builds.clear();
        svc().script_candidates = true;
        svc().script_adhoc = true;
        // Last, so that nothing indicated while the fixture came up is counted by a test.
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        // Stopped while the scripts are still in place: the stop waits for a running worker, which
        // could otherwise meet cleared candidates or a changed mode.
        StaAdhocStop(port_);
        svc().candidates.clear();
        svc().script_adhoc = false;
        svc().script_candidates = false;
        port_->Vap->iv_opmode = mode_;
        StaOf(port_)->Config.DesiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
        OidTest::TearDown();
    }
    kel_fake::UmacServices& svc() { return kel_fake::umac_services(); }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    STA_ADHOC* adhoc() { return StaAdhoc(port_); }
    // Connect and let the worker run to its end.
    void connect_and_run(ULONG ms = 60000)
    {
        // A failed ASSERT in this helper returns from the helper only; the calling test goes on.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, StaAdhocConnect(port_));
        plat::run_for_ms(ms);
        // The bit stays set for as long as the worker runs, so finding it clear shows that the
        // worker ended within the time given.
        ASSERT_EQ(0u, adhoc()->State & STA_ADHOC_CONNECT_REQUESTED) << "the worker ended";
    }
    // Keeps the order of indication; empty when the code never came, so a caller checks that
    // before it takes the first.
    std::vector<host::StatusRecord> of(NDIS_STATUS code)
    {
        std::vector<host::StatusRecord> out;
        for (const auto& i : adapter_->indications())
            if (i.code == code)
                out.push_back(i);
        return out;
    }
    std::vector<NDIS_STATUS> codes()
    {
        std::vector<NDIS_STATUS> out;
        // Link state and link quality are left out so that a test can compare the connection's
        // sequence exactly; link state is checked on its own through of().
        for (const auto& i : adapter_->indications())
            if (i.code != NDIS_STATUS_LINK_STATE && i.code != NDIS_STATUS_DOT11_LINK_QUALITY)
                out.push_back(i.code);
        return out;
    }
    std::vector<ULONG> completions()
    {
        std::vector<ULONG> out;
        // The status follows the 4-byte header of the record. An empty list means that no
        // completion was indicated, which differs from a completion with 0.
        for (const auto& r : of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION))
            out.push_back(u32(r.buffer, 4));
        return out;
    }
    int requests(const std::string& type)
    {
        int n = 0;
        for (const auto& r : svc().mlme_requests)
            n += r.type == type;
        return n;
    }
    // A peer's frame (header and body) handed to the peer-joined slot.
    void peer_joined(const uint8_t* mac, std::vector<uint8_t> bytes, uint16_t status = 0)
    {
        wbuf frame{};
        // The frame borrows the vector's bytes, which are gone on return, so it is good only
        // during the call.
        frame.data = bytes.data();
        frame.pktlen = (uint32_t)bytes.size();
        StaAssociationRequestIndication(port_, mac, status, &frame);
    }
    void connected()
    {
        // One candidate whose join succeeds at once, and no peer yet. Under NDIS 6.40 the
        // connection's completion is then still to come, with the first peer. The version has to
        // be set before this is called.
        svc().candidates = {entry_.get()};
        svc().adhoc_join_statuses = {0};
        connect_and_run(1000);
        ASSERT_EQ(STA_ADHOC_CONNECTED, adhoc()->State);
        adapter_->clear_indications();
    }

    ieee80211_chan chan_{};
    kel_fake::FakeScanEntry entry_;
    uint32_t mode_ = 0;
};

/* ---- connect ------------------------------------------------------------------------------------------ */

TEST_F(AdhocTest, AJoinedIbssConnectsWithItsBssidAndCompletionZero)
{
    // One candidate and one status of 0: the first pass joins, so the worker has no reason to
    // start a BSS of its own.
    svc().candidates = {entry_.get()};
    svc().adhoc_join_statuses = {0};
    connect_and_run(1000);
    ASSERT_EQ(1, requests("join_adhoc"));
    EXPECT_EQ(entry_.get(), svc().mlme_requests[0].entry);
    EXPECT_EQ(2000u, svc().mlme_requests[0].timeout_ms);
    EXPECT_EQ(0, requests("start_bss"));
    EXPECT_EQ(STA_ADHOC_CONNECTED, adhoc()->State);
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_CONNECTION_START, NDIS_STATUS_DOT11_CONNECTION_COMPLETION}),
              codes());
    const auto start = of(NDIS_STATUS_DOT11_CONNECTION_START);
    // The layout adds up to 52: header at 0, BSS type at 4, BSSID at 8, SSID length at 16, and the
    // SSID's 32 bytes from 20 to the end.
    ASSERT_EQ(52u, start[0].buffer.size());
    EXPECT_EQ(2u, u32(start[0].buffer, 4)) << "independent";
    uint8_t bssid[6];
    wlan_vap_get_bssid(port_->Vap, bssid);
    EXPECT_EQ(0, std::memcmp(start[0].buffer.data() + 8, bssid, 6));
    EXPECT_EQ(3u, u32(start[0].buffer, 16));
    EXPECT_EQ(0, std::memcmp(start[0].buffer.data() + 20, "kel", 3));
    EXPECT_EQ((std::vector<ULONG>{0}), completions());
    // Being connected does not depend on peers: the count rises only when one joins.
    EXPECT_EQ(0, StaAdhocGetPeerCount(port_));
}

struct JoinOnlyCase {
    ULONG ndis;
    size_t passes;   // the first and one per retry
};

class AdhocJoinOnly : public AdhocTest, public ::testing::WithParamInterface<JoinOnlyCase> {};

// With no candidate at all, join-only trying is bounded by the number of passes. Running out of
// them is reported as a cancelled connection, start and completion together.
TEST_P(AdhocJoinOnly, NoIbssRetriesEvery100MsThenEndsCancelledWithoutAnOwnIbss)
{
    const JoinOnlyCase& c = GetParam();
    host_->set_ndis_version(c.ndis);
    StaOf(port_)->Config.IbssJoinOnly = 1;
    const int64_t start = plat::now_ms();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaAdhocConnect(port_));
    // Stops 50 ms before the last pass is due: for 201 passes that is 200 * 100 - 50 = 19950 ms,
    // for 51 it is 4950 ms.
    plat::run_for_ms((int64_t)(c.passes - 1) * 100 - 50);
    EXPECT_NE(0u, adhoc()->State & STA_ADHOC_CONNECT_REQUESTED) << "still trying";
    // Long enough for the last pass and for several more, so a worker that did not stop would show
    // too many candidate builds.
    plat::run_for_ms(1000);
    EXPECT_EQ(c.passes, svc().candidate_builds.size());
    EXPECT_GE(plat::now_ms() - start, (int64_t)(c.passes - 1) * 100);
    EXPECT_EQ(0, requests("start_bss")) << "join only: no own IBSS";
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_CONNECTION_START, NDIS_STATUS_DOT11_CONNECTION_COMPLETION}),
              codes());
    EXPECT_EQ((std::vector<ULONG>{5}), completions()) << "cancelled";
    const auto conn = of(NDIS_STATUS_DOT11_CONNECTION_START);
    // Bytes 8 to 13 are the BSSID, all zero because no network was joined.
    EXPECT_EQ(std::vector<uint8_t>(6, 0), std::vector<uint8_t>(conn[0].buffer.begin() + 8, conn[0].buffer.begin() + 14));
    EXPECT_EQ(STA_ADHOC_IDLE, adhoc()->State);
}

// At one retry each 100 ms this is 20 seconds of trying under 6.30 and 5 seconds under 6.40.
INSTANTIATE_TEST_SUITE_P(Table, AdhocJoinOnly, ::testing::Values(JoinOnlyCase{kNdis630, 201}, JoinOnlyCase{kNdis640, 51}));

struct OwnIbssCase {
    const char* name;
    ULONG ndis;
    uint32_t window;               // the announcement window against the beacon interval 100
    ULONG ssid_length;
    // What the scripted MLME answers to the BSS start; it plays no part in the rows where none is
    // requested.
    int32_t start_result;
    std::vector<NDIS_STATUS> codes;
    std::vector<ULONG> completions;
    ULONG state;
};

class AdhocOwnIbss : public AdhocTest, public ::testing::WithParamInterface<OwnIbssCase> {};

// The number of passes is the same in each row; the window, the SSID and the start's result decide
// only what follows them.
TEST_P(AdhocOwnIbss, ThirtyPassesThenTheOwnIbssWhenItMayStart)
{
    const OwnIbssCase& c = GetParam();
    host_->set_ndis_version(c.ndis);
    port_->Vap->iv_param.p5 = c.window;
    StaOf(port_)->Config.DesiredSsidLength = c.ssid_length;
    svc().adhoc_start_result = c.start_result;
    connect_and_run();
    EXPECT_EQ(30u, svc().candidate_builds.size());
    // Both conditions are needed: window 0 with an SSID of 3 bytes gives one start, while window
    // 100 gives none because 100 is not below 100.
    EXPECT_EQ(c.window < 100 && c.ssid_length ? 1 : 0, requests("start_bss"));
    EXPECT_EQ(c.codes, codes());
    EXPECT_EQ(c.completions, completions());
    EXPECT_EQ(c.state, adhoc()->State);
    // Only the 6.40 rows indicate an association here. It stands for the failed search, so it
    // names the broadcast address and carries status 1, even in the row where the own IBSS then
    // connects with completion 0.
    const auto failed = of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    if (!failed.empty()) {
        EXPECT_EQ(0, std::memcmp(failed[0].buffer.data() + 4, kBroadcast, 6));
        EXPECT_EQ(1u, u32(failed[0].buffer, 12));
        // The fixed record alone, with neither a beacon body nor a PHY list behind it.
        EXPECT_EQ(96u, failed[0].buffer.size());
    }
}

const NDIS_STATUS kCs = NDIS_STATUS_DOT11_CONNECTION_START, kCc = NDIS_STATUS_DOT11_CONNECTION_COMPLETION,
                  kAs = NDIS_STATUS_DOT11_ASSOCIATION_START, kAc = NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION;

// The versions differ most where no own IBSS may start. Under 6.30 these rows indicate nothing at
// all; under 6.40 the connection start and the failed association are indicated anyway, and the
// completion carries 1. A refused start under 6.30 also completes with 1, but after a connection
// start.
INSTANTIATE_TEST_SUITE_P(
    Table, AdhocOwnIbss,
    ::testing::Values(OwnIbssCase{"ndis630", kNdis630, 0, 3, kPending, {kCs, kCc}, {0}, STA_ADHOC_CONNECTED},
                      OwnIbssCase{"upAtOnce", kNdis630, 0, 3, 0, {kCs, kCc}, {0}, STA_ADHOC_CONNECTED},
                      OwnIbssCase{"refused", kNdis630, 0, 3, (int32_t)0xC000000D, {kCs, kCc}, {1}, STA_ADHOC_IDLE},
                      OwnIbssCase{"ndis640", kNdis640, 0, 3, kPending, {kCs, kAs, kAc, kCc}, {0},
                                  STA_ADHOC_CONNECTED},
                      OwnIbssCase{"windowNotBelow630", kNdis630, 100, 3, kPending, {}, {}, STA_ADHOC_IDLE},
                      OwnIbssCase{"noSsid630", kNdis630, 0, 0, kPending, {}, {}, STA_ADHOC_IDLE},
                      OwnIbssCase{"windowNotBelow640", kNdis640, 100, 3, kPending, {kCs, kAs, kAc, kCc}, {1},
                                  STA_ADHOC_IDLE}),
    [](const ::testing::TestParamInfo<OwnIbssCase>& i) { return std::string(i.param.name); });

TEST_F(AdhocTest, ANdis640JoinTimeOutCompletesOnceEvenWhenTheOwnIbssStarts)
{
    host_->set_ndis_version(kNdis640);
    svc().candidates = {entry_.get()};
    // One status for each of the thirty passes, so no join is left pending and the worker reaches
    // the own IBSS.
    svc().adhoc_join_statuses = std::vector<int32_t>(30, 16);   // every join times out
    connect_and_run();
    EXPECT_EQ(30, requests("join_adhoc"));
    EXPECT_EQ(1, requests("start_bss")) << "still an own IBSS";
    // The one completion reports the failure although the port ends connected: the own IBSS adds
    // no second completion to the same connection start.
    EXPECT_EQ((std::vector<ULONG>{1}), completions()) << "one completion per connection start";
    EXPECT_EQ(1u, of(NDIS_STATUS_DOT11_CONNECTION_START).size());
    EXPECT_EQ(STA_ADHOC_CONNECTED, adhoc()->State);
}

TEST_F(AdhocTest, ConnectRefusedWhileScanningOrNotIdle)
{
    STA_SCAN_STATE* s = StaScanState(port_);
    // The flag is set by hand, so the refusal is tested without running a scan, and it is cleared
    // again before the connect that must succeed.
    s->Flags |= STA_SCAN_OS_PENDING;
    EXPECT_EQ((NDIS_STATUS)0xC0232001, StaAdhocConnect(port_));
    s->Flags &= ~STA_SCAN_OS_PENDING;
    EXPECT_EQ(STA_ADHOC_IDLE, adhoc()->State) << "unchanged";
    // No join status is scripted, which holds the worker in the middle of its join while the
    // refusals are tried.
    svc().candidates = {entry_.get()};   // the join stays pending: the worker waits
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaAdhocConnect(port_));
    plat::run_for_ms(50);
    // The idle state stays in place under the two bits of the running worker; it changes to
    // connected only once the join completes.
    EXPECT_EQ(STA_ADHOC_IDLE | STA_ADHOC_CONNECT_REQUESTED | STA_ADHOC_JOINING, adhoc()->State);
    EXPECT_EQ(kInvalidState, StaAdhocConnect(port_));
    EXPECT_EQ(kInvalidState, StaAdhocDisconnectNdis630(port_)) << "a disconnect while the worker runs";
    // Ends the held join with status 0, so the worker can go on and finish.
    kel_fake::mlme_complete(port_->Vap, 1, 0);
    plat::run_for_ms(50);
    EXPECT_EQ(STA_ADHOC_CONNECTED, adhoc()->State);
}

TEST_F(AdhocTest, AStopEndsARunningWorkerCancelledAndWaitsForIt)
{
    // The second candidate is there to tempt the worker: if it ignored the stop, it would ask for
    // another join after the first one failed.
    svc().candidates = {entry_.get(), entry_.get()};   // the first join stays pending
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaAdhocConnect(port_));
    plat::run_for_ms(50);
    // The MLME gives up on the join 1.5 s later.
    HANDLE thread = nullptr;
    // StaAdhocStop blocks this thread until the worker ends, and the worker waits for its join, so
    // the join has to be completed from another thread.
    ASSERT_TRUE(NT_SUCCESS(PsCreateSystemThread(
        &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID vap) {
            // NdisMSleep counts in microseconds: 1500 * 1000 is 1.5 seconds.
            NdisMSleep(1500 * 1000);
            kel_fake::mlme_complete((ieee80211_vap*)vap, 1, 1);
        },
        port_->Vap)));
    // Closing the handle does not end the thread; it still completes the join later.
    ZwClose(thread);
    const int64_t start = plat::now_ms();
    StaAdhocStop(port_);
    EXPECT_GE(plat::now_ms() - start, 1500) << "the stop waited for the worker";
    EXPECT_EQ(1, requests("join_adhoc")) << "no join after the stop";
    EXPECT_EQ(0, requests("start_bss"));
    // The same cancelled status as when join-only trying runs out, and given once.
    EXPECT_EQ((std::vector<ULONG>{5}), completions());
    EXPECT_EQ(STA_ADHOC_IDLE, adhoc()->State);
}

/* ---- peers --------------------------------------------------------------------------------------------- */

struct PeerLayoutCase {
    ULONG ndis;
    UCHAR revision;
    USHORT size;
    // Counts the 24-byte header too, which is not passed on in the indication.
    size_t frame_length;
    uint16_t status;
    ULONG reported_status;
};

class AdhocPeerLayout : public AdhocTest, public ::testing::WithParamInterface<PeerLayoutCase> {};

// Checks the offsets as well as the contents, because the PHY list moves with the length of the
// beacon body in front of it.
TEST_P(AdhocPeerLayout, APeersCompletionCarriesItsBeaconBodyAndPhyAfterIt)
{
    const PeerLayoutCase& c = GetParam();
    host_->set_ndis_version(c.ndis);
    connected();
    std::vector<uint8_t> frame(c.frame_length);
    // Numbered bytes show a copy from the wrong place: the body begins with 25, the value at index
    // 24.
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (uint8_t)(i + 1);
    peer_joined(kPeer1, frame, c.status);
    // Under 6.40 a joined network's connection completes with its first peer, by the peer's status.
    if (c.ndis > kNdis630) {
        EXPECT_EQ((std::vector<NDIS_STATUS>{kAs, kAc, kCc}), codes());
        EXPECT_EQ((std::vector<ULONG>{c.status}), completions());
    } else {
        EXPECT_EQ((std::vector<NDIS_STATUS>{kAs, kAc}), codes());
    }
    const auto start = of(kAs);
    EXPECT_EQ(0, std::memcmp(start[0].buffer.data() + 4, kPeer1, 6));
    EXPECT_EQ(3u, u32(start[0].buffer, 12)) << "the desired SSID";
    const auto done = of(kAc);
    ASSERT_EQ(1u, done.size());
    const auto& b = done[0].buffer;
    // A frame of 60 bytes leaves a body of 36; one of 10 is shorter than the header and leaves 0
    // rather than wrapping round.
    const ULONG beacon = c.frame_length >= 24 ? (ULONG)c.frame_length - 24 : 0;
    // 96 bytes of record, the body, then one 4-byte PHY id: 136 bytes for the 60-byte frame, with
    // the PHY id at 132, and 100 bytes for the 10-byte one.
    ASSERT_EQ(100u + beacon, b.size());
    EXPECT_EQ(c.revision, b[1]);
    EXPECT_EQ(c.size, b[2] | b[3] << 8);
    EXPECT_EQ(0, std::memcmp(b.data() + 4, kPeer1, 6));
    EXPECT_EQ(c.reported_status, u32(b, 12));
    // The body starts at 96 under 6.20 too, although the header there gives a size of 88.
    EXPECT_EQ(96u, u32(b, 36));
    EXPECT_EQ(beacon, u32(b, 40));
    EXPECT_EQ(96u + beacon, u32(b, 64)) << "the PHY list after the beacon";
    EXPECT_EQ(4u, u32(b, 68));
    EXPECT_EQ(2u, u32(b, 76)) << "DSInfo";
    if (beacon) {
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 24, frame.end()),
                  std::vector<uint8_t>(b.begin() + 96, b.begin() + 96 + beacon));
    }
    EXPECT_EQ(MpGetPhyIdForMode(a_, (ULONG)wlan_vap_bsschan_phymode(port_->Vap)), u32(b, 96 + beacon));
    EXPECT_EQ(c.status == 0 ? 1 : 0, StaAdhocGetPeerCount(port_));
    // A refused peer is still indicated with its status, but it neither counts nor changes the
    // link state.
    EXPECT_EQ(c.status == 0 ? 1u : 0u, of(NDIS_STATUS_LINK_STATE).size());
}

// The versions vary revision and size, the 10-byte frame the empty body, and the status 1 rows a
// refusal under both ways of completing the connection.
INSTANTIATE_TEST_SUITE_P(Table, AdhocPeerLayout,
                         ::testing::Values(PeerLayoutCase{kNdis620, 1, 88, 60, 0, 0},
                                           PeerLayoutCase{kNdis630, 2, 96, 60, 0, 0},
                                           PeerLayoutCase{kNdis640, 2, 96, 60, 0, 0},
                                           PeerLayoutCase{kNdis630, 2, 96, 10, 0, 0},   // shorter than a header
                                           PeerLayoutCase{kNdis630, 2, 96, 60, 1, 1},   // refused by the MLME
                                           PeerLayoutCase{kNdis640, 2, 96, 60, 1, 1}));

TEST_F(AdhocTest, Ndis640EarlyStartCompletesWithTheFirstPeerAndSilencesTheRest)
{
    host_->set_ndis_version(kNdis640);
    // With this set, the first peer's completion is the last thing indicated: later peers and the
    // disconnect pass in silence, though the port's own bookkeeping goes on.
    StaOf(port_)->Config.AdhocAiacci = 1;
    svc().candidates = {entry_.get()};
    svc().adhoc_join_statuses = {0};
    connect_and_run(1000);
    EXPECT_EQ((std::vector<NDIS_STATUS>{kCs}), codes()) << "the start before the joins, no completion yet";
    adapter_->clear_indications();
    peer_joined(kPeer1, std::vector<uint8_t>(40, 0));
    EXPECT_EQ((std::vector<NDIS_STATUS>{kAs, kAc, kCc}), codes());
    EXPECT_EQ((std::vector<ULONG>{0}), completions());
    adapter_->clear_indications();
    peer_joined(kPeer2, std::vector<uint8_t>(40, 0));
    StaAdhocPeerLeft(port_, kPeer1, 0x20008);
    EXPECT_TRUE(codes().empty()) << "later peers are not indicated";
    // Two peers joined and one left: the count follows them even though none of it was indicated.
    EXPECT_EQ(1, StaAdhocGetPeerCount(port_));
    StaAdhocDisconnect(port_);
    EXPECT_TRUE(codes().empty()) << "nor the disconnect";
    EXPECT_EQ(STA_ADHOC_IDLE, adhoc()->State);
}

TEST_F(AdhocTest, PeersLeavingAreIndicatedAndCountedDown)
{
    connected();
    peer_joined(kPeer1, std::vector<uint8_t>(40, 0));
    peer_joined(kPeer2, std::vector<uint8_t>(40, 0));
    EXPECT_EQ(2, StaAdhocGetPeerCount(port_));
    adapter_->clear_indications();
    // The two departures arrive by different MLME events with reasons 8 and 3, yet both are
    // indicated as 0x20008, that is 0x20000 + 8: the second event's own reason is not passed on.
    kel_fake::mlme_indicate(port_->Vap, 12, kPeer1, 8);
    kel_fake::mlme_indicate(port_->Vap, 9, kPeer2, 3);
    const auto gone = of(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(2u, gone.size());
    EXPECT_EQ(0, std::memcmp(gone[0].buffer.data() + 4, kPeer1, 6));
    EXPECT_EQ(0x20008u, u32(gone[0].buffer, 12));
    EXPECT_EQ(0x20008u, u32(gone[1].buffer, 12)) << "a deauthenticated peer left with reason 8";
    EXPECT_EQ(0, StaAdhocGetPeerCount(port_));
}

/* ---- disconnect, merge ------------------------------------------------------------------------------------- */

TEST_F(AdhocTest, DisconnectStopsTheBssAndIndicatesBroadcastReasonSeven)
{
    connected();
    peer_joined(kPeer1, std::vector<uint8_t>(40, 0));
    adapter_->clear_indications();
    // Forgets stops recorded earlier, so the first entry found below belongs to this disconnect.
    svc().stop_bss.clear();
    StaAdhocDisconnect(port_);
    ASSERT_FALSE(svc().stop_bss.empty());
    EXPECT_EQ(11u, svc().stop_bss[0].second);
    const auto gone = of(NDIS_STATUS_DOT11_DISASSOCIATION);
    // One indication to the broadcast address stands for the whole network; the joined peer gets
    // none of its own, and the count still falls to 0.
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(0, std::memcmp(gone[0].buffer.data() + 4, kBroadcast, 6));
    EXPECT_EQ(7u, u32(gone[0].buffer, 12));
    EXPECT_EQ(STA_ADHOC_IDLE, adhoc()->State);
    EXPECT_EQ(0, StaAdhocGetPeerCount(port_));
    EXPECT_EQ(kInvalidState, StaAdhocDisconnectNdis630(port_)) << "not connected";
    // The refused second disconnect added no indication.
    EXPECT_EQ(1u, of(NDIS_STATUS_DOT11_DISASSOCIATION).size());
}

TEST_F(AdhocTest, AMergeIsARoamWithReasonThirteen)
{
    connected();
    const uint8_t merged[6] = {0x02, 0x1B, 0, 0, 0, 0xC6};
    void* ctx[IEEE80211_MAX_MLME_HANDLERS];
    const ieee80211_mlme_handler_table* tables[IEEE80211_MAX_MLME_HANDLERS];
    // The merge is raised through the handler tables registered with the VAP, each with its own
    // context. Empty places and tables without the merge slot are passed over.
    ieee80211_vap_mlme_snapshot(port_->Vap, ctx, tables);
    for (int i = 0; i < IEEE80211_MAX_MLME_HANDLERS; i++)
        if (tables[i] && tables[i]->mlme_ibss_merge_start_indication) {
            // Start before completion: the sequence checked below depends on this order.
            tables[i]->mlme_ibss_merge_start_indication(ctx[i], merged, port_->Vap);
            tables[i]->mlme_ibss_merge_completion_indication(ctx[i], merged, port_->Vap);
        }
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_ROAMING_START, NDIS_STATUS_DOT11_ROAMING_COMPLETION}),
              codes());
    const auto roam = of(NDIS_STATUS_DOT11_ROAMING_START);
    // The layout adds up to 52: header at 0, the merged network's address at 4, SSID length at 12,
    // the SSID's 32 bytes from 16, and the reason at 48.
    ASSERT_EQ(52u, roam[0].buffer.size());
    EXPECT_EQ(0, std::memcmp(roam[0].buffer.data() + 4, merged, 6));
    EXPECT_EQ(3u, u32(roam[0].buffer, 12));
    EXPECT_EQ(13u, u32(roam[0].buffer, 48));
    EXPECT_EQ(0u, u32(of(NDIS_STATUS_DOT11_ROAMING_COMPLETION)[0].buffer, 4));
}

}  // namespace
}  // namespace ndis_test
