// Application-element handles and the per-vap chains they feed.
#include "umac/mlme/ieee80211_mlme_app_ie.h"

#include <string.h>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// Lets several owners each contribute information elements to the management frames a vap sends. A
// handle holds one entry per frame type, and a filled entry is linked into the vap's chain for
// that type, whose total_len tracks the bytes of its linked entries. Frame builders get the size
// from ieee80211_app_ies_len and the bytes from ieee80211_add_app_ies. Setting and deleting change
// the chains under iv_lock, with iv_app_ie_changed at 0 until the change is complete.
#define IEEE80211_MSG_APPIE 23

static_assert(sizeof(((struct wlan_mlme_app_ie*)nullptr)->entries) / sizeof(struct ieee80211_app_ie_entry) ==
                  IEEE80211_APP_IE_FRAME_TYPES,
              "one entry per frame type");

namespace {

constexpr uint32_t kLastSettableType = IEEE80211_FRAME_TYPE_AUTH;

// Needs no walk, since prev_next points at whichever pointer leads to this entry, the list head or
// a neighbour's next. The length must come off total_len before it is zeroed. The buffer stays
// with the entry for reuse.
void unlink_entry(struct ieee80211_app_ie_list* list, struct ieee80211_app_ie_entry* e)
{
    if (!e->linked)
        return;
    *e->prev_next = e->next;
    if (e->next)
        e->next->prev_next = e->prev_next;
    e->next = nullptr;
    e->prev_next = nullptr;
    e->linked = 0;
    list->total_len = (uint16_t)(list->total_len - e->length);
    e->length = 0;
}

// Leaves total_len to the caller. The newest entry goes first, so its elements precede the older
// ones in the frame.
void link_at_head(struct ieee80211_app_ie_list* list, struct ieee80211_app_ie_entry* e)
{
    e->next = list->head;
    if (e->next)
        e->next->prev_next = &e->next;
    e->prev_next = &list->head;
    list->head = e;
    e->linked = 1;
}

}  // namespace

wlan_mlme_app_ie_t wlan_mlme_app_ie_create(wlan_if_t vap)
{
    auto* h = (struct wlan_mlme_app_ie*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), sizeof(struct wlan_mlme_app_ie),
                                                  kdl_os_mem_zero_cb);
    if (!h) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_APPIE, "%s: Failed and error=%d\n", __func__, (int)0xC000009A);
        return nullptr;
    }
    memset(h, 0, sizeof(*h));
    // A plain pointer: setting and deleting go through it, so the vap must outlive the handle.
    h->vap = vap;
    return h;
}

void wlan_mlme_app_ie_delete(wlan_mlme_app_ie_t h)
{
    if (!h)
        return;   /* no vap to report through */
    wlan_if_t vap = h->vap;
    kdl_mem_handle* mem = ieee80211_ic_mem(vap->iv_ic);
    kdl_os_spin_lock(&vap->iv_lock);
    vap->iv_app_ie_changed = 0;
    for (uint32_t t = 0; t < IEEE80211_APP_IE_FRAME_TYPES; t++) {
        struct ieee80211_app_ie_entry* e = &h->entries[t];
        // Unlinking comes before the buffer is freed, or the chain would lead builders to freed
        // memory.
        unlink_entry(&vap->iv_app_ie_list[t], e);
        if (e->buf)
            OS_FREE(mem, e->buf);
        e->buf = nullptr;
        e->capacity = 0;
        e->length = 0;
    }
    vap->iv_app_ie_changed = 1;
    os_spin_unlock(&vap->iv_lock);
    OS_FREE(mem, h);
}

int32_t wlan_mlme_app_ie_set(wlan_mlme_app_ie_t h, uint32_t type, const uint8_t* data, uint32_t length)
{
    wlan_if_t vap = h->vap;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_APPIE, "%s: Adding App IE for fr-type=%d\n", __func__, (int)type);
    if (type > kLastSettableType)
        return (int32_t)0xC000000D;
    struct ieee80211_app_ie_list* list = &vap->iv_app_ie_list[type];
    struct ieee80211_app_ie_entry* e = &h->entries[type];

    kdl_os_spin_lock(&vap->iv_lock);
    vap->iv_app_ie_changed = 0;
    int32_t status = 0;
    // Empty input removes the element and succeeds even if none was set.
    if (length == 0 || !data) {
        unlink_entry(list, e);
    } else if ((uint32_t)list->total_len - (e->linked ? e->length : 0) + length > IEEE80211_APP_IE_CHAIN_MAX) {
        /* The chain must fit the frame buffer the builders copy it into. */
        status = (int32_t)0xC000000D;
    } else {
        if (e->capacity < length) {
            kdl_mem_handle* mem = ieee80211_ic_mem(vap->iv_ic);
            // The new buffer is obtained before the old one is released, so a failed allocation
            // leaves the previous element in place and still linked.
            auto* nb = (uint8_t*)OS_MALLOC(mem, length, nullptr);
            if (!nb) {
                vap->iv_app_ie_changed = 1;
                os_spin_unlock(&vap->iv_lock);
                return (int32_t)0xC000009A;
            }
            if (e->buf)
                OS_FREE(mem, e->buf);
            e->buf = nb;
            e->capacity = (uint16_t)length;
        }
        uint32_t old = e->length;
        e->length = length;
        if (e->linked) {
            // A replacement counts only the difference: total 120 with an old length of 30 and a
            // new one of 45 becomes 135. The entry keeps its place in the chain.
            list->total_len = (uint16_t)(list->total_len - old + length);
        } else {
            link_at_head(list, e);
            list->total_len = (uint16_t)(list->total_len + length);
        }
        memcpy(e->buf, data, length);
        list->changed = 1;
    }
    vap->iv_app_ie_changed = 1;
    os_spin_unlock(&vap->iv_lock);
    return status;
}

// Returns the position after the last byte copied, or frm unchanged for an unknown type or empty
// chain. No bound is checked here; the caller must have reserved ieee80211_app_ies_len bytes.
uint8_t* ieee80211_add_app_ies(wlan_if_t vap, uint32_t type, uint8_t* frm)
{
    if (type >= IEEE80211_APP_IE_FRAME_TYPES)
        return frm;
    struct ieee80211_app_ie_list* list = &vap->iv_app_ie_list[type];
    for (struct ieee80211_app_ie_entry* e = list->head; e; e = e->next) {
        memcpy(frm, e->buf, e->length);
        frm += e->length;
    }
    list->changed = 0;
    return frm;
}

uint32_t ieee80211_app_ies_len(wlan_if_t vap, uint32_t type)
{
    return type < IEEE80211_APP_IE_FRAME_TYPES ? vap->iv_app_ie_list[type].total_len : 0;
}

// Returns 0 once ieee80211_vap_apply_rsn_ie accepts an entry, and nonzero otherwise, so the result
// is not a boolean yes. An empty chain gives 1; if all entries are refused, the last one's result
// is returned.
int ieee80211_optie_has_security_ie(wlan_if_t vap)
{
    int result = 1;
    for (struct ieee80211_app_ie_entry* e = vap->iv_app_ie_list[IEEE80211_FRAME_TYPE_ASSOCREQ].head; e;
         e = e->next) {
        result = ieee80211_vap_apply_rsn_ie(vap, e->buf, e->length);
        if (result == 0)
            break;
    }
    return result;
}

// Skips the 24-byte header and the fixed fields, so the result points at the first element. The
// subtype is the unshifted frame-control value, such as 128 for a beacon.
const uint8_t* ieee80211_get_mgmt_body(const uint8_t* frame, uint32_t frame_len, uint8_t subtype)
{
    uint32_t fixed;
    switch (subtype) {
    case 0: fixed = 4; break;
    case 16: case 48: fixed = 6; break;
    case 32: fixed = 10; break;
    case 64: fixed = 0; break;
    case 80: case 128: fixed = 12; break;
    default: return nullptr;
    }
    // The header length is tested first so that the subtraction cannot wrap. A 36-byte beacon
    // passes with no elements left, and one of 35 bytes gives null.
    if (!frame || frame_len < 24 || frame_len - 24 < fixed)
        return nullptr;
    return frame + 24 + fixed;
}
