// Key-cache management: the allocation bitmap of the chip's key-cache
// indices (single entries, pairs {k, k + 64} and double pairs {k, k + 32,
// k + 64, k + 96} for split TKIP MIC keys), and writing and clearing entries
// through the hardware layer.
//
// The chip seals a frame with the entry its descriptor names when the frame
// goes on the air, not when it is queued. A key removed while frames naming
// it are still queued or held by the hardware would send them with a cleared
// entry: Protected bit and cipher header, body in the clear. So each slot
// counts the frames inside the device layer that name it. Removing a key
// with frames counted retires the slot: no such frame is taken or handed to
// the hardware any more (they complete as failed), those the hardware holds
// leave under the key, and the entry is cleared, and the slot freed, when
// the last of them completes. The protocol layer serialises allocation and
// release; sc_keylock orders them against a clear the last completion makes.
#include "lmac/kel_dev_core.h"

namespace {

constexpr uint32_t kDbgKeycache = 17;
constexpr uint32_t kCapSplitMic = 3;
constexpr uint32_t kCapCipher = 1;
constexpr uint32_t kPairStep = 64;
constexpr uint32_t kDoubleStep = 32;

bool in_use(const kel_dev* sc, uint32_t k) { return k >= KEL_KEYMAX || (sc->sc_keymap[k / 8] & (1u << (k % 8))); }

// An index is free when its bit is clear and the chip has the entry: the
// bitmap spans 128 indices whatever the chip's key cache holds.
bool usable(const kel_dev* sc, uint32_t k) { return k < sc->sc_keymax && !in_use(sc, k); }

void take(kel_dev* sc, uint32_t k) { sc->sc_keymap[k / 8] |= (uint8_t)(1u << (k % 8)); }

// sc_keyuse: the frames counted in the low bits, and the slot's state.
constexpr LONG kKeyLive = 0x40000000;        // a key is written in the entry
constexpr LONG kKeyRetiring = 0x20000000;    // removed: cleared when its frames are done
constexpr LONG kKeyFreeAfter = 0x10000000;   // and the slot freed then
constexpr LONG kKeyFollows = 0x08000000;     // a companion entry: cleared with its key (sc_keyowner)
constexpr LONG kKeyFrames = 0x00FFFFFF;

bool waiting(LONG use) { return (use & kKeyRetiring) && (use & kKeyFrames); }

// Clears the entry and frees the slot when asked; sc_keylock held.
void clear_entry(kel_dev* sc, uint16_t keyix, bool free_slot)
{
    kel_ps_wakeup(sc);
    sc->sc_hal->kh_reset_key_cache_entry(sc->sc_hal, keyix);
    kel_ps_restore(sc);
    if (free_slot && keyix < KEL_KEYMAX)
        sc->sc_keymap[keyix / 8] &= (uint8_t)~(1u << (keyix % 8));
}

// The first index k below limit (byte by byte, skipping full bytes) whose
// companions k + step x 1..count-1 are free too; 0xFFFF when none.
uint16_t alloc_group(kel_dev* sc, uint32_t limit, uint32_t step, uint32_t count)
{
    for (uint32_t byte = 0; byte < limit / 8; byte++) {
        if (sc->sc_keymap[byte] == 0xFF)
            continue;
        for (uint32_t bit = 0; bit < 8; bit++) {
            const uint32_t k = byte * 8 + bit;
            bool free = true;
            for (uint32_t m = 0; m < count && free; m++)
                free = usable(sc, k + m * step);
            if (!free)
                continue;
            for (uint32_t m = 0; m < count; m++)
                take(sc, k + m * step);
            return (uint16_t)k;
        }
    }
    return KEL_KEYIX_NONE;
}

}  // namespace

uint16_t kel_key_alloc_single(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_keylock);
    const uint16_t k = alloc_group(sc, KEL_KEYMAX, 0, 1);
    os_spin_unlock(&sc->sc_keylock);
    if (k == KEL_KEYIX_NONE)
        kel_debug_print(sc, kDbgKeycache, "%s: out of space\n", __func__);
    else
        kel_debug_print(sc, kDbgKeycache, "%s: key %u\n", __func__, k);
    return k;
}

uint16_t kel_key_alloc_pair(kel_dev* sc)
{
    kdl_os_spin_lock(&sc->sc_keylock);
    const uint16_t k = alloc_group(sc, kPairStep, kPairStep, 2);
    os_spin_unlock(&sc->sc_keylock);
    if (k == KEL_KEYIX_NONE)
        kel_debug_print(sc, kDbgKeycache, "%s: out of pair space\n", __func__);
    else
        kel_debug_print(sc, kDbgKeycache, "%s: key pair %u ,%u\n", __func__, k, k + kPairStep);
    return k;
}

uint16_t kel_key_alloc_2pair(kel_dev* sc)
{
    // Asked for the record only: an unsplit cache still gets the layout.
    kel_dev_hal_cap(sc->sc_hal, kCapSplitMic);
    kdl_os_spin_lock(&sc->sc_keylock);
    const uint16_t k = alloc_group(sc, kDoubleStep, kDoubleStep, 4);
    os_spin_unlock(&sc->sc_keylock);
    if (k == KEL_KEYIX_NONE)
        kel_debug_print(sc, kDbgKeycache, "%s: out of pair space\n", __func__);
    return k;
}

namespace {

// The key an entry 32, 64 or 96 places up belongs to when that key waits for
// its frames: a TKIP or WAPI key's MIC entries, which the chip reads with the
// key's own entry. KEL_KEYMAX when none; sc_keylock held.
uint32_t waiting_owner(const kel_dev* sc, uint32_t keyix)
{
    for (uint32_t d = kDoubleStep; d < KEL_KEYMAX && d <= keyix; d += kDoubleStep) {
        const uint32_t k = keyix - d;
        const LONG use = ReadAcquire(&sc->sc_keyuse[k]);
        if (waiting(use))
            return k;
        if (use & kKeyFollows)
            return sc->sc_keyowner[k];
    }
    return KEL_KEYMAX;
}

// Clears a retired key's entry and the companion entries that waited for
// it; sc_keylock held.
void clear_retired(kel_dev* sc, uint16_t keyix, bool free_slot)
{
    if (keyix < KEL_KEYMAX)
        InterlockedExchange(&sc->sc_keyuse[keyix], 0);
    clear_entry(sc, keyix, free_slot);
    for (uint32_t j = keyix + kDoubleStep; keyix < KEL_KEYMAX && j < KEL_KEYMAX; j += kDoubleStep) {
        const LONG use = ReadAcquire(&sc->sc_keyuse[j]);
        if ((use & kKeyFollows) && sc->sc_keyowner[j] == keyix) {
            InterlockedExchange(&sc->sc_keyuse[j], 0);
            clear_entry(sc, (uint16_t)j, (use & kKeyFreeAfter) != 0);
        }
    }
}

}  // namespace

void kel_key_reset(kel_dev* sc, uint16_t keyix, uint32_t free_slot)
{
    kdl_os_spin_lock(&sc->sc_keylock);
    if (keyix < KEL_KEYMAX) {
        const LONG retire = kKeyRetiring | (free_slot ? kKeyFreeAfter : 0);
        const LONG was = InterlockedOr(&sc->sc_keyuse[keyix], retire);
        if (was & kKeyFrames) {
            // The last frame's completion clears it, unless it went meanwhile.
            os_spin_unlock(&sc->sc_keylock);
            return;
        }
        const uint32_t owner = waiting_owner(sc, keyix);
        if (owner < KEL_KEYMAX) {
            sc->sc_keyowner[keyix] = (uint8_t)owner;
            InterlockedOr(&sc->sc_keyuse[keyix], kKeyFollows);
            os_spin_unlock(&sc->sc_keylock);
            return;
        }
    }
    clear_retired(sc, keyix, free_slot != 0);
    os_spin_unlock(&sc->sc_keylock);
}

uint32_t kel_keyset(kel_dev* sc, uint16_t keyix, const kel_hal_keyval* key, const uint8_t* mac)
{
    const uint32_t on = KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON;
    if ((kel_dev_flags(sc) & on) != on)
        return 0;  // the chip is not woken for a radio that is off
    kdl_os_spin_lock(&sc->sc_keylock);
    // A key written over a retired one takes the slot back: its clear is off,
    // and so are its companion entries', which the write fills again.
    if (keyix < KEL_KEYMAX) {
        InterlockedAnd(&sc->sc_keyuse[keyix], ~(kKeyRetiring | kKeyFreeAfter | kKeyFollows));
        for (uint32_t j = keyix + kDoubleStep; j < KEL_KEYMAX; j += kDoubleStep)
            if ((ReadAcquire(&sc->sc_keyuse[j]) & kKeyFollows) && sc->sc_keyowner[j] == keyix)
                InterlockedAnd(&sc->sc_keyuse[j], ~(kKeyRetiring | kKeyFreeAfter | kKeyFollows));
    }
    kel_ps_wakeup(sc);
    const bool ok = sc->sc_hal->kh_set_key_cache_entry(sc->sc_hal, keyix, key, mac, false);
    kel_ps_restore(sc);
    if (keyix < KEL_KEYMAX)
        InterlockedOr(&sc->sc_keyuse[keyix], ok ? kKeyLive : 0);
    os_spin_unlock(&sc->sc_keylock);
    return ok ? 1 : 0;
}

bool kel_key_tx_hold(kel_dev* sc, uint32_t keyix)
{
    if (keyix >= KEL_KEYMAX)
        return false;
    volatile LONG* use = &sc->sc_keyuse[keyix];
    for (;;) {
        const LONG was = ReadAcquire(use);
        if (!(was & kKeyLive) || (was & kKeyRetiring))
            return false;
        if (InterlockedCompareExchange(use, was + 1, was) == was)
            return true;
    }
}

void kel_key_tx_release(kel_dev* sc, uint32_t keyix)
{
    if (keyix >= KEL_KEYMAX)
        return;
    const LONG now = InterlockedDecrement(&sc->sc_keyuse[keyix]);
    if ((now & kKeyFrames) || !(now & kKeyRetiring))
        return;
    // The last frame of a retired key: clear its entry now, unless a removal
    // or a new key got there first.
    kdl_os_spin_lock(&sc->sc_keylock);
    const LONG state = ReadAcquire(&sc->sc_keyuse[keyix]);
    if (!(state & kKeyFrames) && (state & kKeyRetiring))
        clear_retired(sc, (uint16_t)keyix, (state & kKeyFreeAfter) != 0);
    os_spin_unlock(&sc->sc_keylock);
}

bool kel_key_retiring(const kel_dev* sc, uint32_t keyix)
{
    return keyix < KEL_KEYMAX && (ReadAcquire(&sc->sc_keyuse[keyix]) & kKeyRetiring);
}

uint32_t kel_get_keycache_size(kel_dev* sc) { return sc->sc_keymax; }

uint32_t kel_has_cipher(kel_dev* sc, uint32_t cipher) { return kel_dev_hal_cap(sc->sc_hal, kCapCipher, cipher) ? 1 : 0; }
