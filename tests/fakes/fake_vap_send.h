// The protocol layer's data transmit entry and the scanner's traffic gate as
// the miniport's send path sees them, scripted through link-time wrapping
// (-Wl,--wrap): each call is recorded and answered by the script, or goes
// to the real function when no script is set.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

struct ieee80211_vap;
struct wbuf;

namespace kel_fake {

struct VapSendCall {
    ieee80211_vap* vap;
    wbuf* buf;
    uint8_t tid;                 // the buffer's traffic identifier when handed over
    uint32_t flags;              // its flags word
    uint32_t exemption;
    int64_t at_us;               // virtual time of the call
    std::vector<uint8_t> head;   // the first bytes at the data pointer (up to 64)
};

struct TxStartCall {
    wbuf* buf;
    std::vector<std::pair<uint64_t, uint32_t>> segments;   // {bus address, length}
    void* context;
    int irql;
};

struct VapSend {
    // Answers wlan_vap_send: 0 taken (the frame stays with the script, see
    // held), 0x103 not taken, anything else failed (the script must have
    // completed the frame, as the real one does). Unset: the real function.
    std::function<int32_t(ieee80211_vap*, wbuf*)> answer;
    std::vector<VapSendCall> calls;
    // Unset: the real scanner's answer.
    std::function<int(ieee80211_vap*)> traffic_allowed;
    // The device layer's transmit start (kel_tx_start_dma): recorded and
    // answered by tx_start_answer (unset: 0); tx_started holds the frames
    // it took, for the test to complete.
    std::function<int32_t(wbuf*)> tx_start_answer;
    std::vector<TxStartCall> tx_starts;
    std::vector<wbuf*> tx_started;
    // The reassembly ageing (ieee80211_defrag_age_all): its age limits; the
    // real function runs too.
    std::vector<uint32_t> defrag_ages;
};

VapSend& vap_send();
void reset_vap_send();
// Scripts: take every frame into held (to complete later), refuse with
// 0x103 while *busy, or fail (completing the frame as not sent).
void vap_send_take_into(std::vector<wbuf*>* held, const bool* busy = nullptr);

}  // namespace kel_fake
