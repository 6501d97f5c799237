// The vap: initialisation per mode, the handler tables, teardown and free.
#include <string>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/mlme/ieee80211_mlme_sta_swbmiss.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap_kel_info.h"

namespace umac_test {
namespace {

using kel_fake::umac_call_index;
using kel_fake::umac_calls;

// Values 0, 1, 6 and 9 map to names, while 4 sits in a gap and falls through to the unknown text.
// 255 has a name of its own, so it must be matched before that fallback.
TEST(VapOpmodeNames, KnownUnknownAndAny)
{
    EXPECT_STREQ("IEEE80211_M_IBSS", ieee80211_opmode_to_name(0));
    EXPECT_STREQ("IEEE80211_M_STA", ieee80211_opmode_to_name(1));
    EXPECT_STREQ("IEEE80211_M_HOSTAP", ieee80211_opmode_to_name(6));
    EXPECT_STREQ("IEEE80211_M_BTAMP", ieee80211_opmode_to_name(9));
    EXPECT_STREQ("Unknown ieee80211_opmode", ieee80211_opmode_to_name(4));
    EXPECT_STREQ("IEEE80211_M_ANY", ieee80211_opmode_to_name(255));
}

// The capability words go in after the base SetUp and before attach(), so the device layer and the
// vaps made later both see them. Several tests then change ic() themselves, and do so before
// create_vap(), because the vap takes its settings at creation.
class VapInit : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        // 0x49 sets bits 0, 3 and 6. The per-mode table below expects at most 0x09 of it, so bit 6
        // shows that a vap does not simply copy the device's word.
        ic()->ic_cryptocaps = 0x49;
        // IEEE80211_C_WME and the 0x1 bit should reach the vap unchanged. The IEEE80211_C_OPMODE
        // bits should not: the vap keeps the bit of its own mode at most.
        ic()->ic_caps = IEEE80211_C_WME | IEEE80211_C_OPMODE | 0x1;
        attach();
    }
};

// One row per mode: what iv_cryptocaps must be when the device offers 0x49, and the mode bit
// expected in iv_caps on top of the common ones.
struct ModeCase {
    uint32_t opmode;
    uint16_t cryptocaps;
    uint32_t mode_cap;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModeCase. Without it a failing case is reported as raw bytes instead of a mode name.
void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << ieee80211_opmode_to_name(c.opmode);
}

class VapModeBits : public VapInit, public ::testing::WithParamInterface<ModeCase> {};

// Each row runs on a fresh fixture, so one mode's vap cannot influence the next. The capability
// check is an exact comparison: a mode bit that belongs to another mode fails it just as a missing
// one does.
TEST_P(VapModeBits, CapabilitiesAndCiphersPerMode)
{
    const ModeCase& c = GetParam();
    ieee80211_vap* vap = create_vap(c.opmode);
    EXPECT_EQ(c.cryptocaps, vap->iv_cryptocaps) << ieee80211_opmode_to_name(c.opmode);
    EXPECT_EQ(0x1u | IEEE80211_C_WME | c.mode_cap, vap->iv_caps) << ieee80211_opmode_to_name(c.opmode);
}

// Station and BTAMP keep 0x49 & 0x09 = 0x09, IBSS and AHDEMO keep only bit 0, and the other three
// keep no cipher bit. Station and BTAMP also expect no mode bit, hence the 0 in their last column.
INSTANTIATE_TEST_SUITE_P(Modes, VapModeBits,
                         ::testing::Values(ModeCase{IEEE80211_M_HOSTAP, 0x00, IEEE80211_C_HOSTAP},
                                           ModeCase{IEEE80211_M_IBSS, 0x01, IEEE80211_C_IBSS},
                                           ModeCase{IEEE80211_M_STA, 0x09, 0},
                                           ModeCase{IEEE80211_M_WDS, 0x00, IEEE80211_C_WDS},
                                           ModeCase{IEEE80211_M_AHDEMO, 0x01, IEEE80211_C_AHDEMO},
                                           ModeCase{IEEE80211_M_MONITOR, 0x00, IEEE80211_C_MONITOR},
                                           ModeCase{IEEE80211_M_BTAMP, 0x09, 0}));

// Pins the values a station vap has before anything configures it. Other tests lean on them: the
// limit of 3 missed beacons, for example, is what a Wi-Fi Direct client replaces with its own
// setting.
TEST_F(VapInit, CreationDefaults)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    EXPECT_EQ(ic(), vap->iv_ic);
    EXPECT_EQ(ic()->ic_flags, vap->iv_flags);
    EXPECT_EQ(ic()->ic_flags_ext, vap->iv_flags_ext);
    // Only the low eight bits are compared, so a flag above them can change without failing this
    // line.
    EXPECT_EQ(IEEE80211_FEXT2_BIT1 | IEEE80211_FEXT2_SPECTRUM_MGMT, vap->iv_flags_ext2 & 0xFF);
    EXPECT_TRUE(vap->iv_state_flags & IEEE80211_VAP_SWBMISS);
    EXPECT_EQ(1, vap->iv_dtim_period);
    EXPECT_EQ(1u, vap->iv_bmiss_reset);
    EXPECT_EQ(3u, vap->iv_bmiss_max);
    EXPECT_EQ(60, vap->iv_keepalive_interval);
    EXPECT_EQ(4, vap->iv_keepalive_countdown);
    EXPECT_EQ(0xFFFF, vap->iv_sta_limit);
    EXPECT_EQ(128, vap->iv_max_aid);
    EXPECT_EQ(2, vap->iv_pause_min_beacons);
    EXPECT_EQ(100, vap->iv_pause_min_idle_ms);
    EXPECT_EQ(1, vap->iv_ccmp_sw_unicast_check);
    EXPECT_EQ(0u, vap->iv_des_mode);
    EXPECT_EQ(1, vap->iv_des_modes);
    EXPECT_EQ(IEEE80211_CHAN_ANYC, vap->iv_des_chan[0]);
    // The slots are indexed by PHY mode and hold pointers to channel records. A mode without a
    // matching channel has a null slot, as the HT40 and FH checks below show, so code that reads a
    // slot has to test it before using it.
    EXPECT_EQ(5180, vap->iv_des_chan[IEEE80211_MODE_11A]->ic_freq);
    EXPECT_EQ(IEEE80211_CHAN_B, vap->iv_des_chan[IEEE80211_MODE_11B]->ic_flags);
    EXPECT_EQ(IEEE80211_CHAN_11NA_HT40MINUS, vap->iv_des_chan[IEEE80211_MODE_11NA_HT40MINUS]->ic_flags);
    EXPECT_EQ(2437, vap->iv_des_chan[IEEE80211_MODE_11NG_HT40PLUS]->ic_freq);
    EXPECT_EQ(nullptr, vap->iv_des_chan[IEEE80211_MODE_11NG_HT40]);
    EXPECT_EQ(nullptr, vap->iv_des_chan[IEEE80211_MODE_FH]);
    EXPECT_EQ(ic()->ic_curchan, vap->iv_bsschan);
    EXPECT_TRUE(ieee80211_addr_eq(ic()->ic_myaddr, vap->iv_myaddr));
    EXPECT_EQ(0, memcmp(ic()->ic_sup_rates, vap->iv_op_rates, sizeof(vap->iv_op_rates)));
    EXPECT_EQ(20, vap->iv_inact_run);
    EXPECT_NE(nullptr, vap->iv_scan_table);
    EXPECT_NE(nullptr, vap->iv_kel_info);
}

// Three vaps cover option off, option and capability both on, and option on with the capability
// removed. Each is checked right after the setting it was created under, so the test says nothing
// about vaps that already exist when a setting changes.
TEST_F(VapInit, WmeNeedsTheCapabilityAndTheOption)
{
    ieee80211_vap* off = create_vap(IEEE80211_M_STA);
    EXPECT_FALSE(off->iv_flags_ext2 & IEEE80211_FEXT2_WME);
    ic()->ic_config.rp_wme = 1;
    ieee80211_vap* on = create_vap(IEEE80211_M_STA);
    EXPECT_TRUE(on->iv_flags_ext2 & IEEE80211_FEXT2_WME);
    ic()->ic_caps &= ~IEEE80211_C_WME;
    ieee80211_vap* nocap = create_vap(IEEE80211_M_STA);
    EXPECT_FALSE(nocap->iv_flags_ext2 & IEEE80211_FEXT2_WME);
}

TEST_F(VapInit, UapsdFlagsFromTheFourMembers)
{
    ic()->ic_config.rp_uapsd_vo = 1;
    ic()->ic_config.rp_uapsd_be = 7;
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // In the WMM layout voice is bit 0 and best effort bit 3, so the two members give 0x1 | 0x8 =
    // 0x9. The 7 ends up as a single bit, which shows that a member acts as a switch and is not
    // copied in as a number.
    EXPECT_EQ(0x9, ieee80211_get_uapsd_flags(vap));
}

// The first vap is made before IEEE80211_C_BIT29 is set and must lack the flag; the second is made
// after it and must have it. Swapping the capability change and the first creation would break the
// negative check.
TEST_F(VapInit, WifiDirectClientTakesItsBeaconMissLimitAndStaBit14FollowsCaps)
{
    ic()->ic_config.rp_p2p_client_bmiss_max = 9;
    ieee80211_vap* cli = create_vap(IEEE80211_M_STA, IEEE80211_P2PCLI_VAP);
    EXPECT_EQ(9u, cli->iv_bmiss_max);
    EXPECT_FALSE(cli->iv_flags & IEEE80211_VF_BIT14);
    ic()->ic_caps |= IEEE80211_C_BIT29;
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    EXPECT_TRUE(sta->iv_flags & IEEE80211_VF_BIT14);
}

// Each module is recognised by the state it leaves on the vap. Measurement support has to be
// switched on before creation, or iv_rrm is not expected to exist.
TEST_F(VapInit, ModulesAttachInOrder)
{
    ic()->ic_config.rp_rrm = 1;
    kel_fake::umac_services().log.clear();
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // Creation must make no call that the fake services log; the log is cleared just before so
    // that only create_vap() counts.
    EXPECT_TRUE(kel_fake::umac_services().log.empty());
    EXPECT_NE(nullptr, vap->iv_pwrsave_smps) << "power save: the station's SM power save";
    ASSERT_NE(nullptr, vap->iv_candidate_aplist) << "the candidate list, over the vap's scan table";
    EXPECT_EQ(vap, vap->iv_candidate_aplist->cl_vap);
    // The list points at the vap's own table and does not hold a copy. Replacing iv_scan_table
    // later would leave cl_scan_table on the old one.
    EXPECT_EQ(vap->iv_scan_table, vap->iv_candidate_aplist->cl_scan_table);
    EXPECT_NE(nullptr, vap->iv_mlme);
    EXPECT_EQ(1u, ieee80211_mlme_swbmiss_block(vap)->im_swbmiss_id_bitmap) << "a station's beacon-miss timer, the scanner's id";
    EXPECT_NE(nullptr, vap->iv_scan_table);
    EXPECT_NE(nullptr, vap->iv_acl) << "the access list, between the AP lists and the channel-switch timer";
    ASSERT_NE(nullptr, vap->iv_rrm) << "the measurement state";
    EXPECT_TRUE(vap->iv_flags_ext2 & IEEE80211_FEXT2_RRM) << "on a station";
    ASSERT_NE(nullptr, vap->iv_kel_info) << "the bridge, last";
    EXPECT_EQ(vap, vap->iv_kel_info->ki_vap);
    // The protocol core's own modules: inactivity values, crypto with its
    // security defaults, pause state with its notification, the BSS node.
    EXPECT_EQ(2, vap->iv_inact_init);
    EXPECT_EQ(6, vap->iv_inact_probe);
    // The protocol attach: thresholds and the state machine's INIT.
    EXPECT_EQ(2346, vap->iv_dp.rts_threshold);
    EXPECT_EQ(2346, vap->iv_dp.frag_threshold);
    EXPECT_EQ(0u, vap->iv_state);
    EXPECT_EQ(&ieee80211_cipher_none, vap->iv_nw_keys[3].wk_cipher);
    EXPECT_EQ(0u, vap->iv_def_txkey);
    EXPECT_EQ(13, vap->iv_rsn.rsn.rsn_ucast_keylen);
    EXPECT_EQ(1, resmgr_handlers(vap)) << "the pause state's";
    ASSERT_NE(nullptr, vap->iv_bss);
    EXPECT_TRUE(ieee80211_addr_eq(vap->iv_myaddr, vap->iv_bss->ni_macaddr));
    // The BSS node exists from creation and carries the vap's own address, but it belongs to no
    // node table at this point.
    EXPECT_EQ(nullptr, vap->iv_bss->ni_table);
}

// A failure in the node step must be returned to the caller without stopping the rest of the late
// attach: the node fields stay empty, yet the bridge is there.
TEST_F(VapInit, LateAttachReturnsTheNodeLateAttachStatus)
{
    // new_vap() stops before the late attach, so the failure can be armed between the two steps.
    // Armed earlier, it could hit an allocation made while the record itself is built.
    ieee80211_vap* vap = new_vap(IEEE80211_M_HOSTAP, 0);
    plat::fail_nth_allocation(1);   // the association-id bitmap
    EXPECT_EQ(KEL_STATUS_INSUFFICIENT_RESOURCES, ieee80211_vap_attach_late(vap));
    // Injection is switched off before the checks and the fixture's teardown, so that no later
    // allocation can fail because of it.
    plat::clear_failure_injection();
    // A successful attach leaves 128 here, as the creation defaults show; 0 means that no
    // association id can be given out.
    EXPECT_EQ(0, vap->iv_max_aid);
    EXPECT_EQ(nullptr, vap->iv_bss);
    EXPECT_NE(nullptr, vap->iv_kel_info);   // the bridge is attached all the same
}

// With ic_keep_scan_table set, teardown parks the table on the device instead of freeing it. The
// next vap must take that same table and clear both the pointer and the flag, so the table has one
// holder at a time and the request to keep it works once.
TEST_F(VapInit, ReservedScanTableGoesToTheNextVapAndComesBack)
{
    ieee80211_vap* first = create_vap(IEEE80211_M_STA);
    ieee80211_scan_table* table = first->iv_scan_table;
    ic()->ic_keep_scan_table = 1;
    destroy_vap(first);
    EXPECT_EQ(table, ic()->ic_reserved_scan_table);
    EXPECT_EQ(0u, table->st_count);   // kept whole, still usable

    ieee80211_vap* second = create_vap(IEEE80211_M_STA);
    EXPECT_EQ(table, second->iv_scan_table);
    EXPECT_EQ(nullptr, ic()->ic_reserved_scan_table);
    EXPECT_EQ(0u, ic()->ic_keep_scan_table);
    EXPECT_EQ(ic(), table->st_ic);
}

// The table is parked while the flag is set, then the flag is dropped. The next creation finds a
// table that nobody asked to keep, and has to free it, report it and make a new one.
TEST_F(VapInit, LeftoverReservedTableIsFreedWhenNotKept)
{
    ieee80211_vap* first = create_vap(IEEE80211_M_STA);
    ic()->ic_keep_scan_table = 1;
    destroy_vap(first);
    ic()->ic_keep_scan_table = 0;
    // The report comes during create_vap(), so debug output must be on before that call.
    enable_debug(IEEE80211_MSG_ANY);
    ieee80211_vap* second = create_vap(IEEE80211_M_STA);
    EXPECT_EQ(nullptr, ic()->ic_reserved_scan_table);
    // The new pointer is not compared with the old one, because an allocator may hand out a freed
    // address again.
    EXPECT_NE(nullptr, second->iv_scan_table);   // a table of its own; the leftover is freed (leak check)
    bool reported = false;
    // The whole log is searched for a substring, since other lines may surround the report and
    // lines can carry a prefix such as "vap-0: ".
    for (const std::string& line : fake().debug_lines)
        reported |= line.find("Memory leak, reserved scan table should be released .") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(VapInit, TeardownDetachesInOrderAndFreesTheDefaultKeys)
{
    ic()->ic_config.rp_rrm = 1;
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // Installed after creation, so the deletions recorded below can only come from keys that
    // teardown removes.
    kel_fake::install_key_slots(vap);
    kel_fake::umac_services().log.clear();
    destroy_vap(vap);
    // SM power save, the access list and the candidate list: the fixture's leak check.
    EXPECT_TRUE(kel_fake::umac_services().log.empty());
    EXPECT_EQ(4u, kel_fake::key_slots().deletes.size());   // the four default keys
    EXPECT_EQ(0, resmgr_handlers(vap)) << "the pause state's";
}

// Calls the free routine directly and checks its two effects: one delete through the adapter, and
// one event to the handler registered on the device. The event carries iv_ifp as its port, so that
// field must be set before the free.
TEST_F(VapInit, FreeDeletesThroughTheAdapterAndTellsTheDeviceEventHandlers)
{
    struct Seen {
        void* ctx;
        void* port;
        int event;
    };
    // The callback becomes a plain function pointer and so cannot capture locals; the record has
    // to be static. It is cleared first because a static keeps its contents when the test is
    // repeated in one process.
    static std::vector<Seen> seen;
    seen.clear();
    static const ieee80211_device_event_table table = {
        [](void* ctx, wlan_dev_t, void* port, int event) { seen.push_back({ctx, port, event}); }};
    int ctx = 0;
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_device_register_event_handler(ic(), &ctx, &table));

    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    int port = 0;
    vap->iv_ifp = &port;
    ieee80211_vap_free_record(vap);
    EXPECT_EQ(1, fake().vap_deletes);
    ASSERT_EQ(1u, seen.size());
    // ctx and port are compared by address only. They show that the registration context and the
    // vap's port arrive in the right arguments.
    EXPECT_EQ(&ctx, seen[0].ctx);
    EXPECT_EQ(&port, seen[0].port);
    EXPECT_EQ(3, seen[0].event);
}

// ---- handler tables ---------------------------------------------------------------

class VapHandlers : public VapInit {
protected:
    void SetUp() override
    {
        VapInit::SetUp();
        enable_debug(IEEE80211_MSG_MLME);
        vap = create_vap(IEEE80211_M_STA);
        // The tables start empty: power save's registrations are taken out.
        for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++)
            if (vap->iv_misc_table[i])
                ieee80211_vap_unregister_misc_handler(vap, vap->iv_misc_ctx[i], vap->iv_misc_table[i]);
        // The capacity tests count slots from zero. With one registration left over from creation,
        // the eighth handler would already be refused.
        for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_FNS; i++)
            if (vap->iv_event_fn[i])
                ieee80211_vap_unregister_event_handler(vap, vap->iv_event_fn[i], vap->iv_event_arg[i]);
    }
    ieee80211_vap* vap = nullptr;
};

const ieee80211_mlme_handler_table* mlme_table(int i)
{
    // The handler code is only asked to tell tables apart, so six bytes supply six distinct
    // addresses. None may be dereferenced, which means no MLME event may be delivered while these
    // are registered. Valid indexes are 0 to 5.
    static const char storage[6] = {};
    return reinterpret_cast<const ieee80211_mlme_handler_table*>(&storage[i]);
}

// The table is still full when the third pair is registered again, so the 0 at the end shows that
// a duplicate is recognised before a free slot is looked for.
TEST_F(VapHandlers, FifthMlmeTableIsRefusedWithItsMessage)
{
    int ctx = 0;
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, wlan_vap_register_mlme_event_handlers(vap, &ctx, mlme_table(i)));
    // The status is negated as a signed number: 0xC000009A reads as -1073741670, so the call
    // returns 1073741670. Failures are therefore positive and success is 0, and a test for a
    // negative result would miss them.
    EXPECT_EQ(-(int32_t)0xC000009A, wlan_vap_register_mlme_event_handlers(vap, &ctx, mlme_table(4)));
    ASSERT_FALSE(fake().debug_lines.empty());
    EXPECT_EQ("vap-0: ieee80211_vap_register_mlme_events mlme evtable is full.\n", fake().debug_lines.back());
    // Registering a present pair again keeps one entry.
    EXPECT_EQ(0, wlan_vap_register_mlme_event_handlers(vap, &ctx, mlme_table(2)));
}

// An entry is identified by context and table together. The right table with the wrong context
// leaves the entry in place, which the successful removal afterwards confirms.
TEST_F(VapHandlers, MlmeUnregisterOfAnotherContextIsNotFound)
{
    int ctx = 0, other = 0;
    ASSERT_EQ(0, wlan_vap_register_mlme_event_handlers(vap, &ctx, mlme_table(0)));
    EXPECT_EQ(-(int32_t)0xC001001D, wlan_vap_unregister_mlme_event_handlers(vap, &other, mlme_table(0)));
    EXPECT_EQ("vap-0: ieee80211_vap_unregister_mlme_events The handler is not in the evtable.\n",
              fake().debug_lines.back());
    EXPECT_EQ(0, wlan_vap_unregister_mlme_event_handlers(vap, &ctx, mlme_table(0)));
    EXPECT_EQ(nullptr, vap->iv_mlme_table[0]);
}

// Clearing the category in the vap's own print mask silences the message but must not change the
// returned status.
TEST_F(VapHandlers, MlmeMessagesNeedTheirCategory)
{
    kdl_print_mask_set_bit(vap->iv_print.mask, IEEE80211_MSG_MLME, false);
    size_t lines = fake().debug_lines.size();
    int ctx = 0;
    EXPECT_EQ(-(int32_t)0xC001001D, wlan_vap_unregister_mlme_event_handlers(vap, &ctx, mlme_table(0)));
    EXPECT_EQ(lines, fake().debug_lines.size());
}

// The tables are zeroed and hold no callbacks, so just their addresses matter. After the refusal,
// removing one pair must free a slot that the fifth table can then use. A null context does not
// act as a wildcard.
TEST_F(VapHandlers, MiscTablesHoldFourPairs)
{
    static const ieee80211_vap_misc_handler_table tables[5] = {};
    int ctx = 0;
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, wlan_vap_register_misc_handler(vap, &ctx, &tables[i]));
    size_t lines = fake().debug_lines.size();
    EXPECT_EQ(-(int32_t)0xC000009A, wlan_vap_register_misc_handler(vap, &ctx, &tables[4]));
    EXPECT_EQ(lines, fake().debug_lines.size());   // no message for this table
    EXPECT_EQ(-(int32_t)0xC001001D, wlan_vap_unregister_misc_handler(vap, nullptr, &tables[0]));
    EXPECT_EQ(0, wlan_vap_unregister_misc_handler(vap, &ctx, &tables[0]));
    EXPECT_EQ(0, wlan_vap_register_misc_handler(vap, &ctx, &tables[4]));
}

// Passed as the handlers' argument. Each handler appends its own number, so the vector shows who
// ran and in which order.
struct Delivery {
    std::vector<int> calls;
    ieee80211_vap* vap = nullptr;
};

void handler_a(wlan_if_t, ieee80211_vap_event*, void* arg)
{
    static_cast<Delivery*>(arg)->calls.push_back(1);
}

void handler_self_removing(wlan_if_t vap, ieee80211_vap_event*, void* arg)
{
    static_cast<Delivery*>(arg)->calls.push_back(2);
    // Removes exactly the pair being delivered, from inside the delivery. The notify routine must
    // therefore allow the handler table to change under it.
    ieee80211_vap_unregister_event_handler(vap, handler_self_removing, arg);
}

void handler_c(wlan_if_t, ieee80211_vap_event* ev, void* arg)
{
    // Adding the type makes the event itself visible in the record: type 7 is logged as 107.
    static_cast<Delivery*>(arg)->calls.push_back(100 + (int)ev->type);
}

void handler_registers_c(wlan_if_t vap, ieee80211_vap_event*, void* arg)
{
    static_cast<Delivery*>(arg)->calls.push_back(4);
    ieee80211_vap_register_event_handler(vap, handler_c, arg);
}

// The first event reaches both handlers, so a removal during the walk does not disturb that walk.
// The second reaches only handler_a, which shows that the neighbouring entry survived.
TEST_F(VapHandlers, HandlerThatUnregistersItselfIsNotCalledAgain)
{
    Delivery d;
    ASSERT_EQ(0, ieee80211_vap_register_event_handler(vap, handler_a, &d));
    ASSERT_EQ(0, ieee80211_vap_register_event_handler(vap, handler_self_removing, &d));
    ieee80211_vap_event ev = {5};
    ieee80211_vap_notify_event_handlers(vap, &ev);
    EXPECT_EQ((std::vector<int>{1, 2}), d.calls);
    d.calls.clear();
    ieee80211_vap_notify_event_handlers(vap, &ev);
    EXPECT_EQ((std::vector<int>{1}), d.calls);
}

// One notification yields both numbers: 4 from the registered handler and 107 from the one it
// adds, which sees the same event.
TEST_F(VapHandlers, HandlerMayRegisterAnotherDuringDelivery)
{
    Delivery d;
    ASSERT_EQ(0, ieee80211_vap_register_event_handler(vap, handler_registers_c, &d));
    ieee80211_vap_event ev = {7};
    // The new handler takes the next free slot, which the walk reaches.
    ieee80211_vap_notify_event_handlers(vap, &ev);
    EXPECT_EQ((std::vector<int>{4, 107}), d.calls);
}

// The same function is registered eight times with different arguments and takes eight slots, so
// the pair is what counts. For the same reason handler_c with a known argument is not found.
TEST_F(VapHandlers, EightEventHandlersAtMost)
{
    Delivery d[9];
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(0, ieee80211_vap_register_event_handler(vap, handler_a, &d[i]));
    EXPECT_EQ(-(int32_t)0xC000009A, ieee80211_vap_register_event_handler(vap, handler_a, &d[8]));
    EXPECT_EQ(0, ieee80211_vap_register_event_handler(vap, handler_a, &d[3]));   // present: kept once
    EXPECT_EQ(-(int32_t)0xC001001D, ieee80211_vap_unregister_event_handler(vap, handler_c, &d[0]));
}

// Covers the null and boundary handling of the small helpers, which callers may rely on instead of
// checking first.
TEST_F(VapInit, SmallAccessors)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // Only the second of the two entries is filled, so a match proves that the search goes past
    // the first.
    vap->iv_des_nssid = 2;
    vap->iv_des_ssid[1].len = 4;
    memcpy(vap->iv_des_ssid[1].ssid, "home", 4);
    EXPECT_EQ(1, ieee80211_vap_match_ssid(vap, (const uint8_t*)"home", 4));
    // The lengths must agree: "hom" is a prefix of the stored "home" and still does not match.
    EXPECT_EQ(0, ieee80211_vap_match_ssid(vap, (const uint8_t*)"hom", 3));
    vap->iv_des_nssid = 1000;   // bounded by the 20 entries
    EXPECT_EQ(1, ieee80211_vap_match_ssid(vap, (const uint8_t*)"home", 4));

    EXPECT_EQ(0, ieee80211_vap_in_list(nullptr));
    EXPECT_EQ(1, ieee80211_vap_in_list(vap));
    ieee80211_vap_set_deleted(vap);
    EXPECT_EQ(0, ieee80211_vap_in_list(vap));
    EXPECT_EQ(1, ieee80211_vap_is_deleted(vap));
    ieee80211_vap_clear_deleted(vap);
    ieee80211_vap_set_deleted(nullptr);
    EXPECT_EQ(0, ieee80211_vap_is_ready(nullptr));
    EXPECT_EQ(nullptr, ieee80211_vap_get_resmgr_priv(nullptr));
    int priv;
    ieee80211_vap_set_resmgr_priv(vap, &priv);
    EXPECT_EQ(&priv, ieee80211_vap_get_resmgr_priv(vap));
    // priv is a local of this test, so the pointer is taken out again before the fixture tears the
    // vap down.
    ieee80211_vap_set_resmgr_priv(vap, nullptr);
    // One bit of the mask is enough: the device has IEEE80211_C_WME but not the top bit, and the
    // answer is still 1. With the top bit alone it is 0.
    EXPECT_EQ(1, ieee80211_ic_has_cap(ic(), IEEE80211_C_WME | 0x80000000u));
    EXPECT_EQ(0, ieee80211_ic_has_cap(ic(), 0x80000000u));
}

// The rate is worked out only when the update routine runs, so a change of iv_bsschan must be
// followed by that call. An 11b channel gives 11000, an 11a channel 6000 and the any-channel
// marker 0.
TEST_F(VapInit, FixedTransmitRateFollowsTheBssBand)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    vap->iv_bsschan = vap->iv_des_chan[IEEE80211_MODE_11B];
    ieee80211_vap_update_fixed_tx_rate(vap);
    EXPECT_EQ(11000u, vap->iv_fixed_tx_rate);
    vap->iv_bsschan = vap->iv_des_chan[IEEE80211_MODE_11A];
    ieee80211_vap_update_fixed_tx_rate(vap);
    EXPECT_EQ(6000u, vap->iv_fixed_tx_rate);
    vap->iv_bsschan = IEEE80211_CHAN_ANYC;
    ieee80211_vap_update_fixed_tx_rate(vap);
    EXPECT_EQ(0u, vap->iv_fixed_tx_rate);
    // The channel is still the any-channel marker here, so the result shows that a configured rate
    // wins before the band is looked at.
    vap->iv_fixed_tx_rate_cfg = 54000;
    ieee80211_vap_update_fixed_tx_rate(vap);
    EXPECT_EQ(54000u, vap->iv_fixed_tx_rate);
}

}  // namespace
}  // namespace umac_test
