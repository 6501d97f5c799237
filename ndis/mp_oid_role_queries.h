// The adapter's Wi-Fi Direct extra-element block the private Wi-Fi Direct
// queries keep (mp_oid_role_queries.cpp); the ports' answers they hand on
// are declared in ndis/p2p/port_roles.h.
#pragma once

#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"

// Frees the adapter's Wi-Fi Direct extra-element block (before the radio goes).
void MpFreeWfdExtraIe(MP_ADAPTER* adapter);
