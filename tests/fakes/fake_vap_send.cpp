/*
 * Link-time wrappers sit in front of four driver functions and steer them from one process-wide
 * record. The send and DMA-start wrappers append a log entry before they consult their script, so
 * a refused call still shows up. With no script set, the send and scan wrappers fall through to
 * the real function, while the DMA start answers 0 by itself and the ageing wrapper forwards after
 * logging.
 */
#include "tests/fakes/fake_vap_send.h"

#include <algorithm>
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "platform/kernel_api.h"
#include "platform/sim_control.h"

extern "C" int32_t __real__Z13wlan_vap_sendP13ieee80211_vapP4wbuf(ieee80211_vap* vap, wbuf* buf);
extern "C" int __real__Z25wlan_scan_on_home_channelP13ieee80211_vap(ieee80211_vap* vap);
extern "C" void __real__Z24ieee80211_defrag_age_allP15ieee80211_radioj(void* ic, uint32_t age_ms);

namespace kel_fake {

VapSend& vap_send()
{
    static VapSend v;
    return v;
}

void reset_vap_send() { vap_send() = VapSend(); }

// The script keeps both pointers, so held and busy must outlive it or be dropped by
// reset_vap_send() first.
void vap_send_take_into(std::vector<wbuf*>* held, const bool* busy)
{
    vap_send().answer = [held, busy](ieee80211_vap*, wbuf* buf) -> int32_t {
        if (busy && *busy)
            return 0x103;
        held->push_back(buf);
        return 0;
    };
}

}  // namespace kel_fake

extern "C" int32_t __wrap__Z13wlan_vap_sendP13ieee80211_vapP4wbuf(ieee80211_vap* vap, wbuf* buf)
{
    kel_fake::VapSend& v = kel_fake::vap_send();
    kel_fake::VapSendCall c{vap, buf, buf->tid, buf->flags, buf->exemption, plat::now_us(), {}};
    if (buf->methods && buf->methods->copy_out) {
        c.head.resize(std::min<size_t>(buf->pktlen, 64));
        // Shrinks head to the count copy_out reports: a 1500-byte frame asks for 64 bytes, a
        // 40-byte one for 40.
        c.head.resize(buf->methods->copy_out(buf, 0, (uint16_t)c.head.size(), c.head.data()));
    }
    // Logged before answering, because the script may complete the frame.
    v.calls.push_back(c);
    if (!v.answer)
        return __real__Z13wlan_vap_sendP13ieee80211_vapP4wbuf(vap, buf);
    return v.answer(vap, buf);
}

extern "C" int __wrap__Z25wlan_scan_on_home_channelP13ieee80211_vap(ieee80211_vap* vap)
{
    kel_fake::VapSend& v = kel_fake::vap_send();
    if (!v.traffic_allowed)
        return __real__Z25wlan_scan_on_home_channelP13ieee80211_vap(vap);
    return v.traffic_allowed(vap);
}

extern "C" int32_t __wrap__Z16kel_tx_start_dmaP4wbufPK15_MP_TX_FRAGMENTjP14kel_tx_control(wbuf* buf,
                                                                                         const uint64_t* segs,
                                                                                         uint32_t n, void* ctx)
{
    // Each segment is {64-bit address, 32-bit length, reserved word}: 24 bytes.
    kel_fake::VapSend& v = kel_fake::vap_send();
    kel_fake::TxStartCall c{buf, {}, ctx, (int)KeGetCurrentIrql()};
    // Segment 1 has its address in segs[3] and its length in the low half of segs[4]; the cast
    // drops the reserved word.
    for (uint32_t i = 0; i < n; i++)
        c.segments.push_back({segs[3 * i], (uint32_t)segs[3 * i + 1]});
    v.tx_starts.push_back(c);
    const int32_t status = v.tx_start_answer ? v.tx_start_answer(buf) : 0;
    if (status == 0)
        v.tx_started.push_back(buf);
    return status;
}

extern "C" void __wrap__Z24ieee80211_defrag_age_allP15ieee80211_radioj(void* ic, uint32_t age_ms)
{
    kel_fake::vap_send().defrag_ages.push_back(age_ms);
    __real__Z24ieee80211_defrag_age_allP15ieee80211_radioj(ic, age_ms);
}
