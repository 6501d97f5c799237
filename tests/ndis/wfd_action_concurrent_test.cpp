// The Wi-Fi Direct device port's request queue driven from the OID path and
// the send-complete path at once: a PASSIVE thread sends GO negotiation
// requests as the operating system does while a timer's deferred routine
// brings the transmit-status event of the request in flight, which frees it
// and hands over what waits. The protocol object refuses every request the
// thread sends (its elements leave no room for the frame), so each one ends
// either in its own OID (nothing in flight: handed over at once) or in a
// send-complete from the deferred routine (queued); the record in flight is
// one the test stands in for, its event delivered as the protocol object
// delivers it. An interrupt's deferred routine brings received requests,
// whose contexts the port keeps under the same lock. The stress mode
// interleaves them on two processors, ThreadSanitizer reports what the
// request lock does not order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_ids.h"
#include "tests/ndis/wfd_fixture.h"
#include "tests/support/concurrent.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 60;
constexpr NDIS_STATUS kGoNegRequestSent = (NDIS_STATUS)0x40030014;
constexpr NDIS_STATUS kGoNegRequestReceived = (NDIS_STATUS)0x40030015;
constexpr UCHAR kHeldToken = 0xF0;

// A request the protocol object holds: put in flight if nothing is, as the
// queue would hand it over.
p2p_tx_action_params* hold(MP_PORT* p)
{
    kdl_mem_handle* mem = ieee80211_ic_mem((ieee80211_radio*)p->DeviceHandle);
    auto* r = (p2p_tx_action_params*)OS_MALLOC(mem, sizeof(p2p_tx_action_params), nullptr);
    if (!r)
        return nullptr;
    std::memset(r, 0, sizeof *r);
    r->frame_type = P2P_TX_GO_NEG_REQ;
    r->u.req.dialog_token = kHeldToken;
    WFD_DEVICE_PORT* w = WfdOf(p);
    kdl_os_spin_lock(&w->RequestLock);
    const bool taken = !w->InFlight;
    if (taken)
        w->InFlight = r;
    os_spin_unlock(&w->RequestLock);
    if (taken)
        return r;
    OS_FREE(mem, r);
    return nullptr;
}

// Its transmit-status event, as the protocol object's delivery brings it.
void transmitted(MP_PORT* p, p2p_tx_action_params* r)
{
    p2p_tx_compl_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL;
    ev.frame_type = P2P_TX_GO_NEG_REQ;
    ev.u.plain.dialog_token = kHeldToken;
    ev.orig = r;
    WfdProtocolEventHandler(p, &ev);
}

TEST_F(WfdPortTest, OidSendsAndTheSendCompletePathMeetOnlyUnderTheRequestLock)
{
    MP_PORT* p = device();
    adapter_->clear_indications();
    p2p_tx_action_params* held = hold(p);
    ASSERT_NE(nullptr, held);

    // Per dialog token (the round + 1): 1 queued, 2 refused at once.
    std::vector<int> answer(kRounds + 1, 0);
    int holds = 1;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        std::vector<UCHAR> b(36, 0xDD);
        std::memset(b.data(), 0, 36);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = 36;
        b[9] = (UCHAR)round;
        b[10] = (UCHAR)(round + 1);
        wfd_put32(b, 12, 500);
        wfd_put32(b, 28, 36);
        wfd_put32(b, 32, 2300);
        b.resize(36 + 2300, 0xDD);
        NDIS_OID_REQUEST r = set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, b.data(), (ULONG)b.size(), p->PortNumber);
        const NDIS_STATUS status = MPOidRequest(a_, &r);
        answer[round + 1] = status == NDIS_STATUS_INDICATION_REQUIRED ? 1 : status == NDIS_STATUS_RESOURCES ? 2 : 3;
    };
    steps.timer_dpc = [&](int) {
        if (held) {
            transmitted(p, held);
            held = nullptr;
        }
        held = hold(p);
        holds += held != nullptr;
    };
    steps.interrupt_dpc = [&](int round) {
        ieee80211_p2p_rx_context context;
        std::memset(&context, 0, sizeof context);
        context.rx_kind = P2P_TX_GO_NEG_REQ;
        p2p_rx_frame_indication ev;
        std::memset(&ev, 0, sizeof ev);
        ev.type = IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME;
        ev.frame_type = P2P_TX_GO_NEG_REQ;
        ev.u.go_neg.ta[5] = (uint8_t)round;
        ev.u.go_neg.rx_context = &context;
        WfdProtocolEventHandler(p, &ev);
    };
    kel_test::run_concurrently(steps, kRounds);
    if (held)
        transmitted(p, held);

    std::vector<int> failures(kRounds + 1, 0);
    int held_done = 0, received = 0, odd = 0;
    for (const auto& r : adapter_->indications()) {
        received += r.code == kGoNegRequestReceived;
        if (r.code != kGoNegRequestSent)
            continue;
        const UCHAR token = r.buffer.size() > 10 ? r.buffer[10] : 0;
        const uint32_t status = wfd_get32(r.buffer, 12);
        if (token == kHeldToken && status == 0)
            held_done++;
        else if (token >= 1 && token <= kRounds && status == (uint32_t)NDIS_STATUS_FAILURE)
            failures[token]++;
        else
            odd++;
    }
    int queued = 0;
    for (int t = 1; t <= kRounds; t++) {
        ASSERT_NE(3, answer[t]) << "token " << t << ": queued or refused, nothing else";
        queued += answer[t] == 1;
        EXPECT_EQ(answer[t] == 1 ? 1 : 0, failures[t])
            << "token " << t << ": a queued request ends in one send-complete, a refused one in its OID";
    }
    EXPECT_GT(queued, 0) << "some requests waited behind the one in flight";
    EXPECT_EQ(holds, held_done) << "every request in flight completed once";
    EXPECT_EQ(0, odd);
    EXPECT_EQ(kRounds, received);
    EXPECT_EQ(nullptr, WfdOf(p)->InFlight);
    EXPECT_EQ(nullptr, WfdOf(p)->PendingHead);
}

}  // namespace
}  // namespace ndis_test
