// The beacon-transmitted notification manager over the radio's recording
// method slots (119 register, 120 deregister with the device layer).
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/proto/ieee80211_proto.h"

namespace umac_test {
namespace {

// Exercises the bookkeeping of a radio's beacon notification manager: registration, handles, the
// client count and the device layer's own callback. The fixture attaches a manager for each test
// and detaches it afterwards. Tests register clients that log their number and beacon id into the
// Seen passed as their argument, then fire the callback by hand through beacon_sent. They check
// that log, mgr->count and the call counts recorded on the radio's two slots.
constexpr int kRegSlot = 119;
constexpr int kDeregSlot = 120;

struct Seen {
    std::vector<std::pair<int, uint32_t>> calls;   // (client, id)
    ieee80211_tx_bcn_notify* deregister_me = nullptr;
    ieee80211_radio* ic = nullptr;
    // Starts at -1, which no call count can be, so a test expecting 0 also proves that client_a
    // took the sample.
    int device_deregs_in_callback = -1;            // slot 120 calls right after deregistering
};

void client_a(ieee80211_tx_bcn_notify* h, uint32_t id, uint32_t, void* arg)
{
    auto* seen = static_cast<Seen*>(arg);
    seen->calls.emplace_back(0, id);
    // Only the chosen handle deregisters itself; the slot count is read while this callback is
    // still running, to show whether the device layer was already told.
    if (seen->deregister_me == h) {
        ieee80211_dereg_notify_tx_bcn(h);
        seen->device_deregs_in_callback = kel_fake::slot_calls(seen->ic, 120);
    }
}

void client_b(ieee80211_tx_bcn_notify*, uint32_t id, uint32_t, void* arg)
{
    static_cast<Seen*>(arg)->calls.emplace_back(1, id);
}

// Fits the radio's registration slot; its nonzero return makes the device layer's registration
// fail.
int refuse(ieee80211_radio*, ieee80211_tx_bcn_fn, void*) { return -1; }

class NotifyTxBcn : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        mgr = ieee80211_notify_tx_bcn_attach(ic());
        ASSERT_NE(nullptr, mgr);
        ic()->ic_notify_tx_bcn = mgr;
    }
    void TearDown() override
    {
        // Some tests leave clients registered, so detach also runs on a manager that is not empty.
        ieee80211_notify_tx_bcn_detach(mgr);
        EXPECT_EQ(nullptr, ic()->ic_notify_tx_bcn);
        UmacTest::TearDown();
    }
    void beacon_sent(uint32_t id = 0) { ieee80211_notify_tx_bcn_callback(mgr, id, 0); }

    ieee80211_notify_tx_bcn_mgr* mgr = nullptr;
    Seen seen;
};

TEST_F(NotifyTxBcn, ASecondManagerForTheRadioIsRefused)
{
    EXPECT_EQ(nullptr, ieee80211_notify_tx_bcn_attach(ic()));
}

TEST_F(NotifyTxBcn, AFifthRegistrationFailsUntilOneIsDeregistered)
{
    // Five separate arguments make five different triples; one shared argument would return the
    // first handle again and never fill the manager.
    Seen args[5];
    ieee80211_tx_bcn_notify* h[5];
    for (int i = 0; i < 4; i++) {
        h[i] = ieee80211_reg_notify_tx_bcn(mgr, client_a, 0, &args[i]);
        ASSERT_NE(nullptr, h[i]);
    }
    EXPECT_EQ(nullptr, ieee80211_reg_notify_tx_bcn(mgr, client_a, 0, &args[4]));
    ieee80211_dereg_notify_tx_bcn(h[2]);
    h[4] = ieee80211_reg_notify_tx_bcn(mgr, client_a, 0, &args[4]);
    EXPECT_NE(nullptr, h[4]);
    EXPECT_EQ(4u, mgr->count);
}

TEST_F(NotifyTxBcn, TheSameTripleGetsTheSameHandleAndCountsOnce)
{
    ieee80211_tx_bcn_notify* a = ieee80211_reg_notify_tx_bcn(mgr, client_a, 0, &seen);
    ieee80211_tx_bcn_notify* b = ieee80211_reg_notify_tx_bcn(mgr, client_a, 0, &seen);
    EXPECT_EQ(a, b);
    EXPECT_EQ(1u, mgr->count);
    // Only the id differs here (1, not 0), which is enough for a separate entry.
    EXPECT_NE(a, ieee80211_reg_notify_tx_bcn(mgr, client_a, 1, &seen));
    EXPECT_EQ(2u, mgr->count);
}

TEST_F(NotifyTxBcn, TheDeviceCallbackComesWithTheFirstClientAndGoesWithTheLast)
{
    ieee80211_tx_bcn_notify* a = ieee80211_reg_notify_tx_bcn(mgr, client_a, 0, &seen);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), kRegSlot));
    ieee80211_tx_bcn_notify* b = ieee80211_reg_notify_tx_bcn(mgr, client_b, 0, &seen);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), kRegSlot));
    ieee80211_dereg_notify_tx_bcn(a);
    EXPECT_EQ(0, kel_fake::slot_calls(ic(), kDeregSlot));
    ieee80211_dereg_notify_tx_bcn(b);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), kDeregSlot));
    EXPECT_EQ(0u, mgr->count);
}

TEST_F(NotifyTxBcn, ABeaconReachesTheClientsOfItsIdOnly)
{
    ieee80211_reg_notify_tx_bcn(mgr, client_a, 0, &seen);
    ieee80211_reg_notify_tx_bcn(mgr, client_b, 1, &seen);
    beacon_sent(0);
    // Had client_b been called too, the log would also hold {1, 0}.
    EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{0, 0}}), seen.calls);
}

TEST_F(NotifyTxBcn, AClientMayDeregisterFromInsideItsCallback)
{
    ieee80211_tx_bcn_notify* a = ieee80211_reg_notify_tx_bcn(mgr, client_a, 0, &seen);
    seen.deregister_me = a;
    seen.ic = ic();
    beacon_sent();
    EXPECT_EQ(0, seen.device_deregs_in_callback) << "the device callback goes after the client's returned";
    EXPECT_EQ(0u, mgr->count);
    // Reads the entry through its old handle, so its storage has to outlive the registration.
    EXPECT_EQ(0u, a->in_use);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), kDeregSlot));
    beacon_sent();
    EXPECT_EQ(1u, seen.calls.size());
}

TEST_F(NotifyTxBcn, ARefusedDeviceRegistrationUndoesTheEntry)
{
    ic()->ic_reg_notify_tx_bcn = refuse;
    EXPECT_EQ(nullptr, ieee80211_reg_notify_tx_bcn(mgr, client_a, 0, &seen));
    EXPECT_EQ(0u, mgr->count);
    // An entry left behind by the failed registration would log a call here.
    beacon_sent();
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(NotifyTxBcn, RegistrationWithoutAManagerFails)
{
    EXPECT_EQ(nullptr, ieee80211_reg_notify_tx_bcn(nullptr, client_a, 0, &seen));
}

}  // namespace
}  // namespace umac_test
