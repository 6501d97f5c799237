// Lets driver code of a checked build report damage it detects (a broken
// guard word, a stale record) to the platform's verifier.
#pragma once

void PlatReportCorruption(const char* what);
