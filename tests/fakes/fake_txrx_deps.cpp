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

const ieee80211_cipher_template fake_cipher = {
    .ic_name = "FAKE",
    .ic_cipher = IEEE80211_CIPHER_AES_CCM,
    .ic_header = kFakeCipherHeader,
    .ic_trailer = kFakeCipherTrailer,
    .ic_miclen = kFakeCipherMic,
    .ic_attach = nullptr,
    .ic_detach = nullptr,
    .ic_setkey = nullptr,
    .ic_encap = nullptr,
    .ic_decap = nullptr,
    .ic_enmic = nullptr,
    .ic_demic = nullptr,
};

void install_fake_key(ieee80211_crypto_key* key, uint16_t keyix)
{
    key->wk_valid = 1;
    key->wk_keyix = keyix;
    key->wk_cipher = &fake_cipher;
}

}  // namespace kel_fake

using kel_fake::frame_deps;

namespace {
void note(const char* name) { frame_deps().log.emplace_back(name); }
constexpr uint8_t kFakeIvMark = 0xFE;
}  // namespace

/* ---- receive neighbours */

void ieee80211_recv_mgmt(ieee80211_node* ni, wbuf*, uint32_t subtype, ieee80211_rx_status*)
{
    note("recv_mgmt");
    frame_deps().mgmt.emplace_back(ni, subtype);
}
void ieee80211_recv_ctl(ieee80211_node* ni, wbuf*, uint32_t subtype, ieee80211_rx_status*)
{
    note("recv_ctl");
    frame_deps().ctl.emplace_back(ni, subtype);
}
void ieee80211_scan_entry_update_from_frame(ieee80211_node*, wbuf*, const uint8_t*, uint32_t subtype,
                                            ieee80211_rx_status*)
{
    frame_deps().scan_updates.push_back(subtype);
}
int ieee80211_send_deauth_frame(ieee80211_node* ni, uint16_t reason)
{
    frame_deps().deauths.emplace_back(std::vector<uint8_t>(ni->ni_macaddr, ni->ni_macaddr + 6), reason);
    return 0;
}
int ieee80211_send_disassoc_nocb(ieee80211_node* ni, uint16_t reason)
{
    frame_deps().disassocs.emplace_back(ni, reason);
    return 0;
}
void ieee80211_mlme_reset_bmiss(wlan_if_t) { frame_deps().bmiss_resets++; }
int ieee80211_node_leave(ieee80211_node* ni)
{
    frame_deps().leaves.push_back(ni);
    return 1;
}

/* ---- miniport */

BOOLEAN MpIsHalting(MP_ADAPTER*) { return frame_deps().halting ? TRUE : FALSE; }

/* ---- the fake cipher: an 8-byte header behind the 802.11 header whose first
   byte marks it, the MIC checked separately */

ieee80211_crypto_key* ieee80211_crypto_encap(ieee80211_node* ni, wbuf* buf)
{
    frame_deps().encaps++;
    ieee80211_crypto_key* k = &ni->ni_ucastkey;
    if (frame_deps().encap_fails || !k->wk_valid || k->wk_cipher != &kel_fake::fake_cipher)
        return nullptr;
    const uint32_t hdrlen = ieee80211_hdrsize_padded(ni->ni_ic, buf->data);
    uint8_t* front = ieee80211_wbuf_push(buf, kel_fake::kFakeCipherHeader);
    if (!front)
        return nullptr;
    memmove(front, front + kel_fake::kFakeCipherHeader, hdrlen);
    memset(front + hdrlen, 0, kel_fake::kFakeCipherHeader);
    front[hdrlen] = kFakeIvMark;
    return k;
}

ieee80211_crypto_key* ieee80211_crypto_decap(ieee80211_node* ni, wbuf* buf, int hdrlen, void*)
{
    frame_deps().decaps++;
    ieee80211_crypto_key* k = &ni->ni_ucastkey;
    if (frame_deps().decap_fails || !k->wk_valid || k->wk_cipher != &kel_fake::fake_cipher ||
        buf->pktlen < (uint32_t)hdrlen + kel_fake::kFakeCipherHeader || buf->data[hdrlen] != kFakeIvMark)
        return nullptr;
    memmove(buf->data + kel_fake::kFakeCipherHeader, buf->data, (size_t)hdrlen);
    ieee80211_wbuf_pull(buf, kel_fake::kFakeCipherHeader);
    return k;
}

int ieee80211_crypto_demic_rx(ieee80211_crypto_key*, wbuf*, int, void*) { return frame_deps().demic_fails ? 0 : 1; }

/* ---- nodes */

ieee80211_node* ieee80211_node_alloc_temp(wlan_if_t vap, const uint8_t* macaddr)
{
    ieee80211_radio* ic = vap->iv_ic;
    ieee80211_node* ni = ic->ic_node_attach(&ic->ic_sta, vap, 1);
    if (!ni)
        return nullptr;
    __atomic_store_n(&ni->ni_refcnt, 1, __ATOMIC_SEQ_CST);
    ni->ni_flags = IEEE80211_NODE_TEMP;
    ni->ni_vap = vap;
    ni->ni_ic = ic;
    ieee80211_addr_copy(ni->ni_macaddr, macaddr);
    kdl_os_spin_lock(&vap->iv_lock);
    vap->iv_node_count++;
    os_spin_unlock(&vap->iv_lock);
    frame_deps().temp_nodes++;
    return ni;
}
