// Types, status codes and small helpers shared by every part of the 802.11
// protocol layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"

#define IEEE80211_ADDR_LEN 6

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_chan;
struct ieee80211_rate_set;
struct ieee80211_station_table;
struct ieee80211_crypto_key;

/* The radio and vap handles of the layer's wlan_ interface. */
typedef struct ieee80211_radio* wlan_dev_t;
typedef struct ieee80211_vap* wlan_if_t;
typedef struct ieee80211_node* wlan_node_t;

/* NT status codes as the layer hands them out: plain in the list, channel,
   phy-mode, node and security calls, negated in most ieee80211_/wlan_ calls. */
#define KEL_STATUS_SUCCESS ((int32_t)0x00000000)
#define KEL_STATUS_BUFFER_OVERFLOW ((int32_t)0x80000005)
#define KEL_STATUS_UNSUCCESSFUL ((int32_t)0xC0000001)
#define KEL_STATUS_INVALID_PARAMETER ((int32_t)0xC000000D)
#define KEL_STATUS_INSUFFICIENT_RESOURCES ((int32_t)0xC000009A)
#define KEL_STATUS_NOT_FOUND ((int32_t)0xC001001D)
#define KEL_STATUS_DOT11_MEDIA_IN_USE ((int32_t)0xC0232001)

#define IEEE80211_E_INVAL (-KEL_STATUS_INVALID_PARAMETER)        /* 0x3FFFFFF3 */
#define IEEE80211_E_NOMEM (-KEL_STATUS_INSUFFICIENT_RESOURCES)   /* 0x3FFFFF66 */
#define IEEE80211_E_NOENT (-KEL_STATUS_NOT_FOUND)                /* 0x3FFEFFE3 */
#define IEEE80211_E_FAIL (-KEL_STATUS_UNSUCCESSFUL)              /* 0x3FFFFFFF */
/* A list longer than its capacity, an index outside a list, a walk stopped. */
#define IEEE80211_E_OVERFLOW (-KEL_STATUS_BUFFER_OVERFLOW)       /* 0x7FFFFFFB */
/* Taken but not done: completes later through an event, or stays held by
   an earlier request (a nested pause). */
#define IEEE80211_E_PENDING (-KEL_STATUS_DOT11_MEDIA_IN_USE)     /* 0x3FDCDFFF */

/* The any-channel value: the all-ones pointer. */
#define IEEE80211_CHAN_ANYC ((struct ieee80211_chan*)~(uintptr_t)0)

/* A channel record to read: neither null nor the any-channel value. */
static inline bool ieee80211_chan_is_real(const struct ieee80211_chan* c)
{
    return c != nullptr && c != IEEE80211_CHAN_ANYC;
}

static inline bool ieee80211_addr_eq(const uint8_t* a, const uint8_t* b)
{
    return memcmp(a, b, IEEE80211_ADDR_LEN) == 0;
}

static inline void ieee80211_addr_copy(uint8_t* dst, const uint8_t* src)
{
    memcpy(dst, src, IEEE80211_ADDR_LEN);
}

static inline bool ieee80211_is_multicast(const uint8_t* addr)
{
    return (addr[0] & 0x01) != 0;
}

/* Locked atomic add on a 32-bit counter; returns the new value. */
static inline int32_t ieee80211_atomic_add(volatile int32_t* v, int32_t d)
{
    return __atomic_add_fetch(v, d, __ATOMIC_SEQ_CST);
}

static inline void ieee80211_atomic_set(volatile int32_t* v, int32_t value)
{
    __atomic_store_n(v, value, __ATOMIC_SEQ_CST);
}

static inline int32_t ieee80211_atomic_read(const volatile int32_t* v)
{
    return __atomic_load_n(v, __ATOMIC_SEQ_CST);
}
