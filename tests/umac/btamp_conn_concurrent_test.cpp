// BT-AMP connection machines of several peers run at once, as a BT-AMP port
// runs them: a PASSIVE thread makes a record, starts it, stops it and deletes
// it while its queue may still be delivering; the receive path (an
// interrupt's deferred routine) tells two other records their peers'
// authentication, association and departure, and a timer's deferred routine
// starts them again. Every machine delivers on its own deferred routine and
// prints each event with its peer's address. The stress mode interleaves
// them on two processors; ThreadSanitizer reports what the machines share
// unordered.
#include <atomic>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "tests/support/concurrent.h"
#include "tests/umac/umac_fixture.h"
#include "umac/mlme/ieee80211_btamp_conn_sm.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/vap/ieee80211_vap.h"

namespace umac_test {
namespace {

constexpr int kRounds = 40;
constexpr uint32_t kStopReason = 7;

struct Peer {
    uint8_t mac[6];
    std::atomic<int> starts{0};       // starts the record took
    std::atomic<int> authorized{0};
    std::atomic<int> ends{0};         // back in INIT, told as ended or failed
};

void heard(BTAMP_CONN*, const uint8_t*, void* argument, const btamp_conn_notification* n)
{
    auto* peer = (Peer*)argument;
    if (n->event == BTAMP_CONN_NOTIFY_AUTHORIZED)
        peer->authorized.fetch_add(1);
    else
        peer->ends.fetch_add(1);
}

class BtampConnConcurrent : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        enable_debug(IEEE80211_MSG_STATE);
        vap = create_vap(IEEE80211_M_BTAMP);
        kdl_os_spin_lock_init(&slots.lock);
        kdl_os_spin_lock_init(&unlisted.lock);
        for (int i = 0; i < 3; i++) {
            const uint8_t m[6] = {0x02, 0xb7, 0x00, 0x00, 0x01, (uint8_t)i};
            std::memcpy(peers[i].mac, m, 6);
        }
    }
    void TearDown() override
    {
        for (BTAMP_CONN*& r : slots.records)
            if (r) {
                wlan_btamp_conn_sm_delete(r);
                r = nullptr;
            }
        plat::quiesce();
        UmacTest::TearDown();
    }
    // A waiting-side record of the peer, its MLME handlers searching the
    // slots given.
    BTAMP_CONN* make(btamp_conn_slots* list, Peer& peer)
    {
        BTAMP_CONN* r = wlan_btamp_conn_sm_create(vap, list, peer.mac, 0);
        if (r)
            btamp_conn_set_callback(r, &peer, heard);
        return r;
    }

    ieee80211_vap* vap = nullptr;
    btamp_conn_slots slots{};
    BTAMP_CONN* (&records)[BTAMP_CONN_RECORDS] = slots.records;
    btamp_conn_slots unlisted{};   // never holds a record
    Peer peers[3];
};

TEST_F(BtampConnConcurrent, MachinesOfSeveralPeersPrintAndGoAtOnce)
{
    for (int i = 1; i < 3; i++) {
        records[i] = make(&slots, peers[i]);
        ASSERT_NE(nullptr, records[i]);
        ASSERT_EQ(0, wlan_btamp_conn_sm_start(records[i]));
        peers[i].starts.fetch_add(1);
    }
    int made = 0;

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        BTAMP_CONN* r = make(&unlisted, peers[0]);
        if (!r)
            return;
        made++;
        wlan_btamp_conn_sm_start(r);
        wlan_btamp_conn_sm_stop(r, kStopReason);
        // Gone before, while or after its queue delivers (its deferred
        // routine may run on the other processor during the busy wait).
        KeStallExecutionProcessor((ULONG)(round % 4) * 40);
        wlan_btamp_conn_sm_delete(r);
    };
    // The peers' authentication, association and departure as the receive
    // path tells them, each peer in turn.
    steps.interrupt_dpc = [&](int round) {
        const uint8_t* peer = peers[1 + (round & 1)].mac;
        switch ((round / 2) % 3) {
        case 0: IEEE80211_DELIVER_EVENT_MLME(vap, mlme_auth_indication, peer, 0); break;
        case 1: IEEE80211_DELIVER_EVENT_MLME(vap, mlme_assoc_indication, peer, 0, nullptr, nullptr); break;
        default: IEEE80211_DELIVER_EVENT_MLME(vap, mlme_deauth_indication, peer, 3); break;
        }
    };
    // A record back in INIT waits for its peer again.
    steps.timer_dpc = [&](int round) {
        const int i = 1 + (round & 1);
        if (wlan_btamp_conn_sm_start(records[i]) == 0)
            peers[i].starts.fetch_add(1);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_EQ(kRounds, made);
    for (int i = 1; i < 3; i++) {
        EXPECT_GT(peers[i].authorized.load(), 0) << "peer " << i;
        // Each start taken ends once, told once, unless still running.
        const int running = btamp_conn_is_flag4_clear(records[i]) ? 0 : 1;
        EXPECT_EQ(peers[i].starts.load(), peers[i].ends.load() + running) << "peer " << i;
    }

    // Every line a machine printed names its peer, whole.
    const std::regex line(R"(vap-\d+: HSM: btamp_conn[\s\S]*\((02:b7:00:00:01:0[0-2])\))");
    std::set<std::string> named;
    int lines = 0;
    for (const std::string& text : fake().debug_lines) {
        if (text.find("HSM: btamp_conn") == std::string::npos)
            continue;
        lines++;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(text, m, line)) << text;
        if (m.size() > 1)
            named.insert(m[1]);
    }
    EXPECT_GT(lines, kRounds);
    EXPECT_TRUE(named.count("02:b7:00:00:01:01") && named.count("02:b7:00:00:01:02"));
}

// The owner's thread places each new record in a free slot under the slots'
// lock and, at its end, takes it out under the lock before deleting it, as
// the BT-AMP port does; meanwhile the receive path (an interrupt's deferred
// routine) and the MLME's completions (a timer's deferred routine) look the
// peers up in the slots and post to what they find. A lookup finds a record
// in its slot or none, never one on its way out.
TEST_F(BtampConnConcurrent, RecordsPlacedAndTakenOutOfTheSlotsWhileTheMlmeHandlersLookThemUp)
{
    int placed = 0, deleted = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        const int i = (round / 2) % 3;
        if (round % 2 == 0) {
            BTAMP_CONN* r = make(&slots, peers[i]);
            if (!r)
                return;
            kdl_os_spin_lock(&slots.lock);
            records[i] = r;
            wlan_btamp_conn_sm_start(r);
            os_spin_unlock(&slots.lock);
            placed++;
            return;
        }
        kdl_os_spin_lock(&slots.lock);
        BTAMP_CONN* r = records[i];
        records[i] = nullptr;
        os_spin_unlock(&slots.lock);
        if (!r)
            return;
        KeStallExecutionProcessor((ULONG)(round % 4) * 40);
        wlan_btamp_conn_sm_delete(r);
        deleted++;
    };
    steps.interrupt_dpc = [&](int round) {
        const uint8_t* peer = peers[round % 3].mac;
        switch ((round / 3) % 3) {
        case 0: IEEE80211_DELIVER_EVENT_MLME(vap, mlme_auth_indication, peer, 0); break;
        case 1: IEEE80211_DELIVER_EVENT_MLME(vap, mlme_assoc_indication, peer, 0, nullptr, nullptr); break;
        default: IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_indication, peer, 8); break;
        }
    };
    // The completions without a peer go to the first record in the state.
    steps.timer_dpc = [&](int round) {
        if (round % 2)
            IEEE80211_DELIVER_EVENT_MLME(vap, mlme_auth_complete, 0, vap);
        else
            IEEE80211_DELIVER_EVENT_MLME(vap, mlme_assoc_complete, 0, 0, nullptr);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_EQ(kRounds / 2, placed);
    EXPECT_EQ(placed, deleted) << "each record placed was taken out and deleted";
    for (BTAMP_CONN* r : records)
        EXPECT_EQ(nullptr, r);
}

}  // namespace
}  // namespace umac_test
