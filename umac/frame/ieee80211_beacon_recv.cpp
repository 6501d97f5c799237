// The receive entry of beacons and probe responses: the scan table first,
// the scanner told whether the frame came from the vap's own BSS, then the
// processing of the vap's operating mode (ad hoc here, the others in their
// own units).
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr uint16_t kCapIbss = 0x0002;
constexpr uint16_t kCapSpectrumMgmt = 0x0100;
constexpr uint32_t kSubtypeBeacon = 0x80;

// Folds from byte 7 down to byte 0, so byte 0 ends in the low bits: 01 02 followed by six zeros
// gives 0x0201. Reading bytewise makes the result independent of the host's byte order and of the
// alignment of p.
uint64_t le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

struct ieee80211_scan_entry* ieee80211_scan_entry_update_from_frame(struct ieee80211_node* ni, struct wbuf* wbuf,
                                                                    const uint8_t* hdr, uint32_t subtype,
                                                                    struct ieee80211_rx_status* rs)
{
    wlan_if_t vap = ni->ni_vap;
    // The table gets the whole frame from its header on. A missing receive status counts as rssi
    // 0.
    ieee80211_scan_entry* se = ieee80211_scan_table_update(vap, hdr, wbuf->pktlen, subtype, rs ? rs->rs_rssi : 0);
    if (se && vap->iv_ic->ic_scanner)
        ieee80211_scan_receive_beacon(vap->iv_ic->ic_scanner,
                                      ieee80211_addr_eq(ieee80211_scan_entry_bssid(se), ni->ni_bssid) ? 1 : 0);
    return se;
}

int ieee80211_recv_beacon(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                          struct ieee80211_rx_status* rs)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_scan_entry* se = ieee80211_scan_entry_update_from_frame(ni, wbuf, wbuf->data, subtype, rs);
    // Without a scan entry there is nothing for the mode handlers to read, so the frame ends here.
    // The return value is 0 on this path too.
    if (!se)
        return 0;
    uint8_t len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &len);
    // Without an SSID len keeps its initial 0: the recorded length is then 0 and the old bytes
    // stay behind it.
    vap->iv_mgmt_rx.last_ssid_len = len;
    if (ssid)
        memcpy(vap->iv_mgmt_rx.last_ssid, ssid, len);
    // In any other mode the frame has only fed the scan table, the scanner and the SSID record.
    switch (vap->iv_opmode) {
    case IEEE80211_M_IBSS: ieee80211_recv_beacon_ibss(ni, wbuf, subtype, rs, se); break;
    case IEEE80211_M_STA: ieee80211_recv_beacon_sta(ni, wbuf, subtype, rs, se); break;
    case IEEE80211_M_HOSTAP: ieee80211_recv_beacon_ap(ni, wbuf, subtype, rs, se); break;
    case IEEE80211_M_BTAMP: ieee80211_recv_beacon_btamp(ni, wbuf, subtype, rs, se); break;
    default: break;
    }
    return 0;
}

void ieee80211_recv_beacon_ibss(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                                struct ieee80211_rx_status* rs, struct ieee80211_scan_entry* se)
{
    if (!(ieee80211_scan_entry_capinfo(se) & kCapIbss))
        return;
    wlan_if_t vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    const uint64_t tsf = le64(ieee80211_scan_entry_tsf(se));
    const uint8_t* hdr = wbuf->data;
    // Address 3 follows frame control (2), duration (2) and two 6-byte addresses, hence offset 16.
    const uint8_t* a3 = hdr + 16;
    ieee80211_node* peer_ref = nullptr;
    const uint8_t* quiet = nullptr;

    // A sender with a node of its own is refreshed whatever the frame's subtype or BSSID.
    if (ni != vap->iv_bss) {
        ni->ni_tstamp = tsf;
        ni->ni_last_seen = os_get_timestamp_ms();
        ni->ni_inact = ni->ni_inact_reload;
    }
    const bool ready = ieee80211_vap_is_ready(vap) != 0;
    if (subtype == kSubtypeBeacon && ready && vap->iv_bss && ieee80211_addr_eq(a3, vap->iv_bss->ni_bssid)) {
        // The vap's BSS node stands in for a sender without its own node. One is obtained from the
        // entry and replaces ni for the rest of the function; its reference is dropped at the very
        // end.
        if (ni == vap->iv_bss) {
            peer_ref = ieee80211_ibss_node_from_entry(ni, se);
            if (!peer_ref)
                return;
            peer_ref->ni_tstamp = tsf;
            ni = peer_ref;
        }
        ni->ni_rssi = rs ? (uint8_t)rs->rs_rssi : 0;
        vap->iv_bss->ni_tstamp = tsf;
        vap->iv_last_bss_rx = os_get_timestamp_ms();
        if (ic->ic_beacon_rx_notify)
            ic->ic_beacon_rx_notify(ni);
        // The quiet element counts only when the sender sets spectrum management and announces no
        // channel switch. It is only remembered here and applied after merge and join.
        if ((ieee80211_scan_entry_capinfo(se) & kCapSpectrumMgmt) && !ieee80211_scan_entry_csa_ie(se) &&
            !ieee80211_scan_entry_extcsa_ie(se))
            quiet = ieee80211_scan_entry_quiet_ie(se);
    }
    bool merged = false;
    // The merge is tried only for a BSS whose clock is not behind the local receive stamp: tsf
    // 5000 against 4000 qualifies, 3000 does not. The order of the tests keeps rs from being read
    // when null.
    if (ready && rs && tsf >= rs->rs_tstamp && ieee80211_ibss_merge(ni, se)) {
        merged = true;
        ieee80211_mlme_adhoc_merge_start(ni);
    }
    // Compared only after the merge attempt, and against the peer node's BSSID if ni was replaced
    // above. The join notices fall between merge start and merge completion.
    if (ieee80211_addr_eq(a3, ni->ni_bssid)) {
        ieee80211_mlme_adhoc_join_indication(ni, wbuf);
        ieee80211_mlme_join_complete_adhoc(ni);
    }
    if (merged)
        ieee80211_mlme_adhoc_merge_completion(ni);
    if (quiet && ic->ic_set_quiet_ie)
        ic->ic_set_quiet_ie(ni, quiet);
    // Must stay behind the last use of ni, which may be this very node.
    if (peer_ref)
        ieee80211_node_unref(peer_ref);
}
