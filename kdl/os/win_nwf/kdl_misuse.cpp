// The misuse report (apart from the assertion sink, which tests replace).
#include "kdl/os/win_nwf/kdl_assert.h"

#ifndef KEL_CHECKED_BUILD
#define KEL_CHECKED_BUILD 0
#endif
#if KEL_CHECKED_BUILD
#include "platform/debug_check.h"
#endif

void kel_report_misuse(const char* text)
{
    kel_assert_noop(text);
#if KEL_CHECKED_BUILD
    PlatReportMisuse(text);
#endif
}
