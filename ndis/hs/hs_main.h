// The hotspot on a station port: the companion's hotspot element and its
// query action frames (sub-commands of the NIC-specific extension), and the
// responses handed back as private media-specific indications.
#pragma once

#include "ndis/port_main.h"

struct ieee80211_hs_event;

// The indication's event code of a received response frame.
constexpr ULONG HS_INDICATION_ACTION_FRAME = 0x10010008;

// The whole buffer becomes the vap's hotspot element on a station port with
// the radio's hotspot switch on; elsewhere nothing is done and 0 answered.
// 0, or 0xC000009A when the element cannot be stored. PASSIVE.
NDIS_STATUS HsSetHotspotIe(MP_PORT* port, PVOID element, ULONG length);

// Sends a query action frame: frequency (MHz), three addresses at 4, 10
// and 16, the body from 24. Registers the port's response listener with the
// vap once. PASSIVE (the OID path).
NDIS_STATUS MpKelHSSendAction(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// The NIC-specific extension's entry (sub-command 0xFFB50001).
inline NDIS_STATUS HsSendAction(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return MpKelHSSendAction(port, buffer, length, read, needed);
}

// The protocol layer's hotspot listener (the argument is the port): a
// received frame of a good event is indicated. Any level up to DISPATCH.
void HsActionComplete(ieee80211_vap* vap, const ieee80211_hs_event* event, void* arg);

// Indicates the hotspot payload of the two parts on the port's number.
void HSSendIndication(MP_PORT* port, ULONG indication_type, const void* first, ULONG first_length,
                      const void* second, ULONG second_length);
