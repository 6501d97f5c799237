// The P2P device object: creation and deletion, device types, the one
// event receiver, reset, and Wi-Fi Direct at the radio level.
#include "umac/p2p/ieee80211_p2p_device.h"

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

#include <cstdio>

// Builds and tears down the P2P device object and holds the radio and vap setup around it.
// ieee80211_p2p_attach sets the radio's defaults and capability; wlan_p2p_create then makes a
// host-AP vap with the wildcard SSID and its own BSS, and hangs the object on that vap as filter
// context, so the frame filters can find it. Creation unwinds through labels in reverse order of
// setup, and wlan_p2p_delete releases the same resources. The owner's callback and the device
// types change under the object's lock, and events go out through ieee80211_p2p_deliver_event with
// the lock released.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)
#define P2P_IC_DPRINTF(ic, ...)                                      \
    do {                                                             \
        if (ieee80211_ic_msg_on((ic), IEEE80211_MSG_P2P))            \
            ieee80211_ic_print((ic), __VA_ARGS__);                   \
    } while (0)

#define P2P_VAP_CREATE_FLAGS (IEEE80211_CLONE_IFID1 | IEEE80211_CLONE_MACADDR)   /* 0x21 */
#define P2P_VAP_PARAM_TXCTL 63
#define P2P_DEVICE_TXCTL 12

/* The device's fixed rate set: the eight OFDM rates (500 kbit/s units). */
extern const uint8_t ieee80211_p2p_rates[8];

// The P2P wildcard SSID, shared by the desired SSID list, the BSS made at creation and the BSS
// made again after a reset, so the three cannot drift apart.
static const struct wlan_ssid_entry kWildcard = {P2P_WILDCARD_SSID_LEN, {'D', 'I', 'R', 'E', 'C', 'T', '-'}};

/* ---- radio level ---- */

void ieee80211_p2p_attach(wlan_dev_t ic)
{
    /* Group-owner defaults: the device port's frames reach a group owner;
       off-channel absences are announced only when asked; an absence
       starts 200 us before the radio leaves, so frames on the air end in
       time. */
    ic->ic_p2p_devport = 1;
    ic->ic_p2p_offchan_noa = 0;
    ic->ic_p2p_noa_lead_us = 200;
    // The defaults above are stored even on this path, but without TSF timer 0 the radio neither
    // gets the P2P capability bit nor has P2P enabled.
    if (!ic->ic_tsf_timer[0]) {
        P2P_IC_DPRINTF(ic, "%s: P2P unavailable since no TSF Timer.\n", __func__);
        return;
    }
    ic->ic_caps_ext |= IEEE80211_CEXT_P2P;
    ieee80211_ic_enable_p2p(ic);
}

/* ---- vap helpers ---- */

void ieee80211_vap_set_p2p(wlan_if_t vap)
{
    ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_P2P);
}

void ieee80211_p2p_set_vap_defaults(wlan_if_t vap)
{
    // Both bands are covered, each 40 MHz mode with the extension channel above and below. A mode
    // left out of this table keeps whatever desired rates it had.
    static const uint32_t modes[] = {
        IEEE80211_MODE_11A,           IEEE80211_MODE_11G,            IEEE80211_MODE_11NA_HT20,
        IEEE80211_MODE_11NG_HT20,     IEEE80211_MODE_11NA_HT40PLUS,  IEEE80211_MODE_11NA_HT40MINUS,
        IEEE80211_MODE_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40MINUS,
    };
    // The same eight OFDM rates go to each mode, so on the 2.4 GHz modes the 802.11b rates (1, 2,
    // 5.5 and 11 Mbit/s) stay out of the set.
    for (uint32_t m : modes)
        wlan_set_desired_rates(vap, m, ieee80211_p2p_rates, sizeof(ieee80211_p2p_rates));
}

// Passing null removes the filter. The old one is returned so that a caller can put it back; the
// swap takes no lock.
ieee80211_input_mgmt_filter_fn ieee80211_set_input_mgmt_filter(wlan_if_t vap, ieee80211_input_mgmt_filter_fn filter)
{
    ieee80211_input_mgmt_filter_fn old = vap->iv_dp.input_mgmt_filter;
    vap->iv_dp.input_mgmt_filter = filter;
    return old;
}

// One slot per vap, holding whichever object owns the filters: the P2P device here, the group
// owner in its own creation. The filter must know which type to cast it to.
void ieee80211_set_filter_context(wlan_if_t vap, void* context)
{
    vap->iv_filter_context = context;
}

void* ieee80211_get_filter_context(wlan_if_t vap)
{
    return vap->iv_filter_context;
}

ieee80211_output_filter_fn ieee80211_set_output_filter(wlan_if_t vap, ieee80211_output_filter_fn filter)
{
    ieee80211_output_filter_fn old = vap->iv_output_filter;
    vap->iv_output_filter = filter;
    return old;
}

/* The device sends every frame it builds. */
static int p2p_output_filter(struct wbuf*, struct ieee80211_node*, struct wbuf*, int)
{
    return 0;
}

/* ---- the device ---- */

static kdl_mem_handle* dev_mem(wlan_dev_t ic)
{
    return ieee80211_ic_mem(ic);
}

// Must run where blocking calls are allowed. Each failure jumps to the label that undoes just what
// has been set up so far, so a new step needs its undo at the matching place in the label chain.
struct ieee80211_p2p_device* wlan_p2p_create(wlan_dev_t ic, const struct ieee80211_p2p_create_params* params)
{
    if (!wlan_get_device_param(ic, IEEE80211_DEVICE_P2P_ENABLE)) {
        P2P_IC_DPRINTF(ic, "%s: Error: P2P unsupported.\n", __func__);
        return nullptr;
    }
    // Zeroed memory matters here: the failure path and wlan_p2p_delete test sec_dev_types and
    // scan_handler_registered without their having been set.
    struct ieee80211_p2p_device* dev =
        (struct ieee80211_p2p_device*)OS_MALLOC(dev_mem(ic), sizeof(*dev), kdl_os_mem_zero_cb);
    if (!dev) {
        P2P_IC_DPRINTF(ic, "%s p2p device allocation failed\n", __func__);
        return nullptr;
    }
    static const uint8_t zero[IEEE80211_ADDR_LEN] = {};
    // A caller may pass params for the name or the types alone; an all-zero dev_addr counts as no
    // address given.
    const bool own_addr = params && memcmp(params->dev_addr, zero, IEEE80211_ADDR_LEN) != 0;
    // With a caller's address the MACADDR flag is dropped and the address passed on; otherwise the
    // flag is set and a null address leaves the choice to the vap creation.
    const uint32_t flags = own_addr ? IEEE80211_CLONE_IFID1 : P2P_VAP_CREATE_FLAGS;
    wlan_if_t vap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 2, flags, own_addr ? params->dev_addr : nullptr);
    if (!vap) {
        P2P_IC_DPRINTF(ic, "%s p2p vap creation failed\n", __func__);
        goto fail_free_dev;
    }
    dev->vap = vap;
    dev->ic = ic;
    dev->os_device = ic->ic_osdev;
    if (wlan_set_desired_ssidlist(vap, 1, &kWildcard) != 0) {
        P2P_DPRINTF(vap, "%s setting SSID failed\n", __func__);
        goto fail_delete_vap;
    }
    wlan_set_desired_phymode(vap, IEEE80211_MODE_11G);
    ieee80211_p2p_set_vap_defaults(vap);
    ieee80211_vap_set_p2p(vap);
    if (ieee80211_node_create_own_bss(vap, kWildcard.ssid, kWildcard.len) != 0) {
        P2P_DPRINTF(vap, "%s create infra bss failed\n", __func__);
        goto fail_delete_vap;
    }
    wlan_vap_param_set(vap, P2P_VAP_PARAM_TXCTL, P2P_DEVICE_TXCTL);
    // A new device starts undiscoverable, whatever an earlier device on this radio left in the
    // shared flags; deletion clears them again.
    ic->ic_p2p_priv_flags &= (uint8_t)~IEEE80211_P2P_DISCOVERABLE_MASK;
    if (params && params->name[0]) {
        // The whole field is copied, then the last byte forced to NUL, so a name that fills all 32
        // bytes is kept as its first 31 characters.
        memcpy(dev->name, params->name, P2P_DEVICE_NAME_MAX);
        dev->name[P2P_DEVICE_NAME_MAX - 1] = '\0';
    } else {
        const uint8_t* a = vap->iv_myaddr;
        // The fallback takes 4 characters of prefix and 17 of address, 22 bytes with the NUL,
        // which fits the 32-byte field.
        snprintf(dev->name, sizeof(dev->name), "p2p-%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                 a[5]);
    }
    if (OS_MESGQ_INIT(ic->ic_osdev, &dev->mesgq, P2P_DEVICE_MESGQ_LEN, P2P_DEVICE_MESGQ_COUNT,
                      ieee80211_p2p_mesgq_event_handler, dev, 1, 0) != 0) {
        P2P_DPRINTF(vap, "HSM: %s : OS_MESGQ_INIT failed\n", __func__);
        goto fail_delete_vap;
    }
    if (params) {
        // The first two bytes are the category. Zero there means no type was given, and the field
        // stays zero from the allocation.
        if (params->pri_dev_type[0] || params->pri_dev_type[1])
            memcpy(dev->pri_dev_type, params->pri_dev_type, WPS_DEV_TYPE_LEN);
        if (params->sec_dev_types[0][0] || params->sec_dev_types[0][1]) {
            // Room for the full five entries is taken whatever the number given, so the copy loop
            // below needs no size check beyond its own bound.
            const uint32_t size = P2P_MAX_SEC_DEV_TYPES * WPS_DEV_TYPE_LEN;
            dev->sec_dev_types = (uint8_t(*)[WPS_DEV_TYPE_LEN])OS_MALLOC(dev_mem(ic), size, kdl_os_mem_zero_cb);
            if (!dev->sec_dev_types) {
                P2P_DPRINTF(vap, "%s p2p secondary device type list allocation failed. size=%d\n", __func__, size);
                goto fail_destroy_mesgq;
            }
            uint32_t n = 0;
            // Stops at the first entry with category 0: with entries 0, 1 and 3 filled and 2
            // empty, the count is 2 and entry 3 is ignored.
            while (n < P2P_MAX_SEC_DEV_TYPES && (params->sec_dev_types[n][0] || params->sec_dev_types[n][1])) {
                memcpy(dev->sec_dev_types[n], params->sec_dev_types[n], WPS_DEV_TYPE_LEN);
                n++;
            }
            dev->num_sec_dev_types = n;
        }
    }
    // The lock and the context come before the filters, because a frame may reach a filter as soon
    // as it is installed.
    kdl_os_spin_lock_init(&dev->lock);
    ieee80211_set_filter_context(vap, dev);
    ieee80211_set_input_mgmt_filter(vap, ieee80211_p2p_input_filter_mgmt);
    ieee80211_set_output_filter(vap, p2p_output_filter);
    if (wlan_scan_get_requestor_id(vap, "P2P_DEVICE_UMAC", &dev->scan_requestor) != 0) {
        P2P_DPRINTF(vap, "HSM: %s : wlan_scan_get_requestor_id failed\n", __func__);
        goto fail_filters;
    }
    memset(dev->seq_tracker, 0, sizeof(dev->seq_tracker));
    memset(&dev->dialog_tracker, 0, sizeof(dev->dialog_tracker));
    return dev;

// The labels fall through, so entering at one also runs those below it. The filters and their
// context go before the queue and the vap they refer to.
fail_filters:
    ieee80211_set_input_mgmt_filter(vap, nullptr);
    ieee80211_set_output_filter(vap, nullptr);
    ieee80211_set_filter_context(vap, nullptr);
    if (dev->sec_dev_types)
        OS_FREE(dev_mem(ic), dev->sec_dev_types);
fail_destroy_mesgq:
    OS_MESGQ_DESTROY(&dev->mesgq);
fail_delete_vap:
    wlan_vap_delete(vap);
fail_free_dev:
    OS_FREE(dev_mem(ic), dev);
    return nullptr;
}

// Accepts null. Everything that holds dev as its argument (scan handler, message queue, filter
// context) is detached before the object is freed.
int wlan_p2p_delete(struct ieee80211_p2p_device* dev)
{
    if (!dev)
        return 0;
    wlan_dev_t ic = dev->ic;
    wlan_if_t vap = dev->vap;
    ic->ic_p2p_priv_flags &= (uint8_t)~IEEE80211_P2P_DISCOVERABLE_MASK;
    if (dev->scan_handler_registered) {
        const int rc = wlan_scan_unregister_event_handler(vap, ieee80211_p2p_scan_evhandler, dev);
        // A failed unregistration is only logged; deletion carries on.
        if (rc != 0)
            P2P_DPRINTF(vap, "%s: wlan_scan_unregister_event_handler failed handler=%p,%p rc=%08X\n", __func__,
                        (void*)ieee80211_p2p_scan_evhandler, (void*)dev, (unsigned)rc);
        dev->scan_handler_registered = 0;
    }
    OS_MESGQ_DESTROY(&dev->mesgq);
    wlan_scan_clear_requestor_id(vap, dev->scan_requestor);
    ieee80211_set_input_mgmt_filter(vap, nullptr);
    ieee80211_set_output_filter(vap, nullptr);
    ieee80211_set_filter_context(vap, nullptr);
    wlan_vap_delete(vap);
    if (dev->sec_dev_types)
        OS_FREE(dev_mem(ic), dev->sec_dev_types);
    OS_FREE(dev_mem(ic), dev);
    return 0;
}

// A null cb removes the callback. The same cb may register again to change its argument, but a
// different one is refused until the first is removed. The lock keeps cb and arg a matching pair.
int wlan_p2p_register_event_handlers(struct ieee80211_p2p_device* dev, void* arg, ieee80211_p2p_event_handler cb)
{
    int rc = 0;
    kdl_os_spin_lock(&dev->lock);
    if (!cb) {
        dev->event_cb = nullptr;
        dev->event_cb_arg = nullptr;
    } else if (dev->event_cb && dev->event_cb != cb) {
        rc = KEL_STATUS_INVALID_PARAMETER;
    } else {
        dev->event_cb = cb;
        dev->event_cb_arg = arg;
    }
    os_spin_unlock(&dev->lock);
    return rc;
}

void ieee80211_p2p_deliver_event(struct ieee80211_p2p_device* dev, const struct ieee80211_p2p_event* event)
{
    // The pair is copied under the lock and called after its release, since a callback that
    // registers handlers or sets types takes the same lock and would deadlock. A call already past
    // the unlock can therefore still run after the callback is removed.
    kdl_os_spin_lock(&dev->lock);
    ieee80211_p2p_event_handler cb = dev->event_cb;
    void* arg = dev->event_cb_arg;
    os_spin_unlock(&dev->lock);
    if (cb)
        cb(arg, event);
}

// Follows the WPS layout: category in bytes 0-1, OUI in 2-5, subcategory in 6-7, so t must have
// eight readable bytes.
static void print_type(wlan_if_t vap, const char* what, const uint8_t* t)
{
    P2P_DPRINTF(vap, "%s: ERROR: invalid %s Device Type: cat=%x %x, subcat=%x %x, oui=%x %x %x %x\n",
                "wlan_p2p_set_dev_type", what, t[0], t[1], t[6], t[7], t[2], t[3], t[4], t[5]);
}

int wlan_p2p_set_primary_dev_type(struct ieee80211_p2p_device* dev, const uint8_t* type)
{
    // Category 0 is the mark for "no type", so it cannot be set as a value.
    if (!type[0] && !type[1]) {
        print_type(dev->vap, "primary", type);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    kdl_os_spin_lock(&dev->lock);
    memcpy(dev->pri_dev_type, type, WPS_DEV_TYPE_LEN);
    os_spin_unlock(&dev->lock);
    return 0;
}

int wlan_p2p_set_secondary_dev_type(struct ieee80211_p2p_device* dev, uint32_t count, const uint8_t* types)
{
    // Only the first entry's category is checked; later ones are stored as given. The literal
    // stands in for a null list because print_type reads eight bytes.
    if (count == 0 || !types || (!types[0] && !types[1])) {
        print_type(dev->vap, "first secondary", types ? types : (const uint8_t*)"\0\0\0\0\0\0\0");
        return KEL_STATUS_INVALID_PARAMETER;
    }
    // Bounds the size computed below. The limit is wider than the five entries accepted at
    // creation, as this list is allocated to fit.
    if (count > 255)
        return KEL_STATUS_INVALID_PARAMETER;
    const uint32_t size = count * WPS_DEV_TYPE_LEN;
    uint8_t(*list)[WPS_DEV_TYPE_LEN] = (uint8_t(*)[WPS_DEV_TYPE_LEN])OS_MALLOC(dev_mem(dev->ic), size, nullptr);
    if (!list) {
        P2P_DPRINTF(dev->vap, "%s p2p secondary device type list allocation failed. size=%d\n", __func__, size);
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(list, types, size);
    // Allocation and copy are done before the lock, which covers just the swap, so pointer and
    // count change together. The old list is freed after the unlock, when a reader taking the lock
    // can no longer find it.
    kdl_os_spin_lock(&dev->lock);
    uint8_t(*old)[WPS_DEV_TYPE_LEN] = dev->sec_dev_types;
    dev->sec_dev_types = list;
    dev->num_sec_dev_types = count;
    os_spin_unlock(&dev->lock);
    if (old)
        OS_FREE(dev_mem(dev->ic), old);
    return 0;
}

int wlan_p2p_reset_start(struct ieee80211_p2p_device*)
{
    return 0;
}

// Starts the device's own BSS again with the wildcard SSID. A failure is logged, yet the result is
// still 0, so callers cannot detect it from the return value.
int wlan_p2p_reset_end(struct ieee80211_p2p_device* dev)
{
    if (ieee80211_node_create_own_bss(dev->vap, kWildcard.ssid, kWildcard.len) != 0)
        P2P_DPRINTF(dev->vap, "%s: ERROR: create infra bss failed.\n", __func__);
    return 0;
}
