// The PAL data path: every frame of a physical link (ACL data, activity
// reports, the handshake's EAPOL-Key frames, link supervision) as an 802.11
// data frame with four addresses and an LLC/SNAP header carrying a PAL
// protocol id; the host's ACL data in and out; transmit completions;
// activity reports and link supervision.
#pragma once

#include "pal/pal_types.h"

// Frame layout: header, LLC/SNAP with the protocol id, payload.
constexpr uint16_t PAL_FRAME_CONTROL = 0x0308;      // data, To DS and From DS
constexpr uint16_t PAL_FRAME_SNAP = 30;
constexpr uint16_t PAL_FRAME_PROTOCOL = 36;         // big-endian
constexpr uint16_t PAL_FRAME_HEADER = 38;           // the payload's offset
constexpr uint16_t PAL_FRAME_ACL = 34;              // a received frame's ACL packet, rewritten in place

// PAL protocol ids (the 16-bit id after the LLC/SNAP header).
constexpr uint8_t PAL_PROTO_ACL = 1;
constexpr uint8_t PAL_PROTO_ACTIVITY = 2;
constexpr uint8_t PAL_PROTO_SECURITY = 3;           // EAPOL
constexpr uint8_t PAL_PROTO_SUPERVISION_REQ = 4;
constexpr uint8_t PAL_PROTO_SUPERVISION_REPLY = 5;

// HCI ACL data packet: handle and flags, data total length, data.
constexpr uint16_t PAL_ACL_HEADER = 4;
constexpr uint16_t PAL_ACL_MAX_DATA = 1492;         // the largest PDU the PAL announces
constexpr uint16_t PAL_ACL_HANDLE_MASK = 0x0FFF;
constexpr uint16_t PAL_ACL_RX_FLAGS = 0x3000;       // packet boundary 11: a complete PDU

// Completion cookies: ACL data carry the logical handle (bit 31 clear);
// PAL control frames their kind and the physical handle.
constexpr uint32_t PAL_COOKIE_CONTROL = 0x80000000;
constexpr uint8_t PAL_COOKIE_SUPERVISION = 0x01;
constexpr uint8_t PAL_COOKIE_ACTIVITY_REPORT = 0x02;
constexpr uint8_t PAL_COOKIE_M1 = 0x04;
constexpr uint8_t PAL_COOKIE_M2 = 0x08;
constexpr uint8_t PAL_COOKIE_M3 = 0x10;
constexpr uint8_t PAL_COOKIE_M4 = 0x20;
inline uint32_t pal_control_cookie(uint8_t kind, uint8_t handle)
{
    return PAL_COOKIE_CONTROL | (uint32_t)kind << 16 | handle;
}

// The user priorities, one table by use (pal_user_priority.cpp).
constexpr uint32_t PAL_UP_CONTROL = 0;            // activity reports, link supervision
constexpr uint32_t PAL_UP_BEST_EFFORT = 1;        // ACL data
constexpr uint32_t PAL_UP_EAPOL = 2;
constexpr uint32_t PAL_UP_GUARANTEED = 3;         // ACL data without latency bound
constexpr uint32_t PAL_UP_GUARANTEED_LATENCY = 4; // ACL data with a latency bound
constexpr uint32_t PAL_UP_COUNT = 5;
extern const uint8_t pal_user_priority[PAL_UP_COUNT];
constexpr uint8_t PAL_UP_UNUSABLE = 255;          // no flow spec fits

// Results of the ACL send and of the receive callback.
constexpr uint32_t PAL_DATA_OK = 0;
constexpr uint32_t PAL_DATA_UNKNOWN = 2;            // no link (or logical link) matches
constexpr uint32_t PAL_DATA_BAD_FLOW_SPEC = 0x2C;

// Builds a frame of the protocol to the link's peer under the transmit lock
// and queues it for the AMP port; dropped silently (no remote address, no
// frame from the 802.11 side, queue full): nothing is reported for a
// dropped frame. PASSIVE or DISPATCH, any thread.
void pal_send_data_frame(PAL_PHYS_LINK* link, const uint8_t* payload, uint16_t length, uint8_t protocol,
                         uint8_t priority, uint32_t cookie);

// The host's ACL data (the control device's and the transport's threads).
// A packet shorter than its header, or whose data total length passes the
// bytes given or the largest PDU, is dropped. 0.
uint32_t pal_hci_acl_data(PAL_CONTEXT* context, const uint8_t* packet, uint32_t length);
// One ACL packet whose length was checked: PAL_DATA_OK (sent, or dropped
// by a pending flush), PAL_DATA_UNKNOWN, PAL_DATA_BAD_FLOW_SPEC.
uint32_t pal_hci_acl_send(PAL_CONTEXT* context, const uint8_t* packet, uint32_t length);
// The user priority of ACL data on a transmit flow spec, PAL_UP_UNUSABLE
// when none fits.
uint8_t pal_flowspec_priority(const PAL_FLOW_SPEC* tx);

// A frame received on the AMP port, rewritten in place (the host's ACL data
// leave without a copy). PAL_DATA_OK, or PAL_DATA_UNKNOWN when dropped (no
// link with that sender, shorter than the PAL header). DISPATCH.
uint32_t pal_rx_frame(PAL_CONTEXT* context, uint8_t* frame, uint16_t length);
// A PAL frame's transmission completed. 0. DISPATCH.
uint32_t pal_tx_status(PAL_CONTEXT* context, uint32_t cookie, uint8_t failed);
// The handle of the in-use link whose remote address is the given one.
bool pal_handle_by_addr(PAL_CONTEXT* context, const uint8_t* address, uint8_t* handle);

// Link supervision: kind PAL_PROTO_SUPERVISION_REQ (the supervision
// timer) or PAL_PROTO_SUPERVISION_REPLY. Nothing is sent while ACL data
// flowed since the last call, which only clears the misses. Any thread.
void pal_send_link_supervision(PAL_PHYS_LINK* link, uint8_t kind);
// A request is answered, a reply clears the misses.
void pal_rx_supervision(PAL_PHYS_LINK* link, uint8_t protocol);
// Requests sent without an answer or traffic since. Any thread.
uint8_t pal_supervision_misses(const PAL_PHYS_LINK* link);

// Activity reports: the PAL sends only ScheduleKnown with no reports.
constexpr uint8_t PAL_ACTIVITY_MAX_REPORTS = 8;
constexpr uint16_t PAL_ACTIVITY_REPORT_SIZE = 12;   // start, duration, periodicity
void pal_send_activity_report(PAL_CONTEXT* context, PAL_PHYS_LINK* link, uint8_t schedule_known,
                              uint8_t count, const uint8_t* reports);
void pal_rx_activity_report(PAL_CONTEXT* context, const uint8_t* payload, uint16_t length);

// Debug flag bits ("ampDbgWdmEnable") that show the data path as vendor events.
constexpr uint32_t PAL_DBG_SUPERVISION = 1u << 1;
constexpr uint32_t PAL_DBG_ACTIVITY = 1u << 2;
