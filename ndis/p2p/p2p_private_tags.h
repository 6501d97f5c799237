// The fixed words by which the user-mode companions tell this driver's
// private media-specific indications apart (the second 32-bit word of each
// payload): the two tags of the P2P private events, the relay signatures of
// the two station-port roles and the hotspot's; and the one builder of the
// payload the P2P-type ports and the hotspot share. Values are this driver's
// own; a companion must use the same, so never change them.
#pragma once

#include <cstdint>

#include "ndis/port_main.h"

// The P2P private event's tag: a P2P-type port's own events on its own NDIS
// port number (A), the P2P device port's on the default port's number (B).
constexpr uint32_t P2P_PRIVATE_TAG_A = 0x4B503241;   // "A2PK" in memory
constexpr uint32_t P2P_PRIVATE_TAG_B = 0x4B503242;   // "B2PK"

// The relay payload's signature word of each station-port role.
constexpr uint32_t P2P_VSTA_RELAY_SIGNATURE = 0x4B565341;   // "ASVK": the virtual station
constexpr uint32_t VISTA_AP_RELAY_SIGNATURE = 0x4B415041;   // "APAK": the AP role on a station port

// The hotspot payload's signature: the maker's OUI 0A-4B-45 and type 0x10,
// as one little-endian word.
constexpr uint32_t HS_RELAY_SIGNATURE = 0x10454B0A;

// Event codes of the relays beside the relayed NDIS status codes. Both
// roles hand a received EAPOL frame over with the one code.
constexpr uint32_t P2P_RELAY_EVENT_EAPOL = 0x10010001;
constexpr uint32_t P2P_RELAY_EVENT_PRIVATE_SCAN_DONE = 0x10010007;

// The payload: total of the rest (12 + data), signature, event code, data
// length, then the two parts of the data one after the other.
constexpr ULONG MP_PRIVATE_PAYLOAD_HEADER = 16;
// Payloads whose size (both parts + 20) is at most this are built on the stack.
constexpr ULONG MP_PRIVATE_STACK_BUFFER = 1024;

// Writes the payload's header for data_length bytes of data; the caller puts
// the data behind it and zeroes the four bytes the total counts beyond them.
void MpPutPrivatePayloadHeader(UCHAR* out, ULONG signature, ULONG code, ULONG data_length);

// Builds the payload of the two parts and indicates it as
// NDIS_STATUS_MEDIA_SPECIFIC_INDICATION on the NDIS port number given.
// Larger payloads come from the tracked pool under the tag and source name
// given; without memory (or with lengths that cannot be added up) nothing
// is indicated. Any level up to DISPATCH.
void MpIndicatePrivatePayload(MP_PORT* port, ULONG port_number, ULONG signature, ULONG code, const void* first,
                              ULONG first_length, const void* second, ULONG second_length, ULONG pool_tag,
                              const char* source);
