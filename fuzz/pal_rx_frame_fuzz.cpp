// The PAL data path with any frames from the air and any ACL packets from
// the host: the input first gives the debug flags and says which links
// exist (each with a logical link and, unless its bit 4 + index is set,
// the peer address 02:4B:45:00:00:A0 + handle) and, two bits a link, the
// step each is in (connected; in the handshake as initiator waiting for
// message 2 or 4, or as responder waiting for message 1), then gives
// records of a kind byte (bit 0: from the host, else from the air), a
// 16-bit length and that many bytes, each handed over in a buffer of
// exactly that size. What a record queues (an EAPOL-Key message for its
// link's handshake) is handled by the worker's cycles before the next. Any
// read past a buffer, sanitizer or verifier report is a finding; so is an
// ACL packet handed to the host that does not lie inside its frame.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/pal_fuzz_support.h"
#include "pal/pal_data.h"
#include "pal/pal_events.h"
#include "pal/pal_link_sm.h"
#include "pal/pal_links.h"

namespace {

constexpr size_t kMaxRecord = 2048;

// The steps a link can be put in: (major, minor, initiator).
struct Step {
    uint8_t major;
    uint8_t minor;
    uint8_t initiator;
};
constexpr Step kSteps[4] = {
    {PAL_MAJOR_CONNECTED, PAL_MINOR_CONNECTED, 0},
    {PAL_MAJOR_4WAY, PAL_MINOR_WAIT_M2, 1},
    {PAL_MAJOR_4WAY, PAL_MINOR_WAIT_M4, 1},
    {PAL_MAJOR_4WAY, PAL_MINOR_WAIT_M1, 0},
};

[[noreturn]] void fail(const char* what) { kel_fuzz::finding("pal_rx_frame", what); }

// The frame the host hook is handed from; its packet must lie inside.
const uint8_t* g_frame;
size_t g_frame_length;

void host_acl(PAL_CONTEXT*, const uint8_t* packet, uint16_t length)
{
    if (length < PAL_ACL_HEADER || packet < g_frame || packet + length > g_frame + g_frame_length)
        fail("ACL packet outside its frame");
    if (kdl_le16(packet + 2) + PAL_ACL_HEADER != length)
        fail("ACL data length not the packet's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PAL_OPS ops;
    PAL_CONTEXT* c = kel_fuzz::pal_context({&ops, true, true});
    const size_t before = kel_fuzz::pal_begin_input(c);
    kel_fuzz::Input in{data, size};

    pal_set_acl_data_cb(host_acl);
    c->debug_flags = in.u8();
    const uint8_t links = in.u8();
    const uint8_t steps = in.u8();
    for (uint8_t i = 0; i < 4; i++) {
        if (!(links & (1 << i)))
            continue;
        const uint8_t handle = (uint8_t)(i + 1);
        PAL_PHYS_LINK* l = pal_link_alloc(c, handle);
        const Step& step = kSteps[(steps >> (2 * i)) & 3];
        l->major = step.major;
        l->minor = step.minor;
        l->initiator = step.initiator;
        if (!(links & (16 << i))) {
            const uint8_t peer[6] = {0x02, 0x4B, 0x45, 0x00, 0x00, (uint8_t)(0xA0 + handle)};
            std::memcpy(l->amp_assoc + 3, peer, 6);
            l->remote_addr = l->amp_assoc + 3;
        }
        PAL_FLOW_SPEC fs{};
        fs.id = handle;
        fs.service_type = (uint8_t)(1 + (i & 1));
        fs.sdu_inter_arrival = 0xFFFFFFFF;
        fs.access_latency = i & 2 ? 0xFFFFFFFF : 10000;
        pal_logical_alloc(l, &fs, &fs);
    }
    while (!in.empty()) {
        const uint8_t kind = in.u8();
        size_t n = in.u16();
        if (n > kMaxRecord)
            n = kMaxRecord;
        std::vector<uint8_t> bytes(n);
        n = in.take(bytes.data(), n);
        // A buffer of its own: a read past it is a sanitizer report.
        uint8_t* exact = new uint8_t[n ? n : 1];
        if (n)
            std::memcpy(exact, bytes.data(), n);
        if (kind & 1) {
            pal_hci_acl_data(c, exact, (uint32_t)n);
        } else {
            g_frame = exact;
            g_frame_length = n;
            pal_rx_frame(c, exact, (uint16_t)n);
        }
        delete[] exact;
        g_frame = nullptr;
        kel_fuzz::pal_run_worker(c);
    }
    kel_fuzz::pal_end_input(c, before);
    return 0;
}
