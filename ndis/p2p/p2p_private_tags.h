// The fixed words by which the user-mode companions tell the driver's private
// media-specific indications apart (the second 32-bit word of each payload),
// and the one builder of the payload the P2P-type ports and the hotspot share.
// The companions know these values: never change them.
#pragma once

#include "ndis/port_main.h"

// A P2P-type port's own events, on its own NDIS port number.
constexpr ULONG P2P_PRIVATE_TAG_PORT = 0x5032504B;          // "KP2P"
// The P2P device port's events, on the default port's number.
constexpr ULONG P2P_PRIVATE_TAG_DEVICE = 0x4450504B;        // "KPPD"
// The virtual station's relay of a station port's events.
constexpr ULONG P2P_VSTA_RELAY_SIGNATURE = 0x5354564B;      // "KVTS"
// The AP role's relay on a station port.
constexpr ULONG VISTA_AP_RELAY_SIGNATURE = 0x5041564B;      // "KVAP"
// The hotspot's responses: an organisation identifier and a type byte,
// 50-6F-9A-10 in the payload.
constexpr ULONG HS_INDICATION_SIGNATURE = 0x109A6F50;

// The payload: total of the rest (12 + data), signature, event code, data
// length, then the two parts of the data one after the other.
constexpr ULONG MP_PRIVATE_PAYLOAD_HEADER = 16;
// Payloads whose size (both parts + 20) is at most this are built on the stack.
constexpr ULONG MP_PRIVATE_STACK_BUFFER = 1024;

// Builds the payload of the two parts and indicates it as
// NDIS_STATUS_MEDIA_SPECIFIC_INDICATION on the NDIS port number given.
// Larger payloads come from the tracked pool under the tag and source name
// given; without memory (or with lengths that cannot be added up) nothing
// is indicated. Any level up to DISPATCH.
void MpIndicatePrivatePayload(MP_PORT* port, ULONG port_number, ULONG signature, ULONG code, const void* first,
                              ULONG first_length, const void* second, ULONG second_length, ULONG pool_tag,
                              const char* source);
