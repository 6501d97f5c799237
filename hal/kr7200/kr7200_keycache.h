// kr7200 key cache: 32-byte entries at 0x8800 + 32 e holding up to 16 key
// bytes, a key type and the peer address the entry matches; TKIP MIC keys
// and the second key of cipher 6 in entry e + 64; RIFS held off on MAC 0x40
// while WEP or TKIP keys are installed. Key bytes are never printed.
// Called by the device layer's key management under its key lock.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_state.h"

constexpr uint32_t KR7200_KEYCACHE = 0x8800;
constexpr uint32_t KR7200_KEY_ENTRY_BYTES = 32;
constexpr uint32_t KR7200_KEY_MIC_OFFSET = 64;  // entry of a key's MIC keys or second key
constexpr uint32_t KR7200_KEY_REG(uint32_t entry, uint32_t word) { return KR7200_KEYCACHE + 32 * entry + 4 * word; }
/* Words of an entry. */
constexpr uint32_t KR7200_KEY_TYPE_WORD = 5;
constexpr uint32_t KR7200_KEY_MAC0_WORD = 6;
constexpr uint32_t KR7200_KEY_MAC1_WORD = 7;
constexpr uint32_t KR7200_KEY_VALID = 0x8000;
/* Hardware key types. */
constexpr uint32_t KR7200_KEYTYPE_WEP40 = 0;
constexpr uint32_t KR7200_KEYTYPE_WEP104 = 1;
constexpr uint32_t KR7200_KEYTYPE_WEP128 = 3;
constexpr uint32_t KR7200_KEYTYPE_TKIP = 4;
constexpr uint32_t KR7200_KEYTYPE_AES_OCB = 5;
constexpr uint32_t KR7200_KEYTYPE_CCM = 6;
constexpr uint32_t KR7200_KEYTYPE_CLR = 7;

bool kr7200SetKeyCacheEntry(kel_hal* kh, uint16_t entry, const kel_hal_keyval* key, const uint8_t* mac, bool masked);
bool kr7200SetKeyCacheEntryMac(kel_hal* kh, uint16_t entry, const uint8_t* mac);
bool kr7200ResetKeyCacheEntry(kel_hal* kh, uint16_t entry);
bool kr7200IsKeyCacheEntryValid(kel_hal* kh, uint16_t entry);
void kr7200_enable_keysearch_always(kel_hal* kh, bool on);
