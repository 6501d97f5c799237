// Rate set-up: the radio's rate sets from the device's rate tables, the rate
// flags of a node, of a vap's BSS node and its stations, and the STBC and
// LDPC bits of the radio's HT capability.
#include "hal/kel_hal_txtime.h"
#include "umac/adapter/kel_adapter_internal.h"

// Fills the radio's rate sets from device tables and condenses HT capability, channel width and
// chain count into the flag word that rate control works from. Both flag paths, for a single node
// and for a vap, share the same helpers and end in assoc_setup, which stores the word on the node
// and passes it to the device layer. The vap path refreshes its stations through the node path
// before it works out the BSS node's own word. The STBC and LDPC calls edit ic_htcap, whose LDPC
// bit the transmit path reads for each data frame.
#define RATE_PRINT(ic, ...) IEEE80211_IC_DPRINTF((ic), IEEE80211_MSG_RATE, __VA_ARGS__)

/* rate flags handed to rate_node_assoc_setup */
constexpr uint32_t KEL_RF_2CHAINS = 0x1;
constexpr uint32_t KEL_RF_40MHZ = 0x2;
constexpr uint32_t KEL_RF_SGI = 0x4;
constexpr uint32_t KEL_RF_HT = 0x8;
constexpr uint32_t KEL_RF_WEPTKIP = 0x100;
constexpr uint32_t KEL_RF_3CHAINS = 0x200;
constexpr uint32_t KEL_RF_UAPSD = 0x400;
// The two-bit STBC field lands in bits 6 and 7, so even its largest value, 3, gives 0xC0 and stays
// clear of KEL_RF_HT below and KEL_RF_WEPTKIP above.
constexpr uint32_t KEL_RF_RXSTBC_SHIFT = 6;

constexpr uint32_t NODE_UAPSD = 0x40;   // ni_flags: the peer announced U-APSD

void kel_net80211_rate_setup(void* upper, uint32_t mode, uint32_t kind, const kel_hal_rate_table* rt)
{
    ieee80211_radio* ic = static_cast<ieee80211_radio*>(upper);
    // An index beyond the table becomes IEEE80211_MODE_MAX, so the one test below rejects both
    // unknown device modes and table entries without a protocol mode.
    uint32_t phymode = mode < KEL_NUM_DEVICE_MODES ? kel_devmode_to_phymode[mode] : IEEE80211_MODE_MAX;
    if (phymode >= IEEE80211_MODE_MAX) {
        RATE_PRINT(ic, "%s: unsupported mode %u\n", __func__, mode);
        return;
    }
    // The clamped count bounds both copy loops. Entries past the limit are dropped from the end of
    // the table, whether legacy or HT.
    uint32_t n = rt->rate_count;
    if (n > IEEE80211_RATE_MAXSIZE) {
        RATE_PRINT(ic, "%s: rate table too small (%u > %u)\n", __func__, n, IEEE80211_RATE_MAXSIZE);
        n = IEEE80211_RATE_MAXSIZE;
    }
    ieee80211_rate_set* rs;
    // Full rates have a set per protocol mode, but the half and quarter sets exist once per radio,
    // so the latest call replaces what an earlier mode left there.
    switch (kind) {
    case 0: rs = &ic->ic_sup_rates[phymode]; break;
    case 1: rs = &ic->ic_sup_half_rates; break;
    case 2: rs = &ic->ic_sup_quarter_rates; break;
    default:
        RATE_PRINT(ic, "%s: unknown rate type%u\n", __func__, kind);
        return;
    }
    // j moves only when a rate is stored, which keeps the set dense: 12 legacy entries mixed with
    // 16 HT ones give rs_nrates 12 here and 16 in the HT set below.
    uint32_t j = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (rt->info[i].phy != KH_PHY_HT)
            rs->rs_rates[j++] = rt->info[i].dot11_rate;
    }
    rs->rs_nrates = (uint8_t)j;

    // Relies on the HT modes being contiguous in the enum from 11NA_HT20 to 11NG_HT40MINUS.
    if (phymode >= IEEE80211_MODE_11NA_HT20 && phymode <= IEEE80211_MODE_11NG_HT40MINUS) {
        ieee80211_rate_set* hrs = &ic->ic_sup_ht_rates[phymode];
        uint32_t k = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (rt->info[i].phy == KH_PHY_HT)
                hrs->rs_rates[k++] = rt->info[i].dot11_rate;
        }
        hrs->rs_nrates = (uint8_t)k;
    }
}

static uint32_t chains_of_mask(ieee80211_radio* ic, uint32_t mask)
{
    // Counts the set bits of a three-chain mask, so 5 (binary 101) gives 2. Any other mask, zero
    // included, gives 0, and then no multi-chain flag can be set.
    switch (mask) {
    case 1: case 2: case 4: return 1;
    case 3: case 5: case 6: return 2;
    case 7: return 3;
    default:
        RATE_PRINT(ic, "%s: invalid chainmask\n", __func__);
        return 0;
    }
}

// Returns just the chain flags. Each needs a device capability, enough local chains and enough
// streams at the peer; callers add HT, width and guard interval themselves.
uint32_t kel_net80211_node_ht_flags(kel_net80211_radio* kr, ieee80211_node* ni, ieee80211_vap* vap)
{
    uint32_t chains = chains_of_mask(&kr->radio, kel_dev_cap(kr, 25));
    // Under WAPI a separate capability caps the chain count: with three chains and a limit of 2,
    // the three-chain flag is lost but the two-chain flag can still be set.
    if (vap && (vap->iv_state_flags & IEEE80211_VAP_WAPI)) {
        uint32_t limit = kel_dev_cap(kr, 36);
        if (chains > limit)
            chains = limit;
    }
    uint32_t flags = 0;
    // The two tests are independent, so a three-stream peer on a three-chain device with both
    // capabilities gets 0x201.
    if (kel_dev_cap(kr, 31) && chains == 3 && ni->ni_streams == 3)
        flags |= KEL_RF_3CHAINS;
    if (kel_dev_cap(kr, 30) && chains > 1 && ni->ni_streams > 1)
        flags |= KEL_RF_2CHAINS;
    // Bits 2 and 3 of the HT capability hold the SM power save mode. Values 1 and 3 lose the chain
    // flags only while the vap has IEEE80211_VAP_SMPS set; 2 keeps them.
    switch ((ni->ni_htcap >> 2) & 0x3) {
    case 0:   // static SM power save: one chain
        flags = 0;
        break;
    case 1:
    case 3:
        if (vap && (vap->iv_state_flags & IEEE80211_VAP_SMPS))
            flags = 0;
        break;
    default:
        break;
    }
    return flags;
}

/* Short guard interval of the width in use, and the receive STBC field. */
static uint32_t sgi_stbc_flags(const ieee80211_node* ni, uint32_t width)
{
    uint32_t flags = 0;
    // The peer announces short guard interval separately for 40 MHz (0x40) and 20 MHz (0x20), so
    // the bit must match the current width.
    if ((width == 1 && (ni->ni_htcap & 0x40)) || (width == 0 && (ni->ni_htcap & 0x20)))
        flags |= KEL_RF_SGI;
    flags |= ((ni->ni_htcap >> 8) & 0x3) << KEL_RF_RXSTBC_SHIFT;
    return flags;
}

// Without a width callback the result is 0, which the callers treat as 20 MHz.
static uint32_t cwm_width(ieee80211_radio* ic) { return ic->ic_cwm_get_width ? (uint32_t)ic->ic_cwm_get_width(ic) : 0; }

static void assoc_setup(kel_net80211_radio* kr, ieee80211_node* ni, uint32_t arg, uint32_t flags)
{
    kel_node* an = kel_an_of(ni);
    if (an)
        an->an_rate_flags = (uint16_t)flags;
    KEL_DEV_CALL(kr, rate_node_assoc_setup, 0u, an, arg, flags, &ni->ni_rates, &ni->ni_htrates);
}

void kel_net80211_node_rate_flags(void* upper, void* upper_node, uint32_t arg)
{
    kel_net80211_radio* kr = static_cast<kel_net80211_radio*>(upper);
    ieee80211_radio* ic = &kr->radio;
    ieee80211_node* ni = static_cast<ieee80211_node*>(upper_node);
    uint32_t width = cwm_width(ic);
    uint32_t flags = 0;

    if (ni->ni_flags & IEEE80211_NODE_HT) {
        flags = KEL_RF_HT;
        // 40 MHz needs both the peer's width and the radio's current width to be 1.
        if (ni->ni_chwidth == 1 && width == 1)
            flags |= KEL_RF_40MHZ;
        flags |= sgi_stbc_flags(ni, width);
        flags |= kel_net80211_node_ht_flags(kr, ni, ni->ni_vap);
    }
    if (ni->ni_flags & IEEE80211_NODE_WEPTKIP) {
        flags |= KEL_RF_WEPTKIP;
        // Without the radio feature, a WEP or TKIP node is marked NOHT and loses the HT flag,
        // while the width, guard interval and chain bits gathered above stay in the word.
        if (!(ic->ic_feature_flags & IEEE80211_FEAT_HT_WEP_TKIP)) {
            ni->ni_flags |= IEEE80211_NODE_NOHT;
            flags &= ~KEL_RF_HT;
        } else if ((ni->ni_flags & IEEE80211_NODE_WEPTKIPAGGR) && (ic->ic_cryptocaps & 0x2)) {
            KEL_DEV_CALL_VOID(kr, set_weptkip_rxdelim, kel_an_of(ni), ni->ni_maker_rxdelim);
        } else {
            ni->ni_flags |= IEEE80211_NODE_NOHT;
        }
    }
    if (ni->ni_flags & NODE_UAPSD)
        flags |= KEL_RF_UAPSD;
    assoc_setup(kr, ni, arg, flags);
}

// Carries two values through the node walk's single pointer. It lives on the stack of
// kel_net80211_vap_rate_update, so it is valid only during that walk.
struct vap_nodes_arg {
    kel_net80211_radio* kr;
    ieee80211_node* bss;
};

// The vap rate update's per-node step: every node of the vap but its BSS node
// takes its rate-control flags again.
static void kel_net80211_node_rate_update_cb(void* arg, ieee80211_node* ni)
{
    auto* a = static_cast<vap_nodes_arg*>(arg);
    // The BSS node is skipped because the vap update builds its flags by other rules and sets it
    // up itself.
    if (ni != a->bss)
        kel_net80211_node_rate_flags(a->kr, ni, 1);
}

void kel_net80211_vap_rate_update(void* upper, void* upper_vap, uint32_t flag)
{
    (void)flag;
    kel_net80211_radio* kr = static_cast<kel_net80211_radio*>(upper);
    ieee80211_vap* vap = static_cast<ieee80211_vap*>(upper_vap);
    uint32_t width = cwm_width(&kr->radio);
    if (!vap)
        return;
    ieee80211_node* bss = vap->iv_bss;
    uint32_t flags = 0;

    if (vap->iv_opmode == IEEE80211_M_STA) {
        if (bss && (bss->ni_flags & IEEE80211_NODE_HT))
            flags = KEL_RF_HT | kel_net80211_node_ht_flags(kr, bss, vap);
        if (bss && bss->ni_chwidth == 1 && width == 1)
            flags |= KEL_RF_40MHZ;
    } else {
        vap_nodes_arg a{kr, bss};
        ieee80211_vap_for_each_node(vap, kel_net80211_node_rate_update_cb, &a);
        const ieee80211_chan* c = vap->iv_bsschan;
        // IEEE80211_CHAN_ANYC is a marker, not a channel to read from, so it is ruled out before
        // ic_flags is touched. Like a null channel, it yields no HT flags.
        uint32_t cflags = (c && c != IEEE80211_CHAN_ANYC) ? c->ic_flags : 0;
        if (cflags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) {
            flags = KEL_RF_HT;
            // The BSS node's chain flags follow device capability alone; no peer's stream count or
            // power save mode is consulted, unlike in the station branch.
            if (kel_dev_cap(kr, 31))
                flags |= KEL_RF_3CHAINS;
            if (kel_dev_cap(kr, 30))
                flags |= KEL_RF_2CHAINS;
            if (width == 1 && (cflags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)))
                flags |= KEL_RF_40MHZ;
        }
    }
    if (!bss)
        return;
    flags |= sgi_stbc_flags(bss, width);
    if (bss->ni_flags & IEEE80211_NODE_WEPTKIP)
        flags |= KEL_RF_WEPTKIP;
    if (bss->ni_flags & NODE_UAPSD)
        flags |= KEL_RF_UAPSD;
    assoc_setup(kr, bss, 1, flags);
}

/* A hardware-layer capability: 1 with its value when supported. */
static bool hal_cap(kel_net80211_radio* kr, uint32_t id, uint32_t* value)
{
    kel_hal* kh = kr->dev ? kr->dev->sc_hal : nullptr;
    uint32_t v = 0;
    // A missing device, hardware layer or callback counts as unsupported, and *value is then left
    // as the caller set it.
    if (!kh || !kh->kh_get_capability || kh->kh_get_capability(kh, id, 0, &v) != KH_CAP_YES)
        return false;
    if (value)
        *value = v;
    return true;
}

void kel_net80211_stbc_change(void* upper, uint32_t enable, uint8_t tx)
{
    kel_net80211_radio* kr = static_cast<kel_net80211_radio*>(upper);
    uint16_t bits;
    if (tx) {
        bits = 0x80;
    } else {
        uint32_t v = 0;
        // Keeps the low two bits of the capability value, placed in bits 8 and 9: 1 gives 0x100
        // and 2 gives 0x200. Without support bits is 0 and ic_htcap stays unchanged either way.
        bits = hal_cap(kr, 58, &v) ? (uint16_t)((v << 8) & 0x300) : 0;
    }
    if (enable)
        kr->radio.ic_htcap |= bits;
    else
        kr->radio.ic_htcap &= (uint16_t)~bits;
}

void kel_net80211_ldpc_change(void* upper, uint32_t enable)
{
    kel_net80211_radio* kr = static_cast<kel_net80211_radio*>(upper);
    // Enabling on a device without the capability takes the else branch, so it clears the bit
    // rather than leaving an earlier setting.
    if (enable && hal_cap(kr, 99, nullptr))
        kr->radio.ic_htcap |= 0x1;
    else
        kr->radio.ic_htcap &= (uint16_t)~0x1;
}
