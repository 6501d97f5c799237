#include "tests/fakes/fake_frames.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/fakes/fake_umac_services.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace kel_fake {

namespace {

void record(const char* kind, ieee80211_node* ni, wbuf* buf, int arg)
{
    frames().sent.push_back({kind, ni, buf, arg, buf ? buf->flags : 0u, (int64_t)os_get_timestamp_ms()});
}

}  // namespace

FakeFrames& frames()
{
    static FakeFrames f;
    return f;
}

void reset_frames()
{
    frames() = FakeFrames();
}

std::vector<SentFrame> FakeFrames::of(const std::string& kind) const
{
    std::vector<SentFrame> out;
    for (const SentFrame& s : sent)
        if (s.kind == kind)
            out.push_back(s);
    return out;
}

std::vector<std::string> FakeFrames::kinds() const
{
    std::vector<std::string> out;
    for (const SentFrame& s : sent)
        out.push_back(s.kind == "null" ? "null" + std::to_string(s.arg) : s.kind);
    return out;
}

void txrx_event(ieee80211_vap* vap, uint32_t type, uint32_t u)
{
    ieee80211_txrx_event ev{type, nullptr, u};
    ieee80211_vap_txrx_deliver_event(vap, &ev);
}

uint32_t txrx_mask(ieee80211_vap* vap, ieee80211_txrx_event_fn fn, void* arg)
{
    for (const ieee80211_txrx_handler& h : vap->iv_dp.handlers)
        if (h.fn == fn && h.arg == arg)
            return h.mask;
    return 0;
}

int txrx_handlers(ieee80211_vap* vap)
{
    int n = 0;
    for (const ieee80211_txrx_handler& h : vap->iv_dp.handlers)
        n += h.fn != nullptr;
    return n;
}

namespace {

int32_t port_tx_send(void*, wbuf* buf)
{
    record("data", static_cast<ieee80211_node*>(buf->node), buf, 0);
    static const ieee80211_tx_status ok = {0, 0};
    ieee80211_tx_complete_wbuf(buf, &ok);
    return 0;
}

void port_tx_complete(void*, wbuf* buf, const void* status)
{
    const auto* ts = static_cast<const ieee80211_tx_status*>(status);
    frames().completions.push_back({static_cast<ieee80211_node*>(buf->node), buf, ts ? ts->ts_flags : 0u});
}

const ieee80211_vap_os_ops kPortOps = {nullptr, nullptr, nullptr, port_tx_send, nullptr, port_tx_complete};

}  // namespace

void install_os_port(ieee80211_vap* vap)
{
    wlan_vap_set_os_ctx(vap, const_cast<ieee80211_vap_os_ops*>(&kPortOps));
    wlan_vap_set_os_port(vap, &frames());
}

}  // namespace kel_fake

using kel_fake::frames;

int ieee80211_send_nulldata(ieee80211_node* ni, int pwr_save)
{
    kel_fake::umac_services().nulldata.emplace_back(ni, pwr_save);
    kel_fake::record("null", ni, nullptr, pwr_save);
    return frames().send_status;
}

int ieee80211_send_pspoll(ieee80211_node* ni)
{
    kel_fake::record("pspoll", ni, nullptr, 0);
    return frames().send_status;
}

int ieee80211_send_mgmt(wlan_if_t, ieee80211_node* ni, wbuf* buf, int bypass)
{
    if (!bypass && frames().mgmt_queues_for_paused && (ni->ni_flags & IEEE80211_NODE_PAUSED)) {
        ieee80211_node_saveq_queue(ni, buf, 0);
        return 0;
    }
    kel_fake::record("mgmt", ni, buf, bypass);
    return 0;
}
