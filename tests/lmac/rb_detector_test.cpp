// The rb detector on a device whose hardware layer leaves RIFS reception to
// it (no capability 39): sequence-number patterns that switch RIFS reception
// on, those that restart detection, the quiet time that switches it off
// again (the configuration ids that force or automate it are with the
// other ids in settings_test.cpp); and the active-GPIO pass-throughs.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lmac/kel_features.h"
#include "lmac/kel_settings.h"
#include "platform/sim_control.h"
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// The tests step in fractions and multiples of this: 20 ms stays inside the quiet time, 45 ms and
// 120 ms run past it.
constexpr uint16_t kQuietMs = 40;

class RbDetectorTest : public TxRxTest {
protected:
    // The settings go into config_ before the attach. The call log is emptied last, so switches()
    // reports what the frames and timers of a test cause and nothing from the attach.
    void up(uint8_t threshold = 2)
    {
        config_.rb_mode = KEL_RB_MODE_AUTO;
        config_.rb_timeout = kQuietMs;
        config_.rb_threshold = threshold;
        start_timers();
        attach_dev();
        hal_state().calls.clear();
    }
    void frame(uint16_t seq)
    {
        uint8_t h[26] = {0x88, 0x02};
        // Bytes 22 and 23 are the little-endian sequence control field, whose low four bits are
        // the fragment number. Sequence 100 (0x064) becomes 0x40, 0x06: fragment 0, number 100.
        h[22] = (uint8_t)(seq << 4);
        h[23] = (uint8_t)(seq >> 4);
        kel_rb_set_callback(&sc->sc_rb, h);
    }
    void frames(const std::vector<uint16_t>& seqs)
    {
        for (uint16_t s : seqs)
            frame(s);
    }
    // The RIFS switches the hardware layer was given, in order.
    std::vector<uint64_t> switches() const
    {
        std::vector<uint64_t> v;
        for (const kel_fake::HalCall& c : kel_fake::hal_state(sc->sc_hal).only("set_11n_rx_rifs"))
            v.push_back(c.a);
        return v;
    }
    kel_rb& rb() { return sc->sc_rb; }
};

TEST_F(RbDetectorTest, AttachWaitsInStartingOnlyWithoutTheChipsOwnRifsDecision)
{
    cap(39);
    attach_dev();
    EXPECT_EQ(0, sc->rb_enabled);
    EXPECT_EQ(nullptr, sc->sc_rb.state);
    free_dev();
    // Taken off the next chip before up() attaches again, otherwise the second attach would leave
    // the detector off as well.
    next_chip().caps.erase({39, 0});

    up();
    EXPECT_EQ(1, sc->rb_enabled);
    EXPECT_EQ(&kel_rb_starting, rb().state);
    EXPECT_EQ(sc, rb().sc);
}

struct SeqCase {
    const char* what;
    uint8_t threshold;
    std::vector<uint16_t> seqs;
    kel_rb_state_fn state;     // where the detector ends
    uint8_t count;
    uint16_t prev, last;
    bool on;                   // RIFS reception switched on
};

// The labels name the newest gap first: 10, 12, 14, 15 ends as (1,2), a gap of 1 after a gap of 2.
// Only a (2,2) pair raises the count, so 10, 12, 14, 16 has gaps 2, 2, 2 and reaches 2. Gaps are
// taken modulo 4096, which makes 4094 to 0 a gap of 2. A restart zeroes both stored numbers, and a
// first frame numbered 0 looks just like that, so 12 after it counts as the first frame.
const SeqCase kSeqCases[] = {
    {"two frames", 2, {10, 12}, kel_rb_detecting, 0, 10, 12, false},
    {"one (2,2) pair", 2, {10, 12, 14}, kel_rb_detecting, 1, 12, 14, false},
    {"two pairs reach the threshold", 2, {10, 12, 14, 16}, kel_rb_inrb, 2, 14, 16, true},
    {"(1,2) shifts and keeps the count", 2, {10, 12, 14, 15}, kel_rb_detecting, 1, 14, 15, false},
    {"(2,1) counts nothing", 1, {10, 11, 13}, kel_rb_detecting, 0, 11, 13, false},
    {"(1,1) restarts", 2, {10, 12, 13, 14}, kel_rb_starting, 0, 0, 0, false},
    {"threshold 0 acts as 1", 0, {10, 12, 14}, kel_rb_inrb, 1, 12, 14, true},
    {"4094 then 0 is a gap of 2", 1, {4092, 4094, 0}, kel_rb_inrb, 1, 4094, 0, true},
    {"a gap of 3 restarts", 2, {10, 12, 15}, kel_rb_starting, 0, 0, 0, false},
    {"a first 0 is forgotten", 2, {0, 12}, kel_rb_starting, 0, 0, 12, false},
    {"then the next is the second", 2, {0, 12, 14}, kel_rb_detecting, 0, 12, 14, false},
};

// GoogleTest finds this by argument-dependent lookup and names a failing row by its label; without
// it the struct would print as raw bytes.
void PrintTo(const SeqCase& c, std::ostream* os) { *os << c.what; }

class RbSequenceTest : public RbDetectorTest, public ::testing::WithParamInterface<SeqCase> {};

TEST_P(RbSequenceTest, SequenceNumberPatterns)
{
    const SeqCase& c = GetParam();
    up(c.threshold);
    frames(c.seqs);
    EXPECT_EQ(c.state, rb().state);
    EXPECT_EQ(c.count, rb().count);
    EXPECT_EQ(c.prev, rb().prev_seq);
    EXPECT_EQ(c.last, rb().last_seq);
    // Comparing the whole list also catches a repeated switch-on or a stray switch-off, which a
    // look at the last value would miss.
    EXPECT_EQ(c.on ? std::vector<uint64_t>{1} : std::vector<uint64_t>{}, switches());
    EXPECT_EQ(c.on ? 1u : 0u, sc->sc_stats.rx_rifs_on_count);
}

INSTANTIATE_TEST_SUITE_P(Table, RbSequenceTest, ::testing::ValuesIn(kSeqCases));

TEST_F(RbDetectorTest, QualifyingFramesKeepRifsOnAndTheQuietTimeSwitchesItOff)
{
    up(1);
    frames({100, 102, 104});
    ASSERT_EQ(&kel_rb_inrb, rb().state);
    // Ten frames, 106 to 124, arrive 20 ms apart. That is 200 ms in all, five quiet times, so a
    // timer that frames did not push back would have fired well before the end.
    for (uint16_t s = 106; s < 126; s += 2) {
        plat::run_for_ms(kQuietMs / 2);
        frame(s);
    }
    EXPECT_EQ(std::vector<uint64_t>{1}, switches()) << "every frame postpones the switch-off";
    EXPECT_EQ(124, rb().last_seq);
    plat::run_for_ms(kQuietMs + 5);
    EXPECT_EQ((std::vector<uint64_t>{1, 0}), switches());
    EXPECT_EQ(1u, sc->sc_stats.rx_rifs_off_count);
    EXPECT_EQ(&kel_rb_starting, rb().state);
    EXPECT_EQ(0, rb().last_seq);
    EXPECT_EQ(0, rb().count);

    // A restart leaves RIFS reception as it is.
    frames({200, 202, 204});
    ASSERT_EQ((std::vector<uint64_t>{1, 0, 1}), switches());
    kel_rb_rx_event(sc);
    EXPECT_EQ(&kel_rb_starting, rb().state);
    // 120 ms is three quiet times; a timer still armed from the 204 frame would have added a 0 to
    // the list.
    plat::run_for_ms(kQuietMs * 3);
    EXPECT_EQ((std::vector<uint64_t>{1, 0, 1}), switches()) << "the restart cancelled the quiet timer";
}

TEST_F(RbDetectorTest, ReceiveStartRestartsOnlyAnAutomaticDetector)
{
    up();
    frames({10, 12});
    // The mode is changed on the attached device, so the receive start has to look at it on each
    // call. In manual mode the detecting state reached by 10, 12 survives.
    sc->rb_mode = KEL_RB_MODE_MANUAL;
    kel_rb_rx_event(sc);
    EXPECT_EQ(&kel_rb_detecting, rb().state);
    sc->rb_mode = KEL_RB_MODE_AUTO;
    kel_rb_rx_event(sc);
    EXPECT_EQ(&kel_rb_starting, rb().state);
    EXPECT_EQ(0, rb().last_seq);
}

TEST_F(RbDetectorTest, ActiveGpioOperationsPassTheirArgumentsToTheHardwareLayer)
{
    up();
    sc->sc_ops.get_bt_active_gpio(sc, 7);
    const std::vector<kel_fake::HalCall> bt = hal_state().only("get_bt_active_gpio");
    ASSERT_EQ(1u, bt.size());
    EXPECT_EQ(7u, bt[0].a);
    EXPECT_EQ(9u, sc->sc_ops.get_wlan_active_gpio(sc, 9, 1)) << "the argument back, as one family answers";
    const std::vector<kel_fake::HalCall> wlan = hal_state().only("get_wlan_active_gpio");
    ASSERT_EQ(1u, wlan.size());
    // The hardware layer gets the two arguments in the opposite order: the call with (9, 1) is
    // recorded as a = 1, b = 9.
    EXPECT_EQ(1u, wlan[0].a) << "the value to drive";
    EXPECT_EQ(9u, wlan[0].b);
}

}  // namespace
}  // namespace lmac_test
