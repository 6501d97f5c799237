// The station's CCX work on the data path, the whole miniport under the host
// on the lower layers' fakes: per received frame the received-frame hook
// (the port's hook the protocol layer calls) and the IAPP recognition of
// the receive pass (an ordinary data frame: not IAPP), with the receive
// entry, the indication to the host and the return around them; per
// transmit completion the transmit hook, with the send, the completion and
// the send-complete around it. Each beside the same path with the port's CCX
// object taken away (the hooks answer at once), in batches of 64 from one
// thread; the set-up is outside the timed loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_table.h"
#include "bench/miniport_bench_driver.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"
#include "ndis/port_main.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

using kel_bench::driver;
using kel_bench::Driver;
using kel_bench::kBatch;

MP_PORT* station(Driver& d) { return d.a->PortList[0]; }

// The port's CCX object for the benchmark's run: kept (with) or taken
// away (without), and given back at the end.
class CcxState {
public:
    CcxState(Driver& d, bool with) : sta_(StaOf(station(d))), saved_(sta_->CcxState)
    {
        if (!with)
            sta_->CcxState = nullptr;
    }
    ~CcxState() { sta_->CcxState = saved_; }
    // False (and the benchmark skipped) when the station has none to measure.
    bool present(benchmark::State& state) const
    {
        if (!saved_)
            state.SkipWithError("the station has no CCX object");
        return saved_ != nullptr;
    }

private:
    STA_PORT* sta_;
    PVOID saved_;
};

void receive(benchmark::State& state, bool with_ccx)
{
    Driver& d = driver();
    CcxState ccx(d, with_ccx);
    if (!ccx.present(state))
        return;
    MP_PORT* port = station(d);
    // A data frame from the DS to the station, long enough to be tested as
    // IAPP (its body an ordinary LLC/SNAP one).
    std::vector<uint8_t> f(64, 0x5A);
    f[0] = 0x08;
    f[1] = 0x02;
    std::memcpy(&f[4], wlan_vap_get_macaddr(port->Vap), 6);
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    std::memcpy(&f[24], snap, sizeof snap);
    ieee80211_rx_status rs{};
    int kept = 0;
    d.receive_frames(f, [&](wbuf* b) { kept += PortRxMgmtHook(port, b, &rs) == 0; });
    for (auto _ : state)
        d.receive_pass();
    d.receive_frames({});
    benchmark::DoNotOptimize(kept);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void transmit(benchmark::State& state, bool with_ccx)
{
    Driver& d = driver();
    CcxState ccx(d, with_ccx);
    if (!ccx.present(state))
        return;
    MP_PORT* port = station(d);
    std::vector<uint8_t> f(64, 0x5A);
    f[0] = 0x08;
    f[1] = 0x01;
    const std::vector<host::SendFrame> frames(kBatch, host::SendFrame{{f}});
    ieee80211_tx_status ts{};
    const auto hook = [&](wbuf* b) { StaTxCompletionHook(port, b, &ts); };
    for (auto _ : state)
        d.send_and_complete(frames, hook);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_CcxReceive(benchmark::State& state) { receive(state, true); }
void BM_ReceiveWithoutCcx(benchmark::State& state) { receive(state, false); }
void BM_CcxTransmitCompletion(benchmark::State& state) { transmit(state, true); }
void BM_TransmitCompletionWithoutCcx(benchmark::State& state) { transmit(state, false); }
BENCHMARK(BM_CcxReceive);
BENCHMARK(BM_ReceiveWithoutCcx);
BENCHMARK(BM_CcxTransmitCompletion);
BENCHMARK(BM_TransmitCompletionWithoutCcx);

}  // namespace

int main(int argc, char** argv)
{
    // The CCX hooks may cost the data path a tenth at the most.
    return kel_bench::run_and_tabulate(
        argc, argv,
        {{"BM_CcxReceive", "BM_ReceiveWithoutCcx", 1.1}, {"BM_CcxTransmitCompletion", "BM_TransmitCompletionWithoutCcx", 1.1}},
        {{"BM_CcxReceive", kel_bench::kPathFramesPerSecond}, {"BM_CcxTransmitCompletion", kel_bench::kPathFramesPerSecond}});
}
