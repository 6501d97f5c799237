// Recording fakes of what the data path calls in units built with their own
// Parts: the scan table's update from a
// foreign beacon, the frames an access point answers unknown senders with,
// the beacon-miss reset, the miniport's halting state, the cipher's receive
// MIC check, and a fake cipher template for the crypto framework (encap
// writes a marked header of its own, decap checks and strips it; either can
// be made to fail).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "umac/crypto/ieee80211_crypto.h"

struct wbuf;

namespace kel_fake {

// The fake cipher's header and trailer sizes and its template (cipher id
// AES-CCM, 8-byte MIC).
constexpr uint32_t kFakeCipherHeader = 8;
constexpr uint32_t kFakeCipherTrailer = 0;
constexpr uint32_t kFakeCipherMic = 8;
extern const ieee80211_cipher_template fake_cipher;

struct FrameDeps {
    std::vector<std::string> log;                          // call names in order
    std::vector<std::pair<std::vector<uint8_t>, uint16_t>> deauths;    // (address, reason)
    std::vector<std::pair<ieee80211_node*, uint16_t>> disassocs;
    int bmiss_resets = 0;
    bool halting = false;                                   // MpIsHalting
    // fake cipher
    bool encap_fails = false;
    bool decap_fails = false;
    bool demic_fails = false;
    int encaps = 0;
    int decaps = 0;

    int count(const std::string& name) const;
};

FrameDeps& frame_deps();
void reset_frame_deps();
// Installs the fake cipher in a key: valid, hardware slot keyix (the vap
// needs its privacy flag for the framework to use it).
void install_fake_key(ieee80211_crypto_key* key, uint16_t keyix);

}  // namespace kel_fake
