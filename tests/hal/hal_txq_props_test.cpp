// The common transmit-queue property copies and their rounding rules.
#include <gtest/gtest.h>

#include "hal/kel_hal.h"
#include "hal/kel_hal_capability.h"
#include "tests/fakes/hal_stub_family.h"

namespace {

// Every test here starts from an attached stub-family hal, an active data queue and a plausible
// set of properties. A test changes only the fields it is about, passes them through
// kel_hal_set_tx_q_props and reads the result from the queue.
class HalTxqProps : public ::testing::Test {
protected:
    void SetUp() override
    {
        kel_fake::reset_stub_family();
        // The two retry defaults differ on purpose: a request of 0 must give short 7 and long 4,
        // so swapped defaults would show.
        config_.kc_common.kh_defaultShortRetry = 7;
        config_.kc_common.kc_long_retry = 4;
        kh_ = kel_fake::stub_create(KH_MAGIC_KR7300, 0x30, &config_);
        // The queue needs a type before any set call, because a zero-initialised queue counts as
        // inactive and is refused.
        q_.type = HAL_TX_QUEUE_DATA;
        props_.aifs = 3;
        props_.cwmin = 15;
        props_.cwmax = 1023;
    }
    void TearDown() override { kel_hal_detach(kh_); }

    kel_hal_config_block config_{};
    kel_hal* kh_ = nullptr;
    kel_hal_tx_queue q_{};
    kel_hal_txq_info props_{};
};

struct CwCase {
    uint32_t request;
    uint32_t cwmin;
    uint32_t cwmax;
};

class HalTxqCw : public HalTxqProps, public ::testing::WithParamInterface<CwCase> {};

TEST_P(HalTxqCw, RoundsUpToTwoToTheNMinusOne)
{
    props_.cwmin = props_.cwmax = GetParam().request;
    ASSERT_TRUE(kel_hal_set_tx_q_props(kh_, &q_, &props_));
    EXPECT_EQ(q_.cwmin, GetParam().cwmin);
    EXPECT_EQ(q_.cwmax, GetParam().cwmax);
}

// A request becomes the smallest 2^n - 1 that is not below it: 15 stays 15, 16 becomes 31 and 0
// becomes 1. Large values stop at 2047, so 5000 gives 2047. All ones asks for the defaults, the
// only row where the two fields differ: cwmin keeps 0xFFFFFFFF and cwmax becomes 1023.
INSTANTIATE_TEST_SUITE_P(Table, HalTxqCw,
                         ::testing::Values(CwCase{20, 31, 31}, CwCase{16, 31, 31}, CwCase{15, 15, 15},
                                           CwCase{0, 1, 1}, CwCase{1, 1, 1}, CwCase{2, 3, 3},
                                           CwCase{1023, 1023, 1023}, CwCase{1024, 2047, 2047},
                                           CwCase{5000, 2047, 2047},
                                           CwCase{0xFFFFFFFF, 0xFFFFFFFF, 1023}));  // defaults

struct AifsRetryCase {
    uint32_t aifs;
    uint16_t retry;
    uint32_t want_aifs;
    uint16_t want_short;
    uint16_t want_long;
};

class HalTxqAifsRetry : public HalTxqProps, public ::testing::WithParamInterface<AifsRetryCase> {};

TEST_P(HalTxqAifsRetry, ClampsAndTakesDefaults)
{
    const AifsRetryCase& c = GetParam();
    props_.aifs = c.aifs;
    props_.short_retry = props_.long_retry = c.retry;
    ASSERT_TRUE(kel_hal_set_tx_q_props(kh_, &q_, &props_));
    EXPECT_EQ(q_.aifs, c.want_aifs);
    EXPECT_EQ(q_.short_retry, c.want_short);
    EXPECT_EQ(q_.long_retry, c.want_long);
}

// An aifs above 255 is held at 255, while all ones selects the default of 2 and 0 stays 0. A retry
// of 0 takes the configured defaults, and 20 is held at 15.
INSTANTIATE_TEST_SUITE_P(Table, HalTxqAifsRetry,
                         ::testing::Values(AifsRetryCase{300, 0, 255, 7, 4}, AifsRetryCase{255, 20, 255, 15, 15},
                                           AifsRetryCase{254, 15, 254, 15, 15}, AifsRetryCase{0, 3, 0, 3, 3},
                                           AifsRetryCase{0xFFFFFFFF, 14, 2, 14, 14}));

TEST_F(HalTxqProps, SetCopiesTheOtherFieldsAndKeepsTheType)
{
    // The initialiser is positional, so it depends on the field order of the struct. The values
    // all differ, which exposes a field copied into its neighbour.
    props_ = {0x11, 2, 0x0B, 0x44, 3, 15, 1023, 5, 6, 100, 200, 300, 400, 0x99};
    ASSERT_TRUE(kel_hal_set_tx_q_props(kh_, &q_, &props_));
    EXPECT_EQ(q_.type, HAL_TX_QUEUE_DATA);
    EXPECT_EQ(q_.version, 0x11u);
    EXPECT_EQ(q_.subtype, 2u);
    EXPECT_EQ(q_.flags, 0x0Bu);
    EXPECT_EQ(q_.priority, 0x44u);
    EXPECT_EQ(q_.cbr_period, 100u);
    EXPECT_EQ(q_.cbr_overflow_limit, 200u);
    EXPECT_EQ(q_.burst_time, 300u);
    EXPECT_EQ(q_.ready_time, 400u);
    EXPECT_EQ(q_.family_word, 0u);  // set only by the family's queue setup
    EXPECT_EQ(q_.uapsd_data, 0u);
}

TEST_F(HalTxqProps, UapsdSubtypeMarksOnlyDataQueues)
{
    props_.subtype = 4;
    ASSERT_TRUE(kel_hal_set_tx_q_props(kh_, &q_, &props_));
    EXPECT_EQ(q_.uapsd_data, 1u);

    kel_hal_tx_queue beacon{};
    beacon.type = HAL_TX_QUEUE_BEACON;
    ASSERT_TRUE(kel_hal_set_tx_q_props(kh_, &beacon, &props_));
    EXPECT_EQ(beacon.uapsd_data, 0u);
}

TEST_F(HalTxqProps, InactiveQueueIsRefusedBothWays)
{
    kel_hal_tx_queue inactive{};
    // The value 9 differs from the 3 in props_, so a refused call that had already copied
    // something would be noticed.
    inactive.aifs = 9;
    EXPECT_FALSE(kel_hal_set_tx_q_props(kh_, &inactive, &props_));
    EXPECT_EQ(inactive.aifs, 9u);
    kel_hal_txq_info out{};
    out.aifs = 77;
    EXPECT_FALSE(kel_hal_get_tx_q_props(kh_, &out, &inactive));
    EXPECT_EQ(out.aifs, 77u);
}

TEST_F(HalTxqProps, GetReturnsWhatSetStored)
{
    // Get reports the stored values, not the requested ones: aifs 300 reads back as 255, cwmin 20
    // as 31, cwmax 5000 as 2047, and retries 0 and 20 as 7 and 15.
    props_ = {1, 3, 0x0B, 2, 300, 20, 5000, 0, 20, 10, 11, 12, 13, 0x55};
    ASSERT_TRUE(kel_hal_set_tx_q_props(kh_, &q_, &props_));
    kel_hal_txq_info out{};
    out.setup_word = 0xABCD;
    ASSERT_TRUE(kel_hal_get_tx_q_props(kh_, &out, &q_));
    EXPECT_EQ(out.version, 1u);
    EXPECT_EQ(out.subtype, 3u);
    EXPECT_EQ(out.flags, 0x0Bu);
    EXPECT_EQ(out.priority, 2u);
    EXPECT_EQ(out.aifs, 255u);
    EXPECT_EQ(out.cwmin, 31u);
    EXPECT_EQ(out.cwmax, 2047u);
    EXPECT_EQ(out.short_retry, 7);
    EXPECT_EQ(out.long_retry, 15);
    EXPECT_EQ(out.cbr_period, 10u);
    EXPECT_EQ(out.cbr_overflow_limit, 11u);
    EXPECT_EQ(out.burst_time, 12u);
    EXPECT_EQ(out.ready_time, 13u);
    EXPECT_EQ(out.setup_word, 0xABCDu);  // not part of the copy
}

}  // namespace
