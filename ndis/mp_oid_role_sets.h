// What the roles' set OIDs hand their records to (the BT-AMP port; the
// Wi-Fi Direct ports' steps are in ndis/p2p/port_roles.h), the group
// owner's start channel and the vap's vendor-element capture record
// (mp_oid_role_sets.cpp).
#pragma once

#include "ndis/mp_dot11_records.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"

struct ieee80211_vap;
struct ieee80211_vendor_ie_capture;

// ---- the BT-AMP port's steps ----------------------------------------------------------------------
NDIS_STATUS Amp11StartPort(MP_PORT* port, const DOT11_SSID* ssid, const UCHAR* three, UCHAR channel);
NDIS_STATUS Amp11ActivatePort(MP_PORT* port);
NDIS_STATUS Amp11AddPeer(MP_PORT* port, const UCHAR* peer, UCHAR value);
NDIS_STATUS Amp11RemovePeer(MP_PORT* port, const UCHAR* peer);
NDIS_STATUS Amp11SetShortRangeMode(MP_PORT* port, USHORT power, PVOID record);

// A group owner about to start takes the Wi-Fi Direct device's fresh channel
// hint, else the port manager's choice or the radio's preferred channel; a
// channel the radio lacks becomes 11. Nothing when the port was marked by
// group start parameters.
void MpChooseGroupOwnerChannel(MP_PORT* port);

// The vap's vendor-element capture record: as it is, or allocated on first
// use (null without memory).
ieee80211_vendor_ie_capture* MpGetVendorIeRecord(ieee80211_vap* vap);
ieee80211_vendor_ie_capture* MpAllocVendorIeRecord(ieee80211_vap* vap);
