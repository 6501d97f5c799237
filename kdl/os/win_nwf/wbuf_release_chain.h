// Release of a packet buffer together with the buffer it was cloned from.
#pragma once

#include "kdl/os/win_nwf/wbuf.h"

// When the buffer has a parent, hands it the buffer's completion status and
// releases it (slot 2); then releases the buffer (slot 2). The last release's
// result; 0 when the buffer's kind has no release.
int MpWbufReleaseChain(wbuf* buf);
