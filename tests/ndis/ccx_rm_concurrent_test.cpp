// The CCX measurement block, which the companion's request and its worker
// change at PASSIVE while the receive path fills the frame table and the
// scanner's events start, end and report the measurement at DISPATCH.
#include <atomic>
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ccx_rm.h"
#include "ndis/extsta/sta_services.h"
#include "platform/shared_field.h"
#include "platform/sim_control.h"
#include "tests/ndis/ccx_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/support/concurrent.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"

namespace ndis_test {
namespace {

class CcxRmConcurrentTest : public OidTest {};

// A frame measurement and a channel-load measurement on channel 1.
std::vector<UCHAR> measurement_request()
{
    std::vector<UCHAR> b(2 + 20 + 12, 0);
    b[0] = 2;
    b[2 + 4] = 4;
    b[2 + 8] = 1;
    b[2 + 10] = 60;
    b[22 + 4] = 1;
    b[22 + 8] = 1;
    b[22 + 10] = 60;
    return b;
}

std::vector<UCHAR> foreign_frame(int n)
{
    std::vector<UCHAR> f(32, 0);
    f[0] = 0x08;
    f[1] = 0x01;
    std::memset(f.data() + 4, 0x02, 6);
    f[10] = 0x02;
    f[14] = (UCHAR)(n >> 8);
    f[15] = (UCHAR)n;
    return f;
}

// As the scanner posts them: after the scan it was given was queued (here,
// after the worker that queued it ended).
void scan_event(MP_PORT* port, uint32_t type, uint32_t reason)
{
    while (InterlockedCompareExchange(&StaCcxRmOf(port)->WorkActive, 0, 0))
        NdisMSleep(100);
    ieee80211_scan_event e{};
    e.type = type;
    e.reason = reason;
    e.scan_id = StaCcxRmOf(port)->ScanId;
    StaCcxScanEvent(port->Vap, &e, port);
}

// Requests, their workers and the scanner's events at PASSIVE while the
// receive path records foreign frames and the time-out may fire: each
// report's frame table is whole and within its 104 entries, and the block
// ends idle.
TEST_F(CcxRmConcurrentTest, RequestsEventsAndForeignFramesShareTheBlock)
{
    auto* ic = (ieee80211_radio*)port_->DeviceHandle;
    for (int32_t i = 0; i < ic->ic_nchans; i++)
        ic->ic_channels[i].ic_ieee =
            (uint8_t)ieee80211_freq_to_chan_number(ic, ic->ic_channels[i].ic_freq, ic->ic_channels[i].ic_flags);
    StaCcxSetEnabled(port_, 1);
    adapter_->clear_indications();
    STA_CCX_RM* rm = StaCcxRmOf(port_);
    ASSERT_NE(nullptr, rm);
    plat::mark_shared_field(&rm->FrameEntries, sizeof rm->FrameEntries);
    plat::mark_shared_field(&rm->Request, sizeof rm->Request);
    const std::vector<UCHAR> request = measurement_request();
    std::atomic<int> refused_requests{0};
    constexpr int kRounds = 48;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        switch (round % 4) {
        case 0: {
            ULONG read = 0, needed = 0;
            std::vector<UCHAR> b = request;
            if (StaCcxSetOidDispatch(port_, 0xFFF00004, b.data(), (ULONG)b.size(), &read, &needed) != 0)
                refused_requests++;
            break;
        }
        case 1:
            scan_event(port_, IEEE80211_SCAN_RADIO_MEASUREMENT_START, IEEE80211_REASON_NONE);
            break;
        case 2:
            scan_event(port_, IEEE80211_SCAN_RADIO_MEASUREMENT_END, IEEE80211_REASON_NONE);
            break;
        default:
            scan_event(port_, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
            break;
        }
    };
    steps.timer_dpc = [&](int round) {
        ieee80211_rx_status rs{};
        rs.rs_rssi = 20;
        for (int k = 0; k < 4; k++) {
            const std::vector<UCHAR> f = foreign_frame(round * 4 + k);
            StaCcxMeasurementReceive(port_, f.data(), (ULONG)f.size(), &rs);
        }
    };
    steps.interrupt_dpc = [&](int round) {
        LONG nf = 0;
        StaCcxMeasuredNoiseFloor(port_, &nf);
        const std::vector<UCHAR> f = foreign_frame(round);
        StaCcxRecordForeignFrame(port_, f.data(), (ULONG)f.size(), 10);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    wlan_scan_cancel(port_->Vap, rm->Requestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
    plat::quiesce();
    size_t measured = 0;
    for (const CcxReport& r : ccx_reports(adapter_->indications())) {
        if (r.type != KEL_CCX_RECORD_MEASUREMENT || r.data.size() == 15)
            continue;
        measured++;
        ASSERT_GE(r.data.size(), 2u + 20 + 16 + 1);
        uint32_t m = 0;
        std::memcpy(&m, r.data.data() + 2 + 16, 4);
        EXPECT_LE(m, STA_CCX_RM_FRAME_ENTRIES);
        EXPECT_EQ(2u + 20 + 14 * m + 16 + 1, r.data.size()) << "the table as counted";
    }
    EXPECT_EQ(0, rm->Busy);
    EXPECT_EQ(0, rm->FrameCapture);
    EXPECT_EQ(0, rm->FilterRefs);
    RecordProperty("measured", (int)measured);
    StaCcxSetEnabled(port_, 0);
}

}  // namespace
}  // namespace ndis_test
