// kr7300 key cache: entries of key words, key type and peer address; TKIP
// and WAPI keep their MIC key 64 entries further up. While WEP or TKIP keys
// are installed, RIFS is held off on chips that restrict it. The device
// layer serialises key operations. Key bytes never reach debug output.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

constexpr uint32_t KR_KEYCACHE(uint32_t entry) { return 0x8800 + 32 * entry; }
constexpr uint32_t KR_KEY_TYPE_OFF = 0x14;
constexpr uint32_t KR_KEY_MAC0_OFF = 0x18;
constexpr uint32_t KR_KEY_MAC1_OFF = 0x1C;
constexpr uint32_t KR_KEY_VALID = 0x8000;           // of the second address word
constexpr uint32_t KR_KEY_TYPE_BIT9 = 1u << 9;      // kept as the chip has it
constexpr uint32_t KR_KEY_TYPE_PROXY = 1u << 4;
constexpr uint32_t KR7300_MIC_ENTRY_OFFSET = 64;
constexpr uint32_t KR_PCU_MISC_MODE2 = 0x8344;
constexpr uint32_t KR_MISC2_WAPI = 1u << 18;
constexpr uint32_t KR_PCU_MISC_KEYSEARCH_ALWAYS = 1u << 28;

/* Hardware key types. */
constexpr uint32_t KR_KEY_TYPE_WEP40 = 0;
constexpr uint32_t KR_KEY_TYPE_WEP104 = 1;
constexpr uint32_t KR_KEY_TYPE_WEP128 = 3;
constexpr uint32_t KR_KEY_TYPE_TKIP = 4;
constexpr uint32_t KR_KEY_TYPE_WAPI = 5;
constexpr uint32_t KR_KEY_TYPE_AES_CCM = 6;
constexpr uint32_t KR_KEY_TYPE_CLR = 7;

/* Masked keys are XORed with this byte in every position (the device layer
   unmasks with the same byte). */
constexpr uint8_t KR7300_KEY_MASK_BYTE = 0xA5;

/* Capability flag word 1: the chip has AES-CCM. */
constexpr uint32_t KR7300_CAP1_AES_CCM = 1u << 12;
/* Capability that restricts RIFS while WEP or TKIP keys are in use. */
constexpr uint32_t KR7300_CAP_RIFS_KEY_RESTRICT = 52;

/* Slots 98 and 101-104. */
void kr7300_enable_keysearch_always(kel_hal* kh, bool on);
bool kr7300_reset_key_cache_entry(kel_hal* kh, uint16_t entry);
bool kr7300_is_key_cache_entry_valid(kel_hal* kh, uint16_t entry);
/* Writes nothing when it answers false. */
bool kr7300_set_key_cache_entry(kel_hal* kh, uint16_t entry, const kel_hal_keyval* key, const uint8_t* mac,
                                bool masked);
bool kr7300_set_key_cache_entry_mac(kel_hal* kh, uint16_t entry, const uint8_t* mac);
