/*
 * Plays the device layer for a group owner: vaps made through the vap_create hook get the local
 * information callbacks, and ocs_control calls and owner events are recorded in the GoTest object.
 * SetUp installs the hooks; a test then calls create and start_vap before it feeds frames or moves
 * the TSF. The helpers that deliver something end with settle, so queued work has run before the
 * test looks. Teardown releases the nodes first, then the owner, then g_test.
 */
#include "tests/umac/p2p_go_fixture.h"

#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/vap/ieee80211_vap_kel_info.h"

namespace umac_test {

namespace {

// The information callbacks get a vap but no test context, so they find the fixture here; it must
// stay set until the owner is gone, since info_dereg writes through it.
GoTest* g_test = nullptr;

int info_get(ieee80211_vap*, uint32_t item, uint32_t* a, uint32_t* b)
{
    if (item != 1)
        return -1;
    *a = g_test->slot_offset_tu;
    *b = 0;
    return 0;
}
int info_reg(ieee80211_vap*, uint32_t, ieee80211_vap_kel_info_cb cb, void* ctx)
{
    g_test->info_cb = cb;
    g_test->info_ctx = ctx;
    return 0;
}
int info_update(ieee80211_vap*, uint32_t) { return 0; }
int info_dereg(ieee80211_vap*)
{
    g_test->info_cb = nullptr;
    return 0;
}
int ocs_control(ieee80211_radio*, uint32_t op, void* arg)
{
    // Operation in the high half, mask in the low: operation 1 with mask 1 is kept as 0x10001,
    // which is exact while the mask fits 16 bits.
    g_test->ocs_calls.push_back((op << 16) | *(uint32_t*)arg);
    return 0;
}

void on_event(void* ctx, ieee80211_p2p_event* ev)
{
    auto* t = (GoTest*)ctx;
    t->events.push_back(*ev);
}

}  // namespace

void GoTest::SetUp()
{
    UmacTest::SetUp();
    g_test = this;
    attach();
    ieee80211_p2p_attach(ic());
    fake().complete_mgt = true;
    ic()->ic_ocs_control = ocs_control;
    ic()->ic_get_current_channel = [](ieee80211_radio* r, uint16_t* freq, uint32_t* flags) -> ieee80211_chan* {
        ieee80211_chan* c = r->ic_curchan;
        if (!ieee80211_chan_is_real(c))
            return nullptr;
        *freq = c->ic_freq;
        *flags = c->ic_flags;
        return c;
    };
    radio_->vap_create = [this](ieee80211_radio*, int opmode, int, uint32_t flags, const uint8_t* mac) {
        ieee80211_vap* v = adapter_vap_create((uint32_t)opmode, flags);
        if (!v)
            return v;
        if (mac)
            memcpy(v->iv_myaddr, mac, 6);
        v->iv_vap_info_get = info_get;
        v->iv_reg_vap_kel_info_notify = info_reg;
        v->iv_update_vap_kel_info_notify = info_update;
        v->iv_dereg_vap_kel_info_notify = info_dereg;
        if (v->iv_bss)
            v->iv_bss->ni_intval = 100;
        return v;
    };
    for (int i = 0; i < ic()->ic_nchans; i++)
        if (ic()->ic_channels[i].ic_freq == 2437 && !chan6)
            chan6 = &ic()->ic_channels[i];
    ic()->ic_curchan = chan6;
}

void GoTest::TearDown()
{
    // The station references go before the owner, whose vap the nodes belong to.
    for (ieee80211_node* ni : nodes)
        ieee80211_node_unref(ni);
    nodes.clear();
    destroy();
    settle();
    g_test = nullptr;
    UmacTest::TearDown();
}

void GoTest::create(const uint8_t* mac)
{
    go = wlan_p2p_GO_create(ic(), mac);
    ASSERT_NE(nullptr, go);
    vap = go->vap;
    ASSERT_EQ(0, wlan_p2p_GO_register_event_handlers(go, this, on_event));
}

void GoTest::destroy()
{
    if (!go)
        return;
    wlan_p2p_GO_delete(go);
    go = nullptr;
    vap = nullptr;
    settle();
}

void GoTest::start_vap()
{
    vap->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
    vap->iv_bsschan = chan6;
    vap->iv_bss->ni_chan = chan6;
    vap->iv_bss->ni_intval = 100;
    memcpy(vap->iv_bss->ni_essid, "DIRECT-xy", 9);
    vap->iv_bss->ni_esslen = 9;
}

void GoTest::vap_event(uint32_t type)
{
    ieee80211_vap_event ev{type};
    ieee80211_vap_notify_event_handlers(vap, &ev);
    settle();
}

int GoTest::input(const Bytes& frame, ieee80211_node* ni)
{
    // The wbuf borrows these bytes rather than owning them; keeping each frame in event_frames
    // lets pointers into it outlive this call, even when the outer vector grows.
    event_frames.push_back(frame);
    wbuf b{};
    b.data = event_frames.back().data();
    b.pktlen = (uint16_t)frame.size();
    ieee80211_rx_status rs{};
    rs.rs_rssi = 37;
    const int r = ieee80211_p2p_go_input_filter_mgmt(ni ? ni : vap->iv_bss, &b, frame[0] & 0xF0, &rs);
    settle();
    return r;
}

std::vector<Bytes> GoTest::sent()
{
    std::vector<Bytes> out;
    for (size_t i = sent_seen; i < radio_->mgt_frames.size(); i++)
        out.push_back(radio_->mgt_frames[i].bytes);
    sent_seen = radio_->mgt_frames.size();
    return out;
}

ieee80211_node* GoTest::station(const uint8_t* mac, uint16_t aid)
{
    ieee80211_node* ni = ieee80211_node_clone_bss(vap, mac);
    EXPECT_NE(nullptr, ni);
    if (ni) {
        // The two top bits are set above the association ID, so aid 1 is stored as 0xC001; aid 0
        // leaves the node unassociated.
        ni->ni_associd = aid ? (uint16_t)(0xC000 | aid) : 0;
        nodes.push_back(ni);
    }
    return ni;
}

void GoTest::tsf_to(uint64_t t, uint32_t step)
{
    // The last step is cut to land exactly on t: 100 us short with a step of 250 moves 100. A t
    // already reached moves nothing.
    while (fake().tsf64 < t) {
        const uint64_t d = t - fake().tsf64 < step ? t - fake().tsf64 : step;
        kel_fake::advance_tsf(ic(), 0, d);
        settle();
    }
}

void GoTest::beacon_sent()
{
    ieee80211_notify_tx_bcn_callback(ic()->ic_notify_tx_bcn, 0, 0);
    settle();
}

void GoTest::tsf_offset_notice(uint32_t tu)
{
    ASSERT_NE(nullptr, info_cb);
    info_cb(info_ctx, 1, tu, 0);
    settle();
}

}  // namespace umac_test
