// The group owner's start channel and the vap's vendor-element capture
// record the roles' set OIDs use (mp_oid_role_sets.cpp); the ports' steps
// they hand their records to are declared in ndis/p2p/port_roles.h.
#pragma once

#include "ndis/mp_dot11_records.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"

struct ieee80211_vap;
struct ieee80211_vendor_ie_capture;

// A group owner about to start takes the Wi-Fi Direct device's fresh channel
// hint, else the port manager's choice or the radio's preferred channel; a
// channel the radio lacks becomes 11. Nothing when the port was marked by
// group start parameters.
void MpChooseGroupOwnerChannel(MP_PORT* port);

// The vap's vendor-element capture record: as it is, or allocated on first
// use (null without memory).
ieee80211_vendor_ie_capture* MpGetVendorIeRecord(ieee80211_vap* vap);
ieee80211_vendor_ie_capture* MpAllocVendorIeRecord(ieee80211_vap* vap);
