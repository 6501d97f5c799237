// The whole miniport under the host on the lower layers' fakes, for the
// data-path benchmarks: one adapter initialised and restarted, port 0 a
// station taking directed frames, the vap's hand-over scripted straight to
// the map operation. Made once per program, at the first use.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_main.h"
#include "ndis/port_main.h"
#include "platform/host/host.h"
#include "platform/host/host_data_path.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "sim/chip/register_bus.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/fakes/fake_vap_send.h"
#include "umac/adapter/kel_adapter.h"
#include "umac/frame/ieee80211_mgmt_frames.h"

namespace kel_bench {

constexpr int kBatch = 64;

struct Driver {
    plat::World world;
    std::unique_ptr<host::Host> host;
    sim::PciConfig pci{0x30};
    sim::RegisterBus regs{0x10000};
    host::Adapter* adapter = nullptr;
    MP_ADAPTER* a = nullptr;

    Driver()
    {
        plat::set_verifier_sink([](const std::string& text) {
            std::fprintf(stderr, "platform verifier: %s\n", text.c_str());
            std::abort();
        });
        kel_fake::reset_umac_services();
        kel_fake::reset_miniport();
        kel_fake::reset_fake_dev();
        kel_fake::reset_vap_send();
        kel_adapter_first_attach = 1;
        host = std::make_unique<host::Host>();
        pci.write16(0x04, 0x0002);
        auto& t = kel_fake::fake_dev().table;
        for (uint32_t id : {12u, 13u, 26u, 30u, 31u})
            t.caps[id] = 1;
        kel_channel c{};
        c.channel = 2412;
        c.channel_flags = 0xC0;
        c.max_reg_tx_power = 20;
        t.channels.push_back(c);
        t.rates[2] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12};
        t.rx_buffer_size = 2048;
        kel_fake::miniport().set_u32(0, MP_G0_SW_RADIO_STATE, 1);
        if (host->load(DriverEntry) != STATUS_SUCCESS)
            std::abort();
        host::AdapterSpec spec;
        spec.config = &pci;
        spec.registers = &regs;
        spec.line = 7;
        adapter = host->add_adapter(spec);
        if (host->initialize(adapter) != NDIS_STATUS_SUCCESS)
            std::abort();
        a = static_cast<MP_ADAPTER*>(adapter->context());
        host::DataPath::of(adapter).restart();
        a->PortList[0]->PacketFilter = 0x1;
        kel_fake::VapSend& v = kel_fake::vap_send();
        v.traffic_allowed = [](ieee80211_vap*) { return 1; };
        v.record = false;
        v.answer = [this](ieee80211_vap*, wbuf* buf) -> int32_t {
            return buf->methods->map_tx(a->Hw->BusInfo, buf, 0, nullptr);
        };
    }
    // Every receive pass from now on gives port 0 kBatch copies of the
    // frame, each handed first to `each` (when given); an empty frame ends it.
    void receive_frames(std::vector<uint8_t> f, std::function<void(wbuf*)> each = {})
    {
        auto& dev = kel_fake::fake_dev();
        if (f.empty()) {
            dev.table.on_rx_tasklet = nullptr;
            return;
        }
        dev.table.on_rx_tasklet = [this, f, each] {
            auto& dev = kel_fake::fake_dev();
            ieee80211_rx_status rs{};
            for (int i = 0; i < kBatch; i++) {
                wbuf* b = dev.rx_free.back();
                dev.rx_free.pop_back();
                b->methods->set_pktlen(b, (uint16_t)f.size());
                std::memcpy(b->data, f.data(), f.size());
                if (each)
                    each(b);
                PortRxIndicate(a->PortList[0], b, &rs);
            }
        };
    }
    // One receive pass at DISPATCH (the receive tasklet's frames indicated),
    // the host returning everything, the fakes' records cleared.
    void receive_pass()
    {
        host::DataPath& path = host::DataPath::of(adapter);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        MpHandleReceive(a);
        KeLowerIrql(old);
        path.return_indications(SIZE_MAX, true);
        kel_fake::miniport().calls.clear();   // the fakes record every call
        kel_fake::fake_dev().calls.clear();
        path.clear_indications();
    }
    // The frames sent in one call, each frame the device layer took handed
    // to `started` (when given) and released, the completion pass at
    // DISPATCH, the fakes' records and the host's completions cleared.
    void send_and_complete(const std::vector<host::SendFrame>& frames, const std::function<void(wbuf*)>& started = {})
    {
        host::DataPath& path = host::DataPath::of(adapter);
        kel_fake::VapSend& v = kel_fake::vap_send();
        path.send(frames);
        for (wbuf* b : v.tx_started) {
            if (started)
                started(b);
            MpWbufRelease(b);
        }
        v.tx_started.clear();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        MpHandleTxComplete(a);
        KeLowerIrql(old);
        // Cleared in the loop: pausing the timer costs two clock reads per batch.
        kel_fake::miniport().calls.clear();
        kel_fake::fake_dev().calls.clear();
        path.clear_completions();
    }
    ~Driver()
    {
        host::DataPath::of(adapter).pause();
        host->halt(adapter);
        host->unload();
        plat::quiesce();
        host.reset();
        kdl_os_mem_free_all();
    }
};

inline Driver& driver()
{
    static Driver d;
    return d;
}

// A batch of ToDS data frames of the size, the rest 0x5A.
inline std::vector<host::SendFrame> batch_of(size_t bytes)
{
    std::vector<uint8_t> f(bytes, 0x5A);
    f[0] = 0x08;
    f[1] = 0x01;
    std::vector<host::SendFrame> out(kBatch);
    for (auto& s : out)
        s.mdls.push_back(f);
    return out;
}

}  // namespace kel_bench
