// Receive reorder: frames of an agreement leave in sequence, old frames and
// duplicates are freed, a frame ahead of the window moves it, a block-ack
// request flushes, held frames time out per access category, and short
// frames never move a window.
#include <cstring>
#include <string>

#include "lmac/kel_aggr.h"
#include "lmac/kel_features.h"
#include "lmac/kel_settings.h"
#include "platform/sim_control.h"
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// Keeps a frame's bytes together with the wbuf that points into them, so both live equally long.
// The frees count lets a test tell a frame dropped once from one still held or one freed twice.
struct RxFrame {
    wbuf buf{};
    std::vector<uint8_t> bytes;
    int frees = 0;
};

// The owner pointer leads from the wbuf back to its RxFrame. Nothing is released here, so a test
// can still read a frame after the code under test has freed it.
void free_frame(wbuf* buf) { static_cast<RxFrame*>(buf->owner)->frees++; }

// Only free is filled in. Code that used another of these entries on such a frame would call
// through a null pointer.
const wbuf_methods kRxMethods = {
    .set_pktlen = nullptr,
    .free = free_frame,
    .release = nullptr,
    .map_tx = nullptr,
    .unmap_tx = nullptr,
    .map_single = nullptr,
    .unmap_single = nullptr,
    .push = nullptr,
    .pull = nullptr,
    .extend_tail = nullptr,
    .trim_tail = nullptr,
    .append = nullptr,
    .copy_out = nullptr,
    .reserved13 = nullptr,
    .post_tx = nullptr,
};

class ReorderTest : public TxRxTest {
protected:
    // The order matters: rx_aggr is set in the configuration before the device attaches, and the
    // node must exist before its receive state can be initialised.
    void SetUp() override
    {
        TxRxTest::SetUp();
        config_.rx_aggr = 1;
        start_timers();
        attach_dev();
        an_ = node();
        kel_rx_node_init(sc, an_);
        // The fake protocol layer answers 8 for a delivered frame. The tests below get 8 for held,
        // duplicate and old frames as well, so they look at deliveries and free counts to tell
        // these outcomes apart.
        kel_fake::callbacks().rx_deliver_result = 8;
    }
    void TearDown() override
    {
        // SetUp may have stopped before there was a device or a node, hence the guard. Node
        // clean-up comes first and frees frames still held; each TID's timer is then cancelled
        // before it is freed, and all this happens before the base fixture takes the device down.
        if (sc && an_) {
            kel_rx_node_cleanup(sc, an_);
            for (kel_rx_tid& rt : an_->an_rx_tid) {
                kel_internal_timer_cancel(&rt.timer);
                kel_internal_timer_free(&rt.timer);
            }
        }
        TxRxTest::TearDown();
    }
    // An agreement on tid starting at seq with the buffer size.
    void agree(uint8_t tid, uint16_t seq, uint16_t bufsz = 64)
    {
        // TID and buffer count share one parameter word. With TID 2 and 64 buffers it is (2 << 2)
        // | (64 << 6) = 0x1008. The sequence control passed below has the fragment number in its
        // low four bits, so sequence 100 goes in as 1600.
        const uint16_t params = (uint16_t)((tid << KEL_BAPS_TID_SHIFT) | (bufsz << KEL_BAPS_BUFSZ_SHIFT));
        sc->sc_ops.addba_request_process(sc, an_, 7, params, 0, (uint16_t)(seq << 4));
        ASSERT_EQ(1, an_->an_rx_tid[tid].agreement_up);
        // With seq_reset set, the first frame would restart the window at its own sequence number:
        // after agree(0, 100), frame 101 would go up at once instead of waiting for 100.
        an_->an_rx_tid[tid].seq_reset = 0;
    }
    // The fixture keeps ownership through a unique_ptr, so the RxFrame address stored in owner
    // stays valid while the vector grows. The wbuf points straight into bytes, so a test may
    // change bytes in place but must not resize the vector afterwards.
    RxFrame* make(std::vector<uint8_t> bytes)
    {
        frames_rx_.push_back(std::make_unique<RxFrame>());
        RxFrame* f = frames_rx_.back().get();
        f->bytes = std::move(bytes);
        f->buf.methods = &kRxMethods;
        f->buf.owner = f;
        f->buf.data = f->bytes.data();
        f->buf.buf_start = f->bytes.data();
        f->buf.pktlen = (uint16_t)f->bytes.size();
        return f;
    }
    // A unicast QoS data frame to this device.
    RxFrame* qos(uint16_t seq, uint8_t tid = 0, uint16_t len = 40)
    {
        // The length must be at least 10, because the receiver address in bytes 4 to 9 is written
        // unconditionally. Later fields are written only if they fit, which lets a test build a
        // frame cut off inside its QoS control.
        std::vector<uint8_t> b(len, 0);
        b[0] = 0x88;
        b[1] = 0x02;
        std::memcpy(&b[4], sc->sc_myaddr, 6);
        if (len >= 24) {
            // The sequence number sits above the four fragment bits, low byte first: 300 is 0x12C,
            // shifted 0x12C0, so byte 22 is 0xC0 and byte 23 is 0x12.
            b[22] = (uint8_t)(seq << 4);
            b[23] = (uint8_t)(seq >> 4);
        }
        if (len >= 26)
            b[24] = tid;
        return make(b);
    }
    // Builds a block-ack request whose starting sequence ssn has the same shifted layout as in
    // qos(), here at bytes 18 and 19. A length of 19 leaves that field out altogether.
    RxFrame* bar(uint16_t ssn, uint8_t tid = 0, uint16_t len = 24)
    {
        std::vector<uint8_t> b(len, 0);
        b[0] = 0x84;
        std::memcpy(&b[4], sc->sc_myaddr, 6);
        if (len >= 18) {
            b[16] = 0x04;
            // The TID takes the top four bits of the two-byte control field, hence the high byte.
            b[17] = (uint8_t)(tid << 4);
        }
        if (len >= 20) {
            b[18] = (uint8_t)(ssn << 4);
            b[19] = (uint8_t)(ssn >> 4);
        }
        return make(b);
    }
    // Each call starts from a zeroed indication, so no error flag is set. A test that needs one
    // calls kel_ampdu_input itself.
    int32_t input(RxFrame* f)
    {
        kel_rx_ind ind{};
        return kel_ampdu_input(sc, an_, &f->buf, &ind);
    }
    // Sequence numbers in the order they went up. The record grows until a test clears it, so
    // tests that loop over cases clear it for each case.
    std::vector<uint16_t> delivered()
    {
        std::vector<uint16_t> out;
        for (const kel_fake::Delivery& d : kel_fake::callbacks().deliveries)
            out.push_back(d.seq);
        return out;
    }
    kel_rx_tid& rt(uint8_t tid = 0) { return an_->an_rx_tid[tid]; }

    // Destroyed with the fixture, after TearDown has run. Frames still held at that point can
    // therefore be freed through their owner pointer.
    std::vector<std::unique_ptr<RxFrame>> frames_rx_;
};

// The rb detector hears only unprotected QoS data whose ack policy is not
// the normal acknowledgement, and only in automatic mode.
struct RbFilterCase {
    const char* what;
    // Replaces frame byte 1; 0x40 in it is the protected flag.
    uint8_t fc1;
    // Replaces the first QoS control byte. The ack policy is in bits 5 and 6, so 0x00 is the
    // normal acknowledgement; the TID in the low bits stays 0.
    uint8_t qos0;
    uint32_t mode;
    bool heard;
};

TEST_F(ReorderTest, OnlyUnprotectedQosDataWithAnAckPolicyReachesTheRbDetectorInAutomaticMode)
{
    ASSERT_EQ(1, sc->rb_enabled);
    const RbFilterCase cases[] = {
        {"no acknowledgement", 0x02, 0x20, KEL_RB_MODE_AUTO, true},
        {"block acknowledgement", 0x02, 0x60, KEL_RB_MODE_AUTO, true},
        {"no explicit acknowledgement", 0x02, 0x40, KEL_RB_MODE_AUTO, true},
        {"normal acknowledgement", 0x02, 0x00, KEL_RB_MODE_AUTO, false},
        {"protected", 0x42, 0x20, KEL_RB_MODE_AUTO, false},
        {"forced mode", 0x02, 0x20, KEL_RB_MODE_MANUAL, false},
        {"detection off", 0x02, 0x20, KEL_RB_MODE_OFF, false},
    };
    for (const RbFilterCase& c : cases) {
        sc->rb_mode = c.mode;
        // The detector keeps its state between frames, so each case starts it afresh. Sequences 10
        // and 12 leave 11 missing: a detector that hears both ends in the detecting state with
        // last_seq 12, one that hears neither keeps the 0 set here.
        sc->sc_rb.state = kel_rb_starting;
        sc->sc_rb.prev_seq = sc->sc_rb.last_seq = 0;
        for (uint16_t seq : {10, 12}) {
            RxFrame* f = qos(seq);
            f->bytes[1] = c.fc1;
            f->bytes[24] = c.qos0;
            input(f);
        }
        EXPECT_EQ(c.heard ? 12 : 0, sc->sc_rb.last_seq) << c.what;
        EXPECT_EQ(c.heard ? &kel_rb_detecting : &kel_rb_starting, sc->sc_rb.state) << c.what;
    }
}

// Frame 101 waits with the timer running because 100 is missing. When 100 arrives both leave in
// order and the next expected number is 102.
TEST_F(ReorderTest, AFrameAfterAHoleIsHeldUntilTheHoleFills)
{
    agree(0, 100);
    EXPECT_EQ(8, input(qos(101)));
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(kel_internal_timer_is_active(&rt().timer));
    EXPECT_EQ(8, input(qos(100)));
    EXPECT_EQ((std::vector<uint16_t>{100, 101}), delivered());
    EXPECT_EQ(102, rt().seq_next);
    EXPECT_FALSE(kel_internal_timer_is_active(&rt().timer));
    // Well past the 100 ms hold time of TID 0: a timer left running would show up here as a
    // further delivery.
    plat::run_for_ms(500);
    EXPECT_EQ(2u, delivered().size());
}

// The window has 64 positions. For 300 to be the last one, the start must move to 300 - 63 = 237.
// Frame 101 now lies before the start and goes up, and the missing numbers up to 236 are given up.
TEST_F(ReorderTest, AFrameFarAheadMovesTheWindowSoItIsTheLastPosition)
{
    agree(0, 100);
    input(qos(101));
    input(qos(300));
    EXPECT_EQ(237, rt().seq_next);
    EXPECT_EQ(64, kel_baw_inc(rt().baw_tail, -rt().baw_head)) << "300 holds the window's last slot";
    EXPECT_EQ((std::vector<uint16_t>{101}), delivered()) << "held frames before the new window leave";
    // 237 is the new start, so it passes directly. 238 to 299 are still missing, which keeps 300
    // back.
    input(qos(237));
    EXPECT_EQ(238, rt().seq_next);
    EXPECT_EQ((std::vector<uint16_t>{101, 237}), delivered()) << "300 still waits for its holes";
}

struct OldCase {
    uint16_t seq;
    bool dropped;
    uint16_t seq_next_after;
};

// Sequence numbers wrap at 4096, and the distance from the start decides between past and future.
// From start 100, 2148 is 2048 away and counts as old, while 2147 is 2047 ahead and moves the
// start to 2147 - 63 = 2084. 163 still fits the window 100 to 163; 164 shifts it by one.
TEST_F(ReorderTest, FramesUpToHalfTheSpaceBehindTheWindowAreDroppedAndTheHeldFramesStay)
{
    const OldCase cases[] = {
        {99, true, 100},     // 1 behind
        {4092, true, 100},   // 200 behind
        {3896, true, 100},   // 300 behind
        {3596, true, 100},   // 600 behind
        {2148, true, 100},   // 2048 behind: the edge of the past
        {2147, false, 2084}, // 2047 ahead: moves the window so it is the last position
        {163, false, 100},   // the window's last position
        {164, false, 101},   // one past it
    };
    for (const OldCase& c : cases) {
        SCOPED_TRACE(c.seq);
        // Tearing down delivers what the previous case left held, so the deliveries are cleared
        // after it, not before.
        kel_rx_aggr_teardown(sc, an_, 0);
        kel_fake::callbacks().deliveries.clear();
        agree(0, 100);
        RxFrame* held = qos(102);
        input(held);
        RxFrame* f = qos(c.seq);
        EXPECT_EQ(8, input(f));
        EXPECT_EQ(c.dropped ? 1 : 0, f->frees);
        EXPECT_EQ(c.seq_next_after, rt().seq_next);
        // Frame 102 is never freed: it either stays held or, when 2147 moves the window past it,
        // is delivered.
        EXPECT_EQ(0, held->frees);
        if (c.dropped) {
            EXPECT_TRUE(delivered().empty()) << "the held frame still waits";
            EXPECT_NE(rt().baw_head, rt().baw_tail);
        }
    }
}

// The first copy keeps the slot and the second is freed on arrival. Filling the hole then delivers
// 101 once.
TEST_F(ReorderTest, ASecondCopyOfAHeldFrameIsFreed)
{
    agree(0, 100);
    RxFrame* a = qos(101);
    RxFrame* b = qos(101);
    input(a);
    EXPECT_EQ(8, input(b));
    EXPECT_EQ(0, a->frees);
    EXPECT_EQ(1, b->frees);
    input(qos(100));
    EXPECT_EQ((std::vector<uint16_t>{100, 101}), delivered());
}

struct TimeoutCase {
    uint8_t tid;
    int64_t timeout_ms;
};

// TID 6 is voice traffic and is held for 40 ms; 5 (video) and 0 (best effort) are held for 100 ms.
// One expiry releases both 102 and 104, although 100, 101 and 103 never came, and the next
// expected number becomes 105.
TEST_F(ReorderTest, HeldFramesTimeOutPerAccessCategoryAndHolesAreSkipped)
{
    const TimeoutCase cases[] = {{6, 40}, {0, 100}, {5, 100}};
    for (const TimeoutCase& c : cases) {
        kel_fake::callbacks().deliveries.clear();
        agree(c.tid, 100);
        input(qos(102, c.tid));
        input(qos(104, c.tid));
        // Checks one millisecond before the limit and, after two more, one millisecond past it, so
        // a limit that is too short or too long fails.
        plat::run_for_ms(c.timeout_ms - 1);
        EXPECT_TRUE(delivered().empty()) << "tid " << (int)c.tid;
        plat::run_for_ms(2);
        EXPECT_EQ((std::vector<uint16_t>{102, 104}), delivered()) << "tid " << (int)c.tid;
        EXPECT_EQ(105, rt(c.tid).seq_next);
        EXPECT_EQ(rt(c.tid).baw_head, rt(c.tid).baw_tail);
    }
}

// A request for the current start, 100, skips nothing, so 101 goes on waiting for 100. The request
// for 102 gives up 100 and sends 101 up. The result 4 marks a consumed request, whose own buffer
// is freed.
TEST_F(ReorderTest, ABarAtTheWindowStartReleasesOnlyWhatIsInOrder)
{
    agree(0, 100);
    input(qos(101));
    RxFrame* b = bar(100);
    EXPECT_EQ(4, input(b));
    EXPECT_EQ(1, b->frees);
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(100, rt().seq_next);
    EXPECT_EQ(4, input(bar(102)));
    EXPECT_EQ((std::vector<uint16_t>{101}), delivered());
    EXPECT_EQ(102, rt().seq_next);
}

// Frame 101 lies before the new start 103 and leaves first; 102 is given up. 103 and 104 then
// follow without a gap, so nothing stays held and the timer stops.
TEST_F(ReorderTest, ABarMovesTheWindowStartToItsSequenceAndReleasesInOrderFromThere)
{
    agree(0, 100);
    input(qos(101));
    input(qos(103));
    input(qos(104));
    EXPECT_EQ(4, input(bar(103)));
    EXPECT_EQ((std::vector<uint16_t>{101, 103, 104}), delivered()) << "before the start, then in order from it";
    EXPECT_EQ(105, rt().seq_next);
    EXPECT_EQ(rt().baw_head, rt().baw_tail);
    EXPECT_FALSE(kel_internal_timer_is_active(&rt().timer));
}

struct BarMoveCase {
    const char* desc;
    uint16_t ssn;
    uint16_t seq_next_after;
    std::vector<uint16_t> delivered;
};

// A request makes its number the first position of the window, whereas a data frame becomes the
// last: a request for 300 sets the start to 300, where frame 300 would set it to 237. An old
// request changes nothing.
TEST_F(ReorderTest, ABarBeyondTheHeldFramesStartsTheWindowThereAndItsFrameGoesUpAtOnce)
{
    const BarMoveCase cases[] = {
        {"just past the held frames", 103, 103, {101, 102, 103}},
        {"more than a window ahead", 300, 300, {101, 102, 300}},
        {"past the slot ring", 100 + 130, 230, {101, 102, 230}},
        {"half the space ahead, less one", 2147, 2147, {101, 102, 2147}},
        {"half the space ahead: old", 2148, 100, {}},
        {"behind the window start: old", 90, 100, {}},
    };
    for (const BarMoveCase& c : cases) {
        SCOPED_TRACE(c.desc);
        kel_rx_aggr_teardown(sc, an_, 0);
        kel_fake::callbacks().deliveries.clear();
        agree(0, 100);
        input(qos(101));
        input(qos(102));
        EXPECT_EQ(4, input(bar(c.ssn)));
        EXPECT_EQ(c.seq_next_after, rt().seq_next);
        // A frame with the requested number shows where the window really starts. It goes up at
        // once if the request was obeyed; in the two old cases it is itself old and is dropped,
        // with 101 and 102 still held.
        input(qos(c.ssn));
        EXPECT_EQ(c.delivered, delivered());
    }
}

struct MaskCase {
    const char* desc;
    // Mask for address byte 0. A clear bit means that a difference there is ignored; 0xFD ignores
    // 0x02.
    uint8_t mask0;
    uint32_t byte;
    uint8_t flip;
    int32_t result;
};

// Even a mask of 0x00 does not excuse a difference in the second byte, since the mask is applied
// to byte 0 alone. Refused frames return -1 and are freed; an accepted one returns 8.
TEST_F(ReorderTest, TheFirstAddressByteIsComparedUnderTheBssidMaskTheOthersWhole)
{
    const MaskCase cases[] = {
        {"masked bit differs", 0xFD, 0, 0x02, 8},
        {"unmasked bit differs", 0xFF, 0, 0x02, -1},
        {"last byte differs", 0xFD, 5, 0x02, -1},
        {"second byte differs", 0x00, 1, 0x80, -1},
    };
    agree(0, 100);
    const uint8_t saved = sc->sc_bssidmask[0];
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.desc);
        sc->sc_bssidmask[0] = c.mask0;
        RxFrame* f = qos(100);
        f->bytes[4 + c.byte] ^= c.flip;
        EXPECT_EQ(c.result, input(f));
        EXPECT_EQ(c.result < 0 ? 1 : 0, f->frees);
    }
    sc->sc_bssidmask[0] = saved;
}

struct ClearedCase {
    // Chooses the follow-up step by string comparison, so the texts in the table and in the loop
    // must match.
    const char* then;
    int frees;                       // of each held frame
    std::vector<uint16_t> delivered;
};

// Clearing takes the agreement down but leaves 101 and 102 in their slots. What happens next
// decides their fate: node clean-up frees them undelivered, while a new request or a teardown
// sends them up.
TEST_F(ReorderTest, FramesHeldWhenSlot60ClearsTheAgreementAreDeliveredOrFreedLater)
{
    const ClearedCase cases[] = {
        {"node clean-up", 1, {}},
        {"new ADDBA request", 0, {101, 102}},
        {"teardown", 0, {101, 102}},
    };
    for (const ClearedCase& c : cases) {
        SCOPED_TRACE(c.then);
        kel_fake::callbacks().deliveries.clear();
        agree(0, 100);
        RxFrame* a = qos(101);
        RxFrame* b = qos(102);
        input(a);
        input(b);
        sc->sc_ops.addba_clear(sc, an_);
        EXPECT_EQ(0, rt().agreement_up);
        if (std::string(c.then) == "node clean-up") {
            kel_rx_node_cleanup(sc, an_);
        } else if (std::string(c.then) == "new ADDBA request") {
            // The new window must start empty at 500, with nothing carried over from the old one.
            agree(0, 500);
            EXPECT_EQ(500, rt().seq_next);
            EXPECT_EQ(rt().baw_head, rt().baw_tail);
        } else {
            sc->sc_ops.aggr_teardown(sc, an_, 0, 0);
            EXPECT_EQ(nullptr, rt().rxbuf);
        }
        EXPECT_EQ(c.frees, a->frees);
        EXPECT_EQ(c.frees, b->frees);
        EXPECT_EQ(c.delivered, delivered());
        // The new-request case leaves an agreement up; remove it before the next case.
        kel_rx_aggr_teardown(sc, an_, 0);
    }
}

// The QoS control ends at byte 25 and the request's starting sequence at byte 19, so 26 and 20
// bytes are the least that will do. Both frames here are one byte short. The data frame does carry
// 300, which would have moved the start to 237 and released 101.
TEST_F(ReorderTest, FramesTooShortForTheirFieldsAreDroppedAndNeverMoveTheWindow)
{
    agree(0, 100);
    input(qos(101));
    const uint16_t qos_too_short = 25, bar_too_short = 19;
    RxFrame* q = qos(300, 0, qos_too_short);
    RxFrame* b = bar(300, 0, bar_too_short);
    EXPECT_EQ(-1, input(q));
    EXPECT_EQ(-1, input(b));
    EXPECT_EQ(1, q->frees);
    EXPECT_EQ(1, b->frees);
    EXPECT_EQ(100, rt().seq_next);
    EXPECT_TRUE(delivered().empty());
}

// Both frames carry 100, the number expected next, so accepting either would have advanced the
// window to 101. Byte 9 is the last byte of the receiver address.
TEST_F(ReorderTest, FramesOfOtherAddressesOrWithDecryptionErrorsAreDropped)
{
    agree(0, 100);
    RxFrame* other = qos(100);
    other->bytes[9] ^= 0x01;
    EXPECT_EQ(-1, input(other));
    RxFrame* bad = qos(100);
    kel_rx_ind ind{};
    ind.ri_flags = KEL_RI_DECRYPTERR;
    EXPECT_EQ(-1, kel_ampdu_input(sc, an_, &bad->buf, &ind));
    EXPECT_EQ(1, other->frees);
    EXPECT_EQ(1, bad->frees);
    EXPECT_EQ(100, rt().seq_next);
}

// The request stores its outcome per TID and the response setup reads it back, including the
// dialog token 9. A status forced through set_addba_response wins over normal handling until it is
// cleared, after which the same request is accepted.
TEST_F(ReorderTest, RequestsAreRefusedWithoutReceiveAggregationOrWhenForced)
{
    uint8_t token = 0;
    // Timeout starts at 1 so that the final 0 proves it was written.
    uint16_t status = 0, params = 0, timeout = 1;
    sc->sc_flags &= ~KEL_F_RX_AGGR;
    sc->sc_ops.addba_request_process(sc, an_, 9, (uint16_t)((2 << 2) | (64 << 6)), 0, 100 << 4);
    sc->sc_ops.addba_response_setup(sc, an_, 2, &token, &status, &params, &timeout);
    EXPECT_EQ(37, status);
    EXPECT_EQ(9, token);
    EXPECT_EQ(0, rt(2).agreement_up);

    sc->sc_flags |= KEL_F_RX_AGGR;
    sc->sc_ops.set_addba_response(sc, an_, 2, 38);
    sc->sc_ops.addba_request_process(sc, an_, 10, (uint16_t)((2 << 2) | (64 << 6)), 0, 100 << 4);
    sc->sc_ops.addba_response_setup(sc, an_, 2, &token, &status, &params, &timeout);
    EXPECT_EQ(38, status);
    sc->sc_ops.clear_addba_response_status(sc, an_);
    sc->sc_ops.addba_request_process(sc, an_, 11, (uint16_t)((2 << 2) | (64 << 6)), 0, 100 << 4);
    sc->sc_ops.addba_response_setup(sc, an_, 2, &token, &status, &params, &timeout);
    EXPECT_EQ(0, status);
    EXPECT_EQ((uint16_t)(KEL_BAPS_AMSDU | KEL_BAPS_POLICY_IMMEDIATE | (2 << 2) | (64 << 6)), params);
    EXPECT_EQ(0, timeout);
}

// A request for 32 lowers the size from 64, and a later one for 64 does not raise it again.
TEST_F(ReorderTest, ARequestCanOnlyLowerTheWindow)
{
    agree(0, 100, 32);
    EXPECT_EQ(32, rt().baw_size);
    agree(0, 200, 64);
    EXPECT_EQ(32, rt().baw_size);
    EXPECT_EQ(200, rt().seq_next) << "a new request restarts at its own starting sequence";
}

// Frame 500 is far outside the window agreed at 100. With seq_reset set it becomes the start
// itself, so it is delivered and no holes before it are awaited.
TEST_F(ReorderTest, TheFirstFrameAfterAttachSetsTheWindowStart)
{
    agree(0, 100);
    rt().seq_reset = 1;
    input(qos(500));
    EXPECT_EQ((std::vector<uint16_t>{500}), delivered());
    EXPECT_EQ(501, rt().seq_next);
}

// Ending the agreement does not wait for 100 and 101: the held 102 goes up and the slot buffer is
// released.
TEST_F(ReorderTest, TeardownDeliversWhatIsHeldAndFreesTheBuffer)
{
    agree(0, 100);
    input(qos(102));
    sc->sc_ops.delba_process(sc, an_, KEL_DELBA_INITIATOR | (0 << KEL_DELBA_TID_SHIFT), 1);
    EXPECT_EQ((std::vector<uint16_t>{102}), delivered());
    EXPECT_EQ(0, rt().agreement_up);
    EXPECT_EQ(nullptr, rt().rxbuf);
    EXPECT_EQ(8, input(qos(103)));
    EXPECT_EQ(2u, delivered().size()) << "without an agreement frames go up at once";
}

}  // namespace
}  // namespace lmac_test
