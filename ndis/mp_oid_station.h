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
    X(MpSetWapiKey)

#define MP_DECLARE_STATION_SET_HANDLER(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_read, PULONG bytes_needed);
MP_STATION_SET_HANDLERS(MP_DECLARE_STATION_SET_HANDLER)

// The operation-mode set: the handler may replace the port (*port updated).
NDIS_STATUS MpSetCurrentOperationMode(MP_PORT** port, PVOID buffer, ULONG length, PULONG bytes_read,
                                      PULONG bytes_needed);
