// Attach and detach of the kr7300 family through the hardware layer's
// attach dispatch, on simulated chips.
#include <gtest/gtest.h>

#include "tests/hal/kr7300/kr7300_attached_fixture.h"

namespace kr7300_test {
namespace {

class Kr7300Attach : public Kr7300AttachedTest {};

TEST_F(Kr7300Attach, Smoke)
{
    ASSERT_NE(bring_up(), nullptr);
    kel_channel c = channel(2412, kG20);
    uint32_t status = 99;
    EXPECT_TRUE(reset(&c, &status));
    EXPECT_EQ(status, 0u);
    for (auto& m : messages()) printf("%s", m.c_str());
}

}  // namespace
}  // namespace kr7300_test
