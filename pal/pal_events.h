// HCI events of the PAL: the builders, the event-mask filter and the two
// driver-wide host hooks through which events and ACL data leave the core.
#pragma once

#include "pal/pal_types.h"

// HCI event codes.
constexpr uint8_t HCI_EV_COMMAND_COMPLETE = 0x0E;
constexpr uint8_t HCI_EV_COMMAND_STATUS = 0x0F;
constexpr uint8_t HCI_EV_FLUSH_OCCURRED = 0x11;
constexpr uint8_t HCI_EV_NUM_COMPLETED_PACKETS = 0x13;
constexpr uint8_t HCI_EV_ENHANCED_FLUSH_COMPLETE = 0x39;
constexpr uint8_t HCI_EV_PHYSICAL_LINK_COMPLETE = 0x40;
constexpr uint8_t HCI_EV_CHANNEL_SELECTED = 0x41;
constexpr uint8_t HCI_EV_DISCONN_PHYSICAL_LINK_COMPLETE = 0x42;
constexpr uint8_t HCI_EV_LOGICAL_LINK_COMPLETE = 0x45;
constexpr uint8_t HCI_EV_DISCONN_LOGICAL_LINK_COMPLETE = 0x46;
constexpr uint8_t HCI_EV_FLOW_SPEC_MODIFY_COMPLETE = 0x47;
constexpr uint8_t HCI_EV_NUM_COMPLETED_DATA_BLOCKS = 0x48;
constexpr uint8_t HCI_EV_SHORT_RANGE_MODE_COMPLETE = 0x4C;
constexpr uint8_t HCI_EV_AMP_STATUS_CHANGE = 0x4D;
constexpr uint8_t HCI_EV_VENDOR = 0xFF;

// Total blocks reported with each completed data block.
constexpr uint16_t PAL_TOTAL_DATA_BLOCKS = 66;

// Host hooks: (context, packet, length). Called from several threads, up to
// DISPATCH, without a lock of the PAL's.
typedef void (*pal_hci_event_hook)(PAL_CONTEXT* context, const uint8_t* packet, uint16_t length);
typedef void (*pal_acl_data_hook)(PAL_CONTEXT* context, const uint8_t* packet, uint16_t length);

void pal_set_hci_event_cb(pal_hci_event_hook hook);
void pal_set_acl_data_cb(pal_acl_data_hook hook);
pal_acl_data_hook pal_get_acl_data_cb();

// The single exit of every event: 0 when the mask drops it, else the length.
uint32_t pal_send_hci_event(PAL_CONTEXT* context, const uint8_t* packet, uint32_t length);
void pal_set_event_mask_page(PAL_CONTEXT* context, uint32_t page, uint64_t mask);

// Return parameters of a Command Complete: at most 252 bytes.
constexpr uint32_t PAL_CC_MAX_RETURN = 252;

void pal_send_command_complete(PAL_CONTEXT* context, uint16_t opcode, const uint8_t* ret, uint32_t length);
void pal_send_command_status(PAL_CONTEXT* context, uint16_t opcode, uint8_t status);
void pal_send_flush_occurred(PAL_CONTEXT* context, uint16_t handle);
void pal_send_num_completed_packets(PAL_CONTEXT* context, uint8_t n, const uint16_t* handles, const uint16_t* counts);
void pal_send_enhanced_flush_complete(PAL_CONTEXT* context, uint16_t handle);
void pal_send_physical_link_complete(PAL_CONTEXT* context, uint8_t status, uint8_t handle);
void pal_send_channel_selected(PAL_CONTEXT* context, uint8_t handle);
void pal_send_disconn_physical_link_complete(PAL_CONTEXT* context, uint8_t status, uint8_t handle, uint8_t reason);
void pal_send_logical_link_complete(PAL_CONTEXT* context, uint8_t status, uint16_t logical, uint8_t physical,
                                    uint8_t flow_spec_id);
void pal_send_disconn_logical_link_complete(PAL_CONTEXT* context, uint8_t status, uint16_t handle, uint8_t reason);
void pal_send_flow_spec_modify_complete(PAL_CONTEXT* context, uint8_t status, uint16_t handle);
void pal_send_num_completed_data_blocks(PAL_CONTEXT* context, uint16_t total_blocks, uint8_t n,
                                        const uint16_t* handles, const uint16_t* packets, const uint16_t* blocks);
void pal_send_short_range_mode_complete(PAL_CONTEXT* context, uint8_t status, uint8_t handle, uint8_t mode);
void pal_send_amp_status_change(PAL_CONTEXT* context, uint8_t amp_status);
// Vendor event 0xFF with the given parameter bytes (never masked).
void pal_send_vendor_event(PAL_CONTEXT* context, const uint8_t* params, uint8_t length);

// One transmitted ACL packet of the logical handle completed.
void pal_tx_completed(PAL_CONTEXT* context, uint16_t handle, uint8_t failed);
