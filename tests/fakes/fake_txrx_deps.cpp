/*
 * Serves the data path from one static record: counters for what was called and flags for what
 * should fail. The fake cipher changes only the frame's layout and leaves the payload readable:
 * encap opens a gap behind the 802.11 header and marks it, and decap checks the mark and closes
 * the gap again.
 */
#include "tests/fakes/fake_txrx_deps.h"

#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/mp_adapter.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_utils.h"

namespace kel_fake {

FrameDeps& frame_deps()
{
    static FrameDeps d;
    return d;
}

void reset_frame_deps() { frame_deps() = FrameDeps(); }

int FrameDeps::count(const std::string& name) const
{
    int n = 0;
    for (const std::string& s : log)
        n += s == name;
    return n;
}

namespace {

constexpr uint8_t kFakeIvMark = 0xFE;

/* An 8-byte header behind the 802.11 header whose first byte marks it. */
int fake_encap(ieee80211_crypto_key*, wbuf* buf, uint8_t)
{
    // Counted before the failure flag is looked at, so the counter holds attempts, not successes.
    frame_deps().encaps++;
    if (frame_deps().encap_fails)
        return 0;
    auto* ni = static_cast<ieee80211_node*>(buf->node);
    // Measured before the push, while the data still begins with the 802.11 header.
    const uint32_t hdrlen = ieee80211_hdrsize_padded(ni->ni_ic, buf->data);
    uint8_t* front = ieee80211_wbuf_push(buf, kFakeCipherHeader);
    if (!front)
        return 0;
    // The header moves to the new front and leaves the gap behind it: with a 24-byte header, bytes
    // 8 to 31 go to 0 to 23 and the cipher header takes 24 to 31. The ranges overlap, hence
    // memmove.
    memmove(front, front + kFakeCipherHeader, hdrlen);
    memset(front + hdrlen, 0, kFakeCipherHeader);
    front[hdrlen] = kFakeIvMark;
    return 1;
}

int fake_decap(ieee80211_crypto_key*, wbuf* buf, int hdrlen, void*)
{
    frame_deps().decaps++;
    // The length is tested before the mark is read; a 24-byte header needs at least 32 bytes in
    // the buffer.
    if (frame_deps().decap_fails || buf->pktlen < (uint32_t)hdrlen + kFakeCipherHeader ||
        buf->data[hdrlen] != kFakeIvMark)
        return 0;
    // Slides the header up over the cipher header, after which the pull drops the 8 stale bytes at
    // the front.
    memmove(buf->data + kFakeCipherHeader, buf->data, (size_t)hdrlen);
    ieee80211_wbuf_pull(buf, kFakeCipherHeader);
    return 1;
}

// The flag alone decides; no MIC bytes are compared.
int fake_demic(ieee80211_crypto_key*, wbuf*, int, int, void*) { return frame_deps().demic_fails ? 0 : 1; }

}  // namespace

const ieee80211_cipher_template fake_cipher = {
    .ic_name = "FAKE",
    .ic_cipher = IEEE80211_CIPHER_AES_CCM,
    .ic_header = kFakeCipherHeader,
    .ic_trailer = kFakeCipherTrailer,
    .ic_miclen = kFakeCipherMic,
    .ic_attach = nullptr,
    .ic_detach = nullptr,
    .ic_setkey = nullptr,
    .ic_encap = fake_encap,
    .ic_decap = fake_decap,
    .ic_enmic = nullptr,
    .ic_demic = fake_demic,
};

void install_fake_key(ieee80211_crypto_key* key, uint16_t keyix)
{
    key->wk_valid = 1;
    key->wk_keyix = keyix;
    key->wk_cipher = &fake_cipher;
}

}  // namespace kel_fake

using kel_fake::frame_deps;


/* ---- receive neighbours */

void ieee80211_mlme_reset_bmiss(wlan_if_t) { frame_deps().bmiss_resets++; }

/* ---- miniport */

// Weak: an executable that links the real miniport core gets the real one.
__attribute__((weak)) BOOLEAN MpIsHalting(MP_ADAPTER*) { return frame_deps().halting ? TRUE : FALSE; }


