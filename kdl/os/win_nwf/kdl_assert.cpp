// The assertion sink.
#include "kdl/os/win_nwf/kdl_assert.h"

void kel_assert_noop(const char*, ...) {}
