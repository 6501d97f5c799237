/*
 * Sets up and tears down the data-path tests, makes their vaps, peers and frames, and records what
 * reaches the OS side. Received frames arrive in the os_ callbacks, which copy the bytes into the
 * OsPort and then free the chain. Sent frames go through kel_tx_send to the fake device layer,
 * which holds accepted ones until they are completed. Cleanup follows ownership: frames are
 * finished first, then peers leave and drop their references, and the memory behind the stack
 * frames goes last. make_vap must run before make_peer and from_ap, which use the vap and its
 * address.
 */
#include "tests/umac/adapter/txrx_fixture.h"

#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/adapter/kel_amsdu.h"
#include "umac/adapter/kel_tx.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace adapter_test {

namespace {

// Flattens the chain into one copy without marks between buffers. A copy is needed because the
// callbacks free the chain right after recording it.
Bytes frame_bytes(wbuf* buf)
{
    Bytes out;
    for (wbuf* b = buf; b; b = b->next)
        out.insert(out.end(), b->data, b->data + b->pktlen);
    return out;
}

void os_rx_deliver(void* port, wbuf* frame, uint32_t type, uint32_t subtype, void*)
{
    static_cast<OsPort*>(port)->delivered.push_back({type, subtype, frame_bytes(frame)});
    ieee80211_wbuf_free_chain(frame);
}
int os_rx_filter(void* port, wbuf*, uint32_t, uint32_t, void*)
{
    // Records the answer and leaves the frame with the caller, unlike the delivering callbacks,
    // which free it.
    auto* p = static_cast<OsPort*>(port);
    p->filtered.push_back(p->filter_all ? 1 : 0);
    return p->filter_all ? 1 : 0;
}
void os_rx_monitor(void* port, wbuf* frame, void*)
{
    static_cast<OsPort*>(port)->monitored.push_back(frame_bytes(frame));
    ieee80211_wbuf_free_chain(frame);
}
int32_t os_tx_send(void* port, wbuf* frame)
{
    static_cast<OsPort*>(port)->tx_sends++;
    return kel_tx_send(frame, 0, 0);
}
void os_rx_forward(void* port, wbuf* frame)
{
    static_cast<OsPort*>(port)->forwarded.push_back(frame_bytes(frame));
    ieee80211_wbuf_free_chain(frame);
}
void os_tx_complete(void* port, wbuf*, const void* status)
{
    // Keeps just the status flags. The frame is not freed here, as its completion goes on after
    // this callback.
    static_cast<OsPort*>(port)->completed.push_back(static_cast<const ieee80211_tx_status*>(status)->ts_flags);
}

// Initialized by position, so the order must match the members of ieee80211_vap_os_ops.
const ieee80211_vap_os_ops kOsOps = {os_rx_deliver, os_rx_filter, os_rx_monitor, os_tx_send, os_rx_forward,
                                     os_tx_complete};

}  // namespace

Bytes header_bytes(const Hdr& h)
{
    // The two zero bytes are the duration field.
    Bytes b = {h.fc0, h.fc1, 0, 0};
    b.insert(b.end(), h.a1.begin(), h.a1.end());
    b.insert(b.end(), h.a2.begin(), h.a2.end());
    b.insert(b.end(), h.a3.begin(), h.a3.end());
    // Low byte first, as 802.11 sends it: 0x0102 becomes 02 01.
    b.push_back((uint8_t)h.seqctl);
    b.push_back((uint8_t)(h.seqctl >> 8));
    if (h.four)
        b.insert(b.end(), h.a4.begin(), h.a4.end());
    if (h.qos) {
        b.push_back(h.qos0);
        b.push_back(0);
    }
    b.insert(b.end(), h.pad, 0);
    return b;
}

// The type goes high byte first, so 0x0800 gives AA AA 03 00 00 00 08 00. The parameter oui2
// replaces the last byte of the OUI.
Bytes llc_snap(uint16_t type, uint8_t oui2) { return {0xAA, 0xAA, 0x03, 0x00, 0x00, oui2, (uint8_t)(type >> 8), (uint8_t)type}; }

void DataPathTest::SetUp()
{
    AdapterTest::SetUp();
    attach_ok();
}

void DataPathTest::reset_vaps()
{
    // Frames can hold node references, so held ones are drained and completed before the peers
    // leave, and the peers go before their vaps.
    kel_amsdu_drain(kr());
    dev().complete_all_tx(IEEE80211_TX_ERROR);
    dev().tx.clear();
    for (ieee80211_node* ni : peers_) {
        ieee80211_sta_leave(ni);
        ieee80211_node_unref(ni);
    }
    peers_.clear();
    // Ends because destroy_vap takes the vap out of vaps_.
    while (!vaps_.empty())
        destroy_vap(vaps_.back());
    plat::quiesce();
}

void DataPathTest::TearDown()
{
    kel_amsdu_drain(kr());
    dev().complete_all_tx(IEEE80211_TX_ERROR);
    // Received frames the fake device layer still holds have no other owner at this point.
    for (kel_fake::RxHeld& h : dev().rx_held)
        ieee80211_wbuf_free_chain(h.buf);
    dev().rx_held.clear();
    plat::quiesce();
    for (ieee80211_node* ni : peers_) {
        ieee80211_sta_leave(ni);
        ieee80211_node_unref(ni);
    }
    peers_.clear();
    plat::quiesce();
    // Comes after the drains and completions above, since those may still use these descriptors.
    for (kel_fake::StackFrame& f : stack_frames_)
        kel_fake::free_stack_frame(f);
    stack_frames_.clear();
    AdapterTest::TearDown();
}

ieee80211_vap* DataPathTest::make_vap(uint32_t opmode)
{
    ieee80211_vap* vap = create_vap(opmode);
    if (!vap)
        return nullptr;
    if (opmode == IEEE80211_M_STA) {
        bss_ = ieee80211_alloc_node(&ic()->ic_sta, vap, kApMac.data());
        ieee80211_addr_copy(bss_->ni_bssid, kApMac.data());
        // Association ID 1 with the two top bits set, as the field is carried in frames.
        bss_->ni_associd = 0xC001;
        bss_->ni_flags |= IEEE80211_NODE_AUTH | IEEE80211_NODE_QOS;
    } else {
        bss_ = ieee80211_alloc_node(&ic()->ic_sta, vap, vap->iv_myaddr);
        ieee80211_addr_copy(bss_->ni_bssid, vap->iv_myaddr);
    }
    bss_->ni_ic = ic();
    ieee80211_vap_set_bss_node(bss_);
    plat::quiesce();   // the replaced BSS node's freed notice
    set_ready(vap);
    vap->iv_bsschan = ic()->ic_curchan;
    // 2346 is longer than the frames the tests build, so neither RTS by length nor fragmentation
    // starts unless a test lowers a threshold.
    vap->iv_dp.rts_threshold = 2346;
    vap->iv_dp.frag_threshold = 2346;
    wlan_vap_set_os_ctx(vap, const_cast<ieee80211_vap_os_ops*>(&kOsOps));
    wlan_vap_set_os_port(vap, &port_);
    vap_ = vap;
    std::memcpy(me_.data(), vap->iv_myaddr, 6);
    return vap;
}

ieee80211_node* DataPathTest::make_peer(ieee80211_vap* vap, const Mac& mac, uint32_t flags)
{
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, vap, mac.data());
    ni->ni_ic = ic();
    ni->ni_flags |= flags;
    // Numbering starts at 2, so the first peer gets 0xC002 and the second 0xC003. ID 1 stays with
    // a station vap's BSS node.
    ni->ni_associd = (uint16_t)(0xC000 | (peers_.size() + 2));
    ieee80211_addr_copy(ni->ni_bssid, vap->iv_myaddr);
    peers_.push_back(ni);
    return ni;
}

wbuf* DataPathTest::eth_frame(const Mac& da, const Mac& sa, uint16_t type, size_t payload, uint8_t fill)
{
    Bytes b(da.begin(), da.end());
    b.insert(b.end(), sa.begin(), sa.end());
    b.push_back((uint8_t)(type >> 8));
    b.push_back((uint8_t)type);
    b.insert(b.end(), payload, fill);
    return tx_bytes(b);
}

wbuf* DataPathTest::tx_bytes(const Bytes& bytes)
{
    // The buffer is 128 bytes larger than the frame, so a frame of 100 bytes takes 228.
    wbuf* b = MpWbufAlloc(&bus_, WBUF_TX_NBL, (uint32_t)(64 + bytes.size() + 64));
    EXPECT_NE(nullptr, b);
    EXPECT_EQ(0, b->methods->set_pktlen(b, 64));
    EXPECT_EQ(0, b->methods->extend_tail(b, (uint16_t)bytes.size()));
    std::memcpy(b->data, bytes.data(), bytes.size());
    return b;
}

wbuf* DataPathTest::stack_frame(const Bytes& bytes)
{
    Bytes segment(64, 0);   // room in front
    segment.insert(segment.end(), bytes.begin(), bytes.end());
    // The fixture keeps the frame in stack_frames_ and frees it in TearDown, so a test must not
    // free it itself.
    stack_frames_.push_back(kel_fake::make_stack_frame(&adapter_, {segment}, 64, (ULONG)bytes.size()));
    return stack_frames_.back().buf();
}

wbuf* DataPathTest::rx_frame(const Bytes& bytes)
{
    wbuf* b = MpWbufAlloc(&bus_, WBUF_RX_COPY, (uint32_t)bytes.size());
    EXPECT_NE(nullptr, b);
    EXPECT_EQ(0, b->methods->set_pktlen(b, (uint16_t)bytes.size()));
    std::memcpy(b->data, bytes.data(), bytes.size());
    return b;
}

Hdr DataPathTest::from_ap(uint16_t seq) const
{
    Hdr h;
    h.fc0 = 0x08;
    h.fc1 = 0x02;
    // From-DS addressing: receiver, then BSSID, then original source. me_ is all zero until
    // make_vap has run.
    h.a1 = me_;
    h.a2 = kApMac;
    h.a3 = kHostMac;
    h.seqctl = seq;
    return h;
}

wbuf* DataPathTest::rx_data(const Hdr& h, const Bytes& body)
{
    Bytes b = header_bytes(h);
    b.insert(b.end(), body.begin(), body.end());
    return rx_frame(b);
}

}  // namespace adapter_test
