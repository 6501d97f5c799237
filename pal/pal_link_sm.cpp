// The physical-link state machine: one handler per major state, from the
// HCI create or accept through channel choice, the BSS and the peer's
// 802.11 connection, the security handshake and the connected state, to
// disconnection and teardown. Everything runs on the PAL worker, one
// message at a time; the timers only post reports.
#include "pal/pal_link_sm.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_print.h"
#include "kdl/os/win_nwf/pal_host_services.h"
#include "pal/pal_amp_assoc.h"
#include "pal/pal_data.h"
#include "pal/pal_eapol.h"
#include "pal/pal_events.h"
#include "pal/pal_handshake.h"
#include "pal/pal_hci.h"
#include "pal/pal_links.h"
#include "pal/pal_timer.h"

namespace {

constexpr uint16_t kResetPalOpcode = 0x0C03;
constexpr uint8_t kSupervisionRequest = 4;
constexpr uint8_t kSupervisionMissesAllowed = 4;

// A slot missing from the table counts as a refusal.
#define PAL_OP(context, slot, ...) (!(context)->ops || !(context)->ops->slot || (context)->ops->slot(__VA_ARGS__))

// Accept timeout in 0.625 ms slots, counted in whole 10-slot steps of 6 ms.
uint32_t accept_timeout_ms(PAL_CONTEXT* c) { return (uint32_t)(c->amp_info.conn_accept_timeout / 10) * 6; }

void pal_link_timer_cb(void* argument)
{
    auto* link = (PAL_PHYS_LINK*)argument;
    if (link->major == PAL_MAJOR_STARTING)
        return;
    link->reason = link->initiator ? PAL_REASON_TIMEOUT : PAL_REASON_ACCEPT_TIMEOUT;
    pal_post_link_report(link, PAL_EV_LINK_TIMER);
}

void pal_supervision_timer_cb(void* argument)
{
    auto* link = (PAL_PHYS_LINK*)argument;
    if (!link->in_use)
        return;
    pal_send_link_supervision(link, kSupervisionRequest);
    pal_post_link_report(link, pal_supervision_misses(link) < kSupervisionMissesAllowed ? PAL_EV_SUPERVISION_OK
                                                                                     : PAL_EV_SUPERVISION_LOST);
}

// Stops the AMP port's BSS and goes back to the normal RTS rule: 0, 1 when
// the port refused, 2 for the local link (never stops the BSS).
uint8_t pal_stop_bss(PAL_PHYS_LINK* link)
{
    PAL_CONTEXT* c = link->context;
    uint8_t result = 2;
    if (link->handle != 0)
        result = PAL_OP(c, stop_bss, c) ? 1 : 0;
    if (c->ops && c->ops->set_link_param)
        c->ops->set_link_param(c, 0);
    return result;
}

// The host's disconnection and the peer's loss, alike once the BSS runs
// (majors 2 to 4). Whether the event was one of them.
bool host_or_peer_end(PAL_PHYS_LINK* link, uint16_t event)
{
    if (event == PAL_LINK_EV_DISCONNECT) {
        link->flags |= PAL_LINK_DISCONNECT;
        pal_link_start_disconnect(link, PAL_REASON_HOST);
        return true;
    }
    if (event == PAL_LINK_EV_PEER_LOST) {
        link->flags |= PAL_LINK_DISCONNECT;
        pal_link_fail(link, PAL_REASON_HOST);
        return true;
    }
    return false;
}

uint32_t pal_link_state_connecting(PAL_PHYS_LINK* link, uint16_t event);

// Another link past its fresh slot: a reset waits for it too.
bool other_link_ending(const PAL_PHYS_LINK* link)
{
    for (const PAL_PHYS_LINK& l : link->context->links)
        if (&l != link && l.in_use && (l.major != PAL_MAJOR_STARTING || l.minor != PAL_MINOR_FRESH))
            return true;
    return false;
}

// The remote AMP_ASSOC is in: a channel, the accept timer, then the BSS
// (started here, or already there for another link).
uint32_t choose_and_start(PAL_PHYS_LINK* link)
{
    PAL_CONTEXT* c = link->context;
    PAL_CHANNEL_SCRATCH scratch;
    std::memset(&scratch, 0, sizeof scratch);
    if (pal_select_channel(&scratch, c->amp_info.local_link, link) == 0) {
        pal_link_teardown(link, PAL_REASON_NO_CHANNEL);
        return 0;
    }
    pal_start_link_timer(accept_timeout_ms(c), link);
    if (pal_busy_link_count(c, link->handle) != 0)
        return pal_link_state_connecting(link, PAL_LINK_EV_BSS_STARTED);
    link->major = PAL_MAJOR_CONNECTING;
    link->minor = PAL_MINOR_BSS_STARTING;
    if (PAL_OP(c, stub12, c, link)) {
        pal_link_teardown(link, PAL_REASON_NO_CHANNEL);
        return 0;
    }
    if (PAL_OP(c, start_bss, c, link))
        pal_link_teardown(link, PAL_REASON_BSS_FAILED);
    return 0;
}

uint32_t pal_link_state_starting(PAL_PHYS_LINK* link, uint16_t event)
{
    PAL_CONTEXT* c = link->context;
    switch (event) {
    case PAL_LINK_EV_CREATE:
        link->flags |= PAL_LINK_COMPLETE_OWED;
        link->minor = PAL_MINOR_WAIT_ASSOC;
        if (c->ops && c->ops->get_local_assoc_data)
            c->ops->get_local_assoc_data(c);
        return 0;
    case PAL_LINK_EV_ACCEPT:
        link->flags |= PAL_LINK_COMPLETE_OWED;
        link->minor = PAL_MINOR_WAIT_ASSOC;
        return 0;
    case PAL_LINK_EV_REMOTE_ASSOC:
        return choose_and_start(link);
    case PAL_LINK_EV_DISCONNECT:
        link->flags |= PAL_LINK_DISCONNECT;
        pal_link_teardown(link, PAL_REASON_HOST);
        return 0;
    default:
        return 0;
    }
}

uint32_t pal_link_state_connecting(PAL_PHYS_LINK* link, uint16_t event)
{
    PAL_CONTEXT* c = link->context;
    switch (event) {
    case PAL_LINK_EV_BSS_STARTED:
        link->major = PAL_MAJOR_AUTH;
        c->link_80211 = 1;
        if (link->initiator)
            pal_send_channel_selected(c, link->handle);
        link->minor = PAL_MINOR_ADDING_PEER;
        if (PAL_OP(c, add_peer, c, link))
            pal_link_fail(link, PAL_REASON_PEER_REFUSED);
        return 0;
    case PAL_LINK_EV_BSS_FAILED:
        pal_link_teardown(link, PAL_REASON_PORT_FAILED);
        return 0;
    case PAL_LINK_EV_DISCONNECT:
        link->flags |= PAL_LINK_DISCONNECT;
        pal_link_fail(link, PAL_REASON_HOST);
        return 0;
    case PAL_LINK_EV_PEER_LOST:
        link->flags |= PAL_LINK_DISCONNECT;
        pal_link_fail(link, PAL_REASON_TIMEOUT);
        return 0;
    case PAL_LINK_EV_TIMER:
        pal_link_fail(link, PAL_REASON_TIMEOUT);
        return 0;
    default:
        return 0;
    }
}

uint32_t pal_link_state_auth(PAL_PHYS_LINK* link, uint16_t event)
{
    if (host_or_peer_end(link, event))
        return 0;
    switch (event) {
    case PAL_LINK_EV_PEER_FAILED:
        pal_link_start_disconnect(link, PAL_REASON_TIMEOUT);
        return 0;
    case PAL_LINK_EV_TIMER:
        pal_link_start_disconnect(link, PAL_REASON_ACCEPT_TIMEOUT);
        return 0;
    case PAL_LINK_EV_PEER_DONE:
        link->replay_counter = 0;
        link->major = PAL_MAJOR_4WAY;
        if (link->initiator) {
            link->minor = PAL_MINOR_WAIT_M2;
            link->replay_counter_start = link->replay_counter;
            // A message that could not be built goes again with the timer.
            pal_send_eapol(link);
            pal_start_handshake_timer(link, PAL_HANDSHAKE_MS);
        } else {
            link->minor = PAL_MINOR_WAIT_M1;
        }
        return 0;
    default:
        return 0;
    }
}

uint32_t pal_link_state_4way(PAL_PHYS_LINK* link, uint16_t event, const uint8_t* frame, uint16_t length)
{
    if (host_or_peer_end(link, event))
        return 0;
    switch (event) {
    case PAL_LINK_EV_TIMER:
        pal_link_start_disconnect(link, PAL_REASON_ACCEPT_TIMEOUT);
        return 0;
    case PAL_LINK_EV_M1:
        if (link->minor != PAL_MINOR_WAIT_M1 && link->minor != PAL_MINOR_WAIT_M3)
            return 0;
        link->minor = PAL_MINOR_WAIT_M3;
        pal_send_m2(link, frame, length);
        return 0;
    case PAL_LINK_EV_M2:
        if (link->minor != PAL_MINOR_WAIT_M2)
            return 0;
        pal_timer_cancel(link->context, &link->handshake_timer.timer);
        link->minor = PAL_MINOR_WAIT_M4;
        link->replay_counter_start = link->replay_counter;
        if (pal_send_m3(link, frame, length) != 0)
            pal_link_start_disconnect(link, PAL_REASON_AUTH_FAILED);
        else
            pal_start_handshake_timer(link, PAL_HANDSHAKE_MS);
        return 0;
    case PAL_LINK_EV_M3:
        if (link->minor != PAL_MINOR_WAIT_M3)
            return 0;
        link->minor = PAL_MINOR_M4_SENDING;
        if (pal_send_m4(link, frame, length) != 0)
            pal_link_start_disconnect(link, PAL_REASON_AUTH_FAILED);
        return 0;
    case PAL_LINK_EV_M4_SENT:
        pal_link_connected(link);
        return 0;
    case PAL_LINK_EV_M4:
        // Only a message 4 that proves the peer holds the PTK ends the
        // handshake; a forged one leaves the resends running.
        if (link->minor == PAL_MINOR_WAIT_M4 && pal_eapol_check_mic(link, frame, length) == 0)
            pal_link_connected(link);
        else
            kdl_os_print("Received unexpected M4 Frame PhyId %d \n", link->handle);
        return 0;
    case PAL_LINK_EV_RETRY_DONE:
        pal_start_handshake_timer(link, PAL_HANDSHAKE_MS);
        return 0;
    case PAL_LINK_EV_GIVE_UP:
        pal_link_start_disconnect(link, PAL_REASON_AUTH_FAILED);
        return 0;
    default:
        return 0;
    }
}

uint32_t pal_link_state_connected(PAL_PHYS_LINK* link, uint16_t event)
{
    if (host_or_peer_end(link, event))
        return 0;
    switch (event) {
    case PAL_LINK_EV_SUPERVISION_LOST:
        link->flags |= PAL_LINK_SUPERVISION_LOST;
        pal_link_start_disconnect(link, PAL_REASON_TIMEOUT);
        return 0;
    case PAL_LINK_EV_SUPERVISION_OK:
        pal_start_supervision_timer(link);
        return 0;
    default:
        return 0;
    }
}

uint32_t pal_link_state_disconnecting(PAL_PHYS_LINK* link, uint16_t event)
{
    switch (event) {
    case PAL_LINK_EV_TIMER:
        if (link->minor == PAL_MINOR_REMOVING_PEER) {
            pal_link_fail(link, link->reason);
            return 0;
        }
        // The BSS stop went unanswered: the link is gone all the same, and a
        // reset waiting for it must not wait for ever.
        link->context->link_80211 = 0;
        pal_link_teardown(link, link->reason);
        return 0;
    case PAL_LINK_EV_BSS_STOPPED:
        link->context->link_80211 = 0;
        pal_link_teardown(link, link->reason);
        return 0;
    case PAL_LINK_EV_DISCONNECT:
        link->flags |= PAL_LINK_DISCONNECT;
        link->reason = PAL_REASON_NO_CONNECTION;
        return 0;
    case PAL_LINK_EV_PEER_LOST:
        pal_link_fail(link, link->reason);
        return 0;
    default:
        return 0;
    }
}

}  // namespace

uint32_t pal_link_sm_event(PAL_PHYS_LINK* link, uint16_t event, const uint8_t* frame, uint16_t length)
{
    if (!link)
        return 2;
    pal_sm_trace(link, event);
    // A slot already freed has no context to work on.
    if (!link->in_use || !link->context)
        return 2;
    switch (link->major) {
    case PAL_MAJOR_STARTING:
        return pal_link_state_starting(link, event);
    case PAL_MAJOR_CONNECTING:
        return pal_link_state_connecting(link, event);
    case PAL_MAJOR_AUTH:
        return pal_link_state_auth(link, event);
    case PAL_MAJOR_4WAY:
        return pal_link_state_4way(link, event, frame, length);
    case PAL_MAJOR_CONNECTED:
        return pal_link_state_connected(link, event);
    case PAL_MAJOR_DISCONNECTING:
        return pal_link_state_disconnecting(link, event);
    default:
        return 0;
    }
}

/* ---- the shared steps ---------------------------------------------------------------------------- */

void pal_link_start_disconnect(PAL_PHYS_LINK* link, uint8_t reason)
{
    PAL_CONTEXT* c = link->context;
    link->major = PAL_MAJOR_DISCONNECTING;
    link->minor = PAL_MINOR_REMOVING_PEER;
    link->reason = reason;
    pal_timer_cancel(c, &link->link_timer.timer);
    pal_start_link_timer(PAL_DISCONNECT_GUARD_MS, link);
    pal_timer_cancel(c, &link->supervision_timer.timer);
    pal_timer_cancel(c, &c->flush_timer.timer);
    // Then the peer's end (event 17) or the guard (event 5).
    if (PAL_OP(c, remove_peer, c, link))
        pal_link_fail(link, reason);
}

void pal_link_fail(PAL_PHYS_LINK* link, uint8_t reason)
{
    PAL_CONTEXT* c = link->context;
    link->major = PAL_MAJOR_DISCONNECTING;
    link->reason = reason;
    // The BSS stays for the other links.
    if (pal_busy_link_count(c, link->handle) != 0) {
        pal_link_teardown(link, reason);
        return;
    }
    link->minor = PAL_MINOR_BSS_STOPPING;
    // The stop step's own result is no HCI reason: a refused stop reports
    // the BSS as failed.
    if (pal_stop_bss(link) != 0) {
        pal_link_teardown(link, PAL_REASON_BSS_FAILED);
        return;
    }
    // Then the BSS stopped (event 14) or the guard (event 5).
    pal_timer_cancel(c, &link->link_timer.timer);
    pal_start_link_timer(PAL_BSS_STOP_GUARD_MS, link);
}

void pal_link_connected(PAL_PHYS_LINK* link)
{
    PAL_CONTEXT* c = link->context;
    pal_timer_cancel(c, &link->link_timer.timer);
    pal_timer_cancel(c, &link->handshake_timer.timer);
    pal_timer_cancel(c, &c->flush_timer.timer);
    if (PAL_OP(c, set_key, c, link)) {
        pal_link_start_disconnect(link, PAL_REASON_KEY_FAILED);
        return;
    }
    link->minor = PAL_MINOR_CONNECTED;
    link->major = PAL_MAJOR_CONNECTED;
    link->flags = 0;
    pal_send_physical_link_complete(c, HCI_SUCCESS, link->handle);
    pal_start_supervision_timer(link);
    if (c->ops && c->ops->set_link_param)
        c->ops->set_link_param(c, 1);
}

void pal_link_teardown(PAL_PHYS_LINK* link, uint8_t reason)
{
    PAL_CONTEXT* c = link->context;
    link->reason = reason;
    link->major = PAL_MAJOR_STARTING;
    link->minor = PAL_MINOR_REMOVING_PEER;
    if (!c->reset_pending) {
        if (link->flags & PAL_LINK_SUPERVISION_LOST)
            pal_send_disconn_physical_link_complete(c, HCI_SUCCESS, link->handle, PAL_REASON_TIMEOUT);
        else if (link->flags & PAL_LINK_DISCONNECT)
            pal_send_disconn_physical_link_complete(c, HCI_SUCCESS, link->handle, PAL_REASON_HOST);
        if (link->flags & PAL_LINK_COMPLETE_OWED)
            pal_send_physical_link_complete(c, reason, link->handle);
    }
    // One Command Complete for the reset, once no other link is still
    // ending (the command disconnects them all in one pass).
    if (!c->link_80211 && c->reset_pending && !other_link_ending(link)) {
        const uint8_t ok = HCI_SUCCESS;
        pal_send_command_complete(c, kResetPalOpcode, &ok, 1);
        c->reset_pending = 0;
    }
    pal_timer_cancel(c, &link->link_timer.timer);
    pal_timer_cancel(c, &link->handshake_timer.timer);
    pal_timer_cancel(c, &link->supervision_timer.timer);
    pal_timer_cancel(c, &c->flush_timer.timer);
    pal_link_free(link);
}

/* ---- timers -------------------------------------------------------------------------------------- */

void pal_start_link_timer(uint32_t ms, PAL_PHYS_LINK* link)
{
    pal_timer_add(link->context, ms, pal_link_timer_cb, link, &link->link_timer.timer);
}

void pal_start_supervision_timer(PAL_PHYS_LINK* link)
{
    const uint32_t ms = (uint32_t)(link->supervision_timeout / 10) * 6 / 3;
    pal_timer_add(link->context, ms, pal_supervision_timer_cb, link, &link->supervision_timer.timer);
}

void pal_start_handshake_timer(PAL_PHYS_LINK* link, uint32_t ms)
{
    pal_timer_add(link->context, ms, pal_handshake_timer_cb, link, &link->handshake_timer.timer);
}

void pal_post_link_report(PAL_PHYS_LINK* link, uint8_t code)
{
    PAL_80211_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.bytes[PAL_EV_CODE] = code;
    if (link->remote_addr)
        std::memcpy(e.bytes + PAL_EV_ADDR, link->remote_addr, 6);
    PalQueueMessage(link->context, PAL_MSG_TIMER, code, e.bytes, sizeof e.bytes);
}
