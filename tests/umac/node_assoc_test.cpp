// Station association bookkeeping: association ids, the radio's station
// counts and 802.11g decisions, temporary nodes, and the inactivity sweep.
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"

namespace umac_test {
namespace {

using kel_fake::umac_services;

// Wraps the six bytes because a function cannot return a bare array. In a call such as
// `mac(last).b` the temporary lives until the end of the full expression, so the pointer must not
// be kept beyond it.
struct Mac {
    uint8_t b[6];
};

// Test addresses differ in their last byte only, which is why the checks further down identify a
// station by byte 5.
Mac mac(uint8_t last)
{
    return Mac{{0x02, 0x00, 0x00, 0x00, 0x33, last}};
}

class NodeAssoc : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        ap = create_vap(IEEE80211_M_HOSTAP);
        // Running on the radio's channel: its probes of silent stations go out.
        ap->iv_state_flags |= IEEE80211_VAP_STARTED;
        // Channel 6 in 11g mode is what makes the non-ERP counting apply.
        // ErpStationCountsAsNeither moves the vap to an 11a channel, and there a station with 11b
        // rates is no longer counted.
        ap->iv_bsschan = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        ic()->ic_curchan = ap->iv_bsschan;
    }
    // Deauthentications handed to the radio: (addressee, reason).
    std::vector<std::pair<std::vector<uint8_t>, uint16_t>> deauths()
    {
        std::vector<std::pair<std::vector<uint8_t>, uint16_t>> out;
        for (const kel_fake::MgtFrame& f : fake().mgt_frames) {
            // The length test comes first because the reason code sits in bytes 24 and 25, right
            // behind the 24-byte header. 0xC0 is the first frame control byte of a
            // deauthentication, bytes 4 to 9 hold the addressee, and the reason is little-endian:
            // 02 00 gives 2.
            if (f.bytes.size() >= 26 && f.bytes[0] == 0xC0)
                out.emplace_back(std::vector<uint8_t>(&f.bytes[4], &f.bytes[10]), (uint16_t)(f.bytes[24] | (f.bytes[25] << 8)));
        }
        return out;
    }
    // A station that knows the 11b rates only (not ERP) and has no short
    // slot time or short preamble.
    ieee80211_node* station(uint8_t last, bool erp = false, uint16_t capinfo = 0)
    {
        // The new node is in the radio's table and the caller holds a reference as well, which it
        // must give back with ieee80211_node_unref. Dropping that one does not free the node while
        // the table still has it.
        ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, ap, mac(last).b);
        ni->ni_capinfo = capinfo;
        ni->ni_rates.rs_nrates = 0;
        // Rates are in units of 500 kb/s, so 2, 4, 11 and 22 are 1, 2, 5.5 and 11 Mb/s. The rates
        // added for an ERP station, 12, 24 and 48, are 6, 12 and 24 Mb/s.
        for (uint8_t r : {2, 4, 11, 22})
            ni->ni_rates.rs_rates[ni->ni_rates.rs_nrates++] = r;
        if (erp) {
            for (uint8_t r : {12, 24, 48})
                ni->ni_rates.rs_rates[ni->ni_rates.rs_nrates++] = r;
        }
        return ni;
    }
    ieee80211_vap* ap = nullptr;
};

TEST_F(NodeAssoc, FirstIdIsOneStoredWithItsTopBits)
{
    ieee80211_node* ni = station(1);
    EXPECT_EQ(0, ieee80211_node_assoc_join(ni));
    // Id 1 is stored with both top bits set: 0x0001 | 0xC000 = 0xC001. The bitmap goes by the bare
    // id, so id 1 shows as bit 1, value 0x2, of its first word.
    EXPECT_EQ(0xC001, ni->ni_associd);
    EXPECT_EQ(0x2u, ap->iv_aid_bitmap[0]);
    EXPECT_EQ(1, ap->iv_sta_assoc);
    EXPECT_EQ(1, ic()->ic_assoc_count);
    // A station that is associated but not yet authorized gets an inactivity count of 12.
    // Authorizing raises the reload to 20, which the sweep test further down relies on.
    EXPECT_EQ(12, ni->ni_inact_reload);
    EXPECT_EQ(12, ni->ni_inact);
    EXPECT_EQ(0, ieee80211_node_assoc_join(ni));   // again: the reload only
    EXPECT_EQ(1, ap->iv_sta_assoc);
    EXPECT_TRUE(ieee80211_vap_for_each_node(ap, nullptr, nullptr) == 1);

    EXPECT_EQ(1, ieee80211_node_leave(ni));
    // The node can still be read after the leave because the reference from station() is held
    // until the unref, which therefore has to come last.
    EXPECT_EQ(0, ni->ni_associd);
    EXPECT_EQ(0u, ap->iv_aid_bitmap[0]);
    EXPECT_EQ(0, ap->iv_sta_assoc);
    EXPECT_EQ(0, ic()->ic_assoc_count);
    ieee80211_node_unref(ni);
}

TEST_F(NodeAssoc, NoFreeIdMakesTheStationLeave)
{
    // The limit is exclusive: with 3, ids 1 and 2 are handed out and the third station finds none
    // free.
    ap->iv_max_aid = 3;
    ieee80211_node* a = station(1);
    ieee80211_node* b = station(2);
    ieee80211_node* c = station(3);
    ASSERT_EQ(0, ieee80211_node_assoc_join(a));
    ASSERT_EQ(0, ieee80211_node_assoc_join(b));
    EXPECT_EQ(0xC002, b->ni_associd);
    // Running out of ids fails the join and also takes the station out of the table. That is why c
    // gets no leave at the end and only the test's reference is dropped.
    EXPECT_EQ(-1, ieee80211_node_assoc_join(c));
    EXPECT_EQ(0, c->ni_associd);
    EXPECT_EQ(nullptr, c->ni_table);   // it left
    EXPECT_EQ(2, ap->iv_sta_assoc);
    for (ieee80211_node* n : {a, b}) {
        ieee80211_node_leave(n);
        ieee80211_node_unref(n);
    }
    ieee80211_node_unref(c);
}

TEST_F(NodeAssoc, StationLimitAndMissingBitmapRefuseWithoutLeaving)
{
    // A limit of 0 refuses even the first station. Unlike running out of ids, this refusal leaves
    // the node in the table.
    ap->iv_sta_limit = 0;
    ieee80211_node* a = station(1);
    EXPECT_EQ(-1, ieee80211_node_assoc_join(a));
    EXPECT_EQ(&ic()->ic_sta, a->ni_table);
    // A station vap has no association id bitmap, so there is nothing to take an id from and the
    // join returns -1.
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_node* b = ieee80211_alloc_node(&ic()->ic_sta, sta, mac(2).b);
    EXPECT_EQ(-1, ieee80211_node_assoc_join(b));
    ieee80211_node_unref(a);
    ieee80211_node_unref(b);
}

TEST_F(NodeAssoc, HtStationsAreCountedAndMayChangeTheWidth)
{
    std::vector<int> rifs;
    // The hook's lambda captures nothing and reaches the vector through this static pointer, which
    // is set anew on every run to that run's local vector.
    static std::vector<int>* g_rifs;
    g_rifs = &rifs;
    ic()->ic_update_rx_rifs = [](ieee80211_node*, int left) { g_rifs->push_back(left); };
    ic()->ic_flags_ext |= IEEE80211_FEXT_HTASSOC;
    // 0x420 is the short slot time bit 0x400 plus the short preamble bit 0x20.
    ieee80211_node* ni = station(1, true, 0x420);
    // NOHT is set beforehand so that the join has something to clear; otherwise the check after it
    // would pass without the join doing anything.
    ni->ni_flags |= IEEE80211_NODE_HT | IEEE80211_NODE_40_INTOLERANT_EVAL | IEEE80211_NODE_NOHT;
    // 0x11 contains the greenfield bit 0x10 but not the 40 MHz capability bit 0x2. The 40 MHz
    // count rises all the same, with ni_chwidth at 1.
    ni->ni_htcap = 0x11;
    ni->ni_chwidth = 1;
    ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
    EXPECT_FALSE(ni->ni_flags & IEEE80211_NODE_NOHT);
    EXPECT_EQ(1, ic()->ic_ht_count);
    EXPECT_EQ(1, ic()->ic_ht_greenfield_count);
    EXPECT_EQ(1, ic()->ic_ht40_count);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 91)) << "the width rule ran (it reads the width first)";
    // The hook is called with 0 when the HT station joins and with 1 when it leaves, so the vector
    // grows by one entry for each change.
    EXPECT_EQ((std::vector<int>{0}), rifs);

    ieee80211_node_leave(ni);
    EXPECT_EQ(0, ic()->ic_ht_count);
    EXPECT_EQ(0, ic()->ic_ht_greenfield_count);
    EXPECT_EQ(0, ic()->ic_ht40_count);
    EXPECT_EQ(2, kel_fake::slot_calls(ic(), 91));
    EXPECT_EQ((std::vector<int>{0, 1}), rifs);

    ic()->ic_flags_ext &= ~(uint32_t)IEEE80211_FEXT_HTASSOC;   // HT not for associated stations
    ieee80211_node* other = station(2, true, 0x420);
    other->ni_flags |= IEEE80211_NODE_HT;
    ASSERT_EQ(0, ieee80211_node_assoc_join(other));
    EXPECT_TRUE(other->ni_flags & IEEE80211_NODE_NOHT);
    EXPECT_EQ(0, ic()->ic_ht_count);
    ieee80211_node_leave(other);
    ieee80211_node_unref(other);
    ieee80211_node_unref(ni);
}

TEST_F(NodeAssoc, LegacyStationTurnsOnLongSlotProtectionAndLongPreamble)
{
    // The second access point vap shows that an ERP change is flagged on the radio's other vap
    // too, not just on the one the station joined.
    ieee80211_vap* other = create_vap(IEEE80211_M_HOSTAP);
    ic()->ic_flags |= IEEE80211_F_SHSLOT | IEEE80211_F_SHPREAMBLE;
    umac_services().shortslot.clear();   // the new vap's phy-mode reset
    ieee80211_node* ni = station(1);
    ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
    EXPECT_EQ(1, ic()->ic_long_slot_count);
    // The station's capinfo is 0, so it lacks the short slot bit and the radio is switched to long
    // slot time (0) once.
    EXPECT_EQ((std::vector<int>{0}), umac_services().shortslot);
    EXPECT_EQ(1, ic()->ic_non_erp_count);
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 31));
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_USEBARKER);
    EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_SHPREAMBLE);
    EXPECT_TRUE(ap->iv_flags_ext2 & IEEE80211_FEXT2_ERP_CHANGED);
    EXPECT_TRUE(other->iv_flags_ext2 & IEEE80211_FEXT2_ERP_CHANGED);
    ieee80211_node_leave(ni);
    ieee80211_node_unref(ni);
}

// With a station vap on the radio, join and leave keep both counts in balance but leave slot time,
// protection and preamble alone. The leave half matters as well: a count that returns to 0 must
// not send a slot time change here.
TEST_F(NodeAssoc, WithAStationVapTheCountsRiseButTheRadioStays)
{
    create_vap(IEEE80211_M_STA);
    ic()->ic_flags |= IEEE80211_F_SHPREAMBLE;
    umac_services().shortslot.clear();   // the new vap's phy-mode reset
    ieee80211_node* ni = station(1);
    ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
    EXPECT_EQ(1, ic()->ic_long_slot_count);
    EXPECT_EQ(1, ic()->ic_non_erp_count);
    EXPECT_TRUE(umac_services().shortslot.empty());   // short slot time kept
    EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_SHPREAMBLE);
    ieee80211_node_leave(ni);
    EXPECT_EQ(0, ic()->ic_long_slot_count);
    EXPECT_EQ(0, ic()->ic_non_erp_count);
    EXPECT_TRUE(umac_services().shortslot.empty());
    EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_USEPROT);
    ieee80211_node_unref(ni);
}

TEST_F(NodeAssoc, ErpStationCountsAsNeither)
{
    ieee80211_node* ni = station(1, true, 0x420);
    ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
    // The join itself sets the ERP flag: station() fills in nothing but the rates and the
    // capability bits.
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_ERP);
    EXPECT_EQ(0, ic()->ic_long_slot_count);
    EXPECT_EQ(0, ic()->ic_non_erp_count);
    EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_USEPROT);
    ieee80211_node_leave(ni);
    ieee80211_node_unref(ni);

    ap->iv_bsschan = ieee80211_chan_lookup_ieee_mode(ic(), 36, IEEE80211_MODE_11A);   // not 11g
    ieee80211_node* a = station(2);
    ASSERT_EQ(0, ieee80211_node_assoc_join(a));
    EXPECT_EQ(0, ic()->ic_non_erp_count);
    ieee80211_node_leave(a);
    ieee80211_node_unref(a);
}

TEST_F(NodeAssoc, ProtectionStaysUntilTheLastNonErpStationLeaves)
{
    // The same two stations come and go on a radio without and then with the short preamble and
    // short slot capabilities. Each join sends slot time 0. The last leave sends 1 only in the
    // second pass, giving {0, 0} and then {0, 0, 1}; in the first pass long slot time and the
    // Barker preamble remain.
    for (uint32_t caps : {0u, (uint32_t)(IEEE80211_C_SHPREAMBLE | IEEE80211_C_SHSLOT)}) {
        ic()->ic_caps = (ic()->ic_caps & ~(uint32_t)(IEEE80211_C_SHPREAMBLE | IEEE80211_C_SHSLOT)) | caps;
        umac_services().shortslot.clear();
        ieee80211_node* a = station(1);
        ieee80211_node* b = station(2);
        ASSERT_EQ(0, ieee80211_node_assoc_join(a));
        ASSERT_EQ(0, ieee80211_node_assoc_join(b));
        EXPECT_EQ(2, ic()->ic_non_erp_count);
        // A stale non-HT neighbour shows when the protection expiry runs.
        ieee80211_ic_nonht_ap_set(ic());
        // The time is put 20 seconds back after the neighbour is marked, so the mark counts as
        // outdated as soon as the expiry runs. The arithmetic is modulo 2^32, so a clock below
        // 20000 ms wraps around instead of going negative.
        ic()->ic_last_nonht_ms = (uint32_t)os_get_timestamp_ms() - 20000;
        ieee80211_node_leave(a);
        EXPECT_EQ(1, ic()->ic_non_erp_count);
        EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_USEBARKER);
        EXPECT_TRUE(ieee80211_ic_nonht_ap_present(ic())) << "no expiry while a non-ERP station stays";
        ieee80211_node_leave(b);
        EXPECT_EQ(0, ic()->ic_non_erp_count);
        EXPECT_TRUE(ieee80211_ic_nonht_ap_absent(ic())) << "the last one's departure runs the expiry";
        bool short_back = caps != 0;
        EXPECT_EQ(short_back, (ic()->ic_flags & IEEE80211_F_SHPREAMBLE) != 0) << caps;
        EXPECT_EQ(!short_back, (ic()->ic_flags & IEEE80211_F_USEBARKER) != 0) << caps;
        const std::vector<int> slots = short_back ? std::vector<int>{0, 0, 1} : std::vector<int>{0, 0};
        EXPECT_EQ(slots, umac_services().shortslot) << caps;
        ieee80211_node_unref(a);
        ieee80211_node_unref(b);
        // The first pass ends with the Barker flag on and the second with the short preamble flag
        // on. Clearing both gives each pass the same start.
        ic()->ic_flags &= ~(uint32_t)(IEEE80211_F_USEBARKER | IEEE80211_F_SHPREAMBLE);
    }
}

TEST_F(NodeAssoc, LeaveNeverTakesCountsBelowZero)
{
    ieee80211_node* ni = station(1);
    ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
    // Zeroing the counts by hand while the station is still associated makes the leave start from
    // 0, where each count has to stay.
    ap->iv_sta_assoc = 0;
    ic()->ic_long_slot_count = 0;
    ic()->ic_non_erp_count = 0;
    ieee80211_node_leave(ni);
    EXPECT_EQ(0, ap->iv_sta_assoc);
    EXPECT_EQ(0, ic()->ic_long_slot_count);
    EXPECT_EQ(0, ic()->ic_non_erp_count);
    ieee80211_node_unref(ni);

    ieee80211_node* amp = station(2);
    ASSERT_EQ(0, ieee80211_node_assoc_join(amp));
    // The flag is set after the join, so the join still counted the station (0 to 1) while the
    // leave skips the decrement, and the count stays at 1.
    amp->ni_flags |= IEEE80211_NODE_BTAMP;   // not counted as an associated station
    ieee80211_node_leave(amp);
    EXPECT_EQ(1, ap->iv_sta_assoc);
    ieee80211_node_unref(amp);
}

// ---- temporary nodes --------------------------------------------------------------------

TEST_F(NodeAssoc, TemporaryNodeHoldsTheBssNodeAndStaysOutOfTheTable)
{
    // Distinctive values on the BSS node and the radio show that the temporary node takes its
    // BSSID and transmit power from them.
    ap->iv_bss->ni_bssid[5] = 0x99;
    ic()->ic_txpower = 31;
    // These three values are taken before the allocation. Dropping the only reference to the
    // temporary node must bring back the node count, the BSS node's reference count and the memory
    // in use.
    uint32_t nodes = ap->iv_node_count;
    int32_t bss_refs = ap->iv_bss->ni_refcnt;
    size_t before = plat::outstanding_allocations();
    ieee80211_node* tmp = ieee80211_node_alloc_temp(ap, mac(7).b);
    ASSERT_NE(nullptr, tmp);
    EXPECT_EQ((uint32_t)IEEE80211_NODE_TEMP, tmp->ni_flags);
    EXPECT_EQ(1, tmp->ni_refcnt);
    EXPECT_EQ(nullptr, tmp->ni_table);
    EXPECT_EQ(ap->iv_bss, tmp->ni_bss_node);
    EXPECT_EQ(bss_refs + 1, ap->iv_bss->ni_refcnt);
    EXPECT_EQ(0x99, tmp->ni_bssid[5]);
    EXPECT_EQ(31, tmp->ni_txpower);
    EXPECT_EQ(0x7FFF, tmp->ni_maker_defkey);
    EXPECT_EQ(ap->iv_bsschan, tmp->ni_chan);
    EXPECT_EQ(nodes + 1, ap->iv_node_count);
    EXPECT_EQ(nullptr, ieee80211_node_lookup(&ic()->ic_sta, mac(7).b));
    EXPECT_EQ(0, tmp->ni_saveq.nsq_data.nsq_maxlen) << "a temporary node has no power-save queues";
    ieee80211_node_unref(tmp);
    EXPECT_EQ(nodes, ap->iv_node_count);
    EXPECT_EQ(bss_refs, ap->iv_bss->ni_refcnt);
    EXPECT_EQ(before, plat::outstanding_allocations());

    // The next allocation fails, which yields null and is counted once. The injection is cleared
    // before the deleted vap is tried, so that the second refusal comes from the deleted mark
    // alone.
    plat::fail_nth_allocation(1);
    EXPECT_EQ(nullptr, ieee80211_node_alloc_temp(ap, mac(8).b));
    plat::clear_failure_injection();
    EXPECT_EQ(1u, ap->iv_counters.is_node_alloc_fail);
    ieee80211_vap_set_deleted(ap);
    EXPECT_EQ(nullptr, ieee80211_node_alloc_temp(ap, mac(8).b));
    ieee80211_vap_clear_deleted(ap);
}

// ---- inactivity -------------------------------------------------------------------------

struct Departures {
    // The two vectors run in parallel: entry i of both belongs to the same indication.
    std::vector<uint8_t> last_bytes;
    std::vector<uint16_t> reasons;
};

const ieee80211_mlme_handler_table* departure_table()
{
    // Static, so that the returned pointer stays valid, and zero-initialised, so that the other
    // handlers are null. The context passed to the handler is the Departures object the test
    // registered, which must outlive the sweeps that report to it.
    static ieee80211_mlme_handler_table t{};
    t.mlme_deauth_indication = [](void* ctx, const uint8_t* m, uint16_t reason) {
        static_cast<Departures*>(ctx)->last_bytes.push_back(m[5]);
        static_cast<Departures*>(ctx)->reasons.push_back(reason);
    };
    return &t;
}

TEST_F(NodeAssoc, SilentNewNodeGoesInTheSecondSweep)
{
    Departures dep;
    ASSERT_EQ(0, ieee80211_vap_register_mlme_events(ap, &dep, departure_table()));
    ieee80211_node* ni = station(1);
    // From here the table alone keeps the node alive. It may still be read after the first sweep,
    // but the second one removes it, hence the lookup by address there.
    ieee80211_node_unref(ni);
    ieee80211_timeout_stations(&ic()->ic_sta);
    ASSERT_NE(nullptr, ni->ni_table);
    // One sweep takes one off the count. The 1 left here reaches 0 in the next sweep, and the node
    // goes with reason 2 and without having been probed.
    EXPECT_EQ(1, ni->ni_inact);
    ieee80211_timeout_stations(&ic()->ic_sta);
    EXPECT_EQ(nullptr, ieee80211_node_lookup(&ic()->ic_sta, mac(1).b));
    EXPECT_EQ(1u, ap->iv_counters.is_node_timeout);
    EXPECT_EQ((std::vector<uint8_t>{1}), dep.last_bytes);
    EXPECT_EQ((std::vector<uint16_t>{2}), dep.reasons);
    EXPECT_TRUE(umac_services().nulldata.empty());
}

TEST_F(NodeAssoc, AuthorizedStationIsProbedFromSweep14AndRemovedIn20)
{
    kel_fake::install_os_port(ap);   // sees the aged frame's completion
    ieee80211_node* ni = station(1);
    ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
    ieee80211_node_set_authorized(ni);
    ni->ni_inact = ni->ni_inact_reload;   // 20: just heard from
    wbuf held{};
    ieee80211_node_saveq_queue(ni, &held, 1);   // 15 s to live
    ieee80211_node_unref(ni);
    std::vector<int> probed;
    std::vector<int> aged_out;
    // After sweep n the count is 20 - n. Probes go out while it is 6 down to 1, which is sweeps 14
    // to 19. In sweep 20 it reaches 0 and the station is deauthenticated and removed.
    for (int sweep = 1; sweep <= 20; sweep++) {
        // Comparing the sizes before and after a sweep ties each probe and each completed frame to
        // the sweep that caused it.
        size_t before = umac_services().nulldata.size();
        size_t completed = kel_fake::frames().completions.size();
        ieee80211_timeout_stations(&ic()->ic_sta);
        if (umac_services().nulldata.size() > before)
            probed.push_back(sweep);
        if (kel_fake::frames().completions.size() > completed)
            aged_out.push_back(sweep);
        if (sweep < 20) {
            ASSERT_TRUE(deauths().empty()) << sweep;
        }
    }
    EXPECT_EQ((std::vector<int>{2}), aged_out) << "its power-save queues aged meanwhile";
    EXPECT_EQ((std::vector<int>{14, 15, 16, 17, 18, 19}), probed);
    const auto sent = deauths();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(1, sent[0].first[5]);
    EXPECT_EQ(2, sent[0].second);
    EXPECT_EQ(nullptr, ieee80211_node_lookup(&ic()->ic_sta, mac(1).b));
}

// A walk that starts over must pass by stations already counted in this sweep, or they would lose
// more than one: both go from 7 to 6. The BSS node is counted again in each walk and goes 10, 9,
// 8, 7.
TEST_F(NodeAssoc, SweepDecrementsEachNodeOnceAndTheBssNodeEveryWalk)
{
    give_bss_node(ap);   // a BSS node in the table
    ieee80211_node* bss = ap->iv_bss;
    bss->ni_inact = 10;
    ieee80211_node* a = station(1);
    ieee80211_node* b = station(2);
    for (ieee80211_node* n : {a, b}) {
        ASSERT_EQ(0, ieee80211_node_assoc_join(n));
        n->ni_inact = 7;   // the next sweep probes both
    }
    ieee80211_timeout_stations(&ic()->ic_sta);
    EXPECT_EQ(6, a->ni_inact);
    EXPECT_EQ(6, b->ni_inact);
    EXPECT_EQ(2u, umac_services().nulldata.size());
    EXPECT_EQ(7, bss->ni_inact);   // three walks: start, after each probe
    EXPECT_NE(nullptr, bss->ni_table);
    for (ieee80211_node* n : {a, b}) {
        ieee80211_node_leave(n);
        ieee80211_node_unref(n);
    }
}

TEST_F(NodeAssoc, StationAndIbssPeersSimplyLeave)
{
    ieee80211_vap* ibss = create_vap(IEEE80211_M_IBSS);
    Departures dep;
    ieee80211_vap_register_mlme_events(ibss, &dep, departure_table());
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, ibss, mac(5).b);
    // A count of 1 makes the first sweep the last one for this peer. It is counted as timed out,
    // but no deauthentication indication reaches the registered handler.
    ni->ni_inact = 1;
    ieee80211_node_unref(ni);
    ieee80211_timeout_stations(&ic()->ic_sta);
    EXPECT_EQ(nullptr, ieee80211_node_lookup(&ic()->ic_sta, mac(5).b));
    EXPECT_TRUE(dep.last_bytes.empty());
    EXPECT_EQ(1u, ibss->iv_counters.is_node_timeout);
}

}  // namespace
}  // namespace umac_test
