// The Wi-Fi Direct protocol's receive paths: any action frame through the
// protocol's received-frame dispatch (validation, contexts, indications,
// the OS layer duplicating a context, the certification-mode answers), and
// any (re)association request through the group owner's module. The frame
// sits in a buffer of its own exact size, so a read past it is a sanitizer
// report. The first input byte picks the path and the certification flag.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_fuzz_support.h"
#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/os_mesgq.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_go.h"
#include "umac/p2p/ieee80211_p2p_prot_rx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// The OS layer's side: reads what it is handed and keeps a duplicate of a
// context for a moment, as a port answering later would.
void on_event(void* arg, const void* event)
{
    auto* prot = (ieee80211_p2p_prot*)arg;
    const auto* ind = (const p2p_rx_frame_indication*)event;
    if (ind->type != IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME)
        return;
    volatile uint8_t sink = 0;
    const ieee80211_p2p_rx_context* ctx = nullptr;
    const uint8_t* ies = nullptr;
    uint32_t len = 0;
    switch (ind->frame_type) {
    case 1:
    case 2:
        ctx = ind->u.go_neg.rx_context;
        ies = ind->u.go_neg.ies;
        len = ind->u.go_neg.ie_len;
        break;
    case 3:
        ies = ind->u.go_neg_conf.ies;
        len = ind->u.go_neg_conf.ie_len;
        break;
    case 4:
    case 6:
        ctx = ind->u.req.rx_context;
        ies = ind->u.req.ies;
        len = ind->u.req.ie_len;
        break;
    default:
        ies = ind->u.resp.ies;
        len = ind->u.resp.ie_len;
        break;
    }
    for (uint32_t i = 0; i < len; i++)
        sink = (uint8_t)(sink ^ ies[i]);
    if (ctx) {
        ieee80211_p2p_rx_context* dup = wlan_p2p_prot_dup_req_context(prot, ctx);
        if (dup) {
            p2p_os_reply_head head{P2P_TX_GO_NEG_RESP, dup};
            wlan_p2p_prot_free_req_context(prot, &head);
        }
    }
    (void)sink;
}

struct Setup {
    ieee80211_p2p_prot* prot;
    ieee80211_p2p_go* go;
};

Setup& setup()
{
    static Setup s = [] {
        kel_fuzz::Protocol& p = kel_fuzz::protocol();
        kel_fuzz::ensure_wbuf_pool();
        ieee80211_vap* vap = p.vap;
        ieee80211_vap_set_started(vap);
        Setup made{};
        made.prot = (ieee80211_p2p_prot*)std::calloc(1, sizeof(ieee80211_p2p_prot));
        made.prot->ic = vap->iv_ic;
        made.prot->vap = vap;
        made.prot->evhandler = on_event;
        made.prot->evhandler_arg = made.prot;
        kdl_os_spin_lock_init(&made.prot->lock);
        kdl_os_spin_lock_init(&made.prot->desired_peer.lock);
        // The machine never runs here: its events only queue (and are refused
        // once the queue is full).
        made.prot->disc_sm = ieee80211_sm_create(vap->iv_ic->ic_osdev, "P2PPROTDISC", made.prot, P2P_DISC_OFF,
                                                 p2p_disc_sm_states, P2P_DISC_NUM_STATES, P2P_DISC_EVENT_QUEUE_DEPTH,
                                                 P2P_DISC_EVENT_DATA_LEN, OS_MESGQ_DELIVERY_TIMER, 0, nullptr,
                                                 p2p_disc_event_names,
                                                 P2P_DISC_NUM_EVENTS);
        made.go = (ieee80211_p2p_go*)std::calloc(1, sizeof(ieee80211_p2p_go));
        made.go->ic = vap->iv_ic;
        made.go->vap = vap;
        vap->iv_create_flags |= IEEE80211_P2PGO_VAP;
        ieee80211_set_filter_context(vap, made.go);
        if (!made.prot->disc_sm || wlan_p2p_prot_go_attach(made.go) != 0)
            std::abort();
        ieee80211_mlme_event ev{};
        ev.type = IEEE80211_MLME_EVENT_STA_JOIN;
        ev.u.sta.ni = p.peer;
        ieee80211_mlme_deliver_event(vap->iv_mlme, &ev);
        return made;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    Setup& s = setup();
    kel_fuzz::begin_input(p);
    kel_fuzz::Input in{data, size};
    const uint8_t pick = in.u8();
    wlan_dev_t ic = p.vap->iv_ic;
    ic->ic_p2p_cert = (pick & 0x10) ? 1 : 0;
    ic->ic_p2p_force_resp_status = (pick & 0x20) ? 1 : 0;
    const uint8_t* peer = p.peer->ni_macaddr;
    kel_fuzz::RxFrame f;
    switch (pick % 3) {
    case 0: {
        kel_fuzz::frame_from_rest(in, 0xD0, 0x00, p.vap->iv_myaddr, peer, peer, &f);
        ieee80211_p2p_event ev{};
        ev.type = IEEE80211_P2P_EVENT_RX_FRAME;
        ev.rx_frame.subtype = 0xD0;
        ev.rx_frame.frame = f.bytes.data();
        ev.rx_frame.frame_len = (uint32_t)f.bytes.size();
        ev.rx_frame.src_addr = f.bytes.data() + 10;
        ev.rx_frame.chan_freq = 2437;
        proc_rx_mgmt_frame(s.prot, &ev);
        break;
    }
    case 1:
        kel_fuzz::frame_from_rest(in, 0x00, 0x00, p.vap->iv_myaddr, peer, p.vap->iv_myaddr, &f);
        IEEE80211_DELIVER_EVENT_MLME(p.vap, mlme_assoc_indication, peer, 0, &f.buf, nullptr);
        break;
    default:
        kel_fuzz::frame_from_rest(in, 0x20, 0x00, p.vap->iv_myaddr, peer, p.vap->iv_myaddr, &f);
        IEEE80211_DELIVER_EVENT_MLME(p.vap, mlme_reassoc_indication, peer, 0, &f.buf, nullptr);
        break;
    }
    ic->ic_p2p_cert = 0;
    ic->ic_p2p_force_resp_status = 0;
    return 0;
}
