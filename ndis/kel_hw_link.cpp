// The hardware object's readers of the running link: the BSS node's rates
// and RSSI through the radio's node methods, and the link speed snapped to
// the nearest 802.11 rate of the node's PHY.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw_internal.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr uint8_t kChainCombined = 0xFF;
constexpr uint8_t kRssiBeaconAverage = 8;
constexpr uint16_t kHtCap40 = 0x2;
constexpr uint16_t kHtCapShortGi20 = 0x20;
constexpr uint16_t kHtCapShortGi40 = 0x40;

// Each table: the b/g rates and the rates of MCS 0-23 for one width and
// guard interval, ascending, without repeats (kbit/s).
const ULONG kLegacy[] = {1000, 2000, 5500, 6000, 9000, 11000, 12000, 18000, 24000, 36000, 48000, 54000};
// The search halves the table, so ascending order is required. The HT tables keep the b/g rates
// because an HT node may still run at a legacy rate: 54000 stands between 52000 and 58500 here.
const ULONG kHt20Long[] = {1000,  2000,  5500,  6000,   6500,   9000,   11000,  12000,  13000,
                           18000, 19500, 24000, 26000,  36000,  39000,  48000,  52000,  54000,
                           58500, 65000, 78000, 104000, 117000, 130000, 156000, 175500, 195000};
const ULONG kHt20Short[] = {1000,  2000,  5500,  6000,   7200,   9000,   11000,  12000,  14400,
                            18000, 21700, 24000, 28900,  36000,  43300,  48000,  54000,  57800,
                            65000, 72200, 86700, 115600, 130000, 144400, 173300, 195000, 216700};
const ULONG kHt40Long[] = {1000,  2000,  5500,   6000,   9000,   11000,  12000,  13500,  18000,
                           24000, 27000, 36000,  40500,  48000,  54000,  81000,  108000, 121500,
                           135000, 162000, 216000, 243000, 270000, 324000, 364500, 405000};
const ULONG kHt40Short[] = {1000,  2000,   5500,   6000,   9000,   11000,  12000,  15000,  18000,
                            24000, 30000,  36000,  45000,  48000,  54000,  60000,  90000,  120000,
                            135000, 150000, 180000, 240000, 270000, 300000, 360000, 405000, 450000};

template <size_t N>
constexpr ULONG count_of(const ULONG (&)[N])
{
    return (ULONG)N;
}

// Returns the node with a reference taken, or null for a null vap. Whoever gets a non-null node
// has to drop that reference with ieee80211_node_unref after the last use.
ieee80211_node* bss_node(ieee80211_vap* vap) { return vap ? ieee80211_vap_get_bss_node_ref(vap) : nullptr; }

uint32_t node_rate(ieee80211_vap* vap, uint8_t kind)
{
    ieee80211_node* ni = bss_node(vap);
    if (!ni)
        return 0;
    ieee80211_radio* ic = ni->ni_ic;
    // The radio's method runs while the reference is still held, and the rate is kept in a local
    // so the node can be released before returning. A missing method gives 0, the same answer as
    // no node.
    const uint32_t rate = ic && ic->ic_get_node_rate_by_type ? ic->ic_get_node_rate_by_type(ni, kind) : 0;
    ieee80211_node_unref(ni);
    return rate;
}

// The node's RSSI of the selector, combined over the chains; none: -1.
int8_t node_rssi(ieee80211_node* ni, uint8_t selector)
{
    ieee80211_radio* ic = ni ? ni->ni_ic : nullptr;
    return ic && ic->ic_get_noderssi ? ic->ic_get_noderssi(ni, kChainCombined, selector) : (int8_t)-1;
}

}  // namespace

// Binary search over an ascending table; n must be 1 to 256, since the indexes are UCHAR. lo and
// hi close in until they are neighbours and hi is returned, so a rate between two entries takes
// the upper one. For 40000 in kLegacy, mid runs 5, 8, 9 and 10, hi ends at 10 and the entry is
// 48000.
UCHAR HwFindRateIndex(ULONG n, const ULONG* table, ULONG rate)
{
    UCHAR lo = 0;
    UCHAR hi = (UCHAR)(n - 1);
    while (lo < hi && lo != hi - 1) {
        const UCHAR mid = (UCHAR)((lo + hi) / 2);
        if (table[mid] < rate) {
            lo = mid;
        } else if (table[mid] > rate) {
            hi = mid;
        } else {
            hi = mid;
            break;
        }
    }
    return hi;
}

// Width is tested first, then the short guard interval bit of that same width: htcap 0x42 picks
// kHt40Short, where 280000 becomes 300000, while 0x22 picks kHt40Long because 0x20 counts only at
// 20 MHz. Without ht the capability bits are ignored.
ULONG HwSnapLinkSpeed(BOOLEAN ht, USHORT htcap, ULONG rate)
{
    const ULONG* table = kLegacy;
    ULONG n = count_of(kLegacy);
    if (ht && (htcap & kHtCap40)) {
        table = (htcap & kHtCapShortGi40) ? kHt40Short : kHt40Long;
        n = (htcap & kHtCapShortGi40) ? count_of(kHt40Short) : count_of(kHt40Long);
    } else if (ht) {
        table = (htcap & kHtCapShortGi20) ? kHt20Short : kHt20Long;
        n = (htcap & kHtCapShortGi20) ? count_of(kHt20Short) : count_of(kHt20Long);
    }
    UCHAR i = HwFindRateIndex(n, table, rate);
    if (i >= n)
        i = (UCHAR)(n - 1);
    return table[i];
}

ULONG HwGetNodeTxRateKbps(ieee80211_vap* vap)
{
    ieee80211_node* ni = bss_node(vap);
    if (!ni)
        return 0;
    // A snapshot of what the snap reads, so the node may change meanwhile.
    const uint32_t flags = ni->ni_flags;
    const uint16_t htcap = ni->ni_htcap;
    ieee80211_radio* ic = ni->ni_ic;
    const uint32_t average = ic && ic->ic_get_node_rate_by_type ? ic->ic_get_node_rate_by_type(ni, 0) : 0;
    ieee80211_node_unref(ni);
    // vap is dereferenced only here, where a non-null ni has already shown that it is not null.
    // With snapping off the average goes out unchanged.
    if (!vap->iv_link_speed_snap)
        return average;
    return HwSnapLinkSpeed((flags & IEEE80211_NODE_HT) ? TRUE : FALSE, htcap, average);
}

ULONG HwGetNodeTxRate(ieee80211_vap* vap) { return node_rate(vap, 2); }
ULONG HwGetNodeRxRate(ieee80211_vap* vap) { return node_rate(vap, 3); }
ULONG HwGetNodeAvgRxRate(ieee80211_vap* vap) { return node_rate(vap, 1); }

LONG HwGetNodeRssi(ieee80211_vap* vap)
{
    ieee80211_node* ni = bss_node(vap);
    if (!ni)
        return HW_NODE_RSSI_NONE;
    const int8_t rssi = node_rssi(ni, kRssiBeaconAverage);
    ieee80211_node_unref(ni);
    return rssi == -1 ? HW_NODE_RSSI_NONE : (LONG)rssi;
}

LONG HwGetNodeRssiKind1(ieee80211_node* node)
{
    // The node passed in only leads to its vap; the RSSI is read from that vap's BSS node, which
    // may be another node.
    ieee80211_node* ni = node ? bss_node(node->ni_vap) : nullptr;
    if (!ni)
        return HW_NODE_RSSI_NONE;
    const int8_t rssi = node_rssi(ni, 1);
    ieee80211_node_unref(ni);
    return rssi == -1 ? HW_NODE_RSSI_NONE : (LONG)rssi;
}

LONG HwGetNodeRssiKind2(ieee80211_vap* vap)
{
    ieee80211_node* ni = bss_node(vap);
    // Here no node and no reading both come back as -1, not as HW_NODE_RSSI_NONE as in the two
    // readers above.
    if (!ni)
        return -1;
    const int8_t rssi = node_rssi(ni, 2);
    ieee80211_node_unref(ni);
    return rssi;
}

void HwGetBssChainRssi(ieee80211_vap* vap, LONG results[7])
{
    int8_t info[8];
    // Zeroed first so that without a BSS node the caller gets seven zeros instead of stack
    // contents.
    std::memset(info, 0, sizeof info);
    ieee80211_node* ni = bss_node(vap);
    if (ni) {
        wlan_node_get_rssi(ni, info, 2);
        ieee80211_node_unref(ni);
    }
    // info[1] is left out: results[0] is info[0], and results[1] to results[6] are info[2] to
    // info[7].
    results[0] = info[0];
    for (int i = 0; i < 6; i++)
        results[1 + i] = info[2 + i];
}
