// Finding the group owner for the client's connection protocol: whether the
// join parameters can start a search and which frequency they give, the
// owner in the scan tables, the frames that show it ready, the pauses
// between scans, the channels scanned, and the channel services of the
// Wi-Fi Direct ports.
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap_param.h"

// A null vap prints nothing. The vap argument is evaluated more than once, so it must have no side
// effects; the loop wrapper lets the macro stand as a single statement after an if.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)
#define P2P_IC_DPRINTF(ic, ...)                           \
    do {                                                  \
        if (ieee80211_ic_msg_on((ic), IEEE80211_MSG_P2P)) \
            ieee80211_ic_print((ic), __VA_ARGS__);        \
    } while (0)

#define MAC_FMT "%x:%x:%x:%x:%x:%x"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

/* Waits of the find-device search around the owner's configuration time. */
#define FIND_GO_EARLY_MS 500
// Counted from the owner's configuration time, like the early margin; once it has passed the
// search gets -1 instead of a wait.
#define FIND_GO_LATE_MS 3000
#define FIND_GO_SHORT_WAIT_MS 100
#define FIND_GO_LONG_WAIT_MS 500
/* Waits between the scans of a known or lost owner, by scans done. */
#define GO_FOUND_BURST_SCANS 4
#define GO_FOUND_SLOW_FROM 15
#define GO_FOUND_SHORT_WAIT_MS 300
#define GO_FOUND_LONG_WAIT_MS 600
#define PARTIAL_SCAN_WAIT_MS 100

char* p2p_copy_string(char* dest, const uint8_t* src, uint32_t len)
{
    // Writes len + 1 bytes, as SSIDs carry no terminator. The caller must provide the extra byte:
    // a 32 byte name needs a buffer of 33.
    memcpy(dest, src, len);
    dest[len] = '\0';
    return dest;
}

static int ssid_equals(const uint8_t* ssid, uint32_t len, const struct wlan_ssid_entry* want)
{
    // A null SSID matches nothing. The stored length is checked against its array first, so a bad
    // length cannot lead the comparison past the end.
    return ssid && want->len <= sizeof(want->ssid) && len == want->len && memcmp(ssid, want->ssid, len) == 0;
}

static uint32_t p2p_info_freq(const struct ieee80211_scan_p2p_info* info)
{
    // 0 stands for no known channel, and callers treat it as not found.
    return info->chan ? info->chan->ic_freq : 0;
}

// Returns 1 when a search can start and 0 when no SSID has been set. An unknown or unconvertible
// channel is no failure: the frequency stays 0, and proc_event_rx_mgmt fills it in from the scan
// table when the owner is heard.
int check_and_setup_join_params(struct ieee80211_p2p_prot_client* m)
{
    struct wlan_ssid_entry* ssid = nullptr;
    const int rc = wlan_get_desired_ssid(m->vap, 0, &ssid);
    /* Entry 0 is handed out even from an empty list: the count says whether
       there is one. */
    if (rc != 0 || !ssid || m->vap->iv_des_nssid == 0) {
        P2P_DPRINTF(m->vap, "%s: Invalid desired SSID. retval=0x%x.\n", __func__, rc);
        return 0;
    }
    const struct p2p_client_join_param* jp = &m->join_param;
    if (jp->chan != 0) {
        const int freq = wlan_p2p_channel_to_freq(jp->country, jp->op_class, jp->chan);
        if (freq == -1) {
            P2P_DPRINTF(m->vap, "%s: Unable to convert GO frequency. op_class=%d, chan_number=%d\n", __func__,
                        jp->op_class, jp->chan);
            // Stored as 0 rather than -1, because the field is unsigned and other code tests it
            // against 0 for unknown.
            m->scan_ctx.find_dev_chan = 0;
        } else {
            m->scan_ctx.find_dev_chan = (uint32_t)freq;
        }
    } else {
        P2P_DPRINTF(m->vap, "%s: Unknown GO frequency. op_class=%d, chan_number=%d\n", __func__, jp->op_class,
                    jp->chan);
        m->scan_ctx.find_dev_chan = 0;
    }
    // A pointer into m and not a copy, so later changes to the group's SSID are seen by the scan,
    // and the context must not outlive m.
    m->scan_ctx.scan_ssid = &m->group_id.ssid;
    return 1;
}

/* ---- the owner in the scan tables ---- */

struct p2p_cli_search {
    // Carries the search through two nested walks, over the vaps and over each one's scan table.
    // ssid, info and dev_addr belong to the caller and must stay valid until both walks are done.
    struct ieee80211_p2p_prot_client* m;
    // Once set, it holds a reference on the entry, which p2p_prot_client_find_go_op_chan gives
    // back.
    struct ieee80211_scan_entry* found;
    const struct wlan_ssid_entry* ssid;
    struct ieee80211_scan_p2p_info* info;
    const uint8_t* dev_addr;
};

// Accepts a P2P entry whose MAC address equals dev_addr, whose SSID is the wanted one and whose
// age is within the cache limit. Returns 0 for an entry passed over and 1 for the match.
static int p2p_cli_find_peer(void* arg, struct ieee80211_scan_entry* se)
{
    auto* s = (struct p2p_cli_search*)arg;
    struct ieee80211_scan_p2p_info info;
    memset(&info, 0, sizeof(info));
    if (ieee80211_scan_entry_p2p_info(se, &info) != 0 || !info.is_p2p)
        return 0;
    const uint8_t* mac = ieee80211_scan_entry_macaddr(se);
    const int addr_match = memcmp(mac, s->dev_addr, IEEE80211_ADDR_LEN) == 0;
    // An old entry may name a channel the owner has since left, so it is passed over even if
    // address and SSID fit.
    if (ieee80211_scan_entry_age(se) > P2P_CLIENT_CACHE_MAX_AGE_MS) {
        P2P_DPRINTF(s->m->vap, "%s:Entry Expire skip it, GO entry=%p entry_mac =" MAC_FMT " \n", __func__,
                    (void*)se, MAC_ARGS(mac));
        return 0;
    }
    uint8_t len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &len);
    if (!addr_match || !ssid_equals(ssid, len, s->ssid))
        return 0;
    // Referenced while the walk still has the entry at hand, so that it stays valid for the caller
    // after the walk has ended.
    ieee80211_scan_entry_reference_inc(se, __func__, __LINE__);
    s->found = se;
    memcpy(s->info, &info, sizeof(info));
    return 1;
}

static void p2p_vap_cli_find_peer(void* arg, wlan_if_t vap, int)
{
    auto* s = (struct p2p_cli_search*)arg;
    // The walk over the vaps may go on after a match. Without this test a second match would
    // overwrite found, and the first reference would never be given back.
    if (s->found)
        return;
    // Only station and access point vaps have their scan tables searched.
    if (vap->iv_opmode != IEEE80211_M_STA && vap->iv_opmode != IEEE80211_M_HOSTAP)
        return;
    wlan_scan_table_iterate(vap, p2p_cli_find_peer, s);
}

int p2p_prot_client_find_go_op_chan(struct ieee80211_p2p_prot_client* m, const struct wlan_ssid_entry* ssid,
                                    const uint8_t* dev_addr, uint32_t* freq)
{
    // The wildcard SSID is shared by P2P devices in general and names no single group, so a match
    // on it would not identify the owner.
    if (ssid->len == P2P_WILDCARD_SSID_LEN && memcmp(ssid->ssid, p2p_wildcard_ssid, P2P_WILDCARD_SSID_LEN) == 0) {
        P2P_DPRINTF(m->vap, "%s: grp_id_ssid is a p2p wildcard ssid.\n", __func__);
        return 0;
    }
    auto* s = (struct p2p_cli_search*)OS_MALLOC(ieee80211_ic_mem(m->ic), sizeof(struct p2p_cli_search), nullptr);
    if (!s) {
        P2P_DPRINTF(m->vap, "%s: Error: failed to alloc param buf, size=%d\n", __func__,
                    (int)sizeof(struct p2p_cli_search));
        return 0;
    }
    struct ieee80211_scan_p2p_info info;
    memset(&info, 0, sizeof(info));
    memset(s, 0, sizeof(*s));
    s->m = m;
    s->ssid = ssid;
    s->info = &info;
    s->dev_addr = dev_addr;
    wlan_for_each_vap(m->ic, p2p_vap_cli_find_peer, s);
    uint32_t f = 0;
    // The frequency is taken and the entry's address printed while the reference is still held;
    // the entry must not be touched after the release.
    if (s->found) {
        f = p2p_info_freq(&info);
        P2P_DPRINTF(m->vap, "%s: Found p2p GO=" MAC_FMT " and freq=%d - p2p=" MAC_FMT "\n", __func__,
                    MAC_ARGS(ieee80211_scan_entry_macaddr(s->found)), f, MAC_ARGS(info.dev_addr));
        ieee80211_scan_entry_reference_dec(s->found, __func__, __LINE__);
    }
    OS_FREE(ieee80211_ic_mem(m->ic), s);
    // Also covers an entry that matched but has no channel. In both cases *freq is left as the
    // caller had it.
    if (f == 0)
        return 0;
    *freq = f;
    return 1;
}

/* ---- received frames of the owner ---- */

static const char* bit_name(uint32_t state)
{
    switch (state) {
    case P2P_CLIENT_ATTR_ABSENT:
        return "not present";
    case P2P_CLIENT_ATTR_BIT_CLEAR:
        return "0";
    case P2P_CLIENT_ATTR_BIT_SET:
        return "1";
    default:
        return "invalid";
    }
}

struct p2p_go_freq_lookup {
    // Passed through the scan table walk in proc_event_rx_mgmt. freq starts at 0 and is set only
    // by a full match, so 0 afterwards means that nothing was found.
    struct ieee80211_p2p_prot_client* m;
    uint32_t freq;
};

static int p2p_disc_find_peer_GO(void* arg, struct ieee80211_scan_entry* se)
{
    // Looks at the entries of one sender address and takes the frequency of the first whose SSID
    // is the group's. Only a number is kept, so no reference to the entry is needed.
    auto* s = (struct p2p_go_freq_lookup*)arg;
    struct ieee80211_p2p_prot_client* m = s->m;
    struct ieee80211_scan_p2p_info info;
    memset(&info, 0, sizeof(info));
    if (ieee80211_scan_entry_p2p_info(se, &info) != 0 || !info.is_p2p)
        return 0;
    uint8_t len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &len);
    if (!ssid) {
        P2P_DPRINTF(m->vap, "%s: Error: scan entry %p has no SSID.\n", __func__, (void*)se);
        return 0;
    }
    const struct wlan_ssid_entry* want = &m->group_id.ssid;
    if (!ssid_equals(ssid, len, want)) {
        if (ieee80211_vap_msg_on(m->vap, IEEE80211_MSG_P2P)) {
            char have_s[33], want_s[33];
            // Both names are cut to 32 bytes for printing, which with the terminator just fills
            // the 33 byte buffers.
            const uint32_t want_len = want->len <= 32 ? want->len : 32;
            P2P_DPRINTF(m->vap, "%s: Error: SSID mismatched. Entry: ssid=%s, len=%d. Desired: ssid=%s, len=%d\n",
                        __func__, p2p_copy_string(have_s, ssid, len <= 32 ? len : 32), len,
                        p2p_copy_string(want_s, want->ssid, want_len), want->len);
        }
        return 0;
    }
    const uint32_t freq = p2p_info_freq(&info);
    // An entry without a frequency is of no use here even if the SSID fits, so it counts as no
    // match.
    if (freq == 0) {
        P2P_DPRINTF(m->vap, "%s: Error: missing listen in scan entry %p or zero frequency.\n", __func__, (void*)se);
        return 0;
    }
    P2P_DPRINTF(m->vap, "%s: Found the GO in device ID address=" MAC_FMT " scan entry=0x%p.\n", __func__,
                MAC_ARGS(info.dev_addr), (void*)se);
    s->freq = freq;
    return 1;
}

int proc_event_rx_mgmt(struct ieee80211_p2p_prot_client* m, const struct p2p_client_rx_mgmt* rx, int* matched)
{
    // Judges whether a frame shows the owner in the state the join waits for. *matched becomes 1
    // only if the bits fit and the owner's frequency is known; it is cleared first so that the
    // error return leaves 0.
    const struct p2p_client_join_param* jp = &m->join_param;
    *matched = 0;
    if (rx->in_group_formation != m->last_in_group_formation)
        P2P_DPRINTF(m->vap, "%s: in_group_formation bit changed from %s to %s,Join_param: ingrop %d ,wps %d\n",
                    __func__, bit_name(m->last_in_group_formation), bit_name(rx->in_group_formation),
                    jp->in_group_formation, jp->wait_for_wps_ready);
    if (rx->wps_selected_registrar != m->last_wps_selected_registrar)
        P2P_DPRINTF(m->vap, "%s: wps_selected_registrar bit changed from %s to %s,Join_param: ingrop %d ,wps %d\n",
                    __func__, bit_name(m->last_wps_selected_registrar), bit_name(rx->wps_selected_registrar),
                    jp->in_group_formation, jp->wait_for_wps_ready);
    // Kept for every frame, fitting or not, so that the messages above appear when a bit changes
    // and not on each beacon.
    m->last_in_group_formation = rx->in_group_formation;
    m->last_wps_selected_registrar = rx->wps_selected_registrar;

    // Asks for a definite value: a frame without the attribute fits neither wish. If the join
    // expects no group formation but waits for WPS, a frame with formation CLEAR and registrar SET
    // fits, while one with the registrar ABSENT does not.
    const uint32_t want_gf = jp->in_group_formation ? P2P_CLIENT_ATTR_BIT_SET : P2P_CLIENT_ATTR_BIT_CLEAR;
    const int bits = rx->in_group_formation == want_gf &&
                     (!jp->wait_for_wps_ready || rx->wps_selected_registrar == P2P_CLIENT_ATTR_BIT_SET);

    // Done even when the bits do not fit yet, so the first usable frame settles the frequency and
    // later scans can use it. Once set, it is not looked up again here.
    if (m->scan_ctx.find_dev_chan == 0) {
        struct p2p_go_freq_lookup s = {m, 0};
        wlan_scan_table_iterate_macaddr(m->vap, rx->src, p2p_disc_find_peer_GO, &s);
        if (s.freq == 0) {
            P2P_DPRINTF(m->vap, "%s: Error: no match scan entry for GO.\n", __func__);
            return (int)STATUS_INVALID_PARAMETER;
        }
        P2P_DPRINTF(m->vap, "%s: Update the device frequency to %d.\n", __func__, s.freq);
        // Stored before *matched is written, so a caller that sees a match can rely on a nonzero
        // frequency.
        m->scan_ctx.find_dev_chan = s.freq;
    }
    *matched = bits;
    return 0;
}

/* ---- pauses between scans ---- */

void st_FIND_GO_OPCHAN_scan_next_step(struct ieee80211_p2p_prot_client* m, int32_t* delay)
{
    /* Both unsigned, so a clock read before the request never counts as
       early. */
    const uint64_t e = m->last_scan_end_ms - m->connect_to_ms;
    // The waits depend on where the last scan ended relative to the owner's configuration time c,
    // both counted from the connect request. With c = 2000, a scan ending at 1200 waits 500 ms, at
    // 1700 it waits 100, at 2300 it goes on at once, at 4000 it waits 100, and from 5000 on the
    // result is -1. Scanning is thus densest just after the owner should be ready.
    const uint64_t c = m->join_param.go_config_time;
    if (e + FIND_GO_EARLY_MS < c)
        *delay = FIND_GO_LONG_WAIT_MS;
    else if (e < c)
        *delay = FIND_GO_SHORT_WAIT_MS;
    else if (e < c + FIND_GO_EARLY_MS)
        *delay = 0;
    else if (e < c + FIND_GO_LATE_MS)
        *delay = FIND_GO_SHORT_WAIT_MS;
    else
        *delay = -1;
}

static uint32_t listen_mode(wlan_dev_t ic) { return ic->ic_p2p_priv_flags & IEEE80211_P2P_DISCOVERABLE_MASK; }

void st_GO_FOUND_scan_next_step(struct ieee80211_p2p_prot_client* m, int32_t* delay)
{
    struct p2p_prot_scan_ctx* ctx = &m->scan_ctx;
    if (m->search_scan_type == P2P_PROT_SCAN_TYPE_PARTIAL) {
        // In listen modes 1 and 2 a gap of 100 ms is left between the parts of a scan; in other
        // modes the next part follows at once.
        const uint32_t mode = listen_mode(m->ic);
        *delay = (mode == 1 || mode == 2) ? PARTIAL_SCAN_WAIT_MS : 0;
        P2P_DPRINTF(m->vap, "%s: partical scan end, curr index %d ,total chans %d. delay %dms\n", __func__,
                    ctx->partial_scan_index, ctx->num_scan_chans, *delay);
        // All channels have been covered, so the next partial scan starts again from the first.
        // The message above is printed before the reset and shows the index reached.
        if (ctx->partial_scan_index >= ctx->num_scan_chans) {
            P2P_DPRINTF(m->vap, "%s: partical full scan end, index %d ,total chans %d.\n", __func__,
                        ctx->partial_scan_index, ctx->num_scan_chans);
            ctx->partial_scan_index = 0;
        }
        return;
    }
    // Waits grow with the scans done: none up to the 4th, 300 ms from the 5th to the 14th, and 600
    // ms from the 15th on.
    if (m->scan_cnt <= GO_FOUND_BURST_SCANS)
        *delay = 0;
    else if (m->scan_cnt < GO_FOUND_SLOW_FROM)
        *delay = GO_FOUND_SHORT_WAIT_MS;
    else
        *delay = GO_FOUND_LONG_WAIT_MS;
}

/* ---- channels ---- */

void p2p_prot_client_get_chan_list(struct ieee80211_p2p_prot_client* m)
{
    // Flattens the per-class channel list into one list of distinct channel numbers in order of
    // first appearance. Classes with 1, 6, 11 and 6, 11, 36 give 1, 6, 11, 36. The class is not
    // kept, so a number here no longer tells which class it came from.
    struct p2p_prot_scan_ctx* ctx = &m->scan_ctx;
    p2p_build_chan_list(m->ic, m->vap, m->country, &m->chan_list);
    ctx->num_scan_chans = 0;
    // Both loops are bounded by the array size as well as by the stored count, so a count that is
    // too large cannot lead past the arrays.
    for (uint64_t c = 0; c < m->chan_list.num_classes && c < P2P_MAX_REG_CLASSES; c++) {
        const struct p2p_reg_class* rc = &m->chan_list.classes[c];
        for (uint32_t i = 0; i < rc->num_channels && i < P2P_MAX_REG_CLASS_CHANNELS; i++) {
            // A linear search through what has been gathered; k reaching the count means that the
            // number is new.
            uint32_t k = 0;
            while (k < ctx->num_scan_chans && ctx->scan_chans[k] != rc->channel[i])
                k++;
            if (k < ctx->num_scan_chans)
                continue;
            // Tested after the duplicate check, so a full list gives up only on a channel that is
            // really new. The channels gathered so far stay usable, because the count is always up
            // to date.
            if (ctx->num_scan_chans >= P2P_SCAN_MAX_CHANS) {
                P2P_DPRINTF(m->vap, "%s: Error: too many scan channels, max size=%d\n", __func__, P2P_SCAN_MAX_CHANS);
                return;
            }
            ctx->scan_chans[ctx->num_scan_chans++] = rc->channel[i];
        }
    }
    P2P_DPRINTF(m->vap, "%s: Found %d unique channel numbers\n", __func__, ctx->num_scan_chans);
}

int32_t wlan_p2p_prot_client_update_roaming_scan_channels(struct ieee80211_p2p_client* client,
                                                          struct wlan_connection_sm* conn)
{
    // Hands the connection code the distinct channels that p2p_prot_client_get_chan_list gathered,
    // so that roaming scans cover the same set. A null client and one without a protocol module
    // both give the invalid parameter code, but only the latter has a vap to print with.
    struct ieee80211_p2p_prot_client* m = client ? client->prot_client : nullptr;
    if (!m) {
        if (client)
            P2P_DPRINTF(client->vap, "%s: Error, protocol module not attached.\n", __func__);
        return (int32_t)P2P_CLIENT_INVALID_PARAM;
    }
    return wlan_connection_sm_set_scan_channels(conn, m->scan_ctx.num_scan_chans, m->scan_ctx.scan_chans);
}

int wlan_p2p_prot_get_chan_info(wlan_dev_t ic, wlan_if_t vap, uint8_t* country, uint8_t* op_class, uint8_t* chan)
{
    // country must have room for at least three bytes. It is filled and changed before the checks
    // below, so it is overwritten even when the call fails.
    ieee80211_get_country_code(ic, (char*)country);
    P2P_IC_DPRINTF(ic, "%s: Overwrite country code 3rd octet from 0x%x to 0x%x.\n", __func__, country[2],
                   P2P_COUNTRY_GLOBAL);
    // Set before the conversion, which is given this country string and so works from the global
    // code rather than from the octet the radio reported.
    country[2] = P2P_COUNTRY_GLOBAL;
    // The BSS channel is what gets reported, so without one there is nothing to convert and the
    // call fails.
    struct ieee80211_chan* c = wlan_get_bss_channel(vap);
    if (!c) {
        P2P_IC_DPRINTF(ic, "%s: Error: wlan_get_bss_channel ret 0 indicating that VAP is not associated.\n",
                       __func__);
        return (int)STATUS_UNSUCCESSFUL;
    }
    const int freq = wlan_channel_frequency(c);
    if (freq == -1) {
        P2P_IC_DPRINTF(ic, "%s: Error: wlan_channel_frequency ret error.\n", __func__);
        return (int)STATUS_UNSUCCESSFUL;
    }
    // Writes the operating class and channel number through the caller's pointers. Its own error
    // code goes only into the message; the caller sees the same failure status as for the other
    // errors.
    const int rc = wlan_p2p_chan_convert_to_p2p_channel(c, country, op_class, chan);
    if (rc != 0) {
        P2P_IC_DPRINTF(ic, "%s: Error: wlan_p2p_chan_convert_to_p2p_channel ret=%d. bss_frequency=%d\n", __func__,
                       rc, freq);
        return (int)STATUS_UNSUCCESSFUL;
    }
    return 0;
}
