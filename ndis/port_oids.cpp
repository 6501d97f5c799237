/*
 * Translates the DOT11 numbers and packed lists of port requests into protocol-layer settings on
 * port->Vap, and back again for queries. Setters check an entry against the port type and the
 * chip's abilities, map it to the protocol layer's numbering and hand it over; queries rebuild the
 * DOT11 value from what the VAP holds. Default keys and key-mapping keys meet in
 * PortSetKeyInternal, and single ciphers in PortSetOneCipher. Order matters for management-frame
 * protection: PortApplyPmfMode looks at the authentication mode in force when it runs, and setting
 * a unicast cipher can trigger it.
 */
#include "ndis/port_oids.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_registry.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr NDIS_STATUS kFailure = (NDIS_STATUS)0xC0010008;
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
// The high word is the major version and the low word the minor, 0x1E being 30, so a plain
// comparison orders versions as NdisGetVersion returns them.
constexpr ULONG kNdis630 = 0x6001E;
constexpr uint16_t kKeyMapping = 0xFFFF;
// Selectors for wlan_get_rsn_cipher_param and wlan_set_rsn_cipher_param: each names the value that
// one call reads or writes.
constexpr ULONG kRsnUcastWepLength = 0, kRsnMcastWepLength = 1, kRsnMgmtCipher = 2, kRsnKeyMgmt = 3, kRsnCaps = 4;
// Bits of the kRsnKeyMgmt value. They can be combined, as PortSetAuthAlgorithm does when it adds
// the SHA-256 variants.
constexpr ULONG kAkm8021X = 0x1, kAkmPsk = 0x2, kAkmFt8021X = 0x4, kAkmFtPsk = 0x8, kAkmSha256 = 0x10,
                kAkmPskSha256 = 0x20, kAkmVendor = 0x80;
// Positions as in the RSN capabilities field of 802.11: bit 6 for required, bit 7 for capable.
constexpr USHORT kRsnCapMfpRequired = 0x40, kRsnCapMfpCapable = 0x80;
constexpr ULONG kVapParamSafeMode = 18, kVapParamSafeModeHt = 19, kVapParamExcludeUnencrypted = 32,
                kVapParamMediaStreaming = 107;
constexpr ULONG kPmfStatusOffset = 116;   // registry group 2, "PMFstatus"

bool is_sta(const MP_PORT* p) { return p->PortType == MP_PORT_TYPE_STA; }
bool is_ap(const MP_PORT* p)
{
    return p->PortType == MP_PORT_TYPE_AP || p->PortType == MP_PORT_TYPE_WFD_GO ||
           p->PortType == MP_PORT_TYPE_SECONDARY_AP;
}
// The port type is tested first, so StaOf is applied to station ports only.
bool is_adhoc(MP_PORT* p) { return is_sta(p) && StaOf(p)->Config.DesiredBssType == STA_BSS_TYPE_INDEPENDENT; }
bool ft_on(MP_PORT* p)
{
    // A port without a device handle counts as having fast transition off.
    const auto* ic = (const ieee80211_radio*)p->DeviceHandle;
    return ic && ic->ic_mobility_domain;
}

// A fast transition keeps only CCMP and TKIP keys worth waiting for; the
// vendor values are CCMP and TKIP keys too.
UCHAR ft_cipher(ULONG algorithm)
{
    switch (algorithm) {
    case DOT11_CIPHER_ALGO_CCMP:
    case DOT11_CIPHER_ALGO_TKIP:
    case DOT11_CIPHER_ALGO_CCX_CCMP:
    case DOT11_CIPHER_ALGO_CCX_TKIP: return 1;
    default: return 0;
    }
}
bool ndis_630() { return NdisGetVersion() >= kNdis630; }
bool safe_mode(MP_PORT* p)
{
    // Either parameter is enough. Both key setters refuse new keys and deletions while one of them
    // is set.
    return wlan_vap_param_get(p->Vap, kVapParamSafeMode) || wlan_vap_param_get(p->Vap, kVapParamSafeModeHt);
}
bool mac_zero(const UCHAR* m)
{
    for (int i = 0; i < 6; i++)
        if (m[i])
            return false;
    return true;
}
// Exchanges the two bytes: 0x8E88 becomes 0x888E. Applying it twice gives the value back, so the
// exemption setter and query share it.
USHORT swap16(USHORT v) { return (USHORT)(v << 8 | v >> 8); }
uint64_t iv48(const UCHAR* b)
{
    // The counter is stored lowest byte first, hence the walk from byte 5 down: bytes 01 02 00 00
    // 00 00 give 0x0201, or 513.
    uint64_t v = 0;
    for (int i = 5; i >= 0; i--)
        v = v << 8 | b[i];
    return v;
}

// Whether the chip takes a cipher as a default key.
bool default_key_algorithm_ok(KEL_HW* hw, ULONG algorithm, ULONG key_length)
{
    switch (algorithm) {
    case DOT11_CIPHER_ALGO_WEP40: return HwIsWepSupported(hw) && key_length == 5;
    case DOT11_CIPHER_ALGO_WEP104: return HwIsWepSupported(hw) && key_length == 13;
    // Plain WEP names no length, so none is tested here; PortSetKeyInternal then takes 5 or 13
    // bytes. WEP40 and WEP104 keys get their length check here, because that function has no case
    // for them.
    case DOT11_CIPHER_ALGO_WEP: return HwIsWepSupported(hw) != 0;
    case DOT11_CIPHER_ALGO_TKIP: return HwIsTkipSupported(hw) != 0;
    case DOT11_CIPHER_ALGO_CCMP:
    case DOT11_CIPHER_ALGO_BIP: return HwIsAesCcmSupported(hw) != 0;
    // The chip is not asked here because both callers query HwIsWapiSupported themselves.
    case DOT11_CIPHER_ALGO_WAPI_SMS4: return true;
    default: return false;
    }
}

// Builds the key request of one key and installs it (index 0xFFFF: a
// key-mapping key of the peer). The material's own lengths must make up
// exactly the key length the record gave.
NDIS_STATUS PortSetKeyInternal(MP_PORT* port, uint16_t index, const UCHAR* mac, ULONG direction, BOOLEAN is_static,
                             ULONG algorithm, ULONG key_length, const UCHAR* key)
{
    // On a station port the CCX ciphers are installed as plain CCMP or TKIP, and vendor remembers
    // the difference for the flags below. On other port types the value stays as it is and
    // PortDot11ToCipher refuses it.
    bool vendor = false;
    if (is_sta(port) && algorithm == DOT11_CIPHER_ALGO_CCX_CCMP) {
        algorithm = DOT11_CIPHER_ALGO_CCMP;
        vendor = true;
    } else if (is_sta(port) && algorithm == DOT11_CIPHER_ALGO_CCX_TKIP) {
        algorithm = DOT11_CIPHER_ALGO_TKIP;
        vendor = true;
    }
    // The key value borrows the caller's key and MAC pointers rather than copying them, so both
    // must stay valid until wlan_set_key returns.
    ieee80211_keyval kv{};
    kv.kv_keydata = key;
    kv.kv_keylen = (uint16_t)key_length;
    bool counter = false;   // the material carried a sequence counter
    switch (algorithm) {
    case DOT11_CIPHER_ALGO_WEP:
        if (key_length != 5 && key_length != 13)
            return NDIS_STATUS_INVALID_DATA;
        break;
    case DOT11_CIPHER_ALGO_TKIP: {
        // The head must be present before the two length fields inside it can be read.
        if (key_length < DOT11_KEY_TKIP_HEAD)
            return NDIS_STATUS_INVALID_DATA;
        const ULONG tk = Dot11U32(key, DOT11_KEY_TKIP_KEY_LENGTH_AT);
        const ULONG mic = Dot11U32(key, DOT11_KEY_TKIP_KEY_LENGTH_AT + 4);
        if (mic != 16 || tk > key_length - DOT11_KEY_TKIP_HEAD - mic ||
            DOT11_KEY_TKIP_HEAD + tk + mic != key_length)
            return NDIS_STATUS_INVALID_DATA;
        kv.kv_rsc = iv48(key);
        counter = true;
        kv.kv_keydata = key + DOT11_KEY_TKIP_HEAD;
        kv.kv_keylen = (uint16_t)tk;
        // The 16 MIC bytes follow the temporal key as two halves, receive first. With a 16-byte
        // key the receive half starts at 16 and the transmit half at 24.
        kv.kv_txmic_offset = (uint16_t)(tk + 8);
        kv.kv_rxmic_offset = (uint16_t)tk;
        break;
    }
    case DOT11_CIPHER_ALGO_CCMP:
    case DOT11_CIPHER_ALGO_BIP: {
        if (key_length < DOT11_KEY_CCMP_HEAD)
            return NDIS_STATUS_INVALID_DATA;
        const ULONG k = Dot11U32(key, DOT11_KEY_CCMP_KEY_LENGTH_AT);
        // The head test above keeps this subtraction from wrapping. The stated length must match
        // exactly, so neither missing nor surplus bytes are accepted.
        if (k != key_length - DOT11_KEY_CCMP_HEAD)
            return NDIS_STATUS_INVALID_DATA;
        kv.kv_rsc = iv48(key);
        counter = true;
        kv.kv_keydata = key + DOT11_KEY_CCMP_HEAD;
        kv.kv_keylen = (uint16_t)k;
        break;
    }
    case DOT11_CIPHER_ALGO_WAPI_SMS4:
        // The key and its MIC key, 16 bytes each.
        if (key_length < 32)
            return NDIS_STATUS_INVALID_DATA;
        // The halves of the MIC key lie the other way round from TKIP: transmit at 16, receive at
        // 24. No counter is read from this material, so kv_tsc stays 0.
        kv.kv_keylen = 16;
        kv.kv_txmic_offset = 16;
        kv.kv_rxmic_offset = 24;
        break;
    default: break;
    }
    ULONG cipher = 0;
    // Must follow the CCX renaming above, since the translation has no entry for the vendor
    // values.
    NDIS_STATUS s = PortDot11ToCipher(algorithm, &cipher);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    kv.kv_cipher = cipher;
    // A direction other than inbound or outbound installs the key for both; default keys take this
    // path.
    kv.kv_direction = direction == DOT11_DIR_INBOUND    ? IEEE80211_KEYDIR_RX
                      : direction == DOT11_DIR_OUTBOUND ? IEEE80211_KEYDIR_TX
                                                        : IEEE80211_KEYDIR_BOTH;
    // A vendor key also protects the management frames of its peer.
    kv.kv_flags = (is_static ? IEEE80211_KEYVAL_PERSISTENT : 0u) | (vendor ? IEEE80211_KEYVAL_MAPPING : 0u);
    kv.kv_macaddr = mac;
    // With a counter taken the transmit counter starts at 1: a receiver whose
    // replay counter starts at 0 takes no frame numbered 0.
    kv.kv_tsc = counter ? 1 : 0;
    kv.kv_keyid = port->Adapter->WapiKeyIndex;
    return (NDIS_STATUS)wlan_set_key(port->Vap, index, &kv);
}

// One enabled cipher, unicast or multicast.
NDIS_STATUS PortSetOneCipher(MP_PORT* port, ULONG algorithm, bool unicast)
{
    // CCX ciphers on a station port are set as their plain counterparts. CCMP alone is remembered,
    // for the extra call at the end.
    bool vendor_ccmp = false;
    if (is_sta(port) && algorithm == DOT11_CIPHER_ALGO_CCX_CCMP) {
        algorithm = DOT11_CIPHER_ALGO_CCMP;
        vendor_ccmp = true;
    } else if (is_sta(port) && algorithm == DOT11_CIPHER_ALGO_CCX_TKIP) {
        algorithm = DOT11_CIPHER_ALGO_TKIP;
    }
    ULONG cipher = 0;
    // Returning here leaves the VAP's ciphers as they were.
    if (PortDot11ToCipher(algorithm, &cipher) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_INVALID_DATA;
    const uint32_t id = cipher;
    const NDIS_STATUS s = (NDIS_STATUS)(unicast ? wlan_set_ucast_ciphers(port->Vap, &id, 1)
                                                : wlan_set_mcast_ciphers(port->Vap, &id, 1));
    // WEP40 and WEP104 share one protocol-layer cipher, so the key length is stored separately to
    // tell them apart: 5, 13, or 0 for plain WEP. It is written whatever status the cipher call
    // gave.
    if (cipher == IEEE80211_CIPHER_WEP)
        wlan_set_rsn_cipher_param(port->Vap, unicast ? kRsnUcastWepLength : kRsnMcastWepLength,
                                  algorithm == DOT11_CIPHER_ALGO_WEP40    ? 5
                                  : algorithm == DOT11_CIPHER_ALGO_WEP104 ? 13
                                                                          : 0);
    // PortApplyPmfMode makes the same call with 1 once the port is marked capable of
    // management-frame protection; CCX CCMP passes 0.
    if (vendor_ccmp)
        wlan_set_hal_bool(port->Vap, 0);
    return s;
}

// Gives the first configured mode; no modes, or a negative count from the protocol layer, gives 0.
ULONG first_authmode(MP_PORT* port)
{
    uint32_t modes[9];
    const int32_t n = wlan_get_authmodes(port->Vap, modes, 9);
    return n > 0 ? modes[0] : 0;
}

}  // namespace

/* ---- numbering ----------------------------------------------------------------------------------- */

ULONG PortCipherToDot11(ULONG cipher, ULONG key_length)
{
    switch (cipher) {
    case IEEE80211_CIPHER_WEP:
        // The length matters for WEP alone. Callers without one pass 0 and get the plain WEP
        // number.
        return key_length == 5 ? DOT11_CIPHER_ALGO_WEP40 : key_length == 13 ? DOT11_CIPHER_ALGO_WEP104 : DOT11_CIPHER_ALGO_WEP;
    case IEEE80211_CIPHER_TKIP: return DOT11_CIPHER_ALGO_TKIP;
    case IEEE80211_CIPHER_AES_CCM: return DOT11_CIPHER_ALGO_CCMP;
    case IEEE80211_CIPHER_IGTK: return DOT11_CIPHER_ALGO_BIP;
    case IEEE80211_CIPHER_WPI_SMS4: return DOT11_CIPHER_ALGO_WAPI_SMS4;
    // An unknown cipher reads as NONE here, whereas the opposite translation fails on an unknown
    // algorithm.
    default: return DOT11_CIPHER_ALGO_NONE;
    }
}

// Folds the three WEP numbers into one cipher, so the way back needs the key length. On failure
// *cipher is not written. CCX values are refused, which is why callers rename them first on
// station ports.
NDIS_STATUS PortDot11ToCipher(ULONG algorithm, PULONG cipher)
{
    switch (algorithm) {
    case DOT11_CIPHER_ALGO_NONE: *cipher = IEEE80211_CIPHER_NONE; break;
    case DOT11_CIPHER_ALGO_WEP40:
    case DOT11_CIPHER_ALGO_WEP104:
    case DOT11_CIPHER_ALGO_WEP: *cipher = IEEE80211_CIPHER_WEP; break;
    case DOT11_CIPHER_ALGO_TKIP: *cipher = IEEE80211_CIPHER_TKIP; break;
    case DOT11_CIPHER_ALGO_CCMP: *cipher = IEEE80211_CIPHER_AES_CCM; break;
    case DOT11_CIPHER_ALGO_BIP: *cipher = IEEE80211_CIPHER_IGTK; break;
    case DOT11_CIPHER_ALGO_WAPI_SMS4: *cipher = IEEE80211_CIPHER_WPI_SMS4; break;
    default: return NDIS_STATUS_INVALID_DATA;
    }
    return NDIS_STATUS_SUCCESS;
}

// Rebuilds the algorithm from two stored values, the first authentication mode and the
// key-management bits. For example, RSNA mode with bits 0x22 (PSK and PSK with SHA-256) gives
// RSNA_PSK.
ULONG PortGetAuthAlgorithm(MP_PORT* port)
{
    const ULONG akm = (ULONG)wlan_get_rsn_cipher_param(port->Vap, kRsnKeyMgmt);
    const bool psk = (akm & (kAkmPsk | kAkmPskSha256)) != 0;
    switch (first_authmode(port)) {
    case IEEE80211_AUTH_OPEN:
    case IEEE80211_AUTH_OPEN_VARIANT: return DOT11_AUTH_ALGO_80211_OPEN;
    case IEEE80211_AUTH_SHARED: return DOT11_AUTH_ALGO_80211_SHARED_KEY;
    case IEEE80211_AUTH_WPA: return psk ? DOT11_AUTH_ALGO_WPA_PSK : DOT11_AUTH_ALGO_WPA;
    case IEEE80211_AUTH_RSNA:
        // PSK wins over the fast transition suites. Those are reported just while a mobility
        // domain is set; without one the same bits read as plain RSNA.
        if (psk)
            return DOT11_AUTH_ALGO_RSNA_PSK;
        if (ft_on(port) && (akm & kAkmFtPsk))
            return DOT11_AUTH_ALGO_FT_PSK;
        if (ft_on(port) && (akm & kAkmFt8021X))
            return DOT11_AUTH_ALGO_FT_8021X;
        return DOT11_AUTH_ALGO_RSNA;
    case IEEE80211_AUTH_VENDOR: return DOT11_AUTH_ALGO_CCX;
    default: return DOT11_AUTH_ALGO_80211_OPEN;
    }
}

// Reports the first unicast cipher even if several are set, and NONE when the list is empty or
// cannot be read.
ULONG PortGetCipherAlgorithm(MP_PORT* port)
{
    uint32_t ids[8];
    const int32_t n = wlan_get_ucast_ciphers(port->Vap, ids, 8);
    if (n <= 0)
        return DOT11_CIPHER_ALGO_NONE;
    return PortCipherToDot11(ids[0], (ULONG)wlan_get_rsn_cipher_param(port->Vap, kRsnMcastWepLength));
}

/* ---- keys ------------------------------------------------------------------------------------------- */

NDIS_STATUS PortSetDefaultKeyId(MP_PORT* port, ULONG index)
{
    // Valid indexes run from 0 to one below the chip's default key count.
    if (index >= HwGetDefaultKeyCount(port->Hw))
        return NDIS_STATUS_INVALID_DATA;
    return (NDIS_STATUS)wlan_set_default_keyid(port->Vap, index);
}

NDIS_STATUS PortQueryDefaultKeyId(MP_PORT* port, PULONG index)
{
    *index = (uint16_t)wlan_get_default_keyid(port->Vap);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortSetDefaultKey(MP_PORT* port, const DOT11_CIPHER_DEFAULT_KEY_VALUE* key, ULONG length)
{
    const ULONG algorithm = key->AlgorithmId;
    const ULONG index = key->uKeyIndex;
    const ULONG key_length = key->usKeyLength;
    // The first test keeps the subtraction in the second from wrapping. The key may be shorter
    // than the space after the head, but not longer.
    if (length < DOT11_DEFAULT_KEY_HEAD || key_length > length - DOT11_DEFAULT_KEY_HEAD)
        return NDIS_STATUS_INVALID_DATA;
    // BIP keys escape the limit because 802.11 gives group management keys the ids 4 and 5, past
    // the four ordinary default keys.
    if (index >= HwGetDefaultKeyCount(port->Hw) && algorithm != DOT11_CIPHER_ALGO_BIP)
        return NDIS_STATUS_INVALID_DATA;
    if (safe_mode(port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (algorithm == DOT11_CIPHER_ALGO_WAPI_SMS4 && !HwIsWapiSupported(port->Hw))
        return NDIS_STATUS_INVALID_DATA;
    if (!default_key_algorithm_ok(port->Hw, algorithm, key_length))
        return NDIS_STATUS_INVALID_DATA;
    // A deletion has passed the same checks as an installation, key length included: deleting a
    // WEP40 key still needs usKeyLength 5.
    const NDIS_STATUS s =
        key->bDelete ? (NDIS_STATUS)wlan_del_key(port->Vap, (uint16_t)index, key->MacAddr)
                     : PortSetKeyInternal(port, (uint16_t)index, key->MacAddr, DOT11_DIR_BOTH, key->bStatic, algorithm,
                                        key_length, key->ucKey);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // Tells the fast transition code about a group key that was really installed: 1 for a CCMP or
    // TKIP key, 0 for other ciphers.
    if (!key->bDelete && is_sta(port) && ft_on(port))
        StaFtSetGroupKeyFlag(port, ft_cipher(algorithm));
    // In an ad hoc network a non-zero MAC address ties the key to one peer, so it must not change
    // the port's own default key.
    const bool per_station = is_adhoc(port) && !mac_zero(key->MacAddr);
    // An installed key at index 2 becomes the default on an AP port, while a station port keeps
    // its current default id. An installed shared key at index 0 takes the other branch, which
    // selects id 0 on either kind of port unless the algorithm is plain WEP or WEP40. Neither
    // branch lets a refused id change the returned status.
    if (index != 0 || key->bDelete || per_station) {
        if (is_ap(port))
            PortSetDefaultKeyId(port, index);
    } else if (algorithm != DOT11_CIPHER_ALGO_WEP && algorithm != DOT11_CIPHER_ALGO_WEP40) {
        wlan_set_default_keyid(port->Vap, 0);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortSetKeyMappingKeys(MP_PORT* port, const UCHAR* entries, ULONG length)
{
    if (length == 0)
        return NDIS_STATUS_INVALID_DATA;
    if (safe_mode(port))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    KEL_HW* hw = port->Hw;
    ULONG at = 0;
    NDIS_STATUS refused = NDIS_STATUS_SUCCESS;   // the first key the protocol layer did not take
    // Entries are packed with no padding, each as long as its head plus its own key. Since at
    // never passes length, the subtraction cannot wrap.
    while (length - at >= DOT11_KEY_MAPPING_HEAD) {
        const auto* e = (const DOT11_CIPHER_KEY_MAPPING_KEY_VALUE*)(entries + at);
        const ULONG key_length = e->usKeyLength;
        const ULONG size = DOT11_KEY_MAPPING_HEAD + key_length;
        // Checked before the key bytes are used, so an entry that claims more than the remaining
        // buffer ends the walk.
        if (size > length - at)
            return NDIS_STATUS_INVALID_DATA;
        bool ok;
        switch (e->AlgorithmId) {
        // A WEP40 or WEP104 deletion needs no valid key length here, unlike one in
        // PortSetDefaultKey.
        case DOT11_CIPHER_ALGO_WEP40: ok = HwIsWepSupported(hw) && (e->bDelete || key_length == 5); break;
        case DOT11_CIPHER_ALGO_WEP104: ok = HwIsWepSupported(hw) && (e->bDelete || key_length == 13); break;
        // BIP protects group-addressed management frames, so it has no place as a peer's key. It
        // needs its own case because default_key_algorithm_ok would accept it.
        case DOT11_CIPHER_ALGO_BIP: ok = false; break;
        case DOT11_CIPHER_ALGO_WAPI_SMS4: ok = HwIsWapiSupported(hw) != 0; break;
        // Limited to station ports because PortSetKeyInternal renames the CCX ciphers only there.
        case DOT11_CIPHER_ALGO_CCX_TKIP: ok = is_sta(port) && HwIsTkipSupported(hw); break;
        case DOT11_CIPHER_ALGO_CCX_CCMP: ok = is_sta(port) && HwIsAesCcmSupported(hw); break;
        default: ok = default_key_algorithm_ok(hw, e->AlgorithmId, key_length); break;
        }
        // An unsupported entry stops the walk at once, unlike a key that the protocol layer
        // refuses. Keys installed by earlier entries stay in place.
        if (!ok)
            return NDIS_STATUS_INVALID_DATA;
        // A failed entry leaves the ones before it installed and the walk
        // goes on; the request still fails with that entry's status.
        if (e->bDelete) {
            wlan_del_key(port->Vap, kKeyMapping, e->PeerMacAddr);
        } else {
            const NDIS_STATUS s = PortSetKeyInternal(port, kKeyMapping, e->PeerMacAddr, e->Direction, e->bStatic,
                                                   e->AlgorithmId, key_length, e->ucKey);
            if (s != NDIS_STATUS_SUCCESS) {
                // Later refusals do not replace the first status.
                if (refused == NDIS_STATUS_SUCCESS)
                    refused = s;
            } else if (is_sta(port)) {
                // The record's original algorithm is passed on, CCX values included; ft_cipher
                // counts those as CCMP and TKIP.
                if (ft_on(port))
                    StaFtSetPairwiseKeyFlag(port, ft_cipher(e->AlgorithmId));
                StaCcxFollowPairwiseKey(port, e->AlgorithmId);
            }
        }
        at += size;
    }
    // Leftover bytes too few for another head make the request fail even when the keys before them
    // went in, and this status takes precedence over a refused key's.
    return at == length ? refused : NDIS_STATUS_INVALID_DATA;
}

/* ---- algorithms --------------------------------------------------------------------------------------- */

NDIS_STATUS PortSetMulticastCipherList(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read)
{
    const ULONG n = list->uNumOfEntries;
    // The upper limit matches the ids array below. On a bad count just the header is reported as
    // read.
    if (n == 0 || n > 6) {
        *bytes_read = DOT11_LIST_HEAD;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *bytes_read = DOT11_LIST_HEAD + 4 * n;
    const UCHAR* values = (const UCHAR*)list + DOT11_LIST_HEAD;
    // A single cipher takes the common path, which also stores the WEP key length and handles CCX
    // CCMP; a longer list sets the ciphers alone.
    if (n == 1)
        return PortSetOneCipher(port, Dot11U32(values, 0), false);
    uint32_t ids[6];
    for (ULONG i = 0; i < n; i++) {
        ULONG algorithm = Dot11U32(values, 4 * i);
        if (is_sta(port) && algorithm == DOT11_CIPHER_ALGO_CCX_CCMP)
            algorithm = DOT11_CIPHER_ALGO_CCMP;
        else if (is_sta(port) && algorithm == DOT11_CIPHER_ALGO_CCX_TKIP)
            algorithm = DOT11_CIPHER_ALGO_TKIP;
        ULONG cipher = 0;
        // The whole list is translated before the VAP is touched, so one unknown algorithm leaves
        // the old ciphers in force.
        if (PortDot11ToCipher(algorithm, &cipher) != NDIS_STATUS_SUCCESS)
            return NDIS_STATUS_INVALID_DATA;
        ids[i] = cipher;
    }
    return (NDIS_STATUS)wlan_set_mcast_ciphers(port->Vap, ids, n);
}

NDIS_STATUS PortSetUnicastCipherAlgorithm(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read)
{
    // Exactly one unicast cipher is accepted, so an empty list fails just as a longer one does.
    if (list->uNumOfEntries != 1) {
        *bytes_read = DOT11_LIST_HEAD;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *bytes_read = DOT11_LIST_HEAD + 4;
    const ULONG algorithm = Dot11U32(list, DOT11_LIST_HEAD);
    const NDIS_STATUS s = PortSetOneCipher(port, algorithm, true);
    // The management-frame protection the registry asks for comes with CCMP.
    if (ndis_630() && is_sta(port) && algorithm == DOT11_CIPHER_ALGO_CCMP && HwIsMfpSupported(port->Hw)) {
        const UCHAR* g2 = MpGetRegistryGroup(port->Adapter, 2);
        // A missing registry group counts as 0, which leaves protection as it is; only 1 (capable)
        // and 2 (required) are applied.
        const ULONG pmf = g2 ? MpRegU32(g2, kPmfStatusOffset) : 0;
        if (pmf == 1 || pmf == 2)
            PortApplyPmfMode(port, pmf);
    }
    // An AP port uses the same cipher for group traffic. The status returned is that of the
    // unicast call alone.
    if (is_ap(port))
        PortSetOneCipher(port, algorithm, false);
    return s;
}

NDIS_STATUS PortQueryUnicastCipher(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length)
{
    // The total is filled in before the length test, so a caller with a short buffer still learns
    // how many entries to make room for.
    list->uTotalNumOfEntries = 1;
    if (length < DOT11_LIST_HEAD + 4) {
        list->uNumOfEntries = 0;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    list->uNumOfEntries = 1;
    Dot11PutU32(list, DOT11_LIST_HEAD, PortGetCipherAlgorithm(port));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortQueryMulticastCiphers(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length)
{
    uint32_t ids[8];
    const int32_t n = wlan_get_mcast_ciphers(port->Vap, ids, 8);
    if (n < 0 || n > 8)
        return NDIS_STATUS_FAILURE;
    list->uTotalNumOfEntries = (ULONG)n;
    // The room needed is the header plus four bytes per cipher; three ciphers need 12 bytes after
    // the header. A short buffer gets no partial list.
    if (length < DOT11_LIST_HEAD + 4 * (ULONG)n) {
        list->uNumOfEntries = 0;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    list->uNumOfEntries = (ULONG)n;
    // No key length is looked up here, so a WEP group cipher is reported as plain WEP.
    for (int32_t i = 0; i < n; i++)
        Dot11PutU32(list, DOT11_LIST_HEAD + 4 * (ULONG)i, PortCipherToDot11(ids[i], 0));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortSetAuthAlgorithm(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read)
{
    if (list->uNumOfEntries != 1) {
        *bytes_read = DOT11_LIST_HEAD;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *bytes_read = DOT11_LIST_HEAD + 4;
    KEL_HW* hw = port->Hw;
    const bool adhoc = is_adhoc(port);
    const bool aes = HwIsAesCcmSupported(hw) != 0;
    // An ad hoc port is denied WPA, CCX and RSNA with 802.1X altogether, but may use RSNA with a
    // PSK if the chip has AES. Elsewhere either AES or TKIP support is enough for both.
    const bool rsn = !adhoc && (aes || HwIsTkipSupported(hw));
    const bool rsn_psk = aes || (HwIsTkipSupported(hw) && !adhoc);
    uint32_t mode = 0;
    ULONG akm = 0;
    bool ok = false;
    // Each case picks a mode, key-management bits and whether port and chip allow them. An
    // unlisted algorithm leaves ok false and is refused before anything is set.
    switch (Dot11U32(list, DOT11_LIST_HEAD)) {
    case DOT11_AUTH_ALGO_80211_OPEN: mode = IEEE80211_AUTH_OPEN, ok = true; break;
    case DOT11_AUTH_ALGO_80211_SHARED_KEY: mode = IEEE80211_AUTH_SHARED, ok = HwIsWepSupported(hw) && !adhoc; break;
    case DOT11_AUTH_ALGO_WPA: mode = IEEE80211_AUTH_WPA, akm = kAkm8021X, ok = rsn; break;
    case DOT11_AUTH_ALGO_WPA_PSK: mode = IEEE80211_AUTH_WPA, akm = kAkmPsk, ok = rsn; break;
    case DOT11_AUTH_ALGO_RSNA: mode = IEEE80211_AUTH_RSNA, akm = kAkm8021X, ok = rsn; break;
    case DOT11_AUTH_ALGO_RSNA_PSK: mode = IEEE80211_AUTH_RSNA, akm = kAkmPsk, ok = rsn_psk; break;
    case DOT11_AUTH_ALGO_CCX: mode = IEEE80211_AUTH_VENDOR, akm = kAkmVendor, ok = rsn; break;
    case DOT11_AUTH_ALGO_WAPI_PSK: mode = IEEE80211_AUTH_WAPI, akm = kAkmPsk, ok = HwIsWapiSupported(hw) && !adhoc; break;
    case DOT11_AUTH_ALGO_FT_8021X: mode = IEEE80211_AUTH_RSNA, akm = kAkmFt8021X, ok = ft_on(port) && rsn; break;
    case DOT11_AUTH_ALGO_FT_PSK: mode = IEEE80211_AUTH_RSNA, akm = kAkmFtPsk, ok = ft_on(port) && rsn_psk; break;
    default: break;
    }
    if (!ok)
        return NDIS_STATUS_INVALID_DATA;
    const NDIS_STATUS s = (NDIS_STATUS)wlan_set_authmodes(port->Vap, &mode, 1);
    // Adds the SHA-256 variant beside the plain suite: PSK goes from 0x2 to 0x22 and 802.1X from
    // 0x1 to 0x11. Fast transition and CCX bits stay as they are.
    if (ndis_630() && is_sta(port) && !adhoc && HwIsMfpSupported(hw)) {
        if (akm & kAkmPsk)
            akm |= kAkmPskSha256;
        if (akm & kAkm8021X)
            akm |= kAkmSha256;
    }
    // Written for open and shared-key modes too, where akm is 0, so suites from an earlier setting
    // do not linger.
    wlan_set_rsn_cipher_param(port->Vap, kRsnKeyMgmt, akm);
    return s;
}

NDIS_STATUS PortQueryAuthAlgorithm(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length)
{
    list->uTotalNumOfEntries = 1;
    if (length < DOT11_LIST_HEAD + 4) {
        list->uNumOfEntries = 0;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    list->uNumOfEntries = 1;
    Dot11PutU32(list, DOT11_LIST_HEAD, PortGetAuthAlgorithm(port));
    return NDIS_STATUS_SUCCESS;
}

/* ---- exclude unencrypted, exemptions, PMF ---------------------------------------------------------------- */

NDIS_STATUS PortSetExcludeUnencrypted(MP_PORT* port, BOOLEAN exclude)
{
    // Any non-zero BOOLEAN is stored as 1.
    wlan_vap_param_set(port->Vap, kVapParamExcludeUnencrypted, exclude ? 1 : 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortQueryExcludeUnencrypted(MP_PORT* port, PBOOLEAN exclude)
{
    *exclude = wlan_vap_param_get(port->Vap, kVapParamExcludeUnencrypted) ? TRUE : FALSE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortSetPrivacyExemptionList(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read)
{
    const ULONG n = list->uNumOfEntries;
    auto* work = n ? (ieee80211_privacy_exemption*)kdl_os_mem_alloc_tracked(
                         port->MiniportAdapterHandle, (uint32_t)(n * sizeof(ieee80211_privacy_exemption)), kTagKelM,
                         NormalPoolPriority, __FILE__, __LINE__, 0)
                   : nullptr;
    // An empty list needs no buffer: the protocol layer then gets a null pointer with count 0, and
    // that is not an allocation failure.
    if (n && !work)
        return NDIS_STATUS_RESOURCES;
    const auto* in = (const DOT11_PRIVACY_EXEMPTION*)((const UCHAR*)list + DOT11_LIST_HEAD);
    ULONG kept = 0;
    for (ULONG i = 0; i < n; i++) {
        const USHORT action = in[i].usExemptionActionType, type = in[i].usExemptionPacketType;
        // Entries with an action outside 1 to 2 or a packet type outside 1 to 3 are skipped
        // without failing the request.
        if ((action != 1 && action != 2) || type < 1 || type > 3)
            continue;
        UCHAR* b = work[kept].pe_bytes;
        std::memset(b, 0, IEEE80211_PRIVACY_EXEMPT_LEN);
        // Example: usEtherType 0x8E88 becomes 0x888E and is stored as bytes 8E 88. Action 2 is
        // stored as 1 and packet type 3 as 2, since the protocol layer counts both from 0.
        const USHORT ether = swap16(in[i].usEtherType);
        b[0] = (UCHAR)ether;
        b[1] = (UCHAR)(ether >> 8);
        b[4] = action == 1 ? 0 : 1;
        b[8] = (UCHAR)(type - 1);
        kept++;
    }
    NDIS_STATUS s = NDIS_STATUS_INVALID_LENGTH;
    // The limit applies to the entries kept, not to those received. The bytes reported as read
    // still cover the whole list, skipped entries included.
    if (kept <= IEEE80211_PRIVACY_EXEMPT_MAX) {
        s = (NDIS_STATUS)wlan_set_privacy_exemption_list(port->Vap, work, kept);
        *bytes_read = DOT11_LIST_HEAD + 6 * n;
    }
    if (work)
        kdl_os_mem_free_tracked(work);
    return s;
}

NDIS_STATUS PortQueryPrivacyExemptionList(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length, PULONG written,
                                          PULONG needed)
{
    auto* work = (ieee80211_privacy_exemption*)kdl_os_mem_alloc_tracked(
        port->MiniportAdapterHandle, IEEE80211_PRIVACY_EXEMPT_MAX * sizeof(ieee80211_privacy_exemption), kTagKelM,
        NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!work)
        return NDIS_STATUS_RESOURCES;
    uint32_t count = 0;
    wlan_get_privacy_exemption_list(port->Vap, work, &count, IEEE80211_PRIVACY_EXEMPT_MAX);
    // Caps the count at what the work buffer holds, since both the size and the copy loop depend
    // on it.
    if (count > IEEE80211_PRIVACY_EXEMPT_MAX)
        count = IEEE80211_PRIVACY_EXEMPT_MAX;
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    list->uTotalNumOfEntries = count;
    list->uNumOfEntries = 0;
    const ULONG size = DOT11_LIST_HEAD + 6 * count;
    // With no exemptions the header alone is a complete answer, so the length is not compared.
    if (count == 0) {
        *written = *needed = DOT11_LIST_HEAD;
    } else if (length < size) {
        *written = DOT11_LIST_HEAD;
        *needed = size;
        s = NDIS_STATUS_BUFFER_OVERFLOW;
    } else {
        auto* out = (DOT11_PRIVACY_EXEMPTION*)((UCHAR*)list + DOT11_LIST_HEAD);
        for (uint32_t i = 0; i < count; i++) {
            const UCHAR* b = work[i].pe_bytes;
            // Undoes the setter's conversion: bytes 8E 88 form 0x888E and are returned as 0x8E88.
            // A stored type above 1 is reported as 3.
            out[i].usEtherType = swap16((USHORT)(b[0] | b[1] << 8));
            out[i].usExemptionActionType = b[4] == 1 ? 2 : 1;
            out[i].usExemptionPacketType = b[8] == 0 ? 1 : b[8] == 1 ? 2 : 3;
        }
        list->uNumOfEntries = count;
        *written = *needed = size;
    }
    kdl_os_mem_free_tracked(work);
    return s;
}

NDIS_STATUS PortApplyPmfMode(MP_PORT* port, ULONG mode)
{
    if (!port->Vap)
        return kFailure;
    if (!is_sta(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    // The current bits are read first so that other RSN capabilities survive the change. Starting
    // from 0, mode 1 gives 0x80 and mode 2 gives 0xC0, because required protection also implies
    // capable. A mode above 2 changes no bit.
    USHORT caps = (USHORT)wlan_get_rsn_cipher_param(port->Vap, kRsnCaps);
    if (mode == 0)
        caps &= (USHORT)~(kRsnCapMfpCapable | kRsnCapMfpRequired);
    else if (mode == 1)
        caps |= kRsnCapMfpCapable;
    else if (mode == 2)
        caps |= kRsnCapMfpCapable | kRsnCapMfpRequired;
    // With CCX authentication the zero makes the block below be skipped, so none of its settings
    // is written.
    if (first_authmode(port) == IEEE80211_AUTH_VENDOR)
        caps = 0;
    if (caps) {
        wlan_set_rsn_cipher_param(port->Vap, kRsnCaps, caps);
        // A refusal here fails the call after the capability bits have already been stored.
        if (wlan_set_rsn_cipher_param(port->Vap, kRsnMgmtCipher, 128) != 0)
            return NDIS_STATUS_FAILURE;
        if (caps & kRsnCapMfpCapable)
            wlan_set_hal_bool(port->Vap, 1);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortSetPmfMode(MP_PORT* port, ULONG mode)
{
    // Where protection is not available the request succeeds without effect, whereas
    // PortApplyPmfMode itself answers NOT_SUPPORTED on a port that is not a station.
    if (!ndis_630() || !is_sta(port) || !HwIsMfpSupported(port->Hw))
        return NDIS_STATUS_SUCCESS;
    return PortApplyPmfMode(port, mode);
}

/* ---- desired SSID and BSSID lists ------------------------------------------------------------------------- */

NDIS_STATUS PortSetDesiredSsidList(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read)
{
    if (list->uNumOfEntries != 1)
        return NDIS_STATUS_INVALID_LENGTH;
    const auto* ssid = (const DOT11_SSID*)((const UCHAR*)list + DOT11_LIST_HEAD);
    // A zero-length SSID is the wildcard, which an AP cannot announce as its own name; the other
    // port types may set it.
    if ((port->PortType == MP_PORT_TYPE_AP || port->PortType == MP_PORT_TYPE_SECONDARY_AP) && ssid->uSSIDLength == 0)
        return NDIS_STATUS_INVALID_DATA;
    // Must come before the copy, because the length is supplied by the caller.
    if (ssid->uSSIDLength > sizeof ssid->ucSSID)
        return NDIS_STATUS_INVALID_DATA;
    wlan_ssid_entry e{};
    e.len = ssid->uSSIDLength;
    std::memcpy(e.ssid, ssid->ucSSID, e.len);
    const NDIS_STATUS s = (NDIS_STATUS)wlan_set_desired_ssidlist(port->Vap, 1, &e);
    // A station keeps its own copy once the protocol layer has accepted the SSID. The whole array
    // is copied, so DesiredSsidLength decides how many of its bytes count.
    if (s == NDIS_STATUS_SUCCESS && is_sta(port)) {
        StaOf(port)->Config.DesiredSsidLength = e.len;
        std::memcpy(StaOf(port)->Config.DesiredSsid, ssid->ucSSID, sizeof ssid->ucSSID);
    }
    *bytes_read = DOT11_LIST_HEAD + sizeof(DOT11_SSID);
    return s;
}

NDIS_STATUS PortQueryDesiredSsidList(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length)
{
    wlan_ssid_entry entries[20];
    const int n = wlan_get_desired_ssidlist_wrap(port->Vap, entries, 20);
    // A negative answer from the protocol layer is treated as an empty list.
    const ULONG count = n > 0 ? (ULONG)n : 0;
    list->uTotalNumOfEntries = count;
    list->uNumOfEntries = 0;
    // The caller gets the total and no entries, never part of the list.
    if (length < DOT11_LIST_HEAD + sizeof(DOT11_SSID) * count)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    auto* out = (DOT11_SSID*)((UCHAR*)list + DOT11_LIST_HEAD);
    for (ULONG i = 0; i < count; i++) {
        // Clears the full record so that the bytes after a short SSID do not carry old buffer
        // contents to the caller.
        std::memset(&out[i], 0, sizeof out[i]);
        const uint32_t len = entries[i].len > 32 ? 32 : entries[i].len;
        out[i].uSSIDLength = len;
        std::memcpy(out[i].ucSSID, entries[i].ssid, len);
    }
    list->uNumOfEntries = count;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortSetDesiredBssidList(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read)
{
    const ULONG n = list->uNumOfEntries;
    // The protocol layer takes a 16-bit count; without this test 0x10001 entries would be passed
    // on as 1.
    if (n > 0xFFFF)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    const auto* entries = (const uint8_t(*)[6])((const UCHAR*)list + DOT11_LIST_HEAD);
    if (wlan_aplist_set_desired_bssidlist(port->Vap, (uint16_t)n, entries) != 0)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    *bytes_read = DOT11_LIST_HEAD + 6 * n;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortQueryDesiredBssidList(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length)
{
    const ULONG count = wlan_aplist_get_desired_bssid_count(port->Vap);
    // The two highest values are not counts, so they are turned into a failure before the size is
    // computed.
    if (count >= 0xFFFFFFFE)
        return NDIS_STATUS_FAILURE;
    list->uTotalNumOfEntries = count;
    list->uNumOfEntries = 0;
    uint8_t entries[8][6];
    // The local array holds eight addresses, so a longer list is answered with its total alone,
    // however large the caller's buffer is.
    if (count > 8 || length < DOT11_LIST_HEAD + 6 * count)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    const ULONG got = wlan_aplist_get_desired_bssidlist(port->Vap, entries);
    // Takes the smaller of the two answers, so the copy stays within the size that was checked
    // against the caller's buffer.
    const ULONG copied = got < count ? got : count;
    std::memcpy((UCHAR*)list + DOT11_LIST_HEAD, entries, 6 * copied);
    list->uNumOfEntries = copied;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortSetMediaStreaming(MP_PORT* port, PUCHAR stored, UCHAR value)
{
    // Repeating the current value returns early and does not notify the protocol layer again.
    if (*stored == value)
        return NDIS_STATUS_SUCCESS;
    *stored = value;
    // The parameter is set before the notification, so the new value is in place when the state
    // change is handled.
    wlan_vap_param_set(port->Vap, kVapParamMediaStreaming, value);
    // The resource manager's answer is its own business (it may not run yet).
    wlan_mlme_media_stream_state_change(port->Vap);
    return NDIS_STATUS_SUCCESS;
}
