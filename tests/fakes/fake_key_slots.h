// The adapter's per-vap key slots (iv_key_alloc, iv_key_delete,
// iv_key_bind_node, iv_key_set), scripted: allocation answers from a queue
// (then from a counter starting at 4), writes and deletes answer from flags,
// and every call is recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "umac/crypto/ieee80211_crypto.h"

namespace kel_fake {

struct KeySlots {
    std::deque<uint16_t> alloc_answers;   // next answers of iv_key_alloc
    uint16_t next_index = 4;              // afterwards
    bool set_ok = true;
    bool delete_ok = true;
    std::vector<const ieee80211_crypto_key*> allocs;
    std::vector<const ieee80211_crypto_key*> sets;
    std::vector<const ieee80211_crypto_key*> deletes;
    std::vector<const ieee80211_crypto_key*> binds;
    std::vector<uint8_t> alloc_flags;     // the key's flags when the slot was asked for
};

KeySlots& key_slots();
void reset_key_slots();
// Fills the vap's key slots with the scripted ones.
void install_key_slots(ieee80211_vap* vap);

}  // namespace kel_fake
