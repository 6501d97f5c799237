// The PAL's HCI command path with any command packets: the input first says
// which host links exist (connected or not, with logical links) and then
// gives command packets, each a length byte and that many bytes, handed to
// the dispatcher in a buffer of exactly that size, as the host side queues
// them. Any read past a packet, sanitizer or verifier report is a finding;
// so is a slot table left inconsistent (a logical link outside its slot, a
// key length above its field).
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/pal_fuzz_support.h"
#include "pal/pal_core.h"
#include "pal/pal_hci.h"
#include "pal/pal_links.h"

namespace {

[[noreturn]] void fail(const char* what) { kel_fuzz::finding("pal_hci_command", what); }

void check(PAL_CONTEXT* c)
{
    for (const PAL_PHYS_LINK& l : c->links) {
        if (!l.in_use)
            continue;
        if (l.key_length > PAL_KEY_SIZE)
            fail("key length above its field");
        for (uint32_t i = 0; i < PAL_MAX_LOGICAL_LINKS; i++)
            if (l.logical[i].handle && ((l.logical[i].handle >> 8) & 0x0F) != i)
                fail("logical link outside its slot");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PAL_OPS ops;
    PAL_CONTEXT* c = kel_fuzz::pal_context({&ops, true, true});
    const size_t before = kel_fuzz::pal_begin_input(c);
    kel_fuzz::Input in{data, size};

    c->amp_info.local_info[PAL_AMPI_AMP_STATUS] = 6;
    pal_amp_info_init(c);
    InterlockedExchange(&c->state, PAL_STATE_READY);
    const uint8_t links = in.u8();
    for (uint8_t i = 0; i < 3; i++) {
        if (!(links & (1 << i)))
            continue;
        PAL_PHYS_LINK* l = pal_link_alloc(c, (uint8_t)(i + 1));
        if (links & (8 << i)) {
            l->major = PAL_MAJOR_CONNECTED;
            l->minor = PAL_MINOR_CONNECTED;
            PAL_FLOW_SPEC fs{};
            fs.id = (uint8_t)(i + 1);
            fs.service_type = 1;
            pal_logical_alloc(l, &fs, &fs);
        }
    }
    while (!in.empty()) {
        const uint8_t n = in.u8();
        std::vector<uint8_t> packet(n);
        const size_t got = in.take(packet.data(), n);
        packet.resize(got);
        // A vector of its own: a read past the packet is a sanitizer report.
        uint8_t* exact = got ? new uint8_t[got] : nullptr;
        if (got)
            std::memcpy(exact, packet.data(), got);
        pal_hci_command(c, exact, (uint32_t)got);
        delete[] exact;
        check(c);
    }
    kel_fuzz::pal_end_input(c, before);
    return 0;
}
