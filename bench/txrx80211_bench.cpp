// The 802.11 layer's share of the data path, per frame, on the tests' fakes
// of the layers around it: transmit = encapsulation of an Ethernet frame to
// a QoS peer + kel_tx_prepare + the device layer's tx_start (a stub that
// takes the frame); receive = the device layer's indication through the
// adapter's kel_net80211_rx, the protocol layer's checks, the Ethernet
// conversion and the OS port's rx_deliver (a stub). No cipher. Each row
// is a rate with the whole path's goal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_table.h"
#include "kdl/os/win_nwf/adapter_list.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/mp_workitem.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/mp_adapter.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"
#include "tests/fakes/fake_radio.h"
#include "umac/adapter/kel_adapter.h"
#include "umac/adapter/kel_tx.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr uint8_t kAp[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0xAA};
constexpr uint8_t kHost[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Returns 0, which BM_Tx80211 takes as accepted, and keeps no pointer to the frame, so the same
// buffer can be sent again on the next pass.
NTSTATUS bench_tx_start(kel_dev*, wbuf*, kel_tx_control*) { return 0; }
int32_t bench_rx_stats(kel_dev*, kel_node*, uint32_t, wbuf*, kel_rx_ind*, uint32_t* out)
{
    *out = 0;
    return -1;
}
// Sum of the lengths handed up by the receive path. The deliver stub neither keeps nor frees the
// frame, which lets BM_Rx80211 indicate one buffer over and over and free it itself at the end.
uint64_t g_delivered_bytes = 0;
void bench_rx_deliver(void*, wbuf* frame, uint32_t, uint32_t, void*) { g_delivered_bytes += frame->pktlen; }
const ieee80211_vap_os_ops kOps = {bench_rx_deliver, nullptr, nullptr, nullptr, nullptr, nullptr};

// One adapter with a station vap associated to a QoS access point.
struct Stack {
    // Built before the constructor body runs, because the mutexes, locks and threads set up there
    // need a current thread.
    plat::World world;  // this thread becomes the machine's initial thread
    int handle = 0;
    MP_ADAPTER adapter{};
    HW_BUS_INFO bus{};
    std::unique_ptr<kel_net80211_radio> kr;
    ieee80211_reg_params proto{};
    kel_dev_config dev_config{};
    kel_hal_config_block hal_config{};
    kel_hal_bus_record hal_bus{};
    ieee80211_vap* vap = nullptr;
    ieee80211_node* bss = nullptr;

    Stack()
    {
        plat::set_verifier_sink([](const std::string& text) {
            std::fprintf(stderr, "platform verifier: %s\n", text.c_str());
            std::abort();
        });
        MpGlobalAdapterListInit();
        adapter.MiniportAdapterHandle = &handle;
        MpGlobalAdapterListAdd(&adapter);
        KeInitializeMutex(&adapter.AdapterMutex, 0);
        KeInitializeMutex(&adapter.SecondMutex, 0);
        kdl_os_spin_lock_init(&adapter.TimerLock);
        MpTimerThreadInit(&adapter);
        MpWorkerThreadInit(&adapter);
        kel_fake::wbuf_pool_setup(&adapter, 16);
        bus.MiniportAdapterHandle = &handle;
        bus.Adapter = &adapter;
        bus.MemoryHandle = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus, nullptr, nullptr,
                                                 nullptr, nullptr);
        kr = std::make_unique<kel_net80211_radio>();
        // The record is cleared before the memory handle goes in; the other order would wipe the
        // handle that kel_attach is given.
        std::memset(kr.get(), 0, sizeof(kel_net80211_radio));
        kr->mem_handle = bus.MemoryHandle;
        kel_adapter_first_attach = 1;
        if (kel_attach(0x30, &hal_bus, kr.get(), &bus, &dev_config, &hal_config, &proto) != STATUS_SUCCESS)
            std::abort();
        // The stubs can go in only after kel_attach: the memset above left ops null, and attach
        // fills it.
        kr->ops->tx_start = bench_tx_start;
        kr->ops->rx_node_stats_update = bench_rx_stats;
        ieee80211_radio* ic = &kr->radio;
        vap = ic->ic_vap_create(ic, IEEE80211_M_STA, 0, 0x1, nullptr);
        kel_fake::link_vap(ic, vap);
        bss = ieee80211_alloc_node(&ic->ic_sta, vap, kAp);
        std::memcpy(bss->ni_bssid, kAp, 6);
        bss->ni_ic = ic;
        // Association ID 1 with the two top bits set, the form in which the 802.11 AID field
        // carries it.
        bss->ni_associd = 0xC001;
        bss->ni_flags |= IEEE80211_NODE_AUTH | IEEE80211_NODE_QOS;
        ieee80211_vap_set_bss_node(bss);
        vap->iv_state_flags |= 0x10 | 0x2;
        vap->iv_bsschan = ic->ic_curchan;
        // Above the longest frame sent here, 1500 bytes plus headers, so no frame is long enough
        // to call for RTS.
        vap->iv_dp.rts_threshold = 2346;
        wlan_vap_set_os_ctx(vap, const_cast<ieee80211_vap_os_ops*>(&kOps));
    }
};

// Built once, never torn down: the process ends with the benchmarks.
Stack& stack()
{
    static Stack* s = new Stack;
    return *s;
}

void BM_Tx80211(benchmark::State& state)
{
    Stack& s = stack();
    const uint16_t len = (uint16_t)state.range(0);
    std::vector<uint8_t> eth(len, 0x5A);
    // The destination is a host behind the access point, not the access point itself, so the
    // 802.11 header has to carry three different addresses.
    std::memcpy(eth.data(), kHost, 6);
    std::memcpy(eth.data() + 6, s.vap->iv_myaddr, 6);
    eth[12] = 0x08;
    eth[13] = 0x00;
    wbuf* buf = MpWbufAlloc(&s.bus, WBUF_TX_NBL, 64 + len);
    ieee80211_radio* ic = &s.kr->radio;
    for (auto _ : state) {
        // One buffer serves the whole run, so whatever the last pass changed is set anew: lengths,
        // the 14-byte Ethernet header, node and priority. Only the header is copied from eth; the
        // payload bytes are whatever the buffer holds.
        buf->methods->set_pktlen(buf, 64);
        buf->methods->extend_tail(buf, len);
        std::memcpy(buf->data, eth.data(), 14);
        buf->node = s.bss;
        buf->priority = 0;
        wbuf* out = ieee80211_encap(s.bss, buf);
        kel_tx_control* ctl = kel_txctl_of(out);
        // Both calls must return 0, and tx_start runs only if the prepare step did. From here on
        // the code uses the frame that encapsulation returned, not buf.
        if (kel_tx_prepare(ic, out, 0, ctl) != 0 || s.kr->ops->tx_start(s.kr->dev, out, ctl) != 0)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(out->data);
    }
    // The node was lent to the buffer by plain assignment, with no reference taken here, so it is
    // cleared before the buffer is released.
    buf->node = nullptr;
    MpWbufRelease(buf);
    state.SetItemsProcessed(state.iterations());
}

void BM_Rx80211(benchmark::State& state)
{
    Stack& s = stack();
    // The length counts the 14-byte Ethernet header, which does not go on the air as such: 64
    // gives 28 + 8 + 50 + 4 = 90 bytes, and 1500 gives 1526.
    const uint16_t len = (uint16_t)state.range(0);
    // QoS data from the AP: 26-byte header, 2 bytes of padding, SNAP, payload,
    // FCS.
    const uint16_t total = (uint16_t)(28 + 8 + len - 14 + 4);
    std::vector<uint8_t> frame(total, 0x5A);
    const uint8_t head[36] = {0x88, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    0, 0, 0, 0,    0,
                              0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    std::memcpy(frame.data(), head, sizeof(head));
    // In a frame from the access point, address 1 is the receiver, address 2 the BSSID and address
    // 3 the original sender, which becomes the Ethernet source.
    std::memcpy(frame.data() + 4, s.vap->iv_myaddr, 6);
    std::memcpy(frame.data() + 10, kAp, 6);
    std::memcpy(frame.data() + 16, kHost, 6);
    wbuf* buf = MpWbufAlloc(&s.bus, WBUF_RX_COPY, total);
    kel_rx_ind ind{};
    const kel_dev_callbacks* cb = kel_fake::fake_dev().cb;
    void* upper = kel_fake::fake_dev().upper;
    uint16_t seq = 0;
    for (auto _ : state) {
        // The receive path works on this same buffer each time, so its length and first 36 bytes
        // (header, padding and SNAP) are restored before it is indicated again.
        buf->methods->set_pktlen(buf, total);
        std::memcpy(buf->data, frame.data(), 36);
        // The low four bits of sequence control are the fragment number, so adding 0x10 moves the
        // sequence number on by one. It wraps to 0 after 0xFFF0, as the 12-bit number does on the
        // air.
        seq = (uint16_t)(seq + 0x10);
        buf->data[22] = (uint8_t)seq;
        buf->data[23] = (uint8_t)(seq >> 8);
        cb->rx_indicate(upper, buf, &ind, 255);
    }
    MpWbufFree(buf);
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(g_delivered_bytes);
}

BENCHMARK(BM_Tx80211)->Arg(64)->Arg(1500);
BENCHMARK(BM_Rx80211)->Arg(64)->Arg(1500);

}  // namespace

int main(int argc, char** argv)
{
    using kel_bench::path_rate;
    // These names must match the registered benchmark plus its argument, so a new size above needs
    // its own row here.
    return kel_bench::run_and_tabulate(argc, argv, {},
                                       {path_rate("BM_Tx80211/64"), path_rate("BM_Tx80211/1500"),
                                        path_rate("BM_Rx80211/64"), path_rate("BM_Rx80211/1500")});
}
