// The PAL's neighbours that are built later, recording and answering from
// settings: the link state machine
// with the 802.11-side reports and the data path's callbacks; for the
// core's tests also the 802.11 side's operations table in place of the real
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
    std::vector<std::unique_ptr<uint8_t[]>> frames;   // slot 15's buffers
    pal_rx_callback rx = nullptr;             // slots 22, 23
    pal_tx_status_callback tx_status = nullptr;
    // pal_link_sm_event: (handle, event).
    std::vector<std::pair<uint8_t, uint16_t>> link_events;
    std::function<void(PAL_PHYS_LINK*, uint16_t)> on_link_event;
    // pal_80211_event: codes seen; an answer per code (absent: 0). A port
    // creation (code 0, no failure) does what the core's report handling does.
    std::vector<uint32_t> reports;
    std::vector<std::vector<uint8_t>> report_records;   // their 376 bytes
    std::vector<int64_t> report_times;
    std::function<uint32_t(uint32_t code)> report_answer;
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
