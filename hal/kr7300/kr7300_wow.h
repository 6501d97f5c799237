// kr7300 wake-on-wireless: the hardware pattern loader, arming with the
// offload-engine handshake, the wake-up decoder, and the offload records
// the engine works from (MAC memory from 0xE000). The device layer calls
// them one at a time at PASSIVE around a host sleep: prep and the record
// downloads, the patterns, enable; after wake-up, wake_up, the read-backs
// and post.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kr7300/kr7300_records.h"
#include "hal/kr7300/kr7300_state.h"

#define KR7300_WOW_PRINT(kh, ...) kel_hal_debug_print((kh), KH_DBG_POWER_MGMT, __VA_ARGS__)

/* ---- chip predicates --------------------------------------------------------- */

inline bool kr7300_is_morvath20(const kel_hal* kh) { return kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 2; }
inline bool kr7300_is_morvath21(const kel_hal* kh) { return kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 3; }
inline bool kr7300_is_tesselin11(const kel_hal* kh) { return kr7300_is_mac(kh, KR7300_MAC_TESSELIN) && kh->kh_mac_rev >= 2; }
/* The chips with the offload engine (software WoW). */
inline bool kr7300_wow_offload_capable(const kel_hal* kh) { return kr7300_is_morvath21(kh) || kr7300_is_tesselin11(kh); }

/* ---- registers and layouts ------------------------------------------------------ */

namespace kr7300_wow_regs {
constexpr uint32_t KR_SW_WOW_WAKE_STATUS = 0x2000C;
constexpr uint32_t KR_SW_WOW_WAKE_ENABLE = 0x20010;
constexpr uint32_t KR_SW_WOW_HANDSHAKE = 0x20014;
constexpr uint32_t KR_SW_WOW_CONTROL = 0x20018;
constexpr uint32_t KR_SW_WOW_MBOX_CLEAR = 0x20008;
constexpr uint32_t KR_SW_WOW_MBOX_ALL = 0x20004;

constexpr uint32_t KR_HANDSHAKE_HOST_REQ = 1u << 7;
constexpr uint32_t KR_HANDSHAKE_ACK = 1u << 8;      // engine busy / acknowledged

constexpr uint32_t KR_WOW_PATTERN_EN = 0x825C;      // patterns 0-7 and the event status
constexpr uint32_t KR_WOW_PATTERN_EN2 = 0x8370;     // patterns 8-15
constexpr uint32_t KR_WOW_PATTERN_DATA = 0xE100;
constexpr uint32_t KR_WOW_PATTERN_DATA2 = 0xF100;
constexpr uint32_t KR_WOW_PATTERN_MASK = 0xEC00;
constexpr uint32_t KR_WOW_PATTERN_MASK2 = 0xFC00;
constexpr uint32_t KR_WOW_PATTERN_LEN[4] = {0x8360, 0x8364, 0x8380, 0x8384};

constexpr uint32_t KR_WOW_KA_DESC = 0xE000;         // keep-alive descriptor, 13 words
constexpr uint32_t KR_WOW_KA_BODY = 0xE030;
constexpr uint32_t KR_WOW_KA_BODY_NEW = 0xE034;     // Morvath 2.0+ and Tesselin
constexpr uint32_t KR_WOW_OFFLOAD_CTL = 0xE0F8;
constexpr uint32_t KR_WOW_EXT_STATUS = 0xE0FC;
constexpr uint32_t KR_WOW_AUX_REASONS = 0xE100;
constexpr uint32_t KR_WOW_WATCHDOG_CTL = 0xF050;
constexpr uint32_t KR_WOW_TIMER_WAKEUP = 0xF034;
constexpr uint32_t KR_WOW_NLO_STATUS = 0xFFF0;

/* Offload records (MAC memory). */
constexpr uint32_t KR_WOW_FRAME_PARAMS = 0xED00;
constexpr uint32_t KR_WOW_REKEY = 0xED10;
constexpr uint32_t KR_WOW_REKEY_HIGH = 0xF010;      // rekey words 20 on
constexpr uint32_t KR_WOW_VEXA_MAGIC = 0xED60;
constexpr uint32_t KR_WOW_ARP = 0xEE18;             // record 1 at + 0x14
constexpr uint32_t KR_WOW_NS = 0xEE40;              // record 1 at + 0x4C
constexpr uint32_t KR_WOW_DEVID_SWAR = 0xEED8;
constexpr uint32_t KR_WOW_FIXED_PATTERN = 0xF048;
constexpr uint32_t KR_WOW_GTK_INDEX = 0xEFEC;
constexpr uint32_t KR_WOW_GTK_DATA = 0xEFF0;
constexpr uint32_t KR_WOW_RESULT_MARKER = 0xE900;
constexpr uint32_t KR_WOW_RESULT_MAGIC = 0x12345678;
constexpr uint32_t KR_WOW_RESULT_CTX_WORDS = 190;   // 0xE908-0xEBFC
}  // namespace kr7300_wow_regs

constexpr uint32_t KR7300_REKEY_MAX_BYTES = 108;
constexpr uint32_t KR7300_WOW_RETRIEVE_KIND3_WORDS = 192;

/* Wake-event bits of kr7300_wow_enable and the handshake. */
constexpr uint32_t KR7300_WOW_EV_USER_PATTERN = 0x1;
constexpr uint32_t KR7300_WOW_EV_MAGIC = 0x2;
constexpr uint32_t KR7300_WOW_EV_KEEP_ALIVE_FAIL = 0x4;
constexpr uint32_t KR7300_WOW_EV_BEACON_MISS = 0x8;
constexpr uint32_t KR7300_WOW_EV_GTK_ERROR = 0x40;
constexpr uint32_t KR7300_WOW_EV_4WAY = 0x80;
constexpr uint32_t KR7300_WOW_EV_ARP = 0x200;
constexpr uint32_t KR7300_WOW_EV_NS = 0x400;
constexpr uint32_t KR7300_WOW_EV_VEXA_MAGIC = 0x1000;
constexpr uint32_t KR7300_WOW_EV_VEXA_SWKA = 0x2000;

/* Wake reasons of kr7300_wow_wake_up. */
constexpr uint32_t KR7300_WOW_WAKE_PATTERN = 0x1;
constexpr uint32_t KR7300_WOW_WAKE_MAGIC = 0x2;
constexpr uint32_t KR7300_WOW_WAKE_KEEP_ALIVE = 0x4;
constexpr uint32_t KR7300_WOW_WAKE_BEACON = 0x8;
constexpr uint32_t KR7300_WOW_WAKE_NLO = 0x10;
constexpr uint32_t KR7300_WOW_WAKE_AP_LOST = 0x20;
constexpr uint32_t KR7300_WOW_WAKE_GTK_ERROR = 0x40;
constexpr uint32_t KR7300_WOW_WAKE_4WAY = 0x80;
constexpr uint32_t KR7300_WOW_WAKE_GTK_REKEY = 0x800;
constexpr uint32_t KR7300_WOW_WAKE_VEXA_MAGIC = 0x1000;

/* ---- wake-on-wireless (slots 107-109, 123, 124) --------------------------------- */

void kr7300_wow_apply_pattern(kel_hal* kh, const uint8_t* pattern, const uint8_t* mask, uint32_t index,
                              uint32_t length);
/* Arms the chip; 1 in every case (a failed handshake leaves the chip armed
   without the engine). */
bool kr7300_wow_enable(kel_hal* kh, uint32_t events, uint32_t timer_s, bool clear_bssid, bool offload);
/* Disarms and returns the wake reasons (KR7300_WOW_WAKE_*). */
uint32_t kr7300_wow_wake_up(kel_hal* kh, bool offload);
bool kr7300_wow_offload_supported(kel_hal* kh);
void kr7300_wow_set_offload_flag(kel_hal* kh, uint32_t value);

/* 1 when the offload engine acknowledged; 0 when the host request was
   already pending or after 10 unanswered waits. */
uint32_t kr7300_wow_offload_handshake(kel_hal* kh, uint32_t events);
uint32_t kr7300_wow_set_arwr_reg(kel_hal* kh, bool offload);
uint32_t kr7300_wow_build_keep_alive_frame(kel_hal* kh);
/* One handshake wait in microseconds from the configuration's time-out byte. */
uint32_t kr7300_wow_handshake_timeout_us(const kel_hal* kh);

/* ---- offload records (slots 110-122) ---------------------------------------------- */

void kr7300_wowoffload_prep(kel_hal* kh);
void kr7300_wowoffload_post(kel_hal* kh);
/* 0, or 1 (nothing written) while the mailbox is busy. The key material is
   never logged. */
uint32_t kr7300_wowoffload_download_rekey_data(kel_hal* kh, const uint32_t* data, uint32_t bytes);
void kr7300_wowoffload_retrieve_data(kel_hal* kh, void* buf, uint32_t kind);
void kr7300_wowoffload_get_refreshed_gtk_info(kel_hal* kh, uint32_t* key_ix, uint8_t* key);
void kr7300_wowoffload_bt_patched(kel_hal* kh, int32_t* state);
void kr7300_wowoffload_get_swwow_version(kel_hal* kh, uint32_t* version);
void kr7300_wowoffload_download_vexa_magic(kel_hal* kh, uint32_t enable, const uint8_t* value);
void kr7300_wowoffload_download_fixed_pattern(kel_hal* kh, uint32_t enable, const uint8_t* value);
void kr7300_wowoffload_download_vexa_swka(kel_hal* kh, uint32_t id, bool enable, uint32_t period_ms, uint32_t size,
                                          const uint32_t* data);
void kr7300_wowoffload_download_arp_info(kel_hal* kh, uint32_t id, const kel_hal_wow_arp_info* info);
void kr7300_wowoffload_download_ns_info(kel_hal* kh, uint32_t id, const kel_hal_wow_ns_info* info);
void kr7300_wowoffload_download_timer_wakeup_interval(kel_hal* kh, uint32_t interval_ms);

void kr7300_wowoffload_add_mcast_filter(kel_hal* kh, const uint8_t* addr);
void kr7300_wowoffload_download_devid_swar(kel_hal* kh);
uint32_t kr7300_wow_offload_download_params(kel_hal* kh);
