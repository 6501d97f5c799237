// Peer search: the protocol keeps no peer list of its own and finds peers in
// the radio's scan table, as devices or as group owners; and the desired
// peers of a discovery, tested against every beacon and probe response.
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"

// Answers questions about P2P peers by walking the radio's scan table with callbacks that share a
// small search structure. find_p2p_peer looks for a device or group owner and hands back a
// referenced entry; the frequency lookups return just a number. check_for_desired_peers marks the
// filters that a received frame satisfies and reports once the last one is met. The remaining
// helpers cancel a pending desired-peer setting, keep a sorted channel list and set the vap's
// started flag.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
// The argument is expanded six times, so pass a plain pointer without side effects.
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

#define P2P_PEER_SEARCH_IE_MAX 3852   /* probe-response elements the second pass reads */

// State of one find_p2p_peer call, shared by both passes over the scan table. It is allocated from
// the heap; the element buffer alone takes 3852 bytes, a lot for a kernel stack.
struct p2p_peer_search {
    struct ieee80211_p2p_prot* prot;
    const uint8_t* dev_addr;
    // Set on a match together with a reference on the entry, which passes to the caller of
    // find_p2p_peer.
    struct ieee80211_scan_entry* found;
    uint8_t find_mask;
    // Null when any group will do, either because the caller gave no SSID or because it gave the
    // wildcard.
    const struct p2p_ssid* ssid;
    struct ieee80211_scan_p2p_info* info;
    uint8_t ies[P2P_PEER_SEARCH_IE_MAX];   /* the second pass's copy of one entry's elements */
};

// Needs the exact length as well as the same bytes, so a group's SSID that merely begins with the
// wildcard text does not count.
static int is_wildcard(const uint8_t* ssid, uint32_t len)
{
    return len == P2P_WILDCARD_SSID_LEN && memcmp(ssid, p2p_wildcard_ssid, P2P_WILDCARD_SSID_LEN) == 0;
}

// First-pass callback. It returns 1 on a match, with the entry stored and referenced, and 0 for an
// entry that does not fit.
static int p2p_disc_find_peer(void* arg, struct ieee80211_scan_entry* se)
{
    auto* s = (struct p2p_peer_search*)arg;
    struct ieee80211_scan_p2p_info info;
    if (ieee80211_scan_entry_p2p_info(se, &info)) {
        P2P_DPRINTF(s->prot->vap, "%s: Error: no P2P information of entry %p\n", __func__, (void*)se);
        return 0;
    }
    if (!info.is_p2p)
        return 0;
    const int mac_matched = memcmp(s->dev_addr, ieee80211_scan_entry_macaddr(se), IEEE80211_ADDR_LEN) == 0;
    const int dev_matched = memcmp(s->dev_addr, info.dev_addr, IEEE80211_ADDR_LEN) == 0;
    uint8_t ssid_len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &ssid_len);
    // An entry with no SSID or an empty one is treated like one with the wildcard: it cannot stand
    // for a group owner.
    const int entry_wildcard = !ssid || ssid_len == 0 || is_wildcard(ssid, ssid_len);
    // The age limit applies to entries with a real group SSID. Wildcard entries are accepted here
    // at any age.
    if (!entry_wildcard && ieee80211_scan_entry_age(se) > P2P_PEER_ENTRY_MAX_AGE_MS) {
        P2P_DPRINTF(s->prot->vap, "%s: Entry Expire skip it\n", __func__);
        return 0;
    }
    const int ssid_matched = s->ssid && ssid && s->ssid->len == ssid_len && memcmp(s->ssid->ssid, ssid, ssid_len) == 0;
    int match = 0;
    // The mask is compared as a whole, so callers pass exactly one filter. A device must have the
    // wanted address both as sender and as P2P device address. A group owner is matched by device
    // address alone, since it may transmit from a different interface address, and it needs a real
    // SSID, equal to the wanted one if that was given.
    if (s->find_mask == P2P_FILTER_DEVICE)
        match = mac_matched && dev_matched;
    else if (s->find_mask == P2P_FILTER_GO)
        match = !entry_wildcard && dev_matched && (!s->ssid || ssid_matched);
    if (!match)
        return 0;
    s->found = se;
    if (s->info)
        memcpy(s->info, &info, sizeof(info));
    // The reference keeps the entry alive after the table walk. Whoever receives it must drop it,
    // as find_p2p_GO_listen_freq does.
    ieee80211_scan_entry_reference_inc(se, __func__, __LINE__);
    return 1;
}

/* Whether a Group Info body lists the device as a client: each client
   descriptor is its length byte, then the client's device address. */
static int group_info_lists(const uint8_t* body, uint64_t len, const uint8_t* dev_addr, int* malformed)
{
    uint64_t at = 0;
    *malformed = 0;
    while (at < len) {
        const uint8_t n = body[at];
        // Rejects a descriptor too short for an address or running past the body. As at is below
        // len, the subtraction cannot wrap. With len 25 and at 0, n may be at most 24; 25 is
        // malformed.
        if (n < IEEE80211_ADDR_LEN || n > len - at - 1) {
            *malformed = 1;
            return 0;
        }
        if (memcmp(body + at + 1, dev_addr, IEEE80211_ADDR_LEN) == 0)
            return 1;
        // Steps over the length byte and the descriptor: with n 24, at goes from 0 to 25.
        at += 1u + n;
    }
    return 0;
}

/* Second pass: a device that is a client of a group answers no probe of its
   own; its group owner's probe response lists it. Only reported: reaching a
   client goes through its group owner, which the callers do not do, so the
   pass never finds a peer. */
static int p2p_disc_find_peer_in_grp_owner(void* arg, struct ieee80211_scan_entry* se)
{
    auto* s = (struct p2p_peer_search*)arg;
    struct ieee80211_vap* vap = s->prot->vap;
    struct ieee80211_scan_p2p_info info;
    if (ieee80211_scan_entry_p2p_info(se, &info) || !info.is_p2p)
        return 0;
    // Carries the buffer's capacity into the copy call and the number of bytes copied out of it.
    uint16_t len = sizeof(s->ies);
    if (wlan_scan_specific_frame_copy_ie_data(se, IEEE80211_FC0_SUBTYPE_PROBE_RESP, s->ies, &len) || len == 0)
        return 0;
    struct ieee80211_p2p_parsed_msg msg;
    memset(&msg, 0, sizeof(msg));
    if (ieee80211_p2p_parse_ies(s->prot->ic, vap, s->ies, len, &msg)) {
        P2P_DPRINTF(vap, "%s: Error: the probe response of entry %p does not parse\n", __func__, (void*)se);
        return 0;
    }
    if (msg.group_info) {
        int malformed;
        const int listed = group_info_lists(msg.group_info, msg.group_info_len, s->dev_addr, &malformed);
        if (malformed)
            P2P_DPRINTF(vap, "%s: entry %p: Group Info malformed\n", __func__, (void*)se);
        else if (listed)
            P2P_DPRINTF(vap, "%s: " MAC_FMT " is a client of the group owner " MAC_FMT "\n", __func__,
                        MAC_ARGS(s->dev_addr), MAC_ARGS(info.dev_addr));
        else
            P2P_DPRINTF(vap, "%s: entry %p: Group Info of %u bytes\n", __func__, (void*)se,
                        (unsigned)msg.group_info_len);
    }
    // Comes after the last use of group_info, which belongs to the parsed message.
    p2p_free_parsed_ies(&msg);
    return 0;
}

// Returns 1 with a referenced entry in *entry, or 0 with *entry null, also when the allocation
// fails. info may be null; it is written only on a match.
int find_p2p_peer(struct ieee80211_p2p_prot* prot, const uint8_t* dev_addr, uint8_t find_mask,
                  const struct p2p_ssid* ssid, struct ieee80211_scan_entry** entry,
                  struct ieee80211_scan_p2p_info* info)
{
    *entry = nullptr;
    auto* s = (struct p2p_peer_search*)OS_MALLOC(ieee80211_ic_mem(prot->ic), sizeof(struct p2p_peer_search), nullptr);
    if (!s) {
        P2P_DPRINTF(prot->vap, "%s: Error: failed to alloc param buf, size=%d\n", __func__,
                    (int)sizeof(struct p2p_peer_search));
        return 0;
    }
    // The callbacks depend on this clearing: found must start out null, and a null ssid means no
    // SSID condition.
    memset(s, 0, sizeof(*s));
    s->prot = prot;
    s->dev_addr = dev_addr;
    s->find_mask = find_mask;
    s->info = info;
    // A wildcard names no particular group, so s->ssid stays null and the search falls back to the
    // device address alone.
    if (ssid && is_wildcard(ssid->ssid, ssid->len))
        P2P_DPRINTF(prot->vap, "%s: grp_id_ssid is a p2p wildcard ssid\n", __func__);
    else
        s->ssid = ssid;
    wlan_scan_table_iterate(prot->vap, p2p_disc_find_peer, s);
    if (!s->found)
        wlan_scan_table_iterate(prot->vap, p2p_disc_find_peer_in_grp_owner, s);
    *entry = s->found;
    // The result is taken before s is freed, because found lives inside it.
    const int found = s->found != nullptr;
    OS_FREE(ieee80211_ic_mem(prot->ic), s);
    return found;
}

// Returns 1 whenever the group owner is found, even if its entry has no channel; *freq is then 0,
// so callers must check for that. When nothing is found *freq is left unchanged. A null or
// wildcard ssid accepts any group of that owner.
int find_p2p_GO_listen_freq(struct ieee80211_p2p_prot* prot, const uint8_t* dev_addr, const struct p2p_ssid* ssid,
                            uint32_t* freq)
{
    struct ieee80211_scan_entry* se = nullptr;
    struct ieee80211_scan_p2p_info info;
    memset(&info, 0, sizeof(info));
    if (!find_p2p_peer(prot, dev_addr, P2P_FILTER_GO, ssid, &se, &info))
        return 0;
    *freq = info.chan ? info.chan->ic_freq : 0;
    // Drops the reference taken by the search, once the frequency has been read through the
    // channel pointer.
    ieee80211_scan_entry_reference_dec(se, __func__, __LINE__);
    P2P_DPRINTF(prot->vap, "Found p2p GO=" MAC_FMT " and listen freq=%d\n", MAC_ARGS(dev_addr), *freq);
    return 1;
}

struct p2p_listen_freq_search {
    struct ieee80211_p2p_prot* prot;
    uint32_t freq;
};

// Callback for entries already selected by sender address, so it compares no address itself. It
// passes over entries that are not P2P or have no channel, and thus a reported frequency comes
// from a real channel.
static int p2p_disc_find_device_listen_freq(void* arg, struct ieee80211_scan_entry* se)
{
    auto* s = (struct p2p_listen_freq_search*)arg;
    struct ieee80211_scan_p2p_info info;
    if (ieee80211_scan_entry_p2p_info(se, &info) || !info.is_p2p)
        return 0;
    if (!info.chan) {
        P2P_DPRINTF(s->prot->vap, "%s: entry %p have no listen channel\n", __func__, (void*)se);
        return 0;
    }
    s->freq = info.chan->ic_freq;
    return 1;
}

// Unlike the group owner lookup, this one fails when no channel is known, and it holds no entry
// reference on return. *freq is written only on success.
int find_p2p_device_listen_freq(struct ieee80211_p2p_prot* prot, const uint8_t* dev_addr, uint32_t* freq)
{
    struct p2p_listen_freq_search s = {prot, 0};
    if (!wlan_scan_table_iterate_macaddr(prot->vap, dev_addr, p2p_disc_find_device_listen_freq, &s))
        return 0;
    *freq = s.freq;
    return 1;
}

struct p2p_go_freq_search {
    struct ieee80211_p2p_prot* prot;
    const uint8_t* dev_addr;
    uint32_t freq;
    // Null accepts any group run by the device, which is how a wildcard filter is passed in.
    const struct p2p_ssid* ssid;
    uint8_t found_addr[IEEE80211_ADDR_LEN];
};

// Accepts an entry only if its channel has the frequency the frame came in on, its P2P device
// address is the wanted one and, when an SSID is given, length and bytes are equal. The sender
// address has already been matched by the walk.
static int p2p_disc_find_GO_on_same_freq(void* arg, struct ieee80211_scan_entry* se)
{
    auto* s = (struct p2p_go_freq_search*)arg;
    struct ieee80211_scan_p2p_info info;
    if (ieee80211_scan_entry_p2p_info(se, &info) || !info.is_p2p)
        return 0;
    if (!info.chan || info.chan->ic_freq != s->freq)
        return 0;
    if (memcmp(info.dev_addr, s->dev_addr, IEEE80211_ADDR_LEN) != 0)
        return 0;
    if (s->ssid) {
        uint8_t len = 0;
        const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &len);
        if (!ssid) {
            P2P_DPRINTF(s->prot->vap, "%s: scan entry %p has no SSID\n", __func__, (void*)se);
            return 0;
        }
        if (len != s->ssid->len || memcmp(ssid, s->ssid->ssid, len) != 0) {
            P2P_DPRINTF(s->prot->vap, "%s: Error: SSID mismatched\n", __func__);
            return 0;
        }
    }
    memcpy(s->found_addr, ieee80211_scan_entry_macaddr(se), IEEE80211_ADDR_LEN);
    return 1;
}

int check_for_desired_peers(struct ieee80211_p2p_prot* prot, const uint8_t* frame, uint32_t frame_len, uint32_t freq)
{
    // The sender address takes bytes 10 to 15 of the 802.11 header, so 16 bytes are the least that
    // can be read.
    if (frame_len < 16)
        return 0;
    const uint8_t* src = frame + 10;
    struct p2p_desired_peer* dp = &prot->desired_peer;
    int result = 0;
    // The stored count is capped so that the loops stay inside the filters array.
    const uint32_t num = dp->num < P2P_MAX_DESIRED_PEERS ? dp->num : P2P_MAX_DESIRED_PEERS;
    for (uint32_t i = 0; i < num; i++) {
        struct p2p_device_filter* f = &dp->filters[i];
        // A filter stays marked across calls, so peers may be found one by one in different
        // frames.
        if (f->discovered)
            continue;
        if ((f->bitmask & P2P_FILTER_DEVICE) && memcmp(f->dev_addr, src, IEEE80211_ADDR_LEN) == 0) {
            f->discovered = 1;
            result = 1;
        } else if (f->bitmask & P2P_FILTER_GO) {
            // The frame gives just the sender's address, so the device address and SSID come from
            // the scan table. The sender's entry must therefore already be there when this
            // function runs.
            struct p2p_go_freq_search s;
            memset(&s, 0, sizeof(s));
            s.prot = prot;
            s.dev_addr = f->dev_addr;
            s.freq = freq;
            s.ssid = f->ssid_is_wildcard ? nullptr : &f->grp_ssid;
            if (wlan_scan_table_iterate_macaddr(prot->vap, src, p2p_disc_find_GO_on_same_freq, &s)) {
                f->discovered = 1;
                result = 1;
            }
        }
    }
    // Reports only on the frame that completes the set. With two filters, the frame meeting the
    // first returns 0, the one meeting the second returns 1, and later frames return 0 again
    // because nothing new is found. With no filters the answer is always 0.
    if (result) {
        for (uint32_t i = 0; i < num; i++) {
            if (!dp->filters[i].discovered) {
                P2P_DPRINTF(prot->vap, "Filter %d not discovered yet. Do not indicate.\n", i);
                result = 0;
                break;
            }
        }
    }
    return result;
}

void clear_desired_peer(struct ieee80211_p2p_prot* prot)
{
    struct p2p_desired_peer* dp = &prot->desired_peer;
    kdl_os_spin_lock(&dp->lock);
    // Nothing happens unless a setting is pending. The filters and their discovered marks are not
    // changed here.
    if (dp->pend_valid) {
        dp->pend_valid = 0;
        InterlockedExchange(&dp->pend_update, 1);
        // Static storage keeps the address valid after the function returns.
        static const uint8_t kBroadcast[1][IEEE80211_ADDR_LEN] = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
        // Replaces the desired BSSID list with the broadcast address alone. The call is made with
        // dp->lock held, so it must not try to take that lock again.
        wlan_aplist_set_desired_bssidlist(prot->vap, 1, kBroadcast);
    }
    os_spin_unlock(&dp->lock);
}

// Despite its name this inserts what is missing. It returns 1 if the channel was already listed, 0
// if it has been added and -1 if there is no room. Channels within a class are kept in ascending
// order, which the search relies on.
int p2p_prot_chan_list_contains(struct p2p_chan_list* list, uint8_t reg_class, uint8_t chan)
{
    for (uint64_t c = 0; c < list->num_classes && c < P2P_MAX_REG_CLASSES; c++) {
        struct p2p_reg_class* rc = &list->classes[c];
        if (rc->reg_class != reg_class)
            continue;
        uint32_t i = 0;
        // Stops at the first channel not below chan, which is either the channel itself or the
        // place to insert it.
        while (i < rc->num_channels && rc->channel[i] < chan)
            i++;
        if (i < rc->num_channels && rc->channel[i] == chan)
            return 1;
        // Checked after the search, so a full class still returns 1 for a channel it holds.
        if (rc->num_channels >= P2P_MAX_REG_CLASS_CHANNELS)
            return -1;
        // Opens a gap at i. Adding 3 to 1, 6, 11 stops at i = 1, moves two entries up and gives 1,
        // 3, 6, 11.
        memmove(&rc->channel[i + 1], &rc->channel[i], rc->num_channels - i);
        rc->channel[i] = chan;
        rc->num_channels++;
        return 0;
    }
    if (list->num_classes >= P2P_MAX_REG_CLASSES)
        return -1;
    // The class is new: it takes the next free slot, cleared of old contents, and starts with this
    // one channel.
    struct p2p_reg_class* rc = &list->classes[list->num_classes++];
    memset(rc, 0, sizeof(*rc));
    rc->reg_class = reg_class;
    rc->channel[0] = chan;
    rc->num_channels = 1;
    return 0;
}

void ieee80211_vap_set_started(wlan_if_t vap)
{
    // A null vap is ignored, so callers need not check for one.
    if (vap)
        ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_STARTED);
}
