// Lets driver code of a checked build report damage it detects (a broken
// guard word, a stale record) and misuse of its interfaces (a record
// destroyed from its own callback, a wait past its limit) to the platform's
// verifier.
#pragma once

void PlatReportCorruption(const char* what);
void PlatReportMisuse(const char* what);
