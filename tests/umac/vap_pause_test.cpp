// Vap pause and resume: the ordinary and force pauses with their events,
// the station's pause through power save, node pause counts, the
// off-channel and data pauses, and the resume of an access point's BSS.
#include <string>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"
#include "umac/vap/ieee80211_vap_modules.h"
#include "umac/vap/ieee80211_vap_pause.h"
#include "umac/power/ieee80211_sta_power.h"

namespace umac_test {
namespace {

using kel_fake::frames;
using kel_fake::pause_controls;
using kel_fake::umac_services;
using Pauses = std::vector<std::pair<wlan_if_t, int>>;

// The pause events (network sleep, which a station's pause enters, is not
// the pause code's).
void record_event(wlan_if_t, ieee80211_vap_event* ev, void* arg)
{
    // The range test needs the pause events to have consecutive numbers, with PAUSE_FAILED between
    // the two ends, as the tests expect to find it in the list. The argument is the vector that
    // running() registers.
    if (ev->type >= IEEE80211_VAP_EVENT_PAUSED && ev->type <= IEEE80211_VAP_EVENT_UNPAUSED)
        static_cast<std::vector<uint32_t>*>(arg)->push_back(ev->type);
}

const uint8_t kPeerA[6] = {0x02, 0, 0, 0, 0x0a, 1};
const uint8_t kPeerB[6] = {0x02, 0, 0, 0, 0x0a, 2};

// The tests drive vaps that are put into the running state by hand, then compare return codes,
// pause counts and recorded events. All vaps of one test write to the same event list, in order of
// arrival.
class VapPause : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
    }
    // A running vap of the mode, with the pause callback registered as the
    // vap creation registers it.
    ieee80211_vap* running(uint32_t opmode)
    {
        ieee80211_vap* vap = create_vap(opmode);
        // Set directly instead of starting the vap. Without READY a pause is refused, and without
        // STARTED the idle checks of ieee80211_vap_can_pause do not apply.
        vap->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED;
        ieee80211_vap_pause_register(ic(), vap);
        // EXPECT and not ASSERT, because a fatal GoogleTest assertion can only be used in a
        // function that returns void.
        EXPECT_EQ(0, ieee80211_vap_register_event_handler(vap, record_event, &events));
        return vap;
    }
    // Lets the power-save machine handle what was posted (its timers of 0 ms
    // included).
    void settle() { plat::run_for_ms(1); }
    // Filled by record_event. Tests clear it when the events of an earlier step would blur the
    // next check.
    std::vector<uint32_t> events;
};

// The vap counts nested pauses, but its nodes are paused only by the first and released only by
// the last. The return code tells which case applied: 0 when the state changed, NOENT for a nested
// pause, PENDING while other pauses remain, and INVAL without a pause to end.
TEST_F(VapPause, ReadyAccessPointPausesOnceAndUnpausesOnTheLastRelease)
{
    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    kel_fake::install_os_port(ap);
    ieee80211_node* a = ieee80211_alloc_node(&ic()->ic_sta, ap, kPeerA);
    // Association ID 1 with the two top bits set, the form in which 802.11 carries it. The test
    // set it by hand, so it also clears it before dropping the node.
    a->ni_associd = 0xC001;
    wbuf held{};
    // Queued before the pause, so the frame has to wait through both pauses and go out when the
    // last one ends.
    ieee80211_node_saveq_queue(a, &held, 1);

    EXPECT_EQ(0, ieee80211_vap_pause(ap, 0));
    // No settle() is needed: an access point's pause takes effect inside the call, and the event
    // is already there.
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_PAUSED}), events);
    EXPECT_EQ(IEEE80211_VAP_PAUSED, ap->iv_pause_flags);
    EXPECT_EQ(1, a->ni_pause_count);
    EXPECT_TRUE(a->ni_flags & IEEE80211_NODE_PAUSED);

    EXPECT_EQ(IEEE80211_E_NOENT, ieee80211_vap_pause(ap, 0));
    EXPECT_EQ(2, ap->iv_pause_count);
    EXPECT_EQ(IEEE80211_E_PENDING, ieee80211_vap_unpause(ap));
    EXPECT_EQ(1u, events.size());
    // The vap's count went to 2 and back to 1, but the node's count stayed at 1 all along, because
    // nested pauses do not reach the nodes.
    EXPECT_EQ(1, a->ni_pause_count);
    EXPECT_TRUE(frames().sent.empty());

    EXPECT_EQ(0, ieee80211_vap_unpause(ap));
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_PAUSED, IEEE80211_VAP_EVENT_UNPAUSED}), events);
    EXPECT_EQ(0, ap->iv_pause_flags);
    EXPECT_EQ(0, a->ni_pause_count);
    EXPECT_FALSE(a->ni_flags & IEEE80211_NODE_PAUSED);
    ASSERT_EQ(1u, frames().of("data").size()) << "held frames flow again";
    // The same buffer comes out, compared by address.
    EXPECT_EQ(&held, frames().of("data")[0].buf);
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_vap_unpause(ap));
    a->ni_associd = 0;
    ieee80211_node_unref(a);
}

TEST_F(VapPause, VapThatIsDownRefusesThePauseAndTheDataPause)
{
    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    // Only READY is taken away; STARTED stays set. That alone is enough to refuse all three calls.
    ap->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_READY;
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_vap_pause(ap, 0));
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_vap_pause_data(ap));
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_vap_unpause_data(ap));
    // A refused pause takes no count and sends no event, so the caller owes no unpause for it.
    EXPECT_EQ(0, ap->iv_pause_count);
    EXPECT_TRUE(events.empty());
}

// For a station, a return of 0 means only that power save took the request. The result comes later
// as an event, after the null frame to the access point completes.
TEST_F(VapPause, StationPausesThroughPowerSaveWhichAnswersLater)
{
    ieee80211_vap* sta = running(IEEE80211_M_STA);
    kel_fake::vap_event(sta, 0);   // up: power save may run
    settle();
    // Drops whatever the bring-up recorded, so the list starts empty for the pause.
    events.clear();
    EXPECT_EQ(0, ieee80211_vap_pause(sta, 0));
    settle();
    // A timeout argument of 0 selects the default; the pause further down passes 250 and gets
    // exactly that.
    EXPECT_EQ(IEEE80211_PAUSE_TIMEOUT_DEFAULT_MS, kel_fake::sta_power(sta)->ips_pause_timeout);
    EXPECT_EQ((std::vector<std::string>{"null1"}), frames().kinds()) << "the access point is told";
    EXPECT_TRUE(events.empty());   // not yet
    // Reports the null frame as sent with status 0. This completion is what lets the pause finish,
    // after the next settle().
    kel_fake::complete_null(sta, 0);
    settle();
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_PAUSED}), events);

    EXPECT_EQ(0, ieee80211_vap_unpause(sta));
    // The unpause is asynchronous as well: the list still holds just the pause event until the
    // power-save machine has run.
    EXPECT_EQ(1u, events.size());
    settle();
    EXPECT_EQ(IEEE80211_VAP_EVENT_UNPAUSED, events.back());

    // A pause that the vap's going down ends, then an unpause power save
    // refuses: unpaused at once.
    EXPECT_EQ(0, ieee80211_vap_pause(sta, 250));
    settle();
    EXPECT_EQ(250u, kel_fake::sta_power(sta)->ips_pause_timeout);
    // Event 1 takes the vap down while the pause is still waiting for its null frame, and the
    // pause ends with an unpaused event.
    kel_fake::vap_event(sta, 1);
    settle();
    EXPECT_EQ(IEEE80211_VAP_EVENT_UNPAUSED, events.back());
    events.clear();
    // No settle() follows: when power save refuses, the unpaused event is sent from within the
    // call, so a caller waiting for it is not left hanging.
    EXPECT_EQ(0, ieee80211_vap_unpause(sta));
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_UNPAUSED}), events);
}

// Both ways of failing are tested, a refusal at once and a timeout later. In each the call returns
// 0, the failure arrives as an event, and the count goes back to 0, so no unpause is owed.
TEST_F(VapPause, RefusedOrFailedPowerSavePauseGivesEventSixAndCountZero)
{
    ieee80211_vap* sta = running(IEEE80211_M_STA);
    // A nonzero start value makes the reset visible. The pause clears the beacon count even though
    // power save then refuses.
    __atomic_store_n(&sta->iv_beacons_since_pause, 5, __ATOMIC_SEQ_CST);
    EXPECT_EQ(0, ieee80211_vap_pause(sta, 0));   // power save not up: refused
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_PAUSE_FAILED}), events);
    EXPECT_EQ(0, sta->iv_pause_count);
    EXPECT_EQ(0, sta->iv_pause_flags);
    EXPECT_EQ(0, sta->iv_beacons_since_pause);

    kel_fake::vap_event(sta, 0);
    settle();
    EXPECT_EQ(0, ieee80211_vap_pause(sta, 0));
    // Nothing completes the null frame, so the default timeout runs out. The 5 ms on top make sure
    // that its timer has fired.
    plat::run_for_ms(IEEE80211_PAUSE_TIMEOUT_DEFAULT_MS + 5);   // the null frame never completes
    EXPECT_EQ(IEEE80211_VAP_EVENT_PAUSE_FAILED, events.back());
    EXPECT_EQ(0, sta->iv_pause_count);
}

// With the default limits, a started station needs at least 2 beacons since its last pause and 100
// ms without sending. The test changes one condition at a time, so each answer has a single cause.
TEST_F(VapPause, WhenAVapMayPause)
{
    ieee80211_vap* sta = running(IEEE80211_M_STA);
    // Moves the clock forward so that the subtraction of 500 below cannot reach back before its
    // start.
    plat::run_for_ms(1000);
    sta->iv_last_tx = os_get_timestamp_ms() - 500;
    __atomic_store_n(&sta->iv_beacons_since_pause, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(0, ieee80211_vap_can_pause(sta));   // 1 beacon of the 2 needed
    __atomic_store_n(&sta->iv_beacons_since_pause, 2, __ATOMIC_SEQ_CST);
    EXPECT_EQ(1, ieee80211_vap_can_pause(sta));
    // One millisecond short of the 100 ms limit, with the beacon condition still met, so the idle
    // time alone decides.
    sta->iv_last_tx = os_get_timestamp_ms() - 99;
    EXPECT_EQ(0, ieee80211_vap_can_pause(sta));   // sent 99 ms ago
    // This flag overrides the idle time, which is still too short.
    sta->iv_state_flags |= IEEE80211_VAP_ALWAYS_PAUSABLE;
    EXPECT_EQ(1, ieee80211_vap_can_pause(sta));
    // Both flags go together. The last transmission is still too recent, so the positive answer
    // comes from the vap not being started.
    sta->iv_state_flags &= ~(uint32_t)(IEEE80211_VAP_ALWAYS_PAUSABLE | IEEE80211_VAP_STARTED);
    EXPECT_EQ(1, ieee80211_vap_can_pause(sta));

    ieee80211_vap* cli = running(IEEE80211_M_STA);
    cli->iv_create_flags |= IEEE80211_P2PCLI_VAP;
    __atomic_store_n(&cli->iv_beacons_since_pause, 2, __ATOMIC_SEQ_CST);
    cli->iv_last_tx = os_get_timestamp_ms() - 500;
    // The client meets the beacon and idle conditions. What blocks it is the force pause combined
    // with a nonzero ic_p2p_cli_ps, and setting that to 0 allows the pause again.
    cli->iv_pause_flags = IEEE80211_VAP_FORCE_PAUSED;
    ic()->ic_p2p_cli_ps = 220;
    EXPECT_EQ(0, ieee80211_vap_can_pause(cli));   // the client dozes
    ic()->ic_p2p_cli_ps = 0;
    EXPECT_EQ(1, ieee80211_vap_can_pause(cli));

    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    ap->iv_last_tx = os_get_timestamp_ms() - 500;
    EXPECT_EQ(1, ieee80211_vap_can_pause(ap));   // beacons count only for stations
}

// The two kinds of pause are held separately, and the device layer is resumed only when neither
// remains. Ending the force pause here must not restart a vap that the ordinary pause still holds.
TEST_F(VapPause, ForcePauseThenPauseThenForceUnpauseLeavesTheDeviceLayerVapPaused)
{
    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    EXPECT_EQ(0, ieee80211_vap_force_pause(ap));
    EXPECT_EQ(0, ieee80211_vap_pause(ap, 0));
    EXPECT_EQ(0, ieee80211_vap_force_unpause(ap));
    // The recorded calls are pairs of vap and state, 1 for pause and 0 for resume. There is no
    // {ap, 0}, although the force pause has ended.
    EXPECT_EQ((Pauses{{ap, 1}}), pause_controls(ic(), 121));
    EXPECT_EQ((Pauses{{ap, 1}}), pause_controls(ic(), 123));
    EXPECT_EQ(IEEE80211_VAP_PAUSED, ap->iv_pause_flags);

    // The same steps without an ordinary pause do produce the resume, which shows that the pause
    // above held it back. The record runs through the whole test, so the first vap's entry is
    // still in front.
    ieee80211_vap* other = running(IEEE80211_M_HOSTAP);
    EXPECT_EQ(0, ieee80211_vap_force_pause(other));
    EXPECT_EQ(0, ieee80211_vap_force_unpause(other));
    EXPECT_EQ((Pauses{{ap, 1}, {other, 1}, {other, 0}}), pause_controls(ic(), 121));
}

// Force pauses have a count of their own but use the same return codes as ordinary ones. The flag
// and the node count change only with the first pause and the last unpause.
TEST_F(VapPause, ForcePauseNestsAndNeedsAsManyUnpauses)
{
    ieee80211_vap* sta = running(IEEE80211_M_STA);
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_vap_force_unpause(sta));
    EXPECT_EQ(0, ieee80211_vap_force_pause(sta));
    EXPECT_EQ(1, sta->iv_bss->ni_pause_count);   // a station pauses its BSS node
    EXPECT_EQ(IEEE80211_E_NOENT, ieee80211_vap_force_pause(sta));
    EXPECT_EQ(2, sta->iv_force_pause_count);
    EXPECT_EQ(IEEE80211_E_PENDING, ieee80211_vap_force_unpause(sta));
    EXPECT_EQ(IEEE80211_VAP_FORCE_PAUSED, sta->iv_pause_flags);
    EXPECT_EQ(0, ieee80211_vap_force_unpause(sta));
    EXPECT_EQ(0, sta->iv_pause_flags);
    EXPECT_EQ(0, sta->iv_bss->ni_pause_count);
}

TEST_F(VapPause, OffChannelForcePausesStopTheDeviceLayerVap)
{
    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    ieee80211_node* a = ieee80211_alloc_node(&ic()->ic_sta, ap, kPeerA);
    EXPECT_EQ(0, ieee80211_vap_oc_force_pause_ap(ap));
    EXPECT_EQ(1, a->ni_pause_count);
    // The device layer is called for the first pause alone; the nested one that follows returns
    // NOENT and adds no call.
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 123));
    EXPECT_EQ(IEEE80211_E_NOENT, ieee80211_vap_oc_force_pause_ap(ap));
    ieee80211_vap_force_unpause(ap);
    // Two unpauses are needed, since the refused-looking NOENT above still raised the count.
    ieee80211_vap_force_unpause(ap);
    EXPECT_EQ(0, a->ni_pause_count);

    ieee80211_vap* sta = running(IEEE80211_M_STA);
    // The last argument decides whether slot 122 is called: 0 leaves it alone and 1 calls it once.
    // The unpause in between makes the second pause a first one again.
    EXPECT_EQ(0, ieee80211_vap_oc_force_pause_sta(sta, 0));
    EXPECT_EQ(0, kel_fake::slot_calls(ic(), 122));
    ieee80211_vap_force_unpause(sta);
    EXPECT_EQ(0, ieee80211_vap_oc_force_pause_sta(sta, 1));
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 122));
    // The force unpauses resume the vap in the device layer through the
    // resource manager.
    EXPECT_EQ((Pauses{{ap, 1}, {ap, 0}, {sta, 1}, {sta, 0}, {sta, 1}}), pause_controls(ic(), 123));
    EXPECT_EQ(1, sta->iv_bss->ni_pause_count);
    ieee80211_node_unref(a);
}

// A data pause raises and lowers the pause count of the node only. The vap's own count and flags
// stay 0 and no event is sent, so nobody listening for pause events learns of it.
TEST_F(VapPause, DataPauseMovesOnlyTheNodes)
{
    ieee80211_vap* sta = running(IEEE80211_M_STA);
    EXPECT_EQ(0, ieee80211_vap_pause_data(sta));
    EXPECT_EQ(1, sta->iv_bss->ni_pause_count);
    EXPECT_EQ(0, sta->iv_pause_count);
    EXPECT_EQ(0, sta->iv_pause_flags);
    EXPECT_EQ(0, ieee80211_vap_unpause_data(sta));
    EXPECT_EQ(0, sta->iv_bss->ni_pause_count);
    EXPECT_TRUE(events.empty());
}

TEST_F(VapPause, NodePauseCountsNest)
{
    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    kel_fake::install_os_port(ap);
    ieee80211_node* a = ieee80211_alloc_node(&ic()->ic_sta, ap, kPeerA);
    // The return value is the new count, and a release likewise returns what remains, so 0 means
    // that the node runs again.
    EXPECT_EQ(1, ieee80211_node_pause(a));
    EXPECT_EQ(2, ieee80211_node_pause(a));
    wbuf held[2]{};
    ieee80211_node_saveq_queue(a, &held[0], 1);
    // One pause is still held after this release, so the frame stays queued; the next release
    // brings the count to 0 and sends it.
    EXPECT_EQ(1, ieee80211_node_pause_release(a));
    EXPECT_TRUE(a->ni_flags & IEEE80211_NODE_PAUSED);
    EXPECT_TRUE(frames().of("data").empty());
    EXPECT_EQ(0, ieee80211_node_pause_release(a));
    EXPECT_EQ(1u, frames().of("data").size()) << "flushed";
    ieee80211_node_saveq_queue(a, &held[1], 1);
    // A release without a pause leaves the count at 0 instead of going negative, and it does not
    // flush the queue either.
    EXPECT_EQ(0, ieee80211_node_pause_release(a));   // nothing more to release
    EXPECT_EQ(1u, frames().of("data").size());
    // The second frame is still queued at this point. It is taken out before the node goes and
    // before its buffer leaves the stack.
    ieee80211_node_saveq_drain(a);
    EXPECT_EQ(0, ieee80211_node_pause_release(nullptr));
    ieee80211_node_unref(a);
}

// A reset drops all nested ordinary pauses at once, from 2 to 0 here, and leaves the force pause
// in place.
TEST_F(VapPause, ResetEndsTheOrdinaryPause)
{
    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    ieee80211_vap_pause(ap, 0);
    ieee80211_vap_pause(ap, 0);
    ieee80211_vap_force_pause(ap);
    ieee80211_vap_pause_reset(ap);
    EXPECT_EQ(0, ap->iv_pause_count);
    EXPECT_EQ(IEEE80211_VAP_FORCE_PAUSED, ap->iv_pause_flags);
}

TEST_F(VapPause, PauseParametersAreVapParameters24And25)
{
    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    // The defaults, 2 beacons and 100 ms, are the limits that ieee80211_vap_can_pause works with.
    EXPECT_EQ(2u, ieee80211_vap_get_pause_param(ap, 24));
    EXPECT_EQ(100u, ieee80211_vap_get_pause_param(ap, 25));
    ieee80211_vap_set_pause_param(ap, 24, 7);
    ieee80211_vap_set_pause_param(ap, 25, 300);
    // Id 26 belongs to neither parameter: setting it changes nothing and it reads as 0.
    ieee80211_vap_set_pause_param(ap, 26, 1);
    EXPECT_EQ(7, ap->iv_pause_min_beacons);
    EXPECT_EQ(300, ap->iv_pause_min_idle_ms);
    EXPECT_EQ(0u, ieee80211_vap_get_pause_param(ap, 26));
}

// ---- notification tables and the BSS resume -----------------------------------------------

struct Notes {
    // Pointers are stored as they arrive, null included, since some notifications come without a
    // channel.
    std::vector<ieee80211_chan*> channels;
    std::vector<int> stopped;
};

const ieee80211_vap_misc_handler_table* note_table()
{
    // Static, so that the table outlives the call and a registration can keep pointing to it. It
    // starts zeroed, so the handlers not assigned here are null.
    static ieee80211_vap_misc_handler_table t{};
    // Lambdas without captures convert to plain function pointers, so the Notes object has to come
    // in through the context pointer.
    t.wlan_channel_change = [](void* ctx, ieee80211_chan* c, wlan_if_t) {
        static_cast<Notes*>(ctx)->channels.push_back(c);
    };
    t.wlan_ap_stopped = [](void* ctx, int reason, wlan_if_t) { static_cast<Notes*>(ctx)->stopped.push_back(reason); };
    return &t;
}

// The radar case is decided before the SSID is looked at: the first resume succeeds without any
// SSID, whereas without the check flag one is needed. Success here means that the stop was carried
// out, not that the vap is up.
TEST_F(VapPause, AccessPointResumedOnARadarChannelStopsAndTellsEntryTen)
{
    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    Notes notes;
    ASSERT_EQ(0, ieee80211_vap_register_misc_handler(ap, &notes, note_table()));
    ieee80211_chan* dfs = kel_fake::add_channel(ic(), 5260, IEEE80211_CHAN_A, 52, IEEE80211_CHANEXT_DFS);
    ap->iv_bsschan = dfs;
    ap->iv_flags_ext2 |= IEEE80211_FEXT2_RADAR_CHECK;
    // Kept only to compare addresses; the node behind it may be gone once the vap has been
    // stopped.
    ieee80211_node* bss = ap->iv_bss;
    umac_services().state_events.clear();

    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_vap_resume_bss(ap));
    EXPECT_EQ((std::vector<int>{1}), notes.stopped);
    EXPECT_TRUE(notes.channels.empty());
    ASSERT_FALSE(umac_services().state_events.empty());
    EXPECT_EQ(8, umac_services().state_events[0].second);   // the forced stop
    EXPECT_NE(bss, ap->iv_bss);                              // a fresh BSS node

    notes.stopped.clear();
    // The same radar channel is used again with the check switched off, so the flag alone changes
    // the outcome from a stop to a resume.
    ap->iv_flags_ext2 &= ~(uint32_t)IEEE80211_FEXT2_RADAR_CHECK;   // no check: resumes on the channel
    ap->iv_des_nssid = 1;
    ap->iv_des_ssid[0].len = 3;
    memcpy(ap->iv_des_ssid[0].ssid, "kel", 3);
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_vap_resume_bss(ap));
    EXPECT_TRUE(notes.stopped.empty());
    EXPECT_EQ((std::vector<ieee80211_chan*>{ic()->ic_curchan}), notes.channels);
}

TEST_F(VapPause, AccessPointResumeCreatesItsBssAndComesUp)
{
    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    Notes notes;
    ASSERT_EQ(0, ieee80211_vap_register_misc_handler(ap, &notes, note_table()));
    // Without a desired SSID there is no BSS to create. The call fails and no channel change is
    // reported.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_vap_resume_bss(ap));   // no SSID
    EXPECT_TRUE(notes.channels.empty());

    ap->iv_des_nssid = 1;
    ap->iv_des_ssid[0].len = 4;
    memcpy(ap->iv_des_ssid[0].ssid, "kelw", 4);
    ap->iv_bsschan = ieee80211_chan_lookup_ieee_mode(ic(), 36, IEEE80211_MODE_11NA_HT40PLUS);
    // Starts at 1 so that the change is visible: resuming on a 40 MHz channel with the upper
    // extension sets it to 2.
    ap->iv_ht40_offset_mode = 1;
    // Clears the events of the vap's creation, so the sequence checked below belongs to the
    // resume.
    umac_services().state_events.clear();
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_vap_resume_bss(ap));
    EXPECT_EQ(2, ap->iv_ht40_offset_mode);
    EXPECT_EQ(4, ap->iv_bss->ni_esslen);
    EXPECT_EQ(0, memcmp("kelw", ap->iv_bss->ni_essid, 4));
    EXPECT_EQ(ap->iv_bsschan, ap->iv_bss->ni_chan);
    std::vector<int> seen;
    // Events about freed nodes are left out, because only the order of start and up matters here.
    for (auto& e : umac_services().state_events)
        if (e.second != IEEE80211_VAP_EVENT_NODE_FREED)
            seen.push_back(e.second);
    EXPECT_EQ((std::vector<int>{1, 5}), seen);   // start, then up
    EXPECT_EQ((std::vector<ieee80211_chan*>{ic()->ic_curchan}), notes.channels);

    ieee80211_vap* sta = running(IEEE80211_M_STA);
    Notes sta_notes;
    ieee80211_vap_register_misc_handler(sta, &sta_notes, note_table());
    // A station needs no SSID for this call and creates no BSS; its handlers are simply told of
    // the channel.
    EXPECT_EQ(0, ieee80211_vap_resume_bss(sta));
    EXPECT_EQ(1u, sta_notes.channels.size());
}

TEST_F(VapPause, PauseNotificationsStopOrSwitchAnAccessPoint)
{
    ieee80211_vap* ap = running(IEEE80211_M_HOSTAP);
    ieee80211_vap* sta = running(IEEE80211_M_STA);
    Notes notes;
    ieee80211_vap_register_misc_handler(ap, &notes, note_table());
    // The stop's status comes back: its fresh BSS node cannot be had.
    auto attach = ic()->ic_node_attach;
    // With no BSS node to be had, the stop fails, which makes its status visible in the return
    // value. A successful stop could not be told from a call that did nothing.
    ic()->ic_node_attach = [](ieee80211_station_table*, vap_t, int) -> ieee80211_node* { return nullptr; };
    EXPECT_EQ(KEL_STATUS_INSUFFICIENT_RESOURCES, ieee80211_vap_pause_notify_handlers(ap, 1));
    EXPECT_EQ(KEL_STATUS_INSUFFICIENT_RESOURCES, ieee80211_vap_pause_notify_handlers(ap, 0));
    // A station is not stopped, so this returns 0 even with the failing hook, and the list below
    // holds just the access point's two stops.
    EXPECT_EQ(0, ieee80211_vap_pause_notify_handlers(sta, 1));
    // Put back before the test ends, so that later node requests work again.
    ic()->ic_node_attach = attach;
    ASSERT_EQ(2u, umac_services().stop_bss.size());
    // Notifying with 1 stops the BSS with 35, and notifying with 0 stops it with 99.
    EXPECT_EQ(35u, umac_services().stop_bss[0].second);
    EXPECT_EQ(99u, umac_services().stop_bss[1].second);
    ieee80211_vap_notify_misc_handlers(ap, 44);
    ieee80211_vap_notify_misc_handlers(sta, 44);
    // Both vaps were notified of channel 44, but only the access point announces the switch.
    EXPECT_EQ((std::vector<std::pair<wlan_if_t, uint32_t>>{{ap, 44}}), csa_announcements());
    // One null entry for each of the three calls on the access point. The station has no handler
    // registered and adds none.
    EXPECT_EQ((std::vector<ieee80211_chan*>{nullptr, nullptr, nullptr}), notes.channels);
}

TEST_F(VapPause, ResourceManagerNotificationsContinueThePendingStart)
{
    // Sends through the resource manager instead of calling the vap code, so a vap is reached only
    // through the callback that running() registered for it.
    auto notify = [this](int32_t type, int32_t status, wlan_if_t vap) {
        ieee80211_resmgr_notify(ic()->ic_resmgr, type, status, vap);
    };
    ieee80211_vap* sta = running(IEEE80211_M_STA);
    ieee80211_vap* ibss = running(IEEE80211_M_IBSS);
    ieee80211_vap* amp = running(IEEE80211_M_BTAMP);
    sta->iv_mlme->im_request_type = MLME_REQ_JOIN_INFRA;   // a join waiting for its channel
    // Static, because the handlers below are lambdas without captures and can use only static
    // objects. It is cleared explicitly, since its contents would outlast a repeated run of the
    // test.
    static std::vector<int32_t> adhoc_completions;
    adhoc_completions.clear();
    static const ieee80211_mlme_handler_table adhoc_table = {
        .mlme_join_complete_infra = nullptr,
        .mlme_join_complete_adhoc = [](void*, int32_t st, wlan_if_t) { adhoc_completions.push_back(st); },
        .mlme_auth_complete = nullptr,
        .mlme_assoc_req_tx = nullptr,
        .mlme_assoc_complete = nullptr,
        .mlme_reassoc_complete = nullptr,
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
    ASSERT_EQ(0, ieee80211_vap_register_mlme_events(ibss, nullptr, &adhoc_table));
    // The BT-AMP vap's BSS waits for its channel like an access point's.
    give_bss_node(amp);
    amp->iv_bsschan = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
    ASSERT_NE(nullptr, amp->iv_bsschan);
    static std::vector<int32_t> infra_completions;
    infra_completions.clear();
    static ieee80211_mlme_handler_table infra_table{};
    infra_table.mlme_join_complete_infra = [](void*, int32_t st, wlan_if_t) { infra_completions.push_back(st); };
    ASSERT_EQ(0, ieee80211_vap_register_mlme_events(amp, nullptr, &infra_table));
    // A mode other than 11G to begin with, so that the change made by the granted channel can be
    // seen.
    amp->iv_cur_mode = IEEE80211_MODE_AUTO;
    amp->iv_mlme->im_create_pending = 1;   // its creation waits for the channel
    notify(VAP_START_COMPLETE, 0, sta);
    // The status 5 is not passed on: the handler receives 37 for a refused channel, whatever the
    // resource manager reported.
    notify(VAP_START_COMPLETE, 5, ibss);
    notify(VAP_START_COMPLETE, 0, amp);
    EXPECT_EQ(1, sta->iv_mlme->im_join_pending) << "the join went on: its timer armed";
    EXPECT_EQ((std::vector<int32_t>{37}), adhoc_completions) << "the refused channel ends the IBSS start";
    EXPECT_EQ((std::vector<int32_t>{0}), infra_completions) << "the granted channel brings the BSS up";
    EXPECT_EQ(amp->iv_bsschan, amp->iv_bss->ni_chan);
    EXPECT_EQ((uint32_t)IEEE80211_MODE_11G, amp->iv_cur_mode) << "the mode of the granted channel";
    amp->iv_cur_mode = IEEE80211_MODE_AUTO;
    // The first notification used up the pending mark, so this one neither completes anything nor
    // sets the mode, which stays at AUTO.
    notify(VAP_START_COMPLETE, 0, amp);
    EXPECT_EQ((std::vector<int32_t>{0}), infra_completions) << "a creation continues once";
    // Marked pending again to take the refused path: the completion gets 37 and the mode stays as
    // it was.
    amp->iv_mlme->im_create_pending = 1;
    notify(VAP_START_COMPLETE, 5, amp);
    EXPECT_EQ((std::vector<int32_t>{0, 37}), infra_completions) << "a refused channel: slot 0 with 37";
    EXPECT_EQ((uint32_t)IEEE80211_MODE_AUTO, amp->iv_cur_mode) << "and no BSS comes up";
    // Unregistered with the same context and table that were registered.
    ieee80211_vap_unregister_mlme_events(ibss, nullptr, &adhoc_table);
    ieee80211_vap_unregister_mlme_events(amp, nullptr, &infra_table);

    // The switch's completion reaches the station's channel-switch
    // completion: a failed one keeps the channel and ends the switch.
    ic()->ic_csa_running = 1;
    ieee80211_chan* before = sta->iv_bsschan;
    // A nonzero status means that the switch failed. The running mark is cleared anyway, so a
    // failure does not leave the radio in the middle of a switch.
    notify(CHAN_SWITCH_COMPLETE, 3, sta);
    EXPECT_EQ(0, ic()->ic_csa_running);
    EXPECT_EQ(before, sta->iv_bsschan);

    ieee80211_vap_pause_detach(ic(), sta);
    // The timer and the pending mark are left from the join above. Clearing both first means that
    // a mark found afterwards could come only from a notification that still got through.
    MpTimerCancel(&sta->iv_mlme->im_timeout_timer);
    sta->iv_mlme->im_join_pending = 0;
    notify(VAP_START_COMPLETE, 0, sta);
    EXPECT_EQ(0, sta->iv_mlme->im_join_pending);   // no longer registered
}

}  // namespace
}  // namespace umac_test
