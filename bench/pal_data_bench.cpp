// The PAL data path per packet, beside a memcpy of the same data: a host
// ACL packet of 1492 bytes through the checks, the frame build and the
// transmit queue to the 802.11 side's send slot (18), and a received frame
// of that size rewritten in place and handed to the host's ACL hook. The
// 802.11 side here hands out one frame buffer and sends nothing, so only
// the PAL's own work is timed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_table.h"
#include "fuzz/fuzz_support.h"
#include "pal/pal_data.h"
#include "pal/pal_events.h"
#include "pal/pal_links.h"
#include "pal/pal_timer.h"
#include "pal/pal_txq.h"

namespace {

constexpr uint16_t kData = PAL_ACL_MAX_DATA;
const uint8_t kLocal[6] = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x01};
const uint8_t kPeer[6] = {0x02, 0x4B, 0x45, 0x00, 0x00, 0xA1};
const uint8_t kSnapTail[4] = {0x19, 0x58, 0x00, PAL_PROTO_ACL};

uint8_t g_frame[PAL_FRAME_HEADER + kData];
uint64_t g_sent;
uint64_t g_delivered;

NTSTATUS alloc_frame(PAL_CONTEXT*, PAL_TX_DESC* d)
{
    d->frame = g_frame;
    d->packet = g_frame;
    return 0;
}
BOOLEAN finish_frame(PAL_CONTEXT*, PAL_TX_DESC*) { return FALSE; }
BOOLEAN send_frame(PAL_CONTEXT*, PAL_TX_DESC*)
{
    g_sent++;
    return FALSE;
}
BOOLEAN release_frame(PAL_CONTEXT*, PAL_TX_DESC*) { return FALSE; }
void host_acl(PAL_CONTEXT*, const uint8_t* packet, uint16_t length)
{
    benchmark::DoNotOptimize(packet);
    g_delivered += length;
}

struct Pal {
    PAL_CONTEXT context{};
    PAL_OPS ops{};
    PAL_PHYS_LINK* link = nullptr;
    uint16_t handle = 0;
};

Pal& pal()
{
    static Pal* p = [] {
        kel_fuzz::Machine& m = kel_fuzz::machine();
        auto* made = new Pal();
        PAL_CONTEXT* c = &made->context;
        c->os_handle = &m.osdev;
        c->adapter = &m.adapter;
        made->ops.alloc_tx_frame = alloc_frame;
        made->ops.finish_tx_frame = finish_frame;
        made->ops.send_nbl = send_frame;
        made->ops.release_tx_frame = release_frame;
        c->ops = &made->ops;
        std::memcpy(c->local_addr, kLocal, 6);
        pal_timer_init(c);
        kdl_os_spin_lock_init(&c->tx_lock);
        pal_txq_init(c, &m.osdev, &c->txq);
        pal_txq_start(&c->txq);
        made->link = pal_link_alloc(c, 2);
        made->link->major = PAL_MAJOR_CONNECTED;
        std::memcpy(made->link->amp_assoc + 3, kPeer, 6);
        made->link->remote_addr = made->link->amp_assoc + 3;
        PAL_FLOW_SPEC fs{};
        fs.id = 1;
        fs.service_type = 1;
        made->handle = pal_logical_alloc(made->link, &fs, &fs);
        made->link->frames_received = 1;   // the first frame's activity report is behind
        pal_set_acl_data_cb(host_acl);
        return made;
    }();
    return *p;
}

std::vector<uint8_t> host_packet(uint16_t handle)
{
    std::vector<uint8_t> p(PAL_ACL_HEADER + kData, 0x5A);
    p[0] = (uint8_t)handle;
    p[1] = (uint8_t)(handle >> 8);
    p[2] = (uint8_t)kData;
    p[3] = (uint8_t)(kData >> 8);
    return p;
}

std::vector<uint8_t> peer_frame()
{
    std::vector<uint8_t> f(PAL_FRAME_HEADER + kData, 0xA5);
    f[0] = 0x08;
    f[1] = 0x03;
    std::memcpy(&f[4], kLocal, 6);
    std::memcpy(&f[10], kPeer, 6);
    std::memcpy(&f[16], kLocal, 6);
    std::memcpy(&f[24], kPeer, 6);
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58, 0x00, PAL_PROTO_ACL};
    std::memcpy(&f[30], snap, sizeof snap);
    return f;
}

void BM_PalHostAclToSendSlot(benchmark::State& state)
{
    Pal& p = pal();
    const std::vector<uint8_t> packet = host_packet(p.handle);
    const uint64_t before = g_sent;
    {
        kel_bench::ProfileWindow window;
        for (auto _ : state) {
            pal_hci_acl_data(&p.context, packet.data(), (uint32_t)packet.size());
            // The queue's work item, run here: the descriptor to slot 18.
            pal_txq_flush(&p.context.txq);
        }
    }
    if (g_sent - before != (uint64_t)state.iterations())
        state.SkipWithError("not every packet reached the send slot");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PalHostAclToSendSlot);

void BM_PalReceivedFrameToHost(benchmark::State& state)
{
    Pal& p = pal();
    std::vector<uint8_t> frame = peer_frame();
    const uint64_t before = g_delivered;
    {
        kel_bench::ProfileWindow window;
        for (auto _ : state) {
            // Each frame arrives fresh: its LLC/SNAP tail is rewritten in place.
            std::memcpy(&frame[PAL_FRAME_ACL], kSnapTail, sizeof kSnapTail);
            benchmark::DoNotOptimize(pal_rx_frame(&p.context, frame.data(), (uint16_t)frame.size()));
        }
    }
    if (g_delivered - before != state.iterations() * (uint64_t)(PAL_ACL_HEADER + kData))
        state.SkipWithError("not every frame reached the host");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PalReceivedFrameToHost);

// The baseline: the packet's data copied once, as a path with one copy would.
void BM_MemcpyAclData(benchmark::State& state)
{
    const std::vector<uint8_t> packet = host_packet(0x0102);
    std::vector<uint8_t> out(PAL_FRAME_HEADER + kData);
    for (auto _ : state) {
        std::memcpy(out.data() + PAL_FRAME_HEADER, packet.data() + PAL_ACL_HEADER, kData);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyAclData);

}  // namespace

int main(int argc, char** argv)
{
    // The receive path copies nothing: it should cost about one copy of
    // its data or less. The send path copies the data once into the frame.
    return kel_bench::run_and_tabulate(argc, argv,
                                       {{"BM_PalReceivedFrameToHost", "BM_MemcpyAclData", 1.0},
                                        {"BM_PalHostAclToSendSlot", "BM_MemcpyAclData", 0}});
}
