// Wake-on-wireless settings: what the miniport and the protocol layer store
// for the chip to watch while the host sleeps. No lock: the callers are the
// OID and power paths and the protocol layer's wake-up handling, before
// arming and after wake-up. Every operation refuses (0, -1 for the pattern
// operations) on a device without the settings block.
#include "lmac/kel_wow.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "lmac/kel_dev_core.h"

namespace {

// Null when the device has no settings block; the operations below test this before touching any
// field.
kel_wow_info* wow_of(kel_dev* sc) { return sc->sc_wow_info; }
bool f2(kel_dev* sc, uint32_t bit) { return (kel_dev_flags2(sc) & bit) != 0; }

// Key material must not linger in freed or reused memory.
void secure_zero(void* p, size_t n)
{
    // The volatile pointer makes each byte store count as a side effect, so the compiler can't
    // drop the clearing of memory that is about to be freed.
    volatile uint8_t* b = (volatile uint8_t*)p;
    while (n--)
        *b++ = 0;
}

// Capability bits tested through f2, one per offload. They lie below bits 29-30 of the same word,
// where kel_wow_swwow_version caches its result.
constexpr uint32_t kF2Keepalive = 1u << 26;
constexpr uint32_t kF2Magic = 1u << 25;
constexpr uint32_t kF2FourWay = 1u << 24;
constexpr uint32_t kF2Ns = 1u << 23;
constexpr uint32_t kF2Arp = 1u << 22;
constexpr uint32_t kF2Rekey = 1u << 21;

// The capability bit is tested first, so a device without it never reaches the version query,
// which may have to wake the chip. The same holds for timer_usable.
bool fixed_pattern_usable(kel_dev* sc) { return f2(sc, KEL_F2_CAP131) && kel_wow_swwow_version(sc) >= 1; }
bool timer_usable(kel_dev* sc) { return f2(sc, KEL_F2_CAP132) && kel_wow_swwow_version(sc) >= 1; }
// The id bound belongs to the capability test because callers use id straight as an index into the
// keepalive records: only 0 and 1 pass.
bool keepalive_capable(kel_dev* sc, uint32_t id) { return f2(sc, kF2Keepalive) && id < 2; }

// Slots a user pattern may take: three stay free for the default patterns
// unless the chip has 16 or more with the offload engine.
uint32_t user_slots(kel_dev* sc)
{
    const uint32_t count = kel_wow_pattern_count(sc);
    if (f2(sc, KEL_F2_OFFLOAD) && count >= 16)
        return count;
    // Can't wrap, because kel_wow_pattern_count returns at least 3. A count of 3 leaves no user
    // slot, so every add fails; a count of 8 leaves slots 0-4.
    return count - 3;
}

// Compares the full KEL_WOW_PATTERN_BYTES of both arrays, not just the stored length, so bytes
// past the length take part in the match. The id and length don't. Both caller buffers must be
// readable to that size.
bool same_pattern(const kel_wow_pattern& p, const uint8_t* pattern, const uint8_t* mask)
{
    return p.valid && !std::memcmp(p.pattern, pattern, KEL_WOW_PATTERN_BYTES) &&
           !std::memcmp(p.mask, mask, KEL_WOW_PATTERN_BYTES);
}

// ARP, neighbour-solicitation and keep-alive records all begin with a little-endian word that is
// nonzero while the record is in use; the offload id follows at byte 4.
bool record_valid(const uint8_t* record) { return kdl_le32(record) != 0; }

}  // namespace

/* ---- block lifetime and shared rules --------------------------------------------------- */

void kel_wow_free(kel_dev* sc, kdl_mem_handle* mem)
{
    kel_wow_info* wow = sc->sc_wow_info;
    if (!wow)
        return;
    // Detached before the memory is cleared, so wow_of yields null from here on and a second call
    // returns at once.
    sc->sc_wow_info = nullptr;
    // The offload block goes first because its only pointer used here lives in the settings block,
    // which is zeroed next.
    if (wow->offload) {
        secure_zero(wow->offload, sizeof(*wow->offload));
        OS_FREE(mem, wow->offload);
    }
    secure_zero(wow, sizeof(*wow));
    OS_FREE(mem, wow);
}

// Returns the cached two-bit version if it is nonzero, otherwise asks the chip and caches the
// answer. A result of 0 leaves the field empty, so the next call asks again.
uint32_t kel_wow_swwow_version(kel_dev* sc)
{
    uint32_t version = (kel_dev_flags2(sc) & KEL_F2_SWWOW_VER_MASK) >> KEL_F2_SWWOW_VER_SHIFT;
    if (version)
        return version;
    version = kel_wowoffload_get_swwow_version(sc);
    // The cache field holds two bits. A version of 4 shifted by 29 would land on bit 31, outside
    // the mask, and read back as 0.
    if (version > 3)
        version = 3;
    kel_dev_word_set(&sc->sc_flags2, (version << KEL_F2_SWWOW_VER_SHIFT), true);
    return version;
}

// Needs the settings block: wow is used without a null test, so callers check it first. The
// adjusted count is written back to hw_cap_num_patterns, and later calls start from it.
uint32_t kel_wow_pattern_count(kel_dev* sc)
{
    kel_wow_info* wow = wow_of(sc);
    const uint32_t version = kel_wow_swwow_version(sc);
    // With the offload engine and version 2 or later, the chip's reported count is raised to the
    // full array. A reported 8 then becomes KEL_WOW_MAX_PATTERNS; without the engine it stays 8.
    if (wow->hw_cap_num_patterns < KEL_WOW_MAX_PATTERNS && f2(sc, KEL_F2_OFFLOAD) && version >= 2)
        wow->hw_cap_num_patterns = KEL_WOW_MAX_PATTERNS;
    // The chip's count (0 without capability 134) sized against the slot
    // array and the three slots the default patterns keep.
    if (wow->hw_cap_num_patterns < 3)
        wow->hw_cap_num_patterns = 3;
    // Keeps loops bounded by this count inside the patterns array.
    if (wow->hw_cap_num_patterns > KEL_WOW_MAX_PATTERNS)
        wow->hw_cap_num_patterns = KEL_WOW_MAX_PATTERNS;
    return wow->hw_cap_num_patterns;
}

// Wipes the keys and replay counter (rekey bytes 0-39) and the tail from byte 80, which holds the
// management-frame key, its index and packet number. Bytes 40-79, the address, sequence and cipher
// words from kel_wow_get_gtk_info, survive. The id becomes 0, which matters to the id match in
// kel_wow_remove_offload.
void kel_wow_clear_gtk(kel_wow_offload_info* off)
{
    uint8_t* b = off->bytes;
    secure_zero(b + KEL_WOW_OFF_REKEY, KEL_WOW_REKEY_RECORD);
    secure_zero(b + KEL_WOW_OFF_REKEY + 80, KEL_WOW_REKEY_BYTES - 80);
    kdl_put_le32(b + KEL_WOW_OFF_GTK_ID, 0);
    kdl_put_le32(b + KEL_WOW_OFF_GTK_VALID, 0);
}

/* ---- operations 114-165 ---------------------------------------------------------------- */

uint32_t kel_wow_offload_enabled(kel_dev* sc)
{
    // Compared with the whole mask, since a plain nonzero test would pass with just one of the two
    // flags set.
    return wow_of(sc) && (kel_dev_flags2(sc) & (KEL_F2_WOW | sc_wowenable)) == (KEL_F2_WOW | sc_wowenable);
}

void kel_wow_set_enable_word(kel_dev* sc, uint32_t word)
{
    if (kel_wow_info* wow = wow_of(sc))
        wow->enable_word = word;
}

uint32_t kel_wow_get_enable_word(kel_dev* sc) { return wow_of(sc) ? wow_of(sc)->enable_word : 0; }

// Stores a pattern in the first free user slot. Returns 0 on success or if the same pattern and
// mask are already stored, in which case the old id and length stay. Returns -1 for bad arguments
// or when no slot fits. Both buffers are copied at full size whatever the length says.
int32_t kel_wow_add_wakeup_pattern(kel_dev* sc, uint32_t id, const uint8_t* pattern, const uint8_t* mask,
                                   uint32_t length)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !pattern || !mask || length > KEL_WOW_PATTERN_BYTES)
        return -1;
    const uint32_t n = user_slots(sc);
    // The whole range is searched for a duplicate before any slot is filled. Otherwise a hole left
    // by an earlier removal could take a second copy of a pattern stored further on.
    for (uint32_t i = 0; i < n; i++) {
        if (same_pattern(wow->patterns[i], pattern, mask)) {
            kel_debug_print(sc, KEL_DBG_POWER_SAVE, "Pattern added already\n");
            return 0;
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        kel_wow_pattern& p = wow->patterns[i];
        if (p.valid)
            continue;
        // The last six slots hold at most 128 bytes.
        if (i >= 16 && length > 128)
            return -1;
        // Giving up above is final because slots are tried in ascending order: reaching slot 16
        // means all lower ones are taken, and the later ones have the same 128-byte limit.
        std::memcpy(p.mask, mask, KEL_WOW_PATTERN_BYTES);
        std::memcpy(p.pattern, pattern, KEL_WOW_PATTERN_BYTES);
        p.id = id;
        p.length = length;
        p.valid = 1;
        return 0;
    }
    return -1;
}

int32_t kel_wow_remove_wakeup_pattern(kel_dev* sc, const uint8_t* pattern, const uint8_t* mask)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !pattern || !mask)
        return -1;
    const uint32_t n = user_slots(sc);
    for (uint32_t i = 0; i < n; i++) {
        kel_wow_pattern& p = wow->patterns[i];
        if (same_pattern(p, pattern, mask)) {
            // The cleared valid flag is what frees the slot. The old id and length remain, but the
            // next add overwrites them.
            p.valid = 0;
            std::memset(p.pattern, 0, sizeof(p.pattern));
            std::memset(p.mask, 0, sizeof(p.mask));
            return 0;
        }
    }
    return -1;
}

// Fails for every call; stored user patterns are not read back through this operation.
int32_t kel_wow_get_wakeup_pattern(kel_dev*) { return -1; }

uint32_t kel_wow_get_info_field(kel_dev* sc) { return wow_of(sc) ? wow_of(sc)->wake_reason : 0; }

uint32_t kel_wow_capability_query(kel_dev* sc) { return wow_of(sc) && kel_dev_hal_cap(sc->sc_hal, 55) ? 1 : 0; }

void kel_wow_set_info_u16(kel_dev* sc, uint16_t value)
{
    // Without KEL_F2_WOW the write is dropped and the old value stays, unlike
    // kel_wow_set_info_if_capable, which stores 0 in that case.
    if (wow_of(sc) && f2(sc, KEL_F2_WOW))
        wow_of(sc)->assoc_id = value;
}

void kel_wow_set_info_if_capable(kel_dev* sc, uint32_t value)
{
    if (kel_wow_info* wow = wow_of(sc))
        wow->arm_param = f2(sc, KEL_F2_WOW) ? value : 0;
}

uint32_t kel_wow_get_info_if_capable(kel_dev* sc)
{
    return wow_of(sc) && f2(sc, KEL_F2_WOW) ? wow_of(sc)->arm_param : 0;
}

void kel_wow_set_timing(kel_dev* sc, uint32_t word1, uint32_t word2, uint32_t word3)
{
    if (kel_wow_info* wow = wow_of(sc)) {
        wow->option_word1 = word1;
        wow->option_word2 = word2;
        wow->option_word3 = word3;
    }
}

// Each output pointer may be null on its own. Without a settings block the ones given are set to 0
// rather than left untouched.
void kel_wow_get_timing(kel_dev* sc, uint32_t* word1, uint32_t* word2, uint32_t* word3)
{
    kel_wow_info* wow = wow_of(sc);
    if (word1)
        *word1 = wow ? wow->option_word1 : 0;
    if (word2)
        *word2 = wow ? wow->option_word2 : 0;
    if (word3)
        *word3 = wow ? wow->option_word3 : 0;
}

uint32_t kel_wow_cap_bit20(kel_dev* sc) { return wow_of(sc) && f2(sc, KEL_F2_OFFLOAD); }
uint32_t kel_wow_cap_bit21(kel_dev* sc) { return wow_of(sc) && f2(sc, kF2Rekey); }
uint32_t kel_wow_cap_bit22(kel_dev* sc) { return wow_of(sc) && f2(sc, kF2Arp); }
uint32_t kel_wow_return_two(kel_dev* sc) { return wow_of(sc) ? 2 : 0; }
uint32_t kel_wow_cap_bit23(kel_dev* sc) { return wow_of(sc) && f2(sc, kF2Ns); }
uint32_t kel_wow_cap_bit24(kel_dev* sc) { return wow_of(sc) && f2(sc, kF2FourWay); }
uint32_t kel_wow_magic_packet_cap(kel_dev* sc) { return wow_of(sc) && f2(sc, kF2Magic); }
uint32_t kel_wow_keepalive_cap(kel_dev* sc, uint32_t id) { return wow_of(sc) && keepalive_capable(sc, id); }

uint32_t kel_wow_offload_supported_op(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    return wow_of(sc) && kh->kh_wow_offload_supported && kh->kh_wow_offload_supported(kh) ? 1 : 0;
}

uint32_t kel_wow_magic_password_enabled(kel_dev* sc)
{
    return wow_of(sc) && f2(sc, kF2Magic) && wow_of(sc)->magic_password_enabled ? 1 : 0;
}

// Stores the key material and replay counter of the group-key offload and marks it valid. The
// remaining rekey bytes, from 40 on, come from kel_wow_get_gtk_info.
uint32_t kel_wow_add_gtk_offload(kel_dev* sc, uint32_t id, const uint8_t* kck, const uint8_t* kek,
                                 const uint64_t* replay_counter)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !wow->offload || !kck || !kek || !replay_counter)
        return 0;
    // Drops whatever offload holds this id, of any kind, so an id names one offload at a time. If
    // it was the group-key offload, this also clears rekey bytes 80-107, so the record data has to
    // be stored after this call.
    kel_wow_remove_offload(sc, id);
    uint8_t* rekey = wow->offload->bytes + KEL_WOW_OFF_REKEY;
    std::memcpy(rekey + KEL_WOW_REKEY_KCK, kck, 16);
    std::memcpy(rekey + KEL_WOW_REKEY_KEK, kek, 16);
    const uint64_t rc = *replay_counter;
    // Stored low word first: a counter of 0x0000000100000002 is written as 2, then 1.
    kdl_put_le32(rekey + KEL_WOW_REKEY_REPLAY, (uint32_t)rc);
    kdl_put_le32(rekey + KEL_WOW_REKEY_REPLAY + 4, (uint32_t)(rc >> 32));
    kdl_put_le32(wow->offload->bytes + KEL_WOW_OFF_GTK_ID, id);
    kdl_put_le32(wow->offload->bytes + KEL_WOW_OFF_GTK_VALID, 1);
    return 1;
}

// Clears the first match in the order ARP, neighbour solicitation, group key, and returns 1 if one
// was found. The add operations call it first to make an id free.
uint32_t kel_wow_remove_offload(kel_dev* sc, uint32_t id)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow)
        return 0;
    for (kel_wow_arp_offload& r : wow->arp) {
        if (record_valid(r.bytes) && kdl_le32(r.bytes + 4) == id) {
            std::memset(r.bytes, 0, sizeof(r.bytes));
            return 1;
        }
    }
    for (kel_wow_ns_offload& r : wow->ns) {
        if (record_valid(r.bytes) && kdl_le32(r.bytes + 4) == id) {
            std::memset(r.bytes, 0, sizeof(r.bytes));
            return 1;
        }
    }
    // The group-key id counts whether or not that offload is valid.
    if (wow->offload && kdl_le32(wow->offload->bytes + KEL_WOW_OFF_GTK_ID) == id) {
        // After this the stored id is 0, so a later call with id 0 that matches no ARP or
        // neighbour record lands here again and returns 1.
        kel_wow_clear_gtk(wow->offload);
        return 1;
    }
    return 0;
}

// Copies from the caller's record into rekey bytes 40-107 of the offload block; nothing is handed
// back, and the result is 0 on every path. The record must have 64 readable bytes, as the last
// read covers 60-63.
uint32_t kel_wow_get_gtk_info(kel_dev* sc, const void* record)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !wow->offload || !record)
        return 0;
    const uint8_t* r = (const uint8_t*)record;
    uint8_t* d = wow->offload->bytes + KEL_WOW_OFF_REKEY;
    kdl_put_le32(d + 40, kdl_le32(r + 0));
    kdl_put_le32(d + 44, kdl_le32(r + 4));
    kdl_put_le32(d + 48, kdl_le32(r + 8));
    kdl_put_le32(d + 52, kdl_le32(r + 10));
    kdl_put_le32(d + 56, kdl_le32(r + 14));
    // 16-bit record fields are widened to full words, so the upper half of the stored word is
    // zero.
    kdl_put_le32(d + 60, kdl_le16(r + 16));
    kdl_put_le32(d + 64, kdl_le16(r + 18));
    // Packs two record words into one, the cipher in the upper half and the authentication in the
    // lower: 4 and 2 give 0x00040002.
    kdl_put_le32(d + 68, (kdl_le32(r + 20) << 16) | kdl_le32(r + 24));
    kdl_put_le32(d + 72, kdl_le32(r + 32));
    kdl_put_le32(d + 76, kdl_le32(r + 36));
    for (uint32_t i = 0; i < 4; i++)
        kdl_put_le32(d + 80 + 4 * i, kdl_le32(r + 40 + 4 * i));
    // The key index is stored ahead of the packet number, the reverse of their order in the
    // record.
    kdl_put_le32(d + 96, kdl_le16(r + 62));
    kdl_put_le32(d + 100, kdl_le32(r + 56));
    // The packet number has six bytes, so its second word has only two. The read at 60 also picks
    // up the key index at 62, which the mask removes: bytes 05 06 04 00 read as 0x00040605 and are
    // stored as 0x0605.
    kdl_put_le32(d + 104, kdl_le32(r + 60) & 0xFFFF);
    return 0;
}

// Copies one field of the offload block, 2 to 16 bytes depending on type, so out must be large
// enough for the type asked. An unknown type leaves out untouched, and the result is 0 either way.
uint32_t kel_wow_get_info_by_type(kel_dev* sc, void* out, uint32_t type)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !wow->offload || !out)
        return 0;
    const uint8_t* b = wow->offload->bytes;
    switch (type) {
    case 0: std::memcpy(out, b + KEL_WOW_OFF_RETRIEVED0, 8); break;
    case 1: std::memcpy(out, b + KEL_WOW_OFF_REPLAY, 8); break;
    case 2: std::memcpy(out, b + KEL_WOW_OFF_TX_SEQ, 4); break;
    case 3: std::memcpy(out, b + KEL_WOW_OFF_MFP_PN, 6); break;
    case 4: std::memcpy(out, b + KEL_WOW_OFF_MFP_KEY, 16); break;
    case 5: std::memcpy(out, b + KEL_WOW_OFF_MFP_KEYIX, 2); break;
    default: break;
    }
    return 0;
}

// Hands out a pointer into the offload block, not a copy; it is valid only until kel_wow_free.
// Callers must test *out, since the return value is 0 in every case.
uint32_t kel_wow_get_offload_block(kel_dev* sc, void** out)
{
    if (!out)
        return 0;
    kel_wow_info* wow = wow_of(sc);
    *out = wow && wow->offload ? wow->offload->bytes + KEL_WOW_OFF_RESULT : nullptr;
    return 0;
}

uint32_t kel_wow_set_tid_pair(kel_dev* sc, kel_node* an, uint32_t tid, uint16_t seq)
{
    // The bound protects the an_tx_tid array index.
    if (!wow_of(sc) || !an || tid >= KEL_NUM_TIDS)
        return 0;
    // Start and next get the same value, so the TID's transmit numbering resumes at seq.
    an->an_tx_tid[tid].seq_start = seq;
    an->an_tx_tid[tid].seq_next = seq;
    return 0;
}

// Stores a keep-alive record: valid word, id, period, size, then the frame from byte 16. Returns 1
// when the record was written, even if it was written as not valid.
uint32_t kel_wow_set_keepalive(kel_dev* sc, uint32_t id, uint32_t period_ms, uint32_t size, const uint8_t* frame)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow)
        return 0;
    // The largest frame accepted depends on the version: 88 bytes from version 1 on, 80 before. A
    // size of 84 is thus refused on version 0.
    const uint32_t max = kel_wow_swwow_version(sc) >= 1 ? 88 : 80;
    if (!keepalive_capable(sc, id) || size > max || (size && !frame))
        return 0;
    // A frame of zeros only counts as no frame, as does a size of 0, where the loop doesn't run.
    bool empty = true;
    for (uint32_t i = 0; i < size; i++)
        empty = empty && frame[i] == 0;
    uint8_t* r = wow->keepalive[id].bytes;
    // Clears the whole record first, so a shorter frame leaves no bytes of a longer earlier one
    // behind it.
    std::memset(r, 0, sizeof(wow->keepalive[id].bytes));
    // Valid needs a nonzero period, a nonzero size and a nonzero byte in the frame. Passing a
    // period of 0 therefore turns the keep-alive off, and kel_wow_get_keepalive then reports 0.
    kdl_put_le32(r + 0, period_ms && size && !empty ? 1 : 0);
    kdl_put_le32(r + 4, id);
    kdl_put_le32(r + 8, period_ms);
    kdl_put_le32(r + 12, size);
    if (size)
        std::memcpy(r + 16, frame, size);
    return 1;
}

uint32_t kel_wow_get_keepalive(kel_dev* sc, uint32_t id)
{
    kel_wow_info* wow = wow_of(sc);
    // keepalive_capable must come before the record test, as it bounds id for the array access.
    return wow && keepalive_capable(sc, id) && record_valid(wow->keepalive[id].bytes) ? 1 : 0;
}

uint32_t kel_wow_enable_magic_password(kel_dev* sc, const uint8_t* password)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !password || !f2(sc, kF2Magic))
        return 0;
    wow->magic_password_enabled = 1;
    std::memcpy(wow->magic_password, password, 6);
    return 1;
}

uint32_t kel_wow_enable_fixed_pattern(kel_dev* sc, const uint8_t* pattern)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !pattern || !fixed_pattern_usable(sc))
        return 0;
    wow->fixed_pattern_enabled = 1;
    std::memcpy(wow->fixed_pattern, pattern, 6);
    return 1;
}

// Returns 1 with six zero bytes when the pattern is disabled, so the return value shows support,
// not whether a pattern is set.
uint32_t kel_wow_get_fixed_pattern(kel_dev* sc, uint8_t* pattern)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !pattern || !fixed_pattern_usable(sc))
        return 0;
    if (wow->fixed_pattern_enabled)
        std::memcpy(pattern, wow->fixed_pattern, 6);
    else
        std::memset(pattern, 0, 6);
    return 1;
}

// Accepts 0 up to and including 3600000 ms, one hour; a larger value is refused and the earlier
// one stays.
uint32_t kel_wow_set_wakeup_timer(kel_dev* sc, uint32_t ms)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !timer_usable(sc) || ms > KEL_WOW_MAX_TIMER_MS)
        return 0;
    wow->wakeup_timer_ms = ms;
    return 1;
}

// Reports a bit mask: 1 for magic packet, 2 for fixed pattern, so 3 means both.
uint32_t kel_vexa_wake_pattern_support_query(kel_dev* sc, uint8_t* support)
{
    if (!wow_of(sc) || !support)
        return 0;
    *support = (uint8_t)((f2(sc, kF2Magic) ? 1 : 0) + (fixed_pattern_usable(sc) ? 2 : 0));
    return 1;
}

// Turns both off in one call, and works if the device supports at least one. The fixed pattern's
// bytes stay stored, but kel_wow_get_fixed_pattern returns zeros while the flag is clear.
uint32_t kel_wow_disable_magic_and_fixed(kel_dev* sc)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || (!f2(sc, kF2Magic) && !fixed_pattern_usable(sc)))
        return 0;
    wow->magic_password_enabled = 0;
    secure_zero(wow->magic_password, sizeof(wow->magic_password));
    wow->fixed_pattern_enabled = 0;
    return 1;
}

// Reports only whether a password is set; the password itself is not returned.
uint32_t kel_wow_get_magic_password(kel_dev* sc) { return wow_of(sc) && wow_of(sc)->magic_password_enabled ? 1 : 0; }

// Writes slot KEL_WOW_SWOI_SLOT directly, replacing what it held, without the search used for user
// patterns. Length is both input and output: it brings in the pattern length and returns the slot
// number, 5, on success.
uint32_t kel_wow_set_swoi_pattern(kel_dev* sc, const uint8_t* pattern, const uint8_t* mask, uint32_t* length)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !pattern || !mask || !length)
        return 0;
    // Requires 4 to KEL_WOW_PATTERN_BYTES bytes and a zero first mask byte; on refusal nothing is
    // changed, *length included.
    if (*length < 4 || *length > KEL_WOW_PATTERN_BYTES || mask[0] != 0)
        return 0;
    kel_wow_pattern& p = wow->patterns[KEL_WOW_SWOI_SLOT];
    p.valid = 1;
    std::memcpy(p.pattern, pattern, KEL_WOW_PATTERN_BYTES);
    std::memcpy(p.mask, mask, KEL_WOW_PATTERN_BYTES);
    p.id = KEL_WOW_SWOI_ID;
    p.length = *length;
    wow->option_word1 |= 3;
    // In the enable word, 3 is KEL_WOW_EV_PATTERN together with KEL_WOW_EV_MAGIC; other events
    // already chosen are kept.
    wow->enable_word |= 3;
    *length = KEL_WOW_SWOI_SLOT;
    return 1;
}

uint32_t kel_wow_disable_swoi_pattern(kel_dev* sc)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !wow->patterns[KEL_WOW_SWOI_SLOT].valid)
        return 0;
    std::memset(&wow->patterns[KEL_WOW_SWOI_SLOT], 0, sizeof(kel_wow_pattern));
    return 1;
}

uint32_t kel_wow_get_swoi_pattern(kel_dev* sc, uint8_t* pattern, uint8_t* mask)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !pattern || !mask || !wow->patterns[KEL_WOW_SWOI_SLOT].valid)
        return 0;
    std::memcpy(pattern, wow->patterns[KEL_WOW_SWOI_SLOT].pattern, KEL_WOW_PATTERN_BYTES);
    std::memcpy(mask, wow->patterns[KEL_WOW_SWOI_SLOT].mask, KEL_WOW_PATTERN_BYTES);
    return 1;
}

namespace {

// After removing any offload of the id, the first free record of a pair
// with its header written (valid, id, reserved); null when both are in use
// or the capability is missing.
template <typename Record>
uint8_t* take_record(kel_dev* sc, Record (&records)[2], uint32_t id, uint32_t cap_bit)
{
    // Removing first lets an id be added again when both records are in use, as its own is freed.
    // It also happens before the capability test, so a refused add still drops the earlier offload
    // of that id.
    kel_wow_remove_offload(sc, id);
    uint8_t* r = nullptr;
    for (Record& rec : records) {
        if (!record_valid(rec.bytes)) {
            r = rec.bytes;
            break;
        }
    }
    if (!r || !f2(sc, cap_bit))
        return nullptr;
    // Marks the record in use before the body is written; the callers have no failure path after
    // this point.
    kdl_put_le32(r + 0, 1);
    kdl_put_le32(r + 4, id);
    kdl_put_le32(r + 8, 0);
    return r;
}

}  // namespace

uint32_t kel_wow_add_arp_offload(kel_dev* sc, uint32_t id, const void* params)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !params)
        return 0;
    uint8_t* r = take_record(sc, wow->arp, id, kF2Arp);
    if (!r)
        return 0;
    const uint8_t* p = (const uint8_t*)params;
    // The first four bytes of params are skipped; the fields used end at byte 18.
    std::memcpy(r + 12, p + 4, 4);   // remote IPv4
    std::memcpy(r + 16, p + 8, 4);   // host IPv4
    // Must precede the MAC copy. The address fills bytes 20-25, so its last two bytes lie in the
    // word at 24; zeroing first leaves only the padding at 26-27 clear.
    kdl_put_le32(r + 24, 0);
    std::memcpy(r + 20, p + 12, 6);  // MAC
    return 1;
}

uint32_t kel_wow_add_ns_offload(kel_dev* sc, uint32_t id, const void* params)
{
    kel_wow_info* wow = wow_of(sc);
    if (!wow || !params)
        return 0;
    // Same scheme as the ARP offload, with its own pair of records, so two of each kind can be
    // held at once.
    uint8_t* r = take_record(sc, wow->ns, id, kF2Ns);
    if (!r)
        return 0;
    const uint8_t* p = (const uint8_t*)params;
    std::memcpy(r + 12, p + 4, 16);   // remote
    std::memcpy(r + 28, p + 20, 16);  // solicited-node
    // As with ARP, cleared before the MAC copy: the address covers 44-49 and leaves 50-51 as zero
    // padding.
    kdl_put_le32(r + 48, 0);
    std::memcpy(r + 44, p + 36, 6);   // MAC
    std::memcpy(r + 52, p + 42, 16);  // targets
    std::memcpy(r + 68, p + 58, 16);
    return 1;
}

uint32_t kel_wow_refreshed_gtk_info(kel_dev* sc, uint32_t* key_ix, uint8_t* key)
{
    kel_hal* kh = sc->sc_hal;
    if (!wow_of(sc) || !key_ix || !key)
        return 0;
    *key_ix = 0xFFFFFFFF;
    // The index is preset to all ones, so a missing hook, or one that writes no index, gives a
    // result of 1. A result of 0 means another index was written, or that the arguments or
    // settings block were missing.
    if (kh->kh_wowoffload_get_refreshed_gtk_info)
        kh->kh_wowoffload_get_refreshed_gtk_info(kh, key_ix, key);
    return *key_ix == 0xFFFFFFFF ? 1 : 0;
}

int32_t kel_wow_bt_patched(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    if (!wow_of(sc))
        return 0;
    // Stays -1 when the hook is absent or writes nothing, which keeps that case apart from the 0
    // returned without a settings block.
    int32_t state = -1;
    if (kh->kh_wowoffload_bt_patched)
        kh->kh_wowoffload_bt_patched(kh, &state);
    return state;
}

// Asks the chip directly, with no cache and no limit on the value; kel_wow_swwow_version adds
// both. Returns 0 if the hook is absent.
uint32_t kel_wowoffload_get_swwow_version(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    if (!wow_of(sc) || !kh->kh_wowoffload_get_swwow_version)
        return 0;
    uint32_t version = 0;
    // The chip is woken for the query, and the restore must follow on the same path to balance it.
    kel_ps_wakeup(sc);
    kh->kh_wowoffload_get_swwow_version(kh, &version);
    kel_ps_restore(sc);
    return version;
}

NTSTATUS kel_set_nlo_profile(kel_dev* sc, uint32_t, const void* profile, uint32_t value)
{
    kel_hal* kh = sc->sc_hal;
    if (!wow_of(sc))
        return 0;
    // The flag is set even if the device has no kh_nlo_prep hook, and the result is 0 in every
    // case.
    kel_dev_word_set(&sc->sc_flags3, sc_nlo_enable, true);
    if (kh->kh_nlo_prep)
        kh->kh_nlo_prep(kh, (const uint8_t*)profile, value);
    return 0;
}

// Tests the KEL_F2_NLO bit, not the sc_nlo_enable flag that kel_set_nlo_profile sets in sc_flags3.
uint32_t kel_nlo_enabled(kel_dev* sc) { return wow_of(sc) && f2(sc, KEL_F2_NLO) ? 1 : 0; }

uint32_t kel_get_nlo_status_op(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    return wow_of(sc) && kh->kh_get_nlo_status ? kh->kh_get_nlo_status(kh) : 0;
}
