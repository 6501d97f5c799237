// The PAL data path's entry for the host's ACL data, until the data path is
// built: recorded (pal_fake().acl_from_host), then refused as for an
// unknown handle.
#include <mutex>

#include "pal/pal_data.h"
#include "tests/fakes/fake_pal.h"

uint32_t pal_hci_acl_data(PAL_CONTEXT*, const uint8_t* packet, uint32_t length)
{
    kel_fake::PalFake& f = kel_fake::pal_fake();
    std::lock_guard<std::mutex> g(f.lock);
    f.acl_from_host.emplace_back(packet, packet + length);
    return 2;
}
