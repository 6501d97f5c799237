// The AMP security handshake on the link: each message built, signed and
// sent as a PAL frame of protocol 3, each received one classified on the
// receive path and checked against the link on the worker, and the resends
// of messages 1 and 3. The initiator sends messages 1 and 3, the responder
// 2 and 4.
#include "pal/pal_handshake.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/pal_host_services.h"
#include "pal/pal_data.h"
#include "pal/pal_eapol.h"
#include "pal/pal_link_sm.h"

namespace {

constexpr uint8_t kEapolKey = 3;
constexpr uint16_t kInfoAck = 0x008A;     // version 2, pairwise, ACK: messages 1 and 3
constexpr uint16_t kInfoMic = 0x010A;     // version 2, pairwise, MIC: messages 2 and 4
constexpr uint16_t kMicBit = 0x0100;
constexpr uint16_t kSecureBit = 0x0200;
constexpr uint8_t kRetriesBeyond = 3;     // message 1 or 3 goes at most four times
// The AMP port's element unless it gives its own: version 1, CCMP, PSK.
const uint8_t kDefaultRsn[PAL_EAPOL_RSN_ELEMENT_SIZE] = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04,
                                                        0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00,
                                                        0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};

void send(PAL_PHYS_LINK* link, const uint8_t* packet, size_t length, uint32_t kind)
{
    const uint32_t cookie = PAL_COOKIE_CONTROL | kind << 16 | link->handle;
    pal_send_data_frame(link, packet, (uint16_t)length, PAL_PROTO_SECURITY, pal_user_priority[PAL_UP_EAPOL], cookie);
}

uint8_t build_and_send_m3(PAL_PHYS_LINK* link)
{
    PAL_CONTEXT* c = link->context;
    uint8_t rsn[PAL_EAPOL_RSN_ELEMENT_SIZE];
    std::memcpy(rsn, kDefaultRsn, sizeof rsn);
    if (!c->ops || !c->ops->query_ie || c->ops->query_ie(link, rsn))
        return PAL_EAPOL_AUTH_FAILURE;
    // The element travels inside the wrapped key data as it is: it must be one.
    if (rsn[0] != kDefaultRsn[0] || rsn[1] != kDefaultRsn[1])
        return PAL_EAPOL_AUTH_FAILURE;
    uint8_t m3[PAL_EAPOL_M3_SIZE];
    const size_t n = pal_eapol_build_m3(c, link, rsn, m3);
    if (n == 0)
        return PAL_EAPOL_AUTH_FAILURE;
    send(link, m3, n, PAL_COOKIE_M3);
    return 0;
}

}  // namespace

uint8_t pal_send_eapol(PAL_PHYS_LINK* link)
{
    uint8_t m1[PAL_EAPOL_M1_SIZE];
    const size_t n = pal_eapol_build_m1(link, m1);
    if (n == 0)
        return PAL_EAPOL_AUTH_FAILURE;
    send(link, m1, n, PAL_COOKIE_M1);
    return 0;
}

uint8_t pal_send_m2(PAL_PHYS_LINK* link, const uint8_t* m1, uint16_t length)
{
    uint8_t m2[PAL_EAPOL_M2_SIZE];
    size_t n;
    if (pal_eapol_answer_m1(link, m1, length, m2, &n) != PAL_EAPOL_OK)
        return PAL_EAPOL_AUTH_FAILURE;
    send(link, m2, n, PAL_COOKIE_M2);
    return 0;
}

uint8_t pal_send_m3(PAL_PHYS_LINK* link, const uint8_t* m2, uint16_t length)
{
    // Message 2's SNonce was taken when it was accepted.
    if (pal_derive_link_ptk(link->context, link) != PAL_EAPOL_OK ||
        pal_eapol_check_mic(link, m2, length) != PAL_EAPOL_OK)
        return PAL_EAPOL_AUTH_FAILURE;
    return build_and_send_m3(link);
}

uint8_t pal_resend_m3(PAL_PHYS_LINK* link) { return build_and_send_m3(link); }

uint8_t pal_send_m4(PAL_PHYS_LINK* link, const uint8_t* m3, uint16_t length)
{
    uint8_t m4[PAL_EAPOL_M4_SIZE];
    size_t n;
    if (pal_eapol_answer_m3(link, m3, length, m4, &n) != PAL_EAPOL_OK)
        return PAL_EAPOL_AUTH_FAILURE;
    send(link, m4, n, PAL_COOKIE_M4);
    return 0;
}

uint32_t pal_rx_eapol(PAL_PHYS_LINK* link, const uint8_t* frame, uint16_t length)
{
    if (!link || !frame || !link->context || length < PAL_FRAME_HEADER)
        return 1;
    const uint8_t* packet = frame + PAL_FRAME_HEADER;
    const uint16_t n = (uint16_t)(length - PAL_FRAME_HEADER);
    if (n < PAL_EAPOL_DATA || n > PAL_EAPOL_MAX_SIZE || packet[1] != kEapolKey)
        return 1;
    const uint16_t info = (uint16_t)(packet[PAL_EAPOL_KEY_INFO] << 8 | packet[PAL_EAPOL_KEY_INFO + 1]);
    uint8_t code;
    if ((info & kInfoAck) == kInfoAck)
        code = (info & kMicBit) ? PAL_EV_M1 + 2 : PAL_EV_M1;
    else if ((info & kInfoMic) == kInfoMic)
        code = (info & kSecureBit) ? PAL_EV_M4 : PAL_EV_M1 + 1;
    else
        return 1;
    const uint8_t* peer = link->remote_addr;
    if (!peer)
        return 1;
    PAL_80211_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.bytes[PAL_EV_CODE] = code;
    std::memcpy(e.bytes + PAL_EV_ADDR, peer, 6);
    kdl_put_le16(e.bytes + PAL_EV_FRAME_LENGTH, n);
    std::memcpy(e.bytes + PAL_EV_DATA, packet, n);
    return PalQueueMessage(link->context, PAL_MSG_80211_EVENT, code, e.bytes, sizeof e.bytes) == 0 ? 0 : 1;
}

bool pal_eapol_accept(PAL_PHYS_LINK* link, uint32_t code, const uint8_t* packet, uint16_t length)
{
    if (code == PAL_EV_M1 + 1)
        return pal_eapol_take_m2(link, packet, length) == PAL_EAPOL_OK;
    if (code == PAL_EV_M1 + 2)
        return pal_eapol_take_m3(link, packet, length) == PAL_EAPOL_OK;
    return true;
}

void pal_handshake_timer_cb(void* link) { pal_post_link_report((PAL_PHYS_LINK*)link, PAL_EV_HANDSHAKE_RESEND); }

void pal_handshake_retry(PAL_PHYS_LINK* link)
{
    if (link->major != PAL_MAJOR_4WAY)
        return;
    if (link->minor == PAL_MINOR_WAIT_M2) {
        if (link->replay_counter_start + kRetriesBeyond < link->replay_counter) {
            pal_link_sm_event(link, PAL_LINK_EV_GIVE_UP, nullptr, 0);
            return;
        }
        pal_send_eapol(link);
    } else if (link->minor == PAL_MINOR_WAIT_M4) {
        if (link->replay_counter > kRetriesBeyond) {
            pal_link_sm_event(link, PAL_LINK_EV_GIVE_UP, nullptr, 0);
            return;
        }
        pal_resend_m3(link);
    } else {
        return;
    }
    pal_link_sm_event(link, PAL_LINK_EV_RETRY_DONE, nullptr, 0);
}
