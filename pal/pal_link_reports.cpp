// The 802.11 side's reports, and the PAL's own timer and handshake reports
// that travel the same way: those that concern the whole PAL (the AMP port,
// the radio) handled here, the others turned into link events.
#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/pal_host_services.h"
#include "pal/pal_core.h"
#include "pal/pal_events.h"
#include "pal/pal_handshake.h"
#include "pal/pal_link_sm.h"
#include "pal/pal_links.h"
#include "pal/pal_txq.h"

namespace {

constexpr uint8_t kAmpStatusUnavailable = 0;
constexpr uint8_t kAmpStatusAvailable = 6;
constexpr uint16_t kPeerDownRadioGone = 6;

void set_state(PAL_CONTEXT* c, uint32_t state) { InterlockedExchange(&c->state, (LONG)state); }

void amp_status(PAL_CONTEXT* c, uint8_t status)
{
    pal_send_amp_status_change(c, status);
    c->amp_info.local_info[PAL_AMPI_AMP_STATUS] = status;
}

// Reports that end a step of the first link in that step.
uint32_t to_link_in_step(PAL_CONTEXT* c, uint8_t minor, uint16_t event)
{
    PAL_PHYS_LINK* link = pal_find_link_by_state(c, minor);
    if (!link)
        return 3;
    pal_link_sm_event(link, event, nullptr, 0);
    return 0;
}

// A received EAPOL-Key message, checked against the link here on the
// worker, then given to the machine.
uint32_t eapol_received(PAL_PHYS_LINK* link, uint32_t code, const uint8_t* record)
{
    const uint16_t length = kdl_le16(record + PAL_EV_FRAME_LENGTH);
    if (length > PAL_80211_EVENT_SIZE - PAL_EV_DATA)
        return 0;
    const uint8_t* packet = record + PAL_EV_DATA;
    if (!pal_eapol_accept(link, code, packet, length))
        return 0;
    static const uint16_t kEvents[4] = {PAL_LINK_EV_M1, PAL_LINK_EV_M2, PAL_LINK_EV_M3, PAL_LINK_EV_M4};
    pal_link_sm_event(link, kEvents[code - PAL_EV_M1], packet, length);
    return 0;
}

uint32_t radio_on(PAL_CONTEXT* c)
{
    if (c->txq.created)
        pal_txq_start(&c->txq);
    if (c->transport_reregister) {
        if (Amp11BtDeregister(c))
            return 1;
        c->transport_reregister = 0;
    }
    Amp11BtReregister(c);
    amp_status(c, kAmpStatusAvailable);
    set_state(c, PAL_STATE_READY);
    return 0;
}

}  // namespace

void pal_sm_trace(PAL_PHYS_LINK*, uint16_t) {}

uint32_t pal_80211_event(PAL_CONTEXT* c, uint32_t code, const uint8_t* record)
{
    if (!record)
        return 3;
    const bool failed = record[PAL_EV_FAILED] != 0;
    switch (code) {
    case PAL_EV_PORT_CREATED:
        if (failed) {
            set_state(c, PAL_STATE_PORT_FAILED);
            return 0;
        }
        c->amp_port = kdl_le32(record + PAL_EV_PORT);
        std::memcpy(c->local_addr, record + PAL_EV_ADDR, 6);
        pal_amp_ready(c, record);
        // Commands are taken once the address and the local link are there.
        set_state(c, PAL_STATE_READY);
        return 0;
    case PAL_EV_PORT_DELETED:
        set_state(c, failed ? PAL_STATE_DELETE_FAILED : PAL_STATE_DOWN);
        return 0;
    case PAL_EV_BSS_STARTED:
        return to_link_in_step(c, PAL_MINOR_BSS_STARTING, PAL_LINK_EV_BSS_STARTED);
    case PAL_EV_BSS_START_FAILED:
        return to_link_in_step(c, PAL_MINOR_BSS_STARTING, PAL_LINK_EV_BSS_FAILED);
    case PAL_EV_BSS_STOPPED:
        return to_link_in_step(c, PAL_MINOR_BSS_STOPPING, PAL_LINK_EV_BSS_STOPPED);
    case PAL_EV_RADIO_AVAILABLE:
        amp_status(c, kAmpStatusAvailable);
        set_state(c, PAL_STATE_READY);
        return 0;
    case PAL_EV_RADIO_UNAVAILABLE:
        amp_status(c, kAmpStatusUnavailable);
        return 0;
    case PAL_EV_POWER_DOWN:
        amp_status(c, kAmpStatusUnavailable);
        set_state(c, PAL_STATE_DOWN);
        if (Amp11BtDeregister(c))
            c->transport_reregister = 1;
        if (c->txq.created)
            pal_txq_stop(&c->txq);
        return 0;
    case PAL_EV_POWER_UP:
        return radio_on(c);
    case PAL_EV_LINK_TIMER:
    case PAL_EV_HANDSHAKE_RESEND:
    case PAL_EV_HANDSHAKE_GIVE_UP:
    case PAL_EV_SUPERVISION_LOST:
    case PAL_EV_SUPERVISION_OK:
    case PAL_EV_PEER_DOWN:
    case PAL_EV_PEER_LINK:
    case PAL_EV_M4_SENT:
    case PAL_EV_M1:
    case PAL_EV_M1 + 1:
    case PAL_EV_M1 + 2:
    case PAL_EV_M4:
        break;
    default:
        return 0;
    }

    PAL_PHYS_LINK* link = pal_link_by_addr(c, record + PAL_EV_ADDR);
    if (!link)
        return 1;
    switch (code) {
    case PAL_EV_LINK_TIMER:
        pal_link_sm_event(link, PAL_LINK_EV_TIMER, nullptr, 0);
        break;
    case PAL_EV_HANDSHAKE_RESEND:
        // The resend itself runs here, on the worker, not under the timer
        // list's lock: message 3 asks the AMP port for its RSN element.
        pal_handshake_retry(link);
        break;
    case PAL_EV_HANDSHAKE_GIVE_UP:
        pal_link_sm_event(link, PAL_LINK_EV_GIVE_UP, nullptr, 0);
        break;
    case PAL_EV_SUPERVISION_LOST:
        pal_link_sm_event(link, PAL_LINK_EV_SUPERVISION_LOST, nullptr, 0);
        break;
    case PAL_EV_SUPERVISION_OK:
        pal_link_sm_event(link, PAL_LINK_EV_SUPERVISION_OK, nullptr, 0);
        break;
    case PAL_EV_PEER_DOWN:
        if (kdl_le16(record + PAL_EV_REASON) == kPeerDownRadioGone)
            pal_send_amp_status_change(c, kAmpStatusUnavailable);
        pal_link_sm_event(link, PAL_LINK_EV_PEER_LOST, nullptr, 0);
        break;
    case PAL_EV_PEER_LINK:
        pal_link_sm_event(link, failed ? PAL_LINK_EV_PEER_FAILED : PAL_LINK_EV_PEER_DONE, nullptr, 0);
        break;
    case PAL_EV_M4_SENT:
        pal_link_sm_event(link, PAL_LINK_EV_M4_SENT, nullptr, 0);
        break;
    default:
        return eapol_received(link, code, record);
    }
    return 0;
}
