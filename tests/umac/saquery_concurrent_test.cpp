// The station's SA Query procedure driven from the contexts that share it:
// unprotected deauthentications starting it from the receive path (an
// interrupt's deferred routine), protected answers ending it from another
// deferred routine, the procedure's own timer asking again and ending it,
// and the vap's detach at PASSIVE. Every procedure ends exactly once, by an
// answer or by its time-out, and leaves no reference on the access point's
// node. The stress mode interleaves them on two processors; ThreadSanitizer
// reports what the vap lock does not order.
#include <atomic>
#include <cstring>
#include <vector>

#include "tests/fakes/fake_frame.h"
#include "tests/fakes/fake_txrx_deps.h"
#include "tests/support/concurrent.h"
#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace umac_test {
namespace {

// Long enough for several procedures: the frames come every 0.7 ms.
constexpr int kRounds = 6000;
const uint8_t kAp[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};

const ieee80211_mlme_handler_table kDeauthCounter = [] {
    ieee80211_mlme_handler_table t{};
    t.mlme_deauth_indication = [](void* c, const uint8_t*, uint16_t) {
        static_cast<std::atomic<int>*>(c)->fetch_add(1);
    };
    return t;
}();

class SaQueryConcurrent : public UmacTest {};

TEST_F(SaQueryConcurrent, EveryProcedureEndsOnceByAnswerOrTimeOut)
{
    attach();
    ic()->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_node* bss = give_bss_node(sta);
    memcpy(bss->ni_bssid, kAp, 6);
    sta->iv_bsschan = ic()->ic_curchan;
    sta->iv_state_flags |= IEEE80211_VAP_STARTED;
    sta->iv_rsn.rsn.rsn_caps |= 0x40;
    bss->ni_rsn.rsn_caps |= 0x80;
    kel_fake::install_fake_key(&bss->ni_ucastkey, 1);
    std::atomic<int> deauths{0};
    ASSERT_EQ(0, ieee80211_vap_register_mlme_events(sta, &deauths, &kDeauthCounter));
    const int refs = (int)ieee80211_atomic_read(&bss->ni_refcnt);

    std::vector<uint8_t> f = {0xC0, 0, 0, 0};
    f.insert(f.end(), sta->iv_myaddr, sta->iv_myaddr + 6);
    f.insert(f.end(), kAp, kAp + 6);
    f.insert(f.end(), kAp, kAp + 6);
    f.insert(f.end(), {0x10, 0, 7, 0});
    int answered = 0;
    uint32_t last_start = 0;
    bool answer = false;
    kel_test::ConcurrentSteps steps;
    steps.interrupt_dpc = [&](int) {
        kel_fake::TestFrame b(f, 0, 0);
        ieee80211_rx_status rs{};
        ieee80211_recv_mgmt(bss, &b.buf, 0xC0, &rs);
    };
    steps.timer_dpc = [&](int) {
        // Every other procedure is answered, late in its life, naming its
        // first request.
        ieee80211_vap_mgmt_rx* st = &sta->iv_mgmt_rx;
        kdl_os_spin_lock(&sta->iv_lock);
        const bool late = st->saquery_pending && st->saquery_nids >= 4;
        const uint32_t start = st->saquery_start_ms;
        const uint16_t id = st->saquery_ids[0];
        os_spin_unlock(&sta->iv_lock);
        if (!late || start == last_start)
            return;
        last_start = start;
        answer = !answer;
        if (answer)
            answered += ieee80211_sta_saquery_response(sta, id);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::run_for_ms(IEEE80211_SAQUERY_TIMEOUT_MS + 10);

    EXPECT_EQ(0, sta->iv_mgmt_rx.saquery_pending);
    EXPECT_EQ(refs, (int)ieee80211_atomic_read(&bss->ni_refcnt)) << "no reference left by a procedure";
    // One procedure per time-out at most, each ended once.
    const int procedures = answered + deauths.load();
    EXPECT_GE(answered, 1);
    EXPECT_GE(deauths.load(), 1);
    EXPECT_LE(procedures, (2 * kRounds + 20) / IEEE80211_SAQUERY_TIMEOUT_MS + 2);

    // A procedure running at detach ends with it.
    kel_fake::TestFrame b(f, 0, 0);
    ieee80211_rx_status rs{};
    ieee80211_recv_mgmt(bss, &b.buf, 0xC0, &rs);
    ASSERT_EQ(1, sta->iv_mgmt_rx.saquery_pending);
    ieee80211_vap_unregister_mlme_events(sta, &deauths, &kDeauthCounter);
    ieee80211_sta_saquery_detach(sta);
    EXPECT_EQ(refs, (int)ieee80211_atomic_read(&bss->ni_refcnt));
}

}  // namespace
}  // namespace umac_test
