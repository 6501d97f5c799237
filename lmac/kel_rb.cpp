// The rb detector: on chips that do not decide RIFS reception themselves,
// RIFS reception goes on while a peer's QoS data keeps arriving with every
// other sequence number missing, and off again after a quiet time. Three
// state routines driven by four events and one one-shot timer. Frames come
// from the receive DPC, the timeout from the timer's DPC and restarts from
// the receive start and configuration at PASSIVE, on any processor: each
// event runs under the detector's spin lock (the timer's cancel does not
// wait for its routine, so the lock is held across it). Also the
// active-GPIO pass-throughs.
#include "lmac/kel_dev_core.h"
#include "lmac/kel_features.h"
#include "lmac/kel_settings.h"

#include <cstring>

#include "platform/shared_field.h"

namespace {

constexpr uint32_t kEventRestart = 1;
constexpr uint32_t kEventFrame = 2;
constexpr uint32_t kEventDetected = 3;
constexpr uint32_t kEventTimeout = 4;
constexpr uint16_t kSeqSpace = 4096;

void post(kel_rb* rb, uint32_t event)
{
    KEL_SHARED_ACCESS(rb->state);
    if (rb->state)
        rb->state(rb, event);
}

void post_locked(kel_rb* rb, uint32_t event)
{
    kdl_os_spin_lock(&rb->lock);
    post(rb, event);
    os_spin_unlock(&rb->lock);
}

void enter(kel_rb* rb, kel_rb_state_fn next, uint32_t event)
{
    KEL_SHARED_ACCESS(rb->state);
    rb->state = next;
    next(rb, event);
}

// RIFS reception on or off, counted; the caller holds the lock.
void switch_rifs(kel_dev* sc, uint32_t on)
{
    if (!sc->rb_enabled)
        return;
    sc->sc_hal->kh_set_11n_rx_rifs(sc->sc_hal, on != 0);
    KEL_SHARED_ACCESS(sc->sc_stats.rx_rifs_on_count);
    if (on)
        sc->sc_stats.rx_rifs_on_count++;
    else
        sc->sc_stats.rx_rifs_off_count++;
}

uint16_t seq_of(const uint8_t* h) { return (uint16_t)((uint16_t)(h[22] | h[23] << 8) >> 4); }

uint16_t gap(uint16_t to, uint16_t from) { return (uint16_t)((to + kSeqSpace - from) % kSeqSpace); }

void shift(kel_rb* rb, uint16_t seq)
{
    rb->prev_seq = rb->last_seq;
    rb->last_seq = seq;
}

void unhandled(kel_rb* rb, const char* fn, uint32_t event)
{
    kel_debug_print(rb->sc, KEL_DBG_XMIT, "%s(): Unhandled event %d\n", fn, (int)event);
}

void rearm(kel_rb* rb)
{
    kel_internal_timer_cancel(&rb->timer);
    kel_internal_timer_set_period(&rb->timer, rb->sc->rb_timeout);
    kel_internal_timer_start(&rb->timer);
}

}  // namespace

int kel_rb_timer(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    post_locked((kel_rb*)arg, kEventTimeout);
    return 1;
}

void kel_rb_starting(kel_rb* rb, uint32_t event)
{
    switch (event) {
    case kEventRestart:
        kel_internal_timer_cancel(&rb->timer);
        [[fallthrough]];
    case kEventTimeout:
        rb->count = 0;
        rb->prev_seq = rb->last_seq = 0;
        return;
    case kEventFrame: {
        const uint16_t seq = seq_of(rb->frame);
        if (rb->last_seq == 0) {
            rb->prev_seq = 0;
            rb->last_seq = seq;
            return;
        }
        if (rb->prev_seq != 0)
            kel_debug_print(rb->sc, KEL_DBG_XMIT, "%s: unexpected seq %d\n", __func__, (int)rb->prev_seq);
        shift(rb, seq);
        rb->state = kel_rb_detecting;
        return;
    }
    default:
        unhandled(rb, __func__, event);
    }
}

void kel_rb_detecting(kel_rb* rb, uint32_t event)
{
    switch (event) {
    case kEventRestart:
        enter(rb, kel_rb_starting, kEventRestart);
        return;
    case kEventFrame: {
        const uint16_t seq = seq_of(rb->frame);
        const uint16_t d1 = gap(seq, rb->last_seq), d0 = gap(rb->last_seq, rb->prev_seq);
        if ((d1 == 1 && d0 == 1) || d1 > 2 || d0 > 2) {
            enter(rb, kel_rb_starting, kEventRestart);
            return;
        }
        shift(rb, seq);
        KEL_SHARED_ACCESS(rb->count);
        if (d1 == 2 && d0 == 2 && ++rb->count >= rb->sc->rb_threshold)
            enter(rb, kel_rb_inrb, kEventDetected);
        return;
    }
    default:
        unhandled(rb, __func__, event);
    }
}

void kel_rb_inrb(kel_rb* rb, uint32_t event)
{
    switch (event) {
    case kEventRestart:
        // RIFS reception keeps its setting until the next switch.
        enter(rb, kel_rb_starting, kEventRestart);
        return;
    case kEventFrame:
        shift(rb, seq_of(rb->frame));
        rearm(rb);
        return;
    case kEventDetected:
        switch_rifs(rb->sc, 1);
        rearm(rb);
        return;
    case kEventTimeout:
        switch_rifs(rb->sc, 0);
        enter(rb, kel_rb_starting, kEventTimeout);
        return;
    default:
        unhandled(rb, __func__, event);
    }
}

void kel_rb_attach(kel_dev* sc)
{
    kel_rb* rb = &sc->sc_rb;
    rb->sc = sc;
    std::memset(&rb->timer, 0, sizeof rb->timer);
    kdl_os_spin_lock_init(&rb->lock);
    kel_internal_timer_init(sc->sc_osdev, &rb->timer, sc->rb_timeout, kel_rb_timer, rb);
    enter(rb, kel_rb_starting, kEventRestart);
}

void kel_rb_set_callback(kel_rb* rb, const uint8_t* hdr)
{
    kdl_os_spin_lock(&rb->lock);
    rb->frame = hdr;
    post(rb, kEventFrame);
    rb->frame = nullptr;
    os_spin_unlock(&rb->lock);
}

void kel_rb_rx_event(kel_dev* sc)
{
    if (sc->rb_enabled && sc->rb_mode == KEL_RB_MODE_AUTO)
        post_locked(&sc->sc_rb, kEventRestart);
}

void kel_rb_hal_rx(kel_dev* sc, uint32_t on)
{
    if (!sc->rb_enabled)
        return;
    kdl_os_spin_lock(&sc->sc_rb.lock);
    switch_rifs(sc, on);
    os_spin_unlock(&sc->sc_rb.lock);
}

uint32_t kel_get_bt_active_gpio_op(kel_dev* sc, uint32_t arg)
{
    return sc->sc_hal->kh_get_bt_active_gpio(sc->sc_hal, 0, arg, 0);
}

// The family that drives the WLAN-active pin takes the value to drive;
// the one that answers with the argument finds it last.
uint32_t kel_get_wlan_active_gpio_op(kel_dev* sc, uint32_t arg, uint32_t value)
{
    return sc->sc_hal->kh_get_wlan_active_gpio(sc->sc_hal, 0, value, arg);
}
