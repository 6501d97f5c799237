/*
 * Holds the shared state behind the PAL tests and plays the Bluetooth host on the PAL's two
 * callbacks. A command is captured and then queued to the PAL, and the events and ACL data it
 * raises come back through the hooks, which copy them into the singleton under its lock. Reports
 * from the 802.11 side enter through the same message queue under a different type. A test resets
 * the fake first and then attaches the host, because resetting also unhooks the callbacks.
 */
#include "tests/fakes/fake_pal.h"

#include <cstring>

#include "ndis/btamp/pal_object.h"
#include "pal/pal_events.h"
#include "platform/sim_control.h"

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

// Fields are restored one by one because the struct holds a mutex and cannot be assigned. Clearing
// the frames frees the buffers handed out by slot 15, so no descriptor may use its frame
// afterwards.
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
    f.frames.clear();
    f.air.clear();
    f.rx = nullptr;
    f.tx_status = nullptr;
    f.link_events.clear();
    f.on_link_event = nullptr;
    f.reports.clear();
    f.report_records.clear();
    f.report_times.clear();
    f.on_call = nullptr;
    f.transport_deregisters = f.transport_reregisters = 0;
    f.deregister_fails = false;
    f.domains.clear();
    f.countries_asked.clear();
    f.events.clear();
    f.acl.clear();
    f.acl_from_host.clear();
    f.capture.reset();
    pal_set_hci_event_cb(nullptr);
    pal_set_acl_data_cb(nullptr);
}

namespace {

// The packet is copied, so the record does not depend on the caller's buffer after the hook
// returns.
void host_event(PAL_CONTEXT* context, const uint8_t* packet, uint16_t length)
{
    PalFake& f = pal_fake();
    std::lock_guard<std::mutex> g(f.lock);
    f.events.push_back(PalEvent{plat::now_ms(), std::vector<uint8_t>(packet, packet + length), context});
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
        // The lock covers the capture only; host_event and host_acl take the same non-recursive
        // lock, so it is released before the message is queued.
        std::lock_guard<std::mutex> g(f.lock);
        if (f.capture)
            f.capture->write_h4(sim_air::kH4HostToController, sim_air::kH4Command, packet, (uint64_t)plat::now_us());
    }
    return PalQueueMessage(context, PAL_MSG_HCI_COMMAND, 0, packet.data(), (uint32_t)packet.size());
}

uint8_t inject_report(PAL_CONTEXT* context, uint8_t code, bool failed, uint32_t port, const uint8_t* address)
{
    // The record starts zeroed, so a null address leaves six zero bytes. The code travels twice,
    // inside the record and as the message's argument.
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


