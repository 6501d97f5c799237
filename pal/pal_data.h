// The PAL data path's entries the 802.11 side calls back.
#pragma once

#include "pal/pal_types.h"

// A frame received on the AMP port. 0, or 2 when no link matches. DISPATCH.
uint32_t pal_rx_frame(PAL_CONTEXT* context, uint8_t* frame, uint16_t length);
// A PAL frame's transmission completed. 0. DISPATCH.
uint32_t pal_tx_status(PAL_CONTEXT* context, uint32_t cookie, uint8_t failed);

// PAL protocol ids (the 16-bit id after the LLC/SNAP header).
constexpr uint8_t PAL_PROTO_ACL = 1;
constexpr uint8_t PAL_PROTO_ACTIVITY = 2;
constexpr uint8_t PAL_PROTO_SECURITY = 3;
constexpr uint8_t PAL_PROTO_SUPERVISION_REQ = 4;
constexpr uint8_t PAL_PROTO_SUPERVISION_REPLY = 5;

// The user priorities, one table by use.
constexpr uint32_t PAL_UP_CONTROL = 0;            // activity reports, link supervision
constexpr uint32_t PAL_UP_BEST_EFFORT = 1;        // ACL data
constexpr uint32_t PAL_UP_EAPOL = 2;
constexpr uint32_t PAL_UP_GUARANTEED = 3;         // ACL data without latency bound
constexpr uint32_t PAL_UP_GUARANTEED_LATENCY = 4; // ACL data with a latency bound
constexpr uint32_t PAL_UP_COUNT = 5;
extern const uint8_t pal_user_priority[PAL_UP_COUNT];

// Builds a PAL frame around the payload and queues it for the AMP port;
// dropped silently when no frame can be had. Any thread up to DISPATCH.
void pal_send_data_frame(PAL_PHYS_LINK* link, const uint8_t* payload, uint16_t length, uint8_t protocol,
                         uint8_t priority, uint32_t cookie);
// A link-supervision request (kind 4) or reply (5); nothing while traffic
// flows. DISPATCH allowed.
void pal_send_link_supervision(PAL_PHYS_LINK* link, uint8_t kind);
