// The companion's action frames sent from a PASSIVE thread while the
// transmit completion of earlier ones runs in an interrupt's deferred
// routine: a tagged frame's record is taken by the command and given back
// by its completion, and both indicate through the P2P device port. The
// stress mode interleaves them on two processors, ThreadSanitizer reports
// what nothing orders.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_dev_port.h"
#include "platform/sim_control.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/p2p_radio_channels.h"
#include "tests/support/concurrent.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 120;
constexpr ULONG kTagQwlA = KEL_POOL_TAG("QwlA");

// One long-form set command on the port.
NDIS_STATUS command(MP_PORT* port, ULONG code, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> b(24, 0);
    b[0] = 1;
    std::memcpy(&b[4], &code, 4);
    b.insert(b.end(), payload.begin(), payload.end());
    ULONG written = 0, read = 0, needed = 0;
    return MpNicSpecificExtensionMethod(port, b.data(), (ULONG)b.size(), (ULONG)b.size(), &written, &read, &needed);
}

// [cookie,] frequency 0 (the current channel), three addresses, a 6-byte body.
std::vector<uint8_t> action(const uint32_t* cookie)
{
    std::vector<uint8_t> b;
    auto put32 = [&b](uint32_t v) {
        for (int i = 0; i < 4; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
    };
    if (cookie)
        put32(*cookie);
    put32(0);
    const uint8_t addresses[18] = {2, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
    b.insert(b.end(), addresses, addresses + sizeof addresses);
    const uint8_t body[6] = {0x7F, 0x50, 0x6F, 0x9A, 0x09, 0x00};
    b.insert(b.end(), body, body + sizeof body);
    return b;
}

TEST_F(OidTest, ActionFrameCompletionsMeetTheCommandsSendingMore)
{
    SocialChannels channels((ieee80211_radio*)port_->DeviceHandle);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, command(port_, 0xFFA50020, {1, 0, 0, 0}));
    MP_PORT* p = port_->P2pDevicePort;
    ASSERT_NE(nullptr, p);
    ieee80211_vap_state_flags_set(p->Vap, IEEE80211_VAP_STARTED);
    const size_t records_before = plat::outstanding_allocations_with_tag(kTagQwlA);
    dev().tx.clear();
    adapter_->clear_indications();

    // The frames the device layer took, handed from the sending thread to
    // the completing routine.
    kdl_os_spinlock lock;
    kdl_os_spin_lock_init(&lock);
    std::deque<wbuf*> in_flight;
    std::multiset<uint32_t> tagged_sent;
    int plain_sent = 0;
    auto complete = [](wbuf* buf, bool acknowledged) {
        kel_tx_complete_status st{0, acknowledged ? 0u : 1u};
        kel_fake::fake_dev().cb->tx_complete(kel_fake::fake_dev().upper, buf, &st);
    };

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        const size_t before = dev().tx.size();
        const uint32_t cookie = 0x1000 + (uint32_t)round;
        const bool tagged = round % 3 != 0;
        if (command(port_, tagged ? 0xFFA5002B : 0xFFA50024, action(tagged ? &cookie : nullptr)) != NDIS_STATUS_SUCCESS)
            return;
        if (tagged)
            tagged_sent.insert(cookie);
        else
            plain_sent++;
        for (size_t i = before; i < dev().tx.size(); i++) {
            kdl_os_spin_lock(&lock);
            in_flight.push_back(dev().tx[i].buf);
            os_spin_unlock(&lock);
        }
    };
    steps.interrupt_dpc = [&](int round) {
        kdl_os_spin_lock(&lock);
        wbuf* buf = nullptr;
        if (!in_flight.empty()) {
            buf = in_flight.front();
            in_flight.pop_front();
        }
        os_spin_unlock(&lock);
        if (buf)
            complete(buf, round % 4 != 0);
    };
    kel_test::run_concurrently(steps, kRounds);
    for (wbuf* buf : in_flight)
        complete(buf, true);
    in_flight.clear();
    dev().tx.clear();   // every frame completed above

    std::multiset<uint32_t> tagged_done;
    int plain_done = 0;
    for (const auto& r : adapter_->indications()) {
        if (r.code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION || r.buffer.size() < 20)
            continue;
        uint32_t code = 0, word = 0;
        std::memcpy(&code, r.buffer.data() + 8, 4);
        std::memcpy(&word, r.buffer.data() + 16, 4);
        if (code == P2P_EVENT_TAGGED_ACTION_SENT)
            tagged_done.insert(word);
        else if (code == P2P_EVENT_ACTION_SENT)
            plain_done++;
    }
    EXPECT_FALSE(tagged_sent.empty());
    EXPECT_EQ(tagged_sent, tagged_done) << "every tagged frame completes once, with its own cookie";
    EXPECT_EQ(plain_sent, plain_done);
    EXPECT_EQ(records_before, plat::outstanding_allocations_with_tag(kTagQwlA)) << "every record given back";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpDeleteP2pDevHandler(port_));
}

}  // namespace
}  // namespace ndis_test
