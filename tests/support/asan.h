// AddressSanitizer builds, for the tests that look at what it poisons:
// KEL_TEST_ASAN is defined and its interface included.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_TEST_ASAN 1
#endif
#endif
#ifdef KEL_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif
