#include "tests/fakes/fake_p2p_prot.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"

namespace kel_fake {

P2pProtFake& p2p_prot_fake()
{
    static P2pProtFake f;
    return f;
}

void P2pProtFake::reset() { *this = P2pProtFake{}; }

size_t P2pProtFake::count(const std::string& name) const
{
    size_t n = 0;
    for (const auto& c : calls)
        n += c == name || c.rfind(name + " ", 0) == 0;
    return n;
}

p2p_tx_event_info* make_tx_request(ieee80211_p2p_prot* prot, uint32_t frame_type, uint16_t freq,
                                   const uint8_t* peer, bool needs_minifind)
{
    auto* tx = (p2p_tx_event_info*)OS_MALLOC(ieee80211_ic_mem(prot->ic), sizeof(p2p_tx_event_info), nullptr);
    memset(tx, 0, sizeof(*tx));
    tx->size = sizeof(*tx);
    tx->frame_type = frame_type;
    tx->prot = prot;
    tx->dest_freq = freq;
    tx->timeout_ms = 1000;
    tx->needs_minifind = needs_minifind;
    if (peer) {
        memcpy(tx->peer_dev_addr, peer, 6);
        memcpy(tx->peer_addr, peer, 6);
    }
    return tx;
}

p2p_disc_scan_info* make_disc_scan(ieee80211_p2p_prot* prot, uint32_t disc_type, uint32_t timeout_ms)
{
    auto* d = (p2p_disc_scan_info*)OS_MALLOC(ieee80211_ic_mem(prot->ic), sizeof(p2p_disc_scan_info), nullptr);
    memset(d, 0, sizeof(*d));
    d->size = sizeof(*d);
    d->disc_type = disc_type;
    d->timeout = d->time_left = timeout_ms;
    return d;
}

}  // namespace kel_fake

using kel_fake::p2p_prot_fake;

static void note(const std::string& s) { p2p_prot_fake().calls.push_back(s); }

static void free_disc(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info)
{
    OS_FREE(ieee80211_ic_mem(prot->ic), info);
}

/* ---- transmit path ---- */

void complete_tx_action_frame_event(ieee80211_p2p_prot* prot, p2p_tx_event_info* tx, uint32_t status)
{
    note("complete_tx_action_frame_event");
    p2p_prot_fake().tx_completions.emplace_back(tx->frame_type, status);
    if (prot->num_outstanding_tx > 0)
        prot->num_outstanding_tx--;
    OS_FREE(ieee80211_ic_mem(prot->ic), tx);
}

int p2p_prot_proc_common_tx_action_frame_event(ieee80211_p2p_prot* prot, uint32_t, p2p_disc_event_data* data)
{
    note("p2p_prot_proc_common_tx_action_frame_event");
    if (!p2p_prot_fake().refuse_go_neg_req)
        return 0;
    complete_tx_action_frame_event(prot, data->u.tx_info, 0xC0232001);
    data->u.tx_info = nullptr;
    return -1;
}

void proc_event_tx_frame(ieee80211_p2p_prot* prot, uint32_t event, p2p_tx_event_info* tx, uint8_t* next_state)
{
    note("proc_event_tx_frame " + std::to_string(event));
    prot->curr_tx_info = tx;
    prot->dest_freq = tx->dest_freq;
    prot->num_outstanding_tx++;
    prot->num_tx_frame_retries = P2P_TX_MAX_RETRIES;
    prot->tx_retry_mode = 2;
    *next_state = P2P_DISC_PRE_ONCHAN;
}

void proc_event_tx_complete_no_retry(ieee80211_p2p_prot* prot, p2p_disc_event_data* data)
{
    note("proc_event_tx_complete_no_retry");
    complete_tx_action_frame_event(prot, data->u.tx_complete.tx_info, data->u.tx_complete.status);
}

void proc_event_tx_complete(ieee80211_p2p_prot* prot, p2p_disc_event_data* data, uint8_t*)
{
    note("proc_event_tx_complete");
    complete_tx_action_frame_event(prot, data->u.tx_complete.tx_info, data->u.tx_complete.status);
}

void p2p_prot_send_action_frame(ieee80211_p2p_prot*, p2p_tx_event_info* tx)
{
    note("p2p_prot_send_action_frame " + std::to_string(tx->frame_type));
}

int wlan_p2p_send_sd_request_action_frame(ieee80211_p2p_prot*, const uint8_t*, uint32_t)
{
    note("wlan_p2p_send_sd_request_action_frame");
    return 0;
}

/* ---- protocol channels ---- */

void p2p_prot_get_chan_list(ieee80211_p2p_prot* prot)
{
    note("p2p_prot_get_chan_list");
    const p2p_chan_list& l = p2p_prot_fake().chan_list;
    if (l.num_classes) {
        prot->chan_list = l;
        return;
    }
    memset(&prot->chan_list, 0, sizeof(prot->chan_list));
    prot->chan_list.num_classes = 1;
    prot->chan_list.classes[0].reg_class = 81;
    for (uint8_t c = 1; c <= 11; c++)
        prot->chan_list.classes[0].channel[c - 1] = c;
    prot->chan_list.classes[0].num_channels = 11;
}

int p2p_prot_request_listen_scan(ieee80211_p2p_prot* prot, uint32_t duration_ms)
{
    note("p2p_prot_request_listen_scan " + std::to_string(duration_ms));
    if (p2p_prot_fake().listen_scan_status)
        return p2p_prot_fake().listen_scan_status;
    p2p_prot_scan_ctx* sc = &prot->scan_ctx;
    sc->set_chan_req_id++;
    sc->set_chan_requested = 1;
    sc->on_chan_freq = prot->listen_chan ? prot->listen_chan->ic_freq : 0;
    sc->on_chan_duration_ms = duration_ms;
    return 0;
}

void p2p_prot_cancel_set_channel(ieee80211_p2p_prot* prot)
{
    note("p2p_prot_cancel_set_channel");
    p2p_prot_scan_ctx* sc = &prot->scan_ctx;
    if (!sc->set_chan_requested)
        return;
    wlan_p2p_cancel_set_channel(prot->p2p_device, 0);
    sc->set_chan_requested = 0;
    sc->cancel_set_chan_pending = 1;
    sc->cancel_set_chan_id = sc->set_chan_req_id;
}

/* ---- discovery ---- */

int dispatch_disc_scan_req(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info)
{
    note("dispatch_disc_scan_req");
    p2p_disc_event_data d{};
    d.u.disc_scan = info;
    if (p2p_disc_post(prot, P2P_DISC_EVENT_DISC_SCAN_REQ, &d) != 0) {
        free_disc(prot, info);
        return (int)0xC000009A;
    }
    return 0;
}

static void complete_disc(ieee80211_p2p_prot* prot, uint32_t status)
{
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_DISC_SCAN_EXPIRE);
    p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    if (!info)
        return;
    prot->curr_disc_scan_info = nullptr;
    prot->disc_scan_active = 0;
    p2p_prot_fake().disc_completions.push_back(status);
    if (info->minifind && info->minifind_tx_info)
        complete_tx_action_frame_event(prot, info->minifind_tx_info, 0xC0000001);
    free_disc(prot, info);
}

void st_disc_scan_next_step(ieee80211_p2p_prot* prot, uint32_t disc_type, uint8_t* next_state)
{
    note("st_disc_scan_next_step " + std::to_string(disc_type));
    if (p2p_prot_fake().next_step)
        p2p_prot_fake().next_step(prot, next_state);
}

void p2p_disc_scan_abort(ieee80211_p2p_prot* prot)
{
    note("p2p_disc_scan_abort");
    if (prot->curr_disc_scan_info && prot->curr_disc_scan_info->minifind)
        prot->curr_disc_scan_info->minifind_aborted = 1;
    complete_disc(prot, 0xC0232001);
}

void disc_scan_timer_expired(ieee80211_p2p_prot* prot)
{
    note("disc_scan_timer_expired");
    p2p_disc_scan_abort(prot);
}

void start_minifind(ieee80211_p2p_prot* prot, uint32_t event, p2p_tx_event_info* tx, int go_to_discscan,
                    uint8_t* next_state)
{
    note("start_minifind " + std::to_string(go_to_discscan));
    if (prot->curr_disc_scan_info)
        p2p_disc_scan_abort(prot);
    p2p_disc_scan_info* info = kel_fake::make_disc_scan(prot, disc_type_auto, tx->timeout_ms);
    info->minifind = 1;
    info->minifind_event = event;
    info->minifind_tx_info = tx;
    prot->curr_disc_scan_info = info;
    prot->num_outstanding_tx++;
    if (go_to_discscan)
        p2p_prot_start_disc_scan(prot, next_state);
    else
        *next_state = P2P_DISC_IDLE;
}

void complete_outstanding_tx_req(ieee80211_p2p_prot* prot)
{
    note("complete_outstanding_tx_req");
    if (prot->retry_tx_info) {
        complete_tx_action_frame_event(prot, prot->retry_tx_info, 0xC0000001);
        prot->retry_tx_info = nullptr;
    }
    if (prot->curr_tx_info) {
        complete_tx_action_frame_event(prot, prot->curr_tx_info, 0xC0000001);
        prot->curr_tx_info = nullptr;
    }
    if (prot->curr_disc_scan_info && prot->curr_disc_scan_info->minifind)
        p2p_disc_scan_abort(prot);
    prot->curr_tx_id = 0;
}

void st_listen_n_onchan_proc_tx_action_fr_event(ieee80211_p2p_prot* prot, uint32_t event, p2p_disc_event_data* d,
                                                uint8_t* next_state)
{
    note("st_listen_n_onchan_proc_tx_action_fr_event");
    proc_event_tx_frame(prot, event, d->u.tx_info, next_state);
}

void st_listen_n_onchan_proc_tx_complete(ieee80211_p2p_prot* prot, p2p_disc_event_data* d)
{
    note("st_listen_n_onchan_proc_tx_complete");
    p2p_tx_event_info* tx = d->u.tx_complete.tx_info;
    if (d->u.tx_complete.status == 0 || prot->num_tx_frame_retries == 0) {
        complete_tx_action_frame_event(prot, tx, d->u.tx_complete.status ? 0xC0000001 : 0);
        return;
    }
    prot->num_tx_frame_retries--;
    prot->retry_tx_info = tx;
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_TX_RETRY, P2P_DISC_TX_RETRY_MS);
}

void st_listen_n_onchan_proc_tx_retry_event(ieee80211_p2p_prot* prot)
{
    if (!prot->retry_tx_info) {
        note("st_listen_n_onchan_proc_tx_retry_event none");
        return;
    }
    note("st_listen_n_onchan_proc_tx_retry_event");
    p2p_tx_event_info* tx = prot->retry_tx_info;
    prot->retry_tx_info = nullptr;
    p2p_prot_send_action_frame(prot, tx);
}

void st_idle_discoverability_listen_timer_event(ieee80211_p2p_prot* prot, uint8_t* next_state)
{
    note("st_idle_discoverability_listen_timer_event");
    if (prot->is_discoverable)
        *next_state = P2P_DISC_PRE_LISTEN;
}

void st_pre_listen_req_scan(ieee80211_p2p_prot* prot)
{
    note("st_pre_listen_req_scan");
    if (p2p_prot_request_listen_scan(prot, prot->listen_period))
        p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_CHAN, P2P_DISC_RETRY_SET_MS);
    else
        p2p_disc_timer_start(prot, P2P_DISC_TIMER_SET_CHAN_SWITCH, P2P_DISC_SET_CHAN_SWITCH_MS);
}

/* ---- intake ---- */

int proc_event_disc_scan_req(ieee80211_p2p_prot* prot, p2p_disc_event_data* d, uint8_t*)
{
    note("proc_event_disc_scan_req");
    p2p_disc_scan_info* info = d->u.disc_scan;
    if (prot->curr_disc_scan_info) {
        p2p_prot_fake().disc_completions.push_back(0xC0000001);
        free_disc(prot, info);
        return (int)0xC000000D;
    }
    prot->curr_disc_scan_info = info;
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_DISC_SCAN_EXPIRE, info->time_left);
    return 0;
}

void proc_event_rx_mgmt(ieee80211_p2p_prot* prot, p2p_disc_event_data*, uint8_t* next_state)
{
    note("proc_event_rx_mgmt");
    if (p2p_prot_fake().rx_mgmt)
        p2p_prot_fake().rx_mgmt(prot, next_state);
}

void proc_event_app_ie_update(ieee80211_p2p_prot* prot, p2p_disc_event_data* d)
{
    note("proc_event_app_ie_update");
    if (prot->probe_req_ie)
        OS_FREE(ieee80211_ic_mem(prot->ic), prot->probe_req_ie);
    prot->probe_req_ie = d->u.app_ie.ie;
    prot->probe_req_ie_len = d->u.app_ie.len;
}

int p2p_prot_set_probe_req_appie(ieee80211_p2p_prot* prot, const uint8_t* bytes, uint16_t len)
{
    note("p2p_prot_set_probe_req_appie");
    p2p_disc_event_data d{};
    if (len) {
        d.u.app_ie.ie = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(prot->ic), len, nullptr);
        if (!d.u.app_ie.ie)
            return (int)0xC000009A;
        memcpy(d.u.app_ie.ie, bytes, len);
        d.u.app_ie.len = len;
    }
    if (p2p_disc_post(prot, P2P_DISC_EVENT_APP_IE_UPDATE, &d) != 0) {
        if (d.u.app_ie.ie)
            OS_FREE(ieee80211_ic_mem(prot->ic), d.u.app_ie.ie);
        return (int)0xC000009A;
    }
    return 0;
}

void p2p_prot_scan_evhandler(wlan_if_t, ieee80211_scan_event* event, void* arg)
{
    auto* prot = (ieee80211_p2p_prot*)arg;
    if (event->requestor != prot->my_scan_requestor)
        return;
    uint16_t id;
    switch (event->type) {
    case IEEE80211_SCAN_STARTED:
        id = P2P_DISC_EVENT_SCAN_START;
        break;
    case IEEE80211_SCAN_COMPLETED:
        id = P2P_DISC_EVENT_SCAN_END;
        break;
    case IEEE80211_SCAN_DEQUEUED:
        id = P2P_DISC_EVENT_SCAN_DEQUEUE;
        break;
    default:
        return;
    }
    p2p_disc_event_data d{};
    d.u.scan.type = event->type;
    d.u.scan.reason = event->reason;
    d.u.scan.chan = event->chan;
    d.u.scan.requestor = event->requestor;
    d.u.scan.scan_id = event->scan_id;
    p2p_disc_post(prot, id, &d);
}

void p2p_prot_device_evhandler(void* arg, const ieee80211_p2p_event* event)
{
    auto* prot = (ieee80211_p2p_prot*)arg;
    uint16_t id;
    switch (event->type) {
    case IEEE80211_P2P_EVENT_CHAN_START:
        id = P2P_DISC_EVENT_ON_CHAN_START;
        break;
    case IEEE80211_P2P_EVENT_CHAN_END:
        id = P2P_DISC_EVENT_ON_CHAN_END;
        break;
    default:
        return;
    }
    p2p_disc_event_data d{};
    memcpy(d.u.device, event, sizeof(d.u.device) < sizeof(*event) ? sizeof(d.u.device) : sizeof(*event));
    p2p_disc_post(prot, id, &d);
}

/* ---- discoverable listening ---- */

void p2p_discoverability_listen_timer_param_changed(ieee80211_p2p_prot*)
{
    note("p2p_discoverability_listen_timer_param_changed");
}
