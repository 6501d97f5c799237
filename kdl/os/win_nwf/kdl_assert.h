// The assertion sink: receives the text (and its arguments) of a failed
// assertion or a misuse report and returns without effect; nothing is printed
// and execution continues.
#pragma once

void kel_assert_noop(const char* text, ...);
// Misuse the caller cannot recover from (a record destroyed from its own
// callback, a wait far past its limit): to the assertion sink, and in
// checked builds to the platform's verifier as well.
void kel_report_misuse(const char* text);
