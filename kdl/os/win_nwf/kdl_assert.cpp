// The assertion sink and the misuse report.
#include "kdl/os/win_nwf/kdl_assert.h"

#ifndef KEL_CHECKED_BUILD
#define KEL_CHECKED_BUILD 0
#endif
#if KEL_CHECKED_BUILD
#include "platform/debug_check.h"
#endif

void kel_assert_noop(const char*, ...) {}

void kel_report_misuse(const char* text)
{
    kel_assert_noop(text);
#if KEL_CHECKED_BUILD
    PlatReportMisuse(text);
#endif
}
