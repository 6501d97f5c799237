// The host's ACL data recorded on its way into the PAL's data path
// (pal_fake().acl_from_host), the real path running behind it: its entry
// wrapped at link time, for the transport's tests.
#include <mutex>

#include "pal/pal_data.h"
#include "tests/fakes/fake_pal.h"

extern "C" uint32_t __real__Z16pal_hci_acl_dataP11PAL_CONTEXTPKhj(PAL_CONTEXT* context, const uint8_t* packet,
                                                                   uint32_t length);

extern "C" uint32_t __wrap__Z16pal_hci_acl_dataP11PAL_CONTEXTPKhj(PAL_CONTEXT* context, const uint8_t* packet,
                                                                   uint32_t length)
{
    {
        kel_fake::PalFake& f = kel_fake::pal_fake();
        std::lock_guard<std::mutex> g(f.lock);
        f.acl_from_host.emplace_back(packet, packet + length);
    }
    return __real__Z16pal_hci_acl_dataP11PAL_CONTEXTPKhj(context, packet, length);
}
