// The station's MLME requests on frame bytes: the join completed by the
// first beacon after its timer is armed, open and shared-key
// authentication, (re)association with the response's checks, the
// association request's bytes, and the beacon-miss decisions.
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_sta_mgmt.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/vap/ieee80211_vap_modules.h"

namespace umac_test {
namespace {

// Runs a station vap's join, authentication, association and beacon-miss handling against a fake
// driver, and checks the frames it sends and the callbacks its owner hears. Most request tests
// call joined() first, which leaves a BSS node and an empty call list, then issue a request, pick
// the sent frame out with sent_of() and feed an answer through respond() or mlme_recv_auth_sta().
// Results arrive in the recorders, which the handler tables reach through their context pointer.
// Time moves by plat::run_for_ms(), so a timeout test has to run the clock past its limit.
const uint8_t kAp[6] = {0x00, 0x03, 0x7F, 0x44, 0x55, 0x66};
const uint8_t kPrevAp[6] = {0x00, 0x03, 0x7F, 0x77, 0x88, 0x99};

// One completion heard. The slot is the callback's position in the handler table counted from 0:
// join 0, authentication 2, association 4, reassociation 5. The aid stays 0 for callbacks that
// carry none.
struct Completion {
    int slot;
    int32_t status;
    uint16_t aid;
};

// Passed as the context of kRecorder, so it has to outlive the registration; TearDown unregisters
// it while the fixture's members still exist.
struct Recorder {
    std::vector<Completion> calls;
    std::vector<std::vector<uint8_t>> assoc_req_tx;   // slot 3 sees the request
};

// Each callback casts its context to Recorder without a check, so this table must be registered
// together with a Recorder and unregistered with the same pair.
const ieee80211_mlme_handler_table kRecorder = {
    .mlme_join_complete_infra = [](void* c, int32_t st, wlan_if_t) { ((Recorder*)c)->calls.push_back({0, st, 0}); },
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = [](void* c, int32_t st, wlan_if_t) { ((Recorder*)c)->calls.push_back({2, st, 0}); },
    .mlme_assoc_req_tx =
        [](void* c, void* frame, wlan_if_t) {
            // The frame comes as a void pointer to a wbuf. Its pktlen bytes are copied, so the
            // tests can look at them whatever becomes of the buffer after the callback.
            wbuf* b = (wbuf*)frame;
            ((Recorder*)c)->assoc_req_tx.emplace_back(b->data, b->data + b->pktlen);
        },
    .mlme_assoc_complete = [](void* c, int32_t st, uint16_t aid, void*) { ((Recorder*)c)->calls.push_back({4, st, aid}); },
    .mlme_reassoc_complete = [](void* c, int32_t st, uint16_t aid, void*) { ((Recorder*)c)->calls.push_back({5, st, aid}); },
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = nullptr,
    .mlme_deauth_indication = nullptr,
    .mlme_assoc_indication = nullptr,
    .mlme_reassoc_indication = nullptr,
    .mlme_disassoc_indication = nullptr,
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

// Nothing clears these lists during a test, so expected values are cumulative: a reset followed by
// an indication reads {7, 5}, not {5}.
struct MiscRecorder {
    std::vector<int> slots;   // 5 beacon miss, 6 beacon RSSI, 7 internal reset
    std::vector<std::pair<uint32_t, uint32_t>> rates;
};

// The numbers pushed are positions in this table counted from 0, as in kRecorder. The context must
// be a MiscRecorder.
const ieee80211_vap_misc_handler_table kMisc = {
    .wlan_channel_change = nullptr,
    .wlan_country_changed = nullptr,
    .wlan_linkrate_notify = [](void* c, uint32_t rx, uint32_t tx, wlan_if_t) { ((MiscRecorder*)c)->rates.push_back({rx, tx}); },
    .wlan_michael_failure = nullptr,
    .wlan_replay_failure = nullptr,
    .wlan_beacon_miss_indication = [](void* c, wlan_if_t) { ((MiscRecorder*)c)->slots.push_back(5); },
    .wlan_beacon_rssi_indication = [](void* c, wlan_if_t) { ((MiscRecorder*)c)->slots.push_back(6); },
    .wlan_reset_request = [](void* c, wlan_if_t) { ((MiscRecorder*)c)->slots.push_back(7); },
    .wlan_misc_entry8 = nullptr,
    .misc_scan_entry_update = nullptr,
    .wlan_ap_stopped = nullptr,
};

// These are globals because the radio hooks set in SetUp are lambdas without captures and cannot
// reach the fixture.
int g_hw_flag = 0;
int g_hw_active = 0;

class MlmeSta : public UmacTest {
protected:
    // The order matters: attach() comes before the first use of ic(), the hooks are in place
    // before the vap exists, and both handler tables are registered before a test can issue a
    // request.
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        ic()->ic_get_hwbeaconproc_flag = [](ieee80211_radio*) { return g_hw_flag; };
        ic()->ic_get_hwbeaconproc_active = [](ieee80211_radio*) { return g_hw_active; };
        // Clears what an earlier test in the same process may have left in the globals.
        g_hw_flag = g_hw_active = 0;
        vap = create_vap(IEEE80211_M_STA);
        vap->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
        ASSERT_EQ(0, ieee80211_resmgr_vattach(ic()->ic_resmgr, vap));
        ieee80211_vap_pause_register(ic(), vap);   // the resource manager's completion continues the join
        ASSERT_EQ(0, ieee80211_vap_register_mlme_events(vap, &rec, &kRecorder));
        ASSERT_EQ(0, ieee80211_vap_register_misc_handler(vap, &misc, &kMisc));
        // The AP all tests join: address kAp, the radio's first channel, SSID "kel".
        // AssociationRequestBytes expects this SSID and the rates below in the request.
        entry = kel_fake::make_scan_entry(kAp, &ic()->ic_channels[0], {'k', 'e', 'l'});
        // Element 1 lists the supported rates in units of 500 kb/s, with the top bit marking a
        // basic rate: 0x96 is 0x80 + 22, so 11 Mb/s. The four are 1, 2, 5.5 and 11 Mb/s.
        kel_fake::add_element(entry, 1, {0x82, 0x84, 0x8B, 0x96});
        // Bit 0 is the ESS capability of an infrastructure AP; it returns as the first two bytes
        // of the association request's body.
        entry.capinfo = 0x0001;
    }
    // Both tables go before the base class tears the radio down, each with the context and table
    // it was registered with.
    void TearDown() override
    {
        ieee80211_vap_unregister_misc_handler(vap, &misc, &kMisc);
        ieee80211_vap_unregister_mlme_events(vap, &rec, &kRecorder);
        UmacTest::TearDown();
    }
    // A join whose channel was granted: the BSS node stands, the timer runs.
    void joined()
    {
        ASSERT_EQ(0, wlan_mlme_join_infra(vap, entry.get(), 1000));
        // Lets the resource manager grant the channel, which arms the join timer. 20 ms stays far
        // below the 1000 ms join timeout.
        plat::run_for_ms(20);
        ASSERT_EQ(1, vap->iv_mlme->im_join_pending) << "the channel was granted";
        // Takes the place of the AP's first beacon; with the timer armed it completes the join.
        ieee80211_mlme_join_complete_infra(vap->iv_bss);
        ASSERT_EQ(1u, rec.calls.size());
        // Drops the join's own completion, so a test counts its calls from zero.
        rec.calls.clear();
    }
    // Picks frames by the first frame-control byte: 0x00 association request, 0x20 reassociation
    // request, 0x40 probe request, 0xB0 authentication. It searches all the fake driver has
    // recorded, not just what is new since the last call, so a second authentication frame is
    // found at index 1.
    std::vector<std::vector<uint8_t>> sent_of(uint8_t fc0)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const kel_fake::MgtFrame& f : fake().mgt_frames)
            if (!f.bytes.empty() && f.bytes[0] == fc0)
                out.push_back(f.bytes);
        return out;
    }
    // A (re)association response from the AP, as the receive path hands it.
    int32_t respond(uint8_t subtype, uint16_t status, uint16_t aid, std::vector<uint8_t> ies, size_t cut = 0)
    {
        // Builds the 24-byte header: frame control, duration, the vap as receiver, the AP as
        // sender and as BSSID, then sequence control 0x0010, which is sequence number 1, fragment
        // 0.
        std::vector<uint8_t> f = {subtype, 0, 0, 0};
        f.insert(f.end(), vap->iv_myaddr, vap->iv_myaddr + 6);
        f.insert(f.end(), kAp, kAp + 6);
        f.insert(f.end(), kAp, kAp + 6);
        // After sequence control come six fixed bytes: capability, status and AID, low byte first.
        // An AID field of 0xC001 goes in as 01 C0. Header and fixed part make 30 bytes before any
        // element.
        f.insert(f.end(), {0x10, 0x00, 0x01, 0x00, (uint8_t)status, (uint8_t)(status >> 8), (uint8_t)aid,
                           (uint8_t)(aid >> 8)});
        f.insert(f.end(), ies.begin(), ies.end());
        // Shortens the frame from its end, so without elements a cut of 1 leaves 29 bytes. The cut
        // must not exceed the frame's size, or the unsigned subtraction wraps.
        f.resize(f.size() - cut);
        // The wbuf only points into the local vector, so its data is valid just for the length of
        // the call below.
        wbuf b{};
        b.data = f.data();
        b.pktlen = (uint16_t)f.size();
        return ieee80211_recv_assocresp(vap->iv_bss, &b, subtype);
    }
    // A supported-rates element (id 1, length 4) with the same rates as the scan entry.
    const std::vector<uint8_t> kRates = {1, 4, 0x82, 0x84, 0x8B, 0x96};

    ieee80211_vap* vap = nullptr;
    Recorder rec;
    MiscRecorder misc;
    kel_fake::FakeScanEntry entry;
};

TEST_F(MlmeSta, JoinCompletesOnTheFirstBeaconAfterItsTimerIsArmed)
{
    ASSERT_EQ(0, wlan_mlme_join_infra(vap, entry.get(), 1000));
    // The node is already set up when the request returns, before the channel is granted; the
    // early completion call below depends on it.
    EXPECT_TRUE(ieee80211_addr_eq(kAp, vap->iv_bss->ni_bssid)) << "the BSS node from the entry";
    ieee80211_mlme_join_complete_infra(vap->iv_bss);   // before the channel was granted
    EXPECT_TRUE(rec.calls.empty()) << "a beacon before the timer is armed completes nothing";
    plat::run_for_ms(20);
    ASSERT_EQ(1u, sent_of(0x40).size()) << "one probe request to the BSS";
    EXPECT_EQ(0, std::memcmp(kAp, sent_of(0x40)[0].data() + 4, 6));
    ieee80211_mlme_join_complete_infra(vap->iv_bss);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(0, rec.calls[0].slot);
    EXPECT_EQ(0, rec.calls[0].status);
    EXPECT_EQ(0, wlan_mlme_operation_in_progress(vap));
    // Runs well past the 1000 ms timeout, so a timer still armed would add a second completion.
    plat::run_for_ms(2000);
    EXPECT_EQ(1u, rec.calls.size()) << "the timer was cancelled";
}

// No beacon is delivered. The run is 100 ms longer than the timeout to leave room for the channel
// grant that comes before the timer is armed. Status 16 is also what an unanswered reassociation
// reports.
TEST_F(MlmeSta, JoinWithoutABeaconTimesOutWithSixteen)
{
    ASSERT_EQ(0, wlan_mlme_join_infra(vap, entry.get(), 300));
    plat::run_for_ms(400);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(16, rec.calls[0].status);
}

TEST_F(MlmeSta, OpenAuthenticationSendsSequenceOneAndCompletesOnTwo)
{
    joined();
    ASSERT_EQ(0, wlan_mlme_auth_request(vap, 200));
    auto auth = sent_of(0xB0);
    ASSERT_EQ(1u, auth.size());
    ASSERT_GE(auth[0].size(), 30u);
    // The body starts at offset 24 with three 16-bit fields, low byte first, so sequence 1 reads
    // as 1, 0.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 1, 0, 0, 0}), std::vector<uint8_t>(auth[0].begin() + 24, auth[0].begin() + 30))
        << "algorithm 0, sequence 1, status 0";
    // The arguments after the node are algorithm, sequence, status, challenge with its length, and
    // elements with their length. A wrong sequence is ignored without ending the request, which is
    // why the right one below still completes it.
    mlme_recv_auth_sta(vap->iv_bss, 0, 4, 0, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(rec.calls.empty()) << "sequence 4 is not the expected 2";
    mlme_recv_auth_sta(vap->iv_bss, 0, 2, 0, nullptr, 0, nullptr, 0);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(2, rec.calls[0].slot);
    EXPECT_EQ(0, rec.calls[0].status);
    mlme_recv_auth_sta(vap->iv_bss, 0, 2, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(1u, rec.calls.size()) << "no request pending: dropped";
}

TEST_F(MlmeSta, SharedKeyAnswersTheChallengeWithThreeAndCompletesOnFour)
{
    joined();
    // Must be set before the request, which chooses its algorithm from the enabled modes; the
    // answers below carry algorithm 1, shared key.
    vap->iv_rsn.rsn.rsn_authmodeset |= 1u << IEEE80211_AUTH_SHARED;
    ASSERT_EQ(0, wlan_mlme_auth_request(vap, 200));
    uint8_t challenge[128];
    for (int i = 0; i < 128; i++)
        challenge[i] = (uint8_t)i;
    mlme_recv_auth_sta(vap->iv_bss, 1, 2, 0, challenge, 128, nullptr, 0);
    EXPECT_TRUE(rec.calls.empty());
    auto auth = sent_of(0xB0);
    // The first frame is the opening request, the second the answer to the challenge.
    ASSERT_EQ(2u, auth.size());
    const std::vector<uint8_t>& third = auth[1];
    const size_t body = 24;   // protected: the device adds the IV
    // Six fixed bytes, two of element header and 128 of challenge after the 24-byte header: at
    // least 160 bytes.
    ASSERT_GE(third.size(), body + 6 + 2 + 128);
    EXPECT_EQ(3, third[body + 2]) << "sequence 3";
    EXPECT_EQ(16, third[body + 6]) << "the challenge element";
    EXPECT_EQ(0, std::memcmp(challenge, third.data() + body + 8, 128));
    EXPECT_EQ(4, vap->iv_mlme->im_expected_auth_seq);
    mlme_recv_auth_sta(vap->iv_bss, 1, 4, 0, nullptr, 0, nullptr, 0);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(0, rec.calls[0].status);
}

// The raw AID field put in the response, then the status and AID the owner must hear. A refused
// value is reported with AID 0.
struct AidCase {
    uint16_t aid_field;
    int32_t status;
    uint16_t aid;
};

class AssocAid : public MlmeSta, public ::testing::WithParamInterface<AidCase> {};

TEST_P(AssocAid, AidOutsideOneTo2007CompletesWithStatusOne)
{
    const AidCase& c = GetParam();
    joined();
    ASSERT_EQ(0, wlan_mlme_assoc_request(vap, 200));
    // The receive path returns 0 for a refused AID too: the frame was well formed, and the refusal
    // shows only in the completion's status.
    EXPECT_EQ(0, respond(0x10, 0, c.aid_field, kRates));
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(4, rec.calls[0].slot);
    EXPECT_EQ(c.status, rec.calls[0].status);
    EXPECT_EQ(c.aid, rec.calls[0].aid);
    if (c.status == 0) {
        // The node keeps the field with its two top bits set, while the owner gets the bare
        // number: 0xC001 is stored, 1 is reported.
        EXPECT_EQ(0xC000 | c.aid, vap->iv_bss->ni_associd);
        ASSERT_EQ(1u, misc.rates.size()) << "the link rates go to the misc handlers";
        EXPECT_EQ(11000000u, misc.rates[0].first) << "the last legacy rate, 11 Mb/s";
    }
}

// Covers both ends of the range, 1 and 2007, then 0, the first value above it, and 16383, which
// has all 14 low bits set.
INSTANTIATE_TEST_SUITE_P(Cases, AssocAid,
                         ::testing::Values(AidCase{0xC001, 0, 1}, AidCase{0xC000 | 2007, 0, 2007}, AidCase{0, 1, 0},
                                           AidCase{2008, 1, 0}, AidCase{16383, 1, 0}));

TEST_F(MlmeSta, StatusThirtyStoresTheComebackTimeAndStillCompletes)
{
    joined();
    ASSERT_EQ(0, wlan_mlme_assoc_request(vap, 200));
    // Element 56 is a timeout interval: length 5, type 3 (association comeback), then the value
    // low byte first. 10 27 00 00 is 0x2710, or 10000.
    EXPECT_EQ(0, respond(0x10, 30, 0, {56, 5, 3, 0x10, 0x27, 0, 0}));
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(30, rec.calls[0].status);
    EXPECT_EQ(10000u, wlan_get_assoc_comeback_time(vap));
}

TEST_F(MlmeSta, ReassociationAnsweredByAnAssociationResponseWaitsForItsTimeout)
{
    joined();
    ASSERT_EQ(0, wlan_mlme_reassoc_request(vap, kPrevAp, 200));
    // Subtype 0x10 is an association response, while a reassociation expects 0x30. The mismatch
    // completes nothing and leaves the request pending until its 200 ms timer ends it in slot 5.
    EXPECT_EQ(0, respond(0x10, 0, 0xC001, kRates));
    EXPECT_TRUE(rec.calls.empty());
    plat::run_for_ms(250);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(5, rec.calls[0].slot);
    EXPECT_EQ(16, rec.calls[0].status);
}

TEST_F(MlmeSta, TwentyNineByteResponseIsDroppedThirtyReachTheMlme)
{
    joined();
    ASSERT_EQ(0, wlan_mlme_assoc_request(vap, 200));
    // The short frame is rejected before it touches the pending request, so the 30-byte one can
    // still complete it.
    EXPECT_EQ((int32_t)0xC000000D, respond(0x10, 0, 0xC001, {}, 1));
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(0, respond(0x10, 0, 0xC001, {}));
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(1, rec.calls[0].status) << "an empty element list has no rates";
}

TEST_F(MlmeSta, AssociationRequestBytes)
{
    joined();
    // A value that is easy to spot; it appears as 10, 0 after the capability in the expected body.
    ic()->ic_lintval = 10;
    ASSERT_EQ(0, wlan_mlme_assoc_request(vap, 200));
    ASSERT_EQ(0, wlan_mlme_reassoc_request(vap, kPrevAp, 200));
    auto assoc = sent_of(0x00), reassoc = sent_of(0x20);
    ASSERT_EQ(1u, assoc.size());
    ASSERT_EQ(1u, reassoc.size());
    ASSERT_EQ(2u, rec.assoc_req_tx.size()) << "slot 3 saw both before they left";
    EXPECT_EQ(0, std::memcmp(kAp, assoc[0].data() + 4, 6));
    const std::vector<uint8_t> body(assoc[0].begin() + 24, assoc[0].end());
    const std::vector<uint8_t> want = {0x01, 0x00, 10, 0, 0, 3, 'k', 'e', 'l', 1, 4, 0x82, 0x84, 0x8B, 0x96};
    ASSERT_GE(body.size(), want.size());
    EXPECT_EQ(want, std::vector<uint8_t>(body.begin(), body.begin() + (long)want.size()))
        << "capability ESS, listen interval, SSID, rates";
    // Offset 28 is the 24-byte header plus two bytes each of capability and listen interval. That
    // address is the only difference in length, hence the 6 bytes checked next.
    EXPECT_EQ(0, std::memcmp(kPrevAp, reassoc[0].data() + 28, 6)) << "the current AP after the listen interval";
    EXPECT_EQ(assoc[0].size() + 6, reassoc[0].size());
}

TEST_F(MlmeSta, OperatingSystemElementsPassingTheBufferFailTheRequest)
{
    joined();
    std::vector<uint8_t> big;
    // Each pass appends six bytes; 434 passes give 2604, which the resize trims to 2600.
    while (big.size() < 2600)
        big.insert(big.end(), {221, 253, 0x00, 0x11, 0x22, 0x01});
    big.resize(2600);
    vap->iv_opt_ie.ie = big.data();
    vap->iv_opt_ie.length = (uint32_t)big.size();
    EXPECT_EQ((int32_t)0xC000000D, wlan_mlme_assoc_request(vap, 200));
    // The vap holds a bare pointer to the local vector, so it is cleared before the vector goes
    // out of scope.
    vap->iv_opt_ie.ie = nullptr;
    vap->iv_opt_ie.length = 0;
    EXPECT_TRUE(sent_of(0x00).empty()) << "nothing sent";
    // The failed request must not leave an operation pending.
    EXPECT_EQ(0, wlan_mlme_operation_in_progress(vap));
}

/* ---- beacon miss */

struct MissCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must be unique among the cases.
    const char* name;
    int hw_flag;
    std::vector<std::vector<int>> slots_after_each;   // misc slots heard after miss 1, 2, 3
};

class BeaconMiss : public MlmeSta, public ::testing::WithParamInterface<MissCase> {};

// With the hardware flag clear, the first miss is indicated at once. With it set, the first miss
// is only counted, the second asks for a reset (7) and the third, equal to iv_bmiss_max, is
// indicated (5).
TEST_P(BeaconMiss, CountsResetAndIndicationWithTheDefaults)
{
    const MissCase& c = GetParam();
    g_hw_flag = c.hw_flag;
    // Misses count only on the home channel, so the scanner must be marked as back there.
    ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_HOME_READY;
    EXPECT_EQ(1u, vap->iv_bmiss_reset);
    EXPECT_EQ(3u, vap->iv_bmiss_max);
    for (size_t i = 0; i < c.slots_after_each.size(); i++) {
        // 600 ms is longer than the 500 ms of silence a miss requires.
        plat::run_for_ms(600);
        ieee80211_vap_iter_beacon_miss(vap, vap);
        EXPECT_EQ(c.slots_after_each[i], misc.slots) << "after miss " << i + 1;
    }
    EXPECT_EQ(0u, vap->iv_bmiss_count) << "the indication starts the count again";
}

INSTANTIATE_TEST_SUITE_P(Cases, BeaconMiss,
                         ::testing::Values(MissCase{"hardware_flag_clear_indicates_at_once", 0, {{5}}},
                                           MissCase{"hardware_flag_set_resets_then_indicates", 1,
                                                    {{}, {7}, {7, 5}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MlmeSta, NoMissWithin500MsOfTheLastFrameOrOffTheHomeChannel)
{
    ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_HOME_READY;
    vap->iv_last_bss_rx = (uint64_t)plat::now_ms();
    plat::run_for_ms(499);
    ieee80211_vap_iter_beacon_miss(vap, vap);
    EXPECT_EQ(0u, vap->iv_bmiss_count) << "499 ms is no miss";
    // Reaches exactly 500 ms, so from here only the cleared home-channel flag holds the miss back.
    plat::run_for_ms(1);
    ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state & ~(uint32_t)IEEE80211_SCAN_STATE_HOME_READY;
    ieee80211_vap_iter_beacon_miss(vap, vap);
    EXPECT_EQ(0u, vap->iv_bmiss_count) << "off the home channel";
    ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_HOME_READY;
    ieee80211_vap_iter_beacon_miss(vap, vap);
    // The list was never cleared, so a single 5 also shows that the two earlier calls indicated
    // nothing.
    EXPECT_EQ((std::vector<int>{5}), misc.slots) << "500 ms on the home channel: a miss";
}

// Two sources report misses: ieee80211_beacon_miss() for the hardware and
// ieee80211_vap_iter_beacon_miss() for the software timer. While hardware beacon processing is
// inactive, a vap with the software timer ignores the hardware; once it is active the roles swap,
// even with IEEE80211_VAP_SWBMISS still set.
TEST_F(MlmeSta, HardwareMissesNeedHardwareBeaconProcessingOrNoSoftwareTimer)
{
    ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_HOME_READY;
    plat::run_for_ms(600);
    vap->iv_state_flags |= IEEE80211_VAP_SWBMISS;
    ieee80211_beacon_miss(ic());
    EXPECT_TRUE(misc.slots.empty()) << "the software timer watches this vap";
    g_hw_active = 1;
    ieee80211_vap_iter_beacon_miss(vap, vap);
    EXPECT_TRUE(misc.slots.empty()) << "a software miss while the hardware watches";
    ieee80211_beacon_miss(ic());
    EXPECT_EQ((std::vector<int>{5}), misc.slots);
    ieee80211_notify_beacon_rssi(ic());
    EXPECT_EQ((std::vector<int>{5, 6}), misc.slots);
}


/* ---- fast transition: the mobility domain learnt from responses ---- */

struct MobilityCase {
    const char* desc;
    uint8_t ft_enable;        // registry "ftEnable"
    bool element;             // the response carries a Mobility Domain element
    uint8_t md_response;      // the flag afterwards
};

class MlmeStaMobility : public MlmeSta, public ::testing::WithParamInterface<MobilityCase> {
protected:
    void SetUp() override
    {
        // Has to be set before the base SetUp, because the radio takes the switch over from the
        // configuration at attach.
        config.rp_ft = GetParam().ft_enable;
        MlmeSta::SetUp();
    }
};

TEST_P(MlmeStaMobility, APlainAssociationLearnsTheMobilityDomainWhile80211rIsOn)
{
    const MobilityCase& c = GetParam();
    EXPECT_EQ(c.ft_enable, ic()->ic_mobility_domain) << "the registry switch reaches the radio at attach";
    EXPECT_EQ(0, ic()->ic_fast_transition) << "no FT authentication in this attempt";
    joined();
    ASSERT_EQ(0, wlan_mlme_assoc_request(vap, 200));
    std::vector<uint8_t> ies = kRates;
    // Element 54 is the Mobility Domain: length 3, the domain identifier 0x1234 low byte first,
    // then one capability byte.
    if (c.element)
        ies.insert(ies.end(), {54, 3, 0x34, 0x12, 0x01});
    EXPECT_EQ(0, respond(0x10, 0, 0xC001, ies));
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(0, rec.calls[0].status);
    EXPECT_EQ(c.md_response, ic()->ic_ft_auth);
    if (c.md_response) {
        // The element is kept with its id and length, five bytes in all.
        EXPECT_EQ((std::vector<uint8_t>{54, 3, 0x34, 0x12, 0x01}), std::vector<uint8_t>(ic()->ic_mdie, ic()->ic_mdie + 5));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MlmeStaMobility,
                         ::testing::Values(MobilityCase{"on_with_element", 1, true, 1},
                                           MobilityCase{"on_without_element", 1, false, 0},
                                           MobilityCase{"off_with_element", 0, true, 0}),
                         [](const auto& i) { return std::string(i.param.desc); });

TEST_F(MlmeSta, TheFtAuthenticationResponseIsKeptWholeForTheSupplicant)
{
    // Set directly on the radio instead of through the configuration. With both on, the
    // authentication request uses algorithm 2 instead of 0.
    ic()->ic_mobility_domain = 1;
    ic()->ic_fast_transition = 1;
    joined();
    ASSERT_EQ(0, wlan_mlme_auth_request(vap, 200));
    auto auth = sent_of(0xB0);
    ASSERT_EQ(1u, auth.size());
    EXPECT_EQ(2, auth[0][24]) << "algorithm 2, fast BSS transition";
    // A Mobility Domain element (54) followed by a Fast Transition element (55). The first is what
    // sets ic_ft_auth; the second response below lacks it and the flag goes back to 0.
    const std::vector<uint8_t> ies = {54, 3, 0x34, 0x12, 0x01, 55, 4, 1, 2, 3, 4};
    mlme_recv_auth_sta(vap->iv_bss, 2, 2, 0, nullptr, 0, ies.data(), (uint32_t)ies.size());
    ASSERT_EQ(1u, rec.calls.size());
    // Checks the length before the next line reads that many bytes from the stored response.
    ASSERT_EQ(ies.size(), ic()->ic_ft_authresp_len);
    EXPECT_EQ(ies, std::vector<uint8_t>(ic()->ic_ft_authresp, ic()->ic_ft_authresp + ies.size()));
    EXPECT_EQ(1, ic()->ic_ft_auth);
    // A second response replaces the first (no leak: the radio's detach frees the last).
    ASSERT_EQ(0, wlan_mlme_auth_request(vap, 200));
    const std::vector<uint8_t> none = {55, 1, 9};
    mlme_recv_auth_sta(vap->iv_bss, 2, 2, 0, nullptr, 0, none.data(), (uint32_t)none.size());
    EXPECT_EQ(none.size(), ic()->ic_ft_authresp_len);
    EXPECT_EQ(0, ic()->ic_ft_auth);
    ic()->ic_fast_transition = 0;
}

}  // namespace
}  // namespace umac_test
