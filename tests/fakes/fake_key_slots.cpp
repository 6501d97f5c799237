/*
 * Puts four scripted functions into a vap's key slots, all sharing one process-wide KeySlots. Each
 * call is recorded before its answer is chosen, so refused calls are visible too.
 */
#include "tests/fakes/fake_key_slots.h"

#include "umac/vap/ieee80211_vap.h"

namespace kel_fake {

KeySlots& key_slots()
{
    static KeySlots k;
    return k;
}

void reset_key_slots()
{
    key_slots() = KeySlots();
}

namespace {

uint16_t alloc(ieee80211_vap*, ieee80211_crypto_key* key)
{
    KeySlots& k = key_slots();
    k.allocs.push_back(key);
    // The flags are copied because the recorded pointer would only show their later value.
    k.alloc_flags.push_back(key->wk_flags);
    // Queued answers do not advance the counter: with 9 queued, three calls return 9, 4 and 5.
    if (!k.alloc_answers.empty()) {
        uint16_t v = k.alloc_answers.front();
        k.alloc_answers.pop_front();
        return v;
    }
    return k.next_index++;
}

int del(ieee80211_vap*, const ieee80211_crypto_key* key, ieee80211_node*)
{
    key_slots().deletes.push_back(key);
    return key_slots().delete_ok ? 1 : 0;
}

int bind(ieee80211_vap*, ieee80211_crypto_key* key, const uint8_t*, ieee80211_node*)
{
    key_slots().binds.push_back(key);
    return 1;
}

int set(ieee80211_vap*, const ieee80211_crypto_key* key, const uint8_t*)
{
    key_slots().sets.push_back(key);
    return key_slots().set_ok ? 1 : 0;
}

}  // namespace

void install_key_slots(ieee80211_vap* vap)
{
    vap->iv_key_alloc = alloc;
    vap->iv_key_delete = del;
    vap->iv_key_bind_node = bind;
    vap->iv_key_set = set;
}

}  // namespace kel_fake
