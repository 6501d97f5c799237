// Management frames into the receive dispatch: PMF decryption, the
// handlers of authentication, departures (with the Management MIC check and
// the SA Query start), probe requests (vendor-element capture, probe
// responses), beacons and probe responses with the tables of networks seen,
// and the hand-off of the other subtypes. Each frame sits in a buffer of its
// own exact size, so a read past it is a sanitizer report. The first input
// byte picks the vap's switches (mode station or access point, PMF
// required, privacy with a pairwise key, hidden SSID, vendor capture, home
// channel); then frames follow as a sender byte (the peer or the BSS node),
// a 16-bit length and the frame.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_fuzz_support.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "tests/fakes/fake_frame.h"
#include "tests/fakes/fake_txrx_deps.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/scan/ieee80211_scan_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    ieee80211_vap* vap = p.vap;
    ieee80211_radio* ic = vap->iv_ic;
    kel_fuzz::Input in{data, size};
    kel_fuzz::begin_input(p);

    if (!ic->ic_curchan || !ieee80211_chan_is_real(ic->ic_curchan))
        ic->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic, 6, IEEE80211_MODE_11G);
    vap->iv_bsschan = ic->ic_curchan;
    static bool keyed = false;
    if (!keyed) {
        uint8_t key[16];
        memset(key, 0x5A, sizeof(key));
        ieee80211_keyval kv{};
        kv.kv_keylen = 16;
        kv.kv_keydata = key;
        ieee80211_set_igtk_key(vap, 4, &kv);
        keyed = true;
    }
    static ieee80211_vendor_capture capture{};
    memcpy(capture.oui, "\x0A\x4B\x45", 3);

    const uint8_t sw = in.u8();
    const uint32_t opmode = vap->iv_opmode;
    vap->iv_opmode = (sw & 1) ? IEEE80211_M_STA : IEEE80211_M_HOSTAP;
    const uint16_t caps = vap->iv_rsn.rsn.rsn_caps;
    if (sw & 2)
        vap->iv_rsn.rsn.rsn_caps |= 0x40;
    const uint32_t flags = vap->iv_flags;
    if (sw & 4) {
        vap->iv_flags |= IEEE80211_F_PRIVACY;
        kel_fake::install_fake_key(&p.peer->ni_ucastkey, 1);
        kel_fake::install_fake_key(&vap->iv_bss->ni_ucastkey, 1);
        kel_fake::install_fake_key(&vap->iv_nw_keys[0], 0);
    }
    if (sw & 8)
        vap->iv_flags |= IEEE80211_F_HIDESSID;
    capture.enable = (sw >> 4) & 1;
    vap->iv_mgmt_rx.capture = &capture;
    const uint32_t state = vap->iv_state_flags;
    vap->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED;
    if (ic->ic_scanner)
        ic->ic_scanner->ss_state = (sw & 0x20) ? (ic->ic_scanner->ss_state | IEEE80211_SCAN_STATE_HOME_READY)
                                               : (ic->ic_scanner->ss_state & ~(uint32_t)IEEE80211_SCAN_STATE_HOME_READY);

    while (!in.empty()) {
        ieee80211_node* from = (in.u8() & 1) ? vap->iv_bss : p.peer;
        const uint16_t len = in.u16();
        std::vector<uint8_t> bytes(len);
        bytes.resize(in.take(bytes.data(), len));
        if (bytes.empty())
            continue;
        kel_fake::TestFrame frame(bytes, 0, 0);
        ieee80211_rx_status rs{};
        rs.rs_rssi = (int8_t)(len & 0xFF);
        ieee80211_recv_mgmt(from, &frame.buf, bytes[0] & 0xFC, &rs);
        ieee80211_recv_ctl(from, &frame.buf, bytes[0] & 0xF0, &rs);
    }

    vap->iv_mgmt_rx.capture = nullptr;
    vap->iv_state_flags = state;
    vap->iv_flags = flags;
    vap->iv_rsn.rsn.rsn_caps = caps;
    vap->iv_opmode = opmode;
    ieee80211_sta_saquery_detach(vap);   /* ends a procedure the input started */
    wlan_scan_table_flush(vap);
    return 0;
}
