// The CCX state the OID path changes at PASSIVE while the receive path and
// the association's request builder read it at DISPATCH: the companion's
// association elements, the protection flag, counters and packet number.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "include/kel_ccx.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ccx_iapp.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_nic_extension.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/radio/ieee80211_radio.h"
#include "platform/shared_field.h"
#include "platform/sim_control.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/ccx_frames.h"
#include "tests/support/concurrent.h"

namespace ndis_test {
namespace {

class CcxConcurrentTest : public OidTest {};

std::vector<UCHAR> association_info(const std::vector<UCHAR>& elements)
{
    std::vector<UCHAR> b(24, 0);
    const ULONG offset = 24, length = (ULONG)elements.size();
    std::memcpy(b.data() + 16, &offset, 4);
    std::memcpy(b.data() + 20, &length, 4);
    b.insert(b.end(), elements.begin(), elements.end());
    return b;
}

// A deauthentication with a CCMP header carrying the packet number.
std::vector<UCHAR> deauth(bool group, uint64_t pn)
{
    std::vector<UCHAR> f(24 + 8 + 2, 0);
    f[0] = 12 << 4;
    f[1] = 0x40;
    std::memset(f.data() + 4, group ? 0xFF : 0x02, 6);
    f[24] = (UCHAR)pn;
    f[25] = (UCHAR)(pn >> 8);
    f[27] = 0x20;
    return f;
}

// The companion's elements replaced at PASSIVE, the protection reset and the
// counters queried, while the receive path checks frames and the request
// builder copies the elements: each copy is one whole set of elements.
TEST_F(CcxConcurrentTest, ElementsAndProtectionStayWholeAcrossContexts)
{
    STA_CCX* ccx = StaCcxOf(port_);
    ASSERT_NE(nullptr, ccx);
    const std::vector<UCHAR> sets[2] = {{0xDD, 3, 1, 2, 3}, {0xDD, 6, 9, 8, 7, 6, 5, 4, 0x30, 2, 1, 0}};
    std::vector<UCHAR> infos[2] = {association_info(sets[0]), association_info(sets[1])};
    StaOf(port_)->Conn.AssocState = STA_AS_AUTHENTICATED;   // no current BSS: the answer associates nothing
    StaCcxEnableMfp(port_);
    plat::mark_shared_field(&ccx->Mfp, sizeof ccx->Mfp);
    plat::mark_shared_field(&ccx->AssocElements, sizeof ccx->AssocElements);
    std::atomic<int> torn{0};
    constexpr int kRounds = 40;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        ULONG read = 0, needed = 0;
        UCHAR counters[68];
        switch (round % 3) {
        case 0:
        case 1:
            StaCcxSetOidDispatch(port_, 0xFFF00003, infos[round % 2].data(), (ULONG)infos[round % 2].size(), &read,
                                 &needed);
            break;
        default:
            StaCcxQueryOid(port_, 0xFFF0000A, counters, sizeof counters, &read, &needed);
            StaCcxResetAssociation(port_);
            StaCcxEnableMfp(port_);
            break;
        }
    };
    steps.timer_dpc = [&](int round) {
        const std::vector<UCHAR> f = deauth(round % 2 == 0, 1000 + (uint64_t)round);
        StaCcxProtectionCheck(port_, f.data(), (ULONG)f.size());
        StaCcxIsActive(port_);
    };
    steps.interrupt_dpc = [&](int) {
        UCHAR frame[64];
        USHORT offset = 0;
        kdl_os_spin_lock(&StaOf(port_)->Conn.ConnLock);
        StaCcxAppendAssociationElements(port_, frame, sizeof frame, &offset);
        os_spin_unlock(&StaOf(port_)->Conn.ConnLock);
        const std::vector<UCHAR> copied(frame, frame + offset);
        if (offset && copied != sets[0] && copied != sets[1])
            torn++;
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    EXPECT_EQ(0, torn.load());
    StaOf(port_)->Conn.AssocState = 0;
    StaCcxResetAssociation(port_);
}

// The station's 100 ms wait for the companion's elements, counted and armed
// at DISPATCH as each authentication completes, while the companion's CCX
// sets (command 5, which first ends that wait) come at PASSIVE: a set never
// sits out the wait it is answering (the station would have gone on without
// the elements by then), and no wait stays counted once the timer is gone.
TEST_F(CcxConcurrentTest, TheCompanionsSetNeverSitsOutTheAssociationWait)
{
    STA_CCX* ccx = StaCcxOf(port_);
    ASSERT_NE(nullptr, ccx);
    StaCcxSetEnabled(port_, 1);
    const std::vector<uint8_t> set =
        ccx_request(KEL_CCX_COMMAND_SET, {{KEL_CCX_TUNNEL_SET, ccx_oid_payload(0xFFF00003, association_info({}))}});
    constexpr int64_t kWait100ns = 100 * 10000;
    int64_t longest = 0;
    std::atomic<int> below_zero{0};
    constexpr int kRounds = 60;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        std::vector<uint8_t> b = set;
        ULONG written = 0, read = 0, needed = 0;
        const int64_t start = plat::now_100ns();
        StaCcxNicSpecificRequest(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(), &written, &read, &needed);
        longest = std::max(longest, plat::now_100ns() - start);
        below_zero += InterlockedCompareExchange(&ccx->AssocInfoWaits, 0, 0) < 0;
    };
    steps.timer_dpc = [&](int) {
        // Authenticated again (no current BSS: an answer associates nothing).
        kdl_os_spin_lock(&StaOf(port_)->Conn.ConnLock);
        StaOf(port_)->Conn.AssocState = STA_AS_AUTHENTICATED;
        os_spin_unlock(&StaOf(port_)->Conn.ConnLock);
        StaCcxWaitAssociationInfo(port_);
        below_zero += InterlockedCompareExchange(&ccx->AssocInfoWaits, 0, 0) < 0;
    };
    kel_test::run_concurrently(steps, kRounds);
    StaCcxDrainAssociationTimer(port_);
    plat::quiesce();
    EXPECT_LT(longest, kWait100ns / 10) << "a set waited for the station's time-out";
    EXPECT_EQ(0, below_zero.load()) << "a wait ended twice";
    EXPECT_EQ(0, InterlockedCompareExchange(&ccx->AssocInfoWaits, 0, 0));
    StaOf(port_)->Conn.AssocState = 0;
    StaCcxSetEnabled(port_, 0);
}

// The IAPP pool taken by the companion's sends at PASSIVE (refused by the
// paused adapter and given back at once) while completions give packets
// back at DISPATCH, and the forwarded-frame copies and counters while the
// companion switches forwarding on and off: no packet is lost or doubled.
TEST_F(CcxConcurrentTest, TheIappPoolAndFrameCopiesStayWholeAcrossContexts)
{
    STA_CCX* ccx = StaCcxOf(port_);
    STA_CCX_IAPP_POOL* pool = StaCcxIappPoolOf(port_);
    ASSERT_NE(nullptr, pool);
    StaCcxSetEnabled(port_, 1);
    StaOf(port_)->Conn.ConnState = 3;
    StaOf(port_)->Conn.AssocState = 11;
    std::vector<UCHAR> record(20 + 40, 0);
    record[16] = 40;
    record[20] = 0x08;
    const std::vector<uint8_t> request =
        ccx_request(KEL_CCX_COMMAND_SEND_IAPP, {{KEL_CCX_SEND_IAPP_FRAME, record}, {KEL_CCX_SEND_IAPP_FRAME, record}});
    std::atomic<int> completed{0};
    constexpr int kRounds = 40;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        std::vector<uint8_t> b = request;
        ULONG written = 0, read = 0, needed = 0;
        StaCcxNicSpecificRequest(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(), &written, &read, &needed);
        UCHAR on = round % 2;
        StaCcxSetOidDispatch(port_, 0xFFF00018, &on, 1, &read, &needed);
    };
    steps.timer_dpc = [&](int) {
        if (PNET_BUFFER_LIST p = StaCcxIappPoolGet(pool)) {
            p->Scratch = port_;
            InterlockedIncrement(&port_->OutstandingSends);
            MpSendCompleteNbls(p, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL, 0);
            completed++;
        }
    };
    steps.interrupt_dpc = [&](int round) {
        UCHAR frame[40] = {(UCHAR)(round % 2 ? 0x80 : 0x08)};
        CountedFrame in;
        in.buf.data = frame;
        in.buf.pktlen = sizeof frame;
        StaCcxReceiveHook(port_, &in.buf, nullptr);
        in.buf.kind = WBUF_TX_MGMT;
        StaCcxTxComplete(port_, &in.buf, nullptr);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    EXPECT_GT(completed.load(), 0);
    EXPECT_EQ(STA_CCX_IAPP_PACKETS, StaCcxIappPoolFreeCount(pool));
    std::vector<PNET_BUFFER_LIST> seen;
    for (PNET_BUFFER_LIST n = pool->FreeList; n; n = n->Next) {
        EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), n)) << "a packet twice on the free list";
        seen.push_back(n);
    }
    EXPECT_EQ(STA_CCX_IAPP_PACKETS, seen.size());
    EXPECT_EQ(0, port_->OutstandingSends);
    ccx->ReportAllFrames = 0;
    StaOf(port_)->Conn.ConnState = 0;
    StaOf(port_)->Conn.AssocState = 0;
    StaCcxSetEnabled(port_, 0);
}

// The voice watch fed by transmit completions at DISPATCH while the
// association start resets it, admission control starts and ends it, and it
// is held and read at PASSIVE: the failure
// count stays within its bounds and the timer's roam never runs unasked.
TEST_F(CcxConcurrentTest, TheVoiceWatchStaysWithinItsBoundsAcrossContexts)
{
    STA_CCX* ccx = StaCcxOf(port_);
    auto* ic = (ieee80211_radio*)port_->DeviceHandle;
    ic->ic_config.rp_wmm_ac = 1;
    plat::run_for_ms(100);
    plat::mark_shared_field(&ccx->Voice, sizeof ccx->Voice);
    std::atomic<int> out_of_bounds{0};
    constexpr int kRounds = 40;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 4 == 0)
            StaCcxVoiceReset(port_, FALSE);
        StaCcxVoiceHold(port_, 0);
        StaCcxVoiceRoamPending(port_);
        StaCcxVoiceTransmitAllowed(port_, 6);
        // Admission control asking for the stream again, or giving it up.
        StaCcxVoiceAdmission(port_, 6, round % 3 ? TRUE : FALSE);
    };
    steps.timer_dpc = [&](int round) {
        StaCcxVoiceEvent(port_, round % 3 ? STA_CCX_VOICE_FAILURE : STA_CCX_VOICE_MARK, 6);
        const LONG n = InterlockedCompareExchange(&ccx->Voice.FailureCount, 0, 0);
        if (n < 0 || n > 15)
            out_of_bounds++;
    };
    steps.interrupt_dpc = [&](int round) {
        CountedFrame f;
        f.buf.kind = WBUF_TX_MGMT;
        f.buf.tid = 6;
        ieee80211_tx_status ts{};
        ts.ts_flags = round % 5 ? IEEE80211_TX_ERROR : 0;
        StaCcxTxComplete(port_, &f.buf, &ts);
        StaCcxVoiceTransmitAllowed(port_, 7);
    };
    kel_test::run_concurrently(steps, kRounds);
    MpTimerCancel(&ccx->Voice.Timer);
    plat::quiesce();
    EXPECT_EQ(0, out_of_bounds.load());
    EXPECT_EQ(0, ccx->Voice.RoamByVoice) << "not associated: the timer orders nothing";
    StaCcxVoiceReset(port_, FALSE);
    ic->ic_config.rp_wmm_ac = 0;
}

}  // namespace
}  // namespace ndis_test
