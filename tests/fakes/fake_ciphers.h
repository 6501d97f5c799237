// Scripted cipher templates for the crypto framework's tests: four
// templates with the names, ids and lengths of the real ones, each
// answering from a per-cipher script and counting its calls; none touches a
// frame. A test puts them in the radio's registry in place of the real
// ciphers with use_scripted_ciphers.
#pragma once

#include <cstdint>
#include <vector>

#include "umac/crypto/ieee80211_crypto.h"

namespace kel_fake {

struct CipherScript {
    bool attach_fails = false;
    bool setkey_ok = true;
    bool encap_ok = true;
    bool decap_ok = true;
    int attaches = 0;
    int detaches = 0;
    int setkeys = 0;
    int encaps = 0;
    int decaps = 0;
    std::vector<uint8_t> encap_keyids;   // the key-id bytes handed to encap
};

struct CipherServices {
    CipherScript script[IEEE80211_CIPHER_MAX];
};

CipherServices& cipher_services();
void reset_ciphers();
// Replaces the radio's WEP, TKIP, AES-CCM and WPI_SMS4 templates by the
// scripted ones (NONE stays the real one).
void use_scripted_ciphers(ieee80211_radio* ic);

// The templates, for tests that register them by hand.
extern const ieee80211_cipher_template fake_cipher_wep;
extern const ieee80211_cipher_template fake_cipher_tkip;
extern const ieee80211_cipher_template fake_cipher_ccmp;
extern const ieee80211_cipher_template fake_cipher_wpi;

}  // namespace kel_fake
