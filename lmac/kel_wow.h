// Wake-on-wireless: the settings store behind device operations 114-165
// (patterns, magic password, fixed and SWOI patterns, keep-alive frames,
// the ARP, neighbour-solicitation and group-key offloads, the wake-up
// timer, the network-list offload profile), the arming of the chip from
// those settings and the wake-up that undoes it.
#pragma once

#include <cstdint>

#include "lmac/kel_dev.h"

/* Byte offsets of the offload block (kel_wow_offload_info). */
constexpr uint32_t KEL_WOW_OFF_GTK_VALID = 0;
constexpr uint32_t KEL_WOW_OFF_GTK_ID = 4;
constexpr uint32_t KEL_WOW_OFF_REKEY = 8;            // 108 bytes downloaded as they are
constexpr uint32_t KEL_WOW_REKEY_BYTES = 108;
constexpr uint32_t KEL_WOW_OFF_RETRIEVED0 = 120;     // 64-bit
constexpr uint32_t KEL_WOW_OFF_REPLAY = 128;         // 64-bit EAPOL-Key replay counter
constexpr uint32_t KEL_WOW_OFF_TX_SEQ = 136;         // 32-bit
constexpr uint32_t KEL_WOW_OFF_RESULT = 140;         // 768-byte result area
constexpr uint32_t KEL_WOW_OFF_MFP_KEYIX = 908;      // 16-bit
constexpr uint32_t KEL_WOW_OFF_MFP_KEY = 910;        // 16 bytes
constexpr uint32_t KEL_WOW_OFF_MFP_PN = 926;         // 6 bytes

/* Rekey data: KCK, KEK, replay counter, then the group-key record's words. */
constexpr uint32_t KEL_WOW_REKEY_KCK = 0;
constexpr uint32_t KEL_WOW_REKEY_KEK = 16;
constexpr uint32_t KEL_WOW_REKEY_REPLAY = 32;
constexpr uint32_t KEL_WOW_REKEY_RECORD = 40;         // bytes 40-107 from kel_wow_get_gtk_info

/* The protocol layer's group-key record read by kel_wow_get_gtk_info
   (byte offsets): flags, station address at 4, access-point address at
   10, transmit sequence at 16, 16-bit value at 18, cipher at 20 and
   authentication at 24, pairwise packet number (64-bit) at 32, the
   management-frame-protection key at 40, its packet number at 56 (six
   bytes) and key index at 62. */
constexpr uint32_t KEL_WOW_GTK_RECORD_BYTES = 64;

constexpr uint32_t KEL_WOW_SWOI_SLOT = 5;
constexpr uint32_t KEL_WOW_SWOI_ID = 1005;
constexpr uint32_t KEL_WOW_MAX_TIMER_MS = 3600000;

/* Wake events (the enable word and the word handed to kh_wow_enable). */
constexpr uint32_t KEL_WOW_EV_PATTERN = 0x1;
constexpr uint32_t KEL_WOW_EV_MAGIC = 0x2;
constexpr uint32_t KEL_WOW_EV_BEACON_LOSS = 0x8;
constexpr uint32_t KEL_WOW_EV_AP_LOST = 0x20;
constexpr uint32_t KEL_WOW_EV_4WAY = 0x80;
constexpr uint32_t KEL_WOW_EV_ARP = 0x200;
constexpr uint32_t KEL_WOW_EV_NS = 0x400;
constexpr uint32_t KEL_WOW_EV_MAGIC_PASSWORD = 0x1000;
constexpr uint32_t KEL_WOW_EV_KEEPALIVE = 0x2000;
constexpr uint32_t KEL_WOW_EV_TIMER = 0x4000;

/* The cached software wake-on-wireless version, sc_flags2 bits 29-30. */
constexpr uint32_t KEL_F2_SWWOW_VER_SHIFT = 29;
constexpr uint32_t KEL_F2_SWWOW_VER_MASK = 3u << KEL_F2_SWWOW_VER_SHIFT;

/* Frees the settings block and its offload block, key material zeroed first. */
void kel_wow_free(kel_dev* sc, kdl_mem_handle* mem);

/* The version, refreshing the cache while it is 0. */
uint32_t kel_wow_swwow_version(kel_dev* sc);
/* Usable pattern slots after the slot-count rule: 3 to 22. */
uint32_t kel_wow_pattern_count(kel_dev* sc);
/* Writes the patterns into the chip: the default disassociation and
   deauthentication patterns unless only user patterns are armed. */
void kel_wow_program_patterns(kel_dev* sc);
/* Clears the group-key offload: rekey bytes 0-39 and 80-107, id and valid. */
void kel_wow_clear_gtk(kel_wow_offload_info* off);

/* ---- device operations 114-165 ------------------------------------------------------ */

uint32_t kel_wow_offload_enabled(kel_dev* sc);
NTSTATUS kel_set_wow_enable(kel_dev* sc, uint32_t arg);
NTSTATUS kel_wow_wakeup(kel_dev* sc);
void kel_wow_set_enable_word(kel_dev* sc, uint32_t word);
uint32_t kel_wow_get_enable_word(kel_dev* sc);
int32_t kel_wow_add_wakeup_pattern(kel_dev* sc, uint32_t id, const uint8_t* pattern, const uint8_t* mask,
                                   uint32_t length);
int32_t kel_wow_remove_wakeup_pattern(kel_dev* sc, const uint8_t* pattern, const uint8_t* mask);
int32_t kel_wow_get_wakeup_pattern(kel_dev* sc);
uint32_t kel_wow_get_info_field(kel_dev* sc);
uint32_t kel_wow_capability_query(kel_dev* sc);
void kel_wow_set_info_u16(kel_dev* sc, uint16_t value);
void kel_wow_set_info_if_capable(kel_dev* sc, uint32_t value);
uint32_t kel_wow_get_info_if_capable(kel_dev* sc);
void kel_wow_set_timing(kel_dev* sc, uint32_t word1, uint32_t word2, uint32_t word3);
void kel_wow_get_timing(kel_dev* sc, uint32_t* word1, uint32_t* word2, uint32_t* word3);
uint32_t kel_wow_cap_bit20(kel_dev* sc);
uint32_t kel_wow_cap_bit21(kel_dev* sc);
uint32_t kel_wow_cap_bit22(kel_dev* sc);
uint32_t kel_wow_return_two(kel_dev* sc);
uint32_t kel_wow_cap_bit23(kel_dev* sc);
uint32_t kel_wow_cap_bit24(kel_dev* sc);
uint32_t kel_wow_magic_packet_cap(kel_dev* sc);
uint32_t kel_wow_keepalive_cap(kel_dev* sc, uint32_t id);
uint32_t kel_wow_offload_supported_op(kel_dev* sc);
uint32_t kel_wow_magic_password_enabled(kel_dev* sc);
uint32_t kel_wow_add_gtk_offload(kel_dev* sc, uint32_t id, const uint8_t* kck, const uint8_t* kek,
                                 const uint64_t* replay_counter);
uint32_t kel_wow_remove_offload(kel_dev* sc, uint32_t id);
uint32_t kel_wow_get_gtk_info(kel_dev* sc, const void* record);
uint32_t kel_wow_get_info_by_type(kel_dev* sc, void* out, uint32_t type);
uint32_t kel_wow_get_offload_block(kel_dev* sc, void** out);
uint32_t kel_wow_set_tid_pair(kel_dev* sc, kel_node* an, uint32_t tid, uint16_t seq);
uint32_t kel_wow_set_keepalive(kel_dev* sc, uint32_t id, uint32_t period_ms, uint32_t size, const uint8_t* frame);
uint32_t kel_wow_get_keepalive(kel_dev* sc, uint32_t id);
uint32_t kel_wow_enable_magic_password(kel_dev* sc, const uint8_t* password);
uint32_t kel_wow_enable_fixed_pattern(kel_dev* sc, const uint8_t* pattern);
uint32_t kel_wow_get_fixed_pattern(kel_dev* sc, uint8_t* pattern);
uint32_t kel_wow_set_wakeup_timer(kel_dev* sc, uint32_t ms);
uint32_t kel_vexa_wake_pattern_support_query(kel_dev* sc, uint8_t* support);
uint32_t kel_wow_disable_magic_and_fixed(kel_dev* sc);
uint32_t kel_wow_get_magic_password(kel_dev* sc);
uint32_t kel_wow_set_swoi_pattern(kel_dev* sc, const uint8_t* pattern, const uint8_t* mask, uint32_t* length);
uint32_t kel_wow_disable_swoi_pattern(kel_dev* sc);
uint32_t kel_wow_get_swoi_pattern(kel_dev* sc, uint8_t* pattern, uint8_t* mask);
uint32_t kel_wow_add_arp_offload(kel_dev* sc, uint32_t id, const void* params);
uint32_t kel_wow_add_ns_offload(kel_dev* sc, uint32_t id, const void* params);
uint32_t kel_wow_refreshed_gtk_info(kel_dev* sc, uint32_t* key_ix, uint8_t* key);
int32_t kel_wow_bt_patched(kel_dev* sc);
uint32_t kel_wowoffload_get_swwow_version(kel_dev* sc);
NTSTATUS kel_set_nlo_profile(kel_dev* sc, uint32_t arg, const void* profile, uint32_t value);
uint32_t kel_nlo_enabled(kel_dev* sc);
uint32_t kel_get_nlo_status_op(kel_dev* sc);
