// A key reset to the NONE cipher: no hardware slot, receive and transmit
// flags, not installed.
#include "umac/crypto/ieee80211_crypto.h"

void ieee80211_crypto_key_reset(struct ieee80211_vap* vap, struct ieee80211_crypto_key* key, uint16_t keyix)
{
    key->wk_cipher = &ieee80211_cipher_none;
    key->wk_private = ieee80211_cipher_none.ic_attach(vap, key);
    key->wk_keyix = keyix;
    key->wk_keyix2 = IEEE80211_KEYIX_NONE;
    key->wk_valid = 0;
    key->wk_flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
}
