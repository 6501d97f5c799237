// The constants the user-mode companions tell this driver's private
// media-specific indications apart by: the two tags of the P2P private
// events, the relay signatures of the two station-port roles and the
// hotspot's. Values are this driver's own; a companion must use the same.
#pragma once

#include <cstdint>

// The P2P private event's tag: ordinary ports (A), the P2P device port (B).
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
