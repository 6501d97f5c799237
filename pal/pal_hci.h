// The PAL's HCI command path: the table of commands and the dispatcher.
#pragma once

#include "pal/pal_types.h"

// HCI status codes the PAL answers with.
constexpr uint8_t HCI_SUCCESS = 0x00;
constexpr uint8_t HCI_UNKNOWN_COMMAND = 0x01;
constexpr uint8_t HCI_NO_CONNECTION = 0x02;
constexpr uint8_t HCI_MEMORY_EXCEEDED = 0x07;
constexpr uint8_t HCI_MAX_CONNECTIONS = 0x09;
constexpr uint8_t HCI_CONNECTION_EXISTS = 0x0B;
constexpr uint8_t HCI_COMMAND_DISALLOWED = 0x0C;
constexpr uint8_t HCI_INVALID_PARAMETERS = 0x12;
constexpr uint8_t HCI_QOS_REJECTED = 0x2D;

// Command packet: opcode (16, little-endian), parameter total length, parameters.
constexpr uint32_t HCI_COMMAND_HEADER = 3;

// A handler gets a packet whose parameter total length fits the bytes
// received; it returns the HCI status it answered with (not used).
typedef uint8_t (*pal_hci_handler)(PAL_CONTEXT* context, const uint8_t* packet);

struct PAL_HCI_CMD {
    uint16_t opcode;
    pal_hci_handler handler;     // null: known, not handled here
    const char* name;
};
constexpr uint32_t PAL_HCI_COMMAND_COUNT = 36;

// 0 when the opcode is in the table, 1 when not (answered with Command
// Status 0x01). A packet shorter than its header, or whose parameter total
// length exceeds the bytes received, is answered with Command Status 0x12
// (nothing answered when not even the opcode fits). PAL worker.
uint32_t pal_hci_command(PAL_CONTEXT* context, const uint8_t* packet, uint32_t length);
// The table entry of the opcode, also written to out when given; null when none.
const PAL_HCI_CMD* pal_hci_find_command(uint16_t opcode, const PAL_HCI_CMD** out);
// The Supported_Commands bitmap (64 bytes).
void pal_supported_commands(uint8_t bitmap[64]);
// The flush timer's callback: Enhanced Flush Complete for the flush handle.
void pal_flush_timer_cb(void* context);
