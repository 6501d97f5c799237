/*
 * Runs a PAL's physical links through their handshake with no radio, against either a scripted
 * peer or a second PAL. Frames the PAL sends are caught by wrapped send functions and kept in one
 * list shared by the process and guarded by a lock. Time moves in 50 ms steps, and after each step
 * the new EAPOL frames are handed to the second PAL, if there is one, and a sent message 4 is
 * reported back to its sender. Calls to the 802.11 side are answered at once by a hook that tests
 * can tune. The shared records outlive a test, so they are reset before each start.
 */
#include "tests/pal/pal_link_fixture.h"

#include <cstring>
#include <mutex>

#include "pal/pal_eapol.h"
#include "pal/pal_handshake.h"
#include "pal/pal_links.h"
#include "pal/pal_wpa_keys.h"

namespace pal_test {
namespace {

// Guards the sent frames and both supervision values, since the PAL may send from its worker while
// the test reads. It is not recursive, so it must not be held while calling into the PAL.
std::mutex g_sent_lock;

// The report code that tells a PAL its message 4 has gone out.
constexpr uint8_t kM4Sent = 20;

}  // namespace

// Frames are only appended during a test, because the delivery position is an index into this
// list. The caller takes the lock.
std::vector<SentFrame>& sent_frames()
{
    static std::vector<SentFrame> frames;
    return frames;
}

int& supervision_sends()
{
    static int n = 0;
    return n;
}

// While set, each supervision send of kind 4 counts as a miss, as if the peer had gone silent.
bool& supervision_unanswered()
{
    static bool unanswered = false;
    return unanswered;
}

}  // namespace pal_test

// The data path's entry as the PAL's own code calls it: the frame is kept
// for the test, which delivers it.
extern "C" void __wrap__Z19pal_send_data_frameP13PAL_PHYS_LINKPKhthhj(PAL_PHYS_LINK* link, const uint8_t* payload,
                                                                      uint16_t length, uint8_t protocol,
                                                                      uint8_t priority, uint32_t cookie)
{
    std::lock_guard<std::mutex> g(pal_test::g_sent_lock);
    // The payload is copied, as the pointer belongs to the sender and the frame is delivered only
    // after a later time step.
    pal_test::sent_frames().push_back(pal_test::SentFrame{link->context, link->handle, protocol, priority, cookie,
                                                          pal_test::Bytes(payload, payload + length),
                                                          plat::now_ms()});
}

// The linker's symbol wrapping sends the PAL's calls here, which is why the name is the mangled
// one. A change to the real function's parameters changes that name too.
extern "C" void __wrap__Z25pal_send_link_supervisionP13PAL_PHYS_LINKh(PAL_PHYS_LINK* link, uint8_t kind)
{
    std::lock_guard<std::mutex> g(pal_test::g_sent_lock);
    pal_test::supervision_sends()++;
    if (kind == 4 && pal_test::supervision_unanswered())
        link->supervision_misses++;
}

namespace pal_test {

const Bytes PalLinkTest::kLocalAddress = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x01};
const Bytes PalLinkTest::kPeerAddress = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x77};
const Bytes PalLinkTest::kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA,
                                 0xCB, 0xDC, 0xED, 0xFE, 0x0F, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56,
                                 0x67, 0x78, 0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0xF0};
// 2.4 GHz class 12 of the US: channels 1-11, as the local default list.
const Bytes PalLinkTest::kCommonList = {'U', 'S', ' ', 201, 12, 0};
// 5 GHz class 1 only.
const Bytes PalLinkTest::kNoCommonList = {'U', 'S', ' ', 201, 1, 0};

// The address goes in as element 1 and the channel list as element 2.
Bytes amp_assoc(const Bytes& address, const Bytes& list) { return cat({tlv(1, address), tlv(2, list)}); }

// With both distribution system bits set in byte 1, an 802.11 header carries four addresses:
// receiver at 4, transmitter at 10, destination at 16 and source at 24. The LLC/SNAP bytes follow
// at 30, and the protocol number takes 36 and 37, high byte first.
Bytes pal_frame(const uint8_t* src, const uint8_t* dst, uint8_t protocol, const Bytes& payload)
{
    Bytes f(PAL_FRAME_HEADER, 0);
    f[0] = 0x08;
    f[1] = 0x03;
    std::memcpy(&f[4], dst, 6);
    std::memcpy(&f[10], src, 6);
    std::memcpy(&f[16], dst, 6);
    std::memcpy(&f[24], src, 6);
    const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58};
    std::memcpy(&f[30], snap, 6);
    f[37] = protocol;
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

/* ---- the scripted peer --------------------------------------------------------------------------- */

ScriptedPeer::ScriptedPeer(const Bytes& addr, const Bytes& ours, const Bytes& key, HW_BUS_INFO* os)
    : context(new PAL_CONTEXT{}), address(addr), our_address(ours)
{
    context->os_handle = os;
    // The roles are swapped: the peer's address is local here, and the PAL under test is the
    // remote side. Both ends must agree on this or their derived keys differ.
    std::memcpy(context->local_addr, address.data(), 6);
    link = &context->links[1];
    link->in_use = 1;
    link->handle = 1;
    link->context = context.get();
    std::memcpy(link->key, key.data(), key.size());
    link->key_length = (uint8_t)key.size();
    // The link keeps a pointer into these bytes, not a copy, so they must stay in place for as
    // long as the link is used.
    link->remote_addr = our_address.data();
}

Bytes ScriptedPeer::m1()
{
    Bytes out(PAL_EAPOL_M1_SIZE);
    // The buffer is made at the full size and then cut to the length the builder returns.
    out.resize(pal_eapol_build_m1(link, out.data()));
    return out;
}

// Taking message 1 fills in the replay counter, which message 2 has to echo. A message 1 that is
// refused gives an empty result.
Bytes ScriptedPeer::m2_for(const Bytes& m1)
{
    uint8_t replay[PAL_EAPOL_REPLAY_SIZE];
    if (pal_eapol_take_m1(link, m1.data(), m1.size(), replay) != PAL_EAPOL_OK)
        return {};
    Bytes out(PAL_EAPOL_M2_SIZE);
    out.resize(pal_eapol_build_m2(context.get(), link, replay, out.data()));
    return out;
}

Bytes ScriptedPeer::m3_for(const Bytes& m2)
{
    // The order matters: message 2 supplies what the key is derived from, and its MIC can be
    // checked only once that key exists.
    if (pal_eapol_take_m2(link, m2.data(), m2.size()) != PAL_EAPOL_OK ||
        pal_derive_link_ptk(context.get(), link) != PAL_EAPOL_OK ||
        pal_eapol_check_mic(link, m2.data(), m2.size()) != PAL_EAPOL_OK)
        return {};
    static const uint8_t kRsn[PAL_EAPOL_RSN_ELEMENT_SIZE] = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04,
                                                             0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00,
                                                             0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
    Bytes out(PAL_EAPOL_M3_SIZE);
    out.resize(pal_eapol_build_m3(context.get(), link, kRsn, out.data()));
    return out;
}

// The MIC check needs the key already set up on this link, so the same peer object must have
// answered message 1 first. The replay counter is copied from message 3.
Bytes ScriptedPeer::m4_for(const Bytes& m3)
{
    if (pal_eapol_check_mic(link, m3.data(), m3.size()) != PAL_EAPOL_OK)
        return {};
    Bytes out(PAL_EAPOL_M4_SIZE);
    out.resize(pal_eapol_build_m4(link, m3.data() + PAL_EAPOL_REPLAY, out.data()));
    return out;
}

/* ---- the fixture --------------------------------------------------------------------------------- */

void PalLinkTest::SetUp()
{
    PalTest::SetUp();
    {
        // The lock is held only for the reset, as the start below may itself send.
        std::lock_guard<std::mutex> g(g_sent_lock);
        sent_frames().clear();
        supervision_sends() = 0;
        supervision_unanswered() = false;
    }
    ASSERT_EQ(0, start_pal());
    make_ready();
    fake().domains["US "] = {16, 16};
    // Plays the 802.11 side: a call that succeeds is followed at once by the report it would lead
    // to, unless the test has switched that answer off. Reports go to the calling context, so this
    // serves a second PAL as well.
    fake().on_call = [this](int slot, PAL_CONTEXT* c, PAL_PHYS_LINK* l) {
        // The slot is tested first because it indexes the results, and the registration is
        // recorded as -1. A call set to fail gets no report.
        if (slot < 0 || !c || fake().result[slot])
            return;
        const uint8_t* peer = l ? l->remote_addr : nullptr;
        if (slot == 8 && side_.bss_answers)
            kel_fake::inject_report(c, side_.bss_fails ? 4 : 3, false);
        else if (slot == 13 && side_.peer_answers)
            kel_fake::inject_report(c, 13, side_.peer_fails, 100, peer);
        else if (slot == 14 && side_.removal_answers)
            kel_fake::inject_report(c, 12, false, 100, peer);
        else if (slot == 9 && side_.stop_answers)
            kel_fake::inject_report(c, 5, false);
    };
    // Drops what the start and the ready report left behind, so tests see only their own events
    // and calls.
    fake().events.clear();
    fake().calls.clear();
}

void PalLinkTest::TearDown()
{
    // The hook captures this fixture and would answer calls made during the teardown, so it goes
    // first.
    fake().on_call = nullptr;
    if (pal_b_) {
        // The second PAL uses the fixture's hardware and adapter, so it is freed before the base
        // class takes its turn.
        PalFree(pal_b_);
        kdl_os_mem_free_tracked(pal_b_);
        pal_b_ = nullptr;
    }
    PalTest::TearDown();
}

void PalLinkTest::host(const Bytes& packet)
{
    (void)command(packet);
    // One step is one worker cycle, enough for the single message just queued.
    run_ms(50);
}

// Queues the create command for an initiator or the accept command otherwise, then the peer's AMP
// ASSOC for the same handle. The create must come first, since the write needs the link it makes.
// A null context means the first PAL.
void PalLinkTest::open_link(uint8_t handle, bool initiator, const Bytes& assoc, PAL_CONTEXT* c)
{
    c = c ? c : ctx();
    const Bytes create = cmd(initiator ? 0x0435 : 0x0436, cat({{handle, 32, 3}, kKey}));
    // Offset 0 and the full length, low byte first: the whole ASSOC goes in one write, so it must
    // fit in a single queued message.
    const Bytes write = cmd(0x140B, cat({{handle, 0, 0, (uint8_t)assoc.size(), (uint8_t)(assoc.size() >> 8)}, assoc}));
    ASSERT_EQ(0, PalQueueMessage(c, PAL_MSG_HCI_COMMAND, 0, create.data(), (uint32_t)create.size()));
    ASSERT_EQ(0, PalQueueMessage(c, PAL_MSG_HCI_COMMAND, 0, write.data(), (uint32_t)write.size()));
    // Two messages at one per 50 ms cycle.
    run_ms(100);
}

void PalLinkTest::run_ms(int64_t ms)
{
    // Time is rounded up to whole steps: 120 ms runs three of them, 150 ms.
    for (int64_t t = 0; t < ms; t += 50) {
        plat::run_for_ms(50);
        std::vector<SentFrame> now;
        {
            std::lock_guard<std::mutex> g(g_sent_lock);
            // Only frames not yet seen are copied, and the lock is released before they are
            // delivered, because a delivery can make the PAL send again. Such a frame waits for
            // the next step.
            now.assign(sent_frames().begin() + (long)delivered_, sent_frames().end());
            delivered_ = sent_frames().size();
        }
        for (const SentFrame& f : now) {
            if (f.protocol != PAL_PROTOCOL_EAPOL)
                continue;
            // Without a second PAL there is no receiver, and the test answers the frames itself.
            PAL_CONTEXT* to = pal_b_ ? (f.context == ctx() ? ctx_b() : ctx()) : nullptr;
            PAL_PHYS_LINK* sender = pal_find_link(f.context, f.handle);
            // The link may have gone since it sent the frame, which is then dropped.
            if (!sender || !sender->remote_addr)
                continue;
            const Bytes peer(sender->remote_addr, sender->remote_addr + 6);
            if (to) {
                // The receiver finds its link by the sender's address, since each side chooses its
                // own handle. With no such link the frame is lost, as on the air.
                if (PAL_PHYS_LINK* r = pal_link_by_addr(to, f.context->local_addr)) {
                    const Bytes frame = pal_frame(f.context->local_addr, to->local_addr, f.protocol, f.payload);
                    pal_rx_eapol(r, frame.data(), (uint16_t)frame.size());
                }
            }
            // The AMP port reports a message 4 once it is on the air.
            if (((f.cookie >> 16) & 0xFF) == PAL_COOKIE_M4) {
                // A held report keeps its context and a copy of the peer's address, so it can
                // still be given after the link has changed.
                if (hold_m4_report_)
                    held_m4_.emplace_back(f.context, peer);
                else
                    kel_fake::inject_report(f.context, kM4Sent, false, 100, peer.data());
            }
        }
    }
}

// Gives the held reports in the order the frames were sent. The hold itself stays as it was, so
// later ones are still kept back.
void PalLinkTest::release_m4_reports()
{
    for (auto& h : held_m4_)
        kel_fake::inject_report(h.first, kM4Sent, false, 100, h.second.data());
    held_m4_.clear();
}

// The condition is tested before each step, so one that already holds costs no time, and once more
// after the last step.
bool PalLinkTest::run_until(const std::function<bool()>& done, int64_t max_ms)
{
    for (int64_t t = 0; t < max_ms; t += 50) {
        if (done())
            return true;
        run_ms(50);
    }
    return done();
}

// Code 0 matches every event of the context, even one with no bytes.
std::vector<kel_fake::PalEvent> PalLinkTest::events_of(PAL_CONTEXT* c, uint8_t code)
{
    std::lock_guard<std::mutex> g(fake().lock);
    std::vector<kel_fake::PalEvent> out;
    for (const kel_fake::PalEvent& e : fake().events)
        if (e.context == c && (code == 0 || (!e.bytes.empty() && e.bytes[0] == code)))
            out.push_back(e);
    return out;
}

std::vector<SentFrame> PalLinkTest::eapol_sent(size_t from)
{
    std::lock_guard<std::mutex> g(g_sent_lock);
    std::vector<SentFrame> out;
    for (size_t i = from; i < sent_frames().size(); i++)
        if (sent_frames()[i].protocol == PAL_PROTOCOL_EAPOL && sent_frames()[i].context == ctx())
            out.push_back(sent_frames()[i]);
    return out;
}

uint32_t PalLinkTest::receive_eapol(uint8_t handle, const Bytes& packet, const Bytes& peer)
{
    PAL_PHYS_LINK* l = pal_find_link(ctx(), handle);
    // No such link: nothing is delivered, and 0xFF is the fixture's own answer.
    if (!l)
        return 0xFF;
    const Bytes frame = pal_frame(peer.data(), kLocalAddress.data(), PAL_PROTOCOL_EAPOL, packet);
    return pal_rx_eapol(l, frame.data(), (uint16_t)frame.size());
}

// Brings a link up as initiator: the PAL sends messages 1 and 3, and one scripted peer answers
// with 2 and 4. The same peer object is used throughout because it carries the key from one answer
// to the next. Null means that some stage did not come in time.
PAL_PHYS_LINK* PalLinkTest::connected_link(uint8_t handle, const Bytes& peer)
{
    const size_t from = eapol_sent().size();
    open_link(handle, true, amp_assoc(peer, kCommonList));
    ScriptedPeer p(peer, kLocalAddress, kKey, &bus_);
    if (!run_until([&] { return eapol_sent(from).size() >= 1; }))
        return nullptr;
    receive_eapol(handle, p.m2_for(eapol_sent(from)[0].payload), peer);
    if (!run_until([&] { return eapol_sent(from).size() >= 2; }))
        return nullptr;
    receive_eapol(handle, p.m4_for(eapol_sent(from)[1].payload), peer);
    PAL_PHYS_LINK* l = pal_find_link(ctx(), handle);
    // If the link was not found the condition never holds, so the wait runs out and null is
    // returned.
    if (!run_until([&] { return l && l->major == PAL_MAJOR_CONNECTED; }))
        return nullptr;
    return l;
}

int64_t PalLinkTest::first_call_ms(int slot)
{
    std::lock_guard<std::mutex> g(fake().lock);
    for (const kel_fake::PalCall& c : fake().calls)
        if (c.slot == slot)
            return c.at_ms;
    // Real times are not negative, so -1 means the slot was never called.
    return -1;
}

void PalLinkTest::start_second_pal()
{
    PVOID object = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PalAllocate(&handle_storage_, &object));
    // Stored before the initialisation, so the teardown releases the object even if a later check
    // ends this function.
    pal_b_ = (PAL_OBJECT*)object;
    ASSERT_EQ(0, PalInitialize(pal_b_, hw_.get(), &adapter_, nullptr, 0));
    // This report gives the second PAL the peer's address as its own, so the two PALs are each
    // other's remote side.
    ASSERT_EQ(0, kel_fake::inject_report(ctx_b(), 0, false, 100, kPeerAddress.data()));
    ASSERT_TRUE(run_until([&] { return ctx_b()->state == PAL_STATE_READY; }, 2000));
}

}  // namespace pal_test
