// The AMP security handshake's sending, reception, resends and timer: the
// link machine's answers to each EAPOL-Key message, on the pure builders
// and checks of pal_eapol.h.
#pragma once

#include "pal/pal_data.h"
#include "pal/pal_types.h"

// The handshake's frames: protocol 3, cookie kinds PAL_COOKIE_M1..M4 (pal_data.h).
constexpr uint8_t PAL_PROTOCOL_EAPOL = PAL_PROTO_SECURITY;

// The answers of the link machine (PAL worker): 0, or PAL_EAPOL_AUTH_FAILURE
// when the message could not be built, its MIC failed or the link has no
// peer address.
uint8_t pal_send_eapol(PAL_PHYS_LINK* link);
uint8_t pal_send_m2(PAL_PHYS_LINK* link, const uint8_t* m1, uint16_t length);
uint8_t pal_send_m3(PAL_PHYS_LINK* link, const uint8_t* m2, uint16_t length);
uint8_t pal_send_m4(PAL_PHYS_LINK* link, const uint8_t* m3, uint16_t length);
uint8_t pal_resend_m3(PAL_PHYS_LINK* link);

// A received PAL frame of protocol 3 (header included) from the link's peer:
// classified and posted to the worker as report 21..24 with a copy of the
// EAPOL packet. 0 posted, 1 ignored. Receive path, DISPATCH; reads nothing
// the worker writes.
uint32_t pal_rx_eapol(PAL_PHYS_LINK* link, const uint8_t* frame, uint16_t length);
// The checks of a received message against the link (message 2's replay
// counter, its SNonce taken; message 3's ANonce): false drops the message
// without a link event. PAL worker.
bool pal_eapol_accept(PAL_PHYS_LINK* link, uint32_t code, const uint8_t* packet, uint16_t length);

// The 1500 ms handshake timer: posts the resend report. Under the PAL lock.
void pal_handshake_timer_cb(void* link);
// The resend report on the worker: message 1 or 3 again (then link event
// 19) or, retries spent, the give-up (event 20). Other steps: nothing.
void pal_handshake_retry(PAL_PHYS_LINK* link);
