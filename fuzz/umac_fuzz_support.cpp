/*
 * Builds one radio, access-point vap and pair of nodes on the first call and hands the same
 * objects to each later input. What a target changes in them therefore carries over, since the
 * per-input reset clears only the fake radio's records. Frame building uses up input bytes, so a
 * target reads its switches first.
 */
#include "fuzz/umac_fuzz_support.h"

#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"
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
        // Appends by hand: the old tail link must be written before tqh_last moves, or the vap
        // would link to itself.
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

void begin_input(Protocol& p)
{
    p.radio->calls.clear();
    p.radio->debug_lines.clear();
    p.radio->mgt_frames.clear();
}

void ensure_wbuf_pool()
{
    static bool once = [] {
        kel_fake::wbuf_pool_setup(&machine().adapter, 32);
        return true;
    }();
    (void)once;
}

void frame_from_rest(Input& in, uint8_t fc0, uint8_t fc1, const uint8_t* a1, const uint8_t* a2,
                     const uint8_t* a3, RxFrame* out)
{
    out->bytes.assign(24, 0);
    out->bytes[0] = fc0;
    out->bytes[1] = fc1;
    memcpy(&out->bytes[4], a1, 6);
    memcpy(&out->bytes[10], a2, 6);
    memcpy(&out->bytes[16], a3, 6);
    // With 3 bytes left the frame is 27 bytes; with 5000 it stops at 2072, which fits the 16-bit
    // lengths below.
    std::vector<uint8_t> body(in.size - in.pos < 2048 ? in.size - in.pos : 2048);
    body.resize(in.take(body.data(), body.size()));
    out->bytes.insert(out->bytes.end(), body.begin(), body.end());
    out->buf = wbuf{};
    // Set only after the insert, which may move the storage; bytes must not grow while the wbuf is
    // in use.
    out->buf.buf_start = out->buf.data = out->bytes.data();
    out->buf.buf_size = out->buf.pktlen = (uint16_t)out->bytes.size();
}

}  // namespace kel_fuzz
