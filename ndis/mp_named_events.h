// The station port's four named events for the user-mode companion of the
// network-list offload (slots of MP_PORT::NotificationEvents).
#pragma once

#include "ndis/port_main.h"

constexpr ULONG MP_EVENT_ROAM_RETRY = 0;
constexpr ULONG MP_EVENT_WAKE = 1;          // wake-on-wireless, also an offload match
constexpr ULONG MP_EVENT_NLO_CONNECTED = 2;
constexpr ULONG MP_EVENT_NLO_NO_MATCH = 3;

// Creates or opens whichever of the four events the port has not got yet;
// an event that cannot be made stays empty. Always 0. PASSIVE.
NDIS_STATUS MpCreateNamedEvents(MP_PORT* port);
