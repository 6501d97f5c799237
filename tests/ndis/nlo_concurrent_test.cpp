// The network-list offload's state shared by the OID path at PASSIVE, the
// receive path's beacon match and a scan's early stop.
#include <vector>

#include "platform/shared_field.h"
#include "platform/sim_control.h"
#include "tests/ndis/nlo_fixture.h"
#include "tests/support/concurrent.h"

namespace ndis_test {
namespace {

class NloConcurrentTest : public NloTest {};

// The list installed and cleared at PASSIVE while the receive path matches
// beacons and a scan asks whether to stop: every match finds a whole list.
TEST_F(NloConcurrentTest, InstallingWhileBeaconsAreMatchedKeepsTheListWhole)
{
    table().wow.offload_supported = 1;
    std::vector<UCHAR> lists[2] = {offload_list({{"home", {1}}, {"work", {6}}}),
                                   offload_list({{"work", {6}}, {"cafe", {11}}, {"home", {1}}})};
    std::vector<UCHAR> clear = offload_list({});
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(lists[0]));
    plat::mark_shared_field(nlo_, sizeof *nlo_);
    ic_->ic_curchan = channel(6);
    ASSERT_NE(nullptr, ic_->ic_curchan);
    kel_fake::FakeScanEntry work;
    work.ssid = {'w', 'o', 'r', 'k'};
    work.channel = ic_->ic_curchan;
    ieee80211_scan_entry* entry = work.get();
    constexpr int kRounds = 30;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        std::vector<UCHAR>& b = round % 3 == 2 ? clear : lists[round % 2];
        ULONG read = 0, needed = 0;
        MpSetOidDispatch(port_, OID_DOT11_OFFLOAD_NETWORK_LIST, b.data(), (ULONG)b.size(), &read, &needed);
    };
    steps.timer_dpc = [&](int) { StaNloBeaconMatch(port_, entry, 1); };
    steps.interrupt_dpc = [&](int) { StaNloMatchTermination(port_); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    EXPECT_LE(changed(), size_t(kRounds));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(lists[1]));
    adapter_->clear_indications();
    StaNloBeaconMatch(port_, entry, 1);
    EXPECT_EQ(1u, changed());
    EXPECT_EQ(1, nlo_->MatchedEntries[0]) << "\"work\" is the first entry of the last list";
}

// Lists installed at PASSIVE while the offload's own scan takes the radio
// and gives it back at DISPATCH, as its start and preemption do: the
// install's look at the adapter's radio-off and reset flags, which those
// change on another processor, never mistakes the scan's flags for them.
TEST_F(NloConcurrentTest, ListsInstalledWhileTheOffloadScanTakesAndGivesBackTheRadioAreEachTaken)
{
    table().wow.offload_supported = 1;
    std::vector<UCHAR> lists[2] = {offload_list({{"home", {1}}, {"work", {6}}}),
                                   offload_list({{"work", {6}}, {"cafe", {11}}, {"home", {1}}})};
    constexpr int kRounds = 30;
    int refused = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        std::vector<UCHAR>& b = lists[round % 2];
        ULONG read = 0, needed = 0;
        refused += MpSetOidDispatch(port_, OID_DOT11_OFFLOAD_NETWORK_LIST, b.data(), (ULONG)b.size(), &read,
                                    &needed) != NDIS_STATUS_SUCCESS;
    };
    steps.timer_dpc = [&](int) { StaOnNloScanStarted(port_); };
    steps.interrupt_dpc = [&](int) { StaOnNloScanPreempted(port_); };
    kel_test::run_concurrently(steps, kRounds);
    StaOnNloScanPreempted(port_);
    plat::quiesce();
    EXPECT_EQ(0, refused);
    EXPECT_EQ(ULONG((lists[(kRounds - 1) % 2].size() - 24) / 76), nlo_->EntryCount) << "the last round's list";
    const LONG scan = MP_ADAPTER_SCAN_PENDING | MP_ADAPTER_SCAN_PENDING_FORCED | MP_ADAPTER_SCAN_RUNNING;
    EXPECT_EQ(0, InterlockedCompareExchange(&port_->Adapter->Flags, 0, 0) & scan);
}

}  // namespace
}  // namespace ndis_test
