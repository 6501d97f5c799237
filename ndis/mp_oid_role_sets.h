// What the roles' set OIDs hand their records to (the Wi-Fi Direct ports;
// the BT-AMP port's targets are in ndis/p2p/port_roles.h), the group
// owner's start channel and the vap's vendor-element capture record
// (mp_oid_role_sets.cpp).
#pragma once

#include "ndis/mp_dot11_records.h"
#include "ndis/port_main.h"

struct ieee80211_vap;
struct ieee80211_vendor_ie_capture;

// ---- the Wi-Fi Direct ports' steps ---------------------------------------------------------------
NDIS_STATUS WfdSetDeviceCapability(MP_PORT* port, PVOID record, ULONG length);
NDIS_STATUS WfdSetGroupOwnerCapability(MP_PORT* port, PVOID record, ULONG length);
NDIS_STATUS WfdSetDeviceInfo(MP_PORT* port, PVOID record, ULONG length);
NDIS_STATUS WfdSetSecondaryDeviceTypes(MP_PORT* port, PVOID list, ULONG length);
NDIS_STATUS WfdSetGroupJoinParameters(MP_PORT* port, PVOID record);
NDIS_STATUS WfdSetDesiredGroupId(MP_PORT* port, PVOID group_id);
NDIS_STATUS WfdSetListenParam(MP_PORT* port, PVOID record);
NDIS_STATUS WfdSetListenState(MP_PORT* port, ULONG value);
NDIS_STATUS WfdSetAdditionalIe(MP_PORT* port, PVOID record);
// 0 when discovery started (its end is indicated later).
NDIS_STATUS WfdDiscoverRequest(MP_PORT* port, PVOID record, ULONG length, PULONG needed);
NDIS_STATUS WfdStopDiscovery(MP_PORT* port, PVOID unused, ULONG unused_length, PULONG read);
NDIS_STATUS WfdSendGoNegotiationRequest(MP_PORT* port, PVOID record);
NDIS_STATUS WfdSendInvitationRequest(MP_PORT* port, PVOID record);
NDIS_STATUS WfdSendProvisionDiscoveryRequest(MP_PORT* port, PVOID record);

// A group owner about to start takes the Wi-Fi Direct device's fresh channel
// hint, else the port manager's choice or the radio's preferred channel; a
// channel the radio lacks becomes 11. Nothing when the port was marked by
// group start parameters.
void MpChooseGroupOwnerChannel(MP_PORT* port);

// The vap's vendor-element capture record: as it is, or allocated on first
// use (null without memory).
ieee80211_vendor_ie_capture* MpGetVendorIeRecord(ieee80211_vap* vap);
ieee80211_vendor_ie_capture* MpAllocVendorIeRecord(ieee80211_vap* vap);
