// The simulated kr7300's key cache: the key cache its cipher engines share
// with the kr7200 family (sim/cipher/key_cache.h), its receive outcome as
// status word 11 carries it: the key index, bit 3 decryption error, bit 5
// MIC error, bit 31 key miss (and no key index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/cipher/key_cache.h"

namespace sim {

using Kr7300Key = CacheKey;

// Receive outcome, as status word 11 carries it.
struct Kr7300RxDecrypt {
    int key_index = -1;          // -1: no key index (key miss, or not protected)
    uint32_t status11 = 0;       // bit 3 decryption error, bit 5 MIC error, bit 31 key miss
};

class Kr7300KeyCache {
public:
    static constexpr uint32_t kBase = KeyCache::kBase;
    static constexpr uint32_t kEntries = KeyCache::kEntries;
    static constexpr uint32_t kMicEntryOffset = KeyCache::kMicEntryOffset;
    static constexpr uint32_t kKeyMiss = 1u << 31;
    static constexpr uint32_t kDecryptError = 1u << 3;
    static constexpr uint32_t kMicError = 1u << 5;

    explicit Kr7300KeyCache(const RegisterBus& bus) : cache_(bus) {}

    Kr7300Key entry(uint32_t index) const { return cache_.entry(index); }
    bool encrypt(uint32_t index, std::vector<uint8_t>& frame) const { return cache_.encrypt(index, frame); }
    Kr7300RxDecrypt decrypt(std::vector<uint8_t>& frame) const
    {
        const KeyCacheRxResult r = cache_.decrypt(frame);
        Kr7300RxDecrypt out;
        out.key_index = r.key_index;
        out.status11 = r.outcome == kRxKeyMiss        ? kKeyMiss
                       : r.outcome == kRxDecryptError ? kDecryptError
                       : r.outcome == kRxMicError     ? kMicError
                                                      : 0;
        return out;
    }

private:
    KeyCache cache_;
};

}  // namespace sim
