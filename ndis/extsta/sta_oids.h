// The station's configuration OIDs and the algorithms of its association in
// NDIS numbering (the association completion's values).
#pragma once

#include "ndis/extsta/sta_main.h"

// 3 (any) is kept as 1; a change pauses the adapter while the vap is made to match.
NDIS_STATUS Sta11SetDesiredBSSType(MP_PORT* port, ULONG bss_type);
NDIS_STATUS Sta11QueryDesiredBssType(MP_PORT* port, PULONG bss_type);
// WEP by key length 5, 13 or other; TKIP, CCMP, BIP; anything else 0.
ULONG StaCipherToDot11(ULONG cipher, ULONG key_length);
// The radio's protected-management-frame parameter (private OID 0xFF010109).
NDIS_STATUS Sta11SetPmfParam(MP_PORT* port, ULONG value);
