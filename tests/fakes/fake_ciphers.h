// Scripted stand-ins of the cipher unit until the ciphers are built: the
// five templates with the names, ids and lengths of the real ones, their
// registration, the WPI packet-number step, the IGTK installer, the AES key
// set-up and the management-frame protection test. Each template answers
// from a per-cipher script and counts its calls; none touches a frame.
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
    int wpi_init_pn = 0;
    int igtk_calls = 0;
    uint16_t igtk_keyix = 0;
    int32_t igtk_status = 0;
    int aes_set_key_calls = 0;
    bool pmf_enabled = false;
};

CipherServices& cipher_services();
void reset_ciphers();

// The templates, for tests that register them by hand.
extern const ieee80211_cipher_template fake_cipher_wep;
extern const ieee80211_cipher_template fake_cipher_tkip;
extern const ieee80211_cipher_template fake_cipher_ccmp;
extern const ieee80211_cipher_template fake_cipher_wpi;

}  // namespace kel_fake
