#include "tests/fakes/fake_pal.h"

#include <cstring>

#include "ndis/btamp/amp_bt_transport.h"
#include "ndis/btamp/amp_pal_ops.h"
#include "ndis/btamp/pal_object.h"
#include "pal/pal_core.h"
#include "pal/pal_data.h"
#include "pal/pal_events.h"
#include "pal/pal_link_sm.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_miniport.h"

namespace kel_fake {

PalFake& pal_fake()
{
    static PalFake fake;
    return fake;
}

int PalFake::count(int slot)
{
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const PalCall& c : calls)
        n += c.slot == slot;
    return n;
}

std::vector<PalEvent> PalFake::events_with_code(uint8_t code)
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<PalEvent> out;
    for (const PalEvent& e : events)
        if (!e.bytes.empty() && e.bytes[0] == code)
            out.push_back(e);
    return out;
}

void reset_pal_fake()
{
    PalFake& f = pal_fake();
    std::lock_guard<std::mutex> g(f.lock);
    f.calls.clear();
    std::memset(f.result, 0, sizeof f.result);
    f.alloc_status = 0;
    f.bandwidth_given = true;
    f.bandwidth = 54000;
    f.capabilities = 0x0D;
    f.register_result = 0;
    f.transport_result = 0;
    f.transport_inits = f.transport_shutdowns = 0;
    f.frames.clear();
    f.rx = nullptr;
    f.tx_status = nullptr;
    f.link_events.clear();
    f.on_link_event = nullptr;
    f.reports.clear();
    f.report_times.clear();
    f.report_answer = nullptr;
    f.domains.clear();
    f.countries_asked.clear();
    f.events.clear();
    f.acl.clear();
    f.capture.reset();
    pal_set_hci_event_cb(nullptr);
    pal_set_acl_data_cb(nullptr);
}

namespace {

BOOLEAN record(int slot, PAL_CONTEXT* c, PAL_PHYS_LINK* link = nullptr, PAL_TX_DESC* d = nullptr,
               uint32_t value = 0)
{
    PalFake& f = pal_fake();
    std::lock_guard<std::mutex> g(f.lock);
    // The state and the queue's mode change on other threads.
    const LONG state = c ? InterlockedCompareExchange(&c->state, 0, 0) : -1;
    const LONG mode = c ? InterlockedCompareExchange(&c->txq.mode, 0, 0) : -1;
    f.calls.push_back(PalCall{slot, plat::now_ms(), state, mode,
                              link ? link->handle : (uint8_t)0xFF, d ? d->cookie : 0, value});
    return slot >= 0 ? f.result[slot] : FALSE;
}

BOOLEAN op_detach(PAL_CONTEXT* c) { return record(0, c); }
BOOLEAN op_create_port(PAL_CONTEXT* c) { return record(1, c); }
BOOLEAN op_delete_port(PAL_CONTEXT* c) { return record(2, c); }
BOOLEAN op_caps(PAL_CONTEXT* c, uint32_t* mask)
{
    BOOLEAN r = record(3, c);
    if (!r)
        *mask = pal_fake().capabilities;
    return r;
}
BOOLEAN op_bandwidth(PAL_CONTEXT* c, uint32_t* kbps)
{
    BOOLEAN r = record(4, c);
    if (!pal_fake().bandwidth_given)
        return TRUE;
    if (!r)
        *kbps = pal_fake().bandwidth;
    return r;
}
BOOLEAN op_nop5(void*) { return record(5, nullptr); }
BOOLEAN op_local_assoc(PAL_CONTEXT* c) { return record(6, c); }
BOOLEAN op_short_range(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(7, c, l, nullptr, l ? l->short_range : 0); }
BOOLEAN op_start_bss(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(8, c, l); }
BOOLEAN op_stop_bss(PAL_CONTEXT* c) { return record(9, c); }
BOOLEAN op_reg_info(PAL_PHYS_LINK* l, const char* country)
{
    BOOLEAN r = record(10, l ? l->context : nullptr, l);
    PalFake& f = pal_fake();
    std::lock_guard<std::mutex> g(f.lock);
    f.countries_asked.emplace_back(country, country + 3);
    if (!r && l) {
        auto it = f.domains.find(std::string(country, country + 3));
        l->reg_group_24 = it != f.domains.end() ? it->second.first : 0xFF;
        l->reg_group_5 = it != f.domains.end() ? it->second.second : 0xFF;
    }
    return r;
}
BOOLEAN op_query_ie(PAL_PHYS_LINK* l, uint8_t*) { return record(11, l ? l->context : nullptr, l); }
BOOLEAN op_stub(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(12, c, l); }
BOOLEAN op_add_peer(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(13, c, l); }
BOOLEAN op_remove_peer(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(14, c, l); }
NTSTATUS op_alloc_frame(PAL_CONTEXT* c, PAL_TX_DESC* d)
{
    record(15, c, nullptr, d);
    PalFake& f = pal_fake();
    std::lock_guard<std::mutex> g(f.lock);
    if (f.alloc_status != 0)
        return f.alloc_status;
    f.frames.emplace_back(new uint8_t[d->length ? d->length : 1]());
    d->frame = f.frames.back().get();
    d->packet = d->frame;
    return 0;
}
BOOLEAN op_release_frame(PAL_CONTEXT* c, PAL_TX_DESC* d) { return record(16, c, nullptr, d); }
BOOLEAN op_finish_frame(PAL_CONTEXT* c, PAL_TX_DESC* d) { return record(17, c, nullptr, d); }
BOOLEAN op_send(PAL_CONTEXT* c, PAL_TX_DESC* d) { return record(18, c, nullptr, d); }
BOOLEAN op_nop19(void*) { return record(19, nullptr); }
BOOLEAN op_link_param(PAL_CONTEXT* c, uint8_t rts) { return record(20, c, nullptr, nullptr, rts); }
BOOLEAN op_set_key(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(21, c, l); }
BOOLEAN op_rx_cb(PAL_CONTEXT* c, pal_rx_callback cb)
{
    pal_fake().rx = cb;
    return record(22, c);
}
BOOLEAN op_tx_status_cb(PAL_CONTEXT* c, pal_tx_status_callback cb)
{
    pal_fake().tx_status = cb;
    return record(23, c);
}

void host_event(PAL_CONTEXT*, const uint8_t* packet, uint16_t length)
{
    PalFake& f = pal_fake();
    std::lock_guard<std::mutex> g(f.lock);
    f.events.push_back(PalEvent{plat::now_ms(), std::vector<uint8_t>(packet, packet + length)});
    if (f.capture)
        f.capture->write_h4(sim_air::kH4ControllerToHost, sim_air::kH4Event, f.events.back().bytes,
                            (uint64_t)plat::now_us());
}

void host_acl(PAL_CONTEXT*, const uint8_t* packet, uint16_t length)
{
    PalFake& f = pal_fake();
    std::lock_guard<std::mutex> g(f.lock);
    f.acl.emplace_back(packet, packet + length);
    if (f.capture)
        f.capture->write_h4(sim_air::kH4ControllerToHost, sim_air::kH4Acl, f.acl.back(), (uint64_t)plat::now_us());
}

}  // namespace

void attach_bt_host()
{
    pal_set_hci_event_cb(host_event);
    pal_set_acl_data_cb(host_acl);
}

uint8_t host_command(PAL_CONTEXT* context, const std::vector<uint8_t>& packet)
{
    PalFake& f = pal_fake();
    {
        std::lock_guard<std::mutex> g(f.lock);
        if (f.capture)
            f.capture->write_h4(sim_air::kH4HostToController, sim_air::kH4Command, packet, (uint64_t)plat::now_us());
    }
    return PalQueueMessage(context, PAL_MSG_HCI_COMMAND, 0, packet.data(), (uint32_t)packet.size());
}

uint8_t inject_report(PAL_CONTEXT* context, uint8_t code, bool failed, uint32_t port, const uint8_t* address)
{
    PAL_80211_EVENT e{};
    e.bytes[PAL_EV_CODE] = code;
    e.bytes[PAL_EV_FAILED] = failed ? 1 : 0;
    std::memcpy(e.bytes + PAL_EV_PORT, &port, 4);
    if (address)
        std::memcpy(e.bytes + PAL_EV_ADDR, address, 6);
    return PalQueueMessage(context, PAL_MSG_80211_EVENT, code, e.bytes, PAL_80211_EVENT_SIZE);
}

}  // namespace kel_fake

using kel_fake::pal_fake;

uint8_t Amp11PalRegisterOps(PAL_CONTEXT* context, PAL_OPS* ops)
{
    kel_fake::record(-1, context);
    if (pal_fake().register_result)
        return pal_fake().register_result;
    *ops = PAL_OPS{
        .detach = kel_fake::op_detach,
        .create_port = kel_fake::op_create_port,
        .delete_port = kel_fake::op_delete_port,
        .get_amp_capabilities = kel_fake::op_caps,
        .get_bandwidth = kel_fake::op_bandwidth,
        .nop5 = kel_fake::op_nop5,
        .get_local_assoc_data = kel_fake::op_local_assoc,
        .set_short_range_mode = kel_fake::op_short_range,
        .start_bss = kel_fake::op_start_bss,
        .stop_bss = kel_fake::op_stop_bss,
        .get_regulatory_info = kel_fake::op_reg_info,
        .query_ie = kel_fake::op_query_ie,
        .stub12 = kel_fake::op_stub,
        .add_peer = kel_fake::op_add_peer,
        .remove_peer = kel_fake::op_remove_peer,
        .alloc_tx_frame = kel_fake::op_alloc_frame,
        .release_tx_frame = kel_fake::op_release_frame,
        .finish_tx_frame = kel_fake::op_finish_frame,
        .send_nbl = kel_fake::op_send,
        .nop19 = kel_fake::op_nop19,
        .set_link_param = kel_fake::op_link_param,
        .set_key = kel_fake::op_set_key,
        .set_rx_callback = kel_fake::op_rx_cb,
        .set_tx_status_callback = kel_fake::op_tx_status_cb,
    };
    return 0;
}

uint8_t Amp11BtInit(PAL_CONTEXT*, PVOID, ULONG)
{
    pal_fake().transport_inits++;
    return pal_fake().transport_result;
}

void Amp11BtShutdown(PAL_CONTEXT*)
{
    pal_fake().transport_shutdowns++;
    kel_fake::miniport().note("Amp11BtShutdown");
}

uint32_t pal_link_sm_event(PAL_PHYS_LINK* link, uint16_t event, const uint8_t*, uint16_t)
{
    if (!link)
        return 2;
    pal_fake().link_events.emplace_back(link->handle, event);
    if (pal_fake().on_link_event)
        pal_fake().on_link_event(link, event);
    return 0;
}

uint32_t pal_80211_event(PAL_CONTEXT* context, uint32_t code, const uint8_t* record)
{
    pal_fake().reports.push_back(code);
    pal_fake().report_times.push_back(plat::now_ms());
    if (code == 0 && record && !record[PAL_EV_FAILED]) {
        InterlockedExchange(&context->state, PAL_STATE_READY);
        std::memcpy(&context->amp_port, record + PAL_EV_PORT, 4);
        std::memcpy(context->local_addr, record + PAL_EV_ADDR, 6);
        pal_amp_ready(context, record);
    }
    return pal_fake().report_answer ? pal_fake().report_answer(code) : 0;
}

uint32_t pal_rx_frame(PAL_CONTEXT*, uint8_t*, uint16_t) { return 2; }
uint32_t pal_tx_status(PAL_CONTEXT*, uint32_t, uint8_t) { return 0; }
