// Packet buffers (wbuf): the record the device and protocol layers pass
// around, in front of storage that belongs to the NDIS layer (a send
// descriptor with its NET_BUFFER_LIST, a receive buffer with its MDL, or a
// DMA buffer of the send engine's pool). Upper layers move the data pointer
// and the packet length through the buffer's per-kind method table, which
// keeps the backing MDLs and NET_BUFFERs in step; they never touch those.
// A buffer belongs to one holder at a time; its operations take no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ndis_api.h"

// Buffer kinds; the kind selects the method table.
enum : uint32_t {
    WBUF_TX_DATA = 0,      // send descriptor carrying the stack's NBL; bound by the send engine only
    WBUF_TX_MGMT = 1,      // send-engine pool buffer: management and control frames, clones
    WBUF_TX_BEACON = 2,    // pool buffer: beacons
    WBUF_RX = 3,           // receive ring buffer
    WBUF_RX_COPY = 4,      // receive-pool buffer: frame copies, A-MSDU sub-frames
    WBUF_TX_NBL = 5,       // send descriptor with a frame buffer, MDL and NBL of its own
    WBUF_TX_INTERNAL = 7,  // pool buffer: CF-End and PA pre-distortion training frames
    WBUF_KIND_COUNT = 8,   // kinds 0..7; kind 6 has no table
};

constexpr uint16_t WBUF_POOL_HEADROOM = 64;        // data offset of pool buffers (kinds 1, 2, 7)
constexpr uint32_t WBUF_COPY_TARGET_BYTES = 32;    // frame bytes copied to the copy target
constexpr uint32_t WBUF_CONTEXT_BYTES = 256;       // device layer's per-frame context area

// Flag bits of the flags word.
constexpr uint32_t WBUF_FLAG_PS_NULL = 0x2;        // a power-management null frame
constexpr uint32_t WBUF_FLAG_QOS = 0x4;            // received QoS frame
constexpr uint32_t WBUF_FLAG_INTERNAL = 0x40;      // queued by the driver itself (also EAPOL)
constexpr uint32_t WBUF_FLAG_MORE_DATA = 0x80;     // the transmit path sets the frame's More Data bit
constexpr uint32_t WBUF_FLAG_COPY_TARGET = 0x1000; // fill the copy target from the frame
constexpr uint32_t WBUF_FLAG_TAIL_TRIMMED = 0x2000;// MpWbufTrimTail hid the last 4 bytes
constexpr uint32_t WBUF_FLAG_POWER_SAVE = 0x4000;  // released from a power-save queue
// Flags MpWbufClear clears.
constexpr uint32_t WBUF_CLEAR_FLAGS = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x1000 |
                                      0x2000 | 0x4000;
// Flags a pool buffer loses when it goes back to its pool (0x20, 0x400 and
// 0x2000 stay with the buffer).
constexpr uint32_t WBUF_RECYCLE_FLAGS = 0x1 | 0x2 | 0x4 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x1000 | 0x4000;

struct wbuf;

// Per-kind method table; slot numbers are part of the contract. A null slot
// is not available for the kind: callers check.
struct wbuf_methods {
    // 0: set the frame's extent from the buffer start (kinds 3, 4: data =
    // start, length n; kind 5: n bytes reserved in front, length 0). 0, or
    // non-zero when n exceeds the buffer (nothing changed).
    int (*set_pktlen)(wbuf* buf, uint16_t n);
    // 1: free the buffer and return its backing record to its pool.
    void (*free)(wbuf* buf);
    // 2: release: complete the buffer to its owner.
    int (*release)(wbuf* buf);
    // 3: map the transmit frame for DMA and continue the device layer's
    // transmit start with the fragment list; 0, or non-zero when not mapped.
    int (*map_tx)(void* osdev, wbuf* buf, uint32_t direction, void* tx_arg);
    // 4: undo the transmit mapping after completion.
    void (*unmap_tx)(void* osdev, wbuf* buf, uint32_t direction);
    // 5: map the data for DMA: the 32-bit bus address, 0 on failure.
    uint32_t (*map_single)(void* osdev, wbuf* buf, uint32_t direction, void* context);
    // 6: undo the mapping of slot 5 (beacons).
    void (*unmap_single)(void* osdev, wbuf* buf, uint32_t direction, uint32_t context);
    // 7: prepend n bytes: the new data pointer, or null when refused (no
    // room in front; nothing changed).
    uint8_t* (*push)(wbuf* buf, uint16_t n);
    // 8: strip n bytes from the front: the new data pointer, or null when n
    // exceeds the packet length (nothing changed).
    uint8_t* (*pull)(wbuf* buf, uint16_t n);
    // 9: extend the tail by n bytes: 0, or non-zero without the room.
    int (*extend_tail)(wbuf* buf, uint16_t n);
    // 10: trim n bytes from the tail: 0, or non-zero when n exceeds the
    // packet length.
    int (*trim_tail)(wbuf* buf, uint16_t n);
    // 11: append other (and its backing MDL) at the end of first's chain.
    void (*append)(wbuf* first, wbuf* other);
    // 12: copy up to length frame bytes from offset on into dst, across the
    // chain; the number of bytes copied.
    uint32_t (*copy_out)(wbuf* buf, uint16_t offset, uint16_t length, void* dst);
    // 13: no caller.
    void* reserved13;
    // 14: optional post-transmit hook, once per prepared frame after its
    // sequence number has been written.
    void (*post_tx)(void* osdev, wbuf* buf);
};
static_assert(offsetof(wbuf_methods, set_pktlen) == 0 * sizeof(void*));
static_assert(offsetof(wbuf_methods, free) == 1 * sizeof(void*));
static_assert(offsetof(wbuf_methods, release) == 2 * sizeof(void*));
static_assert(offsetof(wbuf_methods, map_tx) == 3 * sizeof(void*));
static_assert(offsetof(wbuf_methods, unmap_tx) == 4 * sizeof(void*));
static_assert(offsetof(wbuf_methods, map_single) == 5 * sizeof(void*));
static_assert(offsetof(wbuf_methods, unmap_single) == 6 * sizeof(void*));
static_assert(offsetof(wbuf_methods, push) == 7 * sizeof(void*));
static_assert(offsetof(wbuf_methods, pull) == 8 * sizeof(void*));
static_assert(offsetof(wbuf_methods, extend_tail) == 9 * sizeof(void*));
static_assert(offsetof(wbuf_methods, trim_tail) == 10 * sizeof(void*));
static_assert(offsetof(wbuf_methods, append) == 11 * sizeof(void*));
static_assert(offsetof(wbuf_methods, copy_out) == 12 * sizeof(void*));
static_assert(offsetof(wbuf_methods, reserved13) == 13 * sizeof(void*));
static_assert(offsetof(wbuf_methods, post_tx) == 14 * sizeof(void*));
static_assert(sizeof(wbuf_methods) == 15 * sizeof(void*), "slots 0 to 14");

struct wbuf {
    wbuf* parent;                // clone: the buffer it was copied from; released with it
    wbuf* next;                  // next buffer of a chain
    const wbuf_methods* methods; // the kind's table
    uint8_t* buf_start;          // start of the backing data area
    uint8_t* data;               // first frame byte; null after clearing
    uint32_t buf_len;            // buffer-length word: the data's 32-bit bus address for DMA (kind 3
                                 // from its receive buffer; pool kinds recomputed when mapped)
    uint16_t buf_size;           // size given at initialisation
    uint16_t pktlen;             // frame bytes from data on
    void* copy_target;           // optional WBUF_COPY_TARGET_BYTES area, filled when flag 0x1000
    uint32_t flags;              // WBUF_FLAG_*
    uint32_t priority;           // user priority / access category (low 3 bits)
    uint8_t tid;                 // traffic identifier, or IP precedence before classification
    uint8_t exemption;           // encryption exemption: 0 never, 1 always, 2 without a pairwise key
    void* node;                  // the protocol layer's node
    void* owner;                 // the NDIS-layer record behind the buffer
    uint32_t kind;               // WBUF_*; pool buffers read 1 whatever table they use
    uint32_t status;             // completion status; a clone hands it to its parent
    uint32_t ps_age;             // s; lifetime left (queue head) or beyond the head's (behind it)
    uintptr_t extra[2];          // set together by the protocol layer, cleared on clearing
    void* trimmed_mdl;           // the MDL MpWbufTrimTail shortened, while WBUF_FLAG_TAIL_TRIMMED
    alignas(8) uint8_t context[WBUF_CONTEXT_BYTES];  // device layer's per-frame context
};
static_assert(offsetof(wbuf, parent) == 0);
static_assert(offsetof(wbuf, next) == sizeof(void*));
static_assert(offsetof(wbuf, methods) == 2 * sizeof(void*));
static_assert(offsetof(wbuf, data) > offsetof(wbuf, buf_start));
static_assert(offsetof(wbuf, buf_size) == offsetof(wbuf, buf_len) + 4);
static_assert(offsetof(wbuf, pktlen) == offsetof(wbuf, buf_size) + 2);
static_assert(offsetof(wbuf, flags) > offsetof(wbuf, copy_target));
static_assert(offsetof(wbuf, tid) > offsetof(wbuf, priority));
static_assert(offsetof(wbuf, owner) > offsetof(wbuf, node));
static_assert(offsetof(wbuf, status) > offsetof(wbuf, kind));
static_assert(offsetof(wbuf, context) > offsetof(wbuf, extra));

// A buffer of the kind, or null: kinds 1, 2 and 7 come from the send
// engine's pool (size ignored; data WBUF_POOL_HEADROOM into the buffer; the
// kind field stays 1); 3 a receive buffer, 4 a receive-pool buffer and 5 a
// send descriptor with a frame buffer, each of the size. Kinds 0, 6 and
// others give null. PASSIVE or DISPATCH.
wbuf* MpWbufAlloc(void* osdev, uint32_t kind, uint32_t size);
// Binds a buffer to its backing record (called by the NDIS layer when it
// creates or recycles the record): owner, kind, table, buffer start and size;
// kind 3 also the bus-address word.
void MpWbufInit(wbuf* buf, uint32_t kind, uint16_t size, void* owner);
// Clears the per-frame state: length, data, node, flags, priority, exemption,
// status, parent, extra words. Table, start, sizes, owner, kind and next stay.
void MpWbufClear(wbuf* buf);
// Slot 1 when the kind has one.
void MpWbufFree(wbuf* buf);
// MpWbufReleaseChain: the parent (with this buffer's status) and the buffer.
int MpWbufRelease(wbuf* buf);
// Kind 1 (pool buffers): released; kind 3: its receive buffer freed; other
// kinds: nothing.
void MpWbufComplete(void* osdev, wbuf* buf);
// A new kind-4 buffer with the same frame bytes (across the chain, up to the
// packet length), or null.
wbuf* MpWbufCopy(void* osdev, wbuf* buf);
// A new pool buffer with the same frame bytes whose parent is buf; released
// together with it. Null when none is free or the frame does not fit.
wbuf* MpWbufClone(void* osdev, wbuf* buf);
// Address of the frame byte at offset, through the backing MDL chain; null
// when the offset is past the frame or an MDL cannot be mapped.
uint8_t* MpWbufOffsetPtr(wbuf* buf, uint16_t offset);
// Whether the front bytes before the data and the first len frame bytes lie
// in the memory the data pointer points into, so that writes through it and
// a prepend of up to front bytes stay there: for the stack's NBL (kind 0)
// its current MDL must hold them (a prepend past its start takes a new MDL
// in front); the flat kinds hold every frame byte and refuse a prepend they
// have no room for.
bool MpWbufInOnePiece(wbuf* buf, uint16_t front, uint16_t len);

// 802.1Q information word of the backing NBL (0 / nothing without one).
uint32_t MpWbufGetUserPriority(wbuf* buf);   // bits 0-2
uint32_t MpWbufGetVlanId(wbuf* buf);         // bits 4-15
uint32_t MpWbufGetWmmInfo(wbuf* buf);        // bits 16-19
void MpWbufSetWmmInfo(wbuf* buf, uint32_t value);  // value & 7 into bits 16-19

// Hides the last 4 bytes (packet length, current MDL, NET_BUFFER follow) and
// sets WBUF_FLAG_TAIL_TRIMMED. 0, or non-zero when fewer than 4 bytes exist.
int MpWbufTrimTail(wbuf* buf);
// Undoes MpWbufTrimTail on the MDL it shortened, wherever the data start
// has moved since; nothing when the flag is clear.
void MpWbufUntrimTail(wbuf* buf);

inline uint8_t* wbuf_get_data_ptr(wbuf* buf) { return buf->data; }
inline wbuf* wbuf_get_next(wbuf* buf) { return buf->next; }
inline void wbuf_set_next(wbuf* buf, wbuf* next) { buf->next = next; }
inline uint16_t wbuf_get_pktlen(const wbuf* buf) { return buf->pktlen; }
// Power-save queue age and the flag of a frame released from such a queue.
inline uint32_t wbuf_get_ps_age(const wbuf* buf) { return buf->ps_age; }
inline void wbuf_set_ps_age(wbuf* buf, uint32_t age) { buf->ps_age = age; }
inline void wbuf_set_ps_flag(wbuf* buf) { buf->flags |= WBUF_FLAG_POWER_SAVE; }
inline uint32_t wbuf_get_priority(const wbuf* buf) { return buf->priority; }
inline uint32_t wbuf_get_flag_bit2(const wbuf* buf) { return (buf->flags & WBUF_FLAG_QOS) ? 1u : 0u; }
inline void wbuf_set_flag_0x40(wbuf* buf) { buf->flags |= WBUF_FLAG_INTERNAL; }
inline void wbuf_set_tid(wbuf* buf, uint8_t tid) { buf->tid = tid; }
inline void* wbuf_get_context(wbuf* buf) { return buf->context; }
