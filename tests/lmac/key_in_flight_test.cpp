// Keys and the frames that name them: the chip seals a frame with the entry
// its descriptor names when the frame goes out, so a key removed while such
// frames are inside the device layer must not clear the entry under them.
// The frame the hardware holds keeps the entry until it completes; frames
// still waiting fail at the hand-off to the hardware; a frame naming a
// removed or never written key is refused. And a goodbye to a node fails
// the data waiting for it first, keeping its management frames, and no data
// for the node is taken after it.
#include <algorithm>

#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

constexpr uint16_t kSlot = 10;
constexpr uint32_t kKeyTypeCcmp = 2;

class KeyInFlightTest : public TxRxTest, public ::testing::WithParamInterface<bool> {
protected:
    void up()
    {
        tx_up(GetParam());
        kel_tx_node_init(sc, an_);
        sc->sc_flags |= KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON;
        hal_state().calls.clear();
        hal_state().key_resets.clear();   // attach cleared every entry
    }
    void write_key()
    {
        const uint8_t key[64] = {2, 0, 16};
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 2};
        ASSERT_EQ(1u, sc->sc_ops.keyset(sc, kSlot, reinterpret_cast<const kel_hal_keyval*>(key), mac));
    }
    // A protected data frame of an_ sealed with the slot's entry.
    NTSTATUS send_sealed(TestFrame* f)
    {
        kel_tx_control tc = txctl(an_, q_);
        tc.keyix = kSlot;
        tc.keytype = kKeyTypeCcmp;
        return send(f, &tc);
    }
    NTSTATUS send_plain(TestFrame* f)
    {
        kel_tx_control tc = txctl(an_, q_);
        return send(f, &tc);
    }
    bool cleared()
    {
        const auto& r = hal_state().key_resets;
        return std::find(r.begin(), r.end(), kSlot) != r.end();
    }
    void schedule()
    {
        kdl_os_spin_lock(&txq_->axq_lock);
        kel_txq_schedule(sc, txq_);
        os_spin_unlock(&txq_->axq_lock);
    }
    size_t failed_completions() const
    {
        size_t n = 0;
        for (const auto& c : kel_fake::callbacks().tx_completions)
            n += (c.status.flags & KEL_TXC_FAILED) != 0;
        return n;
    }
};

TEST_P(KeyInFlightTest, ARemovedKeysEntryStaysUntilItsHeldFrameCompletesAndItsWaitingFramesNeverReachTheChip)
{
    up();
    write_key();
    TestFrame* held = frame(100);
    ASSERT_EQ(STATUS_SUCCESS, send_sealed(held));
    ASSERT_EQ(1u, txq_->axq_depth) << "the first frame is the hardware's";
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(STATUS_SUCCESS, send_sealed(frame(100)));
    ASSERT_EQ(1u, txq_->axq_depth) << "the others wait on their tid";
    const size_t handed = hal_state().count("set_tx_dp");

    sc->sc_ops.key_reset(sc, kSlot, 1);
    EXPECT_FALSE(cleared()) << "the hardware still sends a frame under it";
    EXPECT_EQ(STATUS_UNSUCCESSFUL, send_sealed(frame(100))) << "no frame is taken under a removed key";

    // A pass that may put a second frame on the queue meets each of them.
    sc->sc_config.txq_min_depth = 2;
    schedule();
    EXPECT_EQ(3u, failed_completions()) << "the waiting frames failed at the hand-off";
    EXPECT_EQ(handed, hal_state().count("set_tx_dp"));
    EXPECT_EQ(1u, txq_->axq_depth);
    EXPECT_FALSE(cleared());

    kel_tx_draintxq(sc, txq_, 0);   // the held frame completes
    EXPECT_EQ(4u, kel_fake::callbacks().tx_completions.size());
    EXPECT_TRUE(cleared()) << "cleared once its last frame completed";
    EXPECT_EQ(0, sc->sc_keymap[kSlot / 8] & (1 << (kSlot % 8))) << "and the slot freed";
    EXPECT_EQ(STATUS_UNSUCCESSFUL, send_sealed(frame(100))) << "nothing is written there";
    kel_tx_node_free(sc, an_);
}

// A TKIP or WAPI key's MIC entries (k + 32, k + 64, k + 96) are read by the
// chip with the key's own entry: removed after the key, they wait with it.
TEST_P(KeyInFlightTest, ARemovedKeysMicEntriesWaitForItsHeldFrameAndOtherEntriesDoNot)
{
    up();
    write_key();
    ASSERT_EQ(STATUS_SUCCESS, send_sealed(frame(100)));
    sc->sc_ops.key_reset(sc, kSlot, 1);
    for (int d : {32, 64, 96})
        sc->sc_ops.key_reset(sc, (uint16_t)(kSlot + d), 1);
    sc->sc_ops.key_reset(sc, kSlot + 65, 1);   // another key's
    std::vector<uint16_t>& resets = hal_state().key_resets;
    EXPECT_EQ((std::vector<uint16_t>{kSlot + 65}), resets) << "the MIC entries kept with the key";

    kel_tx_draintxq(sc, txq_, 0);
    std::sort(resets.begin(), resets.end());
    EXPECT_EQ((std::vector<uint16_t>{kSlot, kSlot + 32, kSlot + 64, kSlot + 65, kSlot + 96}), resets);
    for (int d : {0, 32, 64, 96}) {
        EXPECT_EQ(0, sc->sc_keyuse[kSlot + d]) << d;
        EXPECT_EQ(0, sc->sc_keymap[(kSlot + d) / 8] & (1 << ((kSlot + d) % 8))) << d << ": freed";
    }
    kel_tx_node_free(sc, an_);
}

TEST_P(KeyInFlightTest, AKeyWithoutFramesIsClearedAtOnceAndAKeyWrittenAgainTakesFramesAgain)
{
    up();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, send_sealed(frame(100))) << "never written";
    write_key();
    sc->sc_ops.key_reset(sc, kSlot, 0);
    EXPECT_TRUE(cleared());
    write_key();
    EXPECT_EQ(STATUS_SUCCESS, send_sealed(frame(100)));
    kel_tx_draintxq(sc, txq_, 0);
    kel_tx_node_free(sc, an_);
}

TEST_P(KeyInFlightTest, AGoodbyeFailsTheDataWaitingForItsNodeKeepsItsManagementFramesAndNoDataFollowsIt)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, send_plain(frame(100)));   // the hardware's
    TestFrame* waiting_data = frame(100);
    ASSERT_EQ(STATUS_SUCCESS, send_plain(waiting_data));
    TestFrame* action = frame(30, 0xD0, 0x00);
    kel_tx_control ac = txctl(an_, q_, 0);
    ASSERT_EQ(STATUS_SUCCESS, send(action, &ac));
    ASSERT_EQ(1u, txq_->axq_depth);

    TestFrame* bye = frame(26, 0xC0, 0x00);
    kel_tx_control bc = txctl(an_, q_, 0);
    bc.flags2 |= KEL_TXCTL_F2_ENDS_LINK;
    ASSERT_EQ(STATUS_SUCCESS, send(bye, &bc));
    const auto& done = kel_fake::callbacks().tx_completions;
    ASSERT_EQ(1u, done.size()) << "the waiting data failed";
    EXPECT_EQ(&waiting_data->buf, done[0].buf);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, send_plain(frame(100))) << "no data after the goodbye";

    schedule();
    schedule();
    EXPECT_EQ(3u, txq_->axq_depth) << "the action frame, then the goodbye";
    kel_buf* last = GetParam() ? kel_list_first(&txq_->axq_fifo[(txq_->axq_tailindex + KEL_TXFIFO_DEPTH - 1) %
                                                                KEL_TXFIFO_DEPTH])
                               : kel_list_last(&txq_->axq_q);
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(&bye->buf, last->bf_mpdu);
    kel_tx_draintxq(sc, txq_, 0);
    kel_tx_node_free(sc, an_);
}

INSTANTIATE_TEST_SUITE_P(Dma, KeyInFlightTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "edma" : "legacy"; });

}  // namespace
}  // namespace lmac_test
