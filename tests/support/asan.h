// AddressSanitizer builds, for the tests that look at what it poisons:
// KEL_ASAN is defined and its interface included.
#pragma once

#include "platform/sanitizers.h"

#ifdef KEL_ASAN
#include <sanitizer/asan_interface.h>
#endif
