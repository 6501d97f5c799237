/*
 * Drives the resource manager on a virtual clock and records what it reports. Requests and vap
 * events are queued, then settle() runs the zero-delay timers so that their effects show before a
 * test looks. Static callbacks find the fixture again through their argument and append to its
 * lists, which the note helpers search. SetUp attaches the radio before it registers the recorder,
 * and TearDown undoes this in reverse. For standby, hold_bss() comes first, then the BSS stop,
 * then standby().
 */
#include "tests/umac/resmgr_fixture.h"

#include <cstdio>

#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/vap/ieee80211_vap_modules.h"

namespace umac_test {

void ResmgrTest::SetUp()
{
    UmacTest::SetUp();
    attach();
    ASSERT_NE(nullptr, rm());
    ASSERT_EQ(0, ieee80211_resmgr_register_notification_handler(rm(), record_note, this));
    // Recorded times count from here, so tests can compare them with delays without knowing the
    // clock's start value.
    t0_ = plat::now_ms();
}

void ResmgrTest::TearDown()
{
    ieee80211_node_unref(held_bss_);
    held_bss_ = nullptr;
    // A test may have detached the radio itself, in which case there is no manager left to
    // unregister from.
    if (attached_ && rm())
        ieee80211_resmgr_unregister_notification_handler(rm(), record_note, this);
    UmacTest::TearDown();
}

void ResmgrTest::record_note(ieee80211_resmgr* rm, ieee80211_resmgr_notification* n, void* arg)
{
    ResmgrTest* t = static_cast<ResmgrTest*>(arg);
    // Channel, state and time are captured now, because they may have moved on by the time the
    // test looks. Frequency 0 means the radio had no real channel.
    ieee80211_chan* c = rm->rm_ic->ic_curchan;
    t->notes_.push_back({n->type, n->status, n->vap, n->req_id, plat::now_ms() - t->t0_,
                         ieee80211_chan_is_real(c) ? c->ic_freq : (uint16_t)0, t->state()});
}

std::string ResmgrTest::state()
{
    return ieee80211_sm_current_state_name(rm()->rm_sm);
}

ieee80211_vap* ResmgrTest::add_vap(uint32_t opmode)
{
    ieee80211_vap* vap = create_vap(opmode);
    // Sets the flags directly, without running the vap's state machine.
    vap->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED | IEEE80211_VAP_ALWAYS_PAUSABLE;
    vap->iv_des_nssid = 1;
    vap->iv_des_ssid[0] = {4, {'h', 'o', 'm', 'e'}};
    EXPECT_EQ(0, ieee80211_resmgr_vattach(rm(), vap));
    if (opmode == IEEE80211_M_STA)
        ieee80211_vap_pause_register(ic(), vap);
    return vap;
}

void ResmgrTest::make_group_owner(wlan_if_t vap)
{
    vap->iv_flags_ext2 |= IEEE80211_FEXT2_P2P_GO;
    // The handler keeps the address of this entry. A deque does not move existing entries when one
    // is appended, so earlier handlers stay valid; a vector could move them.
    noa_args_.push_back({this, vap});
    ASSERT_EQ(0, ieee80211_resmgr_register_noa_event_handler(rm(), vap, record_noa, &noa_args_.back()));
}

void ResmgrTest::record_noa(void* arg, ieee80211_resmgr_noa_schedule* schedules, uint8_t count)
{
    NoaArg* a = static_cast<NoaArg*>(arg);
    // Keeps the reported count as given but copies at most four schedules, so the two can differ.
    // The copies let a test read them after the callback.
    NoaCall call{a->vap, count, {}};
    // Handed an array only when there is something in it.
    for (uint8_t i = 0; schedules && i < count && i < 4; i++)
        call.schedules.push_back(schedules[i]);
    a->test->noa_calls_.push_back(call);
}

ieee80211_chan* ResmgrTest::chan(uint16_t freq, uint32_t flags)
{
    ieee80211_chan* c = ieee80211_chan_lookup_freq(ic(), freq, flags);
    EXPECT_NE(nullptr, c) << freq << "/0x" << std::hex << flags;
    return c;
}

void ResmgrTest::settle() { plat::run_for_ms(0); }

void ResmgrTest::run(int64_t ms) { plat::run_for_ms(ms); }

void ResmgrTest::vap_event(wlan_if_t vap, uint32_t type)
{
    ieee80211_vap_event ev = {type};
    ieee80211_vap_notify_event_handlers(vap, &ev);
    settle();
}

void ResmgrTest::bring_up(wlan_if_t vap, ieee80211_chan* c, bool own_machine)
{
    // A start is answered with pending; the outcome arrives as a notification once the queue has
    // run.
    ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_vap_start(rm(), vap, c, 0, 0));
    settle();
    // Points into notes_, so it must be read before a further notification can be recorded.
    const ResmgrNote* n = last_note(VAP_START_COMPLETE);
    ASSERT_NE(nullptr, n);
    ASSERT_EQ(vap, n->vap);
    ASSERT_EQ(0, n->status);
    if (!own_machine) {
        vap_event(vap, kVapUp);
        return;
    }
    // The vap's own machine comes up and tells the resource manager.
    ieee80211_vap_event_start(vap);
    ieee80211_vap_event_up(vap);
    ASSERT_EQ(IEEE80211_S_RUN, vap->iv_state);
    settle();
}

void ResmgrTest::hold_bss(wlan_if_t vap)
{
    // There is one slot, so a second hold before standby() would lose the first reference.
    ASSERT_EQ(nullptr, held_bss_);
    held_bss_ = ieee80211_node_addref(vap->iv_bss);
}

void ResmgrTest::standby(wlan_if_t vap)
{
    // Registered before the release, so that no resume is missed.
    ieee80211_vap_register_event_handler(
        vap,
        [](wlan_if_t, ieee80211_vap_event* ev, void* arg) {
            ResmgrTest* t = static_cast<ResmgrTest*>(arg);
            if (ev->type == IEEE80211_VAP_RESUMED)
                t->resumed_in_.push_back(t->state());
        },
        this);
    ASSERT_EQ(IEEE80211_S_STOPPING, vap->iv_state) << "the BSS stop asked for standby";
    ASSERT_NE(held_bss_, vap->iv_bss) << "and replaced the BSS node";
    // Releasing the old node lets the machine leave STOPPING; clearing the pointer keeps TearDown
    // from releasing it twice.
    ieee80211_node_unref(held_bss_);
    held_bss_ = nullptr;
    settle();
    ASSERT_EQ(IEEE80211_S_STANDBY, vap->iv_state);
}

void ResmgrTest::post(uint16_t event, wlan_if_t vap, void* data)
{
    ieee80211_resmgr_event ev{};
    ev.vap = vap;
    // Passed on as a bare pointer, so the caller's data must outlive settle().
    ev.data = data;
    ASSERT_EQ(0, ieee80211_resmgr_sm_dispatch(rm(), event, &ev));
    settle();
}

std::vector<std::string> ResmgrTest::notes(bool with_status) const
{
    std::vector<std::string> out;
    for (const ResmgrNote& n : notes_) {
        std::string s = ieee80211_resmgr_get_notification_type_name(n.type);
        if (with_status) {
            char buf[16];
            // The status is in hexadecimal: 16 reads as "/10".
            snprintf(buf, sizeof(buf), "/%x", (unsigned)n.status);
            s += buf;
        }
        out.push_back(s);
    }
    return out;
}

const ResmgrNote* ResmgrTest::last_note(int32_t type) const
{
    // Searches from the end to find the newest note of the type; null means there was none.
    for (auto it = notes_.rbegin(); it != notes_.rend(); ++it) {
        if (it->type == type)
            return &*it;
    }
    return nullptr;
}

int ResmgrTest::count_notes(int32_t type) const
{
    int n = 0;
    for (const ResmgrNote& r : notes_)
        n += r.type == type;
    return n;
}

}  // namespace umac_test
