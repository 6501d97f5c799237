#include "tests/fakes/fake_ciphers.h"

#include "umac/vap/ieee80211_vap.h"

namespace kel_fake {

CipherServices& cipher_services()
{
    static CipherServices s;
    return s;
}

void reset_ciphers()
{
    cipher_services() = CipherServices();
}

namespace {

// A context whose address is all that matters.
int g_context;

CipherScript& script_of(const ieee80211_crypto_key* key)
{
    return cipher_services().script[key->wk_cipher->ic_cipher];
}

template <uint32_t Id>
void* fake_attach(ieee80211_vap*, ieee80211_crypto_key*)
{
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

// The NONE cipher: the vap is its context and it never encrypts.
void* none_attach(ieee80211_vap* vap, ieee80211_crypto_key*) { return vap; }
void none_detach(ieee80211_crypto_key*) {}
int none_setkey(ieee80211_crypto_key*) { return 1; }
int none_encap(ieee80211_crypto_key* key, wbuf*, uint8_t)
{
    ((ieee80211_vap*)key->wk_private)->iv_counters.is_crypto_nokey++;
    return 0;
}
int none_decap(ieee80211_crypto_key*, wbuf*, int, void*) { return 0; }
int none_enmic(ieee80211_crypto_key* key, wbuf*, int)
{
    ((ieee80211_vap*)key->wk_private)->iv_counters.is_crypto_nokey++;
    return 0;
}
int none_demic(ieee80211_crypto_key*, wbuf*, int, int, void*) { return 0; }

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

}  // namespace kel_fake

using kel_fake::cipher_services;

const struct ieee80211_cipher_template ieee80211_cipher_none = {
    "NONE", IEEE80211_CIPHER_NONE, 0, 0, 0, kel_fake::none_attach, kel_fake::none_detach, kel_fake::none_setkey,
    kel_fake::none_encap, kel_fake::none_decap, kel_fake::none_enmic, kel_fake::none_demic,
};

void ieee80211_crypto_register_none(wlan_dev_t ic) { ieee80211_crypto_register(ic, &ieee80211_cipher_none); }
void ieee80211_crypto_unregister_none(wlan_dev_t ic) { ieee80211_crypto_unregister(ic, &ieee80211_cipher_none); }
void ieee80211_crypto_register_wep(wlan_dev_t ic) { ieee80211_crypto_register(ic, &kel_fake::fake_cipher_wep); }
void ieee80211_crypto_unregister_wep(wlan_dev_t ic) { ieee80211_crypto_unregister(ic, &kel_fake::fake_cipher_wep); }
void ieee80211_crypto_register_tkip(wlan_dev_t ic) { ieee80211_crypto_register(ic, &kel_fake::fake_cipher_tkip); }
void ieee80211_crypto_unregister_tkip(wlan_dev_t ic) { ieee80211_crypto_unregister(ic, &kel_fake::fake_cipher_tkip); }
void ieee80211_crypto_register_ccmp(wlan_dev_t ic) { ieee80211_crypto_register(ic, &kel_fake::fake_cipher_ccmp); }
void ieee80211_crypto_unregister_ccmp(wlan_dev_t ic) { ieee80211_crypto_unregister(ic, &kel_fake::fake_cipher_ccmp); }
void ieee80211_crypto_register_wpi(wlan_dev_t ic) { ieee80211_crypto_register(ic, &kel_fake::fake_cipher_wpi); }
void ieee80211_crypto_unregister_wpi(wlan_dev_t ic) { ieee80211_crypto_unregister(ic, &kel_fake::fake_cipher_wpi); }

void wpi_init_pn(wlan_if_t, ieee80211_crypto_key*) { cipher_services().wpi_init_pn++; }

int32_t ieee80211_set_igtk_key(wlan_if_t, uint16_t keyix, const ieee80211_keyval*)
{
    cipher_services().igtk_calls++;
    cipher_services().igtk_keyix = keyix;
    return cipher_services().igtk_status;
}

int ieee80211_node_pmf_enabled(wlan_if_t, ieee80211_node*) { return cipher_services().pmf_enabled ? 1 : 0; }

int aes_set_key(void*, const uint8_t*, uint32_t)
{
    cipher_services().aes_set_key_calls++;
    return 0;
}
