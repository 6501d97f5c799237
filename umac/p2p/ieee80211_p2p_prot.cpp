// The protocol object: creation and deletion, stop and reset, the OS
// layer's parameters, channels and application elements, dialog tokens,
// request contexts, and the device address of a scan entry.
#include "umac/p2p/ieee80211_p2p_prot.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

// Sets up and tears down the Wi-Fi Direct protocol object and answers the OS layer's calls on it.
// Creation builds the P2P device, whose vap the later steps use, then the discovery machine,
// handlers, timers and channels, and posts START last; a failure unwinds the steps already done.
// Settings are stored in the object under its lock, while discovery work is handed to the machine
// as posted events. The listen and operating channel setters write to the radio, and the object
// holds its own copies. A duplicated request context lives until the reply that names it is
// released.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)
// For messages before a vap exists or where only the radio is at hand. In both print macros the
// arguments are evaluated only when P2P messages are on, so they must not have side effects.
#define P2P_IC_DPRINTF(ic, ...)                           \
    do {                                                  \
        if (ieee80211_ic_msg_on((ic), IEEE80211_MSG_P2P)) \
            ieee80211_ic_print((ic), __VA_ARGS__);        \
    } while (0)

// Has the top bit set, so the cast to int gives a negative, nonzero result, which callers testing
// for nonzero see as a failure.
#define STATUS_NDIS_ADAPTER_NOT_READY 0xC0010008

static kdl_mem_handle* prot_mem(wlan_dev_t ic) { return ieee80211_ic_mem(ic); }

static int is_social_chan(uint32_t chan) { return chan == 1 || chan == 6 || chan == 11; }

/* Distinct channel numbers of chan_list, class by class, into scan_chans;
   whether the configured operating channel is listed under its class. */
static int fill_scan_chans(struct ieee80211_p2p_prot* prot)
{
    wlan_dev_t ic = prot->ic;
    struct p2p_prot_scan_ctx* ctx = &prot->scan_ctx;
    int op_found = 0;
    // Starting from zero makes a refill replace the old list instead of adding to it.
    ctx->num_scan_chans = 0;
    // Both loops are bounded by the stored count and by the array size, so a count larger than the
    // array cannot lead to a read past its end.
    for (uint64_t c = 0; c < prot->chan_list.num_classes && c < P2P_MAX_REG_CLASSES; c++) {
        const struct p2p_reg_class* rc = &prot->chan_list.classes[c];
        for (uint32_t i = 0; i < rc->num_channels && i < P2P_MAX_REG_CLASS_CHANNELS; i++) {
            const uint8_t ch = rc->channel[i];
            // Compared before the duplicate test, because a channel number already gathered from
            // an earlier class must still match under its own class. If two classes list channel
            // 6, scan_chans gets it once but both pairs are compared.
            if (rc->reg_class == ic->ic_p2p_op_reg_class && ch == ic->ic_p2p_op_chan)
                op_found = 1;
            uint32_t k = 0;
            while (k < ctx->num_scan_chans && ctx->scan_chans[k] != ch)
                k++;
            if (k < ctx->num_scan_chans)
                continue;
            if (ctx->num_scan_chans >= P2P_SCAN_MAX_CHANS) {
                P2P_IC_DPRINTF(ic, "%s: Error: too many scan channels, max size=%d\n", __func__, P2P_SCAN_MAX_CHANS);
                break;
            }
            ctx->scan_chans[ctx->num_scan_chans++] = ch;
        }
    }
    return op_found;
}

struct ieee80211_p2p_prot* wlan_p2p_prot_create(wlan_dev_t ic, const struct ieee80211_p2p_create_params* params,
                                                void* evhandler_arg, ieee80211_p2p_prot_event_handler evhandler)
{
    // These checks come before any allocation, so they can return directly without going through
    // the fail label.
    if (!wlan_get_device_param(ic, IEEE80211_DEVICE_P2P_ENABLE)) {
        P2P_IC_DPRINTF(ic, "%s: Error: P2P unsupported.\n", __func__);
        return nullptr;
    }
    if (!evhandler) {
        P2P_IC_DPRINTF(ic, "%s: Error: No event handler callback parameter.\n", __func__);
        return nullptr;
    }
    auto* prot = (struct ieee80211_p2p_prot*)OS_MALLOC(prot_mem(ic), sizeof(struct ieee80211_p2p_prot),
                                                       kdl_os_mem_zero_cb);
    if (!prot) {
        P2P_IC_DPRINTF(ic, "%s p2p protocol device allocation failed\n", __func__);
        return nullptr;
    }
    // The fail path decides what to release by testing pointers such as app_ie and disc_sm, so
    // they must be null before the first goto.
    memset(prot, 0, sizeof(*prot));
    prot->ic = ic;
    // Each flag is set only after its step succeeded and tells the fail path whether there is
    // something to undo. They cover the steps that leave no pointer in prot to test.
    int scan_handler = 0, dev_handler = 0, requestor = 0;
    int status = 0;

    prot->p2p_device = wlan_p2p_create(ic, params);
    // A device without a vap also counts as a failure. The pointer is already stored in prot, so
    // the fail path still deletes the device.
    if (!prot->p2p_device || !prot->p2p_device->vap) {
        P2P_IC_DPRINTF(ic, "%s p2p device creation failed\n", __func__);
        status = (int)STATUS_UNSUCCESSFUL;
        goto fail;
    }
    prot->vap = prot->p2p_device->vap;
    prot->evhandler_arg = evhandler_arg;
    prot->evhandler = evhandler;
    prot->scan_ctx.vap = prot->vap;
    ic->ic_p2p_priv_flags &= (uint8_t)~IEEE80211_P2P_DISCOVERABLE_MASK;

    // The machine starts in P2P_DISC_OFF and stays there until the START event at the end of
    // creation. The message length given here must equal the size of struct p2p_disc_event_data,
    // 88 bytes, which the header asserts.
    prot->disc_sm = ieee80211_sm_create(ic->ic_osdev, "P2PPROTDISC", prot, P2P_DISC_OFF, p2p_disc_sm_states,
                                        P2P_DISC_NUM_STATES, P2P_DISC_EVENT_QUEUE_DEPTH, P2P_DISC_EVENT_DATA_LEN,
                                        OS_MESGQ_DELIVERY_TIMER, 0, p2p_prot_disc_sm_print, p2p_disc_event_names,
                                        P2P_DISC_NUM_EVENTS);
    if (!prot->disc_sm) {
        P2P_IC_DPRINTF(ic, "%s : ieee80211_sm_create failed for p2p protocol discovery state machine.\n",
                       __func__);
        status = (int)STATUS_INSUFFICIENT_RESOURCES;
        goto fail;
    }
    prot->app_ie = wlan_mlme_app_ie_create(prot->vap);
    if (!prot->app_ie) {
        P2P_IC_DPRINTF(ic, "%s: Error in allocating Application IE\n", __func__);
        status = (int)STATUS_INSUFFICIENT_RESOURCES;
        goto fail;
    }
    status = wlan_scan_register_event_handler(prot->vap, p2p_prot_scan_evhandler, prot);
    if (status) {
        P2P_IC_DPRINTF(ic, "%s: wlan_scan_register_event_handler() failed handler=%p,%p status=%08X\n",
                       __func__, (void*)p2p_prot_scan_evhandler, (void*)prot, status);
        goto fail;
    }
    scan_handler = 1;
    status = wlan_p2p_register_event_handlers(prot->p2p_device, prot, p2p_prot_device_evhandler);
    if (status) {
        P2P_IC_DPRINTF(ic, "%s: wlan_p2p_register_event_handlers() failed handler=%p,%p status=%08X\n",
                       __func__, (void*)p2p_prot_device_evhandler, (void*)prot, status);
        goto fail;
    }
    dev_handler = 1;
    // The id obtained here marks this object's scans. It is copied into scan_ctx below and used
    // again at deletion to cancel them.
    status = wlan_scan_get_requestor_id(prot->vap, "P2P_PROT", &prot->my_scan_requestor);
    if (status) {
        P2P_IC_DPRINTF(ic, "%s: wlan_scan_get_requestor_id() failed status=%08X\n", __func__, status);
        goto fail;
    }
    // Set before the timers are initialized, so a failing p2p_disc_timers_init is followed by
    // p2p_disc_timers_free. That function therefore has to cope with a partly initialized set of
    // timers.
    requestor = 1;

    kdl_os_spin_lock_init(&prot->lock);
    kdl_os_spin_lock_init(&prot->desired_peer.lock);
    status = p2p_disc_timers_init(prot);
    if (status)
        goto fail;
    memset(prot->p2p_cache, 0, sizeof(prot->p2p_cache));
    // In units of 100 TU, so the range is 100 to 300 TU, about 102 to 307 ms.
    prot->min_disc_interval = 1;
    prot->max_disc_interval = 3;

    prot->scan_ctx.social_chans[0] = 1;
    prot->scan_ctx.social_chans[1] = 6;
    prot->scan_ctx.social_chans[2] = 11;
    // The listen channel must be one of the three social channels, where searching peers look for
    // devices. A configured 3, for example, is replaced by 11, and the radio's setting is changed
    // with it.
    if (!is_social_chan(ic->ic_p2p_listen_chan))
        ic->ic_p2p_listen_chan = P2P_DEFAULT_LISTEN_CHAN;
    prot->listen_chan = ieee80211_chan_lookup_ieee_mode(ic, ic->ic_p2p_listen_chan, 0);
    if (!prot->listen_chan) {
        P2P_IC_DPRINTF(ic, "%s: Error: cannot init. listen channel=%d.\n", __func__, ic->ic_p2p_listen_chan);
        status = (int)STATUS_UNSUCCESSFUL;
        goto fail;
    }
    ieee80211_get_country_code(ic, (char*)prot->country);
    // Overwrites the third byte after the country code has been fetched into the array; done
    // earlier, the fetch could replace it.
    prot->country[2] = P2P_COUNTRY_GLOBAL;
    p2p_prot_get_chan_list(prot);
    // Needs the channel list fetched just above. If the configured pair of class and channel is
    // not in it, the radio falls back to channel 11 in class 81. This has to precede the copies
    // into op_chan_num and op_reg_class below, or the object would keep the rejected pair.
    if (!fill_scan_chans(prot)) {
        ic->ic_p2p_op_chan = P2P_DEFAULT_OP_CHAN;
        ic->ic_p2p_op_reg_class = P2P_DEFAULT_OP_REG_CLASS;
    }
    prot->scan_ctx.partial_scan_num = 0;
    prot->scan_ctx.skip_listen_chan = 0;
    prot->scan_ctx.partial_scan_index = 0;
    prot->scan_ctx.scan_requestor = prot->my_scan_requestor;
    prot->scan_ctx.cancel_scan_id = (uint32_t)-1;
    prot->scan_ctx.cancel_set_chan_id = (uint32_t)-1;
    prot->listen_chan_num = ic->ic_p2p_listen_chan;
    prot->listen_reg_class = P2P_LISTEN_REG_CLASS;
    prot->op_chan_num = ic->ic_p2p_op_chan;
    prot->op_reg_class = ic->ic_p2p_op_reg_class;
    prot->listen_interval = 0;

    // Posted last, because the machine's handlers run deferred and may start at once with the
    // channels, timers and scan context set above.
    p2p_disc_post(prot, P2P_DISC_EVENT_START, nullptr);
    return prot;

fail:
    // Undoes the steps roughly in reverse. The handlers are unregistered before the machine and
    // the object they are given go away.
    if (requestor) {
        p2p_disc_timers_free(prot);
        wlan_scan_clear_requestor_id(prot->vap, prot->my_scan_requestor);
    }
    if (dev_handler)
        wlan_p2p_register_event_handlers(prot->p2p_device, nullptr, nullptr);
    if (scan_handler && wlan_scan_unregister_event_handler(prot->vap, p2p_prot_scan_evhandler, prot))
        P2P_IC_DPRINTF(ic, "%s: wlan_scan_unregister_event_handler() failed\n", __func__);
    if (prot->app_ie)
        wlan_mlme_app_ie_delete(prot->app_ie);
    if (prot->disc_sm)
        ieee80211_sm_free(prot->disc_sm);
    // prot->vap comes from this device, so it is deleted after the scan handler, requestor id and
    // application elements that were tied to the vap.
    if (prot->p2p_device)
        wlan_p2p_delete(prot->p2p_device);
    P2P_IC_DPRINTF(ic, "%s: Failed. status=0x%x\n", __func__, status);
    OS_FREE(prot_mem(ic), prot);
    return nullptr;
}

int wlan_p2p_prot_delete(struct ieee80211_p2p_prot* prot)
{
    wlan_dev_t ic = prot->ic;
    // Under the listen's lock: its timer changes the same flags.
    kdl_os_spin_lock(&prot->lock);
    ic->ic_p2p_priv_flags &= (uint8_t)~IEEE80211_P2P_DISCOVERABLE_MASK;
    os_spin_unlock(&prot->lock);
    p2p_disc_post(prot, P2P_DISC_EVENT_SHUTDOWN, nullptr);
    p2p_disc_timers_free(prot);
    /* The device is stopped before it is deleted: a discoverable object
       listens again after the port's stop, and a vap deleted under a running
       listen leaves the listen's timer and the vap's rate state behind. */
    wlan_scan_cancel(prot->vap, prot->my_scan_requestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_SYNC);
    wlan_scan_clear_requestor_id(prot->vap, prot->my_scan_requestor);
    if (prot->p2p_device) {
        // Unregistered before the stop, so that events raised by stopping the device no longer
        // reach this object.
        wlan_p2p_register_event_handlers(prot->p2p_device, nullptr, nullptr);
        wlan_p2p_stop(prot->p2p_device, IEEE80211_SCAN_CANCEL_SYNC);
    }
    if (wlan_scan_unregister_event_handler(prot->vap, p2p_prot_scan_evhandler, prot))
        P2P_IC_DPRINTF(ic, "%s: wlan_scan_unregister_event_handler() failed\n", __func__);
    wlan_mlme_app_ie_delete(prot->app_ie);
    // p2p_disc_drop_event releases the data carried by events still in the queue. Freeing the
    // machine without it would leak those records, since no handler will run to take them.
    ieee80211_sm_force_state(prot->disc_sm, P2P_DISC_OFF, p2p_disc_drop_event);
    ieee80211_sm_free(prot->disc_sm);
    /* SHUTDOWN was discarded with the queue: what the machine still holds
       goes with the object. */
    if (prot->curr_disc_scan_info) {
        if (prot->curr_disc_scan_info->minifind_tx_info)
            OS_FREE(prot_mem(ic), prot->curr_disc_scan_info->minifind_tx_info);
        OS_FREE(prot_mem(ic), prot->curr_disc_scan_info);
    }
    if (prot->curr_tx_info)
        OS_FREE(prot_mem(ic), prot->curr_tx_info);
    if (prot->retry_tx_info)
        OS_FREE(prot_mem(ic), prot->retry_tx_info);
    if (prot->sec_dev_types)
        OS_FREE(prot_mem(ic), prot->sec_dev_types);
    if (prot->probe_req_ie)
        OS_FREE(prot_mem(ic), prot->probe_req_ie);
    // Comes after all uses of prot->vap above, because the vap belongs to this device.
    if (prot->p2p_device)
        wlan_p2p_delete(prot->p2p_device);
    OS_FREE(prot_mem(ic), prot);
    return 0;
}

int wlan_p2p_prot_stop(struct ieee80211_p2p_prot* prot, uint32_t flags)
{
    if (prot->p2p_device)
        wlan_p2p_stop(prot->p2p_device, flags);
    prot->ic->ic_p2p_priv_flags &= (uint8_t)~IEEE80211_P2P_DISCOVERABLE_MASK;
    p2p_disc_post(prot, P2P_DISC_EVENT_RESET, nullptr);
    return 0;
}

// The reset pair is forwarded to the P2P device and posts nothing to the discovery machine itself;
// that machine gets its RESET event from wlan_p2p_prot_stop.
int wlan_p2p_prot_reset_start(struct ieee80211_p2p_prot* prot) { return wlan_p2p_reset_start(prot->p2p_device); }

int wlan_p2p_prot_reset_end(struct ieee80211_p2p_prot* prot) { return wlan_p2p_reset_end(prot->p2p_device); }

/* ---- parameters ---- */

int wlan_p2p_prot_set_param(struct ieee80211_p2p_prot* prot, uint32_t id, uint32_t value)
{
    // The lock keeps readers of the device information from seeing a change halfway. The byte-wide
    // fields keep only the low 8 bits of value, so 0x125 is stored as 0x25, and an unknown id
    // changes nothing and still returns 0.
    kdl_os_spin_lock(&prot->lock);
    switch (id) {
    case WLAN_P2P_PROT_WPS_CONFIG_METHODS:
        prot->config_methods = (uint16_t)value;
        break;
    case WLAN_P2P_PROT_DEVICE_CAPABILITY:
        prot->dev_capab = (uint8_t)value;
        break;
    case WLAN_P2P_PROT_GROUP_CAPABILITY:
        prot->group_capab = (uint8_t)value;
        break;
    case WLAN_P2P_PROT_WPS_VERSION_ENABLED:
        prot->wps_versions = (uint8_t)value;
        break;
    case WLAN_P2P_PROT_MAX_GROUP_LIMIT:
        prot->max_group_count = (uint8_t)value;
        break;
    case WLAN_P2P_PROT_LISTEN_STATE:
        prot->listen_state = value;
        // Turning listening off drops the discoverable bit here, under the lock, without waiting
        // for the machine to handle the event.
        if (value == 0)
            prot->ic->ic_p2p_priv_flags &= (uint8_t)~IEEE80211_P2P_DISCOVERABLE_MASK;
        // Released before posting so that the event engine is not entered with this spin lock
        // held. The early return is needed because the common exit would unlock a second time.
        os_spin_unlock(&prot->lock);
        p2p_disc_post(prot, P2P_DISC_EVENT_LISTEN_ST_DISC_REQ, nullptr);
        return 0;
    default:
        break;
    }
    os_spin_unlock(&prot->lock);
    return 0;
}

int wlan_p2p_prot_get_param(struct ieee80211_p2p_prot* prot, uint32_t id, uint32_t* value)
{
    kdl_os_spin_lock(&prot->lock);
    // Returns the number held by the object, not the radio's current setting, which may have been
    // changed since. For other ids *value is left as the caller set it, although the result is
    // still 0.
    if (id == WLAN_P2P_PROT_LISTEN_CHANNEL)
        *value = prot->listen_chan_num;
    os_spin_unlock(&prot->lock);
    return 0;
}

int wlan_p2p_prot_set_param_array(struct ieee80211_p2p_prot* prot, uint32_t id, uint8_t* bytes, uint32_t len)
{
    int status = 0;
    kdl_os_spin_lock(&prot->lock);
    switch (id) {
    case WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE: {
        if (len != WPS_DEV_TYPE_LEN || !bytes) {
            P2P_DPRINTF(prot->vap, "%s: Error: set WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE: bad len=%d, exp=%d\n",
                        __func__, len, WPS_DEV_TYPE_LEN);
            status = (int)STATUS_INVALID_PARAMETER;
            break;
        }
        // The device gets the type first and the local copy follows only on success, so after a
        // refusal the object keeps its former type.
        int ret = wlan_p2p_set_primary_dev_type(prot->p2p_device, bytes);
        if (ret) {
            P2P_DPRINTF(prot->vap, "%s: Error: wlan_p2p_set_primary_dev_type failed, ret=0x%x\n", __func__, ret);
            status = (int)STATUS_INVALID_PARAMETER;
            break;
        }
        memcpy(prot->pri_dev_type, bytes, WPS_DEV_TYPE_LEN);
        break;
    }
    case WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES: {
        /* The Device Info attribute counts the types in one byte. */
        if (len % WPS_DEV_TYPE_LEN || len / WPS_DEV_TYPE_LEN > 255 || (len && !bytes)) {
            P2P_DPRINTF(prot->vap, "%s: Error: set WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES: bad len=%d, exp=%d\n",
                        __func__, len, WPS_DEV_TYPE_LEN);
            status = (int)STATUS_INVALID_PARAMETER;
            break;
        }
        int ret = wlan_p2p_set_secondary_dev_type(prot->p2p_device, len / WPS_DEV_TYPE_LEN, bytes);
        if (ret) {
            P2P_DPRINTF(prot->vap, "%s: Error: wlan_p2p_set_secondary_dev_type failed, ret=0x%x\n", __func__, ret);
            status = (int)STATUS_INVALID_PARAMETER;
            break;
        }
        // Reached only when nothing can fail any more, so a refused request leaves the old list
        // and count in place. From here on the object owns the buffer and frees it at the next
        // replacement or at deletion; the caller must not free or reuse it.
        if (prot->sec_dev_types)
            OS_FREE(prot_mem(prot->ic), prot->sec_dev_types);
        prot->sec_dev_types = bytes;
        prot->num_sec_dev_types = (uint8_t)(len / WPS_DEV_TYPE_LEN);
        break;
    }
    case WLAN_P2P_PROT_DEVICE_NAME:
        // No buffer means no name. Only the length is cleared and the old characters stay in
        // device_name, so readers have to go by device_name_len.
        if (!bytes) {
            prot->device_name_len = 0;
            break;
        }
        if (len > P2P_DEVICE_NAME_MAX) {
            P2P_DPRINTF(prot->vap, "%s: Error: device name too long, len=%d, max=%d\n", __func__, len,
                        P2P_DEVICE_NAME_MAX);
            status = (int)STATUS_INVALID_PARAMETER;
            break;
        }
        memcpy(prot->device_name, bytes, len);
        // The array has one byte more than P2P_DEVICE_NAME_MAX, so the terminator fits even behind
        // a name of the maximum length.
        prot->device_name[len] = 0;
        prot->device_name_len = (uint16_t)len;
        break;
    default:
        break;
    }
    os_spin_unlock(&prot->lock);
    return status;
}

/* ---- channels ---- */

int wlan_p2p_prot_set_listen_channel(wlan_dev_t ic, uint32_t chan)
{
    // Refusing other channels here also ensures that the value fits the cast to one byte. Only the
    // radio's setting changes; wlan_p2p_prot_create reads it, and an existing object keeps its
    // listen_chan.
    if (!is_social_chan(chan))
        return (int)STATUS_INVALID_PARAMETER;
    ic->ic_p2p_listen_chan = (uint8_t)chan;
    P2P_IC_DPRINTF(ic, "%s: listen_chan changed to %d.\n", __func__, chan);
    return 0;
}

int wlan_p2p_prot_set_operating_channel(wlan_dev_t ic, uint32_t chan)
{
    uint32_t band;
    // The number alone selects the band: 1 to 11 is 2.4 GHz and 36 to 169 is 5 GHz, which also
    // requires 11A among the radio's modes. Numbers in between or beyond are refused before the
    // radio's setting is touched.
    if (chan >= 1 && chan <= 11) {
        band = IEEE80211_CHAN_2GHZ;
    } else if (chan >= 36 && chan <= 169) {
        band = IEEE80211_CHAN_5GHZ;
        if (!(ic->ic_modecaps & (1u << IEEE80211_MODE_11A))) {
            P2P_IC_DPRINTF(ic, "%s: 5G not supported.\n", __func__);
            return (int)STATUS_INVALID_PARAMETER;
        }
    } else {
        return (int)STATUS_INVALID_PARAMETER;
    }
    ic->ic_p2p_op_chan = (uint8_t)chan;
    // The class is derived from the frequency: channel 6 becomes 2437 MHz, which belongs to global
    // class 81. The country is blank except for its third byte, which asks for the global class
    // numbering, and ch only receives the channel number that chan already holds.
    const uint32_t freq = ieee80211_chan_number_to_mhz(chan, band);
    uint8_t ch = 0;
    const uint8_t country[3] = {0, 0, P2P_COUNTRY_GLOBAL};
    int ret = p2p_freq_to_reg_class_chan(country, freq, &ic->ic_p2p_op_reg_class, &ch);
    P2P_IC_DPRINTF(ic, "%s: op_chan changed to %d.\n", __func__, chan);
    return ret;
}

int wlan_p2p_prot_update_ic_settings(struct ieee80211_p2p_prot* prot, wlan_dev_t ic)
{
    // The radio's channels can be set without a protocol object, so a null prot is an expected
    // case and gets its own status. Otherwise this brings the object's operating channel in line
    // after wlan_p2p_prot_set_operating_channel.
    if (!prot)
        return (int)STATUS_NDIS_ADAPTER_NOT_READY;
    prot->op_reg_class = ic->ic_p2p_op_reg_class;
    prot->op_chan_num = ic->ic_p2p_op_chan;
    return 0;
}

int wlan_p2p_prot_chan_in_list(struct ieee80211_p2p_prot* prot, uint8_t reg_class, uint8_t chan)
{
    return p2p_chan_list_includes(&prot->chan_list, reg_class, chan);
}

int wlan_p2p_prot_set_appie(struct ieee80211_p2p_prot* prot, uint32_t type, const uint8_t* bytes, uint32_t len)
{
    // Elements for probe requests go through the protocol's own routine, while those for probe
    // responses are set directly on the vap. Other frame types are refused.
    switch (type) {
    case IEEE80211_FRAME_TYPE_PROBEREQ:
        return p2p_prot_set_probe_req_appie(prot, bytes, (uint16_t)len);
    case IEEE80211_FRAME_TYPE_PROBERESP:
        return wlan_mlme_set_appie(prot->vap, type, bytes, (uint16_t)len);
    default:
        return (int)STATUS_INVALID_PARAMETER;
    }
}

uint8_t wlan_p2p_prot_gen_dialog_token(struct ieee80211_p2p_prot* prot)
{
    // The counter is wider than the token, which is its low byte. After 255 the counter reaches
    // 256, whose low byte is 0; the second increment gives 257 and so token 1. Zero is skipped
    // this way, and the interlocked increment lets callers run concurrently without a lock.
    uint8_t token = (uint8_t)InterlockedIncrement(&prot->dialog_token);
    if (token == 0)
        token = (uint8_t)InterlockedIncrement(&prot->dialog_token);
    return token;
}

/* ---- request contexts ---- */

/* Re-points every attribute pointer of msg from one attribute buffer into
   another of the same layout. */
struct ieee80211_p2p_rx_context* wlan_p2p_prot_dup_req_context(struct ieee80211_p2p_prot* prot,
                                                               const struct ieee80211_p2p_rx_context* ctx)
{
    wlan_dev_t ic = prot->ic;
    auto* dup = (struct ieee80211_p2p_rx_context*)OS_MALLOC(prot_mem(ic), sizeof(struct ieee80211_p2p_rx_context),
                                                           nullptr);
    if (!dup) {
        P2P_DPRINTF(prot->vap, "%s: OS_MALLOC failed, size=%d\n", __func__, (int)sizeof(struct ieee80211_p2p_rx_context));
        return nullptr;
    }
    memcpy(dup, ctx, sizeof(*dup));
    // Cleared right after the flat copy, because the pointer still names the source's buffer. Left
    // in place, releasing the duplicate would also release the attributes of the original.
    dup->msg.p2p_attributes = nullptr;
    /* What pointed into the received frame or the source block does not
       outlive them. */
    dup->msg.ssid = nullptr;
    dup->rx_event = nullptr;
    memset(&dup->indication, 0, sizeof(dup->indication));
    dup->ie_len = 0;
    const struct iebuf* src = ctx->msg.p2p_attributes;
    // Without attributes there is nothing to parse again, and the duplicate is complete with a
    // null p2p_attributes.
    if (!src)
        return dup;
    // Allocated with the capacity of the source, so the used bytes copied below fit.
    struct iebuf* copy = iebuf_alloc(ic, (uint32_t)src->size);
    if (!copy) {
        P2P_DPRINTF(prot->vap, "%s: OS_MALLOC failed, size=%d\n", __func__, (int)src->size);
        OS_FREE(prot_mem(ic), dup);
        return nullptr;
    }
    iebuf_put_data(copy, src->data, src->used);
    /* Only what the attribute parse sets is redone; the rest of the message
       (SSID, rates, WSC fields) is copied as it is. */
    struct ieee80211_p2p_parsed_msg* m = &dup->msg;
    // These pointers still lead into the source's attribute buffer. They are cleared first so that
    // an attribute the parse does not find ends up null with a zero length, not as a pointer that
    // dangles once the source is freed.
    m->capability = m->go_intent = m->status = m->listen_channel = m->operating_channel = nullptr;
    m->channel_list = m->config_timeout = m->intended_addr = m->group_info = m->group_id = nullptr;
    m->invitation_flags = m->noa = m->device_id = m->device_info = m->p2p_device_addr = nullptr;
    m->pri_dev_type = nullptr;
    m->channel_list_len = 0;
    m->group_info_len = m->group_id_len = m->device_info_len = 0;
    m->noa_count = 0;
    m->num_sec_dev_types = 0;
    m->p2p_attributes = copy;
    // Parsing the copy makes the pointers refer to memory the duplicate owns. On failure the
    // buffer and the block are both released here, and the caller receives null and has nothing to
    // free.
    if (ieee80211_p2p_parse_p2p_ie(prot->vap, copy, m)) {
        P2P_DPRINTF(prot->vap, "%s: parse p2p ie failed, size=%d\n", __func__, (int)copy->used);
        iebuf_free(copy);
        OS_FREE(prot_mem(ic), dup);
        return nullptr;
    }
    return dup;
}

void wlan_p2p_prot_free_req_context(struct ieee80211_p2p_prot* prot, const struct p2p_os_reply_head* reply)
{
    // Only replies answer a received request and so carry a duplicated context; request types have
    // none to release. The frame type must therefore be set correctly, since it alone decides
    // whether rx_context is looked at.
    switch (reply->frame_type) {
    case P2P_TX_GO_NEG_RESP:
    case P2P_TX_GO_NEG_CONF:
    case P2P_TX_PROV_DISC_RESP:
    case P2P_TX_INVITE_RESP:
        if (reply->rx_context) {
            // The parsed message lies inside the context block, so what it owns is released before
            // the block. The pointer in reply is not cleared and must not be used again, nor may
            // the same reply be passed here twice.
            p2p_free_parsed_ies(&reply->rx_context->msg);
            OS_FREE(prot_mem(prot->ic), reply->rx_context);
        }
        break;
    case P2P_TX_GO_NEG_REQ:
    case P2P_TX_PROV_DISC_REQ:
    case P2P_TX_INVITE_REQ:
        break;
    default:
        P2P_DPRINTF(prot->vap, "%s:unsupported act frame type %d,rx_context %p\n", __func__, reply->frame_type,
                    (void*)reply->rx_context);
        break;
    }
}
