// The PAL's neighbours in its tests, recording and answering from settings:
// for the core's tests the 802.11 side's operations table in place of the real
// one (fake_pal_ops.cpp, kel_fake_pal_ops: 24 slots, slot 15 handing out
// frame buffers, slot 10 answering regulatory groups by country); and a Bluetooth host on the two hooks. A report
// injected here travels as the 802.11 side posts it: a PAL message of
// type 1. Without settings every operation succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "pal/pal_types.h"
#include "sim/air/pcap_writer.h"

namespace kel_fake {

struct PalCall {
    int slot;
    int64_t at_ms;          // virtual time
    LONG state;             // the PAL state at the call
    LONG txq_mode;          // the transmit queue's mode at the call
    uint8_t link_handle;    // the link argument's handle (0xFF none)
    uint32_t cookie;        // the descriptor argument's cookie
    uint32_t value;         // slot 20's flag; slot 7's short-range byte
};

struct PalEvent {
    int64_t at_ms;
    std::vector<uint8_t> bytes;
    PAL_CONTEXT* context = nullptr;   // the PAL that sent it
};

// A frame slot 18 took to the air: its descriptor's cookie and priority, its bytes.
struct PalFrame {
    uint32_t cookie;
    uint8_t priority;
    std::vector<uint8_t> bytes;
};

struct PalFake {
    std::mutex lock;                          // slots 15-18 run on several threads
    std::vector<PalCall> calls;
    BOOLEAN result[24] = {};                  // answers of the boolean slots
    NTSTATUS alloc_status = 0;                // slot 15
    bool bandwidth_given = true;              // slot 4 fills its output
    uint32_t bandwidth = 54000;
    uint32_t capabilities = 0x0D;
    uint8_t register_result = 0;              // Amp11PalRegisterOps
    // With kel_fake_pal_trace linked: the transport's registration steps
    // the radio's reports take; a failing deregistration when set.
    int transport_deregisters = 0, transport_reregisters = 0;
    bool deregister_fails = false;
    std::vector<std::unique_ptr<uint8_t[]>> frames;   // slot 15's buffers
    std::vector<PalFrame> air;                // what slot 18 sent, in order
    pal_rx_callback rx = nullptr;             // slots 22, 23
    pal_tx_status_callback tx_status = nullptr;
    // With kel_fake_pal_trace linked (fake_pal_trace.cpp): every link event
    // raised, as (handle, event), the hook called before the machine runs;
    // and every report handled (codes, their 376 bytes, when).
    std::vector<std::pair<uint8_t, uint16_t>> link_events;
    std::function<void(PAL_PHYS_LINK*, uint16_t)> on_link_event;
    std::vector<uint32_t> reports;
    std::vector<std::vector<uint8_t>> report_records;
    std::vector<int64_t> report_times;
    // Slot calls after their recording (outside the fake's lock): the 802.11
    // side's answers a test scripts (a report posted, say).
    std::function<void(int slot, PAL_CONTEXT*, PAL_PHYS_LINK*)> on_call;
    // Slot 10: the regulatory groups (2.4 GHz, 5 GHz) of a country, stored
    // in the link; a country not listed gets 0xFF for both.
    std::map<std::string, std::pair<uint8_t, uint8_t>> domains;
    std::vector<std::string> countries_asked;
    // The Bluetooth host: every event the hook received, in order.
    std::vector<PalEvent> events;
    std::vector<std::vector<uint8_t>> acl;
    // ACL data the host handed to the PAL (pal_hci_acl_data).
    std::vector<std::vector<uint8_t>> acl_from_host;
    // When open, the host's traffic in H4 framing (link type 201).
    std::unique_ptr<sim_air::PcapWriter> capture;

    int count(int slot);
    std::vector<PalEvent> events_with_code(uint8_t code);
};

PalFake& pal_fake();
// Clears the recordings and settings and unhooks the host.
void reset_pal_fake();
// Registers the host's two hooks.
void attach_bt_host();
// The host sends an HCI command: captured, then queued as the transport does.
uint8_t host_command(PAL_CONTEXT* context, const std::vector<uint8_t>& packet);
// Posts a report as the 802.11 side does (type 1, 376 bytes).
uint8_t inject_report(PAL_CONTEXT* context, uint8_t code, bool failed, uint32_t port = 100,
                      const uint8_t* address = nullptr);

}  // namespace kel_fake
