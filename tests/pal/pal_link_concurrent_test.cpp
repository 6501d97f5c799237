// A physical link in its handshake is shared between the PAL worker, which
// runs the machine and resends message 1, and the 802.11 side's receive
// path at DISPATCH, which hands it EAPOL-Key frames: the receive path only
// classifies and posts, and reads nothing the worker writes.
#include <cstring>

#include "ndis/btamp/amp_pal_ops.h"
#include "pal/pal_eapol.h"
#include "pal/pal_handshake.h"
#include "pal/pal_hci.h"
#include "pal/pal_links.h"
#include "pal/pal_link_sm.h"
#include "tests/pal/pal_fixture.h"
#include "tests/support/concurrent.h"

namespace {

using pal_test::Bytes;
using pal_test::cat;
using pal_test::cmd;
using pal_test::PalTest;
using pal_test::tlv;

const Bytes kLocal = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x01};
const Bytes kPeer = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x77};

class PalLinkConcurrentTest : public PalTest {
protected:
    void report(uint8_t code, const Bytes& address = {})
    {
        PAL_80211_EVENT e{};
        e.bytes[PAL_EV_CODE] = code;
        std::memcpy(e.bytes + PAL_EV_PORT, "\x64\0\0\0", 4);
        if (!address.empty())
            std::memcpy(e.bytes + PAL_EV_ADDR, address.data(), 6);
        pal_80211_event(ctx(), code, e.bytes);
    }
    void hci(const Bytes& packet) { pal_hci_command(ctx(), packet.data(), (uint32_t)packet.size()); }
    // A PAL frame from the peer: header, LLC/SNAP, protocol 3, the packet.
    Bytes frame(Bytes packet)
    {
        Bytes f(PAL_FRAME_HEADER, 0);
        f[0] = 0x08;
        f[1] = 0x03;
        std::memcpy(&f[4], kLocal.data(), 6);
        std::memcpy(&f[10], kPeer.data(), 6);
        const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58};
        std::memcpy(&f[30], snap, 6);
        f[37] = PAL_PROTOCOL_EAPOL;
        f.insert(f.end(), packet.begin(), packet.end());
        return f;
    }
};

TEST_F(PalLinkConcurrentTest, ReceivePathPostsWhileTheWorkerResendsMessageOne)
{
    ASSERT_EQ(0, start_pal());
    // This thread is the worker: no worker thread of the PAL's own.
    InterlockedExchange(&ctx()->worker_started, 1);
    report(PAL_EV_PORT_CREATED, kLocal);
    fake().domains["US "] = {16, 16};
    hci(cmd(0x0435, cat({{1, 32, 3}, Bytes(32, 0x5A)})));
    const Bytes assoc = cat({tlv(1, kPeer), tlv(2, {'U', 'S', ' ', 201, 12, 0})});
    hci(cmd(0x140B, cat({{1, 0, 0, (uint8_t)assoc.size(), 0}, assoc})));
    report(PAL_EV_BSS_STARTED);
    report(PAL_EV_PEER_LINK, kPeer);
    PAL_PHYS_LINK* link = pal_find_link(ctx(), 1);
    ASSERT_NE(nullptr, link);
    ASSERT_EQ(PAL_MINOR_WAIT_M2, link->minor);
    ASSERT_EQ(1, link->replay_counter);

    // A message 2 answering a message 1 never sent, and a stray message 4.
    Bytes m2(PAL_EAPOL_M2_SIZE, 0);
    m2[0] = 1;
    m2[1] = 3;
    m2[3] = PAL_EAPOL_M2_SIZE - 4;
    m2[4] = 2;
    m2[5] = 0x01;
    m2[6] = 0x0A;
    m2[16] = 0xEE;
    Bytes m4(PAL_EAPOL_M4_SIZE, 0);
    m4[0] = 1;
    m4[1] = 3;
    m4[3] = PAL_EAPOL_M4_SIZE - 4;
    m4[4] = 2;
    m4[5] = 0x03;
    m4[6] = 0x0A;
    const Bytes f2 = frame(m2), f4 = frame(m4);

    constexpr int kRounds = 40;   // two seconds of worker cycles: a resend
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) { PalProcessMessage(ctx()); };
    steps.timer_dpc = [&](int) { EXPECT_EQ(0u, pal_rx_eapol(link, f2.data(), (uint16_t)f2.size())); };
    steps.interrupt_dpc = [&](int) { EXPECT_EQ(0u, pal_rx_eapol(link, f4.data(), (uint16_t)f4.size())); };
    kel_test::run_concurrently(steps, kRounds);
    for (int i = 0; i < 4 * kRounds && ctx()->msg_head; i++)
        PalProcessMessage(ctx());

    EXPECT_EQ(nullptr, ctx()->msg_head) << "every frame posted was handled";
    EXPECT_EQ(PAL_MAJOR_4WAY, link->major);
    EXPECT_EQ(PAL_MINOR_WAIT_M2, link->minor) << "neither frame moves the handshake";
    EXPECT_GE(link->replay_counter, 2) << "message 1 went again on the worker meanwhile";
    InterlockedExchange(&ctx()->worker_started, 0);
}

}  // namespace
