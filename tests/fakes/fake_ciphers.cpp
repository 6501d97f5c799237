/*
 * Answers the crypto framework's cipher calls from one script per cipher id, counting attach,
 * detach, setkey, encap and decap as they come. The scripts sit in a single static record shared
 * by all keys and radios, so counts add up across them until reset_ciphers. A radio uses the fakes
 * once use_scripted_ciphers has registered them.
 */
#include "tests/fakes/fake_ciphers.h"

#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace kel_fake {

CipherServices& cipher_services()
{
    static CipherServices s;
    return s;
}

void reset_ciphers()
{
    // Only scripts and counters are restored; templates already registered with a radio stay
    // there.
    cipher_services() = CipherServices();
}

namespace {

// A context whose address is all that matters.
int g_context;

CipherScript& script_of(const ieee80211_crypto_key* key)
{
    // The key must already carry its cipher, as the script is found through wk_cipher.
    return cipher_services().script[key->wk_cipher->ic_cipher];
}

template <uint32_t Id>
void* fake_attach(ieee80211_vap*, ieee80211_crypto_key*)
{
    // The id comes from the template argument and not from the key, so attach works before
    // wk_cipher is set.
    CipherScript& s = cipher_services().script[Id];
    s.attaches++;
    return s.attach_fails ? nullptr : &g_context;
}
void fake_detach(ieee80211_crypto_key* key) { script_of(key).detaches++; }
int fake_setkey(ieee80211_crypto_key* key)
{
    CipherScript& s = script_of(key);
    s.setkeys++;
    return s.setkey_ok ? 1 : 0;
}
int fake_encap(ieee80211_crypto_key* key, wbuf*, uint8_t keyid)
{
    CipherScript& s = script_of(key);
    s.encaps++;
    s.encap_keyids.push_back(keyid);
    return s.encap_ok ? 1 : 0;
}
int fake_decap(ieee80211_crypto_key* key, wbuf*, int, void*)
{
    CipherScript& s = script_of(key);
    s.decaps++;
    return s.decap_ok ? 1 : 0;
}
int fake_enmic(ieee80211_crypto_key*, wbuf*, int) { return 1; }
int fake_demic(ieee80211_crypto_key*, wbuf*, int, int, void*) { return 1; }

}  // namespace

const ieee80211_cipher_template fake_cipher_wep = {
    "WEP", IEEE80211_CIPHER_WEP, 4, 4, 0, fake_attach<IEEE80211_CIPHER_WEP>, fake_detach, fake_setkey,
    fake_encap, fake_decap, fake_enmic, fake_demic,
};
const ieee80211_cipher_template fake_cipher_tkip = {
    "TKIP", IEEE80211_CIPHER_TKIP, 8, 4, 8, fake_attach<IEEE80211_CIPHER_TKIP>, fake_detach, fake_setkey,
    fake_encap, fake_decap, fake_enmic, fake_demic,
};
const ieee80211_cipher_template fake_cipher_ccmp = {
    "AES-CCM", IEEE80211_CIPHER_AES_CCM, 8, 8, 0, fake_attach<IEEE80211_CIPHER_AES_CCM>, fake_detach, fake_setkey,
    fake_encap, fake_decap, fake_enmic, fake_demic,
};
const ieee80211_cipher_template fake_cipher_wpi = {
    "WPI_SMS4", IEEE80211_CIPHER_WPI_SMS4, 18, 16, 0, fake_attach<IEEE80211_CIPHER_WPI_SMS4>, fake_detach,
    fake_setkey, fake_encap, fake_decap, fake_enmic, fake_demic,
};

void use_scripted_ciphers(ieee80211_radio* ic)
{
    const ieee80211_cipher_template* fakes[] = {&fake_cipher_wep, &fake_cipher_tkip, &fake_cipher_ccmp,
                                                &fake_cipher_wpi};
    for (const ieee80211_cipher_template* t : fakes) {
        // Clearing the slot first means the registration meets an empty entry and does not depend
        // on how an occupied one is treated.
        ic->ic_ciphers[t->ic_cipher] = nullptr;
        ieee80211_crypto_register(ic, t);
    }
}

}  // namespace kel_fake
