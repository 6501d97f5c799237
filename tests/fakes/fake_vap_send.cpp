#include "tests/fakes/fake_vap_send.h"

#include <algorithm>
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "platform/sim_control.h"

extern "C" int32_t __real__Z13wlan_vap_sendP13ieee80211_vapP4wbuf(ieee80211_vap* vap, wbuf* buf);
extern "C" int __real__Z25wlan_scan_on_home_channelP13ieee80211_vap(ieee80211_vap* vap);

namespace kel_fake {

VapSend& vap_send()
{
    static VapSend v;
    return v;
}

void reset_vap_send() { vap_send() = VapSend(); }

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
    if (buf->data)
        c.head.assign(buf->data, buf->data + std::min<size_t>(buf->pktlen, 64));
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
