// Fixture of the Wi-Fi Direct protocol's tests: the scan fixture's radio
// with its Wi-Fi Direct settings, one protocol object created on it and
// deleted at the end, and the OS layer's events recorded.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "tests/umac/beacon_frames.h"
#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"

namespace umac_test {

// Two helpers build the request records a test hands to a protocol object, and the fixture owns
// that object from create() until destroy(). What the object reports arrives at on_event, which
// notes the event's type in os_events and copies details of the kinds it knows into vectors, so a
// test can run time forward first and check afterwards. Peers' frames go the other way: hear()
// builds one, tunes the radio to its channel and enters it in the scan table of the object's vap,
// so create() has to come first.
inline constexpr uint8_t kP2pCat7[8] = {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};

// A transmit request from the radio's allocator as the OS layer's entries
// build it (frame type, peer, frequency; a 1000 ms timeout).
inline p2p_tx_event_info* make_tx_request(ieee80211_p2p_prot* prot, uint32_t frame_type, uint16_t freq,
                                          const uint8_t* peer, bool needs_minifind = false)
{
    auto* tx = (p2p_tx_event_info*)OS_MALLOC(ieee80211_ic_mem(prot->ic), sizeof(p2p_tx_event_info), nullptr);
    // Zeroed first, so a field not set below reads as zero; with a null peer that includes both
    // peer addresses.
    memset(tx, 0, sizeof(*tx));
    tx->size = sizeof(*tx);
    tx->params.frame_type = frame_type;
    tx->params.prot = prot;
    // The offset points just past the record, where nothing is allocated, so a test that wants to
    // append elements needs a larger allocation of its own.
    tx->add_ies_offset = sizeof(*tx);
    tx->dest_freq = freq;
    tx->timeout_ms = 1000;
    tx->needs_minifind = needs_minifind;
    if (peer) {
        memcpy(tx->peer_dev_addr, peer, 6);
        memcpy(tx->peer_addr, peer, 6);
    }
    return tx;
}

// A discovery record without filters or elements.
inline p2p_disc_scan_info* make_disc_scan(ieee80211_p2p_prot* prot, uint32_t disc_type, uint32_t timeout_ms)
{
    auto* d = (p2p_disc_scan_info*)OS_MALLOC(ieee80211_ic_mem(prot->ic), sizeof(p2p_disc_scan_info), nullptr);
    memset(d, 0, sizeof(*d));
    d->size = sizeof(*d);
    d->disc_type = disc_type;
    // Full and remaining time start out equal: nothing of the timeout is used up yet.
    d->timeout = d->time_left = timeout_ms;
    // Stamped at construction, so time that a test lets pass before handing the record over
    // already counts as age.
    d->req_time_ms = os_get_timestamp_ms();
    return d;
}

// SetUp prepares the radio but creates no object, which lets a test change settings before it
// calls create(). A test may also call destroy() early; TearDown then finds prot null and skips
// the second deletion.
class P2pProtTest : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        // path() reads the debug log, so the P2P messages are switched on before an object exists.
        enable_debug(IEEE80211_MSG_P2P);
        // Reads ic_curchan at each call, so tune() takes effect at once. Without a real channel it
        // returns null and leaves freq and flags unwritten.
        ic()->ic_get_current_channel = [](ieee80211_radio* r, uint16_t* freq, uint32_t* flags) -> ieee80211_chan* {
            ieee80211_chan* c = r->ic_curchan;
            if (!ieee80211_chan_is_real(c))
                return nullptr;
            *freq = c->ic_freq;
            *flags = c->ic_flags;
            return c;
        };
        ic()->ic_p2p_listen_chan = 6;
        ic()->ic_p2p_op_chan = 6;
        // Operating class 81 covers channels 1 to 13 of the 2.4 GHz band, so it fits channel 6; a
        // test that moves to another band has to change both.
        ic()->ic_p2p_op_reg_class = 81;
        ic()->ic_p2p_on_chan_time = 200;
    }
    void TearDown() override
    {
        // The object goes first because it lives on the radio that the base fixture takes down.
        destroy();
        ScanTest::TearDown();
    }
    // The object, and (settle) its START delivered.
    void create(bool settle = true)
    {
        // The fixture passes itself as the callback's argument, so it must outlive the object;
        // on_event casts the pointer back.
        prot = wlan_p2p_prot_create(ic(), nullptr, this, on_event);
        // A fatal assertion leaves just create(); the calling test carries on with a null prot.
        ASSERT_NE(nullptr, prot);
        if (settle)
            run(5);
    }
    void destroy()
    {
        if (!prot)
            return;
        // The stop asks for a synchronous cancel before the object is deleted, and prot is cleared
        // before time runs on, so a repeated destroy() returns early.
        wlan_p2p_prot_stop(prot, IEEE80211_SCAN_CANCEL_SYNC);
        wlan_p2p_prot_delete(prot);
        prot = nullptr;
        run(200);
    }
    uint8_t state() { return ieee80211_sm_current_state(prot->disc_sm); }
    // The machine's transitions since the last mark, as target names without
    // "P2P_DISC_", from its debug lines.
    std::vector<std::string> path()
    {
        static const std::string kMark = "HSM: P2PPROTDISC: transition ";
        std::vector<std::string> out;
        const auto& lines = fake().debug_lines;
        // Reading does not move the mark: a second call returns the same transitions again until
        // mark_path() is called.
        for (size_t i = path_mark_; i < lines.size(); i++) {
            const std::string& line = lines[i];
            if (line.find(kMark) == std::string::npos)
                continue;
            size_t arrow = line.find("=> P2P_DISC_");
            if (arrow == std::string::npos)
                continue;
            // The arrow pattern is 12 characters long, so "=> P2P_DISC_X \n" leaves "X \n", and
            // the next line trims it to "X". For a target of blanks alone, npos + 1 wraps to 0 and
            // the string becomes empty.
            std::string target = line.substr(arrow + 12);
            target.erase(target.find_last_not_of(" \n") + 1);
            out.push_back(target);
        }
        return out;
    }
    // The mark is an index into the log, so it loses its meaning if the log is cleared.
    void mark_path() { path_mark_ = fake().debug_lines.size(); }
    using Bytes = std::vector<uint8_t>;
    void tune(uint8_t chan)
    {
        // The band is checked as well as the number, since a number alone need not identify a
        // channel. With several matches the last one wins; with none the radio stays where it was.
        for (int i = 0; i < ic()->ic_nchans; i++)
            if (ic()->ic_channels[i].ic_ieee == chan && (ic()->ic_channels[i].ic_flags & IEEE80211_CHAN_2GHZ))
                ic()->ic_curchan = &ic()->ic_channels[i];
    }
    static Bytes p2p_attr_ie(uint8_t attr, const Bytes& body)
    {
        // The element's length counts 4 bytes of OUI and type, 3 of attribute header and the body:
        // a 6-byte body gives 13. That length is a single byte and the attribute's high length
        // byte is fixed at 0, so a body may have at most 248 bytes.
        Bytes ie = {0xDD, (uint8_t)(4 + 3 + body.size()), 0x50, 0x6F, 0x9A, 0x09, attr, (uint8_t)body.size(), 0};
        ie.insert(ie.end(), body.begin(), body.end());
        return ie;
    }
    // A group owner's beacon (Device ID) or a device's probe response
    // (Device Info), from ta, heard on the channel.
    ieee80211_scan_entry* hear(bool go, const uint8_t* ta, const uint8_t* dev, const char* ssid, uint8_t chan)
    {
        BeaconFrame f;
        f.subtype = go ? 0x80 : 0x50;
        memcpy(f.ta, ta, 6);
        memcpy(f.bssid, ta, 6);
        f.ssid(ssid).ie(1, {0x8c, 0x12, 0x98, 0x24}).ie(3, {chan});
        Bytes attr;
        if (go) {
            attr.assign(dev, dev + 6);
        } else {
            // The Device Info body adds up to 6 + 2 + 8 + 1 + 8 = 25 bytes; the pushed 0 says that
            // no secondary device types follow, so the name attribute comes next.
            attr.assign(dev, dev + 6);
            attr.insert(attr.end(), {0x01, 0x88});
            attr.insert(attr.end(), kP2pCat7, kP2pCat7 + 8);
            attr.push_back(0);
            attr.insert(attr.end(), {0x10, 0x11, 0x00, 0x04, 'p', 'e', 'e', 'r'});
        }
        Bytes ie = p2p_attr_ie(go ? 3 : 13, attr);
        f.raw({});
        f.ies.insert(f.ies.end(), ie.begin(), ie.end());
        // The radio is tuned to the channel that element 3 of the frame names, so the two agree
        // when the table takes the entry.
        tune(chan);
        frames_.push_back(f.bytes());
        return ieee80211_scan_table_update(prot->vap, frames_.back().data(), (uint32_t)frames_.back().size(),
                                           f.subtype, 40);
    }
    // A deque's push_back leaves existing elements in place, so the bytes handed to the scan table
    // keep their address for the fixture's lifetime.
    std::deque<Bytes> frames_;

    size_t path_mark_ = 0;
    static void on_event(void* arg, const void* event)
    {
        auto* self = static_cast<P2pProtTest*>(arg);
        // The type is read through a plain 32-bit pointer before the record's struct is known, so
        // it must be the first field of each event.
        const uint32_t type = *(const uint32_t*)event;
        self->os_events.push_back(type);
        if (type == IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL) {
            const auto* ev = (const p2p_tx_compl_event*)event;
            // The status sits in a different union member for these two request types; reading the
            // other member would pick up the wrong field.
            const bool scan_addr = ev->frame_type == P2P_TX_PROV_DISC_REQ || ev->frame_type == P2P_TX_INVITE_REQ;
            self->tx_done.push_back({ev->frame_type, scan_addr ? ev->u.with_scan_addr.status : ev->u.plain.status});
            self->tx_events.push_back(*ev);
        } else if (type == IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL) {
            self->disc_done.push_back(((const p2p_prot_disc_compl_event*)event)->status);
        } else if (type == IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME) {
            // Recorded before the callback runs, so inside on_rx the last entry of rx_inds is
            // already this frame.
            self->rx_inds.push_back(RxInd::of((const p2p_rx_frame_indication*)event));
            if (self->on_rx)
                self->on_rx((const p2p_rx_frame_indication*)event);
        } else if (type == IEEE80211_P2P_PROT_EVENT_OP_CHAN_SELECTED) {
            const auto* ev = (const p2p_op_chan_event*)event;
            self->op_chans.push_back({ev->reg_class, ev->chan});
        }
    }

    // A received frame as the OS layer was told of it.
    struct RxInd {
        uint32_t frame_type = 0;
        Bytes ta, bssid, ies;
        uint8_t token = 0, status = 0;
        // When false, the context fields below hold their zero defaults and say nothing about the
        // frame.
        bool has_ctx = false;
        uint32_t frame_valid = 0, rx_kind = 0, has_chan_list = 0, start_new_group = 0, we_are_GO = 0;
        uint8_t peer_go_intent = 0;
        uint16_t rx_freq = 0;
        // Picks the union member by frame type and copies the bytes, so the result outlives the
        // event. GO negotiation frames fill no bssid here, which leaves it empty.
        static RxInd of(const p2p_rx_frame_indication* ind)
        {
            RxInd r;
            r.frame_type = ind->frame_type;
            const ieee80211_p2p_rx_context* ctx = nullptr;
            switch (ind->frame_type) {
            case P2P_TX_GO_NEG_REQ:
            case P2P_TX_GO_NEG_RESP:
                r.ta.assign(ind->u.go_neg.ta, ind->u.go_neg.ta + 6);
                r.token = ind->u.go_neg.dialog_token;
                ctx = ind->u.go_neg.rx_context;
                r.ies.assign(ind->u.go_neg.ies, ind->u.go_neg.ies + ind->u.go_neg.ie_len);
                break;
            // The confirmation has a status but no receive context is taken from it, so has_ctx
            // stays false.
            case P2P_TX_GO_NEG_CONF:
                r.ta.assign(ind->u.go_neg_conf.ta, ind->u.go_neg_conf.ta + 6);
                r.token = ind->u.go_neg_conf.dialog_token;
                r.status = ind->u.go_neg_conf.status;
                r.ies.assign(ind->u.go_neg_conf.ies, ind->u.go_neg_conf.ies + ind->u.go_neg_conf.ie_len);
                break;
            case P2P_TX_INVITE_REQ:
            case P2P_TX_PROV_DISC_REQ:
                r.ta.assign(ind->u.req.ta, ind->u.req.ta + 6);
                r.bssid.assign(ind->u.req.bssid, ind->u.req.bssid + 6);
                r.token = ind->u.req.dialog_token;
                ctx = ind->u.req.rx_context;
                r.ies.assign(ind->u.req.ies, ind->u.req.ies + ind->u.req.ie_len);
                break;
            // Every other type is read as a response; a frame type with another layout needs a
            // case of its own.
            default:
                r.ta.assign(ind->u.resp.ta, ind->u.resp.ta + 6);
                r.bssid.assign(ind->u.resp.bssid, ind->u.resp.bssid + 6);
                r.token = ind->u.resp.dialog_token;
                r.ies.assign(ind->u.resp.ies, ind->u.resp.ies + ind->u.resp.ie_len);
                break;
            }
            if (ctx) {
                r.has_ctx = true;
                r.frame_valid = ctx->frame_valid;
                r.rx_kind = ctx->rx_kind;
                r.has_chan_list = ctx->has_chan_list;
                r.start_new_group = ctx->start_new_group;
                r.we_are_GO = ctx->we_are_GO;
                r.peer_go_intent = ctx->peer_go_intent;
                r.rx_freq = ctx->rx_freq;
            }
            return r;
        }
    };
    std::vector<RxInd> rx_inds;
    std::function<void(const p2p_rx_frame_indication*)> on_rx;   // called during the indication

    ieee80211_p2p_prot* prot = nullptr;
    std::vector<uint32_t> os_events;   // types of the OS layer's events
    std::vector<std::pair<uint32_t, uint32_t>> tx_done;   // (frame type, status) of each completed transmit
    // Grows together with tx_done, so the same index in both means the same completed transmit.
    std::vector<p2p_tx_compl_event> tx_events;
    std::vector<uint32_t> disc_done;                       // status of each finished discovery
    std::vector<std::pair<uint8_t, uint8_t>> op_chans;     // (class, channel) of each operating-channel event
};

}  // namespace umac_test
