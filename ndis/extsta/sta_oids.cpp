// The station's configuration values the OID handlers and the association
// completion read: the desired BSS type and the algorithms of the
// association in NDIS numbering.
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_oids.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_main.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/radio/ieee80211_radio.h"

namespace {

constexpr ULONG kRsnMcastWepLength = 1, kRsnKeyMgmt = 3;
constexpr ULONG kAkmPsk = 0x2, kAkmPskSha256 = 0x20;

}  // namespace

// The type is normalised before the comparison, so asking for any while infrastructure is stored
// counts as no change and returns without pausing the adapter.
NDIS_STATUS Sta11SetDesiredBSSType(MP_PORT* port, ULONG bss_type)
{
    if (bss_type == STA_BSS_TYPE_ANY)
        bss_type = STA_BSS_TYPE_INFRASTRUCTURE;
    STA_CONFIG& c = StaOf(port)->Config;
    if (c.DesiredBssType == bss_type)
        return NDIS_STATUS_SUCCESS;
    c.DesiredBssType = bss_type;
    // Scans are stopped before the adapter mutex is taken and the adapter paused. The periodic
    // timer is started again at the end whatever StaApplyBssType answered, which also clears
    // STA_SCAN_STOPPED.
    StaStopScans(port, nullptr, TRUE);
    MP_ADAPTER* a = port->Adapter;
    MpAcquireAdapterMutex(a, "Sta11SetDesiredBSSType", __LINE__);
    MpInternalPause(a);
    const NDIS_STATUS status = StaApplyBssType(port, bss_type);
    MpInternalRestart(a);
    MpReleaseAdapterMutex(a, "Sta11SetDesiredBSSType", __LINE__);
    StaStartPeriodicScanTimer(port, 0);
    return status;
}

NDIS_STATUS Sta11QueryDesiredBssType(MP_PORT* port, PULONG bss_type)
{
    *bss_type = StaOf(port)->Config.DesiredBssType;
    return NDIS_STATUS_SUCCESS;
}

ULONG StaCipherToDot11(ULONG cipher, ULONG key_length)
{
    switch (cipher) {
    case IEEE80211_CIPHER_WEP: return key_length == 5 ? 1 : key_length == 13 ? 5 : 257;
    case IEEE80211_CIPHER_TKIP: return 2;
    case IEEE80211_CIPHER_AES_CCM: return 4;
    case IEEE80211_CIPHER_IGTK: return 6;
    default: return 0;
    }
}

ULONG StaGetAuthAlgorithm(MP_PORT* port)
{
    uint32_t modes[9];
    const int32_t n = wlan_get_authmodes(port->Vap, modes, 9);
    const ULONG akm = (ULONG)wlan_get_rsn_cipher_param(port->Vap, kRsnKeyMgmt);
    // Either PSK bit selects the pre-shared variant: with RSNA, akm 0x20 gives 7, while akm 0x1
    // gives 6.
    const bool psk = (akm & (kAkmPsk | kAkmPskSha256)) != 0;
    // Just the first mode decides. A failed or empty query switches on 0, so modes[0] is not read
    // uninitialised.
    switch (n > 0 ? modes[0] : 0) {
    case IEEE80211_AUTH_SHARED: return 2;
    case IEEE80211_AUTH_WPA: return psk ? 4 : 3;
    case IEEE80211_AUTH_RSNA: return psk ? 7 : 6;
    case IEEE80211_AUTH_VENDOR: return 0x80000001;
    default: return 1;
    }
}

ULONG StaGetUnicastCipher(MP_PORT* port)
{
    uint32_t ids[8];
    const int32_t n = wlan_get_ucast_ciphers(port->Vap, ids, 8);
    // Without this return a failed or empty query would translate an uninitialised ids[0];
    // otherwise the first cipher stands for the association.
    if (n <= 0)
        return 0;
    return StaCipherToDot11(ids[0], (ULONG)wlan_get_rsn_cipher_param(port->Vap, kRsnMcastWepLength));
}

ULONG StaGetMulticastCipher(MP_PORT* port)
{
    return StaCipherToDot11(wlan_get_bss_cipher_wrap(port->Vap),
                            (ULONG)wlan_get_rsn_cipher_param(port->Vap, kRsnMcastWepLength));
}

ULONG StaGetMgmtCipher(MP_PORT* port)
{
    // Both the hardware's support and the BSS's IGTK cipher are required; 6 is the value
    // StaCipherToDot11 gives for IGTK, and 0 means no management cipher.
    return HwIsMfpSupported(port->Hw) && wlan_get_bss_cipher2(port->Vap) == IEEE80211_CIPHER_IGTK ? 6 : 0;
}

ULONG StaGetAssocComebackTime(MP_PORT* port) { return wlan_get_assoc_comeback_time(port->Vap); }

// The value goes on the radio object, not into this port's STA_CONFIG, and success is returned for
// any value.
NDIS_STATUS Sta11SetPmfParam(MP_PORT* port, ULONG value)
{
    ((ieee80211_radio*)port->DeviceHandle)->ic_hwmfp_config = value;
    return NDIS_STATUS_SUCCESS;
}
