// The EAPOL-Key messages of the AMP security handshake, byte by byte: the
// four builders, the key data of message 3, the checks a received message
// passes and the link's pairwise keys. Pure functions over the link; the
// sending, the reception's posting and the retries belong to the link
// machine and the data path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pal/pal_types.h"

// Offsets in an EAPOL-Key packet (from the EAPOL header; big-endian fields).
constexpr size_t PAL_EAPOL_BODY_LENGTH = 2;
constexpr size_t PAL_EAPOL_DESCRIPTOR = 4;
constexpr size_t PAL_EAPOL_KEY_INFO = 5;
constexpr size_t PAL_EAPOL_KEY_LENGTH = 7;
constexpr size_t PAL_EAPOL_REPLAY = 9;
constexpr size_t PAL_EAPOL_NONCE = 17;
constexpr size_t PAL_EAPOL_KEY_IV = 49;
constexpr size_t PAL_EAPOL_RSC = 65;
constexpr size_t PAL_EAPOL_MIC = 81;
constexpr size_t PAL_EAPOL_DATA_LENGTH = 97;
constexpr size_t PAL_EAPOL_DATA = 99;
constexpr size_t PAL_EAPOL_REPLAY_SIZE = 8;
constexpr size_t PAL_EAPOL_MIC_SIZE = 16;

constexpr size_t PAL_EAPOL_M1_SIZE = 99;
constexpr size_t PAL_EAPOL_M2_SIZE = 121;
constexpr size_t PAL_EAPOL_M3_SIZE = 171;   // with the 32-byte group key
constexpr size_t PAL_EAPOL_M4_SIZE = 99;
// Larger received packets are ignored.
constexpr size_t PAL_EAPOL_MAX_SIZE = 354;
// The AMP port's RSN element message 3 carries: id 48, length 20.
constexpr size_t PAL_EAPOL_RSN_ELEMENT_SIZE = 22;

constexpr uint16_t PAL_EAPOL_INFO_M1 = 0x008A;
constexpr uint16_t PAL_EAPOL_INFO_M2 = 0x010A;
constexpr uint16_t PAL_EAPOL_INFO_M3 = 0x13CA;
constexpr uint16_t PAL_EAPOL_INFO_M4 = 0x030A;

// Answers of the checks.
constexpr uint8_t PAL_EAPOL_OK = 0;
constexpr uint8_t PAL_EAPOL_AUTH_FAILURE = 0x05;
constexpr uint8_t PAL_EAPOL_REFUSED = 31;

// The link's PTK from its dedicated AMP key, both addresses and both
// nonces; PAL_EAPOL_AUTH_FAILURE while the remote address is unknown.
uint8_t pal_derive_link_ptk(PAL_CONTEXT* context, PAL_PHYS_LINK* link);

// Message 1 into out (PAL_EAPOL_M1_SIZE bytes): a fresh ANonce, the replay
// counter one up. Its length, 0 when no fresh nonce could be drawn.
size_t pal_eapol_build_m1(PAL_PHYS_LINK* link, uint8_t* out);
// The responder takes message 1's ANonce and replay counter.
uint8_t pal_eapol_take_m1(PAL_PHYS_LINK* link, const uint8_t* packet, size_t length, uint8_t* replay);
// Message 2 (PAL_EAPOL_M2_SIZE bytes) answering message 1's replay counter:
// a fresh SNonce, the PTK derived, the MIC. Its length or 0.
size_t pal_eapol_build_m2(PAL_CONTEXT* context, PAL_PHYS_LINK* link, const uint8_t* replay, uint8_t* out);
// The initiator's reception check of message 2: its replay counter's last
// byte must be the link's; its nonce becomes the link's SNonce.
uint8_t pal_eapol_take_m2(PAL_PHYS_LINK* link, const uint8_t* packet, size_t length);
// Message 3's key data, wrapped with the KEK: the RSN element, the group key
// KDE, padding to eight bytes. Its length (72), 0 when the wrap failed.
size_t pal_eapol_key_data(PAL_CONTEXT* context, PAL_PHYS_LINK* link, const uint8_t* rsn_element, uint8_t* out,
                          size_t size);
// Message 3 (PAL_EAPOL_M3_SIZE bytes): replay counter one up, the ANonce,
// the fixed key IV, RSC 0x59, the wrapped key data, the MIC. The link's
// group key is drawn at its first message 3. Its length, or 0 (no wrap, no
// group key): no message 3 goes out without valid key data.
size_t pal_eapol_build_m3(PAL_CONTEXT* context, PAL_PHYS_LINK* link, const uint8_t* rsn_element, uint8_t* out);
// The reception check of message 3: its nonce must be the link's ANonce.
uint8_t pal_eapol_take_m3(PAL_PHYS_LINK* link, const uint8_t* packet, size_t length);
// Message 4 (PAL_EAPOL_M4_SIZE bytes) answering message 3's replay counter.
size_t pal_eapol_build_m4(PAL_PHYS_LINK* link, const uint8_t* replay, uint8_t* out);
// The MIC of a received packet against the link's KCK, over the whole
// packet its body length gives, which must lie inside the frame.
uint8_t pal_eapol_check_mic(PAL_PHYS_LINK* link, const uint8_t* packet, size_t frame_length);

// The responder's answers: message 2 (PAL_EAPOL_M2_SIZE bytes at m2) to a
// message 1 it takes, message 4 (PAL_EAPOL_M4_SIZE bytes at m4) to a
// message 3 whose MIC holds. PAL_EAPOL_OK with the answer's length, or
// PAL_EAPOL_AUTH_FAILURE with length 0 and nothing to send.
uint8_t pal_eapol_answer_m1(PAL_PHYS_LINK* link, const uint8_t* m1, size_t length, uint8_t* m2, size_t* m2_length);
uint8_t pal_eapol_answer_m3(PAL_PHYS_LINK* link, const uint8_t* m3, size_t length, uint8_t* m4, size_t* m4_length);
