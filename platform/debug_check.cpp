/*
 * Prefixes each report with its kind and passes it to the verifier; a null description becomes a
 * fixed text.
 */
#include "platform/debug_check.h"

#include <string>

#include "platform/internal.h"

void PlatReportCorruption(const char* what)
{
    plat::detail::verifier_report_string(std::string("corruption: ") + (what ? what : "(no description)"));
}

void PlatReportMisuse(const char* what)
{
    plat::detail::verifier_report_string(std::string("misuse: ") + (what ? what : "(no description)"));
}
