// Remote AMP_ASSOC fragments through the PAL's HCI command and the channel
// choice. The input gives the two sides' regulatory domains, the preferred
// channel, the local preferred channel list (as the 802.11 side reports
// it), then fragments: Length_So_Far, AMP_ASSOC_Remaining_Length, a length
// byte and that many fragment bytes, each handed to the dispatcher as
// HCI_Write_Remote_AMP_ASSOC in a buffer of exactly its size and followed by
// a channel choice. Any read past a buffer, sanitizer or verifier report is a
// finding; so is a block length past the link's buffer, a remote address
// outside it, or a choice entry whose leading bytes are not zero.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/pal_fuzz_support.h"
#include "pal/pal_amp_assoc.h"
#include "pal/pal_core.h"
#include "pal/pal_hci.h"
#include "pal/pal_links.h"

namespace {

const uint8_t kDomains[] = {PAL_DOMAIN_US, PAL_DOMAIN_EU, PAL_DOMAIN_JP, PAL_DOMAIN_NONE, 32};
uint8_t g_domain[2];

// Slot 10 as the 802.11 side answers it: the input's domain per side.
BOOLEAN regulatory_info(PAL_PHYS_LINK* link, const char*)
{
    link->reg_group_24 = g_domain[link->handle == 0 ? 0 : 1];
    link->reg_group_5 = link->reg_group_24;
    return FALSE;
}

[[noreturn]] void fail(const char* what) { kel_fuzz::finding("pal_amp_assoc", what); }

void check(const PAL_PHYS_LINK* l)
{
    if (l->amp_assoc_length > PAL_AMP_ASSOC_SIZE)
        fail("block length past the link's buffer");
    if (l->remote_addr && (l->remote_addr < l->amp_assoc || l->remote_addr + 6 > l->amp_assoc + PAL_AMP_ASSOC_SIZE))
        fail("remote address outside the block");
    for (int i = 0; i < 4; i++)
        if (l->channel_choice[i])
            fail("choice entry with leading bytes set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PAL_OPS ops = [] {
        PAL_OPS o{};
        o.get_regulatory_info = regulatory_info;
        return o;
    }();
    PAL_CONTEXT* c = kel_fuzz::pal_context({&ops, false, false});
    const size_t before = kel_fuzz::pal_begin_input(c);
    kel_fuzz::Input in{data, size};

    pal_amp_info_init(c);
    g_domain[0] = kDomains[in.u8() % sizeof kDomains];
    g_domain[1] = kDomains[in.u8() % sizeof kDomains];
    c->preferred_channel = in.u8();
    PAL_PHYS_LINK* local = pal_link_alloc(c, 0);
    c->amp_info.local_link = local;
    PAL_PHYS_LINK* link = pal_link_alloc(c, 2);

    const uint8_t n = in.u8();
    std::vector<uint8_t> list(n);
    list.resize(in.take(list.data(), n));
    std::unique_ptr<uint8_t[]> exact(new uint8_t[list.size() + 1]);
    if (!list.empty())
        std::memcpy(exact.get(), list.data(), list.size());
    pal_build_amp_assoc_from_data(c, local, exact.get(), (uint32_t)list.size());
    check(local);

    PAL_CHANNEL_SCRATCH scratch;
    while (!in.empty()) {
        const uint16_t so_far = in.u16();
        const uint16_t remaining = in.u16();
        uint8_t length = in.u8();
        if (length > 250)
            length = 250;
        std::vector<uint8_t> packet = {0x0B, 0x14, 0, 2, (uint8_t)so_far, (uint8_t)(so_far >> 8), (uint8_t)remaining,
                                       (uint8_t)(remaining >> 8)};
        packet.resize(packet.size() + length);
        const size_t got = in.take(packet.data() + 8, length);
        packet.resize(8 + got);
        packet[2] = (uint8_t)(5 + got);
        std::unique_ptr<uint8_t[]> command(new uint8_t[packet.size()]);
        std::memcpy(command.get(), packet.data(), packet.size());
        pal_hci_command(c, command.get(), (uint32_t)packet.size());
        check(link);
        pal_select_channel(&scratch, local, link);
        check(link);
    }
    kel_fuzz::pal_end_input(c, before);
    return 0;
}
