// Fixture of the link-machine and handshake tests: a PAL on the recording
// 802.11 side, which a test scripts to answer as the AMP port does (BSS
// started, peer joined, peer removed, BSS stopped, each as a report); the
// frames the PAL hands to its data path, taken at its entry; a scripted
// handshake peer made of the EAPOL builders; and a second PAL to wire back
// to back with the first.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pal/pal_types.h"
#include "tests/pal/pal_fixture.h"

namespace pal_test {

struct SentFrame {
    PAL_CONTEXT* context;
    uint8_t handle;
    uint8_t protocol;
    uint8_t priority;
    uint32_t cookie;
    Bytes payload;
    int64_t at_ms;
};

// Every frame a PAL handed to its data path, in order.
std::vector<SentFrame>& sent_frames();
// Link-supervision requests and replies handed to the data path.
int& supervision_sends();
// While set, each supervision request counts as unanswered (the data path
// raises the link's misses, as it does with no traffic).
bool& supervision_unanswered();

// A remote AMP_ASSOC: the address and the preferred channel list.
Bytes amp_assoc(const Bytes& address, const Bytes& list);
// A PAL frame from src to dst carrying the protocol and payload.
Bytes pal_frame(const uint8_t* src, const uint8_t* dst, uint8_t protocol, const Bytes& payload);

// The other end of the handshake from the EAPOL builders alone: its own
// context and link, the same dedicated key.
struct ScriptedPeer {
    ScriptedPeer(const Bytes& address, const Bytes& our_address, const Bytes& key, HW_BUS_INFO* os);
    Bytes m1();
    Bytes m2_for(const Bytes& m1);
    Bytes m3_for(const Bytes& m2);   // empty when message 2's MIC fails
    Bytes m4_for(const Bytes& m3);   // empty when message 3's MIC fails
    std::unique_ptr<PAL_CONTEXT> context;
    PAL_PHYS_LINK* link;
    Bytes address, our_address;
};

class PalLinkTest : public PalTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // How the scripted 802.11 side answers the PAL's requests.
    struct Side {
        bool bss_answers = true;      // slot 8: report 3 (4 when bss_fails)
        bool bss_fails = false;
        bool peer_answers = true;     // slot 13: report 13 (failed when peer_fails)
        bool peer_fails = false;
        bool removal_answers = true;  // slot 14: report 12
        bool stop_answers = true;     // slot 9: report 5
    } side_;

    // An HCI command queued, then its cycle.
    void host(const Bytes& packet);
    // Creates (or accepts) a physical link with a 32-byte key and gives it
    // the remote AMP_ASSOC.
    void open_link(uint8_t handle, bool initiator, const Bytes& assoc, PAL_CONTEXT* c = nullptr);
    // Worker cycles of the PAL(s) with the frames in flight delivered
    // between them.
    void run_ms(int64_t ms);
    // Runs until the predicate holds, at most max_ms. Whether it held.
    bool run_until(const std::function<bool()>& done, int64_t max_ms = 20000);
    // The events the host received from that PAL, with their times.
    std::vector<kel_fake::PalEvent> events_of(PAL_CONTEXT* c, uint8_t code = 0);
    // A one-PAL link brought to connected against a scripted responder.
    PAL_PHYS_LINK* connected_link(uint8_t handle, const Bytes& peer = kPeerAddress);
    // The PAL's EAPOL frames to the scripted peer since the index.
    std::vector<SentFrame> eapol_sent(size_t from = 0);
    // A frame from the scripted peer into the PAL's receive path.
    uint32_t receive_eapol(uint8_t handle, const Bytes& packet, const Bytes& peer = kPeerAddress);
    int calls(int slot) { return fake().count(slot); }
    int64_t first_call_ms(int slot);

    // A second PAL on the same adapter, its port at kPeerAddress; frames
    // each sends are delivered to the other's receive path.
    void start_second_pal();
    PAL_CONTEXT* ctx_b() { return pal_b_ ? &pal_b_->context : nullptr; }
    // While set, the send completion of a message 4 is not reported.
    bool hold_m4_report_ = false;
    std::vector<std::pair<PAL_CONTEXT*, Bytes>> held_m4_;   // (sender, its peer's address)
    void release_m4_reports();

    static const Bytes kLocalAddress, kPeerAddress, kKey, kCommonList, kNoCommonList;
    PAL_OBJECT* pal_b_ = nullptr;
    size_t delivered_ = 0;
};

}  // namespace pal_test
