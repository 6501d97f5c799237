/*
 * Builds the radio and vap state that the P2P role benchmarks run on. prepare_p2p_radio points the
 * radio at channel 6 and installs the callbacks, create_vap among them, so it has to run before a
 * role is created. start_on_channel6 then marks a finished vap as started.
 */
#include "bench/p2p_bench_radio.h"

#include <cstdlib>

#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/radio/ieee80211_radio.h"

namespace kel_bench {

namespace {

// Dereferences ic_curchan, which prepare_p2p_radio therefore sets before installing this callback.
ieee80211_chan* current_channel(ieee80211_radio* r, uint16_t* freq, uint32_t* flags)
{
    ieee80211_chan* c = r->ic_curchan;
    *freq = c->ic_freq;
    *flags = c->ic_flags;
    return c;
}

int info_get(ieee80211_vap*, uint32_t, uint32_t* a, uint32_t* b)
{
    *a = *b = 0;
    return 0;
}
int info_reg(ieee80211_vap*, uint32_t, ieee80211_vap_kel_info_cb, void*) { return 0; }
int info_update(ieee80211_vap*, uint32_t) { return 0; }
int info_dereg(ieee80211_vap*) { return 0; }

ieee80211_vap* create_vap(ieee80211_radio* r, int opmode, int, uint32_t flags, const uint8_t*)
{
    // Zeroed, so a field that the setup below leaves alone reads as zero or null.
    auto* vap = (ieee80211_vap*)std::calloc(1, sizeof(ieee80211_vap));
    if (ieee80211_vap_init_fields(r, vap, (uint32_t)opmode, 0, flags) != 1)
        std::abort();
    ieee80211_vap_attach_late(vap);
    vap->iv_vap_info_get = info_get;
    vap->iv_reg_vap_kel_info_notify = info_reg;
    vap->iv_update_vap_kel_info_notify = info_update;
    vap->iv_dereg_vap_kel_info_notify = info_dereg;
    // start_on_channel6 writes through iv_bss, so the vap needs this node before it can be
    // started.
    vap->iv_bss = ieee80211_alloc_node(&r->ic_sta, vap, vap->iv_myaddr);
    return vap;
}

}  // namespace

ieee80211_chan* channel6(ieee80211_radio* ic)
{
    for (int i = 0; i < ic->ic_nchans; i++)
        if (ic->ic_channels[i].ic_freq == 2437)
            return &ic->ic_channels[i];
    // Aborting means null is never returned, so callers use the result unchecked.
    std::abort();
}

void prepare_p2p_radio(kel_fuzz::Protocol& p)
{
    kel_fuzz::ensure_wbuf_pool();
    ieee80211_radio* ic = p.vap->iv_ic;
    ic->ic_curchan = channel6(ic);
    ic->ic_get_current_channel = current_channel;
    ieee80211_p2p_attach(ic);
    p.radio->vap_create = create_vap;
}

void start_on_channel6(ieee80211_vap* vap)
{
    ieee80211_chan* c = channel6(vap->iv_ic);
    // The state is written directly; no start request goes through the radio.
    vap->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
    vap->iv_bsschan = c;
    vap->iv_bss->ni_chan = c;
    vap->iv_bss->ni_intval = 100;
}

}  // namespace kel_bench
