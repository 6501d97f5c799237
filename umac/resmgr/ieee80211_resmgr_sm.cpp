// The "ResMgr" state machine: the vap summary and passes, admission and the
// channel of a starting vap, channel switches, deferral and replay, and the
// states IDLE, VAPPRESTART, VAPSTARTING, BSSCHAN and CHANSWITCH. The
// off-channel states live in ieee80211_resmgr_offchan.cpp, OC_CHANSWITCH with
// multi-channel operation.
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_pause.h"

// The resmgr argument must be a pointer whose rm_ic is set, since the message goes out through
// that radio's debug output.
#define RESMGR_DPRINTF(resmgr, ...) IEEE80211_IC_DPRINTF((resmgr)->rm_ic, IEEE80211_RESMGR_MSG, __VA_ARGS__)

/* Channel flags that tell a channel's width, and those find_chan_with_width
   replaces. */
#define RESMGR_CHAN_HT 0x70000u
// Both HT40 bits lie inside RESMGR_CHAN_HT, so a channel that passes this test passes the HT test
// too. ieee80211_resmgr_chan_is_wider needs the second mask to tell 40 MHz from 20 MHz.
#define RESMGR_CHAN_HT40 0x60000u
// The HT bits and 0x40 are cleared from the frequency source as one group before another channel's
// width is put in, so a lookup never mixes the width flags of two channels.
#define RESMGR_CHAN_WIDTH_BITS 0x70040u

// State 0 counts as stopped as well, so a freshly zero-filled record needs no set-up before the
// passes look at it.
static bool stopped(int32_t state)
{
    return state < VAP_STARTING;
}

// VAP_STARTING is neither stopped nor running: a vap being brought up is included in the mode
// counts but does not hold the radio yet.
static bool running(int32_t state)
{
    return state >= VAP_ACTIVE && state <= VAP_SWITCHING;
}

/* ---- channels ------------------------------------------------------------------------ */

int ieee80211_resmgr_chan_same_freq(const struct ieee80211_chan* a, const struct ieee80211_chan* b)
{
    // Width is ignored: 2437 MHz with HT20 and 2437 MHz with HT40 are the same here. A channel
    // that is not real matches nothing, not even itself, so a vap without a channel drops out of
    // every pass that filters by channel.
    return ieee80211_chan_is_real(a) && ieee80211_chan_is_real(b) &&
           wlan_channel_frequency(a) == wlan_channel_frequency(b);
}

// The order is strict: legacy, then HT20, then HT40. Equal widths give 0 in both directions, so a
// caller that wants to know whether two widths differ has to ask both ways, as
// ieee80211_resmgr_choose_start_channel does.
int ieee80211_resmgr_chan_is_wider(const struct ieee80211_chan* a, const struct ieee80211_chan* b)
{
    if (!ieee80211_chan_is_real(a) || !ieee80211_chan_is_real(b))
        return 0;
    // This also settles HT40 against legacy, so the next test has to tell only HT40 from HT20.
    if ((a->ic_flags & RESMGR_CHAN_HT) && !(b->ic_flags & RESMGR_CHAN_HT))
        return 1;
    return (a->ic_flags & RESMGR_CHAN_HT40) && !(b->ic_flags & RESMGR_CHAN_HT40);
}

// Looks for a channel on the frequency of freq_source with the width of width_source. Null means
// that no listed fallback exists there either, so callers need a channel of their own to fall back
// on.
struct ieee80211_chan* ieee80211_resmgr_find_chan_with_width(wlan_dev_t ic, struct ieee80211_chan* freq_source,
                                                             struct ieee80211_chan* width_source)
{
    if (!ieee80211_chan_is_real(freq_source) || !ieee80211_chan_is_real(width_source))
        return nullptr;
    // The flags of freq_source outside the width group stay in base and are part of every lookup
    // below, so a fallback changes the width and nothing else.
    const uint32_t base = freq_source->ic_flags & ~RESMGR_CHAN_WIDTH_BITS;
    const uint32_t width = width_source->ic_flags & RESMGR_CHAN_WIDTH_BITS;
    struct ieee80211_chan* c = ieee80211_chan_lookup_freq(ic, freq_source->ic_freq, base | width);
    if (c)
        return c;
    /* Step down: the other HT40 side, then HT20, then legacy OFDM. */
    if (width & RESMGR_CHAN_HT40) {
        // Flips the two HT40 bits and keeps the rest. With width 0x20000 the first part is 0 and
        // the second is 0x40000, so the channel with its extension on the opposite side is tried
        // next.
        uint32_t other = (width & ~RESMGR_CHAN_HT40) | (~width & RESMGR_CHAN_HT40);
        c = ieee80211_chan_lookup_freq(ic, freq_source->ic_freq, base | other);
        if (c)
            return c;
        c = ieee80211_chan_lookup_freq(ic, freq_source->ic_freq, base | IEEE80211_CHAN_HT20);
        if (c)
            return c;
        return ieee80211_chan_lookup_freq(ic, freq_source->ic_freq, base | IEEE80211_CHAN_OFDM);
    }
    // HT20 has one step left, legacy OFDM. A legacy width has none, so a failed first lookup ends
    // in null.
    if (width & IEEE80211_CHAN_HT20)
        return ieee80211_chan_lookup_freq(ic, freq_source->ic_freq, base | IEEE80211_CHAN_OFDM);
    return nullptr;
}

// A channel that is not real leaves the radio where it is. The tuning status is dropped here; code
// that has to report it calls ieee80211_ic_set_current_channel directly.
void ieee80211_resmgr_tune(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan)
{
    if (ieee80211_chan_is_real(chan))
        ieee80211_ic_set_current_channel(resmgr->rm_ic, chan);
}

// Takes the radio to a foreign channel without touching any vap's record. The vaps must be paused
// or absent by then, because nothing here stops their traffic.
void ieee80211_resmgr_switch_to_offchan(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan)
{
    wlan_dev_t ic = resmgr->rm_ic;
    // ic_set_channel below receives no channel argument, so ic_curchan has to be in place before
    // it is called. With a channel that is not real the radio keeps its current one, and the steps
    // after this still run.
    if (ieee80211_chan_is_real(chan))
        ic->ic_curchan = chan;
    ic->ic_scan_start(ic);
    // Antenna diversity measures the home BSS: held while away, so what is
    // heard off channel never counts for the antenna in force.
    if (ic->ic_scan_antdiv_suspend)
        ic->ic_scan_antdiv_suspend(ic);
    ic->ic_set_channel(ic);
    // Sent on every path with status 0, so the requester gets its answer even when the channel was
    // not replaced.
    ieee80211_resmgr_notify(resmgr, OFFCHAN_SWITCH_COMPLETE, 0, nullptr);
}

/* ---- vap summary --------------------------------------------------------------------- */

struct count_ctx {
    // Null counts vaps on every channel.
    struct ieee80211_chan* chan;
    struct ieee80211_resmgr_vap_summary* s;
};

// Adds one vap to the summary. The mode counts are taken before the channel filter and the state
// counts after it: with a filter of 2437 MHz, an active station on 2412 MHz gives sta 1 but active
// 0 and running 0.
static void count_one(void* arg, wlan_if_t vap, int is_last)
{
    (void)is_last;
    struct count_ctx* ctx = (struct count_ctx*)arg;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (!priv || stopped(priv->rv_state))
        return;
    struct ieee80211_resmgr_vap_summary* s = ctx->s;
    // A BTAMP vap adds to none of the three mode counts, though it still counts by state below.
    if (vap->iv_opmode == IEEE80211_M_STA)
        s->sta++;
    else if (vap->iv_opmode == IEEE80211_M_HOSTAP)
        s->ap++;
    else if (vap->iv_opmode == IEEE80211_M_IBSS)
        s->ibss++;
    if (ctx->chan && !ieee80211_resmgr_chan_same_freq(priv->rv_bsschan, ctx->chan))
        return;
    switch (priv->rv_state) {
    case VAP_PAUSED: s->paused++; break;
    case VAP_PAUSE_REQUESTED: s->pausing++; break;
    case VAP_ACTIVE: s->active++; break;
    case VAP_STARTING: s->starting++; break;
    case VAP_SWITCHING: s->switching++; break;
    default: break;
    }
    // running is the sum of active, pausing, paused and switching, so it can be non-zero while
    // active is 0. The handlers use that difference to tell "all paused" from "none left".
    if (running(priv->rv_state))
        s->running++;
}

void ieee80211_resmgr_count_vaps(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan,
                                 struct ieee80211_resmgr_vap_summary* summary)
{
    // The summary is cleared here, so callers may pass an uninitialised one and reuse it between
    // events.
    memset(summary, 0, sizeof(*summary));
    struct count_ctx ctx = {chan, summary};
    wlan_for_each_vap(resmgr->rm_ic, count_one, &ctx);
}

/* ---- vap passes ------------------------------------------------------------------------ */

struct pass_ctx {
    // One context serves all the passes. Each pass uses the fields it needs: chan as a filter or
    // as the channel found, value as a setting or a wanted state, result and found as answers.
    struct ieee80211_resmgr* resmgr;
    struct ieee80211_chan* chan;
    int value;
    bool result;
    wlan_if_t found;
};

/* Runs fn on every vap with a record. */
static void for_each_priv(struct ieee80211_resmgr* resmgr, struct pass_ctx* ctx,
                          void (*fn)(struct pass_ctx*, wlan_if_t, struct ieee80211_resmgr_vap_priv*))
{
    // wlan_for_each_vap hands over a single pointer, so the pass function and its context travel
    // together in this frame. It lives on the stack, and the passes read their answers right after
    // the call, so the walk has to finish before it returns.
    struct frame {
        struct pass_ctx* ctx;
        void (*fn)(struct pass_ctx*, wlan_if_t, struct ieee80211_resmgr_vap_priv*);
    } f = {ctx, fn};
    wlan_for_each_vap(
        resmgr->rm_ic,
        [](void* arg, wlan_if_t vap, int) {
            struct frame* fr = (struct frame*)arg;
            struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
            if (priv)
                fr->fn(fr->ctx, vap, priv);
        },
        &f);
}

/* X null matches every vap. */
static bool on_chan(struct ieee80211_resmgr_vap_priv* priv, struct ieee80211_chan* chan)
{
    return !chan || ieee80211_resmgr_chan_same_freq(priv->rv_bsschan, chan);
}

// Asks the active vaps to pause and leaves rv_state alone. Vaps in any other state, such as
// starting, switching or already paused, are skipped.
void ieee80211_resmgr_pass_pause(struct ieee80211_resmgr* resmgr)
{
    struct pass_ctx ctx = {resmgr, nullptr, 0, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx*, wlan_if_t vap, struct ieee80211_resmgr_vap_priv* priv) {
        if (priv->rv_state == VAP_ACTIVE)
            ieee80211_vap_pause(vap, 0);
    });
}

// Withdraws pauses that were asked for but not completed, by putting the record back to active.
// The vap itself is not called, and vaps that are already paused stay so.
void ieee80211_resmgr_pass_cancel_pausing(struct ieee80211_resmgr* resmgr)
{
    struct pass_ctx ctx = {resmgr, nullptr, 0, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx*, wlan_if_t, struct ieee80211_resmgr_vap_priv* priv) {
        if (priv->rv_state == VAP_PAUSE_REQUESTED)
            priv->rv_state = VAP_ACTIVE;
    });
}

// Tells the active vaps through their pause handlers that the radio is about to leave. The setting
// matters only at 2: access points then get 0 and other modes 1. With 0 or 1 every active vap gets
// 1.
void ieee80211_resmgr_pass_pause_notify(struct ieee80211_resmgr* resmgr, int setting)
{
    struct pass_ctx ctx = {resmgr, nullptr, setting, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx* c, wlan_if_t vap, struct ieee80211_resmgr_vap_priv* priv) {
        if (priv->rv_state != VAP_ACTIVE)
            return;
        int v = (vap->iv_opmode == IEEE80211_M_HOSTAP && c->value == 2) ? 0 : 1;
        ieee80211_vap_pause_notify_handlers(vap, v);
        // The mark makes ieee80211_resmgr_pass_resume_bss call this vap back later even if its
        // state never becomes VAP_PAUSED.
        if (vap->iv_opmode == IEEE80211_M_BTAMP)
            priv->rv_resume_mark |= 1;
    });
}

// Used instead of the pause notice when ic_go_prefer_single is 3: access points are told a channel
// number. That number comes from rv_bsschan, so the new channel must be stored there first;
// ieee80211_resmgr_choose_start_channel does so before it enters VAPPRESTART.
void ieee80211_resmgr_pass_announce_channel(struct ieee80211_resmgr* resmgr)
{
    struct pass_ctx ctx = {resmgr, nullptr, 0, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx*, wlan_if_t vap, struct ieee80211_resmgr_vap_priv* priv) {
        if (priv->rv_state != VAP_ACTIVE)
            return;
        if (vap->iv_opmode == IEEE80211_M_HOSTAP && ieee80211_chan_is_real(priv->rv_bsschan)) {
            ieee80211_vap_notify_misc_handlers(vap, (uint32_t)wlan_chan_ieee_number(priv->rv_bsschan));
        } else if (vap->iv_opmode == IEEE80211_M_BTAMP) {
            ieee80211_vap_pause_notify_handlers(vap, 1);
            priv->rv_resume_mark |= 1;
        }
    });
}

// Starts the resume of vaps paused on the channel. rv_state stays VAP_PAUSED until
// VAP_RESUME_COMPLETE arrives, so true tells the caller to remain in its state and wait for those
// events.
bool ieee80211_resmgr_pass_resume_bss(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan)
{
    struct pass_ctx ctx = {resmgr, chan, 0, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx* c, wlan_if_t vap, struct ieee80211_resmgr_vap_priv* priv) {
        if (priv->rv_state == VAP_PAUSED && on_chan(priv, c->chan)) {
            // rv_bsschan may have been moved while the vap was away, so the vap takes it over
            // before its BSS is resumed.
            vap->iv_bsschan = priv->rv_bsschan;
            ieee80211_vap_resume_bss(vap);
            c->result = true;
        } else if (priv->rv_resume_mark & 1) {
            // A marked vap is resumed whatever its channel, but it does not set the result: if
            // only such vaps were resumed, the caller goes on at once and waits for no completion.
            ieee80211_vap_resume_bss(vap);
            priv->rv_resume_mark &= (uint16_t)~1u;
        }
    });
    return ctx.result;
}

// The counterpart of ieee80211_resmgr_pass_resume_bss that lifts the pause directly and also
// releases the device layer's pause. rv_state is not changed here; the handlers set it to active
// on VAP_RESUME_COMPLETE.
bool ieee80211_resmgr_pass_unpause(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan)
{
    struct pass_ctx ctx = {resmgr, chan, 0, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx* c, wlan_if_t vap, struct ieee80211_resmgr_vap_priv* priv) {
        if (priv->rv_state != VAP_PAUSED || !on_chan(priv, c->chan))
            return;
        // Here the vap takes the caller's channel object, not its own rv_bsschan. The two share a
        // frequency but may differ in width.
        if (c->chan)
            vap->iv_bsschan = c->chan;
        ieee80211_vap_unpause(vap);
        ieee80211_resgmr_lmac_vap_pause_control(vap, 0);
        c->result = true;
    });
    return ctx.result;
}

// Moves the record of active vaps only, so a starting or switching vap keeps the channel it asked
// for. A vap already on that frequency keeps its channel object and width. The vap's own
// iv_bsschan is not touched; ieee80211_resmgr_pass_resume_bss copies it over later.
void ieee80211_resmgr_pass_set_bss_channel(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan)
{
    struct pass_ctx ctx = {resmgr, chan, 0, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx* c, wlan_if_t, struct ieee80211_resmgr_vap_priv* priv) {
        if (priv->rv_state == VAP_ACTIVE && !ieee80211_resmgr_chan_same_freq(priv->rv_bsschan, c->chan))
            priv->rv_bsschan = c->chan;
    });
}

// One refusal makes the answer false, though the remaining vaps are still asked. Vaps without a
// record are asked too, as this pass bypasses for_each_priv. With no vaps the answer is true.
bool ieee80211_resmgr_pass_can_pause(struct ieee80211_resmgr* resmgr)
{
    bool all = true;
    wlan_for_each_vap(
        resmgr->rm_ic,
        [](void* arg, wlan_if_t vap, int) {
            if (!ieee80211_vap_can_pause(vap))
                *(bool*)arg = false;
        },
        &all);
    return all;
}

// Finds the channel to return to. The first paused vap sets it, and a later one replaces it only
// with a wider channel on the same frequency: HT20 and then HT40 on 2437 MHz gives the HT40
// channel. Paused vaps on other frequencies are ignored, and null means no channel was found.
struct ieee80211_chan* ieee80211_resmgr_pass_paused_channel(struct ieee80211_resmgr* resmgr)
{
    struct pass_ctx ctx = {resmgr, nullptr, 0, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx* c, wlan_if_t, struct ieee80211_resmgr_vap_priv* priv) {
        if (priv->rv_state != VAP_PAUSED)
            return;
        if (!c->chan)
            c->chan = priv->rv_bsschan;
        else if (ieee80211_resmgr_chan_same_freq(priv->rv_bsschan, c->chan) &&
                 ieee80211_resmgr_chan_is_wider(priv->rv_bsschan, c->chan))
            c->chan = priv->rv_bsschan;
    });
    return ctx.chan;
}

// Gives running access points the radio's present beacon interval. A vap that has just come up
// must be set to VAP_ACTIVE before this call, or the running test skips it.
void ieee80211_resmgr_pass_refresh_beacon_interval(struct ieee80211_resmgr* resmgr)
{
    struct pass_ctx ctx = {resmgr, nullptr, 0, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx* c, wlan_if_t vap, struct ieee80211_resmgr_vap_priv* priv) {
        wlan_dev_t ic = c->resmgr->rm_ic;
        if (vap->iv_opmode == IEEE80211_M_HOSTAP && running(priv->rv_state) && ic->ic_get_beacon_interval)
            wlan_vap_set_bss_intval(vap, (uint16_t)ic->ic_get_beacon_interval(ic));
    });
}

wlan_if_t ieee80211_resmgr_find_deferred(struct ieee80211_resmgr* resmgr)
{
    struct pass_ctx ctx = {resmgr, nullptr, 0, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx* c, wlan_if_t vap, struct ieee80211_resmgr_vap_priv* priv) {
        // The walk cannot be stopped early, so the test on found keeps the first match from being
        // overwritten by later vaps.
        if (!c->found && priv->rv_deferred_id != 0)
            c->found = vap;
    });
    return ctx.found;
}

wlan_if_t ieee80211_resmgr_find_vap(struct ieee80211_resmgr* resmgr, int32_t state)
{
    struct pass_ctx ctx = {resmgr, nullptr, state, false, nullptr};
    for_each_priv(resmgr, &ctx, [](struct pass_ctx* c, wlan_if_t vap, struct ieee80211_resmgr_vap_priv* priv) {
        if (c->found)
            return;
        // With value 0 a starting vap matches too, since everything from VAP_STARTING upwards is
        // "not stopped".
        if (c->value == 0 ? !stopped(priv->rv_state) : priv->rv_state == c->value)
            c->found = vap;
    });
    return ctx.found;
}

/* ---- admission, start channel and channel switch ---------------------------------------- */

int ieee80211_resmgr_handle_vap_start_request(struct ieee80211_resmgr* resmgr, wlan_if_t vap)
{
    // Decides whether the vap may start beside the others. 1 admits it and leaves its state
    // stopped; 0 means it was refused and the refusal has already been sent, so the caller must
    // not answer again. The handlers here check for a record before they call.
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (!priv)
        return 1;

    // The vap is marked as starting just for the count below, because stopped vaps are skipped and
    // its own mode has to be in the totals. The other three fields drop pause bookkeeping left
    // over from an earlier run.
    priv->rv_state = VAP_STARTING;
    priv->rv_pause_kind = -1;
    priv->rv_data_paused = 0;
    priv->rv_node_pause_count = 0;
    struct ieee80211_resmgr_vap_summary s;
    ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
    // An IBSS vap shares the radio with no station, access point or second IBSS. An IBSS vap
    // starting beside one station gives ibss 1 and sta 1 and is refused with status 2.
    if ((s.ibss && (s.sta || s.ap)) || s.ibss >= 2) {
        priv->rv_state = VAP_STOPPED;
        ieee80211_resmgr_notify_vap_start_complete(resmgr, vap, 2);
        return 0;
    }
    // Back to stopped so that the search below cannot return the new vap itself, and so that a
    // start that is only deferred does not look as if it were under way. The caller sets
    // VAP_STARTING when it serves the request.
    priv->rv_state = VAP_STOPPED;

    /* An access point beside other vaps beacons at their interval. */
    if ((vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP) && (s.sta || s.ap)) {
        // The totals include the new vap, so a lone access point gets this far as well. The search
        // then finds no other vap and it keeps its own interval.
        wlan_if_t first = ieee80211_resmgr_find_vap(resmgr, 0);
        if (first) {
            uint16_t intval = wlan_vap_get_bss_intval(first);
            if (intval != wlan_vap_get_bss_intval(vap))
                wlan_vap_set_bss_intval(vap, intval);
        }
    }
    return 1;
}

// Expects rv_state to be VAP_STARTING and rv_bsschan to hold the requested channel. It ends in
// VAPSTARTING when no running vap has to move, in VAPPRESTART when running vaps must make room
// first, or in a refusal that leaves the machine in its state.
void ieee80211_resmgr_choose_start_channel(struct ieee80211_resmgr* resmgr, wlan_if_t vap, bool in_bsschan)
{
    wlan_dev_t ic = resmgr->rm_ic;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    struct ieee80211_chan* cur = ic->ic_curchan;
    struct ieee80211_resmgr_vap_summary s;

    ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
    // Nobody runs, so the requested channel stands whatever the radio is tuned to, and the entry
    // of VAPSTARTING tunes to it.
    if (in_bsschan && s.running == 0) {
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_VAPSTARTING);
        return;
    }
    struct ieee80211_chan* want = priv->rv_bsschan;
    // True when the two widths differ in either direction. With equal widths a combined channel is
    // not looked up.
    bool either_wider = ieee80211_resmgr_chan_is_wider(cur, want) || ieee80211_resmgr_chan_is_wider(want, cur);

    if (vap->iv_opmode != IEEE80211_M_STA) {
        /* The new vap joins the radio's frequency. */
        if (!ieee80211_resmgr_chan_same_freq(cur, want)) {
            // With the radio on 2437 MHz HT40 and an access point asking for 2412 MHz HT20, this
            // looks for 2437 MHz with HT20. If there is no such channel, or the widths are equal,
            // the vap takes the radio's channel as it is.
            struct ieee80211_chan* c = either_wider ? ieee80211_resmgr_find_chan_with_width(ic, cur, want) : nullptr;
            priv->rv_bsschan = c ? c : cur;
        }
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_VAPSTARTING);
        return;
    }
    // A station on the radio's frequency disturbs nobody, so the pausing round of VAPPRESTART is
    // skipped.
    if (ieee80211_resmgr_chan_same_freq(cur, want)) {
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_VAPSTARTING);
        return;
    }
    // The count includes the starting station, so below 2 means it is the only one.
    if (s.sta < 2) {
        /* The running vaps follow the station to its channel. */
        struct ieee80211_chan* c = either_wider ? ieee80211_resmgr_find_chan_with_width(ic, want, cur) : nullptr;
        // The others get the station's frequency with the radio's width where such a channel
        // exists, else the station's own channel. This must precede the state change, because the
        // entry of VAPPRESTART may announce rv_bsschan. The station is not active yet and keeps
        // the channel it asked for.
        ieee80211_resmgr_pass_set_bss_channel(resmgr, c ? c : want);
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_VAPPRESTART);
        return;
    }
    /* A second station on another channel. */
    priv->rv_state = VAP_STOPPED;
    // The refusal carries a different status depending on the state it is given from: 2 in
    // BSSCHAN, IEEE80211_E_INVAL otherwise.
    ieee80211_resmgr_notify_vap_start_complete(resmgr, vap, in_bsschan ? 2 : IEEE80211_E_INVAL);
}

// With one active vap the radio is retuned on the spot and completion is sent from here. With two
// or more, the others have to pause first, so the work moves to the CHANSWITCH state. Callers that
// are not already in BSSCHAN pass back as true to end up there.
void ieee80211_resmgr_chanswitch(struct ieee80211_resmgr* resmgr, wlan_if_t vap, struct ieee80211_chan* chan,
                                 bool back)
{
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    struct ieee80211_resmgr_vap_summary s;
    ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);

    if (s.active == 1) {
        int status = ieee80211_ic_set_current_channel(resmgr->rm_ic, chan);
        priv->rv_bsschan = chan;
        vap->iv_bsschan = chan;
        ieee80211_resmgr_notify(resmgr, CHAN_SWITCH_COMPLETE, status, vap);
        if (back)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
    } else if (s.active >= 2) {
        // VAP_SWITCHING takes the vap out of the active count and out of the pause notice, and it
        // is how chanswitch_event finds the vap and its target channel again. Both fields must be
        // set before the state is entered.
        priv->rv_state = VAP_SWITCHING;
        priv->rv_bsschan = chan;
        if (vap->iv_opmode == IEEE80211_M_STA)
            ieee80211_resmgr_pass_set_bss_channel(resmgr, chan);
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_CHANSWITCH);
    }
}

/* ---- deferral and replay ------------------------------------------------------------------ */

int ieee80211_resmgr_defer_event(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_vap_priv* priv,
                                 struct ieee80211_resmgr_event* record, uint16_t event)
{
    // Each vap has one slot and the first event keeps it; a later one is dropped with a message,
    // and the return value is still 1. The return value 0 is kept for one case: a BSS channel
    // request that cancelled a deferred off-channel request.
    if (priv) {
        if (priv->rv_deferred_id == 0) {
            priv->rv_deferred = *record;
            // The slot needs a reference of its own, because ieee80211_resmgr_run_state_event
            // releases the record's reference once the handler returns.
            priv->rv_deferred.node = record->node ? ieee80211_node_addref(record->node) : nullptr;
            priv->rv_deferred_id = event;
        } else {
            RESMGR_DPRINTF(resmgr, "%s: vap-%d slot holds %s, %s dropped\n", __func__, (int)record->vap->iv_unit,
                           ieee80211_resmgr_event_names[priv->rv_deferred_id], ieee80211_resmgr_event_names[event]);
        }
        return 1;
    }
    if (resmgr->rm_deferred_id == IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST &&
        event == IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST) {
        // The two requests undo each other: asking for the BSS channel while the trip away has not
        // begun leaves nothing to do, so neither is kept.
        ieee80211_resmgr_clear_event(resmgr, nullptr);
        return 0;
    }
    if (resmgr->rm_deferred_id == 0) {
        resmgr->rm_deferred = *record;
        resmgr->rm_deferred.node = record->node ? ieee80211_node_addref(record->node) : nullptr;
        resmgr->rm_deferred_id = event;
    } else {
        RESMGR_DPRINTF(resmgr, "%s: slot holds %s, %s dropped\n", __func__,
                       ieee80211_resmgr_event_names[resmgr->rm_deferred_id], ieee80211_resmgr_event_names[event]);
    }
    return 1;
}

// Releases the slot's node reference before wiping the slot, as the pointer is lost afterwards. A
// null priv selects the slot shared by events without a vap.
void ieee80211_resmgr_clear_event(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_vap_priv* priv)
{
    struct ieee80211_resmgr_event* slot = priv ? &priv->rv_deferred : &resmgr->rm_deferred;
    ieee80211_node_unref(slot->node);
    memset(slot, 0, sizeof(*slot));
    if (priv)
        priv->rv_deferred_id = 0;
    else
        resmgr->rm_deferred_id = 0;
}

// Replays at most one vap's event and the shared one per call. Other vaps' deferred events wait
// until IDLE or BSSCHAN is entered again. The vap's event is posted first, so a deferred start
// goes ahead of a deferred off-channel request.
void ieee80211_resmgr_process_deferred_events(struct ieee80211_resmgr* resmgr)
{
    wlan_if_t vap = ieee80211_resmgr_find_deferred(resmgr);
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (priv) {
        uint16_t id = priv->rv_deferred_id;
        if (id == IEEE80211_RESMGR_EVENT_VAP_START_REQUEST || id == IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST) {
            // Posting puts a new node reference into the record it is given. A copy is used so
            // that the slot's own pointer survives and ieee80211_resmgr_clear_event releases the
            // right reference.
            struct ieee80211_resmgr_event copy = priv->rv_deferred;
            ieee80211_resmgr_sm_dispatch(resmgr, id, &copy);
        }
        ieee80211_resmgr_clear_event(resmgr, priv);
    }
    uint16_t id = resmgr->rm_deferred_id;
    if (id == IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST || id == IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST) {
        struct ieee80211_resmgr_event copy = resmgr->rm_deferred;
        ieee80211_resmgr_sm_dispatch(resmgr, id, &copy);
    }
    // The slot is emptied whether or not the event was posted, so a request is replayed once at
    // most.
    ieee80211_resmgr_clear_event(resmgr, nullptr);
}

// Leaves the shared slot empty on both paths: either the deferral cancelled an off-channel request
// and cleared the slot, or whatever the slot holds now is cleared here. Completion is sent without
// any tuning.
void ieee80211_resmgr_bsschan_request_answered(struct ieee80211_resmgr* resmgr,
                                               struct ieee80211_resmgr_event* record)
{
    /* Never kept: a deferred off-channel request is cancelled by it. */
    if (ieee80211_resmgr_defer_event(resmgr, nullptr, record, IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST) != 0)
        ieee80211_resmgr_clear_event(resmgr, nullptr);
    ieee80211_resmgr_notify(resmgr, BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
}

/* ---- scheduler events ---------------------------------------------------------------------- */

bool ieee80211_resmgr_oc_sched_event(struct ieee80211_resmgr* resmgr, uint16_t event)
{
    // Translates the machine's event ids into the scheduler's. The default case returns false so
    // that callers can report the event as not handled.
    int sched_event;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED: sched_event = OC_SCHED_EVENT_TSF_TIMER_EXPIRED; break;
    case IEEE80211_RESMGR_EVENT_TSF_TIMER_CHANGED: sched_event = OC_SCHED_EVENT_TSF_TIMER_CHANGED; break;
    case IEEE80211_RESMGR_EVENT_OC_SCHED_START_REQUEST: sched_event = OC_SCHED_EVENT_START_REQUEST; break;
    case IEEE80211_RESMGR_EVENT_OC_SCHED_STOP_REQUEST: sched_event = OC_SCHED_EVENT_STOP_REQUEST; break;
    case IEEE80211_RESMGR_EVENT_MEDIA_STREAM_STATE_CHANGE:
        sched_event = OC_SCHED_EVENT_MEDIA_STREAM_STATE_CHANGE;
        break;
    default: return false;
    }
    // Without a scheduler the event is swallowed and still counts as handled.
    if (resmgr->rm_oc_scheduler)
        ieee80211_resmgr_oc_scheduler(resmgr, sched_event);
    return true;
}

/* ---- the frame of every event function --------------------------------------------------- */

void ieee80211_resmgr_change_state(struct ieee80211_resmgr* resmgr, uint8_t state)
{
    ieee80211_sm_change_state(resmgr->rm_sm, state);
}

// Gives every handler a record it can read without checks and makes sure the node reference taken
// at posting is released exactly here, whether or not the event was handled. A handler that keeps
// the record must copy it and take its own reference, as ieee80211_resmgr_defer_event does.
int ieee80211_resmgr_run_state_event(void* context, uint16_t event, uint16_t length, void* data,
                                     ieee80211_resmgr_state_handler handler)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    struct ieee80211_resmgr_event empty;
    struct ieee80211_resmgr_event* record = (struct ieee80211_resmgr_event*)data;
    // An event with no data or with too little gets a zeroed record, so the vap, node and data
    // that a handler sees are null.
    if (!record || length < sizeof(*record)) {
        memset(&empty, 0, sizeof(empty));
        record = &empty;
    }
    bool handled = handler(resmgr, event, record);
    ieee80211_node_unref(record->node);
    // The data buffer outlives this function, so the pointer is cleared to keep the released
    // reference from being used again.
    record->node = nullptr;
    return handled ? 1 : 0;
}

/* The record's vap when it has a record, else null. */
static wlan_if_t vap_with_priv(struct ieee80211_resmgr_event* record)
{
    return ieee80211_resmgr_priv_of(record->vap) ? record->vap : nullptr;
}

/* ---- IDLE ----------------------------------------------------------------------------------- */

static void ieee80211_resmgr_state_idle_entry(void* context)
{
    // Requests that other states put aside are posted again now that no vap runs.
    ieee80211_resmgr_process_deferred_events((struct ieee80211_resmgr*)context);
}

// No vap runs in this state, so a start needs no admission check and an off-channel request needs
// no pausing: both are served at once. Off-channel visits happen without leaving IDLE, with
// rm_pending_chan remembering the way back.
static bool idle_event(struct ieee80211_resmgr* resmgr, uint16_t event, struct ieee80211_resmgr_event* record)
{
    wlan_dev_t ic = resmgr->rm_ic;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST: {
        wlan_if_t vap = vap_with_priv(record);
        if (!vap)
            return false;
        resmgr->rm_cur_op.type = OC_SCHED_OP_VAP;
        resmgr->rm_cur_op.vap = vap;
        // A set rm_pending_chan means that the radio may be away for an off-channel request, which
        // the start now overrides, so its requester is told.
        if (resmgr->rm_pending_chan)
            ieee80211_resmgr_notify(resmgr, OFFCHAN_ABORTED, 0, nullptr);
        struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
        // The entry of VAPSTARTING finds its vap by this state and tunes to rv_bsschan, so both
        // are set before the change.
        priv->rv_state = VAP_STARTING;
        priv->rv_bsschan = (struct ieee80211_chan*)record->data;
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_VAPSTARTING);
        return true;
    }
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        // In IDLE this field holds the channel to return to, whereas bsschan_event stores the
        // foreign channel in it.
        resmgr->rm_pending_chan = ic->ic_curchan;
        ieee80211_resmgr_switch_to_offchan(resmgr, (struct ieee80211_chan*)record->data);
        return true;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        // Null means the radio is not away. The requester gets its completion in either case.
        if (resmgr->rm_pending_chan) {
            ieee80211_resmgr_tune(resmgr, resmgr->rm_pending_chan);
            resmgr->rm_pending_chan = nullptr;
        }
        ieee80211_resmgr_notify(resmgr, BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
        return true;
    default:
        return ieee80211_resmgr_oc_sched_event(resmgr, event);
    }
}

static int ieee80211_resmgr_state_idle_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return ieee80211_resmgr_run_state_event(context, event, length, data, idle_event);
}

/* ---- VAPPRESTART ------------------------------------------------------------------------------ */

static void ieee80211_resmgr_state_vapprestart_entry(void* context)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    uint8_t setting = resmgr->rm_ic->ic_go_prefer_single;
    // With 3 the access points are told the new channel and the machine can go on at CSA_COMPLETE.
    // With other settings the active vaps are told to pause and their VAP_PAUSE_COMPLETE events
    // move it on.
    if (setting == 3)
        ieee80211_resmgr_pass_announce_channel(resmgr);
    else
        ieee80211_resmgr_pass_pause_notify(resmgr, setting == 2 ? 2 : 1);
}

bool ieee80211_resmgr_defer_for_vap(struct ieee80211_resmgr* resmgr, uint16_t event,
                                    struct ieee80211_resmgr_event* record)
{
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(record->vap);
    if (!priv)
        return false;
    // The result is true even if the vap's slot was full and the event was dropped; false means
    // only that there was no record to defer into.
    ieee80211_resmgr_defer_event(resmgr, priv, record, event);
    return true;
}

// Waits for the running vaps to make room, then moves to VAPSTARTING. If the starting vap
// disappears meanwhile, the same events lead back to BSSCHAN or IDLE.
static bool vapprestart_event(struct ieee80211_resmgr* resmgr, uint16_t event, struct ieee80211_resmgr_event* record)
{
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(record->vap);
    struct ieee80211_resmgr_vap_summary s;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        return ieee80211_resmgr_defer_for_vap(resmgr, event, record);
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        ieee80211_resmgr_defer_event(resmgr, nullptr, record, event);
        return true;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        ieee80211_resmgr_bsschan_request_answered(resmgr, record);
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        if (!priv)
            return false;
        priv->rv_state = VAP_STOPPED;
        // With no starter left: none running goes to IDLE, all paused resumes them, and some still
        // active sets the pending flag. For example, a station stops while one access point is
        // paused and one active: starting 0, running 2, active 1, so the resume waits for the
        // second pause. With a starter left and no active vap, the stop was the last thing awaited
        // and the start goes ahead.
        ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
        if (s.starting == 0 && s.running == 0)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_IDLE);
        else if (s.starting == 0 && s.active == 0)
            ieee80211_resmgr_pass_resume_bss(resmgr, priv->rv_bsschan);
        else if (s.starting == 0)
            ieee80211_resmgr_flag_set(resmgr, IEEE80211_RESMGR_F_BSSCHAN_PENDING);
        else if (s.active == 0)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_VAPSTARTING);
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE:
        if (!priv)
            return false;
        priv->rv_state = VAP_PAUSED;
        ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
        // The radio may be retuned only when no vap is using it, so earlier pause completions just
        // update the record.
        if (s.active == 0 && s.switching == 0) {
            if (!(ieee80211_resmgr_flags(resmgr) & IEEE80211_RESMGR_F_BSSCHAN_PENDING)) {
                ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_VAPSTARTING);
            } else {
                // The start was abandoned while vaps were still pausing, so they are resumed
                // instead. The flag is then cleared, or the next start would be turned back as
                // well.
                ieee80211_resmgr_pass_resume_bss(resmgr, priv->rv_bsschan);
                ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_BSSCHAN_PENDING);
            }
        }
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        if (!priv)
            return false;
        priv->rv_state = VAP_ACTIVE;
        // Reached after an abandoned start. The count covers this vap's channel, and the last vap
        // to resume there brings the machine back to BSSCHAN.
        ieee80211_resmgr_count_vaps(resmgr, priv->rv_bsschan, &s);
        if (s.paused == 0)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
        return true;
    case IEEE80211_RESMGR_EVENT_CSA_COMPLETE:
        if (!priv)
            return false;
        priv->rv_state = VAP_ACTIVE;
        ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
        // In this path the vaps stay active and are not paused. The start proceeds once no vap is
        // still switching.
        if (s.switching == 0)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_VAPSTARTING);
        return true;
    default:
        return ieee80211_resmgr_oc_sched_event(resmgr, event);
    }
}

static int ieee80211_resmgr_state_vapprestart_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return ieee80211_resmgr_run_state_event(context, event, length, data, vapprestart_event);
}

/* ---- VAPSTARTING ------------------------------------------------------------------------------- */

/* The radio goes to the starting vap's channel. */
static void tune_for_start(struct ieee80211_resmgr* resmgr, wlan_if_t vap, struct ieee80211_chan* chan)
{
    wlan_dev_t ic = resmgr->rm_ic;
    // Tuning comes first: ic_curmode is read after it, so protection is set for the mode in force
    // on the new channel.
    ieee80211_resmgr_tune(resmgr, chan);
    ieee80211_reset_protection_for_mode(ic, ic->ic_curmode, vap->iv_opmode);
    ieee80211_wme_init_params(vap);
}

static void ieee80211_resmgr_state_vapstarting_entry(void* context)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    wlan_dev_t ic = resmgr->rm_ic;
    struct ieee80211_resmgr_vap_summary s;
    ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
    // The first starting vap is the one served. Other start requests are deferred while this state
    // is active, and so stay stopped.
    wlan_if_t vap = ieee80211_resmgr_find_vap(resmgr, VAP_STARTING);
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (priv && ieee80211_chan_is_real(priv->rv_bsschan)) {
        struct ieee80211_chan* chan = priv->rv_bsschan;
        vap->iv_bsschan = chan;
        // With no active vap the radio is set up afresh even on the same frequency. With active
        // vaps it is retuned for another frequency or for more width: HT20 to HT40 on 2437 MHz
        // retunes, HT40 to HT20 does not, so running vaps keep their width.
        if (s.active == 0 || !ieee80211_resmgr_chan_same_freq(ic->ic_curchan, chan))
            tune_for_start(resmgr, vap, chan);
        else if (ieee80211_resmgr_chan_is_wider(chan, ic->ic_curchan))
            tune_for_start(resmgr, vap, chan);   /* the radio's channel is widened */
    }
    // Tells the vap to go on with its start. The machine then stays here until VAP_UP or
    // VAP_STOPPED arrives.
    ieee80211_resmgr_notify_vap_start_complete(resmgr, vap, 0);
}

// Waits for the starting vap to come up or give up, then brings back the vaps that were paused for
// it. Requests for other work are deferred until BSSCHAN or IDLE replays them.
static bool vapstarting_event(struct ieee80211_resmgr* resmgr, uint16_t event, struct ieee80211_resmgr_event* record)
{
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(record->vap);
    struct ieee80211_resmgr_vap_summary s;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!priv)
            return false;
        // A repeated request from the vap being started enters the state again for it; a request
        // from another vap waits in that vap's slot.
        if (priv->rv_state == VAP_STARTING)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_VAPSTARTING);
        else
            ieee80211_resmgr_defer_event(resmgr, priv, record, event);
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_UP: {
        if (!priv)
            return false;
        // Set before the beacon interval pass, which looks only at running vaps and must include
        // this one.
        priv->rv_state = VAP_ACTIVE;
        ieee80211_resmgr_pass_refresh_beacon_interval(resmgr);
        // The way back matches the way out: setting 3 sent no pause notice, so those vaps are
        // unpaused directly, while the others get a BSS resume. If any was paused on this channel,
        // VAP_RESUME_COMPLETE ends the state instead of this event.
        bool resumed = resmgr->rm_ic->ic_go_prefer_single == 3
                           ? ieee80211_resmgr_pass_unpause(resmgr, priv->rv_bsschan)
                           : ieee80211_resmgr_pass_resume_bss(resmgr, priv->rv_bsschan);
        if (!resumed)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
        return true;
    }
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        if (!priv)
            return false;
        priv->rv_state = VAP_STOPPED;
        ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
        // While another vap is still starting, a stop changes nothing but the record. Otherwise
        // the start is over: no running vap leads to IDLE, paused vaps on this channel are resumed
        // and awaited, and with none to resume BSSCHAN follows directly.
        if (s.starting == 0) {
            if (s.running == 0)
                ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_IDLE);
            else if (!ieee80211_resmgr_pass_resume_bss(resmgr, priv->rv_bsschan))
                ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
        }
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        if (!priv)
            return false;
        priv->rv_state = VAP_ACTIVE;
        // The wait ends with the last paused vap on this channel; vaps paused on other frequencies
        // do not hold it up.
        ieee80211_resmgr_count_vaps(resmgr, priv->rv_bsschan, &s);
        if (s.paused == 0)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
        return true;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        ieee80211_resmgr_defer_event(resmgr, nullptr, record, event);
        return true;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        return ieee80211_resmgr_defer_for_vap(resmgr, event, record);
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        ieee80211_resmgr_bsschan_request_answered(resmgr, record);
        return true;
    default:
        return ieee80211_resmgr_oc_sched_event(resmgr, event);
    }
}

static int ieee80211_resmgr_state_vapstarting_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return ieee80211_resmgr_run_state_event(context, event, length, data, vapstarting_event);
}

/* ---- BSSCHAN ------------------------------------------------------------------------------------ */

static void ieee80211_resmgr_state_bsschan_entry(void* context)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    ieee80211_rm_send_noa_for_active_go(resmgr, 0);
    // Events deferred during a start or a switch are posted again here, so a deferred off-channel
    // request is served as soon as the vaps are back.
    ieee80211_resmgr_process_deferred_events(resmgr);
}

// The steady state with vaps on their channel. It is the starting point for the longer jobs: a
// start, an off-channel visit and a channel switch each leave from here and return here.
static bool bsschan_event(struct ieee80211_resmgr* resmgr, uint16_t event, struct ieee80211_resmgr_event* record)
{
    // The scheduler sees each event first. What it takes is finished, and the frame still releases
    // the record's node reference.
    if (ieee80211_resmgr_off_chan_scheduler_bsschan_event_handler(resmgr, event, record))
        return true;

    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(record->vap);
    struct ieee80211_resmgr_vap_summary s;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!priv)
            return false;
        // A refused vap has already been answered, so the event counts as handled either way.
        // Admission leaves the vap stopped, which is why the state is set again before the channel
        // is chosen.
        if (ieee80211_resmgr_handle_vap_start_request(resmgr, record->vap)) {
            priv->rv_state = VAP_STARTING;
            priv->rv_bsschan = (struct ieee80211_chan*)record->data;
            ieee80211_resmgr_choose_start_channel(resmgr, record->vap, true);
        }
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        if (!priv)
            return false;
        priv->rv_state = VAP_STOPPED;
        ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
        if (s.running == 0)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_IDLE);
        return true;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST: {
        // The wait is raised to the radio's minimum, and 0 means no limit. With a minimum of 50
        // ms, a wait of 20 becomes 50, a wait of 200 stays 200, and 0 selects the unlimited
        // marker.
        uint32_t minimum = resmgr->rm_ic->canpause_timeout;
        resmgr->rm_pending_chan = (struct ieee80211_chan*)record->data;
        if (record->wait == 0)
            resmgr->rm_canpause_budget = IEEE80211_RESMGR_BUDGET_UNLIMITED;
        else
            resmgr->rm_canpause_budget = record->wait > minimum ? record->wait : minimum;
        // The channel, the budget and the estimate are all stored before the state change, since
        // the record is not passed on to CANPAUSE.
        resmgr->rm_offchan_estimate = record->estimate;
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_CANPAUSE);
        return true;
    }
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        // The radio is on the BSS channel already, so the request needs just its answer.
        ieee80211_resmgr_notify(resmgr, BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
        return true;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        if (!priv)
            return false;
        ieee80211_resmgr_chanswitch(resmgr, record->vap, (struct ieee80211_chan*)record->data, false);
        return true;
    default:
        return false;
    }
}

static int ieee80211_resmgr_state_bsschan_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return ieee80211_resmgr_run_state_event(context, event, length, data, bsschan_event);
}

/* ---- CHANSWITCH ---------------------------------------------------------------------------------- */

static void ieee80211_resmgr_state_chanswitch_entry(void* context)
{
    /* The switching vap is not active and is not told. */
    ieee80211_resmgr_pass_pause_notify((struct ieee80211_resmgr*)context, 0);
}

// Runs a switch in three steps: the active vaps pause, the last pause retunes the radio and
// resumes them, and the last resume reports completion for the switching vap and returns to
// BSSCHAN. A vap that stops on the way can take the place of the event being waited for.
static bool chanswitch_event(struct ieee80211_resmgr* resmgr, uint16_t event, struct ieee80211_resmgr_event* record)
{
    wlan_dev_t ic = resmgr->rm_ic;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(record->vap);
    struct ieee80211_resmgr_vap_summary s;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE: {
        if (!priv)
            return false;
        priv->rv_state = VAP_PAUSED;
        ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
        // The switching vap is not counted as active, so 0 means that every other vap has left the
        // air.
        if (s.active == 0) {
            wlan_if_t w = ieee80211_resmgr_find_vap(resmgr, VAP_SWITCHING);
            // If the switching vap has gone in the meantime, the radio goes to the channel of the
            // vap that paused last, so that the paused vaps can still be resumed.
            struct ieee80211_chan* c = w ? ieee80211_resmgr_priv_of(w)->rv_bsschan : priv->rv_bsschan;
            ieee80211_ic_set_current_channel(ic, c);
            ieee80211_resmgr_pass_resume_bss(resmgr, ic->ic_curchan);
        }
        return true;
    }
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE: {
        if (!priv)
            return false;
        priv->rv_state = VAP_ACTIVE;
        ieee80211_resmgr_count_vaps(resmgr, priv->rv_bsschan, &s);
        wlan_if_t w = ieee80211_resmgr_find_vap(resmgr, VAP_SWITCHING);
        // With a switching vap and two paused access points, the first resume leaves paused at 1
        // and the second brings it to 0. Completion is then reported for the switching vap, not
        // for the one that resumed last.
        if (s.paused == 0 && w) {
            ieee80211_resmgr_priv_of(w)->rv_state = VAP_ACTIVE;
            ieee80211_resmgr_notify(resmgr, CHAN_SWITCH_COMPLETE, 0, w);
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
        }
        return true;
    }
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED: {
        if (!priv)
            return false;
        priv->rv_state = VAP_STOPPED;
        wlan_if_t w = ieee80211_resmgr_find_vap(resmgr, VAP_SWITCHING);
        // Nobody is switching any more. If no vap on the stopped one's channel is active, either
        // none is paused and the machine goes to IDLE, or the paused ones are let go on the
        // radio's current channel. If one is still active, its pause completion is awaited.
        if (!w) {
            ieee80211_resmgr_count_vaps(resmgr, priv->rv_bsschan, &s);
            if (s.active == 0) {
                if (s.paused == 0)
                    ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_IDLE);
                else
                    ieee80211_resmgr_pass_unpause(resmgr, ic->ic_curchan);
            }
            return true;
        }
        struct ieee80211_resmgr_vap_priv* wp = ieee80211_resmgr_priv_of(w);
        ieee80211_resmgr_count_vaps(resmgr, wp->rv_bsschan, &s);
        // The vap that stopped may have been the last one the switch was waiting for, so the radio
        // is tuned from here just as the last pause completion would do.
        if (s.active == 0) {
            int status = ieee80211_ic_set_current_channel(ic, wp->rv_bsschan);
            wp->rv_state = VAP_ACTIVE;
            if (status == 0 && s.paused > 0) {
                ieee80211_resmgr_pass_resume_bss(resmgr, ic->ic_curchan);
            } else {
                // With nobody to resume, or when tuning failed, completion is reported at once and
                // carries the tuning status.
                ieee80211_resmgr_notify(resmgr, CHAN_SWITCH_COMPLETE, status, w);
                ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
            }
        }
        return true;
    }
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!priv)
            return false;
        // Admission is checked right away so that an impossible start is refused without delay. An
        // admitted vap stays stopped while its request waits, and admission runs again when
        // BSSCHAN replays it.
        if (ieee80211_resmgr_handle_vap_start_request(resmgr, record->vap))
            ieee80211_resmgr_defer_event(resmgr, priv, record, event);
        return true;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        ieee80211_resmgr_defer_event(resmgr, nullptr, record, event);
        return true;
    default:
        return false;
    }
}

static int ieee80211_resmgr_state_chanswitch_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return ieee80211_resmgr_run_state_event(context, event, length, data, chanswitch_event);
}

/* ---- tables ----------------------------------------------------------------------------------------- */

#define RESMGR_STATE(id, name, entry, exit, event) \
    {(id), IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, (name), (entry), (exit), (event)}

// Rows stand in the order of the state ids, 0 to 9, and no state has a parent. The length comes
// from the enum, so a state added there without a row here would leave a zero-filled entry with no
// handlers.
const ieee80211_sm_state_desc ieee80211_resmgr_states[IEEE80211_RESMGR_STATE_COUNT] = {
    RESMGR_STATE(IEEE80211_RESMGR_STATE_IDLE, "IDLE", ieee80211_resmgr_state_idle_entry, nullptr,
                 ieee80211_resmgr_state_idle_event),
    RESMGR_STATE(IEEE80211_RESMGR_STATE_VAPPRESTART, "VAPPRESTART", ieee80211_resmgr_state_vapprestart_entry, nullptr,
                 ieee80211_resmgr_state_vapprestart_event),
    RESMGR_STATE(IEEE80211_RESMGR_STATE_VAPSTARTING, "VAPSTARTING", ieee80211_resmgr_state_vapstarting_entry, nullptr,
                 ieee80211_resmgr_state_vapstarting_event),
    RESMGR_STATE(IEEE80211_RESMGR_STATE_BSSCHAN, "BSSCHAN", ieee80211_resmgr_state_bsschan_entry, nullptr,
                 ieee80211_resmgr_state_bsschan_event),
    RESMGR_STATE(IEEE80211_RESMGR_STATE_CANPAUSE, "CANPAUSE", ieee80211_resmgr_state_canpause_entry, nullptr,
                 ieee80211_resmgr_state_canpause_event),
    RESMGR_STATE(IEEE80211_RESMGR_STATE_PAUSING, "PAUSING", ieee80211_resmgr_state_pausing_entry,
                 ieee80211_resmgr_state_pausing_exit, ieee80211_resmgr_state_pausing_event),
    RESMGR_STATE(IEEE80211_RESMGR_STATE_OFFCHAN, "OFFCHAN", ieee80211_resmgr_state_offchan_entry, nullptr,
                 ieee80211_resmgr_state_offchan_event),
    RESMGR_STATE(IEEE80211_RESMGR_STATE_RESUMING, "RESUMING", ieee80211_resmgr_state_resuming_entry, nullptr,
                 ieee80211_resmgr_state_resuming_event),
    RESMGR_STATE(IEEE80211_RESMGR_STATE_CHANSWITCH, "CHANSWITCH", ieee80211_resmgr_state_chanswitch_entry, nullptr,
                 ieee80211_resmgr_state_chanswitch_event),
    RESMGR_STATE(IEEE80211_RESMGR_STATE_OC_CHANSWITCH, "OC_CHANSWITCH", ieee80211_resmgr_state_oc_chanswitch_entry,
                 ieee80211_resmgr_state_oc_chanswitch_exit, ieee80211_resmgr_state_oc_chanswitch_event),
};

// Indexed directly by event id when a dropped event is logged, so the order must follow the enum:
// entry 9 is VAP_CANPAUSE_TIMER. An id added without a name would leave a null pointer at the end
// of the table.
const char* const ieee80211_resmgr_event_names[IEEE80211_RESMGR_EVENT_COUNT] = {
    "NONE",
    "VAP_START_REQUEST",
    "VAP_UP",
    "VAP_STOPPED",
    "VAP_PAUSE_COMPLETE",
    "VAP_PAUSE_FAIL",
    "VAP_RESUME_COMPLETE",
    "OFFCHAN_REQUEST",
    "BSSCHAN_REQUEST",
    "VAP_CANPAUSE_TIMER",
    "CHAN_SWITCH_REQUEST",
    "CSA_COMPLETE",
    "SCHED_BSS_REQUEST",
    "TSF_TIMER_EXPIRED",
    "TSF_TIMER_CHANGED",
    "OC_SCHED_START_REQUEST",
    "OC_SCHED_STOP_REQUEST",
    "OC_SCHED_SWITCH_CHANNEL",
    "MEDIA_STREAM_STATE_CHANGE",
    "VAP_AUTH_COMPLETE",
};
