// Unpredictable bytes (challenge texts, SA Query identifiers, random address
// parts) from the system's cryptographic random source, never the clock.
#pragma once

#include <cstdint>

/* 0 with the buffer filled; -1 when the source failed (the buffer is then
   zeroed, so nothing stale is used by mistake). Any level. */
int pal_get_random_bytes(void* buf, uint32_t len);
