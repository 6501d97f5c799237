// The AP role's record driven from the OID path and the data path at once:
// a PASSIVE thread connects and disconnects the simulated station as the
// operating system does and indicates through the port, the timer's and the
// interrupt's deferred routines relay indications and run the hooks over
// frames of the two views. The stress mode interleaves them on two
// processors; ThreadSanitizer reports an access the record leaves unordered,
// and each relayed payload must come out whole, never two mixed in the
// record's one buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// The role's header first: the vap header's algorithm macros would rename
// the miniport's own constants.
#include "ndis/extap/vista_ap.h"
#include "ndis/extsta/sta_connect.h"
#include "tests/ndis/ap_fixture.h"
#include "tests/ndis/vsta_fixture.h"
#include "tests/support/concurrent.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 120;
constexpr ULONG kRelayed = 100;   // data bytes of each relay: the record's buffer serves
const Mac kStation = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST_F(ApTest, TheApRolesConnectionAndRelayBufferMeetTheDataPathWhole)
{
    a_->FeatureF5 = 1;
    InterlockedExchange(&a_->SoftApRequest, 1);
    MP_PORT* p = start_ap_port();
    ASSERT_NE(nullptr, p);
    ASSERT_NE(nullptr, VistaApOf(p));
    const UCHAR* own = wlan_vap_get_macaddr(p->Vap);
    const Mac mine(own, own + 6);
    const Mac shown(VistaApOf(p)->Link.PresentedBssid, VistaApOf(p)->Link.PresentedBssid + 6);
    host_adapter().clear_indications();
    int wrong = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        NDIS_OID_REQUEST r = set(round % 2 ? OID_DOT11_DISCONNECT_REQUEST : OID_DOT11_CONNECT_REQUEST, nullptr, 0);
        r.PortNumber = p->PortNumber;
        MPPortRequest(p, &r, FALSE);
        MpProcessDeferredOids(p, NDIS_STATUS_FAILURE);
        std::vector<uint8_t> data(kRelayed, 0xC3);
        MpIndicateStatus(p, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, data.data(), kRelayed);
    };
    steps.timer_dpc = [&](int) {
        std::vector<uint8_t> data(kRelayed, 0xA1);
        VistaApIndicateStatus(p, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, data.data(), kRelayed);
    };
    steps.interrupt_dpc = [&](int) {
        std::vector<uint8_t> data(kRelayed, 0xB2);
        VistaApIndicateStatus(p, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, data.data(), kRelayed);
        if (!VistaApIsActive(p))
            return;
        NblOver in(vsta_frame(0x01, mine, kStation, mine, 0x0800));
        PNET_BUFFER_LIST chain = &in.nbl;
        ULONG count = 1;
        VistaApReceive(p, &chain, &count, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
        if (in.bytes != vsta_frame(0x02, mine, shown, kStation, 0x0800))
            wrong++;
        NblOver out(vsta_frame(0x01, shown, mine, kStation, 0x0800));
        VistaApSend(p, &out.nbl);
        if (out.bytes != vsta_frame(0x02, kStation, mine, mine, 0x0800))
            wrong++;
    };
    kel_test::run_concurrently(steps, kRounds);

    int relays = 0, mixed = 0;
    for (const auto& r : host_adapter().indications()) {
        if (r.code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION)
            continue;
        const Relayed relayed = read_relay(r);
        if (relayed.signature != VISTA_AP_RELAY_SIGNATURE || relayed.code != (ULONG)NDIS_STATUS_DOT11_DISASSOCIATION ||
            relayed.length != kRelayed)
            continue;
        relays++;
        for (uint8_t byte : relayed.data)
            if (byte != relayed.data[0])
                mixed++;
    }
    EXPECT_EQ(3 * kRounds, relays) << "every relay made, from the buffer or an allocation";
    EXPECT_EQ(0, mixed) << "no payload shares bytes with another";
    EXPECT_EQ(0, wrong) << "the hooks saw a whole record";
    MpProcessDeferredOids(p, NDIS_STATUS_FAILURE);
    drop_port(p);
    a_->FeatureF5 = 0;
}

}  // namespace
}  // namespace ndis_test
