#include "fuzz/umac_fuzz_support.h"

#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "umac/radio/ieee80211_radio.h"

namespace kel_fuzz {

Protocol& protocol()
{
    static Protocol* p = [] {
        Machine& m = machine();
        auto* made = new Protocol();
        made->radio = new kel_fake::FakeRadio();
        ieee80211_radio* ic = &made->radio->radio;
        kel_fake::init_radio(ic, &m.osdev);
        static ieee80211_reg_params config{};
        if (ieee80211_ic_attach(ic, &config) != 0)
            std::abort();

        auto* vap = (ieee80211_vap*)std::calloc(1, sizeof(ieee80211_vap));
        if (ieee80211_vap_init_fields(ic, vap, IEEE80211_M_HOSTAP, 0, 0) != 1)
            std::abort();
        vap->iv_list.tqe_next = nullptr;
        vap->iv_list.tqe_prev = ic->ic_vaps.tqh_last;
        *ic->ic_vaps.tqh_last = vap;
        ic->ic_vaps.tqh_last = &vap->iv_list.tqe_next;
        ieee80211_vap_attach_late(vap);
        vap->iv_bss = ieee80211_alloc_node(&ic->ic_sta, vap, vap->iv_myaddr);
        static const uint8_t peer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        made->peer = ieee80211_alloc_node(&ic->ic_sta, vap, peer);
        made->vap = vap;
        if (!vap->iv_bss || !made->peer)
            std::abort();
        return made;
    }();
    return *p;
}

}  // namespace kel_fuzz
