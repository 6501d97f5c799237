// The assertion sink: receives the text (and its arguments) of a failed
// assertion or a misuse report and returns without effect; nothing is printed
// and execution continues.
#pragma once

void kel_assert_noop(const char* text, ...);
