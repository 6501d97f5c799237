// The handlers the OID dispatchers call, one per OID, with the Part of the
// system that owns each (the later OID units). Their bodies come with those
// units; until then the declarations are all there is.
#pragma once

#include "ndis/mp_oids.h"

struct _KEL_HW;

// Query handlers (shared signature MP_QUERY_HANDLER); the multi-domain
// capability in mp_oid_phy_query.cpp.
#define MP_QUERY_HANDLERS(X) \
    X(MpQueryDot11MultiDomainCapabilityImplemented) \

// The private network-offload, Wi-Fi Direct and AMP queries
// (mp_oid_role_queries.cpp; shared signature MP_QUERY_HANDLER).
#define MP_ROLE_QUERY_HANDLERS(X) \
    X(MpQueryWfdDeviceList) \
    X(MpQueryWfdDialogToken) \
    X(MpQueryWfdListenChannel) \
    X(MpQueryWfdPeer) \
    X(MpQueryChannelNumbers) \
    X(MpQueryVendorIeCapture) \
    X(MpQueryPrivateFFA50030) \
    X(MpQueryPrivateFFA50031) \
    X(MpQueryMaxPhyRates) \
    X(MpQueryAmpLocalAssoc) \
    X(MpQueryAmpRegulatoryInfo) \
    X(MpQueryRsnElement) \
    X(MpQueryAmpPort) \

// The general and statistics queries (shared signature MP_QUERY_HANDLER).
#define MP_GENERAL_QUERY_HANDLERS(X) \
    X(MpQueryGenLinkSpeed) \
    X(MpQueryGenTransmitBufferSpace) \
    X(MpQueryGenReceiveBufferSpace) \
    X(MpQueryGenLinkState) \
    X(MpQueryPortState) \
    X(MpQueryGenStatistics) \
    X(MpQueryGenTransmitQueueLength) \
    X(MpQueryMulticastList) \
    X(MpQueryPacketFilter) \
    X(MpQueryDot11Statistics) \

// The maker's diagnostic and device queries (shared signature MP_QUERY_HANDLER).
#define MP_PRIVATE_QUERY_HANDLERS(X) \
    X(MpQueryChannelRecords) \
    X(MpQueryChannelRecordsEx) \
    X(MpQueryPrivateFF50000A) \
    X(MpQueryPrivateFF500009) \
    X(MpQueryPrivateFFB00009) \
    X(MpQueryPrivateFF000052) \
    X(MpQueryPrivateFF000043) \
    X(MpQueryPrivateFF00001D) \
    X(MpQueryPrivateFF00000A) \
    X(MpQueryPrivateFF000003) \
    X(MpQueryPrivateFF000009) \
    X(MpQueryPrivateFF000011) \
    X(MpQueryPrivateFF000013) \
    X(MpQueryPrivateFF000016) \
    X(MpQueryPrivateFF00001F) \
    X(MpQueryPrivateFF000023) \
    X(MpQueryPrivateFF000042) \
    X(MpQueryPrivateFF000047) \
    X(MpQueryPrivateFF000050) \
    X(MpQueryPrivateFF000051) \
    X(MpQueryPrivateFF000061) \
    X(MpQueryPrivateFF000081) \
    X(MpQueryPrivateFF000082) \
    X(MpQueryPrivateFF000083) \
    X(MpQueryPrivateFF100018) \
    X(MpQueryPrivateFF100102) \
    X(MpQueryPrivateFF100103) \
    X(MpQueryPrivateFF210004) \
    X(MpQueryPrivateFF500000) \
    X(MpQueryPrivateFF500001) \
    X(MpQueryPrivateFF500002) \
    X(MpQueryPrivateFF500005) \
    X(MpQueryPrivateFF500006) \
    X(MpQueryPrivateFF50000B) \
    X(MpQueryPrivateFF500012) \
    X(MpQueryPrivateFF500013) \
    X(MpQueryPrivateFF500014) \
    X(MpQueryPrivateFF500015) \
    X(MpQueryPrivateFF700001) \
    X(MpQueryPrivateFF700002) \
    X(MpQueryPrivateFF700003) \
    X(MpQueryPrivateFF700004) \
    X(MpQueryPrivateFF700005) \
    X(MpQueryPrivateFF700007) \
    X(MpQueryPrivateFF700008) \
    X(MpQueryPrivateFF700009) \
    X(MpQueryPrivateFF720001) \
    X(MpQueryPrivateFF720002) \
    X(MpQueryPrivateFF720003) \
    X(MpQueryPrivateFFA30011) \
    X(MpQueryPrivateFFA3101D) \
    X(MpQueryPrivateFFA3101E) \
    X(MpQueryPrivateFFB00004) \
    X(MpQueryPrivateFFB00005) \
    X(MpQueryPrivateFFB00006) \
    X(MpQueryPrivateFFB00007) \

// The MAC, PHY, channel, filter and power sets (shared signature MP_SET_HANDLER).
#define MP_MAC_SET_HANDLERS(X) \
    X(MpSetPacketFilter) \
    X(MpSetMulticastList) \
    X(MpSetAnnounceWindow) \
    X(MpSetOperationalRateSet) \
    X(MpSetBeaconPeriod) \
    X(MpSetDtimPeriod) \
    X(MpSetRtsThreshold) \
    X(MpSetRetryLimit) \
    X(MpSetFragmentationThreshold) \
    X(MpSetCurrentRegDomain) \
    X(MpSetCurrentChannel) \
    X(MpSetCurrentFrequency) \
    X(MpSetMultiDomainEnabled) \
    X(MpSetPowerMgmtRequest) \
    X(MpSetDesiredPhyList) \
    X(MpSetCurrentPhyId) \
    X(MpSetDesiredCountryString) \
    X(MpSetQosParams) \
    X(MpSetRegDomainPrivate) \
    X(MpSetTxPowerLimit) \
    X(MpSetTxPowerUser) \
    X(MpSetRxFilterPrivate) \

// The power-management and wake queries (shared signature MP_QUERY_HANDLER).
#define MP_PM_QUERY_HANDLERS(X) \
    X(MpQueryPnpPower) \
    X(MpQueryPnpEnableWakeUp) \
    X(MpQueryPmCurrentCapabilities) \
    X(MpQueryPmParameters) \
    X(MpQueryWolPatternList) \
    X(MpQueryWakeInfo) \
    X(MpQueryPrivateFFA31001) \
    X(MpQueryPrivateFFA31002) \
    X(MpQueryPrivateFFA31003) \
    X(MpQueryPrivateFFA31004) \
    X(MpQueryPrivateFFA31005) \
    X(MpQueryPrivateFFA31009) \
    X(MpQueryPrivateFFA3100A) \
    X(MpQueryPrivateFFA3100C) \
    X(MpQueryPrivateFFA3100E) \
    X(MpQueryPrivateFFA3100F) \
    X(MpQueryPrivateFFA31010) \
    X(MpQueryPrivateFFA31011) \
    X(MpQueryPrivateFFA31012) \
    X(MpQueryPrivateFFA31100) \
    X(MpQueryPrivateFFA31101) \
    X(MpQueryPrivateFFA31102) \
    X(MpQueryPrivateFFA31103) \
    X(MpQueryPrivateFFA31300) \
    X(MpQueryPrivateFFA31301) \
    X(MpQueryPrivateFFA31302) \
    X(MpQueryArmStationWake) \

// The power-management, wake-pattern and offload sets (shared signature MP_SET_HANDLER).
#define MP_PM_SET_HANDLERS(X) \
    X(MpSetPnpAddWakeUpPattern) \
    X(MpSetPnpRemoveWakeUpPattern) \
    X(MpSetPnpEnableWakeUp) \
    X(MpSetPmParameters) \
    X(MpSetPmAddWolPattern) \
    X(MpSetPmRemoveWolPattern) \
    X(MpSetPmAddProtocolOffload) \
    X(MpSetPmRemoveProtocolOffload) \
    X(MpOidSetOffloadNetworkList) \

// The connection manager's private network list (shared signature MP_QUERY_HANDLER).
#define MP_NLO_QUERY_HANDLERS(X) \
    X(MpQueryInstallOffloadList) \
    X(MpQueryOffloadMatchReport) \


#define MP_DECLARE_QUERY_HANDLER(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_written, PULONG bytes_needed);
#define MP_DECLARE_SET_HANDLER(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_read, PULONG bytes_needed);
#define MP_DECLARE_METHOD_HANDLER(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID buffer, ULONG input_length, ULONG output_length, PULONG bytes_written, \
                     PULONG bytes_read, PULONG bytes_needed);
MP_QUERY_HANDLERS(MP_DECLARE_QUERY_HANDLER)
MP_ROLE_QUERY_HANDLERS(MP_DECLARE_QUERY_HANDLER)
MP_MAC_SET_HANDLERS(MP_DECLARE_SET_HANDLER)
MP_PM_QUERY_HANDLERS(MP_DECLARE_QUERY_HANDLER)
MP_PM_SET_HANDLERS(MP_DECLARE_SET_HANDLER)
MP_NLO_QUERY_HANDLERS(MP_DECLARE_QUERY_HANDLER)
MP_GENERAL_QUERY_HANDLERS(MP_DECLARE_QUERY_HANDLER)
MP_PRIVATE_QUERY_HANDLERS(MP_DECLARE_QUERY_HANDLER)
// The vendor status record of 0xFF50000A (zeroed by the caller): the PHY
// modes and channel numbers always, the BSS's fields while associated.
void MpFillVendorStatus(MP_PORT* port, UCHAR* record, ULONG length);
// The smart-antenna mode (0xFFA30012) through the hardware object.
MP_DECLARE_SET_HANDLER(MpSetPrivateFFA30012)
// The private Wi-Fi Direct, offload and AMP queries (mp_oid_role_queries.cpp):
// 0xFFA31013 on one device port, and on every device port among the first
// six slots (the last one's answer; success when there is none).
MP_DECLARE_QUERY_HANDLER(MpQueryWfdDevicePrivate)
MP_DECLARE_QUERY_HANDLER(MpQueryWfdDevicePorts)
// The roles' set OIDs (mp_oid_role_sets.cpp): Wi-Fi Direct, BT-AMP, the
// vap's application elements and vendor-element watch.
#define MP_ROLE_SET_HANDLERS(X) \
    X(MpSetWfdDeviceCapability) \
    X(MpSetWfdGroupOwnerCapability) \
    X(MpSetWfdDeviceInfo) \
    X(MpSetWfdSecondaryDeviceTypes) \
    X(MpSetWfdDiscoverRequest) \
    X(MpSetWfdListenState) \
    X(MpSetWfdAdditionalIe) \
    X(MpWfdFlushDeviceList) \
    X(MpSetWfdSendGoNegotiationRequest) \
    X(MpSetWfdSendInvitationRequest) \
    X(MpSetWfdSendProvisionDiscoveryRequest) \
    X(MpSetWfdStopDiscovery) \
    X(MpSetWfdListenChannel) \
    X(MpSetWfdDesiredGroupId) \
    X(MpSetWfdGroupStartParameters) \
    X(MpSetWfdGroupJoinParameters) \
    X(MpSetAmpStartBss) \
    X(MpSetAmpActivate) \
    X(MpSetAmpAddPeer) \
    X(MpSetAmpRemovePeer) \
    X(MpSetAmpShortRange) \
    X(MpSetAppIePrivate) \
    X(MpSetVendorIeWatch) \

MP_ROLE_SET_HANDLERS(MP_DECLARE_SET_HANDLER)
// The NIC-specific extension's entries (mp_nic_extension.cpp): the query
// dispatcher's hands one counter for written and read.
MP_DECLARE_QUERY_HANDLER(MpNicSpecificExtension)
MP_DECLARE_METHOD_HANDLER(MpNicSpecificExtensionMethod)
// The access point's start, WPS switch, peer disassociation and additional elements (ndis/extap).
MP_DECLARE_SET_HANDLER(MpStartApRequest)
MP_DECLARE_SET_HANDLER(MpSetWpsEnabled)
MP_DECLARE_SET_HANDLER(MpSetDisassociatePeer)
MP_DECLARE_SET_HANDLER(MpOidSetAdditionalIe)
// Device power, the PnP capabilities, the power-management mode status and
// its automatic mode (mp_power.cpp).
MP_DECLARE_SET_HANDLER(MpSetPower)
MP_DECLARE_QUERY_HANDLER(MpQueryPnpCapabilities)
MP_DECLARE_QUERY_HANDLER(MpQueryPowerMgmtModeStatus)
MP_DECLARE_SET_HANDLER(MpSetPowerMgmtAutoMode)
// The 802.11 reset and the software radio switch (mp_dot11_reset.cpp).
MP_DECLARE_METHOD_HANDLER(MpMethodResetRequest)
MP_DECLARE_SET_HANDLER(MpSetNicPowerState)
// OID_DOT11_ENUM_BSS_LIST: the byte-array header, then the port's entries.
MP_DECLARE_METHOD_HANDLER(MpMethodEnumBssList)
// OID_DOT11_RECV_SENSITIVITY_LIST: the rates of a PHY with their RSSI bounds.
MP_DECLARE_METHOD_HANDLER(MpMethodRecvSensitivityList)

// The connection, station configuration and security set OIDs.
#include "ndis/mp_oid_station.h"
