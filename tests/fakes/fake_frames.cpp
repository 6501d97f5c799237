/*
 * Sorts what the senders transmit into records a test can read back. Management frames are decoded
 * from their 802.11 header bytes, and data frames arrive through the OS port hooks; both end in
 * record(), which appends to the one FakeFrames object. Some kinds also go to the lists kept by
 * the service and data path fakes. That state lasts for the whole process, so a test has to call
 * reset_frames() to start empty.
 */
#include "tests/fakes/fake_frames.h"

#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/fakes/fake_txrx_deps.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "tests/fakes/fake_umac_services.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace kel_fake {

namespace {

// Flags and time are copied at the moment of the call, so later changes to the buffer do not alter
// the record. A null buffer gives flags 0.
void record(const char* kind, ieee80211_node* ni, wbuf* buf, int arg)
{
    frames().sent.push_back({kind, ni, buf, arg, buf ? buf->flags : 0u, (int64_t)os_get_timestamp_ms()});
}

}  // namespace

void record_mgt_frame(ieee80211_node* ni, wbuf* buf)
{
    const uint8_t* f = buf->data;
    const uint32_t len = f ? buf->pktlen : 0;
    if (len < 2) {
        // A test's own frame without bytes.
        record("mgmt", ni, buf, ieee80211_node_is_paused(ni));
        return;
    }
    // The first frame control byte holds type and subtype: 0x48 is null data, 0xA4 PS-Poll, 0x40 a
    // probe request, 0xC0 deauthentication and 0xA0 disassociation.
    switch (f[0]) {
    case 0x48: {
        // Bit 0x10 of the second byte is the power management bit, so a frame starting 48 11 gives
        // 1 and shows up as "null1" in kinds().
        int pm = (f[1] & 0x10) ? 1 : 0;
        umac_services().nulldata.emplace_back(ni, pm);
        record("null", ni, nullptr, pm);
        break;
    }
    case 0xA4:
        record("pspoll", ni, nullptr, 0);
        break;
    case 0x40: {
        // A probe request shorter than the 24-byte header leaves no record at all.
        if (len < 24)
            break;
        ProbeSent p{};
        p.at_ms = (int64_t)os_get_timestamp_ms();
        p.node = ni;
        p.vap = ni->ni_vap;
        std::memcpy(p.destination, f + 4, IEEE80211_ADDR_LEN);
        std::memcpy(p.source, f + 10, IEEE80211_ADDR_LEN);
        std::memcpy(p.bssid, f + 16, IEEE80211_ADDR_LEN);
        // The caller's elements follow the SSID, rates, DS and HT elements
        // the sender writes itself.
        uint32_t i = 24;
        bool first = true;
        // Both the two-byte element header and its body must lie inside the frame, so a truncated
        // element ends the walk.
        while (i + 2 <= len && i + 2 + f[i + 1] <= len) {
            uint8_t id = f[i];
            // The SSID counts only as the first element; a second element with id 0 ends the walk.
            // A four-byte SSID moves i from 24 to 30.
            if (first && id == 0)
                p.ssid.assign((const char*)f + i + 2, f[i + 1]);
            else if (id != 1 && id != 50 && id != 3 && id != 45)
                break;
            first = false;
            i += 2 + f[i + 1];
        }
        // Everything from the first foreign element on is kept as it stands, including a truncated
        // tail; it is empty when the walk reached the end.
        p.ie.assign(f + i, f + len);
        ieee80211_chan* c = ni->ni_vap->iv_ic->ic_curchan;
        p.freq = ieee80211_chan_is_real(c) ? c->ic_freq : 0;
        umac_services().probes.push_back(p);
        break;
    }
    case 0xC0:
        // The reason code is little endian after the header, so 03 00 reads as 3. A shorter frame
        // is still recorded, only without a reason entry.
        if (len >= 26)
            frame_deps().deauths.emplace_back(std::vector<uint8_t>(f + 4, f + 10), (uint16_t)(f[24] | (f[25] << 8)));
        record("mgmt", ni, buf, ieee80211_node_is_paused(ni));
        break;
    case 0xA0:
        if (len >= 26)
            frame_deps().disassocs.emplace_back(ni, (uint16_t)(f[24] | (f[25] << 8)));
        record("mgmt", ni, buf, ieee80211_node_is_paused(ni));
        break;
    default:
        record("mgmt", ni, buf, ieee80211_node_is_paused(ni));
        break;
    }
}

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

// Function and argument must both match, because one function can be registered with several
// arguments.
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
    // Recording comes before completion, so the entry shows the buffer as it was handed over.
    record("data", static_cast<ieee80211_node*>(buf->node), buf, 0);
    static const ieee80211_tx_status ok = {0, 0};
    ieee80211_tx_complete_wbuf(buf, &ok);
    return 0;
}

void port_tx_complete(void*, wbuf* buf, const void* status)
{
    const auto* ts = static_cast<const ieee80211_tx_status*>(status);
    // A missing status is recorded as 0, the same value as success.
    frames().completions.push_back({static_cast<ieee80211_node*>(buf->node), buf, ts ? ts->ts_flags : 0u});
}

const ieee80211_vap_os_ops kPortOps = {nullptr, nullptr, nullptr, port_tx_send, nullptr, port_tx_complete};

}  // namespace

void install_os_port(ieee80211_vap* vap)
{
    // One constant table serves every vap, and the cast only satisfies the setter's parameter
    // type. The hooks ignore their context argument and reach the record through frames().
    wlan_vap_set_os_ctx(vap, const_cast<ieee80211_vap_os_ops*>(&kPortOps));
    wlan_vap_set_os_port(vap, &frames());
}

}  // namespace kel_fake

using kel_fake::frames;


