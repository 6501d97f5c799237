// The physical-link state machine and the 802.11-side reports.
#pragma once

#include "pal/pal_types.h"

// Link events: the command path's, then those the reports and timers raise.
constexpr uint16_t PAL_LINK_EV_CREATE = 0;
constexpr uint16_t PAL_LINK_EV_ACCEPT = 1;
constexpr uint16_t PAL_LINK_EV_REMOTE_ASSOC = 2;   // a remote AMP_ASSOC fragment stored
constexpr uint16_t PAL_LINK_EV_PEER_FAILED = 4;    // the peer's 802.11 connection failed
constexpr uint16_t PAL_LINK_EV_TIMER = 5;          // the link timer expired
constexpr uint16_t PAL_LINK_EV_PEER_DONE = 6;      // the peer's 802.11 connection is up
constexpr uint16_t PAL_LINK_EV_M1 = 8;             // EAPOL-Key message 1 received
constexpr uint16_t PAL_LINK_EV_M2 = 9;
constexpr uint16_t PAL_LINK_EV_M3 = 10;
constexpr uint16_t PAL_LINK_EV_M4_SENT = 11;       // our message 4 went out
constexpr uint16_t PAL_LINK_EV_M4 = 12;
constexpr uint16_t PAL_LINK_EV_BSS_STARTED = 13;
constexpr uint16_t PAL_LINK_EV_BSS_STOPPED = 14;
constexpr uint16_t PAL_LINK_EV_BSS_FAILED = 15;
constexpr uint16_t PAL_LINK_EV_DISCONNECT = 16;
constexpr uint16_t PAL_LINK_EV_PEER_LOST = 17;
constexpr uint16_t PAL_LINK_EV_RETRY_DONE = 19;    // a handshake message went out again
constexpr uint16_t PAL_LINK_EV_GIVE_UP = 20;       // the handshake gave up
constexpr uint16_t PAL_LINK_EV_SUPERVISION_LOST = 21;
constexpr uint16_t PAL_LINK_EV_SUPERVISION_OK = 22;

// Minor states: the step inside the major state.
constexpr uint8_t PAL_MINOR_FRESH = 0;
constexpr uint8_t PAL_MINOR_WAIT_ASSOC = 1;        // waiting for the remote AMP_ASSOC
constexpr uint8_t PAL_MINOR_BSS_STARTING = 2;
constexpr uint8_t PAL_MINOR_ADDING_PEER = 4;
constexpr uint8_t PAL_MINOR_REMOVING_PEER = 5;     // also: torn down
constexpr uint8_t PAL_MINOR_WAIT_M1 = 6;           // responder
constexpr uint8_t PAL_MINOR_WAIT_M2 = 7;           // initiator: message 1 sent
constexpr uint8_t PAL_MINOR_WAIT_M3 = 8;           // responder: message 2 sent
constexpr uint8_t PAL_MINOR_M4_SENDING = 9;        // responder: message 4 on its way
constexpr uint8_t PAL_MINOR_WAIT_M4 = 10;          // initiator: message 3 sent
constexpr uint8_t PAL_MINOR_BSS_STOPPING = 12;     // the last link stops the BSS

// 802.11-side report codes the PAL itself posts (the AMP port's own are in
// ndis/btamp/amp_pal_ops.h).
constexpr uint8_t PAL_EV_LINK_TIMER = 7;
constexpr uint8_t PAL_EV_HANDSHAKE_RESEND = 8;
constexpr uint8_t PAL_EV_HANDSHAKE_GIVE_UP = 9;
constexpr uint8_t PAL_EV_SUPERVISION_LOST = 10;
constexpr uint8_t PAL_EV_SUPERVISION_OK = 11;
constexpr uint8_t PAL_EV_M4_SENT = 20;
constexpr uint8_t PAL_EV_M1 = 21;                   // 21..24: messages 1..4 received
constexpr uint8_t PAL_EV_M4 = 24;
// A received EAPOL-Key report: its 16-bit length here, the packet after it.
constexpr uint32_t PAL_EV_FRAME_LENGTH = 18;

// Disconnect reasons (HCI error codes).
constexpr uint8_t PAL_REASON_NO_CONNECTION = 0x02;
constexpr uint8_t PAL_REASON_KEY_FAILED = 0x03;
constexpr uint8_t PAL_REASON_AUTH_FAILED = 0x05;
constexpr uint8_t PAL_REASON_TIMEOUT = 0x08;
constexpr uint8_t PAL_REASON_PORT_FAILED = 0x09;
constexpr uint8_t PAL_REASON_PEER_REFUSED = 0x0D;
constexpr uint8_t PAL_REASON_ACCEPT_TIMEOUT = 0x10;
constexpr uint8_t PAL_REASON_HOST = 0x16;
constexpr uint8_t PAL_REASON_BSS_FAILED = 0x1F;
constexpr uint8_t PAL_REASON_NO_CHANNEL = 0x39;

constexpr uint32_t PAL_DISCONNECT_GUARD_MS = 2000;
constexpr uint32_t PAL_BSS_STOP_GUARD_MS = 5000;
constexpr uint32_t PAL_HANDSHAKE_MS = 1500;

// One event into the link's machine. 2 for a null link. PAL worker.
uint32_t pal_link_sm_event(PAL_PHYS_LINK* link, uint16_t event, const uint8_t* frame, uint16_t length);
// The trace point of every event raised: nothing to do in this build.
void pal_sm_trace(PAL_PHYS_LINK* link, uint16_t event);
// One 802.11-side report (PAL_80211_EVENT bytes): 0 handled, 1 when no link
// has the record's address, 3 for a null record or no link in the step the
// report ends. PAL worker.
uint32_t pal_80211_event(PAL_CONTEXT* context, uint32_t code, const uint8_t* record);

// The machine's shared steps. PAL worker.
void pal_link_start_disconnect(PAL_PHYS_LINK* link, uint8_t reason);
void pal_link_fail(PAL_PHYS_LINK* link, uint8_t reason);
// Reports the end to the host (unless a reset waits) and frees the slot.
void pal_link_teardown(PAL_PHYS_LINK* link, uint8_t reason);
void pal_link_connected(PAL_PHYS_LINK* link);

// The link's timers on the PAL clock; their expiry posts a report (a PAL
// message of type 3) so the work runs on the worker. Any context.
void pal_start_link_timer(uint32_t ms, PAL_PHYS_LINK* link);
// (link supervision timeout / 10) × 6 / 3 ms: 6400 ms for 0x7D00.
void pal_start_supervision_timer(PAL_PHYS_LINK* link);
void pal_start_handshake_timer(PAL_PHYS_LINK* link, uint32_t ms);
// Posts a timer report (code and the link's address) as the 802.11 side
// posts its own. DISPATCH allowed.
void pal_post_link_report(PAL_PHYS_LINK* link, uint8_t code);
