// The adapter's vaps: address slots, creation and deletion, the radio's
// operating mode and the vap state methods.
#include <cstring>
#include <vector>

#include "tests/support/os_layer.h"
#include "tests/umac/adapter/adapter_fixture.h"
#include "umac/adapter/kel_adapter_internal.h"

namespace adapter_test {
namespace {

using Args = std::vector<uint64_t>;

// Gives each test an attached adapter whose device call log starts empty, so call counts and
// argument lists taken later hold only what the test itself caused.
class Vaps : public AdapterTest {
protected:
    void SetUp() override
    {
        // The order matters: the base must exist before the attach, and the log is cleared last
        // because it would otherwise still hold the calls made while attaching.
        AdapterTest::SetUp();
        attach_ok();
        dev().calls.clear();
    }
    // Sets the started bit straight in the vap's state, without running its up method, so a test
    // can present a running neighbour with no extra device calls. Tests end that state by clearing
    // the same 0x2.
    void start(ieee80211_vap* vap) { vap->iv_state_flags |= 0x2; }
};

/* ---- address slots ----------------------------------------------------------------- */

class Slots : public ::testing::TestWithParam<uint32_t> {};

// Works on the two address functions alone, with no adapter: an address is built for the slot, and
// the slot is then read back from the built address without the permanent one at hand.
TEST_P(Slots, SlotKRewritesTheFirstByteAndReadsBack)
{
    const uint32_t k = GetParam();
    const uint8_t perm[6] = {0x00, 0x0A, 0x4B, 0x45, 0x10, 0x20};
    // The same address with 0x1C first. Its low nibble shows which bits survive, and its set bit 4
    // shows that the old high nibble is replaced for slots above 0.
    const uint8_t perm_c[6] = {0x1C, 0x0A, 0x4B, 0x45, 0x10, 0x20};
    uint8_t out[6];
    kel_macaddr_of_slot(perm, k, out);
    // Slot 0 is the permanent address unchanged. A higher slot sets the 0x02 bit and puts k - 1 in
    // the high nibble: slot 3 gives 0x02 | 0x20 = 0x22, slot 8 gives 0x72. Slot 1 gives 0x02, so
    // that bit alone tells it from slot 0.
    EXPECT_EQ(k == 0 ? 0x00 : (uint8_t)(0x02 | ((k - 1) << 4)), out[0]);
    EXPECT_EQ(0, std::memcmp(out + 1, perm + 1, 5));
    EXPECT_EQ(k, kel_macaddr_slot(out));
    kel_macaddr_of_slot(perm_c, k, out);
    // With 0x1C the low nibble 0xC joined with 0x02 becomes 0xE, so slot 1 is 0x0E, slot 2 is 0x1E
    // and slot 8 is 0x7E. Slot 0 keeps 0x1C whole, high nibble included.
    EXPECT_EQ(k == 0 ? 0x1C : (uint8_t)(0x0E | ((k - 1) << 4)), out[0]) << "low nibble kept, bit 7 clear";
    EXPECT_EQ(k, kel_macaddr_slot(out));
}

// The end of the range is exclusive, so this runs slots 0 to 8.
INSTANTIATE_TEST_SUITE_P(AllNine, Slots, ::testing::Range(0u, 9u));

TEST_F(Vaps, SlotOneIsReservedAndNeverFreed)
{
    uint8_t mac[6];
    kel_macaddr_of_slot(ic()->ic_my_hwaddr, 1, mac);
    EXPECT_EQ(-1, ic()->ic_vap_free_macaddr(ic(), mac));
    // The pool holds one bit per slot. 0x2 is slot 1 alone, set since the attach, and the refused
    // free must leave it set.
    EXPECT_EQ(0x2u, kr()->macaddr_pool);
    EXPECT_EQ(-1, ic()->ic_vap_alloc_macaddr(ic(), mac)) << "already allocated";
}

// An all-zero address asks for any slot. The call writes the address it chose back into the
// buffer, which is where the test reads the slot number from.
TEST_F(Vaps, AllZeroRequestsTakeTheLowestFreeSlotUntilNoneIsLeft)
{
    std::vector<uint32_t> got;
    for (;;) {
        uint8_t mac[6] = {};
        if (ic()->ic_vap_alloc_macaddr(ic(), mac) != 0)
            break;
        got.push_back(kel_macaddr_slot(mac));
    }
    // Slot 1 is absent because it is reserved from the start, and the search ends at 7 even though
    // slot 8 is still free.
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 3, 4, 5, 6, 7}), got);
    EXPECT_TRUE(dev().printed("No more free slots left"));
    uint8_t mac[6];
    kel_macaddr_of_slot(ic()->ic_my_hwaddr, 8, mac);
    EXPECT_EQ(0, ic()->ic_vap_alloc_macaddr(ic(), mac)) << "slot 8 only by name";
    // 0x1FF is bits 0 to 8: the seven slots handed out by the search, the reserved slot 1 and slot
    // 8 taken by its address.
    EXPECT_EQ(0x1FFu, kr()->macaddr_pool);
}

TEST_F(Vaps, ANamedRequestMustBeARadioAddress)
{
    uint8_t mac[6];
    kel_macaddr_of_slot(ic()->ic_my_hwaddr, 3, mac);
    // The slot sits in the first byte only, so a change in the last byte still names slot 3. The
    // refusal must come from comparing the other bytes with the radio's address.
    mac[5] ^= 1;
    EXPECT_EQ(-1, ic()->ic_vap_alloc_macaddr(ic(), mac));
    kel_macaddr_of_slot(ic()->ic_my_hwaddr, 3, mac);
    // Slot 3 of this radio starts with 0x22, and the added bit makes it 0x23: the high nibble
    // still says slot 3, but the low nibble is no longer the radio's.
    mac[0] |= 0x01;
    EXPECT_EQ(-1, ic()->ic_vap_alloc_macaddr(ic(), mac)) << "low nibble differs";
    kel_macaddr_of_slot(ic()->ic_my_hwaddr, 3, mac);
    // Success here also shows that the two refused requests did not leave slot 3 marked as taken.
    EXPECT_EQ(0, ic()->ic_vap_alloc_macaddr(ic(), mac));
    EXPECT_EQ(0, ic()->ic_vap_free_macaddr(ic(), mac));
    EXPECT_EQ(-1, ic()->ic_vap_free_macaddr(ic(), mac)) << "no longer reserved";
}

/* ---- creation ------------------------------------------------------------------------- */

struct ModeCase {
    uint32_t opmode;
    uint32_t flags;
    uint64_t radio_mode;
    uint64_t device_mode;
    uint64_t no_beacon;
};

class CreateModes : public Vaps, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CreateModes, DeviceVapModeAndProposedRadioMode)
{
    const ModeCase& c = GetParam();
    ieee80211_vap* vap = create_vap(c.opmode, c.flags);
    ASSERT_NE(nullptr, vap);
    auto attach = args_of("vap_attach");
    ASSERT_EQ(1u, attach.size());
    // Argument 0 of the device's attach call is the interface id. The proposed radio mode, the
    // vap's own device mode and the no-beacon mark follow at 2, 3 and 4.
    EXPECT_EQ(c.radio_mode, attach[0][2]);
    EXPECT_EQ(c.device_mode, attach[0][3]);
    EXPECT_EQ(c.no_beacon, attach[0][4]);
    EXPECT_EQ(c.radio_mode, ic()->ic_opmode);
}

// The radio mode and the vap's mode can differ. A station created with flag 0x2 stays a station
// vap (1) while the radio runs in mode 6 without beacons, and mode 9 becomes 6 in both places.
// Mode 2 keeps its own vap mode under a radio in mode 6.
INSTANTIATE_TEST_SUITE_P(Table, CreateModes,
                         ::testing::Values(ModeCase{0, 1, 0, 0, 0}, ModeCase{1, 1, 1, 1, 0}, ModeCase{1, 3, 6, 1, 1},
                                           ModeCase{2, 1, 6, 2, 0}, ModeCase{6, 1, 6, 6, 0}, ModeCase{8, 1, 8, 8, 0},
                                           ModeCase{9, 1, 6, 6, 0}));

TEST_F(Vaps, AnUnsupportedModeCreatesNothing)
{
    EXPECT_EQ(nullptr, create_vap(IEEE80211_M_AHDEMO));
    // The mode is turned down before the device is asked, so there is no device vap to undo.
    EXPECT_EQ(0u, dev().count("vap_attach"));
}

TEST_F(Vaps, CreationRecordsTheSlotMethodsAndPrintModule)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // No address was given, so the vap gets the lowest free slot, 0, and that number serves as
    // interface id and as unit.
    EXPECT_EQ(0u, KEL_VAP(vap)->if_id);
    EXPECT_EQ(0u, vap->iv_unit);
    EXPECT_EQ(kr(), KEL_VAP(vap)->radio);
    EXPECT_EQ(1, kr()->sta_vap_count);
    EXPECT_STREQ("IEEE80211", vap->iv_print.name);
    // Message category 63 is on and 30 is off for a new vap, so the print module is registered
    // with a mask and not with everything enabled.
    EXPECT_TRUE(ieee80211_vap_msg_on(vap, 63));
    EXPECT_FALSE(ieee80211_vap_msg_on(vap, 30));
    EXPECT_NE(nullptr, vap->iv_vap_up);
    EXPECT_NE(nullptr, vap->iv_node_set_tid_pair);
    EXPECT_EQ(1u, dev().count("vap_config"));
    auto coex = args_of("bt_coex_event");
    ASSERT_EQ(1u, coex.size());
    EXPECT_EQ((Args{14, IEEE80211_M_STA, 0}), coex[0]) << "the opmode, then the interface id";
}

TEST_F(Vaps, ASecondAccessPointTakesTheLowestFreeSlotOnMultiBssidHardware)
{
    // This capability lets the test hold more than one access point vap. The other tests that
    // create several vaps set it too, and they do so before the first creation.
    table().caps[7] = 1;
    create_vap(IEEE80211_M_HOSTAP);
    ieee80211_vap* second = create_vap(IEEE80211_M_HOSTAP);
    // The first vap holds slot 0 and slot 1 is reserved, so the second gets slot 2. Its first
    // address byte is 0x02 | (1 << 4) = 0x12 and the other five bytes stay the radio's.
    EXPECT_EQ(2u, KEL_VAP(second)->if_id);
    EXPECT_EQ(0x12, second->iv_myaddr[0]);
    EXPECT_EQ(0, std::memcmp(second->iv_myaddr + 1, ic()->ic_my_hwaddr + 1, 5));
    EXPECT_EQ(2u, args_of("vap_attach")[1][0]);
}

TEST_F(Vaps, AGivenAddressMustBeReservedAndTheSlotsOwn)
{
    uint8_t mac[6];
    kel_macaddr_of_slot(ic()->ic_my_hwaddr, 4, mac);
    // Passing an address does not reserve it. The caller must first claim the slot through
    // ic_vap_alloc_macaddr, after which creation takes over the reserved slot.
    EXPECT_EQ(nullptr, create_vap(IEEE80211_M_STA, 0, mac)) << "not pre-allocated";
    ASSERT_EQ(0, ic()->ic_vap_alloc_macaddr(ic(), mac));
    uint8_t other[6];
    std::memcpy(other, mac, 6);
    // The first byte still names slot 4, which is reserved by now, so only a comparison of the
    // whole address can reject this one.
    other[5] ^= 0x40;
    EXPECT_EQ(nullptr, create_vap(IEEE80211_M_STA, 0, other)) << "reserved slot, other address";
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA, 0, mac);
    ASSERT_NE(nullptr, vap);
    EXPECT_EQ(4u, KEL_VAP(vap)->if_id);
    EXPECT_EQ(mac[0], vap->iv_myaddr[0]);
}

TEST_F(Vaps, ADeviceRefusalCreatesNothing)
{
    table().refuse.insert("vap_attach");
    EXPECT_EQ(nullptr, create_vap(IEEE80211_M_STA));
    // The count must be untouched or taken back when the device says no, or the radio would
    // believe in a station vap that does not exist.
    EXPECT_EQ(0, kr()->sta_vap_count);
}

// A vap without its BSS node never sees its last node go, so its deletion
// would never end: every allocation failure of the creation either still
// gives a vap with its BSS node or undoes the creation whole.
TEST_F(Vaps, EveryAllocationFailureGivesAVapWithItsBssNodeOrNothing)
{
    bool refused = false;
    // Each round makes a later allocation fail, so every allocation point of the creation is
    // visited in turn. The loop ends with the first round in which creation makes fewer than n
    // allocations, since nothing was left to fail.
    for (uint64_t n = 1;; n++) {
        dev().calls.clear();
        const size_t live = plat::outstanding_allocations();
        const uint64_t before = plat::allocation_count();
        plat::fail_nth_allocation(n);
        ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
        // Compares the allocations made during creation with n, and is taken before the vap is
        // destroyed so that allocations of the deletion do not count.
        const bool injected = plat::allocation_count() - before >= n;
        // An unspent failure must be switched off before destroy_vap, or it would strike during
        // the deletion instead of the creation.
        plat::clear_failure_injection();
        if (vap) {
            EXPECT_NE(nullptr, vap->iv_bss) << "failure " << n;
            destroy_vap(vap);
        } else {
            // Remembers whether a failure came after the device had accepted its vap. Without one
            // such round the attach and detach comparison below would only ever compare 0 with 0.
            refused = refused || dev().count("vap_attach") > 0;
            // Both counts are 0 when creation failed before reaching the device, and equal when
            // the device's vap had to be taken back.
            EXPECT_EQ(dev().count("vap_attach"), dev().count("vap_detach")) << "failure " << n;
            EXPECT_EQ(0, kr()->sta_vap_count) << "failure " << n;
            EXPECT_EQ(0u, dev().live_nodes) << "failure " << n;
        }
        // Work that is still pending may hold memory, so it is run down before the balance is
        // compared with the one taken at the start of the round.
        plat::quiesce();
        EXPECT_EQ(live, plat::outstanding_allocations()) << "failure " << n << "\n" << plat::leak_report();
        if (!injected)
            break;
    }
    EXPECT_TRUE(refused) << "no failure came after the device's vap";
}

TEST_F(Vaps, DeletionDetachesTheDeviceVapAndTheCounts)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // The address is kept from before the deletion because the vap is gone afterwards. It then
    // serves only as a key for asking whether the module is still registered.
    const kdl_print_module* module = &vap->iv_print;
    EXPECT_TRUE(kel_test::print_module_registered(module));
    dev().calls.clear();
    destroy_vap(vap);
    EXPECT_EQ((std::vector<Args>{{0}}), args_of("vap_detach"));
    EXPECT_EQ(0, kr()->sta_vap_count);
    EXPECT_FALSE(kel_test::print_module_registered(module));
}

/* ---- the radio's operating mode --------------------------------------------------------- */

struct OpmodeVap {
    uint32_t opmode;
    uint32_t options = 0;      // iv_options
    bool can_sleep = false;    // the group owner's can-sleep flag
    uint32_t create_flags = 0x1;
};

// The asking vap is never marked started. Whether it counts is given by count_asking alone, which
// becomes the second argument of kel_new_opmode.
struct OpmodeCase {
    const char* desc;
    std::vector<OpmodeVap> running;   // the first is the asking vap; the others are started
    bool count_asking;                // the asking vap counts as running
    uint32_t expect;
};

// The rows follow a ranking: ad hoc (0) before station (1) before access point (6), and the asking
// vap's own mode when nothing else decides. Option 0x40 moves an access point or Bluetooth AMP vap
// into the station group, so {1} beside {6, 0x40} gives 1. A sleeping-capable group owner stays
// with the access points and gives 6 beside an idle station.
const OpmodeCase kOpmodeCases[] = {
    {"ad hoc wins", {{1}, {0}}, true, 0},
    {"then station", {{6}, {1}}, true, 1},
    {"access point", {{6}}, true, 6},
    {"station without beacons", {{1, 0, false, 0x3}}, true, 6},
    {"an access point with the station-mode option counts as a station", {{1}, {6, 0x40}}, false, 1},
    {"so does a Bluetooth AMP vap with it", {{1}, {9, 0x40}}, false, 1},
    {"a monitor vap asking keeps its own mode beside one", {{8}, {6, 0x40}}, false, 8},
    {"an unflagged access point beside it wins", {{8}, {6, 0x40}, {6}}, false, 6},
    {"a group owner that can sleep is an access point", {{6, 0, true}}, true, 6},
    {"and beside a station vap's listen", {{1}, {6, 0, true}}, false, 6},
    {"nothing else running: the asking vap's mode", {{8}}, true, 8},
};

class NewOpmode : public Vaps, public ::testing::WithParamInterface<OpmodeCase> {};

TEST_P(NewOpmode, FollowsTheRunningVaps)
{
    table().caps[7] = 1;
    const OpmodeCase& c = GetParam();
    std::vector<ieee80211_vap*> vs;
    for (const OpmodeVap& v : c.running) {
        ieee80211_vap* vap = create_vap(v.opmode, v.create_flags);
        // Options and the group owner's flag are set after creation, so creation sees only the
        // mode and the creation flags, and the result depends on what kel_new_opmode reads.
        vap->iv_options |= v.options;
        if (v.can_sleep)
            vap->iv_state_flags |= IEEE80211_VAP_P2P;
        vs.push_back(vap);
    }
    // Starts at 1 to leave out the asking vap. It runs after all vaps exist, so no creation takes
    // place beside a started vap.
    for (size_t i = 1; i < vs.size(); i++)
        vs[i]->iv_state_flags |= IEEE80211_VAP_STARTED;
    EXPECT_EQ(c.expect, kel_new_opmode(vs[0], c.count_asking ? 1 : 0)) << c.desc;
}

// The cases are named by index because their descriptions contain spaces, which a test name may
// not have.
INSTANTIATE_TEST_SUITE_P(Table, NewOpmode, ::testing::ValuesIn(kOpmodeCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Vaps, CoexistenceModeIncludesBtAmp)
{
    table().caps[7] = 1;
    ieee80211_vap* amp = create_vap(IEEE80211_M_BTAMP);
    kel_bt_coex_opmode(amp, 1);
    // Coexistence keeps mode 9 as it is, whereas the radio mode proposed at creation turns 9 into
    // 6.
    EXPECT_EQ(9u, ic()->ic_coex_opmode);
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    start(sta);
    kel_bt_coex_opmode(amp, 1);
    // A started station outranks the Bluetooth AMP vap even though the latter is the one asking.
    EXPECT_EQ(1u, ic()->ic_coex_opmode);
}

/* ---- state methods ------------------------------------------------------------------------ */

TEST_F(Vaps, StationUpPassesTheWholeAssociationIdAndItsFlags)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_node* bss = give_bss_node(vap);
    // The value is 0xC12C: association id 300 with the two top bits set. The device must get it
    // unmasked, so losing those bits on the way would show up in the argument check.
    bss->ni_associd = 0xC000 | 300;
    bss->ni_capinfo = 0x1;
    bss->ni_flags |= IEEE80211_NODE_HT;
    // Enables the key entry written when a station comes up. The next test leaves this capability
    // unset and expects no key entry.
    table().caps[20] = 1;
    dev().calls.clear();
    EXPECT_EQ(0, vap->iv_vap_up(vap));
    auto up = args_of("vap_up");
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ((Args{0, 0xC000 | 300, 0x20 | 0x40 | 0x4}), up[0]);
    EXPECT_TRUE(kr()->flags & KEL_NET80211_F_BCN_RESYNC);
    ASSERT_EQ(1u, dev().keysets.size());   // the BSS node's clear unicast entry
    EXPECT_EQ(bss->ni_ucastkey.wk_keyix, dev().keysets[0].slot);
    // The radio has to be in its new operating mode before the device brings the vap up in it.
    EXPECT_LT(dev().index_of("switch_opmode"), dev().index_of("vap_up"));
}

TEST_F(Vaps, AStationKeySlotOnUpOnlyWithCapability20)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    give_bss_node(vap);
    dev().calls.clear();
    vap->iv_vap_up(vap);
    // The software retry state is still set without the capability, with the device's handle of
    // the BSS node and 0, so the two steps do not depend on each other.
    EXPECT_TRUE(dev().keysets.empty());
    EXPECT_EQ((std::vector<Args>{{(uint64_t)(uintptr_t)KEL_NODE(vap->iv_bss)->an, 0}}), args_of("set_swretrystate"));
}

TEST_F(Vaps, TheFirstAccessPointUpProgramsBeaconsAndTheBssTimestampDecidesTheResync)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* bss = give_bss_node(vap);
    // Raised beforehand so that the first up has something to clear.
    kr()->flags |= KEL_NET80211_F_BCN_RESYNC;
    vap->iv_vap_up(vap);
    // The first access point up carries 0x2 and drops the pending resync. The second, with a BSS
    // timestamp of 5 and the vap ready, carries 0x20 in place of 0x2 and asks for a resync again.
    EXPECT_EQ((Args{0, 0, 0x10 | 0x2}), args_of("vap_up")[0]);
    EXPECT_EQ(0u, kr()->flags & KEL_NET80211_F_BCN_RESYNC);
    bss->ni_tstamp = 5;
    set_ready(vap);
    vap->iv_vap_up(vap);
    EXPECT_EQ((Args{0, 0, 0x10 | 0x20}), args_of("vap_up")[1]) << "being ready is not the key option";
    EXPECT_TRUE(kr()->flags & KEL_NET80211_F_BCN_RESYNC);
    // Only this option adds 0x8, and the other two flags stay as they were in the previous up.
    vap->iv_options |= IEEE80211_VOPT_KEY_BSSID;
    vap->iv_vap_up(vap);
    EXPECT_EQ((Args{0, 0, 0x8 | 0x10 | 0x20}), args_of("vap_up")[2]) << "default keys with the BSSID";
}

TEST_F(Vaps, JoinFlagsAndCoexistenceRecord)
{
    table().caps[7] = 1;
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_node* bss = give_bss_node(vap);
    bss->ni_flags |= IEEE80211_NODE_HT;
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    dev().calls.clear();
    vap->iv_vap_join(vap);
    start(ap);
    vap->iv_vap_join(vap);
    // The first join finds no other started vap and passes 0x2 as well as 0x4. Once the access
    // point is started 0x2 goes away, while 0x4 stays.
    EXPECT_EQ((std::vector<Args>{{0, 0x2 | 0x4}, {0, 0x4}}), args_of("vap_join"));
    EXPECT_EQ((Args{13, 0, 0}), args_of("bt_coex_event")[0]) << "no value, interface id 0";
    // The call reports success without reaching the device, so the count below is still the two
    // joins of the station.
    EXPECT_EQ(0, ap->iv_vap_join(ap)) << "only station and ad hoc vaps join";
    EXPECT_EQ(2u, dev().count("vap_join"));
}

TEST_F(Vaps, ListenOnlyWhileNoOtherVapIsStarted)
{
    table().caps[7] = 1;
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_vap* other = create_vap(IEEE80211_M_HOSTAP);
    start(other);
    // Being held back is not an error: the method returns 0 and simply does not call the device.
    EXPECT_EQ(0, vap->iv_vap_listen(vap));
    EXPECT_EQ(0u, dev().count("vap_listen"));
    other->iv_state_flags &= ~0x2u;
    vap->iv_vap_listen(vap);
    EXPECT_EQ(1u, dev().count("vap_listen"));
}

TEST_F(Vaps, TheLastVapDownPassesAllDownAndKeepsTheRadioMode)
{
    table().caps[7] = 1;
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ic()->ic_opmode = IEEE80211_M_HOSTAP;
    start(ap);
    start(sta);
    dev().calls.clear();
    // The access point is still started, so the second argument is 0 and the radio is switched to
    // the access point's mode.
    sta->iv_vap_down(sta);
    EXPECT_EQ((Args{KEL_VAP(sta)->if_id, 0}), args_of("vap_down")[0]);
    EXPECT_EQ((std::vector<Args>{{IEEE80211_M_HOSTAP}}), args_of("switch_opmode"));
    EXPECT_TRUE(kr()->flags & KEL_NET80211_F_BCN_RESYNC) << "a station went down";
    // The down method was called directly and the started bit is cleared by hand, which makes the
    // access point the last one running.
    sta->iv_state_flags &= ~0x2u;
    // A station mode is planted here so that a recomputation for the access point would be
    // visible. It has to survive the last down, and the switch count stays at the one from before.
    ic()->ic_opmode = IEEE80211_M_STA;
    ap->iv_vap_down(ap);
    EXPECT_EQ((Args{0, 1}), args_of("vap_down")[1]);
    EXPECT_EQ(1u, dev().count("switch_opmode"));
    EXPECT_EQ((uint32_t)IEEE80211_M_STA, ic()->ic_opmode);
}

TEST_F(Vaps, DownRecomputesWmeFromTheFirstReadyBtAmpThenStationVap)
{
    table().caps[7] = 1;
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_vap* amp = create_vap(IEEE80211_M_BTAMP);
    ic()->ic_caps |= IEEE80211_C_WME;
    // The WME burst time tells whose BSS the parameters were taken from.
    give_bss_node(sta)->ni_intval = 300;
    // The burst time comes out as a tenth of the beacon interval in this setup: 100 gives 10 and
    // 300 gives 30, so one number identifies the BSS that was used.
    give_bss_node(amp)->ni_intval = 100;
    set_ready(sta);
    set_ready(amp);
    // The station was created first and is the one going down, yet the ready Bluetooth AMP vap is
    // preferred.
    sta->iv_vap_down(sta);
    EXPECT_EQ(10u, ic()->ic_wme.wme_burst_time);   // the BT-AMP vap's
    // Removes the ready bit of the Bluetooth AMP vap, so the choice falls to the station.
    amp->iv_state_flags &= ~0x10u;
    sta->iv_vap_down(sta);
    EXPECT_EQ(30u, ic()->ic_wme.wme_burst_time);   // the station's
}

TEST_F(Vaps, BeaconSyncWaitsWhileAResyncIsPending)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    // The vap is ready in both halves of the test, so the pending resync flag is the only thing
    // that can hold the first sync back.
    set_ready(vap);
    kr()->flags |= KEL_NET80211_F_BCN_RESYNC;
    vap->iv_beacon_sync(vap);
    EXPECT_EQ(0u, dev().count("beacon_sync"));
    kr()->flags = 0;
    vap->iv_beacon_sync(vap);
    EXPECT_EQ(1u, dev().count("beacon_sync"));
}

TEST_F(Vaps, StoppingEndsSoftwareRetryOfTheBssNode)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    give_bss_node(vap);
    dev().calls.clear();
    vap->iv_vap_stopping(vap);
    EXPECT_EQ(0u, args_of("set_swretrystate")[0][1]);
    // Retry must be ended before the device starts stopping the vap, while the BSS node's frames
    // can still be dealt with.
    EXPECT_LT(dev().index_of("set_swretrystate"), dev().index_of("vap_stopping"));
}

}  // namespace
}  // namespace adapter_test
