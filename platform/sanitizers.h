// Which sanitizer this build runs under, for the code that must behave
// differently there: KEL_ASAN under AddressSanitizer; KEL_SANITIZED under
// AddressSanitizer or ThreadSanitizer (the latter either by the compiler's
// own flag or by the KEL_TSAN build), where memory is not kept for reuse so
// that the sanitizer sees every release.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_ASAN 1
#endif
#endif

#if defined(KEL_ASAN) || defined(__SANITIZE_THREAD__) || defined(KEL_TSAN)
#define KEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEL_SANITIZED 1
#endif
#endif
