// The group owner's protocol module: members and their Device Info, the
// probe-response element with Group Info, the beacon attributes, the
// station role's association element, GO Discoverability Requests and the
// channel-change check.
#include "umac/p2p/ieee80211_p2p_prot_go.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_chan.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_rx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// Keeps the group owner's P2P state and turns it into elements. Attaching hooks two sets of
// callbacks into the vap: join and leave events add and remove p2p_go_member entries, and
// association indications store the Device Info a member sent. Changes to members or parameters
// rebuild the probe-response element, and those to capability or device address the beacon
// attributes too. pgo->lock guards this state; both update functions take it themselves, so
// callers release it first. For discoverability, a member is looked up and sent an action frame,
// and the transmit callback completes the pending request.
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

// Size of the allocation, not of the space for attributes. P2P_GO_IE_CONT_ROOM comes to 6 * (1024
// / 255 + 1) = 30, which leaves 994 bytes for the element before it is split.
#define P2P_GO_IE_BUF 1024
/* Room kept for the headers of the further elements a long probe-response
   element continues in. */
#define P2P_GO_IE_CONT_ROOM (6 * (P2P_GO_IE_BUF / 255 + 1))
// Fits exactly a capability attribute of 5 bytes and a Device ID of 9, so a further beacon
// attribute needs a larger value.
#define P2P_GO_BEACON_ATTR_BUF 14
#define P2P_ATTR_GROUP_INFO_ID 14
#define P2P_ATTR_INTERFACE_ID 16
#define P2P_GO_DISCOVERABILITY_REQ 3
#define P2P_GROUP_CAPAB_GROUP_OWNER 0x01

static kdl_mem_handle* go_mem(const struct ieee80211_p2p_prot_go* pgo) { return ieee80211_ic_mem(pgo->ic); }

static void prot_go_assoc_indication(void* ctx, const uint8_t* mac, uint16_t status, void* req, void* resp);
static void prot_go_reassoc_indication(void* ctx, const uint8_t* mac, uint16_t status, void* req, void* resp);
static void prot_go_mlme_event_callback(wlan_if_t vap, struct ieee80211_mlme_event* event, void* arg);

// Slots are filled by position: the two handlers have to stay in the eleventh and twelfth place to
// match the struct. The same table is passed again to unregister.
static const struct ieee80211_mlme_handler_table kProtGoMlmeHandlers = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, prot_go_assoc_indication, prot_go_reassoc_indication,
    nullptr, nullptr, nullptr, nullptr,
};

int wlan_p2p_prot_go_attach(struct ieee80211_p2p_go* go)
{
    wlan_dev_t ic = go->ic;
    // A second attach is refused, since overwriting go->prot_go would lose the first module while
    // its callbacks are still registered.
    if (go->prot_go) {
        P2P_IC_DPRINTF(ic, "%s: Error: already attached\n", __func__);
        return (int)STATUS_INVALID_PARAMETER;
    }
    auto* pgo = (struct ieee80211_p2p_prot_go*)OS_MALLOC(ieee80211_ic_mem(ic), sizeof(struct ieee80211_p2p_prot_go),
                                                         nullptr);
    if (!pgo) {
        P2P_IC_DPRINTF(ic, "%s: Error: no memory for the GO protocol module\n", __func__);
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    }
    // Gives an empty member list and a null secondary type array, which detach and the element
    // builders count on.
    memset(pgo, 0, sizeof(*pgo));
    pgo->ic = ic;
    pgo->vap = go->vap;
    kdl_os_spin_lock_init(&pgo->lock);
    if (wlan_vap_register_mlme_event_handlers(pgo->vap, pgo, &kProtGoMlmeHandlers) != 0) {
        P2P_IC_DPRINTF(ic, "%s: Error: wlan_vap_register_mlme_event_handlers failed\n", __func__);
        OS_FREE(ieee80211_ic_mem(ic), pgo);
        return (int)STATUS_INVALID_PARAMETER;
    }
    if (wlan_mlme_register_event_handlers(pgo->vap, prot_go_mlme_event_callback, pgo) != 0) {
        P2P_IC_DPRINTF(ic, "%s: Error: wlan_mlme_register_event_handlers failed\n", __func__);
        // The first registration has to be undone before pgo is freed, or its callbacks would run
        // with a freed context.
        wlan_vap_unregister_mlme_event_handlers(pgo->vap, pgo, &kProtGoMlmeHandlers);
        OS_FREE(ieee80211_ic_mem(ic), pgo);
        return (int)STATUS_INVALID_PARAMETER;
    }
    pgo->go = go;
    // Set last, so the failure paths above leave go->prot_go null and attach can be tried again.
    go->prot_go = pgo;
    return 0;
}

void wlan_p2p_prot_go_detach(struct ieee80211_p2p_go* go)
{
    struct ieee80211_p2p_prot_go* pgo = go ? go->prot_go : nullptr;
    if (!pgo) {
        kdl_os_print("%s: no GO protocol module attached\n", __func__);
        return;
    }
    kdl_mem_handle* mem = go_mem(pgo);
    if (pgo->sec_dev_types)
        OS_FREE(mem, pgo->sec_dev_types);
    // The callbacks have pgo as their context and walk its members, so both sets are removed
    // before the list and pgo are freed. A failure to unregister is logged and the teardown goes
    // on.
    if (wlan_vap_unregister_mlme_event_handlers(pgo->vap, pgo, &kProtGoMlmeHandlers) != 0)
        P2P_DPRINTF(pgo->vap, "%s: Error: wlan_vap_unregister_mlme_event_handlers failed\n", __func__);
    if (wlan_mlme_unregister_event_handlers(pgo->vap, prot_go_mlme_event_callback, pgo) != 0)
        P2P_DPRINTF(pgo->vap, "%s: Error: wlan_mlme_unregister_event_handlers failed\n", __func__);
    kdl_os_spin_lock(&pgo->lock);
    struct p2p_go_member* m = pgo->members;
    pgo->members = nullptr;
    while (m) {
        // The next pointer is read before its member is freed. A member owns its client_info,
        // which goes with it.
        struct p2p_go_member* next = m->next;
        if (m->client_info)
            OS_FREE(mem, m->client_info);
        OS_FREE(mem, m);
        m = next;
    }
    os_spin_unlock(&pgo->lock);
    go->prot_go = nullptr;
    OS_FREE(mem, pgo);
}

/* ---- parameters ---- */

int wlan_p2p_prot_go_set_param(struct ieee80211_p2p_go* go, uint32_t id, uint32_t value)
{
    struct ieee80211_p2p_prot_go* pgo = go ? go->prot_go : nullptr;
    // Without an attached module the answer is the same as for an unknown id.
    if (!pgo)
        return (int)P2P_PROT_GO_NOT_HANDLED;
    int beacon = 0;
    kdl_os_spin_lock(&pgo->lock);
    switch (id) {
    case WLAN_P2P_GO_WPS_CONFIG_METHODS:
        pgo->config_methods = (uint16_t)value;
        break;
    case WLAN_P2P_GO_DEVICE_CAPABILITY:
        pgo->dev_capab = (uint8_t)value;
        // Capability is part of the beacon attributes as well, so it needs both updates; the
        // config methods appear in the probe response alone.
        beacon = 1;
        break;
    case WLAN_P2P_GO_GROUP_CAPABILITY:
        // The owner bit is set whatever the caller passes: 0x08 is stored as 0x09.
        pgo->group_capab = (uint8_t)(value | P2P_GROUP_CAPAB_GROUP_OWNER);
        beacon = 1;
        break;
    // Accepted without effect. No field changes, so the function returns before the rebuilds, and
    // has to release the lock itself.
    case 11:
    case 12:
        os_spin_unlock(&pgo->lock);
        return 0;
    default:
        os_spin_unlock(&pgo->lock);
        return (int)P2P_PROT_GO_NOT_HANDLED;
    }
    // The update functions take pgo->lock themselves, so holding it across these calls would
    // deadlock.
    os_spin_unlock(&pgo->lock);
    wlan_p2p_prot_GO_update_probe_resp_ie(pgo);
    if (beacon)
        wlan_p2p_prot_go_update_beacon_ie(pgo);
    return 0;
}

int wlan_p2p_prot_go_set_param_array(struct ieee80211_p2p_go* go, uint32_t id, uint8_t* bytes, uint32_t len)
{
    struct ieee80211_p2p_prot_go* pgo = go ? go->prot_go : nullptr;
    if (!pgo)
        return (int)P2P_PROT_GO_NOT_HANDLED;
    switch (id) {
    case WLAN_P2P_GO_PRIMARY_DEVICE_TYPE:
        /* Each field takes at most its own size; a shorter buffer is not
           one of its values. */
        if (!bytes || len < WPS_DEV_TYPE_LEN)
            return (int)P2P_PROT_GO_NOT_HANDLED;
        kdl_os_spin_lock(&pgo->lock);
        memcpy(pgo->pri_dev_type, bytes, WPS_DEV_TYPE_LEN);
        os_spin_unlock(&pgo->lock);
        wlan_p2p_prot_GO_update_probe_resp_ie(pgo);
        return 0;
    // Keeps the pointer instead of copying. The next set or detach frees it to the radio's memory,
    // so it must come from there, and after a return of 0 the caller must not free it; when not
    // handled, it stays the caller's. A length of 20 counts as two 8-byte types and the last 4
    // bytes are ignored. A length of 0 empties the list.
    case WLAN_P2P_GO_SECONDARY_DEVICE_TYPES: {
        /* The Device Info attribute counts them in one byte. */
        if ((len && !bytes) || len / WPS_DEV_TYPE_LEN > 255)
            return (int)P2P_PROT_GO_NOT_HANDLED;
        kdl_os_spin_lock(&pgo->lock);
        // Pointer and count change together under the lock because the probe-response builder
        // reads both. The old array is freed after the swap, when pgo no longer leads to it.
        uint8_t* old = pgo->sec_dev_types;
        pgo->sec_dev_types = bytes;
        pgo->num_sec_dev_types = (uint8_t)(len / WPS_DEV_TYPE_LEN);
        os_spin_unlock(&pgo->lock);
        if (old)
            OS_FREE(go_mem(pgo), old);
        wlan_p2p_prot_GO_update_probe_resp_ie(pgo);
        return 0;
    }
    case WLAN_P2P_GO_DEVICE_NAME: {
        // A null buffer gives an empty name and a long one is cut. The terminator goes to index n,
        // so device_name needs one byte beyond P2P_DEVICE_NAME_MAX.
        const uint32_t n = !bytes ? 0 : len > P2P_DEVICE_NAME_MAX ? P2P_DEVICE_NAME_MAX : len;
        kdl_os_spin_lock(&pgo->lock);
        if (n)
            memcpy(pgo->device_name, bytes, n);
        pgo->device_name[n] = 0;
        pgo->device_name_len = (uint16_t)n;
        os_spin_unlock(&pgo->lock);
        wlan_p2p_prot_GO_update_probe_resp_ie(pgo);
        return 0;
    }
    case WLAN_P2P_GO_DEVICE_ADDRESS:
        if (!bytes || len < IEEE80211_ADDR_LEN)
            return (int)P2P_PROT_GO_NOT_HANDLED;
        kdl_os_spin_lock(&pgo->lock);
        memcpy(pgo->dev_addr, bytes, IEEE80211_ADDR_LEN);
        os_spin_unlock(&pgo->lock);
        // The address appears in the beacon's Device ID and in the probe response's Device Info,
        // so both are rebuilt.
        wlan_p2p_prot_go_update_beacon_ie(pgo);
        wlan_p2p_prot_GO_update_probe_resp_ie(pgo);
        return 0;
    default:
        return 0;
    }
}

/* ---- elements ---- */

int wlan_p2p_prot_GO_update_probe_resp_ie(struct ieee80211_p2p_prot_go* pgo)
{
    if (!pgo)
        return (int)STATUS_UNSUCCESSFUL;
    auto* buf = (uint8_t*)OS_MALLOC(go_mem(pgo), P2P_GO_IE_BUF, nullptr);
    if (!buf) {
        P2P_DPRINTF(pgo->vap, "%s: Error: no memory for the probe response element\n", __func__);
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    }
    struct p2p_buf b;
    // The limit is 30 bytes short of the allocation, so attributes can't use up the room that
    // p2p_buf_update_ie_len needs to split a long element.
    p2p_buf_init(&b, buf, P2P_GO_IE_BUF - P2P_GO_IE_CONT_ROOM);
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    kdl_os_spin_lock(&pgo->lock);
    p2p_buf_add_capability(&b, pgo->dev_capab, pgo->group_capab);
    p2p_buf_add_device_info(&b, pgo->dev_addr, pgo->device_name, pgo->device_name_len, pgo->config_methods,
                            pgo->pri_dev_type, pgo->num_sec_dev_types, pgo->sec_dev_types);
    // Group Info is put together by hand, as its length is known only after the members are in.
    // glen can be null when no room was left, hence the check before it is written.
    p2p_buf_put_u8(&b, P2P_ATTR_GROUP_INFO_ID);
    uint8_t* glen = p2p_buf_reserve(&b, 2);
    uint8_t* gstart = b.cursor;
    for (struct p2p_go_member* m = pgo->members; m; m = m->next) {
        // A member whose Device Info hasn't arrived has nothing to show. One that doesn't fit is
        // skipped, and a later, shorter one may still go in, so a full buffer gives an incomplete
        // list and not an error.
        if (!m->client_info || b.remaining < (int32_t)m->client_info_len)
            continue;
        p2p_buf_put_data(&b, m->client_info, m->client_info_len);
    }
    os_spin_unlock(&pgo->lock);
    if (glen) {
        // The length is little-endian: 300 bytes are 0x012C and are stored as 0x2C, 0x01.
        const uint32_t n = (uint32_t)(b.cursor - gstart);
        glen[0] = (uint8_t)n;
        glen[1] = (uint8_t)(n >> 8);
    }
    /* The continuation headers go in the room kept for them. */
    b.remaining += P2P_GO_IE_CONT_ROOM;
    uint32_t body = 0;
    p2p_buf_update_ie_len(&b, len, &body);
    if (!p2p_buf_ok(&b)) {
        P2P_DPRINTF(pgo->vap, "%s: Error: probe response element does not fit\n", __func__);
        OS_FREE(go_mem(pgo), buf);
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    }
    // Hands the buffer over. It is freed here just when the element didn't fit, so nothing may use
    // buf after this call.
    ieee80211_p2p_go_store_proberesp_p2p_ie(pgo->go, buf, p2p_buf_len(&b));
    return 0;
}

void wlan_p2p_prot_go_update_beacon_ie(struct ieee80211_p2p_prot_go* pgo)
{
    // Holds bare attributes with no element header in front, unlike the probe-response buffer.
    auto* buf = (uint8_t*)OS_MALLOC(go_mem(pgo), P2P_GO_BEACON_ATTR_BUF, nullptr);
    if (!buf) {
        P2P_DPRINTF(pgo->vap, "%s: Error: no memory for the beacon attributes\n", __func__);
        return;
    }
    static const uint8_t kZero[IEEE80211_ADDR_LEN] = {0};
    struct p2p_buf b;
    p2p_buf_init(&b, buf, P2P_GO_BEACON_ATTR_BUF);
    kdl_os_spin_lock(&pgo->lock);
    p2p_buf_add_capability(&b, pgo->dev_capab, pgo->group_capab);
    // Until a device address has been set the Device ID is left out, and the buffer holds 5 bytes
    // instead of 14. The message waits until the lock is released.
    const bool have_addr = memcmp(pgo->dev_addr, kZero, IEEE80211_ADDR_LEN) != 0;
    if (have_addr)
        p2p_buf_add_device_id(&b, pgo->dev_addr);
    os_spin_unlock(&pgo->lock);
    if (!have_addr)
        P2P_DPRINTF(pgo->vap, "%s: P2P Device Address is all zero and not initialized.\n", __func__);
    wlan_p2p_go_update_p2p_ie(pgo->go, buf, p2p_buf_len(&b));
}

/* ---- members ---- */

static struct p2p_go_member* find_member(struct ieee80211_p2p_prot_go* pgo, const uint8_t* addr,
                                         struct p2p_go_member*** link)
{
    // l points at the pointer that leads to the current member, so a caller can unlink the first
    // member and a later one in the same way. Without a match link is left untouched. Callers hold
    // pgo->lock, which keeps the list from changing during the walk.
    struct p2p_go_member** l = &pgo->members;
    for (; *l; l = &(*l)->next) {
        if (memcmp((*l)->addr, addr, IEEE80211_ADDR_LEN) == 0) {
            if (link)
                *link = l;
            return *l;
        }
    }
    return nullptr;
}

static void prot_go_mlme_event_callback(wlan_if_t vap, struct ieee80211_mlme_event* event, void* arg)
{
    auto* pgo = (struct ieee80211_p2p_prot_go*)arg;
    if (event->type != IEEE80211_MLME_EVENT_STA_JOIN && event->type != IEEE80211_MLME_EVENT_STA_LEAVE)
        return;
    struct ieee80211_node* ni = event->u.sta.ni;
    if (!ni)
        return;
    const uint8_t* addr = ni->ni_macaddr;
    // An event for the vap's own address is not about a client and must not create or remove a
    // member.
    if (memcmp(addr, vap->iv_myaddr, IEEE80211_ADDR_LEN) == 0)
        return;
    kdl_mem_handle* mem = go_mem(pgo);
    if (event->type == IEEE80211_MLME_EVENT_STA_JOIN) {
        kdl_os_spin_lock(&pgo->lock);
        // Lookup, allocation and insertion share one hold of the lock, so two joins for the same
        // address can't both add a member. A duplicate join keeps the existing entry with its
        // Device Info.
        struct p2p_go_member* m = find_member(pgo, addr, nullptr);
        if (m) {
            os_spin_unlock(&pgo->lock);
            P2P_DPRINTF(vap, "%s: Warning: member exists! %x:%x:%x:%x:%x:%x. member=%p\n", __func__, addr[0],
                        addr[1], addr[2], addr[3], addr[4], addr[5], (void*)m);
            return;
        }
        m = (struct p2p_go_member*)OS_MALLOC(mem, sizeof(struct p2p_go_member), nullptr);
        if (m) {
            // The member starts without client_info, so the rebuild below leaves it out of Group
            // Info until its association request has been read.
            memset(m, 0, sizeof(*m));
            memcpy(m->addr, addr, IEEE80211_ADDR_LEN);
            m->next = pgo->members;
            pgo->members = m;
        }
        os_spin_unlock(&pgo->lock);
        if (!m) {
            P2P_DPRINTF(vap, "%s: Error: no memory for a member\n", __func__);
            return;
        }
        wlan_p2p_prot_GO_update_probe_resp_ie(pgo);
        return;
    }
    kdl_os_spin_lock(&pgo->lock);
    struct p2p_go_member** link = nullptr;
    struct p2p_go_member* m = find_member(pgo, addr, &link);
    // Unlinked and freed under the lock that the probe-response builder also holds while it walks
    // the list, so that walk can't meet a freed member.
    if (m) {
        *link = m->next;
        if (m->client_info)
            OS_FREE(mem, m->client_info);
        OS_FREE(mem, m);
    }
    os_spin_unlock(&pgo->lock);
    if (!m) {
        P2P_DPRINTF(vap, "%s: Error: member don't exists! %x:%x:%x:%x:%x:%x. status=0x%x\n", __func__, addr[0],
                    addr[1], addr[2], addr[3], addr[4], addr[5], (unsigned)STATUS_INVALID_PARAMETER);
        return;
    }
    wlan_p2p_prot_GO_update_probe_resp_ie(pgo);
}

static int reassoc_indication(struct ieee80211_p2p_prot_go* pgo, const uint8_t* mac, uint16_t status, void* req,
                              int reassoc)
{
    // A failed association changes nothing: no Device Info is stored and the element isn't
    // rebuilt.
    if (status != 0)
        return status;
    wlan_if_t vap = pgo->vap;
    auto* frame = (struct wbuf*)req;
    const uint8_t* f = frame ? wbuf_get_data_ptr(frame) : nullptr;
    const uint32_t flen = frame ? wbuf_get_pktlen(frame) : 0;
    // A 24-byte MAC header plus the fixed fields: 4 bytes for association, 10 for reassociation,
    // which adds the 6-byte address of the current AP. The minimum has to equal 24 + fixed, or
    // ie_len below could wrap; an association frame of exactly 28 bytes gives ie_len 0.
    const uint32_t min = reassoc ? 34 : 28;
    if (!f || flen < min) {
        if (reassoc)
            P2P_DPRINTF(vap, "%s: invalid Reassoc frame. len=%d too short.\n", __func__, flen);
        else
            P2P_DPRINTF(vap, "%s: invalid Assoc frame. len=%d too short.\n", __func__, flen);
        return 0;
    }
    const uint32_t fixed = reassoc ? 10 : 4;
    const uint8_t* ies = f + 24 + fixed;
    const uint32_t ie_len = flen - 24 - fixed;
    struct ieee80211_p2p_parsed_msg msg;
    // Zeroed first, because p2p_free_parsed_ies runs on each path from here on, also after parsing
    // has failed.
    memset(&msg, 0, sizeof(msg));
    if (ieee80211_p2p_parse_ies(pgo->ic, vap, ies, ie_len, &msg) != 0) {
        P2P_DPRINTF(vap, "%s: invalid Assoc/Reassoc frame. Ignored.\n", __func__);
        p2p_free_parsed_ies(&msg);
        return 0;
    }
    if (!msg.device_info || msg.device_info_len == 0) {
        P2P_DPRINTF(vap, "%s: Error: no p2p device info in Assoc/Reassoc frame. Ignored.\n", __func__);
        p2p_free_parsed_ies(&msg);
        return 0;
    }
    const uint32_t info_len = (uint32_t)msg.device_info_len;
    kdl_mem_handle* mem = go_mem(pgo);
    kdl_os_spin_lock(&pgo->lock);
    // The join event has to come before this indication: Device Info is stored for an address
    // already in the list and is otherwise dropped with a message.
    struct p2p_go_member* m = find_member(pgo, mac, nullptr);
    if (m) {
        // client_info_len is the length of the data, not of the allocation. After 40 bytes and
        // then 30, a third set of 35 gets a new buffer although the old one had room. If the
        // allocation fails, the pointer is null and the length 0, and the member drops out of
        // Group Info.
        if (m->client_info_len < info_len || !m->client_info) {
            if (m->client_info)
                OS_FREE(mem, m->client_info);
            m->client_info = (uint8_t*)OS_MALLOC(mem, info_len, nullptr);
            m->client_info_len = 0;
        }
        if (m->client_info) {
            m->client_info_len = info_len;
            // Copied because msg gives up its data in p2p_free_parsed_ies below.
            memcpy(m->client_info, msg.device_info, info_len);
        }
    }
    os_spin_unlock(&pgo->lock);
    if (m && !m->client_info)
        P2P_DPRINTF(vap, "%s: unable to alloc memory for client info. size=%d\n", __func__, info_len);
    if (!m)
        P2P_DPRINTF(vap, "%s: Error: member don't exists! %x:%x:%x:%x:%x:%x.\n", __func__, mac[0], mac[1], mac[2],
                    mac[3], mac[4], mac[5]);
    p2p_free_parsed_ies(&msg);
    return wlan_p2p_prot_GO_update_probe_resp_ie(pgo);
}

static void prot_go_assoc_indication(void* ctx, const uint8_t* mac, uint16_t status, void* req, void*)
{
    reassoc_indication((struct ieee80211_p2p_prot_go*)ctx, mac, status, req, 0);
}

static void prot_go_reassoc_indication(void* ctx, const uint8_t* mac, uint16_t status, void* req, void*)
{
    reassoc_indication((struct ieee80211_p2p_prot_go*)ctx, mac, status, req, 1);
}

/* ---- the radio's group owner ---- */

static struct ieee80211_p2p_go* find_go(wlan_dev_t ic)
{
    // The first host AP vap created as P2P group owner is taken, and ic_lock is held while the
    // radio's vap list is followed. Without such a vap the result is null, so callers test it as
    // well as its prot_go.
    struct ieee80211_p2p_go* go = nullptr;
    kdl_os_spin_lock(&ic->ic_lock);
    for (struct ieee80211_vap* v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next) {
        if (v->iv_opmode == IEEE80211_M_HOSTAP && (v->iv_create_flags & IEEE80211_P2PGO_VAP)) {
            go = (struct ieee80211_p2p_go*)ieee80211_get_filter_context(v);
            break;
        }
    }
    os_spin_unlock(&ic->ic_lock);
    return go;
}

// Describes the group this radio owns for an association request of its station role: capability,
// then an attribute with the device address and the addresses of the members. On success the
// caller owns the buffer in *out, which comes from the radio's memory; on failure both outputs
// stay untouched.
int p2p_prot_go_get_p2p_ie_for_sta_assoc_request(wlan_dev_t ic, uint8_t** out, uint32_t* out_len)
{
    struct ieee80211_p2p_go* go = find_go(ic);
    if (!go || !go->prot_go) {
        P2P_IC_DPRINTF(ic, "%s no found GO!\n", __func__);
        return -1;
    }
    struct ieee80211_p2p_prot_go* pgo = go->prot_go;
    auto* buf = (uint8_t*)OS_MALLOC(go_mem(pgo), P2P_GO_IE_BUF, nullptr);
    if (!buf)
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    struct p2p_buf b;
    p2p_buf_init(&b, buf, P2P_GO_IE_BUF - P2P_GO_IE_CONT_ROOM);
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    kdl_os_spin_lock(&pgo->lock);
    p2p_buf_add_capability(&b, pgo->dev_capab, pgo->group_capab);
    p2p_buf_put_u8(&b, P2P_ATTR_INTERFACE_ID);
    uint8_t* alen = p2p_buf_reserve(&b, 2);
    uint8_t* astart = b.cursor;
    p2p_buf_put_data(&b, pgo->dev_addr, IEEE80211_ADDR_LEN);
    // The member count is known only after the walk, so its byte is reserved here and filled in
    // later. One byte can't count past 255, where the walk stops.
    uint8_t* count = p2p_buf_reserve(&b, 1);
    uint32_t n = 0;
    for (struct p2p_go_member* m = pgo->members; m && n < 255; m = m->next, n++)
        p2p_buf_put_data(&b, m->addr, IEEE80211_ADDR_LEN);
    os_spin_unlock(&pgo->lock);
    if (count)
        *count = (uint8_t)n;
    if (alen) {
        // Covers address, count and list: two members give 6 + 1 + 12 = 19.
        const uint32_t a = (uint32_t)(b.cursor - astart);
        alen[0] = (uint8_t)a;
        alen[1] = (uint8_t)(a >> 8);
    }
    // Gives back the room held for continuation headers; it has to happen before the next call,
    // which may split the element.
    b.remaining += P2P_GO_IE_CONT_ROOM;
    p2p_buf_update_ie_len(&b, len, nullptr);
    if (!p2p_buf_ok(&b)) {
        OS_FREE(go_mem(pgo), buf);
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = buf;
    *out_len = p2p_buf_len(&b);
    return 0;
}

/* ---- device discoverability ---- */

struct p2p_go_disc_frame_record {
    uint32_t size;
    struct ieee80211_p2p_prot_go* pgo;
    uint32_t frame_len;
    // Part of the record, so the bytes stay valid until the completion handler frees it.
    uint8_t frame[2346];
    // The request waiting for this frame's outcome; null when there is none to complete.
    struct p2p_dev_disc_req_info* pending;
};

static void p2p_prot_go_send_go_discoverability_complete_handler(wlan_if_t, struct wbuf*, void* arg, const uint8_t*,
                                                                  const uint8_t*, const uint8_t*,
                                                                  const struct ieee80211_tx_status* ts)
{
    auto* rec = (struct p2p_go_disc_frame_record*)arg;
    struct ieee80211_p2p_prot_go* pgo = rec->pgo;
    // A missing status counts as a failed transmit, which changes the message and nothing else.
    const uint32_t flags = ts ? ts->ts_flags : IEEE80211_TX_ERROR;
    if (flags)
        P2P_DPRINTF(pgo->vap, "%s: Error, tx_flags %x - GO discoverability frame\n", __func__, flags);
    else
        P2P_DPRINTF(pgo->vap, "%s: Successful - GO discoverability frame\n", __func__);
    /* The requester hears success whether or not the member did. */
    if (rec->pending)
        p2p_prot_go_dev_disc_complete(rec->pending, 0);
    // Releases the record of a frame that was accepted for sending. A refused one is freed by the
    // sender function, so each record is freed once.
    OS_FREE(go_mem(pgo), rec);
}

int p2p_prot_go_send_go_discoverability_action_frame(struct ieee80211_p2p_prot_go* pgo, const uint8_t* member,
                                                     struct p2p_dev_disc_req_info* pending)
{
    auto* rec = (struct p2p_go_disc_frame_record*)OS_MALLOC(go_mem(pgo), sizeof(struct p2p_go_disc_frame_record),
                                                            nullptr);
    if (!rec)
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    memset(rec, 0, sizeof(*rec));
    rec->size = sizeof(*rec);
    rec->pgo = pgo;
    rec->pending = pending;
    struct p2p_buf b;
    p2p_buf_init(&b, rec->frame, sizeof(rec->frame));
    // Vendor-specific action category, then OUI, type, subtype and a dialog token of 0, which
    // makes 1 + 3 + 1 + 1 + 1 = 7 bytes.
    p2p_buf_put_u8(&b, 127);
    p2p_buf_put_be24(&b, 0x506F9A);
    p2p_buf_put_u8(&b, P2P_OUI_TYPE);
    p2p_buf_put_u8(&b, P2P_GO_DISCOVERABILITY_REQ);
    p2p_buf_put_u8(&b, 0);
    rec->frame_len = p2p_buf_len(&b);
    wlan_if_t vap = pgo->vap;
    const int32_t r = ieee80211_vap_send_action_frame(vap, member, vap->iv_myaddr, nullptr, rec->frame, rec->frame_len,
                                                      p2p_prot_go_send_go_discoverability_complete_handler, rec);
    // A refused send leaves pending uncompleted; the nonzero result tells the caller that it still
    // has to deal with it.
    if (r != 0) {
        P2P_DPRINTF(vap, "%s: Error=%d from ieee80211_vap_send_action_frame\n", __func__, r);
        OS_FREE(go_mem(pgo), rec);
    }
    return r;
}

int p2p_prot_go_handle_device_discoverability_req(wlan_dev_t ic, const uint8_t* target,
                                                  struct p2p_dev_disc_req_info* pending)
{
    struct ieee80211_p2p_go* go = find_go(ic);
    if (!go || !go->prot_go) {
        P2P_IC_DPRINTF(ic, "%s no found GO!\n", __func__);
        return -1;
    }
    struct ieee80211_p2p_prot_go* pgo = go->prot_go;
    uint8_t addr[IEEE80211_ADDR_LEN];
    // The address is copied out under the lock, because a leave event may free the member once the
    // lock is released. After that m is tested for null but not read.
    kdl_os_spin_lock(&pgo->lock);
    struct p2p_go_member* m = find_member(pgo, target, nullptr);
    if (m)
        memcpy(addr, m->addr, IEEE80211_ADDR_LEN);
    os_spin_unlock(&pgo->lock);
    if (!m) {
        P2P_IC_DPRINTF(ic, "%s no found p2p device %02x:%02x:%02x:%02x:%02x:%02x\n", __func__, target[0], target[1],
                       target[2], target[3], target[4], target[5]);
        return -1;
    }
    // 0 means that the completion handler will complete pending. A result of -1, for no group
    // owner, no such member or a refused send, leaves it to the caller.
    return p2p_prot_go_send_go_discoverability_action_frame(pgo, addr, pending) == 0 ? 0 : -1;
}

/* ---- channel change ---- */

int wlan_p2p_prot_go_support_bss_channel_change(wlan_if_t vap, const struct ieee80211_chan* chan)
{
    wlan_dev_t ic = vap->iv_ic;
    // With ic_go_prefer_single at 0 the answer is no, whatever the channel.
    if (ic->ic_go_prefer_single == 0)
        return 0;
    uint8_t country[4] = {0};
    ieee80211_get_country_code(ic, (char*)country);
    // The third byte of the country string selects the table of operating classes, so the lookup
    // below uses the global classes whatever the radio's country code holds there.
    country[2] = P2P_COUNTRY_GLOBAL;
    if (!p2p_channel_is_usable(chan, ic->ic_config.rp_passive_scan_ok != 0)) {
        P2P_DPRINTF(vap, "%s:  unsupported channel, freq=%d, ieee=%d, flags=0x%x\n", __func__, chan->ic_freq,
                    chan->ic_ieee, chan->ic_flags);
        return 0;
    }
    uint8_t reg_class = 0, ch = 0;
    // The channel also needs a P2P operating class and number, as P2P attributes name channels
    // that way. Just the success of the conversion counts; the values found are not used further.
    if (wlan_p2p_chan_convert_to_p2p_channel(chan, country, &reg_class, &ch) != 0) {
        P2P_DPRINTF(vap, "%s: cannot find p2p reg_class and chan num, freq=%d, ieee=%d, flags=0x%x\n", __func__,
                    chan->ic_freq, chan->ic_ieee, chan->ic_flags);
        return 0;
    }
    return 1;
}
