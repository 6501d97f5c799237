// The user priorities of the PAL's frames by use: control frames and the
// handshake go as voice, so that they pass queued data; guaranteed ACL
// flows as video or voice, best effort as best effort.
#include "pal/pal_data.h"

const uint8_t pal_user_priority[PAL_UP_COUNT] = {
    7,   // PAL_UP_CONTROL
    0,   // PAL_UP_BEST_EFFORT
    7,   // PAL_UP_EAPOL
    5,   // PAL_UP_GUARANTEED
    6,   // PAL_UP_GUARANTEED_LATENCY
};
