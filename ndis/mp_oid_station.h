// The set handlers of the station model's connection, configuration and
// security OIDs (connect and disconnect, the operation mode, desired lists,
// algorithms, keys, port authorisation, WAPI), over the port manager's
// per-port handlers and the station port.
#pragma once

#include "ndis/mp_oids.h"

#define MP_STATION_SET_HANDLERS(X) \
    X(MpConnectRequest) \
    X(MpDisconnectRequest) \
    X(MpSetDesiredSsidList) \
    X(MpSetDesiredBssidList) \
    X(MpSetDesiredBssType) \
    X(MpSetExcludeUnencrypted) \
    X(MpSetPrivacyExemptionList) \
    X(MpSetAuthAlgorithm) \
    X(MpSetUnicastCipher) \
    X(MpSetMulticastCipher) \
    X(MpSetDefaultKeyId) \
    X(MpSetDefaultKey) \
    X(MpSetKeyMappingKey) \
    X(MpSetPortStateNotification) \
    X(MpSetWapiMode) \
    X(MpSetWapiPrivate05) \
    X(MpSetWapiKey) \
    X(MpSetAutoConfig) \
    X(MpFlushBssList) \
    X(MpSetExcludedMacList) \
    X(MpSetUnicastUseGroup) \
    X(MpSetMediaStreaming) \
    X(MpSetUnreachableThreshold) \
    X(MpSetIbssParams) \
    X(MpSetSafeMode) \
    X(MpSetSafeModeHt) \
    X(MpSetHiddenNetwork) \
    X(MpSetAssociationParams) \
    X(MpSetPmkidList) \
    X(MpSetAddtsRequest) \
    X(MpSetDeltsRequest) \
    X(MpSetStaPrivateMode) \
    X(MpSetStaPrivate40) \
    X(MpSetStaPrivate47) \
    X(MpSetStaPrivate60) \
    X(MpSetStaPrivate102) \
    X(MpSetStaPrivate103) \
    X(MpSetAddtsPacked) \
    X(MpSetDeltsPacked)

#define MP_DECLARE_STATION_SET_HANDLER(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_read, PULONG bytes_needed);
MP_STATION_SET_HANDLERS(MP_DECLARE_STATION_SET_HANDLER)

// The query handlers of these OIDs and of the MAC and PHY attributes.
#define MP_STATION_QUERY_HANDLERS(X) \
    X(MpQueryDesiredSsidList) \
    X(MpQueryDesiredBssidList) \
    X(MpQueryDesiredBssType) \
    X(MpQueryExcludeUnencrypted) \
    X(MpQueryPrivacyExemptionList) \
    X(MpQueryAuthAlgorithms) \
    X(MpQueryUnicastPairs) \
    X(MpQueryUnicastCiphers) \
    X(MpQueryMulticastPairs) \
    X(MpQueryMulticastCiphers) \
    X(MpQueryDefaultKeyId) \
    X(MpQueryExtStaCapability) \
    X(MpQueryDataRateMappingTable) \
    X(MpQuerySafeMode) \
    X(MpQuerySafeModeHt) \
    X(MpQueryQosParams) \
    X(MpQueryOperationModeCapability) \
    X(MpQuerySupportedPhyTypes) \
    X(MpQueryCurrentChannel) \
    X(MpQueryCurrentFrequency) \
    X(MpQueryRegDomainsSupport) \
    X(MpQuerySupportedTxAntenna) \
    X(MpQuerySupportedRxAntenna) \
    X(MpQueryDiversitySelectionRx) \
    X(MpQueryCountryString) \
    X(MpQueryMpduMaxLength) \
    X(MpQueryCurrentPhyId) \
    X(MpQuerySetPmfParam) \
    X(MpQuerySetPmfMode)

#define MP_DECLARE_STATION_QUERY_HANDLER(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_written, PULONG bytes_needed);
MP_STATION_QUERY_HANDLERS(MP_DECLARE_STATION_QUERY_HANDLER)

// The MAC and PHY attribute queries that read a parameter or a constant.
#define MP_PHY_QUERY_HANDLERS(X) \
    X(MpQueryCurrentOperationMode) \
    X(MpQueryOptionalCapability) \
    X(MpQueryCurrentOptionalCapability) \
    X(MpQueryCfPollable) \
    X(MpQueryRetryLimit) \
    X(MpQueryLifetime) \
    X(MpQueryTempType) \
    X(MpQueryCurrentTxPowerLevel) \
    X(MpQueryAnnounceWindow) \
    X(MpQueryNicPowerState) \
    X(MpQueryStationId) \
    X(MpQueryOperationalRateSet) \
    X(MpQueryBeaconPeriod) \
    X(MpQueryDtimPeriod) \
    X(MpQueryRtsThreshold) \
    X(MpQueryFragmentationThreshold) \
    X(MpQueryRegDomain) \
    X(MpQueryDiversitySupport) \
    X(MpQuerySupportedPowerLevels) \
    X(MpQueryCcaMode) \
    X(MpQueryCurrentCcaMode) \
    X(MpQueryEdThreshold) \
    X(MpQuerySupportedDataRates) \
    X(MpQueryFrequencyBands) \
    X(MpQueryShortPreambleImplemented) \
    X(MpQueryPbccOption) \
    X(MpQueryMultiDomainEnabled) \
    X(MpQueryErpOption) \
    X(MpQueryShortSlotImplemented) \
    X(MpQueryShortSlotEnabled) \
    X(MpQueryOfdmFrequencyList) \
    X(MpQueryHardwarePhyState) \
    X(MpQueryDesiredPhyList) \
    X(MpQuerySupportedCountryStrings) \
    X(MpQueryDesiredCountryString)
MP_PHY_QUERY_HANDLERS(MP_DECLARE_STATION_QUERY_HANDLER)

// The station configuration values and the private station queries.
#define MP_STATION_VALUE_QUERY_HANDLERS(X) \
    X(MpQueryAutoConfig) \
    X(MpQueryPowerMgmtRequest) \
    X(MpQueryExcludedMacList) \
    X(MpQueryUnicastUseGroup) \
    X(MpQueryMediaStreaming) \
    X(MpQueryUnreachableThreshold) \
    X(MpQueryIbssParams) \
    X(MpQueryHiddenNetwork) \
    X(MpQueryPmkidList) \
    X(MpQueryWpsEnabled) \
    X(MpQueryAvailableChannels) \
    X(MpQueryStaPrivateWord) \
    X(MpQueryStaPrivatePair) \
    X(MpQueryAssociationInfo) \
    X(MpQueryPeerInfo) \
    X(MpQueryAdditionalIe) \
    X(MpQueryActivePhyList) \
    X(MpQueryStaFlagFirst) \
    X(MpQueryStaFlagSecond)
MP_STATION_VALUE_QUERY_HANDLERS(MP_DECLARE_STATION_QUERY_HANDLER)

// The PHY id of the vap's desired phy mode (0xFFFFFFFF when none) and its
// Native 802.11 PHY type (0 when none).
ULONG MpGetDesiredPhyIndex(MP_PORT* port);
ULONG MpGetDesiredPhyType(MP_PORT* port);

// The operation-mode set: the handler may replace the port (*port updated).
NDIS_STATUS MpSetCurrentOperationMode(MP_PORT** port, PVOID buffer, ULONG length, PULONG bytes_read,
                                      PULONG bytes_needed);
