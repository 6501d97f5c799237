// The scan table: find-or-create by transmitter address and SSID, merge of
// each accepted frame into its entry (time stamps, RSSI average, stored
// frames of both subtypes with the WPS element carried over), listeners told
// after the table lock is dropped, and flushes that free only entries
// nobody else holds.
#include <cstring>

#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"

#define ST_DPRINTF(ic, ...) IEEE80211_IC_DPRINTF((ic), IEEE80211_MSG_SCANTABLE, __VA_ARGS__)

namespace {

constexpr uint32_t IEEE80211_MSG_SCANTABLE = 21;   /* the scan category */
constexpr int kNoMem = 0x3FFFFF66;
constexpr int kSlotState = 0x3FFEFFE3;
// The 802.11 management header: the transmitter address sits at offset 10, the BSSID at 16, and
// the body starts right after these 24 bytes. Lengths below this must be turned away before the
// constant is subtracted.
constexpr uint32_t kHdrLen = 24;
constexpr uint32_t kSubtypeBeacon = 0x80;
constexpr uint32_t kSubtypeProbeResp = 0x50;
constexpr uint16_t kCapIbss = 0x0002;
const uint8_t kDirect[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// The mask works as a modulo only while IEEE80211_SCAN_HASHSIZE is a power of two. The SSID takes
// no part in the choice, so entries of one transmitter share a bucket and a walk of that single
// chain finds them all.
uint32_t bucket_of(const uint8_t* mac) { return mac[IEEE80211_ADDR_LEN - 1] & (IEEE80211_SCAN_HASHSIZE - 1); }

// The argument is a whole element: id, length, then bytes. The length must be exactly 7, so
// "DIRECT-" is a wildcard while "DIRECT-ab", with length 9, is an ordinary name.
bool ssid_is_direct_wildcard(const uint8_t* ssid_ie)
{
    return ssid_ie && ssid_ie[1] == sizeof(kDirect) && memcmp(ssid_ie + 2, kDirect, sizeof(kDirect)) == 0;
}

kdl_mem_handle* table_mem(ieee80211_scan_table* st) { return st->st_osdev; }

void table_lock(ieee80211_scan_table* st) { kdl_os_spin_lock(&st->st_lock); }
void table_unlock(ieee80211_scan_table* st) { os_spin_unlock(&st->st_lock); }

// Both prev fields hold the address of the pointer that leads to this entry, not the address of
// the previous entry, so the first element needs no special case. The entry's own links are left
// stale, and the caller must hold st_lock.
void unlink_entry(ieee80211_scan_table* st, ieee80211_scan_entry* se)
{
    // Without a successor this entry was the tail, so tqh_last has to move back to the pointer
    // that led here. Otherwise the next link_entry would write through an address inside freed
    // memory.
    if (se->se_list.tqe_next)
        se->se_list.tqe_next->se_list.tqe_prev = se->se_list.tqe_prev;
    else
        st->st_entries.tqh_last = se->se_list.tqe_prev;
    *se->se_list.tqe_prev = se->se_list.tqe_next;
    if (se->se_hash.le_next)
        se->se_hash.le_next->se_hash.le_prev = se->se_hash.le_prev;
    *se->se_hash.le_prev = se->se_hash.le_next;
    st->st_count--;
}

// The list is appended at the tail and the hash chain is filled from the head, so a full iteration
// runs in order of insertion while a walk by address meets the newest entry first.
void link_entry(ieee80211_scan_table* st, ieee80211_scan_entry* se)
{
    se->se_list.tqe_next = nullptr;
    se->se_list.tqe_prev = st->st_entries.tqh_last;
    *st->st_entries.tqh_last = se;
    st->st_entries.tqh_last = &se->se_list.tqe_next;
    ieee80211_scan_entry** head = &st->st_hash[bucket_of(se->se_macaddr)];
    se->se_hash.le_next = *head;
    if (*head)
        (*head)->se_hash.le_prev = &se->se_hash.le_next;
    *head = se;
    se->se_hash.le_prev = head;
    st->st_count++;
}

/* Frees the entry's buffers and the entry; only with no reference left. */
void release_entry(ieee80211_scan_table* st, ieee80211_scan_entry* se)
{
    // The count must already be zero: flush gets there by decrementing, evict_one and the
    // failed-create path by storing 0 themselves. An entry with a count left is only logged and
    // stays allocated.
    if (se->se_refcount != 0) {
        ST_DPRINTF(st->st_ic, "%s: CANNOT RELEASE SCAN ENTRY " MAC_FMT " refcount=%d p=%p\n", __func__,
                   MAC_ARGS(se->se_macaddr), (int)se->se_refcount, (void*)se);
        return;
    }
    kdl_mem_handle* mem = table_mem(st);
    if (se->se_beacon_data)
        OS_FREE(mem, se->se_beacon_data);
    if (se->se_alt_beacon_data)
        OS_FREE(mem, se->se_alt_beacon_data);
    se->se_alt_beacon_data = nullptr;
    se->se_alt_beacon_len = se->se_alt_ie_len = se->se_alt_beacon_alloc = 0;
    if (se->se_saved_wps)
        OS_FREE(mem, se->se_saved_wps);
    se->se_saved_wps_len = 0;
    kdl_os_spin_lock_destroy(&se->se_lock);
    OS_FREE(mem, se);
}

// The entry stays linked and its buffers remain; only both of its times become zero. For evict_one
// its age then equals the whole current time, which makes it an early choice when room is needed.
void age_out(ieee80211_scan_entry* se) { se->se_timestamp = se->se_alt_timestamp = 0; }

/* A P2P entry matches its device whatever its SSID, unless one side is the
   "DIRECT-" wildcard. */
bool p2p_match(ieee80211_radio* ic, ieee80211_scan_entry* se, const uint8_t* mac, const uint8_t* ssid, int* ssid_flag)
{
    // The band is not compared here, unlike for ordinary entries, so a P2P device that moved to
    // another band still finds its entry.
    if (!ieee80211_addr_eq(se->se_macaddr, mac))
        return false;
    if (se->se_ssid.len == 0 || !ssid) {
        ST_DPRINTF(ic, "%s: Reject P2P entry: NULL SSID: MAC[" MAC_FMT "], beacon_ssid_ie=0x%p, se_ssid[1]=%d\n",
                   __func__, MAC_ARGS(mac), (const void*)ssid, se->se_ssid.len);
        return false;
    }
    if (se->se_ssid.len == ssid[1] && memcmp(se->se_ssid.ssid, ssid + 2, ssid[1]) == 0) {
        *ssid_flag = 1;
        return true;
    }
    // Matching with ssid_flag left at 0 is how a renamed group is reported: entry_update then ages
    // the old entry out, and because no SSID matched, ieee80211_scan_entry_add creates one for the
    // new name.
    if (!se->se_p2p_wildcard && !ssid_is_direct_wildcard(ssid)) {
        ST_DPRINTF(ic, "%s: P2P GO has changed SSID: MAC[" MAC_FMT "]\n", __func__, MAC_ARGS(mac));
        return true;
    }
    return false;
}

// The return value says the frame concerns this entry at all; ssid_flag says whether the SSID
// agrees too. A match with the flag at 0 lets entry_update refresh or age the entry but never
// store the frame in it.
bool entry_match(ieee80211_radio* ic, ieee80211_scan_entry* se, const uint8_t* mac, const uint8_t* ssid,
                 ieee80211_chan* chan, int* ssid_flag)
{
    *ssid_flag = 0;
    if (se->se_ie_list.p2p)
        return p2p_match(ic, se, mac, ssid, ssid_flag);
    if (!ieee80211_addr_eq(se->se_macaddr, mac) || !ieee80211_chan_same_band(se->se_chan, chan))
        return false;
    // A hidden SSID matches any non-P2P entry of the same transmitter and band, but sets the flag
    // only if the entry is hidden as well. A nameless beacon therefore does not overwrite the
    // frame of a named entry. The test also covers a null ssid, which makes the reads of ssid[1]
    // below valid.
    if (ieee80211_is_hidden_ssid(ssid)) {
        *ssid_flag = se->se_ssid.len == 0 || ieee80211_is_hidden_ssid(&se->se_ssid.id) ? 1 : 0;
        return true;
    }
    if (se->se_ssid.len != ssid[1] || memcmp(se->se_ssid.ssid, ssid + 2, ssid[1]) != 0)
        return false;
    *ssid_flag = 1;
    return true;
}

// Returns an entry that is not yet in the list or the hash, so the caller can still drop it
// without unlinking. The memory comes zeroed, and fields not set here rely on that, such as the
// buffer pointers and time stamps.
ieee80211_scan_entry* create_entry(ieee80211_scan_table* st, const uint8_t* mac, const uint8_t* ssid,
                                   ieee80211_chan* chan, uint32_t subtype)
{
    auto* se = (ieee80211_scan_entry*)OS_MALLOC(table_mem(st), sizeof(ieee80211_scan_entry), kdl_os_mem_zero_cb);
    if (!se) {
        ST_DPRINTF(st->st_ic, "%s: Failed to create scan entry: " MAC_FMT "\n", __func__, MAC_ARGS(mac));
        return nullptr;
    }
    ieee80211_addr_copy(se->se_macaddr, mac);
    // An SSID that is absent or longer than the maximum leaves the length at 0, and the entry then
    // counts as hidden in later matches.
    if (ssid && ssid[1] <= IEEE80211_SSID_MAXLEN) {
        se->se_ssid.id = ssid[0];
        se->se_ssid.len = ssid[1];
        memcpy(se->se_ssid.ssid, ssid + 2, ssid[1]);
    }
    // Remembered so that p2p_match will not take a later frame with a full group name for a rename
    // of this entry; the two get separate entries.
    if (subtype == kSubtypeProbeResp && ssid_is_direct_wildcard(ssid))
        se->se_p2p_wildcard = 1;
    se->se_chan = chan;
    kdl_os_spin_lock_init(&se->se_lock);
    // This first reference belongs to the table. A count of 1 thus means that nobody else holds
    // the entry, which is what evict_one and the flush test for.
    InterlockedExchange((volatile LONG*)&se->se_refcount, 1);
    se->se_subtype = subtype;
    // Marks that no average exists yet, so update_rssi takes the first sample whole instead of
    // mixing it with a meaningless value.
    se->se_avgrssi = IEEE80211_SCAN_AVGRSSI_NONE;
    se->se_rssi = 0;
    return se;
}

/* Makes room when the table is full: the least recently heard entry that
   only the table holds goes. False when every entry is held. */
bool evict_one(ieee80211_scan_table* st)
{
    ieee80211_scan_entry* victim = nullptr;
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    for (ieee80211_scan_entry* se = st->st_entries.tqh_first; se; se = se->se_list.tqe_next) {
        if (se->se_refcount != 1)
            continue;
        // Ages are compared as unsigned differences, which stay right when the 32-bit millisecond
        // clock wraps: now 0x10 and a stamp of 0xFFFFFFF0 give 0x20, or 32 ms. On equal ages the
        // entry nearer the head is kept as victim.
        if (!victim || now - se->se_timestamp > now - victim->se_timestamp)
            victim = se;
    }
    if (!victim)
        return false;
    unlink_entry(st, victim);
    victim->se_refcount = 0;
    release_entry(st, victim);
    return true;
}

// Keeps a copy of the WPS element of the frame stored so far, for entry_update to append to the
// next one. It has to run before swap_frames, which clears se_ie_list and with it the pointer read
// here.
void save_wps(ieee80211_scan_table* st, ieee80211_scan_entry* se, const scan_entry_parameters* p)
{
    const uint8_t* cur = se->se_ie_list.wps_body;
    if (!p->ie_list.wps_body && !cur) {
        se->se_saved_wps_len = 0;
        return;
    }
    // The buffer is allocated once at a fixed size and then reused until the entry is released. If
    // that fails the saved length is 0, so nothing is appended and the update itself goes on.
    if (!se->se_saved_wps) {
        se->se_saved_wps = (uint8_t*)OS_MALLOC(table_mem(st), IEEE80211_SCAN_WPS_SAVE_LEN, kdl_os_mem_zero_cb);
        se->se_saved_wps_len = 0;
        if (!se->se_saved_wps)
            return;
    }
    if (cur) {
        // The element's length byte does not count its own two header bytes: a length of 30 means
        // 32 bytes to copy.
        se->se_saved_wps_len = (uint32_t)cur[1] + 2;
        memcpy(se->se_saved_wps, cur, se->se_saved_wps_len);
    } else {
        se->se_saved_wps_len = 0;
    }
}

/* The current stored frame becomes the alternate one and the other way
   round; buffers are kept for reuse. */
void swap_frames(ieee80211_radio* ic, wlan_if_t vap, ieee80211_scan_entry* se)
{
    if (se->se_beacon_data && se->se_alt_beacon_data && se->se_chan && se->se_alt_chan &&
        se->se_chan->ic_ieee != se->se_alt_chan->ic_ieee)
        ST_DPRINTF(ic, "%s: Error: beacon and probe resp coming on different chans %d!=%d: MAC=" MAC_FMT " p=%p\n",
                   __func__, se->se_chan->ic_ieee, se->se_alt_chan->ic_ieee, MAC_ARGS(se->se_macaddr), (void*)se);
    (void)vap;
    // The number of saved WPS bytes that were appended to the stored frame. With se_ie_len 230 and
    // se_frame_ie_len 200 it is 30, and the alternate copy is shortened by that much. It is
    // derived from the two lengths because save_wps has already overwritten se_saved_wps_len.
    const uint16_t appended = (uint16_t)(se->se_ie_len - se->se_frame_ie_len);
    uint8_t* old_alt = se->se_alt_beacon_data;
    const uint16_t old_alt_alloc = se->se_alt_beacon_alloc;
    se->se_alt_beacon_data = se->se_beacon_data;
    se->se_alt_beacon_alloc = se->se_beacon_alloc;
    se->se_alt_beacon_len = se->se_beacon_data ? (uint16_t)(se->se_beacon_len - appended) : 0;
    se->se_alt_ie_data = se->se_beacon_data ? se->se_ie_data : nullptr;
    se->se_alt_ie_len = se->se_beacon_data ? se->se_frame_ie_len : 0;
    // The former alternate buffer becomes the current one with its allocated size but no content.
    // entry_update must then fill it, or replace it if it is missing or too small.
    se->se_beacon_data = old_alt;
    se->se_beacon_alloc = old_alt ? old_alt_alloc : 0;
    se->se_beacon_len = 0;
    se->se_ie_data = nullptr;
    se->se_ie_len = se->se_frame_ie_len = 0;
    memset(&se->se_ie_list, 0, sizeof(se->se_ie_list));
    se->se_alt_chan = se->se_chan;
}

// Moves a pointer into the received body to the same offset in the entry's copy: body + 40 becomes
// copy + 40. Null stays null, so absent elements remain absent.
void rebase(uint8_t** member, const uint8_t* body, uint8_t* copy)
{
    if (*member)
        *member = copy + (*member - body);
}

// The average is kept in units of 1/128, with a weight of one eighth for each new sample. An
// average of 30 is stored as 3840; a sample of 40 is 5120, and (5120 + 7 * 3840) >> 3 gives 4000,
// or 31.25.
void update_rssi(ieee80211_scan_entry* se, int rssi, uint32_t now)
{
    // Stored atomically: the connection's roam timer reads the average
    // without the table's lock.
    const uint32_t sample = (uint32_t)rssi * 128u;
    const uint32_t avg = se->se_avgrssi;
    // After a long silence the old average says little, so it restarts from the new sample. Within
    // the window, a sample below -20 leaves the average alone, though the last value and its time
    // are still recorded.
    if (now - se->se_rssi_timestamp > IEEE80211_SCAN_RSSI_RESTART_MS)
        __atomic_store_n(&se->se_avgrssi, sample, __ATOMIC_SEQ_CST);
    else if (rssi >= -20)
        __atomic_store_n(&se->se_avgrssi, avg == IEEE80211_SCAN_AVGRSSI_NONE ? sample : (sample + 7u * avg) >> 3,
                         __ATOMIC_SEQ_CST);
    se->se_rssi = (uint8_t)rssi;
    se->se_rssi_timestamp = now;
}

void log_mismatch(ieee80211_radio* ic, wlan_if_t vap, const char* what, ieee80211_scan_entry* se,
                  const uint8_t* ssid, const uint8_t* bssid, int rssi, int mismatch)
{
    if (!ieee80211_ic_msg_on(ic, IEEE80211_MSG_SCANTABLE))
        return;
    // The SSID bytes carry no terminating zero, so each is printed with its length as the
    // precision, which stops the read at the end of the name.
    ieee80211_ic_print(ic,
                       "%s: vap-%d: SSID Mismatch%s: SSID: Entry=%32.*s Beacon=%32.*s (l=%02d)\n    MAC=" MAC_FMT
                       " BSSID=" MAC_FMT " RSSI=%2d avg=%2d Phy=%08X Ch=%3d Mismatch=%d Ref=%2d p=%p\n",
                       __func__, vap->iv_unit, what, (int)se->se_ssid.len, (const char*)se->se_ssid.ssid,
                       ssid ? (int)ssid[1] : 0, ssid ? (const char*)ssid + 2 : "", ssid ? ssid[1] : 0,
                       MAC_ARGS(se->se_macaddr), MAC_ARGS(bssid), rssi, (int)ieee80211_scan_entry_rssi(se),
                       se->se_phymode, se->se_chan ? se->se_chan->ic_ieee : 0, mismatch,
                       (int)ieee80211_scan_entry_reference_count(se), (void*)se);
}

/* Merges one accepted frame into the entry; the entry, or null when the
   frame buffer could not be grown. st_lock held. */
ieee80211_scan_entry* entry_update(wlan_if_t vap, ieee80211_scan_table* st, ieee80211_scan_entry* se,
                                   const uint8_t* bssid, int ssid_flag, scan_entry_parameters* p,
                                   const uint8_t* body, uint32_t body_len, uint32_t subtype, int rssi, uint32_t now)
{
    if (!vap || !vap->iv_ic)
        return nullptr;
    ieee80211_radio* ic = vap->iv_ic;
    // A block lasts se_blocked_duration from its start, and zero in se_blocked_time means there is
    // none. The block is lifted when a frame arrives after that time, or further down when the
    // channel changes.
    if (se->se_blocked_time && (uint32_t)(now - (uint32_t)se->se_blocked_time) >= se->se_blocked_duration)
        se->se_blocked_time = 0;
    const uint32_t se_num = se->se_chan ? se->se_chan->ic_ieee : 0;
    const uint32_t fr_num = p->chan ? p->chan->ic_ieee : 0;
    const bool chan_changed = se_num != fr_num;

    // A different channel with a different SSID means the transmitter now offers something else.
    // If the BSSID is still the same the old entry is aged out, except for the home AP, which must
    // not vanish from the table while it is in use.
    if (chan_changed && !ssid_flag) {
        log_mismatch(ic, vap, "", se, p->ie_list.ssid, bssid, rssi, 1);
        if (ieee80211_addr_eq(se->se_bssid, bssid)) {
            if (ieee80211_mlme_is_home_ap(ic, se)) {
                ST_DPRINTF(ic, "    **Home AP - Do Not Age Out**\n");
            } else {
                if (se->se_timestamp)
                    ST_DPRINTF(ic, "    **Aged Out**\n");
                age_out(se);
            }
        }
        return se;
    }
    // On the same channel, an IBSS station or P2P device that uses another SSID has left the
    // network described here, so the entry ages out at once unless it is the home AP.
    if (((p->capinfo & kCapIbss) || se->se_ie_list.p2p) && !ssid_flag) {
        if (!ieee80211_mlme_is_home_ap(ic, se)) {
            if (se->se_timestamp)
                log_mismatch(ic, vap, " **AGE OUT**", se, p->ie_list.ssid, bssid, rssi, 0);
            age_out(se);
        }
        return se;
    }
    if ((p->capinfo & kCapIbss) && !ieee80211_addr_eq(se->se_bssid, bssid)) {
        ST_DPRINTF(ic, "%s: vap-%d: Update BSSID: MAC=" MAC_FMT " BSSID=" MAC_FMT " => " MAC_FMT "\n", __func__,
                   vap->iv_unit, MAC_ARGS(se->se_macaddr), MAC_ARGS(se->se_bssid), MAC_ARGS(bssid));
        ieee80211_addr_copy(se->se_bssid, bssid);
    }
    const bool home = ieee80211_mlme_is_home_ap(ic, se);
    // From here on an SSID mismatch is tolerated only for the home AP, for example when it hides
    // its name in beacons. Such a frame may refresh times, channel and RSSI, but not the stored
    // frame.
    if (!ssid_flag && !home)
        return se;
    // Must come before se_timestamp is overwritten: the alternate time takes over the moment of
    // the last accepted frame before the subtype differed.
    if (subtype != se->se_subtype)
        se->se_alt_timestamp = se->se_timestamp;
    se->se_timestamp = now;
    memcpy(se->se_tsf, p->tsf, sizeof(se->se_tsf));
    if (home && !ieee80211_addr_eq(se->se_bssid, bssid)) {
        ST_DPRINTF(ic, "%s: vap-%d: BSSID mismatch MAC=" MAC_FMT " BSSID=" MAC_FMT " FrameBSSID=" MAC_FMT "\n",
                   __func__, vap->iv_unit, MAC_ARGS(se->se_macaddr), MAC_ARGS(se->se_bssid), MAC_ARGS(bssid));
        return se;
    }
    se->se_intval = p->intval;
    se->se_phymode = p->phymode;
    se->se_fhdwell = p->fhdwell;
    se->se_fhindex = p->fhindex;
    if (chan_changed) {
        se->se_chan = p->chan;
        se->se_blocked_time = 0;
    }
    // A frame flagged as belonging to another channel than the one it was heard on would distort
    // the average, so its signal strength is left out.
    if (!p->chan_mismatch)
        update_rssi(se, rssi, now);
    if (!ssid_flag)
        return se;
    // chan_changed compares channel numbers only. The same number can come with other flags, and
    // then the entry has to follow the frame's channel record.
    if (se->se_chan && p->chan && se->se_chan->ic_flags != p->chan->ic_flags)
        se->se_chan = p->chan;
    // A stored probe response is not replaced by a beacon unless the radio flag permits it. The
    // time stamps and RSSI have been updated by now, so the entry stays fresh even though its
    // elements do not change.
    if (subtype == kSubtypeBeacon && se->se_subtype == kSubtypeProbeResp &&
        !(ic->ic_flags_ext & IEEE80211_FEXT_BEACON_OVER_PROBERESP)) {
        ST_DPRINTF(ic, "%s: Not updating scan IE, received beacon but have Probe response: MAC[" MAC_FMT "]\n",
                   __func__, MAC_ARGS(se->se_macaddr));
        return se;
    }
    if (subtype != se->se_subtype) {
        save_wps(st, se, p);
        swap_frames(ic, vap, se);
    }
    se->se_subtype = subtype;
    // Room for the body plus the carried WPS copy: 200 and 32 bytes need 232. A buffer that is
    // already large enough is reused.
    const uint32_t needed = se->se_saved_wps_len + body_len;
    if (!se->se_beacon_data || se->se_beacon_alloc < needed) {
        // The new buffer is obtained before the old one is freed, so a failure leaves
        // se_beacon_data as it was and still owned by the entry.
        auto* buf = (uint8_t*)OS_MALLOC(table_mem(st), needed, nullptr);
        if (!buf) {
            ST_DPRINTF(ic, "%s: vap-%d: Failed to create beacon buffer: MAC=" MAC_FMT " p=%p\n", __func__,
                       vap->iv_unit, MAC_ARGS(se->se_macaddr), (void*)se);
            return nullptr;
        }
        if (se->se_beacon_data)
            OS_FREE(table_mem(st), se->se_beacon_data);
        se->se_beacon_data = buf;
        se->se_beacon_alloc = (uint16_t)needed;
    }
    memcpy(se->se_beacon_data, body, body_len);
    se->se_beacon_len = (uint16_t)body_len;
    se->se_ie_data = se->se_beacon_data + IEEE80211_BCN_IE_OFF;
    se->se_ie_len = se->se_frame_ie_len = (uint16_t)(body_len - IEEE80211_BCN_IE_OFF);
    // The saved element goes behind the frame's own elements. se_ie_len covers it and
    // se_frame_ie_len does not, and swap_frames depends on that difference. The saved copy is
    // refreshed only when the subtype changes, so later frames of the same subtype get it appended
    // again.
    if (se->se_saved_wps_len >= 1) {
        memcpy(se->se_beacon_data + body_len, se->se_saved_wps, se->se_saved_wps_len);
        se->se_beacon_len = (uint16_t)(se->se_beacon_len + se->se_saved_wps_len);
        se->se_ie_len = (uint16_t)(se->se_ie_len + se->se_saved_wps_len);
    }
    ieee80211_addr_copy(se->se_bssid, bssid);
    se->se_capinfo = p->capinfo;
    se->se_erp = p->erp;
    se->se_timoff = p->timoff;
    if (p->ie_list.tim)
        se->se_dtimperiod = p->ie_list.tim[3];
    se->se_ie_list = p->ie_list;
    // The element list is walked as a plain array of byte pointers, so it may hold nothing but
    // such pointers. A member of another type would be shifted as if it were an address.
    uint8_t** m = (uint8_t**)&se->se_ie_list;
    for (size_t i = 0; i < sizeof(se->se_ie_list) / sizeof(uint8_t*); i++)
        rebase(&m[i], body, se->se_beacon_data);
    // The device address is looked up only until it has been found once. The search is limited to
    // se_frame_ie_len, which leaves out the appended WPS copy.
    if (se->se_ie_list.p2p && !se->se_p2p_dev_addr_valid &&
        wlan_p2p_prot_get_dev_addr_from_ie(vap, se->se_ie_data, se->se_frame_ie_len, subtype, vap->iv_ic,
                                           se->se_p2p_dev_addr) == 1) {
        se->se_p2p_dev_addr_valid = 1;
        ST_DPRINTF(ic, "%s: Rx frame: macaddr=" MAC_FMT " has P2P device addr= " MAC_FMT "\n", __func__,
                   MAC_ARGS(se->se_macaddr), MAC_ARGS(se->se_p2p_dev_addr));
    }
    return se;
}

// Carries one parsed frame through wlan_for_each_vap. It lives on the stack of
// ieee80211_scan_table_update, as do the parameters it points to, so it is valid only during that
// call.
struct update_iter_arg {
    const uint8_t* frame;
    uint32_t len;
    uint32_t subtype;
    int rssi;
    uint32_t now;
    scan_entry_parameters* params;
    ieee80211_scan_entry* result;
};

void ieee80211_scan_table_update_iter(void* arg, wlan_if_t vap, int)
{
    auto* a = (update_iter_arg*)arg;
    if (a->params->chan_mismatch && vap->iv_mgmt_rx.ind_vap)
        return;
    if (!vap->iv_scan_table)
        return;
    ieee80211_scan_entry* se =
        ieee80211_scan_entry_add(vap, vap->iv_scan_table, a->frame, a->len, a->subtype, a->rssi, a->now, a->params);
    // A vap whose update failed does not erase an earlier success; with several successes the
    // entry of the last vap visited is reported.
    if (se)
        a->result = se;
}

}  // namespace

// Hidden means no element, a zero length, or a name made only of zero bytes: length 4 with four
// zeros gives 1, while a single non-zero byte gives 0.
int ieee80211_is_hidden_ssid(const uint8_t* ssid_ie)
{
    if (!ssid_ie || ssid_ie[1] == 0)
        return 1;
    for (uint32_t i = 0; i < ssid_ie[1]; i++)
        if (ssid_ie[2 + i] != 0)
            return 0;
    return 1;
}

int ieee80211_scan_table_create(wlan_if_t vap, ieee80211_scan_table** slot, kdl_mem_handle* osdev)
{
    // An occupied slot is refused, so an existing table is not lost by creating a second one over
    // it. The slot is written only once the new table is ready.
    if (*slot)
        return kSlotState;
    auto* st = (ieee80211_scan_table*)OS_MALLOC(osdev, sizeof(ieee80211_scan_table), kdl_os_mem_zero_cb);
    if (!st)
        return kNoMem;
    st->st_ic = vap->iv_ic;
    st->st_osdev = osdev;
    kdl_os_spin_lock_init(&st->st_lock);
    st->st_entries.tqh_first = nullptr;
    // In an empty list the tail points at the head pointer itself, so link_entry can store the
    // first entry through it without a test.
    st->st_entries.tqh_last = &st->st_entries.tqh_first;
    *slot = st;
    return 0;
}

int ieee80211_scan_table_delete(ieee80211_scan_table** slot)
{
    ieee80211_scan_table* st = *slot;
    if (!st)
        return kSlotState;
    // The flush takes st_lock, so it has to precede the destruction of the lock.
    ieee80211_scan_table_flush(st);
    /* entries still held by someone are forgotten, not freed */
    st->st_entries.tqh_first = nullptr;
    st->st_entries.tqh_last = &st->st_entries.tqh_first;
    memset(st->st_hash, 0, sizeof(st->st_hash));
    kdl_os_spin_lock_destroy(&st->st_lock);
    OS_FREE(st->st_osdev, st);
    *slot = nullptr;
    return 0;
}

int ieee80211_scan_table_vattach(wlan_if_t vap, ieee80211_scan_table** table, void*)
{
    return ieee80211_scan_table_create(vap, table, ieee80211_ic_mem(vap->iv_ic));
}

int ieee80211_scan_table_vdetach(wlan_if_t, ieee80211_scan_table** table, void*)
{
    return ieee80211_scan_table_delete(table);
}

int ieee80211_scan_table_ic_attach(wlan_dev_t, ieee80211_scan_table** state)
{
    *state = nullptr;
    return 0;
}

int ieee80211_scan_table_ic_detach(wlan_dev_t, ieee80211_scan_table** state)
{
    *state = nullptr;
    return 0;
}

// Expects len to be at least kHdrLen and p to be filled by the parser; ieee80211_scan_table_update
// sees to both. No reference is taken for the caller on the returned entry.
ieee80211_scan_entry* ieee80211_scan_entry_add(wlan_if_t vap, ieee80211_scan_table* st, const uint8_t* frame,
                                               uint32_t len, uint32_t subtype, int rssi, uint32_t now,
                                               scan_entry_parameters* p)
{
    const uint8_t* mac = frame + 10;
    const uint8_t* bssid = frame + 16;
    const uint8_t* body = frame + kHdrLen;
    const uint32_t body_len = len - kHdrLen;
    ieee80211_scan_entry* result = nullptr;
    bool matched_ssid = false;

    table_lock(st);
    // The walk goes on after a match, because one transmitter can have several entries, and those
    // with another SSID may have to be aged out by the same frame. entry_update does not unlink
    // anything, so the chain stays valid.
    for (ieee80211_scan_entry* se = st->st_hash[bucket_of(mac)]; se; se = se->se_hash.le_next) {
        int ssid_flag = 0;
        if (!entry_match(st->st_ic, se, mac, p->ie_list.ssid, p->chan, &ssid_flag))
            continue;
        ieee80211_scan_entry* r = entry_update(vap, st, se, bssid, ssid_flag, p, body, body_len, subtype, rssi, now);
        if (ssid_flag) {
            // Set even when the update returned null for want of memory. The entry still exists,
            // and creating another would put the same SSID in the table twice.
            matched_ssid = true;
            result = r;
        }
    }
    if (!matched_ssid) {
        ieee80211_scan_entry* se = nullptr;
        // Eviction happens only when the table is full, and after the walk above, so no pointer
        // into the chain is still in use when an entry is freed.
        if (st->st_count < IEEE80211_SCAN_TABLE_MAX || evict_one(st))
            se = create_entry(st, mac, p->ie_list.ssid, p->chan, subtype);
        if (se) {
            // The flag is given as 1 because the entry has just taken its SSID from this very
            // frame. It is filled before it is linked, so a failure needs only the release, with
            // the count set to 0 to satisfy release_entry.
            if (!entry_update(vap, st, se, bssid, 1, p, body, body_len, subtype, rssi, now)) {
                se->se_refcount = 0;
                release_entry(st, se);
                se = nullptr;
            } else {
                link_entry(st, se);
            }
        }
        if (!se)
            ST_DPRINTF(st->st_ic, "%s: CANNOT CREATE SCAN ENTRY " MAC_FMT " current_time=%lu\n", __func__,
                       MAC_ARGS(mac), (unsigned long)now);
        result = se;
    }
    table_unlock(st);

    void* ctx[IEEE80211_MAX_MISC_HANDLERS];
    const ieee80211_vap_misc_handler_table* tables[IEEE80211_MAX_MISC_HANDLERS];
    // The handlers are collected and called without st_lock, so one of them may iterate or flush
    // this table. They are called after a failure too, so the entry passed to them can be null.
    ieee80211_vap_misc_snapshot(vap, ctx, tables);
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++)
        if (tables[i] && tables[i]->misc_scan_entry_update)
            tables[i]->misc_scan_entry_update(ctx[i], result, matched_ssid ? 0 : 1, vap);
    return result;
}

ieee80211_scan_entry* ieee80211_scan_table_update(wlan_if_t vap, const uint8_t* frame, uint32_t len,
                                                  uint32_t subtype, int rssi)
{
    // The length check protects the unsigned subtraction of the header size here and in
    // ieee80211_scan_entry_add, which would otherwise wrap to a huge body length.
    if (len < kHdrLen || !vap || !vap->iv_ic)
        return nullptr;
    ieee80211_radio* ic = vap->iv_ic;
    const uint8_t* mac = frame + 10;
    scan_entry_parameters params;
    memset(&params, 0, sizeof(params));
    /* the parser's element pointers may not outlive this frame: the entry
       keeps a copy and re-bases them */
    if (ieee80211_parse_beacon(vap, const_cast<uint8_t*>(frame) + kHdrLen, frame, len - kHdrLen, subtype,
                               &params) != 0) {
        ST_DPRINTF(ic, "%s: error parsing beacon MACADDR=" MAC_FMT "\n", __func__, MAC_ARGS(mac));
        return nullptr;
    }
    if (!params.chan) {
        ST_DPRINTF(ic, "%s: error: no channel MACADDR=" MAC_FMT "\n", __func__, MAC_ARGS(mac));
        return nullptr;
    }
    if (params.chan_mismatch && !ieee80211_chan_bit_isset(ic->ic_chan_active, params.chan->ic_ieee))
        return nullptr;
    if (params.ie_list.p2p && (!params.ie_list.ssid || params.ie_list.ssid[1] == 0)) {
        ST_DPRINTF(ic, "%s: error: p2p must have ssid. MACADDR=" MAC_FMT "\n", __func__, MAC_ARGS(mac));
        return nullptr;
    }
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    const ieee80211_node* bss = vap->iv_bss;
    // A probe response from the BSS this vap uses is offered to the tables of all vaps on the
    // radio; other frames go only to the table of the receiving vap.
    if (subtype == kSubtypeProbeResp && bss && ieee80211_addr_eq(frame + 16, bss->ni_bssid)) {
        update_iter_arg a = {frame, len, subtype, rssi, now, &params, nullptr};
        wlan_for_each_vap(ic, ieee80211_scan_table_update_iter, &a);
        return a.result;
    }
    if (!vap->iv_scan_table)
        return nullptr;
    return ieee80211_scan_entry_add(vap, vap->iv_scan_table, frame, len, subtype, rssi, now, &params);
}

void ieee80211_scan_table_flush(ieee80211_scan_table* st)
{
    table_lock(st);
    ieee80211_scan_entry* next;
    for (ieee80211_scan_entry* se = st->st_entries.tqh_first; se; se = next) {
        // Read ahead of the release, since the entry and its links may be gone afterwards.
        next = se->se_list.tqe_next;
        ST_DPRINTF(st->st_ic, "%s: " MAC_FMT "\n", __func__, MAC_ARGS(se->se_macaddr));
        // Gives up the table's own reference as a test. Reaching 0 means nobody else holds the
        // entry and it can go; a count of 2 drops to 1, is put back to 2, and the entry stays
        // linked.
        if (InterlockedDecrement((volatile LONG*)&se->se_refcount) != 0) {
            ST_DPRINTF(st->st_ic, "%s: " MAC_FMT " cannot flush entry refcount=%d p=%p\n", __func__,
                       MAC_ARGS(se->se_macaddr), (int)se->se_refcount, (void*)se);
            InterlockedIncrement((volatile LONG*)&se->se_refcount);
            continue;
        }
        unlink_entry(st, se);
        release_entry(st, se);
    }
    table_unlock(st);
}

void wlan_scan_table_flush(wlan_if_t vap)
{
    if (vap->iv_scan_table)
        ieee80211_scan_table_flush(vap->iv_scan_table);
}

// A non-zero result from fn ends the walk and is returned; 0 means it reached the end. fn runs
// with st_lock held and the next link is read after it returns, so it must not flush the table or
// remove the entry it is given.
int ieee80211_scan_table_iterate(ieee80211_scan_table* st, ieee80211_scan_iterate_func fn, void* arg)
{
    int r = 0;
    table_lock(st);
    for (ieee80211_scan_entry* se = st->st_entries.tqh_first; se && r == 0; se = se->se_list.tqe_next)
        r = fn(arg, se);
    table_unlock(st);
    return r;
}

int wlan_scan_table_iterate(wlan_if_t vap, ieee80211_scan_iterate_func fn, void* arg)
{
    return ieee80211_scan_table_iterate(vap->iv_scan_table, fn, arg);
}

int ieee80211_scan_table_iterate_macaddr(ieee80211_scan_table* st, const uint8_t* mac,
                                         ieee80211_scan_iterate_func fn, void* arg)
{
    int r = 0;
    table_lock(st);
    // One bucket can hold different transmitters, hence the full address comparison. fn may be
    // called several times, once for each entry of this address, until it returns non-zero.
    for (ieee80211_scan_entry* se = st->st_hash[bucket_of(mac)]; se && r == 0; se = se->se_hash.le_next)
        if (ieee80211_addr_eq(se->se_macaddr, mac))
            r = fn(arg, se);
    table_unlock(st);
    return r;
}

int wlan_scan_table_iterate_macaddr(wlan_if_t vap, const uint8_t* mac, ieee80211_scan_iterate_func fn, void* arg)
{
    return ieee80211_scan_table_iterate_macaddr(vap->iv_scan_table, mac, fn, arg);
}
