// The Wi-Fi Direct client object: creation over a station vap and deletion,
// the internal event handlers, the OS callback, the parameters and the NoA
// record the OS layer sets and reads, and the vap events that empty it.
#include "umac/p2p/ieee80211_p2p_client.h"

#include <cstring>

#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_client_power.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

// Builds a Wi-Fi Direct client around a station vap, tears it down, and holds its copy of the
// group owner's NoA. Creation attaches filters, schedule, power machine and event handlers to the
// vap step by step; a failed step and deletion share one teardown that checks what exists. The
// functions here that change the NoA record do so under the client's lock, release it and then
// have the schedule rebuilt. Internal handlers and the OS callback also run with the lock
// released, whereas calls into the protocol module's parameter setters run with it held.
#define CLI_IC_DPRINTF(ic, ...)                                       \
    do {                                                              \
        if (ieee80211_ic_msg_on((ic), IEEE80211_MSG_P2P))             \
            ieee80211_ic_print((ic), __VA_ARGS__);                    \
    } while (0)

#define CLI_VAP_PARAM_63 63
#define CLI_VAP_PARAM_BMISS_LIMIT 3
#define CLI_APP_IE_ASSOC_REQ 3

/* Marks the client's association requests (vendor element, OUI 00:17:F2,
   type 5). */
static const uint8_t kAssocReqVendorIe[6] = {0xDD, 0x04, 0x00, 0x17, 0xF2, 0x05};

void ieee80211_p2p_client_set_canpause(wlan_dev_t ic, uint16_t ms)
{
    /* The resource manager bounds its wait for pausable vaps by the first,
       the vap pause keeps a dozing client vap from pausing by the second. */
    __atomic_store_n(&ic->canpause_timeout, ms, __ATOMIC_SEQ_CST);
    // The two stores are separate, so a concurrent reader can see one new value beside one old.
    __atomic_store_n(&ic->ic_p2p_cli_ps, ms, __ATOMIC_SEQ_CST);
}

/* Undoes creation up to what was built. */
static void unwind(struct ieee80211_p2p_client* client)
{
    kdl_mem_handle* mem = ieee80211_ic_mem(client->ic);
    wlan_if_t vap = client->vap;
    // The handlers carry the client as their argument and the vap handler uses client->power, so
    // both are unregistered before anything they reach is freed.
    if (client->mlme_registered)
        wlan_mlme_unregister_event_handlers(vap, ieee80211_p2p_client_mlme_event_handler, client);
    client->mlme_registered = 0;
    if (client->vap_handler_registered)
        ieee80211_vap_unregister_event_handler(vap, ieee80211_p2p_client_vap_event_handler, client);
    client->vap_handler_registered = 0;
    // The power machine was created over the schedule, so it goes first.
    if (client->power)
        ieee80211_p2p_client_power_delete(client->power);
    client->power = nullptr;
    if (client->schedule)
        ieee80211_p2p_go_schedule_delete(client->schedule);
    client->schedule = nullptr;
    // The timer's context is the client, so it must be gone before the client is freed.
    if (client->refresh_timer) {
        MpTimerCancel(&client->refresh_timer);
        MpTimerFree(&client->refresh_timer);
    }
    if (client->app_ie)
        wlan_mlme_app_ie_delete(client->app_ie);
    client->app_ie = nullptr;
    // These values belong to the radio, which outlives the client, so they are reset even when no
    // vap was created.
    ieee80211_p2p_client_set_canpause(client->ic, 0);
    if (vap) {
        /* A frame still on its way must not find the client. */
        ieee80211_set_input_mgmt_filter(vap, nullptr);
        ieee80211_set_output_filter(vap, nullptr);
        ieee80211_set_filter_context(vap, nullptr);
        wlan_vap_delete(vap);
    }
    // Nothing may take the lock from here on; the client's memory goes with the next line.
    kdl_os_spin_lock_destroy(&client->lock);
    OS_FREE(mem, client);
}

// Lets each failing step of creation undo the earlier ones and return null in one statement. The
// format must take exactly one string, the function name.
static struct ieee80211_p2p_client* create_failed(struct ieee80211_p2p_client* client, const char* fmt)
{
    // Copied out because the client is already freed when the message is printed.
    wlan_dev_t ic = client->ic;
    unwind(client);
    CLI_IC_DPRINTF(ic, fmt, "wlan_p2p_client_create");
    return nullptr;
}

struct ieee80211_p2p_client* wlan_p2p_client_create(wlan_dev_t ic, const uint8_t* mac)
{
    if (!wlan_get_device_param(ic, IEEE80211_DEVICE_P2P_ENABLE)) {
        CLI_IC_DPRINTF(ic, "%s: Error: P2P unsupported.\n", "wlan_p2p_client_create");
        return nullptr;
    }
    kdl_mem_handle* mem = ieee80211_ic_mem(ic);
    // The teardown judges by null pointers and zero flags what was built, so the object has to
    // start zeroed.
    auto* client = (struct ieee80211_p2p_client*)OS_MALLOC(mem, sizeof(struct ieee80211_p2p_client),
                                                           kdl_os_mem_zero_cb);
    if (!client) {
        CLI_IC_DPRINTF(ic, "%s: Failed to create p2p_client object \n", "wlan_p2p_client_create");
        return nullptr;
    }
    client->ic = ic;
    kdl_os_spin_lock_init(&client->lock);
    // Without a caller's address the clone flag is added, leaving the choice of address to the
    // radio.
    const uint32_t flags = IEEE80211_P2PCLI_VAP | (mac ? 0 : IEEE80211_CLONE_MACADDR);
    wlan_if_t vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, flags, mac);
    if (!vap)
        return create_failed(client, "%s: Failed to create vap for p2p_client object \n");
    // Stored before any further step, so that a later failure deletes the vap too.
    client->vap = vap;
    ieee80211_p2p_client_set_canpause(ic, 0);
    ieee80211_set_input_mgmt_filter(vap, ieee80211_p2p_client_input_filter_mgmt);
    ieee80211_set_output_filter(vap, ieee80211_p2p_client_output_filter);
    ieee80211_set_filter_context(vap, client);
    ieee80211_p2p_set_vap_defaults(vap);
    wlan_vap_param_set(vap, CLI_VAP_PARAM_63, 12);
    wlan_vap_param_set(vap, CLI_VAP_PARAM_BMISS_LIMIT, 2);

    // The schedule comes before the power machine, which takes it as an argument.
    client->schedule = ieee80211_p2p_go_schedule_create(mem, vap);
    if (!client->schedule)
        return create_failed(client, "%s: Failed to create go schedule for p2p_client object \n");
    client->power = ieee80211_p2p_client_power_create(ic->ic_osdev, client, vap, client->schedule);
    if (!client->power)
        return create_failed(client, "%s: Failed to create client power for p2p_client object \n");
    if (ieee80211_vap_register_event_handler(vap, ieee80211_p2p_client_vap_event_handler, client) != 0)
        return create_failed(client, "%s: Failed to register vap event handler \n");
    // Set only after the registration succeeded; the teardown unregisters by this flag.
    client->vap_handler_registered = 1;
    /* A vap whose MLME could not be built has no listeners to join. */
    if (!vap->iv_mlme || wlan_mlme_register_event_handlers(vap, ieee80211_p2p_client_mlme_event_handler, client) != 0)
        return create_failed(client, "%s: Failed to register with mlme module \n");
    client->mlme_registered = 1;
    /* Without the timer the schedule is only rebuilt by the owner's NoA
       changes; the client still works. */
    MpTimerCreateCtx(ic->ic_osdev, &client->refresh_timer, ieee80211_p2p_client_schedule_update_timer_handler,
                     client);
    // Optional: if this fails, creation still succeeds and the vendor element is simply not set.
    client->app_ie = wlan_mlme_app_ie_create(vap);
    if (client->app_ie)
        wlan_mlme_app_ie_set(client->app_ie, CLI_APP_IE_ASSOC_REQ, kAssocReqVendorIe, sizeof(kAssocReqVendorIe));
    return client;
}

int wlan_p2p_client_delete(struct ieee80211_p2p_client* client)
{
    if (!client)
        return 0;
    // The protocol module is detached while the client, its vap and its lock still exist.
    if (client->prot_client)
        wlan_p2p_prot_client_detach(client);
    unwind(client);
    return 0;
}

wlan_if_t wlan_p2p_client_get_vap(struct ieee80211_p2p_client* client)
{
    return client ? client->vap : nullptr;
}

/* ---- internal event handlers ---- */

static uint32_t combined_mask_locked(const struct ieee80211_p2p_client* client)
{
    // Built anew from all slots because handlers may share bits: with masks 0x03 and 0x01,
    // removing the first must leave 0x01, which clearing its bits would lose.
    uint32_t mask = 0;
    for (const auto& slot : client->handlers)
        if (slot.fn)
            mask |= slot.mask;
    return mask;
}

// Matches function and argument together, so one function may hold several slots with different
// arguments. Searching for two nulls finds a free slot, which relies on unregistering to zero the
// whole slot.
static int find_slot_locked(const struct ieee80211_p2p_client* client, ieee80211_p2p_client_event_handler fn,
                            void* arg)
{
    for (int i = 0; i < P2P_CLIENT_MAX_EVENT_HANDLERS; i++)
        if (client->handlers[i].fn == fn && client->handlers[i].arg == arg)
            return i;
    return -1;
}

int ieee80211_p2p_client_unregister_event_handler(struct ieee80211_p2p_client* client,
                                                  ieee80211_p2p_client_event_handler fn, void* arg)
{
    if (!client)
        return (int)P2P_CLIENT_INVALID_PARAM;
    kdl_os_spin_lock(&client->lock);
    // A null function is refused here, since with a null argument it would match a free slot and
    // report success.
    const int i = fn ? find_slot_locked(client, fn, arg) : -1;
    if (i >= 0) {
        memset(&client->handlers[i], 0, sizeof(client->handlers[i]));
        // Recomputed under the lock but stored atomically, because the mask is read without the
        // lock.
        __atomic_store_n(&client->handler_mask, combined_mask_locked(client), __ATOMIC_SEQ_CST);
    }
    os_spin_unlock(&client->lock);
    return i >= 0 ? 0 : (int)P2P_CLIENT_NOT_REGISTERED;
}

int ieee80211_p2p_client_register_event_handler(struct ieee80211_p2p_client* client,
                                                ieee80211_p2p_client_event_handler fn, void* arg, uint32_t mask)
{
    if (!client || !fn)
        return (int)P2P_CLIENT_INVALID_PARAM;
    kdl_os_spin_lock(&client->lock);
    // The existing pair is looked for first, so registering again replaces its mask and does not
    // add to it: 0x01 followed by 0x02 leaves 0x02.
    int i = find_slot_locked(client, fn, arg);
    if (i < 0)
        i = find_slot_locked(client, nullptr, nullptr);
    if (i >= 0) {
        client->handlers[i].fn = fn;
        client->handlers[i].arg = arg;
        client->handlers[i].mask = mask;
        __atomic_store_n(&client->handler_mask, combined_mask_locked(client), __ATOMIC_SEQ_CST);
    }
    os_spin_unlock(&client->lock);
    return i >= 0 ? 0 : (int)P2P_CLIENT_NO_SLOT;
}

void ieee80211_p2p_client_notify_handlers(struct ieee80211_p2p_client* client,
                                          const struct ieee80211_p2p_client_event* event)
{
    kdl_os_spin_lock(&client->lock);
    for (int i = 0; i < P2P_CLIENT_MAX_EVENT_HANDLERS; i++) {
        // Copied under the lock, since the slot can change once the lock is released for the call.
        // An unregister that runs meanwhile does not wait for the handler, so its argument must
        // stay valid until the call returns.
        const struct ieee80211_p2p_client_handler_slot slot = client->handlers[i];
        if (!slot.fn || !(slot.mask & event->type))
            continue;
        os_spin_unlock(&client->lock);
        slot.fn(client, event, slot.arg);
        // The walk goes on from the next index, so a handler registered during the call is reached
        // in this pass only if it took a later slot.
        kdl_os_spin_lock(&client->lock);
    }
    os_spin_unlock(&client->lock);
}

uint32_t ieee80211_p2p_client_handler_mask(const struct ieee80211_p2p_client* client)
{
    return __atomic_load_n(&client->handler_mask, __ATOMIC_SEQ_CST);
}

void ieee80211_p2p_client_raise(struct ieee80211_p2p_client* client, uint32_t type, uint32_t value)
{
    struct ieee80211_p2p_client_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = type;
    // The CTWindow and OppPS members share the same place in the union, so one store serves both
    // event types.
    ev.u.ctwindow = value;   /* the value of a CTWindow or OppPS event */
    ieee80211_p2p_client_notify_handlers(client, &ev);
}

/* ---- the OS callback ---- */

int wlan_p2p_client_register_event_handlers(struct ieee80211_p2p_client* client, void* arg,
                                            ieee80211_p2p_event_handler cb)
{
    int rc = 0;
    kdl_os_spin_lock(&client->lock);
    // A different callback is refused until the present one is removed with null. The same
    // callback may register again, which replaces its argument and resets the request id.
    if (cb && client->event_cb && client->event_cb != cb) {
        rc = (int)P2P_CLIENT_CALLBACK_TAKEN;
    } else {
        client->event_cb = cb;
        client->event_arg = arg;
        client->event_req_id = 0;
    }
    os_spin_unlock(&client->lock);
    return rc;
}

void ieee80211_p2p_client_deliver_p2p_event(struct ieee80211_p2p_client* client, struct ieee80211_p2p_event* event)
{
    // Callback, argument and request id are read together, so a callback is not paired with
    // another registration's argument. The call itself follows after the lock is released.
    kdl_os_spin_lock(&client->lock);
    ieee80211_p2p_event_handler cb = client->event_cb;
    void* arg = client->event_arg;
    const uint32_t req_id = client->event_req_id;
    os_spin_unlock(&client->lock);
    if (!cb)
        return;
    // Overwrites whatever request id the caller put in the event.
    event->req_id = req_id;
    cb(arg, event);
}

/* ---- parameters ---- */

int wlan_p2p_client_set_desired_ssid(struct ieee80211_p2p_client* client, const struct wlan_ssid_entry* ssid)
{
    // The vap is asked first, and the client's own copy changes only if it accepts, so a refusal
    // leaves the previous SSID in place. The vap's code is logged; the caller gets one fixed
    // status.
    const int rc = wlan_set_desired_ssidlist(client->vap, 1, ssid);
    if (rc != 0) {
        P2P_CLIENT_DPRINTF(client->vap, "%s: Error: wlan_set_desired_ssidlist ret=0x%x.\n", __func__, (unsigned)rc);
        return (int)P2P_CLIENT_NT_INVALID_PARAMETER;
    }
    kdl_os_spin_lock(&client->lock);
    client->desired_ssid = *ssid;
    os_spin_unlock(&client->lock);
    return 0;
}

int wlan_p2p_client_set_param(struct ieee80211_p2p_client* client, uint32_t id, uint32_t value)
{
    switch (id) {
    case WLAN_P2P_CLIENT_PARAM_OPPPS:
        /* Only the power machine hears of it; the owner's own NoA keeps its
           OppPS bit. */
        ieee80211_p2p_client_raise(client, IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS, value);
        return 0;
    case WLAN_P2P_CLIENT_PARAM_CTWINDOW:
        kdl_os_spin_lock(&client->lock);
        // Bit 0 is the OppPS flag and the window sits in the seven bits above. A window of 10 with
        // OppPS set gives 1 | 20 = 21, which wlan_p2p_client_get_noa_info splits back into 10 and
        // 1.
        client->noa.oppps_ctwindow = (uint8_t)((client->noa.oppps_ctwindow & 0x01) | (value << 1));
        os_spin_unlock(&client->lock);
        ieee80211_p2p_client_raise(client, IEEE80211_P2P_CLIENT_EVENT_UPDATE_CTWINDOW, value);
        // Called after the unlock, as in the other functions that change the record.
        ieee80211_p2p_client_update_go_schedule(client);
        return 0;
    default: {
        int rc = (int)P2P_CLIENT_INVALID_PARAM;
        kdl_os_spin_lock(&client->lock);
        // Without a protocol module an unknown id is an invalid parameter. With one, its setter
        // runs under the client's lock and must not take that lock again.
        if (client->prot_client)
            rc = wlan_p2p_prot_client_set_param(client, id, value);
        os_spin_unlock(&client->lock);
        return rc;
    }
    }
}

int wlan_p2p_client_set_param_array(struct ieee80211_p2p_client* client, uint32_t id, uint8_t* buf, uint32_t len)
{
    int rc = (int)P2P_CLIENT_INVALID_PARAM;
    // Same rule as for single values: the module is called with the lock held.
    kdl_os_spin_lock(&client->lock);
    if (client->prot_client)
        rc = wlan_p2p_prot_client_set_param_array(client, id, buf, len);
    os_spin_unlock(&client->lock);
    return rc;
}

int wlan_p2p_client_prot_attached(struct ieee80211_p2p_client* client)
{
    return client && client->prot_client ? 1 : 0;
}

/* ---- the NoA record as the OS layer sets and reads it ---- */

int wlan_p2p_client_set_noa(struct ieee80211_p2p_client* client, uint32_t count,
                            const struct ieee80211_p2p_client_os_noa* desc)
{
    /* The record holds four. */
    if (count > P2P_MAX_NOA_DESCRIPTORS)
        return (int)P2P_CLIENT_INVALID_PARAM;
    // Both values are worked out before the lock is taken and serve all descriptors, so these
    // share one time base.
    const uint32_t tbtt = ieee80211_p2p_client_next_tbtt(client->vap);
    const uint32_t interval = ieee80211_p2p_client_bss_interval_us(client->vap);
    kdl_os_spin_lock(&client->lock);
    // A count of 0 empties the list. The index and the CTWindow byte keep their values.
    client->noa.num_descriptors = (uint8_t)count;
    for (uint32_t i = 0; i < count; i++) {
        struct ieee80211_p2p_noa_descriptor* d = &client->noa.descriptors[i];
        d->count_type = desc[i].count;
        d->duration = (uint32_t)desc[i].duration_ms * 1000u;
        // Each absence repeats once per beacon interval: 100 TU gives 102400 us.
        d->interval = interval;
        // Milliseconds become microseconds after the next TBTT: with a TBTT of 5000000 and a start
        // of 20 ms the absence begins at 5020000. The sum is 32 bits wide and wraps as an unsigned
        // value.
        d->start_time = tbtt + (uint32_t)desc[i].start_ms * 1000u;
    }
    os_spin_unlock(&client->lock);
    ieee80211_p2p_client_update_go_schedule(client);
    return 0;
}

int wlan_p2p_client_get_noa_info(struct ieee80211_p2p_client* client, struct ieee80211_p2p_client_noa_record* out)
{
    wlan_dev_t ic = client->ic;
    // Descriptors beyond the count therefore read as zero.
    memset(out, 0, sizeof(*out));
    out->tsf = ic->ic_gettsf32 ? ic->ic_gettsf32(ic) : 0;
    kdl_os_spin_lock(&client->lock);
    // Taking a whole copy keeps the fields consistent with each other and the lock short.
    const struct ieee80211_p2p_noa_info noa = client->noa;
    os_spin_unlock(&client->lock);
    out->index = noa.index;
    out->oppps = (uint8_t)(noa.oppps_ctwindow & 0x01);
    out->ctwindow = (uint8_t)(noa.oppps_ctwindow >> 1);
    out->count = noa.num_descriptors;
    for (uint32_t i = 0; i < noa.num_descriptors && i < P2P_MAX_NOA_DESCRIPTORS; i++) {
        out->desc[i].count_type = noa.descriptors[i].count_type;
        out->desc[i].duration = noa.descriptors[i].duration;
        out->desc[i].interval = noa.descriptors[i].interval;
        out->desc[i].start = noa.descriptors[i].start_time;
    }
    return 0;
}

uint32_t ieee80211_p2p_client_beacon_interval_us(wlan_if_t vap)
{
    // Zero stands for no vap, no BSS node or no interval; callers that need a usable number take
    // ieee80211_p2p_client_bss_interval_us.
    return vap && vap->iv_bss ? (uint32_t)vap->iv_bss->ni_intval << 10 : 0u;
}

uint32_t ieee80211_p2p_client_bss_interval_us(wlan_if_t vap)
{
    /* A BSS that gave no interval yet beacons every 100 TU, as the resource
       manager assumes too. */
    const uint32_t bi = ieee80211_p2p_client_beacon_interval_us(vap);
    return bi ? bi : 100u << 10;
}

/* ---- vap events ---- */

void ieee80211_p2p_client_forget_noa(struct ieee80211_p2p_client* client)
{
    kdl_os_spin_lock(&client->lock);
    // Flag and record are cleared under one lock hold. The stale flag is left as it is.
    __atomic_fetch_and(&client->noa_flags, ~P2P_CLIENT_NOA_PRESENT, __ATOMIC_SEQ_CST);
    // This drops the CTWindow and OppPS bits along with the descriptors.
    memset(&client->noa, 0, sizeof(client->noa));
    os_spin_unlock(&client->lock);
    ieee80211_p2p_client_update_go_schedule(client);
}

void ieee80211_p2p_client_vap_event_handler(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg)
{
    auto* client = (struct ieee80211_p2p_client*)arg;
    wlan_dev_t ic = client->ic;
    // The vap's bit in a 32-bit mask, so the unit number must be below 32.
    uint32_t bit = 1u << vap->iv_unit;
    // The power machine hears of the event first, before a down or full sleep empties the NoA
    // record below.
    if (client->power)
        ieee80211_p2p_client_power_vap_event_handler(client->power, event->type);
    switch (event->type) {
    case IEEE80211_VAP_UP:
        /* Every beacon of the owner must reach the input filter, which
           follows its NoA. */
        if (ic->ic_ocs_control)
            ic->ic_ocs_control(ic, 0, &bit);
        break;
    case IEEE80211_VAP_DOWN:
        // Counterpart of the call made on up, with 1 in place of 0 for the same vap bit.
        if (ic->ic_ocs_control)
            ic->ic_ocs_control(ic, 1, &bit);
        ieee80211_p2p_client_forget_noa(client);
        break;
    case IEEE80211_VAP_FULL_SLEEP:
        // Full sleep drops the record as down does but leaves the radio's setting alone.
        ieee80211_p2p_client_forget_noa(client);
        break;
    default:
        break;
    }
}
