// Nodes and the node table: creation and release, lookups, iteration,
// removal while others hold references, and the wlan_node_ accessors.
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_ie.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"

namespace umac_test {
namespace {

struct Mac {
    uint8_t b[6];
};

// Builds unicast, locally administered addresses: in 0x02 the group bit (0x01) is clear and the
// local bit (0x02) is set. Tests pass their own number as a, so addresses differ between tests,
// and last tells nodes of one test apart. The last byte also picks the hash bucket.
Mac mac(uint8_t a, uint8_t last)
{
    return Mac{{0x02, 0x00, 0x00, 0x00, a, last}};
}

// Starts each test with an attached radio and one access-point vap, ap, that already has a BSS
// node. That node is in the table too, so table_size() starts at 1 and a walk of the list meets it
// before any station.
class NodeTable : public UmacTest {
protected:
    // The base set-up and attach() must come first, because creating the vap and its BSS node
    // needs the radio that ic() returns.
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        ap = create_vap(IEEE80211_M_HOSTAP);
        give_bss_node(ap);
    }
    // The node comes back with two references, the table's and the caller's. The caller must unref
    // once; after that the node lives on in the table until it leaves or the table is reset. The
    // null check is an EXPECT because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    ieee80211_node* add(ieee80211_vap* vap, const Mac& m)
    {
        ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, vap, m.b);
        EXPECT_NE(nullptr, ni);
        return ni;
    }
    // Counts along the linked list, not through the hash buckets, so the result is independent of
    // what a lookup by address finds.
    size_t table_size()
    {
        size_t n = 0;
        for (ieee80211_node* ni = ic()->ic_sta.st_nodes.tqh_first; ni; ni = ni->ni_list.tqe_next)
            n++;
        return n;
    }
    ieee80211_vap* ap = nullptr;
};

TEST_F(NodeTable, NewNodeHasTwoReferencesAndLeavingReleasesIt)
{
    plat::quiesce();   // deferred notices of earlier releases
    size_t before = plat::outstanding_allocations();
    ieee80211_node* ni = add(ap, mac(1, 1));
    EXPECT_EQ(2, ni->ni_refcnt);
    EXPECT_EQ(&ic()->ic_sta, ni->ni_table);
    EXPECT_EQ(ap->iv_bss, ni->ni_bss_node);
    EXPECT_GT(plat::outstanding_allocations(), before);

    // A matched addref and unref must leave the count where it was, at 2.
    ieee80211_node_addref(ni);
    ieee80211_node_unref(ni);
    EXPECT_EQ(2, ni->ni_refcnt);

    ieee80211_node_unref(ni);   // the caller's: still in the table
    EXPECT_EQ(1, ni->ni_refcnt);
    // The lookup takes a reference of its own, which brings the count back from 1 to 2. That is
    // what keeps found valid after the leave below drops the table's reference.
    ieee80211_node* found = ieee80211_node_lookup(&ic()->ic_sta, mac(1, 1).b);
    EXPECT_EQ(ni, found);

    EXPECT_EQ(1, ieee80211_sta_leave(found));   // removes; the lookup's reference remains
    EXPECT_EQ(nullptr, found->ni_table);
    // Leaving a second time returns 0 and must not drop another reference: one is left here, and
    // the unref below still needs it.
    EXPECT_EQ(0, ieee80211_sta_leave(found));
    ieee80211_node_unref(found);
    plat::quiesce();   // the node-freed notice runs from a work item
    EXPECT_EQ(before, plat::outstanding_allocations());
    EXPECT_EQ(nullptr, ieee80211_node_lookup(&ic()->ic_sta, mac(1, 1).b));
}

TEST_F(NodeTable, CreationDefaults)
{
    // The count is compared with its value before the add, since the vap's BSS node exists by
    // then.
    uint32_t nodes = ap->iv_node_count;
    ieee80211_node* ni = add(ap, mac(1, 2));
    EXPECT_EQ(0x7FFF, ni->ni_maker_defkey);
    EXPECT_EQ(IEEE80211_IBSS_NOT_JOINED, ni->ni_ibss_state);
    EXPECT_EQ(ic()->ic_intval, ni->ni_intval);
    EXPECT_EQ(ic()->ic_txpower, ni->ni_txpower);
    EXPECT_EQ(ap->iv_inact_init, ni->ni_inact);
    EXPECT_EQ(ap->iv_inact_init, ni->ni_inact_reload);
    EXPECT_EQ(IEEE80211_AUTHMODE_DEFAULT, ni->ni_rsn.rsn_authmodeset);
    EXPECT_EQ(IEEE80211_CIPHERSET_NONE, ni->ni_rsn.rsn_ucastcipherset);
    EXPECT_EQ(IEEE80211_CIPHERSET_NONE, ni->ni_rsn.rsn_mcastcipherset);
    // Samples the unicast key, the fallback key and one of the per-station keys. Each must start
    // with the null cipher, no key index and nothing valid, and with its private pointer set to
    // the vap.
    for (const ieee80211_crypto_key* k : {&ni->ni_ucastkey, &ni->ni_fallbackkey, &ni->ni_persta_keys[3]}) {
        EXPECT_EQ(&ieee80211_cipher_none, k->wk_cipher);
        EXPECT_EQ(IEEE80211_KEYIX_NONE, k->wk_keyix);
        EXPECT_EQ(0x03, k->wk_flags);
        EXPECT_EQ(0u, k->wk_valid);
        EXPECT_EQ(ap, k->wk_private);
    }
    for (int i = 0; i < IEEE80211_SEQ_SLOTS; i++) {
        EXPECT_EQ(0xFFFF, ni->ni_rxseqs[i]);
        EXPECT_EQ(0xFFFF, ni->ni_rxseqs_dup[i]);
    }
    EXPECT_EQ(ap->iv_bsschan, ni->ni_chan);
    // The node starts with the vap's operating rates for the PHY mode of its channel, so
    // iv_op_rates is indexed by the mode derived from ni_chan, which was itself taken from
    // iv_bsschan.
    EXPECT_EQ(0, memcmp(&ap->iv_op_rates[ieee80211_chan_phymode(ni->ni_chan)], &ni->ni_rates,
                        sizeof(ni->ni_rates)));
    EXPECT_EQ(nodes + 1, ap->iv_node_count);
    EXPECT_EQ(IEEE80211_PS_MAX_QUEUE, ni->ni_saveq.nsq_data.nsq_maxlen);   // power-save queues set up
    EXPECT_EQ(IEEE80211_PS_MAX_QUEUE, ni->ni_saveq.nsq_mgmt.nsq_maxlen);
    ieee80211_node_unref(ni);
}

TEST_F(NodeTable, ChannelWidthFollowsTheDesiredMode)
{
    // The cases sit on both edges of the range that gives width 1: 8 and 15 are just outside it, 9
    // and 14 just inside. Mode 0 gives width 0 as well.
    struct {
        uint32_t mode;
        uint32_t width;
    } cases[] = {{0, 0}, {8, 0}, {9, 1}, {14, 1}, {15, 0}};
    // Each pass needs a new address, because the earlier nodes stay in the table on the table's
    // reference; the five cases use last bytes 10 to 14.
    uint8_t last = 10;
    for (auto& c : cases) {
        ap->iv_des_mode = c.mode;
        ieee80211_node* ni = add(ap, mac(2, last++));
        EXPECT_EQ(c.width, ni->ni_chwidth) << c.mode;
        ieee80211_node_unref(ni);
    }
    ap->iv_des_mode = 0;
}

TEST_F(NodeTable, AnyChannelBssGivesTheNodeNoRates)
{
    // With the any-channel marker there is no definite PHY mode to pick a rate set by, so the new
    // node's set stays empty.
    ap->iv_bsschan = IEEE80211_CHAN_ANYC;
    ieee80211_node* ni = add(ap, mac(3, 3));
    EXPECT_EQ(IEEE80211_CHAN_ANYC, ni->ni_chan);
    EXPECT_EQ(0, ni->ni_rates.rs_nrates);
    // Negotiation on such a node has no rates of ours to offer.
    const uint8_t rates[] = {IEEE80211_ELEMID_RATES, 2, 0x82, 0x84};
    // Without the intersect flag the peer's element is taken as it is. It has length 2 and holds
    // 0x82 and 0x84, which are 1 and 2 Mbit/s with the basic-rate bit set, so two rates result.
    EXPECT_EQ(1, ieee80211_node_setup_rates(ni, rates, nullptr, 0));
    EXPECT_EQ(2, ni->ni_rates.rs_nrates);
    // With IEEE80211_F_DOXSECT the peer's rates are cut down to those the node's own side has too.
    // That set is empty here, so nothing remains, yet the call still returns 1.
    EXPECT_EQ(1, ieee80211_node_setup_rates(ni, rates, nullptr, IEEE80211_F_DOXSECT));
    EXPECT_EQ(0, ni->ni_rates.rs_nrates);
    // The body of an HT capabilities element is 26 bytes: two of capability info, one of A-MPDU
    // parameters, then the MCS map. The 0xff in byte 3 therefore announces MCS 0 to 7, and the
    // intersection must still leave none.
    const uint8_t htcap[26] = {0, 0, 0, 0xff};
    EXPECT_EQ(1, ieee80211_node_setup_ht_rates(ni, htcap, sizeof(htcap), IEEE80211_F_DOXSECT));
    EXPECT_EQ(0, ni->ni_htrates.rs_nrates);
    ieee80211_node_unref(ni);
}

TEST_F(NodeTable, AllocationFailureCountsAndReturnsNull)
{
    // Makes the next allocation fail, which is the one for the node. The caller must get null and
    // the vap's failure counter must go up by one.
    plat::fail_nth_allocation(1);
    EXPECT_EQ(nullptr, ieee80211_alloc_node(&ic()->ic_sta, ap, mac(4, 4).b));
    EXPECT_EQ(1u, ap->iv_counters.is_node_alloc_fail);
    plat::clear_failure_injection();
}

// Allocation for a vap marked deleted returns null and must undo what it did: the allocation count
// returns to its earlier value and a lookup of the address finds nothing.
TEST_F(NodeTable, NodeForADeletedVapIsRemovedAgain)
{
    ieee80211_vap_set_deleted(ap);
    plat::quiesce();   // deferred notices of earlier releases
    size_t before = plat::outstanding_allocations();
    EXPECT_EQ(nullptr, ieee80211_alloc_node(&ic()->ic_sta, ap, mac(5, 5).b));
    plat::quiesce();   // the node-freed notice runs from a work item
    EXPECT_EQ(before, plat::outstanding_allocations());
    EXPECT_EQ(nullptr, ieee80211_node_lookup(&ic()->ic_sta, mac(5, 5).b));
    ieee80211_vap_clear_deleted(ap);
}

TEST_F(NodeTable, TwoAddressesInOneBucketAreBothFound)
{
    // The bucket is the low five bits of the last address byte: 0x05 gives 5, and 0x25 (37) less
    // 32 gives 5 too. The fifth byte differs, 6 against 7, so a lookup has to compare the full
    // address to tell the two apart.
    Mac a = mac(6, 0x05);
    Mac b = mac(7, 0x25);   // 0x25 & 0x1F == 0x05
    ieee80211_node* na = add(ap, a);
    ieee80211_node* nb = add(ap, b);
    EXPECT_EQ(ic()->ic_sta.st_hash[5], nb);   // newest at the bucket head
    ieee80211_node* fa = ieee80211_node_lookup(&ic()->ic_sta, a.b);
    ieee80211_node* fb = ieee80211_node_lookup(&ic()->ic_sta, b.b);
    EXPECT_EQ(na, fa);
    EXPECT_EQ(nb, fb);
    // Takes out the node at the head of the bucket while fb and nb still hold it. The lookup after
    // it shows that the rest of the chain stays reachable.
    ieee80211_sta_leave(nb);
    EXPECT_EQ(na, ieee80211_node_lookup(&ic()->ic_sta, a.b));
    ieee80211_node_unref(na);   // the lookup's
    // fa is the same node as na, and fb the same as nb; each name stands for one reference to give
    // back. na stays in the table afterwards, while nb has already left it and goes with its last
    // unref.
    for (ieee80211_node* n : {fa, fb, na, nb})
        ieee80211_node_unref(n);
}

// One received frame type: fc0 is the first frame-control byte, with the type in bits 2-3 and the
// subtype in bits 4-7. by_addr2 says whether the node is looked up by address 2 (offset 10) or by
// address 1 (offset 4).
struct RxKeyCase {
    const char* desc;
    uint8_t fc0;
    bool by_addr2;
};

// gtest finds this overload by argument type and prints the description for a parameter instead of
// its raw bytes.
void PrintTo(const RxKeyCase& c, std::ostream* os)
{
    *os << c.desc;
}

// ACK and CTS frames carry no address 2, so only address 1 can be the key there. RTS and block ack
// are expected on address 1 as well, while PS-Poll and block ack request go by address 2.
const RxKeyCase kRxKeyCases[] = {
    {"data", 0x08, true},
    {"management", 0x80, true},
    {"block ack request", 0x84, true},
    {"PS-Poll", 0xa4, true},
    {"block ack", 0x94, false},
    {"RTS", 0xb4, false},
    {"CTS", 0xc4, false},
    {"ACK", 0xd4, false},
};

class NodeRxLookup : public NodeTable, public ::testing::WithParamInterface<RxKeyCase> {};

TEST_P(NodeRxLookup, KeysByTheRightAddress)
{
    const RxKeyCase& c = GetParam();
    Mac a1 = mac(8, 1), a2 = mac(8, 2);
    // Both addresses get a node, so looking up by the wrong one returns the other node and not
    // just null.
    ieee80211_node* n1 = add(ap, a1);
    ieee80211_node* n2 = add(ap, a2);
    // 24 bytes is the length of a three-address 802.11 header. The short control frames use the
    // same buffer, with address 2 filled in even where the frame type has none, so the choice must
    // come from fc0.
    uint8_t frame[24] = {};
    frame[0] = c.fc0;
    memcpy(frame + 4, a1.b, 6);
    memcpy(frame + 10, a2.b, 6);
    ieee80211_node* found = ieee80211_node_lookup_rx(ic(), frame);
    EXPECT_EQ(c.by_addr2 ? n2 : n1, found) << c.desc;
    ieee80211_node_unref(found);
    for (ieee80211_node* n : {n1, n2})
        ieee80211_node_unref(n);
}

INSTANTIATE_TEST_SUITE_P(Frames, NodeRxLookup, ::testing::ValuesIn(kRxKeyCases));

TEST_F(NodeTable, GroupFrameOnAnAccessPointWithoutStationsFindsNoNode)
{
    // The low bit of the first byte, 0x01, marks a group address. For such an address an access
    // point answers with its BSS node, but only when iv_sta_assoc is not zero; otherwise it counts
    // the frame in is_rx_nonode_mcast and returns null.
    Mac group = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};
    EXPECT_EQ(nullptr, ieee80211_node_for_rx(ap, group.b));
    EXPECT_EQ(1u, ap->iv_counters.is_rx_nonode_mcast);
    ap->iv_sta_assoc = 1;
    ieee80211_node* ni = ieee80211_node_for_rx(ap, group.b);
    EXPECT_EQ(ap->iv_bss, ni);
    ieee80211_node_unref(ni);
    ap->iv_sta_assoc = 0;

    // A unicast address depends on the table instead: null before its node is added, then the node
    // itself with a reference for the caller.
    Mac sta = mac(9, 9);
    EXPECT_EQ(nullptr, ieee80211_node_for_rx(ap, sta.b));
    ieee80211_node* n = add(ap, sta);
    ni = ieee80211_node_for_rx(ap, sta.b);
    EXPECT_EQ(n, ni);
    ieee80211_node_unref(ni);
    ieee80211_node_unref(n);
}

TEST_F(NodeTable, StationHandsOnlyItsBssFramesToTheBssNode)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    Mac bssid = mac(10, 1);
    ieee80211_node* bss = ieee80211_alloc_node(&ic()->ic_sta, sta, bssid.b);
    // The vap takes over the reference that the allocation gave the caller, so bss isn't unref'd
    // in this test. The count of 2 checked below is the table's reference plus the vap's.
    ieee80211_vap_set_bss_node(bss);
    ieee80211_node* ni = ieee80211_node_for_rx(sta, bssid.b);
    EXPECT_EQ(bss, ni);
    ieee80211_node_unref(ni);
    Mac stranger = mac(10, 2);
    EXPECT_EQ(nullptr, ieee80211_node_for_rx(sta, stranger.b));
    // The refused address must not have left a reference on the BSS node.
    EXPECT_EQ(2, bss->ni_refcnt);

    ieee80211_vap* nobss = create_vap(IEEE80211_M_STA);
    // Detaching takes the vap's BSS node away. bssid still has a node in the table, held for the
    // other station, so null here comes from nobss having no BSS node and not from a failed
    // address match.
    ieee80211_node_vap_detach(nobss);
    EXPECT_EQ(nullptr, ieee80211_node_for_rx(nobss, bssid.b));
}

TEST_F(NodeTable, IteratingTwoHundredNodesCallsBackFor128)
{
    std::vector<ieee80211_node*> nodes;
    for (int i = 0; i < 200; i++) {
        // i stays below 200, so i >> 8 is 0 and the fifth byte is 0x40 for the whole loop; the
        // last byte alone, 0 to 199, makes the addresses distinct.
        ieee80211_node* ni = add(ap, mac((uint8_t)(i >> 8 | 0x40), (uint8_t)i));
        // Association ids 1 to 200, with the two top bits set as 802.11 carries them. A nonzero id
        // is what makes this iteration count a station.
        ni->ni_associd = (uint16_t)(0xC000 | (i + 1));
        nodes.push_back(ni);
    }
    // The callback is a plain function pointer, so its lambda can't capture anything and the
    // counter travels through arg. The return value counts the 200 matching nodes, while the
    // callback runs for no more than 128 of them.
    int calls = 0;
    uint32_t count = ieee80211_vap_for_each_node(ap, [](void* arg, ieee80211_node*) { ++*(int*)arg; }, &calls);
    EXPECT_EQ(200u, count);
    EXPECT_EQ(128, calls);
    for (ieee80211_node* ni : nodes) {
        // The references taken for the walk must be given back for the whole set, including the 72
        // nodes the callback never saw.
        EXPECT_EQ(2, ni->ni_refcnt);
        // The id was written straight into the node and never allocated, so it is zeroed before a
        // later cleanup could clear a bit for it in the vap's id bitmap.
        ni->ni_associd = 0;
        ieee80211_node_unref(ni);
    }
}

TEST_F(NodeTable, IterationKindsFilterByAssociation)
{
    ieee80211_node* assoc = add(ap, mac(11, 1));
    ieee80211_node* unassoc = add(ap, mac(11, 2));
    assoc->ni_associd = 0xC001;
    // foreign carries an association id like assoc but belongs to another vap, so it shows that
    // the walk filters by vap as well as by association.
    ieee80211_vap* other = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* foreign = add(other, mac(11, 3));
    foreign->ni_associd = 0xC002;

    auto collect = [](void* arg, ieee80211_node* ni) { static_cast<std::vector<ieee80211_node*>*>(arg)->push_back(ni); };
    std::vector<ieee80211_node*> seen;
    EXPECT_EQ(1u, ieee80211_vap_iterate_nodes(ap, collect, &seen, IEEE80211_NODE_ITER_ASSOC));
    EXPECT_EQ((std::vector<ieee80211_node*>{assoc}), seen);
    seen.clear();
    // The BSS node of ap isn't associated either, yet it must not show up among the unassociated
    // nodes.
    EXPECT_EQ(1u, ieee80211_vap_iterate_nodes(ap, collect, &seen, IEEE80211_NODE_ITER_UNASSOC));
    EXPECT_EQ((std::vector<ieee80211_node*>{unassoc}), seen);
    seen.clear();
    EXPECT_EQ(2u, ieee80211_vap_for_each_node_mode3(ap, collect, &seen));   // not the BSS node
    // Kind 0 selects nothing on an access point, whereas on the station below it selects the BSS
    // node. A null callback is accepted; the call then just returns the count.
    EXPECT_EQ(0u, ieee80211_vap_iterate_nodes(ap, nullptr, nullptr, 0));

    // On a station every node of the vap counts, its BSS node too.
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    give_bss_node(sta);
    seen.clear();
    EXPECT_EQ(1u, ieee80211_vap_iterate_nodes(sta, collect, &seen, 0));
    EXPECT_EQ((std::vector<ieee80211_node*>{sta->iv_bss}), seen);

    // In an IBSS the join state tells association.
    ieee80211_vap* ibss = create_vap(IEEE80211_M_IBSS);
    give_bss_node(ibss);
    ieee80211_node* peer = add(ibss, mac(11, 4));
    // A new node starts as IEEE80211_IBSS_NOT_JOINED, so neither the peer nor the BSS node counts
    // until ni_ibss_state is set. No association id is involved here.
    EXPECT_EQ(0u, ieee80211_vap_for_each_node(ibss, nullptr, nullptr));
    peer->ni_ibss_state = IEEE80211_IBSS_JOINED;
    EXPECT_EQ(1u, ieee80211_vap_for_each_node(ibss, nullptr, nullptr));

    assoc->ni_associd = 0;
    foreign->ni_associd = 0;
    for (ieee80211_node* n : {assoc, unassoc, foreign, peer})
        ieee80211_node_unref(n);
}

TEST_F(NodeTable, ForEachNodeWalksTheWholeTableInListOrder)
{
    ieee80211_node* a = add(ap, mac(12, 1));
    ieee80211_node* b = add(ap, mac(12, 2));
    std::vector<ieee80211_node*> seen;
    // Unlike the per-vap walks on an access point, this one includes the BSS node. The counts are
    // checked inside the callback because the walk's own reference exists only for that time.
    ieee80211_for_each_node(ic(), [](void* arg, ieee80211_node* ni) {
        static_cast<std::vector<ieee80211_node*>*>(arg)->push_back(ni);
        // table, walk, and the caller's; the BSS node: table, walk, vap, two peers
        EXPECT_EQ(ni == ni->ni_bss_node ? 5 : 3, ni->ni_refcnt);
    }, &seen);
    EXPECT_EQ((std::vector<ieee80211_node*>{ap->iv_bss, a, b}), seen);
    ieee80211_node_unref(a);
    ieee80211_node_unref(b);
}

TEST_F(NodeTable, ResetRemovesOnlyTheVapsNodes)
{
    ieee80211_vap* other = create_vap(IEEE80211_M_HOSTAP);
    give_bss_node(other);
    ieee80211_node* mine = add(ap, mac(13, 1));
    ieee80211_node* theirs = add(other, mac(13, 2));
    // With the callers' references gone the table holds the last one, so the reset really frees
    // mine, while theirs has to survive on the table's reference.
    ieee80211_node_unref(mine);
    ieee80211_node_unref(theirs);
    size_t before = table_size();
    ieee80211_node_table_reset(&ic()->ic_sta, ap);
    EXPECT_EQ(before - 2, table_size());   // ap's BSS node and its station
    EXPECT_EQ(nullptr, ieee80211_node_lookup(&ic()->ic_sta, mac(13, 1).b));
    ieee80211_node* still = ieee80211_node_lookup(&ic()->ic_sta, mac(13, 2).b);
    EXPECT_EQ(theirs, still);
    ieee80211_node_unref(still);
    // The BSS node has left the table but can still be read, because iv_bss holds a reference of
    // its own.
    EXPECT_EQ(nullptr, ap->iv_bss->ni_table);
}

// While the reset has the lock down to release a node, another path removes
// and releases the node that followed it.
struct ResetRace {
    ieee80211_node* victim;   // the node whose release triggers the removal
    ieee80211_node* next;     // removed meanwhile
    void (*saved_detach)(ieee80211_node*);
    bool fired;
};
// The detach hook receives just the node, so the race's state has to be reached through a global.
ResetRace* g_race;

// Stands in for the radio's detach hook, which runs at a node's final release. When the victim
// goes, it takes the next node out of the table and then lets the saved hook do the real work. If
// that inner unref is the last one, this function is entered again for next, which isn't the
// victim and so goes straight to the saved hook.
void racing_detach(ieee80211_node* ni)
{
    ResetRace* r = g_race;
    if (ni == r->victim && !r->fired) {
        r->fired = true;
        // The extra reference keeps n valid across the leave, which drops the table's reference;
        // the unref then gives it up.
        ieee80211_node* n = ieee80211_node_addref(r->next);
        ieee80211_sta_leave(n);
        ieee80211_node_unref(n);
    }
    r->saved_detach(ni);
}

TEST_F(NodeTable, ResetContinuesSafelyWhenTheNextNodeIsRemovedMeanwhile)
{
    // The list is the BSS node, a, b, c. Releasing a makes the hook remove b, so the reset must
    // neither touch b after it is freed nor stop before reaching c.
    ieee80211_node* a = add(ap, mac(14, 1));
    ieee80211_node* b = add(ap, mac(14, 2));
    ieee80211_node* c = add(ap, mac(14, 3));
    // Leaves the table's reference as the last one, so that the reset itself triggers the final
    // release and with it the hook.
    for (ieee80211_node* n : {a, b, c})
        ieee80211_node_unref(n);
    ResetRace race = {a, b, ic()->ic_node_detach, false};
    g_race = &race;
    ic()->ic_node_detach = racing_detach;

    plat::quiesce();   // deferred notices of earlier releases
    size_t before = plat::outstanding_allocations();
    ieee80211_node_table_reset(&ic()->ic_sta, ap);
    // The saved hook goes back before race leaves scope, since g_race points at this local and
    // later releases would read it.
    ic()->ic_node_detach = race.saved_detach;
    EXPECT_TRUE(race.fired);
    EXPECT_EQ(0u, table_size());
    // a, b and c are gone; the BSS node lives on through the vap's reference.
    plat::quiesce();   // the node-freed notice runs from a work item
    EXPECT_EQ(before - 3, plat::outstanding_allocations());
    EXPECT_EQ(1, ap->iv_bss->ni_refcnt);
}

TEST_F(NodeTable, ClonedNodeHoldsTheBssNodeAndCopiesItsParameters)
{
    ieee80211_node* bss = ap->iv_bss;
    // Gives the BSS node recognisable values after its creation, so that finding them in the clone
    // shows they were copied from it.
    bss->ni_authmode = 3;
    bss->ni_txpower = 42;
    bss->ni_rsn.rsn_keymgmtset = 0x1234;
    bss->ni_bssid[5] = 0x77;
    ieee80211_node* ni = ieee80211_node_clone_bss(ap, mac(15, 1).b);
    ASSERT_NE(nullptr, ni);
    EXPECT_EQ(bss, ni->ni_bss_node);
    // Up from 2, the table's and the vap's, to 3: the clone keeps its BSS node alive.
    EXPECT_EQ(3, bss->ni_refcnt);
    EXPECT_EQ(3, ni->ni_authmode);
    EXPECT_EQ(42, ni->ni_txpower);
    EXPECT_EQ(0x1234u, ni->ni_rsn.rsn_keymgmtset);
    EXPECT_EQ(0x77, ni->ni_bssid[5]);
    ieee80211_sta_leave(ni);
    ieee80211_node_unref(ni);
    EXPECT_EQ(2, bss->ni_refcnt);   // the clone's hold is given back
}

TEST_F(NodeTable, NodeWithoutBssNodeIsStillReleased)
{
    ieee80211_vap* lone = create_vap(IEEE80211_M_HOSTAP);
    // Takes away the vap's BSS node, so the clone below has nothing to copy from or to refer to.
    ieee80211_node_vap_detach(lone);
    plat::quiesce();   // its BSS node's freed notice
    plat::quiesce();   // deferred notices of earlier releases
    size_t before = plat::outstanding_allocations();
    ieee80211_node* ni = ieee80211_node_clone_bss(lone, mac(16, 1).b);
    ASSERT_NE(nullptr, ni);
    // A counted reference to itself would keep the node from ever reaching zero, so the
    // self-pointer is left uncounted.
    EXPECT_EQ(ni, ni->ni_bss_node);   // stands for the vap's BSS, no reference
    // Clearing the pointer makes the release meet a null BSS node. It must still free the node and
    // take it off the vap's node count.
    ni->ni_bss_node = nullptr;
    EXPECT_EQ(1u, lone->iv_node_count);
    ieee80211_sta_leave(ni);
    ieee80211_node_unref(ni);
    EXPECT_EQ(before, plat::outstanding_allocations());
    EXPECT_EQ(0u, lone->iv_node_count);
}

TEST_F(NodeTable, NodeWithoutVapIsStillReleased)
{
    plat::quiesce();   // deferred notices of earlier releases
    size_t before = plat::outstanding_allocations();
    // Calls the radio's attach hook directly, bypassing ieee80211_alloc_node. The node therefore
    // has no vap, is in no table and starts with a count of 0; the addref below gives it its
    // single reference.
    ieee80211_node* ni = ic()->ic_node_attach(&ic()->ic_sta, nullptr, 0);
    ASSERT_NE(nullptr, ni);
    // The release finds the radio and its detach hook through ni_ic, so the pointer must be set
    // before the last unref.
    ni->ni_ic = ic();
    ieee80211_node_addref(ni);
    ieee80211_node_reclaim(&ic()->ic_sta, ni);   // not in a table: nothing
    ieee80211_node_reclaim(&ic()->ic_sta, nullptr);
    EXPECT_EQ(1, ni->ni_refcnt);
    ieee80211_node_unref(ni);
    EXPECT_EQ(before, plat::outstanding_allocations());
}

TEST_F(NodeTable, ReleaseFreesOwnedBuffersClearsTheAidAndPostsNodeFreedForTheBssNode)
{
    // Four words make a bitmap of 128 ids. All bits are set so that the single one cleared by the
    // cleanup stands out.
    uint32_t aids[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    uint32_t* own = ap->iv_aid_bitmap;
    ap->iv_aid_bitmap = aids;
    ieee80211_node* ni = add(ap, mac(17, 1));
    kdl_mem_handle* mem = ieee80211_ic_mem(ic());
    ni->ni_challenge = (uint8_t*)OS_MALLOC(mem, 128, kdl_os_mem_zero_cb);
    ni->ni_wme_ie = (uint8_t*)OS_MALLOC(mem, 24, kdl_os_mem_zero_cb);
    CountedFrame frag;
    ni->ni_rxfrag = &frag.buf;   // released through its kind's free method
    // Id 37 lies in word 37 / 32 = 1 at bit 37 % 32 = 5, the one bit the check of aids[1] expects
    // to be cleared.
    ni->ni_associd = 0xC000 | 37;
    ni->ni_ucastkey.wk_valid = 1;
    plat::quiesce();   // deferred notices of earlier releases
    // Taken after the node and its two buffers were allocated, so the release must lower it by
    // exactly those 3. The fragment is a local object and is counted through CountedFrame::frees
    // instead.
    size_t before_release = plat::outstanding_allocations();

    // The cleanup runs on leaving, not at the final release, so its effects can be read while the
    // caller's reference still holds the node.
    ieee80211_sta_leave(ni);
    EXPECT_EQ(0, ni->ni_associd);   // the cleanup took the id back
    EXPECT_EQ(0xFFFFFFFFu & ~(1u << 5), aids[1]);
    EXPECT_EQ(0u, ni->ni_ucastkey.wk_valid);   // the cleanup deleted the installed key
    ieee80211_node_unref(ni);
    plat::quiesce();   // the node-freed notice runs from a work item
    EXPECT_EQ(before_release - 3, plat::outstanding_allocations());
    EXPECT_EQ(1, CountedFrame::frees);

    // The final release of a vap's own BSS node tells the vap state machine.
    ieee80211_node* bss = ap->iv_bss;
    // The local pointer takes over the vap's reference. Leaving drops the table's and the unref
    // below drops the last. iv_bss is already null by then, so the release can't recognise the
    // vap's BSS node by comparing with it.
    ap->iv_bss = nullptr;
    ieee80211_sta_leave(bss);
    kel_fake::umac_services().state_events.clear();
    ieee80211_node_unref(bss);
    plat::quiesce();   // the state machine hears of it from a work item
    ASSERT_EQ(1u, kel_fake::umac_services().state_events.size());
    EXPECT_EQ(ap, kel_fake::umac_services().state_events[0].first);
    EXPECT_EQ(IEEE80211_VAP_EVENT_NODE_FREED, kel_fake::umac_services().state_events[0].second);
    // The vap must get its own bitmap back before the local array goes out of scope.
    ap->iv_aid_bitmap = own;
}

TEST_F(NodeTable, AidsBeyondTheBitmapAreIgnored)
{
    uint32_t aids[5] = {0, 0, 0, 0, 0x5A5A5A5A};   // word 4 lies past a 128-id bitmap
    uint32_t* own = ap->iv_aid_bitmap;
    ap->iv_aid_bitmap = aids;
    ieee80211_node* ni = add(ap, mac(18, 1));
    ni->ni_associd = 0xC000 | 130;
    ieee80211_sta_leave(ni);
    ieee80211_node_unref(ni);
    EXPECT_EQ(0x5A5A5A5Au, aids[4]);
    ap->iv_aid_bitmap = own;
}

TEST_F(NodeTable, AuthorizationMovesTheInactivityReload)
{
    ieee80211_node* ni = add(ap, mac(19, 1));
    // 100 is above the reload value that authorization sets, so the running count comes down to 20
    // with it. Later 5 is below the unauthorized reload of 12 and stays as it is.
    ni->ni_inact = 100;
    ieee80211_node_set_authorized(ni);
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_AUTH);
    EXPECT_EQ(20, ni->ni_inact_reload);
    EXPECT_EQ(20, ni->ni_inact);
    ni->ni_inact = 5;
    ieee80211_node_unauthorize(ni);
    EXPECT_FALSE(ni->ni_flags & IEEE80211_NODE_AUTH);
    EXPECT_EQ(12, ni->ni_inact_reload);
    EXPECT_EQ(5, ni->ni_inact);
    ieee80211_node_unref(ni);
}

TEST_F(NodeTable, WlanNodeInterfaceByAddress)
{
    Mac m = mac(20, 1);
    ieee80211_node* ni = add(ap, m);
    uint32_t flags = 0;
    // Setting 0x5 and then clearing 0x1 leaves 0x4: both calls change just the bits they are given
    // and keep the others.
    EXPECT_EQ(0, wlan_node_set_ext_flags(ap, m.b, 0x5));
    EXPECT_EQ(0, wlan_node_clear_ext_flags(ap, m.b, 0x1));
    EXPECT_EQ(0, wlan_node_get_ext_flags(ap, m.b, &flags));
    EXPECT_EQ(0x4u, flags);
    // The first value is the one wlan_node_get_txparam returns; the second is stored in
    // ni_peer_value2.
    EXPECT_EQ(0, wlan_node_set_txparams(ap, m.b, 7, 9));
    EXPECT_EQ(7, wlan_node_get_txparam(ap, m.b));
    EXPECT_EQ(9, ni->ni_peer_value2);
    wlan_node_set_txpower(ap, 33, m.b);
    EXPECT_EQ(33, ni->ni_txpower);
    EXPECT_EQ(2, ni->ni_refcnt);   // every lookup given back

    // With no node for the address, the accessors that return a status all give the same code, and
    // wlan_node_get_txparam gives it in place of a value. wlan_node_set_txpower returns nothing,
    // so here it simply has to cope with the missing node.
    Mac absent = mac(20, 2);
    EXPECT_EQ(0x3FFFFFF3, wlan_node_set_ext_flags(ap, absent.b, 1));
    EXPECT_EQ(0x3FFFFFF3, wlan_node_clear_ext_flags(ap, absent.b, 1));
    EXPECT_EQ(0x3FFFFFF3, wlan_node_get_ext_flags(ap, absent.b, &flags));
    EXPECT_EQ(0x3FFFFFF3, wlan_node_set_txparams(ap, absent.b, 1, 1));
    EXPECT_EQ(0x3FFFFFF3, wlan_node_get_txparam(ap, absent.b));
    wlan_node_set_txpower(ap, 1, absent.b);

    // From here the accessors take the node itself, so there is no lookup and no reference to give
    // back.
    ni->ni_capinfo = 0x411;
    ni->ni_flags = IEEE80211_NODE_HT;
    EXPECT_EQ(0x411, wlan_node_get_capinfo(ni));
    EXPECT_EQ(1, wlan_node_has_cap(ni, IEEE80211_NODE_HT));
    EXPECT_EQ(0, wlan_node_has_cap(ni, IEEE80211_NODE_QOS));
    EXPECT_EQ(ni->ni_chan, wlan_node_get_chan(ni));
    ieee80211_node_unref(ni);
}

// The arguments of one call to the radio's RSSI hook, in the order the calls were made.
struct RssiCall {
    uint8_t chain;
    uint8_t flags;
};
std::vector<RssiCall> g_rssi_calls;

// Replaces the radio's RSSI hook and gives each chain its own value, so a result can be traced to
// its chain: -40 for chain 0xFF, and -50, -51 and -52 for chains 0, 1 and 2.
int8_t recording_rssi(ieee80211_node*, uint8_t chain, uint8_t flags)
{
    g_rssi_calls.push_back({chain, flags});
    return (int8_t)(chain == 0xFF ? -40 : -50 - chain);
}

TEST_F(NodeTable, RssiReportAsksEveryChainAndTheExtensionChannel)
{
    ieee80211_node* ni = add(ap, mac(21, 1));
    ic()->ic_tx_chainmask = 7;
    ic()->ic_rx_chainmask = 3;
    ic()->ic_get_noderssi = recording_rssi;
    // Type 0 reports the transmit chain mask, 7, and the others the receive mask, 3. The unknown
    // type 9 still succeeds, with code 0 and the receive mask.
    struct {
        int type;
        uint8_t code;
        int8_t mask;
    } cases[] = {{0, 0x02, 7}, {1, 0x01, 3}, {2, 0x08, 3}, {3, 0x10, 3}, {9, 0x00, 3}};
    for (auto& c : cases) {
        g_rssi_calls.clear();
        int8_t out[8] = {};
        EXPECT_EQ(0, wlan_node_get_rssi(ni, out, c.type));
        EXPECT_EQ(-40, out[0]);
        EXPECT_EQ(c.mask, out[1]);
        // The even entries hold chains 0, 2 and 1, in that order. Chain 2 is reported even when
        // the mask is 3 and doesn't include it.
        EXPECT_EQ(-50, out[2]);
        EXPECT_EQ(-52, out[4]);
        EXPECT_EQ(-51, out[6]);
        // One call for chain 0xFF comes first, and six more follow for the three chains. Flag 0x04
        // may be added to the type's code, but no other bit.
        ASSERT_EQ(7u, g_rssi_calls.size());
        EXPECT_EQ(0xFF, g_rssi_calls[0].chain);
        for (const RssiCall& call : g_rssi_calls)
            EXPECT_TRUE(call.flags == c.code || call.flags == (c.code | 0x04)) << c.type;
    }
    ic()->ic_get_noderssi = ieee80211_node_rssi_default;
    // The default hook returns the stored byte as a signed value: 0xC8 is 200 unsigned and -56 as
    // int8_t.
    ni->ni_rssi = 0xC8;
    EXPECT_EQ((int8_t)0xC8, ic()->ic_get_noderssi(ni, 0, 0));
    ieee80211_node_unref(ni);
}

TEST_F(NodeTable, SmallTests)
{
    ieee80211_node* ni = add(ap, mac(22, 1));
    // The node's flag alone isn't enough: the radio must have bit 0x2 in ic_caps_ext2 as well.
    ni->ni_flags |= IEEE80211_NODE_WEPTKIPAGGR;
    EXPECT_EQ(0, ieee80211_node_weptkip_aggr_capable(ni));
    ic()->ic_caps_ext2 = 0x2;
    EXPECT_EQ(1, ieee80211_node_weptkip_aggr_capable(ni));
    // 0x51 is 0x40 + 0x10 + 0x01, which sets bits 6, 4 and 0, the three that these helpers read.
    ic()->ic_feature_flags = 0x51;
    EXPECT_EQ(1, ieee80211_ic_flagext_bit0(ic()));
    EXPECT_EQ(1, ieee80211_ic_flagext_bit4(ic()));
    EXPECT_EQ(1, ieee80211_ic_flagext_bit6(ic()));
    ic()->ic_feature_flags = 0;
    EXPECT_EQ(0, ieee80211_ic_flagext_bit4(ic()));
    const uint8_t addr[6] = {0x02, 0x1a, 0xff, 0x30, 0x4b, 0x5c};
    EXPECT_STREQ("02:1a:ff:30:4b:5c", ieee80211_mac_to_text(addr).text);
    ieee80211_node_unref(ni);
}

// A node is 40 MHz capable only when it announces the width and the radio
// supports it too.
TEST_F(NodeTable, Ht40CapableNeedsTheWidthOnBothSides)
{
    struct Case {
        uint16_t node_htcap, radio_htcap;
        int capable;
    };
    // The complement is computed as int, so it needs the cast back to uint16_t; brace
    // initialisation rejects a narrowing conversion. Those rows show that other capability bits
    // can't pass for the width bit.
    const Case cases[] = {
        {0, 0, 0},
        {IEEE80211_HTCAP_C_CHWIDTH40, 0, 0},
        {0, IEEE80211_HTCAP_C_CHWIDTH40, 0},
        {IEEE80211_HTCAP_C_CHWIDTH40, IEEE80211_HTCAP_C_CHWIDTH40, 1},
        {(uint16_t)~IEEE80211_HTCAP_C_CHWIDTH40, (uint16_t)~IEEE80211_HTCAP_C_CHWIDTH40, 0},   // other bits only
        {0xFFFF, 0xFFFF, 1},
    };
    ieee80211_node* ni = add(ap, mac(23, 1));
    const uint16_t radio_before = ic()->ic_htcap;
    for (const Case& c : cases) {
        ni->ni_htcap = c.node_htcap;
        ic()->ic_htcap = c.radio_htcap;
        EXPECT_EQ(c.capable, ieee80211_node_ht40_capable(ni) ? 1 : 0)
            << std::hex << "node 0x" << c.node_htcap << " radio 0x" << c.radio_htcap;
    }
    ic()->ic_htcap = radio_before;
    ieee80211_node_unref(ni);
}

}  // namespace
}  // namespace umac_test

namespace umac_test {
namespace {

// ---- the BSS node of peers, release outside the table lock ----------------------

TEST_F(NodeTable, PeerBelongsToTheVapsBssNodeAndItsReleaseCountsItOff)
{
    // Runs pending notices before state_events is cleared, since they reach the state machine from
    // work items and would otherwise be mistaken for events of the peer's release.
    plat::quiesce();   // deferred notices of the set-up's releases
    ieee80211_node* bss = ap->iv_bss;
    int32_t bss_refs = bss->ni_refcnt;
    uint32_t nodes = ap->iv_node_count;
    kel_fake::umac_services().state_events.clear();

    ieee80211_node* peer = add(ap, mac(30, 1));
    EXPECT_EQ(bss, peer->ni_bss_node);
    // The hold is given back when the peer is released, and the checks below see both the
    // reference count and the vap's node count return to their starting values.
    EXPECT_EQ(bss_refs + 1, bss->ni_refcnt);   // the peer holds the BSS node
    EXPECT_EQ(nodes + 1, ap->iv_node_count);

    ieee80211_sta_leave(peer);
    ieee80211_node_unref(peer);
    EXPECT_EQ(nodes, ap->iv_node_count);
    EXPECT_EQ(bss_refs, bss->ni_refcnt);
    // Only the vap's own BSS node tells the state machine it is gone.
    EXPECT_TRUE(kel_fake::umac_services().state_events.empty());
}

struct ReleaseWatch {
    void (*saved_detach)(ieee80211_node*);
    std::vector<bool> table_locked;   // per release: st_lock held for writing
};
ReleaseWatch* g_watch;

// Notes at each final release whether some thread holds the table lock for writing, then passes
// the node on. The lock is read first because ni must not be touched once the saved hook has
// released it.
void watching_detach(ieee80211_node* ni)
{
    g_watch->table_locked.push_back(ni->ni_ic->ic_sta.st_lock.WriterId != 0);
    g_watch->saved_detach(ni);
}

TEST_F(NodeTable, ReclaimLeavesTheLastReleaseToAfterTheTableLock)
{
    ieee80211_node* ni = add(ap, mac(31, 1));
    ieee80211_node_unref(ni);   // the table's reference is the last
    ReleaseWatch watch = {ic()->ic_node_detach, {}};
    g_watch = &watch;
    ic()->ic_node_detach = watching_detach;

    LOCK_STATE ls;
    NdisAcquireReadWriteLock(&ic()->ic_sta.st_lock, TRUE, &ls);
    // Reclaim is called with the lock held. It takes the node out of the table and hands the
    // table's reference to the caller, who drops it after unlocking; that is why the hook hasn't
    // run by the next check.
    ieee80211_node* held = ieee80211_node_reclaim(&ic()->ic_sta, ni);
    NdisReleaseReadWriteLock(&ic()->ic_sta.st_lock, &ls);
    EXPECT_TRUE(watch.table_locked.empty());   // nothing released under the lock
    EXPECT_EQ(ni, held);
    ieee80211_node_unref(held);
    ic()->ic_node_detach = watch.saved_detach;
    EXPECT_EQ((std::vector<bool>{false}), watch.table_locked);
    EXPECT_EQ(nullptr, ieee80211_node_reclaim(&ic()->ic_sta, nullptr));
}

TEST_F(NodeTable, LeavingAndReplacingReleaseOutsideTheTableLock)
{
    ReleaseWatch watch = {ic()->ic_node_detach, {}};
    g_watch = &watch;
    ic()->ic_node_detach = watching_detach;
    // The order matters: the station holds the BSS node through ni_bss_node, so it must be fully
    // released before the BSS node is replaced, or the old BSS node wouldn't reach its final
    // release here. The three recorded entries are the station, the first BSS node and its
    // replacement.
    ieee80211_node* ni = add(ap, mac(32, 1));
    ieee80211_sta_leave(ni);
    ieee80211_node_unref(ni);
    give_bss_node(ap);         // the previous BSS node goes
    ieee80211_reset_bss(ap);   // and this one
    ic()->ic_node_detach = watch.saved_detach;
    EXPECT_EQ((std::vector<bool>{false, false, false}), watch.table_locked);
}

TEST_F(NodeTable, AddingANeighbourPutsANodeOutOfTheTableBackOnce)
{
    ieee80211_vap* adhoc = create_vap(IEEE80211_M_IBSS);
    give_bss_node(adhoc);
    ieee80211_node* ni = add(adhoc, mac(33, 1));
    ieee80211_sta_leave(ni);   // out of the table; the caller's reference keeps it
    ASSERT_EQ(nullptr, ni->ni_table);
    const size_t before = table_size();

    // Leaving brought the count down to 1. Going back into the table adds the table's reference,
    // so the node ends at 2 again, and a second call must not add another.
    ieee80211_ibss_add_neighbor(adhoc, ni);
    EXPECT_EQ(&ic()->ic_sta, ni->ni_table);
    EXPECT_EQ(before + 1, table_size());
    ieee80211_node* found = ieee80211_node_lookup(&ic()->ic_sta, ni->ni_macaddr);
    EXPECT_EQ(ni, found);
    ieee80211_node_unref(found);
    EXPECT_EQ(2, ni->ni_refcnt) << "the caller's and the table's";

    ieee80211_ibss_add_neighbor(adhoc, ni);
    EXPECT_EQ(before + 1, table_size()) << "already a neighbour";
    EXPECT_EQ(2, ni->ni_refcnt);

    ieee80211_node* stray = add(ap, mac(34, 1));
    ieee80211_sta_leave(stray);
    ieee80211_ibss_add_neighbor(adhoc, stray);
    EXPECT_EQ(nullptr, stray->ni_table) << "another vap's node";
    ieee80211_node_unref(stray);

    // old and current share one address. old has to leave first so that the address is free for
    // the new node; putting old back then would give the table two nodes for the same address, so
    // it is refused.
    ieee80211_node* old = add(adhoc, mac(35, 1));
    ieee80211_sta_leave(old);
    ieee80211_node* current = add(adhoc, mac(35, 1));
    const size_t with_current = table_size();
    ieee80211_ibss_add_neighbor(adhoc, old);
    EXPECT_EQ(nullptr, old->ni_table) << "the address has its node already";
    EXPECT_EQ(with_current, table_size());
    ieee80211_node_unref(old);
    ieee80211_sta_leave(current);
    ieee80211_node_unref(current);

    ieee80211_sta_leave(ni);
    ieee80211_node_unref(ni);
}

// Adds nothing to the fixture; it gives the test below a suite name of its own.
class NodeTableReports : public NodeTable {};

TEST_F(NodeTableReports, BssNodeReadersTakeTheLockItsReplacementTakes)
{
    // While the replacement holds the table lock for writing, a reader of
    // the BSS-node pointer must wait for it: on this one processor that
    // shows as a request for the lock the thread already holds.
    expect_reports(true);
    LOCK_STATE ls;
    NdisAcquireReadWriteLock(&ic()->ic_sta.st_lock, TRUE, &ls);
    ieee80211_node* a = ieee80211_vap_get_bss_node_ref(ap);
    bool ref_takes_lock = reported("already holds the lock for writing");
    // Clears the first reader's report so that the second check can't be satisfied by it.
    take_reports();
    Mac group = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};
    // Without a station the group address would give null and never reach the BSS-node pointer, so
    // the count is raised for this one call.
    ap->iv_sta_assoc = 1;
    ieee80211_node* b = ieee80211_node_for_rx(ap, group.b);
    bool rx_takes_lock = reported("already holds the lock for writing");
    NdisReleaseReadWriteLock(&ic()->ic_sta.st_lock, &ls);
    expect_reports(false);
    ap->iv_sta_assoc = 0;
    EXPECT_TRUE(ref_takes_lock);
    EXPECT_TRUE(rx_takes_lock);
    // Both readers returned a referenced node despite the report, so each reference has to be
    // given back.
    ieee80211_node_unref(a);
    ieee80211_node_unref(b);
}

}  // namespace
}  // namespace umac_test
