// The simulated kr7300's key cache: the one every simulated family shares.
#pragma once

#include "sim/keycache/key_cache.h"

namespace sim {

using Kr7300Key = KeyCacheEntry;
using Kr7300RxDecrypt = KeyCacheRx;
using Kr7300KeyCache = KeyCache;

}  // namespace sim
