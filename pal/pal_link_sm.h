// The physical-link state machine and the 802.11-side reports.
#pragma once

#include "pal/pal_types.h"

// Link events raised by the command path.
constexpr uint16_t PAL_LINK_EV_CREATE = 0;
constexpr uint16_t PAL_LINK_EV_ACCEPT = 1;
constexpr uint16_t PAL_LINK_EV_REMOTE_ASSOC = 2;   // a remote AMP_ASSOC fragment stored
constexpr uint16_t PAL_LINK_EV_DISCONNECT = 16;

// One event into the link's machine. 2 for a null link. PAL worker.
uint32_t pal_link_sm_event(PAL_PHYS_LINK* link, uint16_t event, const uint8_t* frame, uint16_t length);
// One 802.11-side report (PAL_80211_EVENT bytes). 0 handled; PAL_RETRY_LATER
// to be retried on a later cycle. PAL worker.
uint32_t pal_80211_event(PAL_CONTEXT* context, uint32_t code, const uint8_t* record);
