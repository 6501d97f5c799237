// The kr7300 halted, paused then halted, or pulled out then halted while
// the access point's frames are being indicated, and with traffic both ways
// (tests/support/receive_teardown.h).
#include "tests/support/receive_teardown.h"

namespace {

using kel_test::ReceiveTeardownTest;
using kel_test::TwoWayTeardownTest;

TEST_P(ReceiveTeardownTest, EveryListIsBackBeforeThePoolsGo) { run(0x30); }

INSTANTIATE_TEST_SUITE_P(Kr7300, ReceiveTeardownTest, testing::ValuesIn(kel_test::receive_teardown_cases()));

TEST_P(TwoWayTeardownTest, EverySendCompletesAndNothingIsLeft) { run(0x30); }

INSTANTIATE_TEST_SUITE_P(Kr7300, TwoWayTeardownTest, testing::ValuesIn(kel_test::two_way_teardown_cases()));

}  // namespace
