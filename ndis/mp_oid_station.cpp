/*
 * Applies set requests to a station or client port: connecting and disconnecting, operation mode,
 * desired networks, security keys and private switches. A handler typically zeroes the read and
 * needed counts, tests the port's state and the buffer's length and header, then passes the record
 * to a Port, Sta11 or P2P client routine that does the work. PortState ties the handlers together:
 * a successful or pending connect moves it from INIT to OP, a successful disconnect moves it back,
 * and much of the configuration is refused outside INIT. The adapter holds results that outlive a
 * call, among them the saved default key, the WAPI key index and ModeField.
 */
#include "ndis/mp_oid_station.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/btamp/amp_port.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_oids.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_oids.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr NDIS_STATUS kMediumInUse = (NDIS_STATUS)0xC0232001;
constexpr NDIS_STATUS kRadioOff = (NDIS_STATUS)0xC0232002;
constexpr NDIS_STATUS kHardwareErrors = (NDIS_STATUS)0x80010004;
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
// Byte index into the registry group; wapi_enabled reads it, and the three WAPI handlers refuse
// their request while that byte is 0.
constexpr ULONG kWapiSwitchOffset = 85;   // registry group 3, "wapiEnable"
// Least length of a WAPI key record. The last field MpSetWapiKey reads is the 16 bytes at 285,
// ending at 301, so this one length test covers its fixed-offset reads.
constexpr ULONG kWapiKeyRecord = 557;

// Null pointers are tolerated here, but a handler that reports a size later writes through needed
// without a test, so its callers have to supply both.
void zero(PULONG read, PULONG needed)
{
    if (read)
        *read = 0;
    if (needed)
        *needed = 0;
}

bool radio_off(MP_PORT* port) { return (MpReadFlags(port->Adapter) & MP_ADAPTER_RADIO_OFF) != 0; }
// Guards settings that must not change under a connection: MpConnectRequest leaves INIT as soon as
// a connect succeeds or is pending, and the port is configurable again after a disconnect.
bool not_init(MP_PORT* port) { return port->PortState != MP_PORT_STATE_INIT; }

// The NDIS header of a list record and its entries against the buffer:
// 0, 0xC0010015 for a bad header (or no entry where one is needed), or
// 0x80000005 with the bytes the entries need (computed without wrapping).
NDIS_STATUS check_list(const void* buffer, ULONG length, ULONG least_header, ULONG entry, bool need_one,
                       PULONG needed)
{
    // Reads the header and the entry count without looking at length first, so each caller has to
    // reject buffers too short for them beforehand.
    const auto* list = (const DOT11_LIST_HEADER*)buffer;
    if (list->Header.Type != DOT11_OBJECT_TYPE || list->Header.Revision < 1 || list->Header.Size < least_header)
        return NDIS_STATUS_INVALID_DATA;
    if (need_one && list->uNumOfEntries == 0)
        return NDIS_STATUS_INVALID_DATA;
    // The 64-bit product matters because the count comes from the caller. With 4-byte entries and
    // a count of 0x40000000 the product is 0x100000000; in 32 bits it would wrap to 0 and the list
    // would pass as if it were empty. Here it exceeds length, and needed is capped at 0xFFFFFFFF.
    const uint64_t want = DOT11_LIST_HEAD + (uint64_t)entry * list->uNumOfEntries;
    if (want > length) {
        *needed = want > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)want;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return NDIS_STATUS_SUCCESS;
}

bool header_ok(const void* buffer, ULONG least_size)
{
    // The declared Size is held against the least size, not against the buffer's real length,
    // which the caller tests separately. Higher revisions and larger sizes pass, so a newer,
    // longer record is still accepted.
    const auto* h = (const NDIS_OBJECT_HEADER*)buffer;
    return h->Type == DOT11_OBJECT_TYPE && h->Revision >= 1 && h->Size >= least_size;
}

// The four algorithm lists share their checks.
NDIS_STATUS algorithm_list(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed, ULONG short_needed,
                           NDIS_STATUS (*apply)(MP_PORT*, const DOT11_LIST_HEADER*, PULONG))
{
    // The order decides which error the caller sees: port state first, then radio, then the
    // buffer. The three callers differ in the routine they pass and in short_needed, the size
    // reported for a buffer under 16 bytes: 16 for authentication, 20 for the ciphers.
    zero(read, needed);
    if (not_init(port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (radio_off(port))
        return kRadioOff;
    if (length < 16) {
        *needed = short_needed;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Entries are 4-byte algorithm numbers and an empty list is refused, so apply receives at
    // least one whole entry.
    NDIS_STATUS s = check_list(buffer, length, 16, 4, true, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    return apply(port, (const DOT11_LIST_HEADER*)buffer, read);
}

bool wapi_enabled(MP_PORT* port)
{
    // Without the registry group WAPI counts as switched off.
    const UCHAR* g3 = MpGetRegistryGroup(port->Adapter, 3);
    return g3 && g3[kWapiSwitchOffset] != 0;
}

}  // namespace

/* ---- connect, disconnect, operation mode ------------------------------------------------------------- */

NDIS_STATUS MpConnectRequest(MP_PORT* port, PVOID, ULONG, PULONG read, PULONG needed)
{
    zero(read, needed);
    MP_ADAPTER* a = port->Adapter;
    // Held from the state test to the change of PortState, so two connects cannot both find the
    // port in INIT and start.
    MpAcquireAdapterMutex(a, "MpConnectRequest", __LINE__);
    NDIS_STATUS s;
    // The first matching condition wins: a port already in OP answers INVALID_DEVICE_STATE even
    // with the radio off, and a halting adapter is reported before a hardware failure.
    if (not_init(port))
        s = NDIS_STATUS_INVALID_DEVICE_STATE;
    else if (MpReadFlags(a) & MP_ADAPTER_HALTING)
        s = kMediumInUse;
    else if (MpReadFlags(a) & MP_ADAPTER_HARDWARE_FAILURE)
        s = kHardwareErrors;
    else if (MpReadFlags(a) & MP_ADAPTER_RADIO_OFF)
        s = kRadioOff;
    else if (port->PortType == MP_PORT_TYPE_SECONDARY_STA)
        s = P2pClientConnect(port);
    else if (port->PortType == MP_PORT_TYPE_WFD_CLIENT)
        s = WfdConnectToGroup(port);
    else {
        // The mode counters restart for a plain station that connected at once; a pending connect
        // and the two client kinds leave them alone.
        s = Sta11Connect(port);
        if (s == NDIS_STATUS_SUCCESS)
            HwClearModeCounters(port->Hw);
    }
    // A pending connect counts as OP too. MpDisconnectRequest demands OP, so this is what lets a
    // connection still under way be cancelled, and it blocks a second connect meanwhile.
    if (s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_PENDING)
        port->PortState = MP_PORT_STATE_OP;
    MpReleaseAdapterMutex(a, "MpConnectRequest", __LINE__);
    return s;
}

NDIS_STATUS MpDisconnectRequest(MP_PORT* port, PVOID, ULONG, PULONG read, PULONG needed)
{
    MP_ADAPTER* a = port->Adapter;
    const UCHAR* g4 = MpGetRegistryGroup(a, 4);
    // Both registry words, the adapter's KeepLinkWord and a connected primary station are needed
    // together; if one is missing, the normal disconnect below runs. On this path PortState stays
    // OP, because the link really is still up.
    if (g4 && MpRegU16(g4, MP_G4_KEEP_LINK_WAKE) && MpRegU16(g4, MP_G4_KEEP_LINK_PME) &&
        port->PortType == MP_PORT_TYPE_STA && PortIsStaConnected(port) && a->KeepLinkWord) {
        // The link stays up for the wake-up: the operating system only hears a status.
        NDIS_STATUS_INDICATION ind{};
        ind.Header.Type = 0x98;
        ind.Header.Revision = 1;
        ind.Header.Size = sizeof ind;
        ind.SourceHandle = a->MiniportAdapterHandle;
        ind.StatusCode = NDIS_STATUS_SUCCESS;
        MpIndicateStatusRaw(port, &ind);
        return NDIS_STATUS_SUCCESS;
    }
    zero(read, needed);
    // A second disconnect ends here, since the first successful one has put the port back to INIT.
    if (port->PortState != MP_PORT_STATE_OP)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // Comes before the teardown for each port type, so the port's running activity is told to stop
    // while the connection still exists.
    PortCancelActivity(port, nullptr, FALSE);
    NDIS_STATUS s;
    if (port->PortType == MP_PORT_TYPE_WFD_CLIENT)
        s = WfdDisconnectFromGroup(port);
    else if (port->PortType == MP_PORT_TYPE_SECONDARY_STA)
        s = P2pClientStopConnection(port);
    else {
        s = Sta11Disconnect(port);
        // A connection that failed left nothing to disconnect; the port
        // still leaves OP, or no configuration could be set again.
        if (s == NDIS_STATUS_FAILURE)
            s = NDIS_STATUS_SUCCESS;
        // Tested after the mapping above, so a station whose connection had failed gets its
        // counters cleared as well.
        if (s == NDIS_STATUS_SUCCESS)
            HwClearModeCounters(port->Hw);
    }
    // Interlocked: a P2P client's connection machine sets it from its timer.
    if (s == NDIS_STATUS_SUCCESS)
        InterlockedExchange((LONG volatile*)&port->PortState, (LONG)MP_PORT_STATE_INIT);
    // With any status but success, PENDING included, this function has left PortState as it found
    // it, and configuration that needs INIT stays refused until something else changes the state.
    return s;
}

// Takes a pointer to the port pointer because changing the mode may put another port in its place.
NDIS_STATUS MpSetCurrentOperationMode(MP_PORT** port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    if (not_init(*port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < sizeof(DOT11_CURRENT_OPERATION_MODE)) {
        *needed = sizeof(DOT11_CURRENT_OPERATION_MODE);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = sizeof(DOT11_CURRENT_OPERATION_MODE);
    const auto* mode = (const DOT11_CURRENT_OPERATION_MODE*)buffer;
    // Lets through just the modes listed, so Port11SetCurrentOperationMode is not handed a number
    // outside them.
    switch (mode->uCurrentOpMode) {
    case DOT11_OPERATION_MODE_EXTENSIBLE_STATION:
    case DOT11_OPERATION_MODE_EXTENSIBLE_AP:
    case DOT11_OPERATION_MODE_WFD_DEVICE:
    case DOT11_OPERATION_MODE_WFD_GROUP_OWNER:
    case DOT11_OPERATION_MODE_WFD_CLIENT:
    case DOT11_OPERATION_MODE_NETWORK_MONITOR: break;
    default: return NDIS_STATUS_INVALID_DATA;
    }
    MP_PORT* replaced = nullptr;
    const NDIS_STATUS s = Port11SetCurrentOperationMode(*port, &replaced, mode);
    // The new port is stored whatever the status says. After the call the caller has to go on with
    // *port and not with a copy of the old pointer.
    if (replaced)
        *port = replaced;
    return s;
}

/* ---- desired lists and BSS type -------------------------------------------------------------------------- */

NDIS_STATUS MpSetDesiredSsidList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (not_init(port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // One whole SSID entry is the least useful buffer, because check_list below refuses a list
    // without entries.
    if (length < DOT11_LIST_HEAD + sizeof(DOT11_SSID)) {
        *needed = DOT11_LIST_HEAD + sizeof(DOT11_SSID);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const NDIS_STATUS s = check_list(buffer, length, 48, sizeof(DOT11_SSID), true, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    return PortSetDesiredSsidList(port, (const DOT11_LIST_HEADER*)buffer, read);
}

NDIS_STATUS MpSetDesiredBssidList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (not_init(port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < DOT11_LIST_HEAD) {
        *needed = DOT11_LIST_HEAD;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // An empty list is valid here: a count of 0 asks for DOT11_LIST_HEAD bytes, which the length
    // test above has already ensured. The declared header size must still be at least 20.
    const NDIS_STATUS s = check_list(buffer, length, 20, 6, false, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    return PortSetDesiredBssidList(port, (const DOT11_LIST_HEADER*)buffer, read);
}

NDIS_STATUS MpSetDesiredBssType(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (not_init(port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const ULONG type = Dot11U32(buffer, 0);
    if (type != STA_BSS_TYPE_INFRASTRUCTURE && type != STA_BSS_TYPE_INDEPENDENT && type != STA_BSS_TYPE_ANY)
        return NDIS_STATUS_INVALID_DATA;
    // Client ports store nothing: they join infrastructure-style groups, so an independent network
    // is refused and the other two types are acknowledged without a further call, with read left
    // at 0.
    if (port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_SECONDARY_STA)
        return type == STA_BSS_TYPE_INDEPENDENT ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS;
    if (port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_NOT_SUPPORTED;
    if (type == STA_BSS_TYPE_INDEPENDENT) {
        // An ad hoc network and a running AMP link cannot share the radio.
        MP_PORT* amp = MpFindAmpPort(port->Adapter);
        // An AMP port that exists but is not in OP is left alone. The stop comes before the new
        // type is set, so the link is told to end before the station may go ad hoc.
        if (amp && Amp11PortState(amp) == MP_PORT_STATE_OP)
            Amp11StopPort(amp, 1);
    }
    const NDIS_STATUS s = Sta11SetDesiredBSSType(port, type);
    if (s == NDIS_STATUS_SUCCESS)
        *read = 4;
    return s;
}

/* ---- security ---------------------------------------------------------------------------------------------- */

NDIS_STATUS MpSetExcludeUnencrypted(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (not_init(port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length == 0) {
        *needed = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = 1;
    // Folds any nonzero byte to TRUE, so 2 or 0xFF acts like 1. The read count is 1 even if the
    // port routine then fails.
    return PortSetExcludeUnencrypted(port, *(const UCHAR*)buffer ? TRUE : FALSE);
}

NDIS_STATUS MpSetPrivacyExemptionList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (not_init(port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < DOT11_LIST_HEAD) {
        *needed = DOT11_LIST_HEAD;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // An empty list is accepted, unlike in the algorithm lists, so a caller can hand down a list
    // with no exemptions.
    const NDIS_STATUS s = check_list(buffer, length, 20, sizeof(DOT11_PRIVACY_EXEMPTION), false, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    return PortSetPrivacyExemptionList(port, (const DOT11_LIST_HEADER*)buffer, read);
}

NDIS_STATUS MpSetAuthAlgorithm(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return algorithm_list(port, buffer, length, read, needed, 16, PortSetAuthAlgorithm);
}

NDIS_STATUS MpSetUnicastCipher(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return algorithm_list(port, buffer, length, read, needed, 20, PortSetUnicastCipherAlgorithm);
}

NDIS_STATUS MpSetMulticastCipher(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return algorithm_list(port, buffer, length, read, needed, 20, PortSetMulticastCipherList);
}

NDIS_STATUS MpSetDefaultKeyId(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // No state test here or in the two key handlers that follow: keys arrive while a connection is
    // being made, when the port is already in OP.
    zero(read, needed);
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = 4;
    return PortSetDefaultKeyId(port, Dot11U32(buffer, 0));
}

NDIS_STATUS MpSetDefaultKey(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (length < 24) {
        *needed = 24;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!header_ok(buffer, 24))
        return NDIS_STATUS_INVALID_DATA;
    const auto* key = (const DOT11_CIPHER_DEFAULT_KEY_VALUE*)buffer;
    // The bytes really used are the fixed head plus the key length the record states. This exact
    // size, not the possibly larger buffer length, goes to PortSetDefaultKey and into the saved
    // copy.
    const ULONG want = DOT11_DEFAULT_KEY_HEAD + (ULONG)key->usKeyLength;
    if (want > length) {
        *needed = want;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const NDIS_STATUS s = PortSetDefaultKey(port, key, want);
    *read = want;
    // Kept for the wake-up, which refreshes its group key from the chip.
    MP_ADAPTER* a = port->Adapter;
    // There is one slot: a newly set key replaces the saved one whatever its index, while a delete
    // clears the slot only for the same index. After saving index 1, deleting index 2 leaves the
    // copy and deleting index 1 wipes it. Keys from MpSetWapiKey go straight to PortSetDefaultKey
    // and are not saved here.
    if (s == NDIS_STATUS_SUCCESS && !key->bDelete && want <= sizeof a->SavedDefaultKey) {
        std::memcpy(a->SavedDefaultKey, key, want);
        a->SavedDefaultKeyLength = want;
    } else if (s == NDIS_STATUS_SUCCESS && key->bDelete && a->SavedDefaultKeyLength &&
               ((const DOT11_CIPHER_DEFAULT_KEY_VALUE*)a->SavedDefaultKey)->uKeyIndex == key->uKeyIndex) {
        // The length is reset along with the bytes, because a nonzero SavedDefaultKeyLength is
        // what tells the test above that the slot holds a key.
        std::memset(a->SavedDefaultKey, 0, sizeof a->SavedDefaultKey);
        a->SavedDefaultKeyLength = 0;
    }
    return s;
}

NDIS_STATUS MpSetKeyMappingKey(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    // The dispatcher already asked 16 bytes of a shorter buffer: the same here.
    if (length < 16) {
        *needed = 16;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!header_ok(buffer, 16))
        return NDIS_STATUS_INVALID_DATA;
    const auto* array = (const DOT11_BYTE_ARRAY*)buffer;
    // Added in 64 bits, since a byte count near 0xFFFFFFFF would wrap in 32 and make a huge record
    // look short enough to pass.
    const uint64_t want = DOT11_LIST_HEAD + (uint64_t)array->uNumOfBytes;
    if (want > length) {
        *needed = want > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)want;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const NDIS_STATUS s = PortSetKeyMappingKeys(port, array->ucBuffer, array->uNumOfBytes);
    MP_SEND_ENGINE& send = port->Adapter->Send;
    // Happens whatever status the key routine returned, and only when the guard is exactly 1; with
    // another value EapolSeen keeps what it had.
    if (send.PostEapolGuard == 1)
        send.EapolSeen = 0;
    *read = (ULONG)want;
    return s;
}

NDIS_STATUS MpSetPortStateNotification(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    // The reverse of the configuration handlers: the notice concerns a peer of a running
    // connection, so the port has to be in OP.
    if (port->PortState != MP_PORT_STATE_OP)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < 10) {
        *needed = 10;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!header_ok(buffer, 12))
        return NDIS_STATUS_INVALID_DATA;
    // The length is tested in two steps. A 9-byte buffer is asked for 10; a 10-byte one with a
    // good header is asked for 11, because the bOpen byte follows the 4-byte header and the 6-byte
    // address. The header test asks for 12, the size of the structure with its padding.
    if (length < 11) {
        *needed = 11;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const auto* n = (const DOT11_PORT_STATE_NOTIFICATION*)buffer;
    // Opens or closes the one peer named by PeerMac; the result of the node call is returned as
    // the NDIS status.
    return (NDIS_STATUS)wlan_node_set_authorized(port->Vap, n->bOpen != 0, n->PeerMac);
}

/* ---- WAPI ------------------------------------------------------------------------------------------------ */

NDIS_STATUS MpSetWapiMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (!wapi_enabled(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const ULONG mode = Dot11U32(buffer, 0);
    // Builds a one-entry algorithm list by hand: a 16-byte record with its entry count and total
    // count both 1. The entry itself, at offset 12, stays 0, which is the cipher "none". Calling
    // the port routines directly skips algorithm_list and so its INIT and radio tests.
    if (mode == 0) {
        UCHAR list[16] = {};
        Dot11PutHeader(list, 1, 16);
        Dot11PutU32(list, 4, 1);
        Dot11PutU32(list, 8, 1);
        ULONG ignored = 0;
        PortSetUnicastCipherAlgorithm(port, (const DOT11_LIST_HEADER*)list, &ignored);
        PortSetMulticastCipherList(port, (const DOT11_LIST_HEADER*)list, &ignored);
    } else if (mode == 1) {
        wlan_set_wapi_enable(port->Vap, 11);
    } else if (mode == 2) {
        wlan_set_wapi_enable(port->Vap, 7);
    }
    *read = 4;
    // The results of the calls above are not passed on, and a mode above 2 changes nothing; each
    // of these cases reports success with 4 bytes read.
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetWapiPrivate05(MP_PORT* port, PVOID, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (!wapi_enabled(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (length < 17) {
        *needed = 17;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = 17;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetWapiKey(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (!wapi_enabled(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (length < kWapiKeyRecord) {
        *needed = kWapiKeyRecord;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const UCHAR* r = (const UCHAR*)buffer;
    // The record is packed, with fields at odd offsets, so it is read by byte position instead of
    // through a structure. The address sits at 9, the key at 25 and the MIC key at 285.
    const ULONG kind = Dot11U32(r, 0), index = r[8], key_length = Dot11U32(r, 21), mic_length = Dot11U32(r, 281);
    // Limits both parts to the 16 bytes copied for each. The stated lengths serve only this test:
    // the copies below take 16 bytes each, and the installed length is 32.
    if (index > 1 || key_length > 16 || mic_length > 16)
        return NDIS_STATUS_INVALID_DATA;
    // The key and its MIC key as one 32-byte WAPI key.
    constexpr ULONG kMaterial = 32;
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    // Kind 0 becomes a key mapping key for the one peer named in the record, kind 1 a default key
    // for group traffic; another kind installs nothing and keeps the initial success.
    if (kind == 0) {
        // The mapping key record built below is not given the index, so it is kept in the adapter
        // instead; the default key branch puts it into uKeyIndex.
        port->Adapter->WapiKeyIndex = (UCHAR)index;
        // Head and key plus four spare bytes; the length passed to PortSetKeyMappingKeys leaves
        // the spare ones out.
        constexpr ULONG size = DOT11_KEY_MAPPING_HEAD + kMaterial + 4;
        auto* e = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagKelM, NormalPoolPriority,
                                                   __FILE__, __LINE__, 0);
        if (!e)
            return NDIS_STATUS_RESOURCES;
        std::memset(e, 0, size);
        auto* k = (DOT11_CIPHER_KEY_MAPPING_KEY_VALUE*)e;
        std::memcpy(k->PeerMacAddr, r + 9, 6);
        k->AlgorithmId = DOT11_CIPHER_ALGO_WAPI_SMS4;
        k->Direction = DOT11_DIR_BOTH;
        k->bStatic = 1;
        k->usKeyLength = kMaterial;
        // The key runs past the record's declared key bytes: written from the
        // allocation itself.
        std::memcpy(e + DOT11_KEY_MAPPING_HEAD, r + 25, 16);
        std::memcpy(e + DOT11_KEY_MAPPING_HEAD + 16, r + 285, 16);
        // The record is freed straight after this call, so the routine must copy whatever it wants
        // to keep. The same holds for PortSetDefaultKey in the other branch.
        s = PortSetKeyMappingKeys(port, e, DOT11_KEY_MAPPING_HEAD + kMaterial);
        kdl_os_mem_free_tracked(e);
    } else if (kind == 1) {
        constexpr ULONG size = DOT11_DEFAULT_KEY_HEAD + kMaterial + 2;
        auto* e = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagKelM, NormalPoolPriority,
                                                   __FILE__, __LINE__, 0);
        if (!e)
            return NDIS_STATUS_RESOURCES;
        std::memset(e, 0, size);
        auto* k = (DOT11_CIPHER_DEFAULT_KEY_VALUE*)e;
        k->uKeyIndex = index;
        k->AlgorithmId = DOT11_CIPHER_ALGO_WAPI_SMS4;
        std::memcpy(k->MacAddr, r + 9, 6);
        // Sets the group bit of the first octet, turning the record's address into a multicast
        // one: 0x00 becomes 0x01, and an octet that already has the bit is unchanged.
        k->MacAddr[0] |= 0x01;
        k->bStatic = 1;
        k->usKeyLength = kMaterial;
        std::memcpy(e + DOT11_DEFAULT_KEY_HEAD, r + 25, 16);
        std::memcpy(e + DOT11_DEFAULT_KEY_HEAD + 16, r + 285, 16);
        s = PortSetDefaultKey(port, k, DOT11_DEFAULT_KEY_HEAD + kMaterial);
        kdl_os_mem_free_tracked(e);
    }
    *read = kWapiKeyRecord;
    // A key that did not go in is reported, not hidden behind success.
    return s;
}

/* ---- station configuration ------------------------------------------------------------------------------ */

namespace {

// A one-byte switch: 0 bytes ask for 1.
NDIS_STATUS byte_switch(PVOID buffer, ULONG length, PULONG read, PULONG needed, UCHAR* value)
{
    zero(read, needed);
    // On a short buffer value is not written, so callers test the status before they use it. On
    // success the byte is passed on as it is, not folded to 0 or 1.
    if (length == 0) {
        *needed = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = 1;
    *value = *(const UCHAR*)buffer;
    return NDIS_STATUS_SUCCESS;
}

// The two port kinds that join a group as a client; MpSetAssociationParams uses this to choose the
// P2P client routine over the station one.
bool is_client(MP_PORT* port)
{
    return port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_SECONDARY_STA;
}

}  // namespace

NDIS_STATUS MpSetAutoConfig(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    *needed = 4;
    // The needed count is 4 on success as well, since it is set before the length is tested.
    if (length < 4)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    *read = 4;
    return PortSetAutoConfig(port, Dot11U32(buffer, 0));
}

NDIS_STATUS MpFlushBssList(MP_PORT* port, PVOID, ULONG, PULONG read, PULONG needed)
{
    zero(read, needed);
    // Ports on the access point side and the AMP port have nothing flushed and report success, so
    // a flush is not an error there. The device and client kinds share the P2P device's list
    // routine.
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: return Sta11FlushBssList(port);
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_AMP:
    case MP_PORT_TYPE_SECONDARY_AP: return NDIS_STATUS_SUCCESS;
    case MP_PORT_TYPE_WFD_DEVICE:
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_SECONDARY_STA: return P2pDevFlushBssList(port);
    default: return (NDIS_STATUS)0xC000000D;
    }
}

NDIS_STATUS MpSetExcludedMacList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    // Even an empty list has to come in a buffer of at least 20 bytes.
    if (length < 20) {
        *needed = 20;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const NDIS_STATUS s = check_list(buffer, length, 20, 6, false, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    return PortSetExcludedMacList(port, buffer, read);
}

NDIS_STATUS MpSetUnicastUseGroup(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    UCHAR v = 0;
    const NDIS_STATUS s = byte_switch(buffer, length, read, needed, &v);
    // The byte is consumed, and read is 1, before the station routine runs, so its failure still
    // shows one byte read. The two safe mode handlers and MpSetHiddenNetwork work the same way.
    return s != NDIS_STATUS_SUCCESS ? s : Sta11SetUnicastUseGroup(port, v);
}

NDIS_STATUS MpSetMediaStreaming(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    UCHAR v = 0;
    const NDIS_STATUS s = byte_switch(buffer, length, read, needed, &v);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // A port kind without a case here, such as the plain access point or the AMP port, accepts the
    // switch and ignores it.
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: return Sta11SetMediaStreaming(port, v);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA: return P2pClientSetMediaStreaming(port, v);
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP: return ApSetMediaStreaming(port, v);
    default: return NDIS_STATUS_SUCCESS;
    }
}

NDIS_STATUS MpSetUnreachableThreshold(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = 4;
    // The value goes down without a range or port type test here, and the handler reports success
    // regardless.
    Sta11SetUnreachableThreshold(port, Dot11U32(buffer, 0));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetIbssParams(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (length < 16) {
        *needed = 16;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!header_ok(buffer, 16))
        return NDIS_STATUS_INVALID_DATA;
    // The record gives the offset and length of its trailing elements at 8 and 12, and their end
    // must lie inside the buffer. Offset 0xFFFFFFF0 plus length 0x20 is 0x100000010, which is
    // refused; in 32 bits it would wrap to 0x10 and pass.
    const uint64_t want = (uint64_t)Dot11U32(buffer, 8) + Dot11U32(buffer, 12);
    if (want > length) {
        *needed = want > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)want;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return Sta11SetIbssParams(port, buffer, read);
}

NDIS_STATUS MpSetSafeMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    UCHAR v = 0;
    const NDIS_STATUS s = byte_switch(buffer, length, read, needed, &v);
    return s != NDIS_STATUS_SUCCESS ? s : Sta11SetSafeMode(port, v);
}

NDIS_STATUS MpSetSafeModeHt(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    UCHAR v = 0;
    const NDIS_STATUS s = byte_switch(buffer, length, read, needed, &v);
    return s != NDIS_STATUS_SUCCESS ? s : Sta11SetSafeModeHt(port, v);
}

NDIS_STATUS MpSetHiddenNetwork(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    // Tested ahead of the byte, so a connected port answers INVALID_DEVICE_STATE even to an empty
    // buffer.
    if (not_init(port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    UCHAR v = 0;
    const NDIS_STATUS s = byte_switch(buffer, length, read, needed, &v);
    return s != NDIS_STATUS_SUCCESS ? s : Sta11SetHiddenNetwork(port, v);
}

NDIS_STATUS MpSetAssociationParams(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (not_init(port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < 20) {
        *needed = 20;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!header_ok(buffer, 20))
        return NDIS_STATUS_INVALID_DATA;
    // Both routines get the full buffer length, because just the first 20 bytes have been checked
    // here; anything beyond them is theirs to check.
    const NDIS_STATUS s = is_client(port) ? P2pClientSetAssociationParams(port, buffer, length)
                                          : Sta11SetAssociationParams(port, buffer, length);
    *read = s == NDIS_STATUS_SUCCESS ? length : 14;
    return s;
}

NDIS_STATUS MpSetPmkidList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (length < 40) {
        *needed = 40;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // At least one 28-byte entry is required, so this path cannot be used to send an empty list.
    // The port state is not tested here.
    const NDIS_STATUS s = check_list(buffer, length, 40, 28, true, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    return Sta11SetPmkidList(port, buffer, read);
}

/* ---- private station OIDs of the companion tools ------------------------------------------------------------ */

NDIS_STATUS MpSetAddtsRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // This handler and the three after it test and zero nothing themselves: the Sta11 routines
    // receive the raw buffer and are responsible for the length checks and for both counts.
    return Sta11SendAddtsA(port, buffer, length, read, needed);
}

NDIS_STATUS MpSetDeltsRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return Sta11SendDeltsA(port, buffer, length, read, needed);
}

NDIS_STATUS MpSetAddtsPacked(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return Sta11SendAddtsB(port, buffer, length, read, needed);
}

NDIS_STATUS MpSetDeltsPacked(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return Sta11SendDeltsB(port, buffer, length, read, needed);
}

NDIS_STATUS MpSetStaPrivateMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (length < 4) {
        *needed = 4;
        // A short buffer gives INVALID_LENGTH here, not the BUFFER_OVERFLOW of the standard
        // settings, though needed still carries the size to retry with.
        return NDIS_STATUS_INVALID_LENGTH;
    }
    return Sta11SetPrivateMode(port, Dot11U32(buffer, 0));
}

NDIS_STATUS MpSetStaPrivate40(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (length < 8) {
        *needed = 8;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Only the second 32-bit word counts, reduced to zero or nonzero; the first must be present
    // but is not looked at.
    return Sta11RejectPrivate40(port, Dot11U32(buffer, 4) != 0);
}

NDIS_STATUS MpSetStaPrivate47(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = 4;
    // Stored as given. MpSetStaPrivate102 writes the same field, so whichever request came last
    // decides its value.
    port->Adapter->ModeField = Dot11U32(buffer, 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetStaPrivate60(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (length < 12) {
        *needed = 12;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Here the length is tested before the port type, so a short buffer on another kind of port is
    // told the size first.
    if (port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_INVALID_DATA;
    const NDIS_STATUS s = Sta11SetPrivate60(port, buffer, length);
    *read = s == NDIS_STATUS_SUCCESS ? length : 12;
    return s;
}

NDIS_STATUS MpSetStaPrivate102(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (length == 0) {
        *needed = 1;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The scan policy follows the private power hold: no scans while it holds.
    if (*(const UCHAR*)buffer) {
        // ModeField follows only a hold that really changed: a nonzero byte sets it to 0 and a
        // zero byte to 2, each after the port routine succeeded. If that routine fails, the field
        // keeps its value and the request still reports success.
        if (PortStaPrivateSetA(port) == NDIS_STATUS_SUCCESS)
            port->Adapter->ModeField = 0;
    } else if (PortStaPrivateSetB(port) == NDIS_STATUS_SUCCESS) {
        port->Adapter->ModeField = 2;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetStaPrivate103(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (length == 0) {
        *needed = 1;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Set before the disconnect, so the new value is already in place during the teardown. It
    // stays set even if the disconnect is refused, for example with INVALID_DEVICE_STATE on a port
    // not in OP, and that refusal is what the caller gets back.
    wlan_vap_param_set(port->Vap, 29, *(const UCHAR*)buffer);
    return MpDisconnectRequest(port, nullptr, 0, read, needed);
}
