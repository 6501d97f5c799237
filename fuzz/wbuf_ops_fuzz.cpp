// Random operations on packet buffers of every kind, each checked against a
// shadow copy of the frame's bytes: prepend, strip, extend and trim the
// tail, hide and restore the last four bytes, set the length, read bytes
// back through the copy and offset services. After every operation the
// frame read through the buffer must equal the shadow, the packet length its
// size, and a NET_BUFFER behind the buffer must agree on the length. Any
// difference, sanitizer or verifier report, or a block left behind after the
// buffer went back is a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"

namespace {

using Bytes = std::vector<uint8_t>;

void fail(const char* what, size_t step)
{
    std::fprintf(stderr, "packet buffer differs from its shadow: %s (operation %zu)\n", what, step);
    std::abort();
}

void* osdev() { return &kel_fuzz::machine().osdev; }

void setup_once()
{
    static bool done = [] {
        kel_fuzz::Machine& m = kel_fuzz::machine();
        static int hw = 0;
        m.adapter.Hw = (KEL_HW*)&hw;
        kel_fake::wbuf_pool_setup(&m.adapter, 4);
        // The pool's blocks go back before the process's statics do.
        std::atexit([] { kel_fake::wbuf_pool_teardown(); });
        return true;
    }();
    (void)done;
}

// A stack frame over one to three segments holding one ramp.
wbuf* make_stack_frame(kel_fake::StackFrame& f, kel_fuzz::Input& in, Bytes& shadow)
{
    std::vector<Bytes> segments(1 + in.u8() % 3);
    uint32_t total = 0;
    for (Bytes& seg : segments) {
        seg.resize(1 + in.u8() % 120);
        for (uint8_t& byte : seg)
            byte = (uint8_t)total++;
    }
    const uint32_t offset = in.u8() % total;
    const uint32_t length = in.u8() % (total - offset + 1);
    f = kel_fake::make_stack_frame(&kel_fuzz::machine().adapter, std::move(segments), offset, length);
    for (uint32_t k = 0; k < length; k++)
        shadow.push_back((uint8_t)(offset + k));
    return f.buf();
}

// The frame as the buffer's copy service reads it, asking for more than it holds.
Bytes read_back(wbuf* b)
{
    Bytes out((size_t)b->pktlen + 16, 0xEE);
    if (!b->methods->copy_out)
        return Bytes();
    uint32_t n = b->methods->copy_out(b, 0, (uint16_t)out.size(), out.data());
    out.resize(n);
    return out;
}

PNET_BUFFER nb_of(wbuf* b, uint32_t kind)
{
    if (kind == WBUF_TX_DATA || kind == WBUF_TX_NBL) {
        auto* d = (MP_TX_DESC*)b->owner;
        return d->Nbl ? d->Nbl->FirstNetBuffer : nullptr;
    }
    return nullptr;
}

void check(wbuf* b, uint32_t kind, const Bytes& shadow, size_t step)
{
    if (b->pktlen != shadow.size())
        fail("packet length", step);
    if (read_back(b) != shadow)
        fail("bytes", step);
    if (PNET_BUFFER nb = nb_of(b, kind)) {
        if (nb->DataLength != shadow.size())
            fail("NET_BUFFER data length", step);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup_once();
    kel_fuzz::Input in{data, size};
    const size_t before = kel_fuzz::allocations();
    kel_fake::WbufPool& pool = kel_fake::wbuf_pool();

    static const uint32_t kinds[] = {WBUF_TX_DATA, WBUF_TX_MGMT, WBUF_RX, WBUF_RX_COPY, WBUF_TX_NBL};
    const uint32_t kind = kinds[in.u8() % 5];
    Bytes shadow;
    kel_fake::StackFrame frame;
    wbuf* b = nullptr;
    if (kind == WBUF_TX_DATA) {
        b = make_stack_frame(frame, in, shadow);
    } else {
        b = MpWbufAlloc(osdev(), kind, 16 + in.u8() * 4);
        if (!b)
            return 0;
        if (kind == WBUF_TX_MGMT) {
            b->pktlen = 0;
        } else if (b->methods->set_pktlen(b, in.u8()) != 0) {  // as their users start them
            MpWbufComplete(osdev(), b);
            if (kind != WBUF_RX)
                MpWbufFree(b);
            kel_fuzz::check_no_leak(before);
            return 0;
        }
        shadow = read_back(b);
    }
    bool trimmed = false;
    uint8_t hidden[4] = {};
    bool single_mdl = kind != WBUF_TX_DATA || frame.mdls.size() == 1;
    bool pushed = false;

    for (size_t step = 0; step < 24 && !in.empty(); step++) {
        const uint8_t op = in.u8() % 8;
        const uint16_t n = in.u8();
        const wbuf_methods* m = b->methods;
        switch (op) {
        case 0:  // prepend n bytes of a pattern
            if (m->push) {
                if (uint8_t* p = m->push(b, n)) {
                    for (uint16_t k = 0; k < n; k++)
                        p[k] = (uint8_t)(0xA0 + k);
                    shadow.insert(shadow.begin(), p, p + n);
                    pushed = true;
                }
            }
            break;
        case 1:  // strip n bytes from the front
            if (m->pull && m->pull(b, n))
                shadow.erase(shadow.begin(), shadow.begin() + n);
            break;
        case 2:  // extend the tail: the new bytes are whatever the buffer holds there
            if (m->extend_tail && !trimmed) {
                const size_t old = shadow.size();
                if (m->extend_tail(b, n) == 0) {
                    Bytes now = read_back(b);
                    if (now.size() < old || !std::equal(shadow.begin(), shadow.end(), now.begin()))
                        fail("extend changed the frame", step);
                    shadow = now;
                }
            }
            break;
        case 3:  // trim n bytes from the tail
            if (m->trim_tail && !trimmed && m->trim_tail(b, n) == 0)
                shadow.resize(shadow.size() - n);
            break;
        case 4:  // hide the last four bytes (frames with one MDL, before any prepend)
            if (!trimmed && single_mdl && !pushed && kind != WBUF_TX_MGMT && MpWbufTrimTail(b) == 0) {
                std::memcpy(hidden, shadow.data() + shadow.size() - 4, 4);
                shadow.resize(shadow.size() - 4);
                trimmed = true;
            }
            break;
        case 5:  // and restore them
            MpWbufUntrimTail(b);
            if (trimmed)
                shadow.insert(shadow.end(), hidden, hidden + 4);
            trimmed = false;
            break;
        case 6:  // a fresh extent from the buffer start
            if (m->set_pktlen && !trimmed && m->set_pktlen(b, n) == 0) {
                shadow = read_back(b);
                pushed = false;
            }
            break;
        case 7: {  // bytes at an offset, through both services
            const uint16_t off = (uint16_t)(in.u16() % (shadow.size() + 4));
            uint8_t* at = MpWbufOffsetPtr(b, off);
            if ((at != nullptr) != (off < shadow.size()))
                fail("offset pointer past or short of the frame", step);
            if (at && *at != shadow[off])
                fail("byte at offset", step);
            uint8_t out[32];
            const uint32_t want = in.u8() % 32;
            const uint32_t got = m->copy_out ? m->copy_out(b, off, (uint16_t)want, out) : 0;
            const size_t avail = off < shadow.size() ? shadow.size() - off : 0;
            if (got != (want < avail ? want : avail) || (got && std::memcmp(out, shadow.data() + off, got)))
                fail("copy at offset", step);
            break;
        }
        }
        check(b, kind, shadow, step);
    }

    switch (kind) {
    case WBUF_TX_DATA:
        MpWbufRelease(b);
        kel_fake::free_stack_frame(frame);
        break;
    case WBUF_RX:
        MpWbufComplete(osdev(), b);
        break;
    case WBUF_TX_MGMT:
        MpWbufRelease(b);
        break;
    default:
        MpWbufFree(b);
        break;
    }
    pool.completions.clear();
    pool.desc_frees.clear();
    pool.desc_recycles.clear();
    pool.rx_frees.clear();
    pool.rx_recycles.clear();
    pool.rx_alloc_sizes.clear();
    pool.tx_alloc_sizes.clear();
    kel_fuzz::check_no_leak(before);
    return 0;
}
