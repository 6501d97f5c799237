// The protocol's channels: the P2P channel list it offers, which channels
// may carry P2P at all, whether other networks of the radio pin the
// operating channel, the channel choice of GO Negotiation answers, a
// peer's Channel List, and the set-channel requests of its listen periods.
#include "umac/p2p/ieee80211_p2p_prot_chan.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/kdl_random.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// Works in (regulatory class, channel) pairs. The radio's channels are filtered and converted into
// the protocol's own list, and a GO Negotiation answer later announces either that list or the
// intersection kept in the send request. The restriction check feeds the answer: it can fail the
// negotiation, shrink the intersection to one channel or only suggest a channel. A peer's list is
// judged separately and ends up in its receive context. Listen periods and their cancelling share
// the protocol's scan context, whose ids and flags tell which set-channel request is outstanding.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

// Room for the channel query's result. 256 pointers take 2 KB on a 64-bit build, a lot for a
// kernel stack, so the array is allocated from the heap.
#define P2P_CHAN_QUERY_MAX 256
#define P2P_MAX_BSS_FREQS 8

static void set_default_chan_list(struct p2p_chan_list* list)
{
    memset(list, 0, sizeof(*list));
    list->num_classes = 1;
    list->classes[0].reg_class = 81;
    // Channel c goes to index c - 1, so entries 0 to 10 are filled without a gap and agree with
    // the count of 11 set below.
    for (uint8_t c = 1; c <= 11; c++)
        list->classes[0].channel[c - 1] = c;
    list->classes[0].num_channels = 11;
}

// Rebuilds the list from nothing. A channel gets in only if it is usable, has a class and number
// in this country and is accepted by the add; one that fails a step is skipped and the rest go on.
// A query that succeeds with 0 channels leaves the list empty, because the default list replaces
// only a failed allocation or a negative result.
void p2p_build_chan_list(wlan_dev_t ic, wlan_if_t vap, const uint8_t* country, struct p2p_chan_list* list)
{
    memset(list, 0, sizeof(*list));
    auto** chans = (struct ieee80211_chan**)OS_MALLOC(ieee80211_ic_mem(ic),
                                                      sizeof(struct ieee80211_chan*) * P2P_CHAN_QUERY_MAX, nullptr);
    // A failed allocation is turned into -1, so both failures share the default-list branch. That
    // branch must therefore test the array again before freeing it.
    int32_t n = chans ? wlan_get_channel_list(ic, 0, chans, P2P_CHAN_QUERY_MAX) : -1;
    if (n < 0) {
        P2P_DPRINTF(vap, "%s: replace with default channel list of channel 1-11\n", __func__);
        set_default_chan_list(list);
        if (chans)
            OS_FREE(ieee80211_ic_mem(ic), chans);
        return;
    }
    P2P_DPRINTF(vap, "%s: wlan_get_channel_list returns num_chans=%d\n", __func__, n);
    const int passive_ok = ic->ic_config.rp_passive_scan_ok != 0;
    int added = 0;
    for (int32_t i = 0; i < n; i++) {
        const struct ieee80211_chan* c = chans[i];
        if (!p2p_channel_is_usable(c, passive_ok)) {
            P2P_DPRINTF(vap, "%s: remove unsupported channel, freq=%d, ieee=%d, flags=0x%x\n", __func__,
                        c->ic_freq, c->ic_ieee, c->ic_flags);
            continue;
        }
        uint8_t reg_class = 0, chan = 0;
        if (wlan_p2p_chan_convert_to_p2p_channel(c, country, &reg_class, &chan) != 0) {
            P2P_DPRINTF(vap, "%s: cannot find p2p reg_class and chan num, freq=%d, ieee=%d, flags=0x%x\n",
                        __func__, c->ic_freq, c->ic_ieee, c->ic_flags);
            continue;
        }
        // Negative means the pair was refused and 0 that it was added. A positive result is
        // neither an error nor counted, so the total printed at the end covers new entries only.
        const int r = p2p_prot_chan_list_add(list, reg_class, chan);
        if (r < 0)
            P2P_DPRINTF(vap, "%s: Error in adding new p2p channel, reg_class=%d, chan=%d, freq=%d, ieee=%d, "
                        "flags=0x%x\n", __func__, reg_class, chan, c->ic_freq, c->ic_ieee, c->ic_flags);
        else if (r == 0)
            added++;
    }
    P2P_DPRINTF(vap, "%s: Added %d p2p channels\n", __func__, added);
    OS_FREE(ieee80211_ic_mem(ic), chans);
}

// Rewrites the list in place. p2p_prot_check_and_set_chan_info hands out a pointer to this same
// list, so a holder of that pointer sees the new contents after a refresh.
void p2p_prot_get_chan_list(struct ieee80211_p2p_prot* prot)
{
    p2p_build_chan_list(prot->ic, prot->vap, prot->country, &prot->chan_list);
}

int p2p_channel_is_usable(const struct ieee80211_chan* chan, int passive_allowed)
{
    // The radar test stands first and ignores passive_allowed, so allowing passive channels does
    // not let a radar channel through.
    if (wlan_chan_dfs_test(chan, 1))
        return 0;
    // All three conditions are needed to refuse. A passive channel whose number passes the
    // validity test stays usable even with passive_allowed 0.
    if ((chan->ic_flags & IEEE80211_CHAN_PASSIVE) && !ieee80211_chan_number_valid(chan->ic_ieee) &&
        !passive_allowed)
        return 0;
    return 1;
}

// With a query error or no active network there is no restriction. Without multi-channel support
// one active network is enough to restrict; with it, one busy frequency gives only a preference
// and two or more restrict. A return of 1 with a frequency of 0 means restricted with no fitting
// channel in the list, which the caller turns into a failed negotiation.
int p2p_prot_is_op_chan_restricted(struct ieee80211_p2p_prot* prot, const struct p2p_chan_list* list,
                                   int* have_preferred, uint32_t* freq, uint8_t* reg_class, uint8_t* chan)
{
    *have_preferred = 0;
    *freq = 0;
    *reg_class = 0;
    *chan = 0;
    uint32_t freqs[P2P_MAX_BSS_FREQS];
    // Goes in as the capacity of freqs and comes back as the number of frequencies in use, so it
    // has to be set before the call.
    uint32_t num = P2P_MAX_BSS_FREQS;
    const int32_t r = wlan_get_bss_chan_list(prot->ic, freqs, &num);
    if (r != 0) {
        P2P_DPRINTF(prot->vap, "%s: Error: wlan_get_bss_chan_list rets error (0x%x).\n", __func__, r);
        return 0;
    }
    if (num == 0) {
        P2P_DPRINTF(prot->vap, "%s: No Op chan restriction since no other BSSes are active.\n", __func__);
        return 0;
    }
    uint8_t rc = 0, ch = 0;
    // A radio limited to one channel has to share the first busy frequency, so only freqs[0] is
    // looked up. If the list lacks it the outputs stay 0, yet the result is still 1.
    if (!wlan_get_device_param(prot->ic, IEEE80211_DEVICE_MULTI_CHANNEL)) {
        if (p2p_chan_list_contains_freq(prot->country, list, freqs[0], &rc, &ch)) {
            *freq = freqs[0];
            *reg_class = rc;
            *chan = ch;
        }
        P2P_DPRINTF(prot->vap, "%s: No multi-chan supp. Proposed Op chan freq=%d. num_bss_freq=%d\n", __func__,
                    *freq, num);
        return 1;
    }
    // One busy frequency gives 0 here and two give 1. The loop below then looks for a busy
    // frequency that the list also holds.
    int restricted = num >= 2;
    for (uint32_t i = 0; i < num; i++) {
        if (p2p_chan_list_contains_freq(prot->country, list, freqs[i], &rc, &ch)) {
            *freq = freqs[i];
            *reg_class = rc;
            *chan = ch;
            // The first match in the query's order wins. With 2412 and 2437 MHz busy and a list
            // holding only channel 6, the first is passed over and the second gives 2437 with
            // channel 6.
            break;
        }
    }
    if (!restricted) {
        *have_preferred = 1;
        /* One network: its channel is the preferred one even when the
           candidate list lacks it (the frequency output then says so). */
        if (p2p_freq_to_reg_class_chan(prot->country, freqs[0], &rc, &ch) == 0) {
            *reg_class = rc;
            *chan = ch;
        }
    }
    P2P_DPRINTF(prot->vap, "%s: Have multi-chan supp. restricted=%d. op chan freq=%d, have_preferred=%d, "
                "num_bss_freq=%d\n", __func__, restricted, *freq, *have_preferred, num);
    return restricted;
}

/* The send request's status field of a GO Negotiation answer. */
static uint32_t* gon_status(struct p2p_tx_event_info* tx, int response)
{
    return response ? &tx->params.u.reply.u.go_neg_resp.status : &tx->params.u.reply.u.go_neg_conf.status;
}

// Works in three stages: it gathers what the peer's last frame said, turns a SUCCESS status into a
// failure when that frame or the channels do not allow it, and then picks the list and channel for
// our role. The list output points into prot or into the send request and is no copy, so it lasts
// only as long as they do and follows later changes to them.
void p2p_prot_check_and_set_chan_info(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx, int response,
                                      int* status_changed, const struct p2p_chan_list** list_out,
                                      uint8_t* reg_class_out, uint8_t* chan_out)
{
    const struct p2p_go_neg_resp_params* rp = &tx->params.u.reply.u.go_neg_resp;
    const struct p2p_go_neg_conf_params* cp = &tx->params.u.reply.u.go_neg_conf;
    const int go = response ? rp->we_are_GO != 0 : cp->we_are_GO != 0;
    int valid = response ? rp->rx_frame_valid != 0 : cp->rx_frame_valid != 0;
    const uint32_t op_given = response ? rp->peer_op_chan_given : cp->peer_op_chan_given;
    const struct p2p_op_chan_rec* peer_op = response ? &rp->peer_op_chan : &cp->peer_op_chan;
    uint8_t peer_class = 0, peer_chan = 0;
    // For a GO the peer's operating channel is only a candidate. Without a valid one the pair
    // stays 0/0, and the choice further down skips it.
    if (go) {
        if (op_given && valid) {
            peer_class = peer_op->reg_class;
            peer_chan = peer_op->channel;
        }
    } else if (!response) {
        /* The peer becomes GO: its Response must name the operating channel. */
        if (valid && !op_given) {
            P2P_DPRINTF(prot->vap, "%s: Error: set parsing error. GON Resp frame for GO must have Op Chan.\n",
                        __func__);
            valid = 0;
        } else if (op_given) {
            // A frame already marked invalid can get here too, but the status test below then
            // fails the negotiation, so this pair is not announced.
            peer_class = peer_op->reg_class;
            peer_chan = peer_op->channel;
        }
    }

    *status_changed = 0;
    *list_out = nullptr;
    *reg_class_out = 0;
    *chan_out = 0;
    // A forced channel comes from a restriction and overrides the other choices. A preferred one
    // comes from a single active network and ranks lower. At most one of the two flags gets set.
    int forced = 0, preferred = 0;
    uint8_t f_class = 0, f_chan = 0, p_class = 0, p_chan = 0;
    // Points into the send request itself, so a failure written through it is what the caller
    // finds there afterwards.
    uint32_t* status = gon_status(tx, response);
    struct p2p_chan_list* isect = &tx->intersect_chan_list;

    // Only a SUCCESS is checked. A failure chosen by the OS passes through unchanged, with
    // status_changed left at 0.
    if (*status == P2P_SC_SUCCESS) {
        if (!valid) {
            *status = P2P_SC_FAIL_INVALID_PARAMS;
            *status_changed = 1;
            P2P_DPRINTF(prot->vap, "%s: Change status from SUCCESS to FAIL_INVALID_PARAMS due to bad IE in prev. "
                        "frame.\n", __func__);
        } else if (!tx->peer_chan_list_valid || isect->num_classes == 0) {
            *status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
            *status_changed = 1;
            P2P_DPRINTF(prot->vap, "%s: Change status from SUCCESS to FAIL_NO_COMMON_CHANNELS. rx_valid_chan_list=%d, "
                        "no reg_classes=%d\n", __func__, tx->peer_chan_list_valid, isect->num_classes == 0);
        } else {
            int have_pref = 0;
            uint32_t freq = 0;
            uint8_t rc = 0, ch = 0;
            if (!p2p_prot_is_op_chan_restricted(prot, isect, &have_pref, &freq, &rc, &ch)) {
                if (have_pref) {
                    preferred = 1;
                    p_class = rc;
                    p_chan = ch;
                    P2P_DPRINTF(prot->vap, "%s: Have pref op chan freq=%d and is in intersect chanlist. regclass=%d, "
                                "chan=%d\n", __func__, freq, rc, ch);
                }
            } else if (freq == 0) {
                *status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
                *status_changed = 1;
                P2P_DPRINTF(prot->vap, "%s: restricted but no compatible freq, Change status from SUCCESS to "
                            "FAIL_NO_COMMON_CHANNELS.\n", __func__);
            } else {
                forced = 1;
                f_class = rc;
                f_chan = ch;
                // The announced list must not offer channels the radio cannot use, so the
                // request's intersection is cut down to the forced one. With class 81 channels 1,
                // 6 and 11 in common and the radio held on 2437 MHz, only class 81 channel 6
                // remains. The pair is already in rc and ch, so clearing the list loses nothing.
                memset(isect, 0, sizeof(*isect));
                isect->num_classes = 1;
                isect->classes[0].reg_class = rc;
                isect->classes[0].channel[0] = ch;
                isect->classes[0].num_channels = 1;
                P2P_DPRINTF(prot->vap, "%s: changing op channel and chan list to regclass=%d chan=%d.\n", __func__, rc,
                            ch);
            }
        }
    }

    // Tests the status again because the block above may just have changed it. A failed answer
    // carries our own full list and operating channel instead of the intersection.
    if (*status != P2P_SC_SUCCESS) {
        P2P_DPRINTF(prot->vap, "%s: OS has failed this GON. status=%d\n", __func__, *status);
        *list_out = &prot->chan_list;
        *reg_class_out = prot->op_reg_class;
        *chan_out = prot->op_chan_num;
        return;
    }

    // A client does not choose the channel. It states its restriction if it has one, repeats the
    // GO's channel in a Confirmation, and in a Response leaves the channel at 0 unless there is a
    // preferred one.
    if (!go) {
        if (forced) {
            P2P_DPRINTF(prot->vap, "%s: we are client: op channel restrict to sta chan. regclass=%d chan=%d.\n",
                        __func__, f_class, f_chan);
            *list_out = isect;
            *reg_class_out = f_class;
            *chan_out = f_chan;
        } else if (!response) {
            P2P_DPRINTF(prot->vap, "%s: Use peer's op chan=%d %d\n", __func__, peer_class, peer_chan);
            *list_out = isect;
            *reg_class_out = peer_class;
            *chan_out = peer_chan;
        } else {
            *list_out = &prot->chan_list;
            if (preferred) {
                P2P_DPRINTF(prot->vap, "%s: we are client: Using pref op channel. regclass=%d chan=%d.\n", __func__,
                            p_class, p_chan);
                *reg_class_out = p_class;
                *chan_out = p_chan;
            }
        }
        return;
    }

    *list_out = isect;
    // A GO takes the first that applies: the forced channel, its own when the radio's force
    // setting is on, the preferred one, the peer's, its own, then the first of the intersection.
    // Except for the forced and preferred ones, a candidate must be in the intersection. With
    // channels 1 and 6 of class 81 in common, own channel 11 and the peer on 6, the answer is 6;
    // had the peer named none, 11 would be passed over and 1 taken.
    if (forced) {
        *reg_class_out = f_class;
        *chan_out = f_chan;
    } else if (prot->ic->ic_p2p_force_set_op_chan &&
               p2p_chan_list_includes(isect, prot->op_reg_class, prot->op_chan_num)) {
        P2P_DPRINTF(prot->vap, "%s: we are GO: WfdForceSetOpChan==1, force use default regclass=%d chan=%d.\n",
                    __func__, prot->op_reg_class, prot->op_chan_num);
        *reg_class_out = prot->op_reg_class;
        *chan_out = prot->op_chan_num;
    } else if (preferred) {
        P2P_DPRINTF(prot->vap, "%s: we are GO: Using pref op channel. regclass=%d chan=%d.\n", __func__, p_class,
                    p_chan);
        *reg_class_out = p_class;
        *chan_out = p_chan;
    } else if (peer_class && peer_chan && p2p_chan_list_includes(isect, peer_class, peer_chan)) {
        P2P_DPRINTF(prot->vap, "%s: we are GO: Using Peer's op channel. regclass=%d chan=%d.\n", __func__,
                    peer_class, peer_chan);
        *reg_class_out = peer_class;
        *chan_out = peer_chan;
    } else if (p2p_chan_list_includes(isect, prot->op_reg_class, prot->op_chan_num)) {
        P2P_DPRINTF(prot->vap, "%s: we are GO: op channel unchanged. regclass=%d chan=%d.\n", __func__,
                    prot->op_reg_class, prot->op_chan_num);
        *reg_class_out = prot->op_reg_class;
        *chan_out = prot->op_chan_num;
    } else if (isect->num_classes && isect->classes[0].num_channels) {
        *reg_class_out = isect->classes[0].reg_class;
        *chan_out = isect->classes[0].channel[0];
        P2P_DPRINTF(prot->vap, "%s: we are GO: selected op channel. regclass=%d chan=%d.\n", __func__,
                    *reg_class_out, *chan_out);
    }
}

// A missing attribute leaves the context as it was. A malformed one invalidates the whole frame,
// while a well-formed list from another country is dropped and the frame stays valid.
void proc_channel_list_attrib(struct ieee80211_p2p_prot* prot, struct ieee80211_p2p_rx_context* ctx)
{
    const struct ieee80211_p2p_parsed_msg* m = &ctx->msg;
    if (!m->channel_list)
        return;
    if (wlan_p2p_parse_channel_list(prot->vap, m->channel_list, m->channel_list_len, &ctx->chan_list,
                                    ctx->chan_list_country) != 0) {
        P2P_DPRINTF(prot->vap, "%s: received invalid channel list attribute.\n", __func__);
        ctx->frame_valid = 0;
        ctx->has_chan_list = 0;
        return;
    }
    const uint8_t* rx = ctx->chan_list_country;
    // The two country letters matter only when the third octet is not the global one. With our
    // country US, a list marked DE is kept if its third octet is P2P_COUNTRY_GLOBAL and dropped
    // otherwise, since its class numbers could then mean other channels.
    if (rx[2] != P2P_COUNTRY_GLOBAL && (rx[0] != prot->country[0] || rx[1] != prot->country[1])) {
        P2P_DPRINTF(prot->vap, "%s: diff. country code (rx=%x %x %x) in chan list. Ours=%x %x %x\n", __func__, rx[0],
                    rx[1], rx[2], prot->country[0], prot->country[1], prot->country[2]);
        ctx->has_chan_list = 0;
        return;
    }
    ctx->has_chan_list = 1;
}

// A listen period counts as requested only once the set-channel call has accepted it; only then
// are its duration and frequency recorded.
int p2p_prot_request_listen_scan(struct ieee80211_p2p_prot* prot, uint32_t duration_ms)
{
    struct p2p_prot_scan_ctx* sc = &prot->scan_ctx;
    const uint32_t freq = prot->listen_chan ? prot->listen_chan->ic_freq : 0;
    P2P_DPRINTF(prot->vap, "%s: called. Listen scan. My listen Freq=%d\n", __func__, freq);
    // Cleared before anything can fail, so a refused request does not leave the flag of an earlier
    // period standing.
    sc->set_chan_requested = 0;
    // A failure to build the probe response elements is only logged; the listen period goes ahead.
    const int ie = create_and_add_probe_resp_ie(prot);
    if (ie)
        P2P_DPRINTF(prot->vap, "%s: Err: create_and_add_probe_resp_ie returns=%x\n", __func__, ie);
    uint32_t duration = duration_ms;
    uint32_t tu = 0;
    if (duration == 0) {
        uint32_t r = 0;
        pal_get_random_bytes(&r, sizeof(r));
        // Reversed bounds give a span of 1, and so the minimum. Without this test a maximum one
        // below the minimum would make the span 0 and the modulo below a division by zero.
        const uint32_t span = prot->max_disc_interval >= prot->min_disc_interval
                                  ? prot->max_disc_interval - prot->min_disc_interval + 1
                                  : 1;
        // Picks n between the two bounds, both included, in units of 100 TU of 1024 microseconds.
        // With bounds 1 and 3 and r = 7, the span is 3, n is 7 % 3 + 1 = 2, tu is 200 and the
        // duration 204 ms, rounded down from 204.8.
        const uint32_t n = r % span + prot->min_disc_interval;
        tu = n * 100;
        duration = tu * 1024 / 1000;
    }
    // Taken before the call, so each attempt has its own id, a refused one included.
    sc->set_chan_req_id++;
    const int status = wlan_p2p_set_channel(prot->p2p_device, 1, freq, sc->set_chan_req_id, duration, 2);
    if (status == 0) {
        sc->set_chan_requested = 1;
        sc->on_chan_duration_ms = duration;
        sc->on_chan_freq = (uint16_t)freq;
        P2P_DPRINTF(prot->vap, "%s: wlan_p2p_set_channel OK. given set_chan_req_id=%d, duration=%d, duration_tu=%d, "
                    "Freq=%d\n", __func__, sc->set_chan_req_id, duration, tu, freq);
    } else {
        P2P_DPRINTF(prot->vap, "%s: Err: wlan_p2p_set_channel ret=%d. duration=%d, duration_tu=%d, Freq=%d\n",
                    __func__, status, duration, tu, freq);
    }
    return status;
}

// Does nothing unless a request is outstanding. The request then moves from requested to cancel
// pending, and that pending mark is not cleared here.
void p2p_prot_cancel_set_channel(struct ieee80211_p2p_prot* prot)
{
    struct p2p_prot_scan_ctx* sc = &prot->scan_ctx;
    if (!sc->set_chan_requested)
        return;
    if (sc->cancel_set_chan_pending)
        P2P_DPRINTF(prot->vap, "%s: warning: already have pending cancelled set_channel request. id=%d.\n", __func__,
                    sc->cancel_set_chan_id);
    wlan_p2p_cancel_set_channel(prot->p2p_device, 0);
    sc->set_chan_requested = 0;
    sc->cancel_set_chan_pending = 1;
    // Keeps the cancelled request's id apart, because the next listen request increments
    // set_chan_req_id. There is room for one id only, so a second cancel replaces the first, which
    // the warning above reports.
    sc->cancel_set_chan_id = sc->set_chan_req_id;
    P2P_DPRINTF(prot->vap, "%s: Pending cancelled set_channel request. id=%d.\n", __func__, sc->cancel_set_chan_id);
}
