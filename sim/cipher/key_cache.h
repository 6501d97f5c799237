// The key cache of the kr7300 and kr7200 families as their cipher engines
// use it: entry i is eight registers at 0x8800 + 32 i (five key words, the
// type word, the MAC address shifted right by one with the valid bit 15 of
// the last word), read from the register space as the driver wrote it; a
// TKIP key keeps its Michael keys in entry i + 64 (both keys, the transmit
// one split around the receive one, or the receive key alone).
//
// Transmit: a frame whose descriptor names a key index leaves with that
// entry's cipher applied to the frame as the driver built it (the cipher's
// header already in place): CCMP seals the body under the header's packet
// number and appends the MIC; WEP appends the ICV and encrypts; TKIP adds
// the Michael MIC and the ICV and encrypts with the mixed key. A clear
// entry, or an index with no valid entry, sends the frame as it is.
//
// Receive: a protected frame is looked up by its transmitter address among
// the valid pairwise entries (a group-addressed frame: the entry of its key
// id, 0-3, that carries no address or the transmitter's); found, it is
// decrypted in place (header, cipher header and MIC left where they were,
// as the driver strips them) and the outcome names the entry, with a
// decryption error (bad CCMP MIC, bad ICV) or a MIC error (bad Michael
// MIC) when it fails; not found, a key miss. Each family puts the outcome
// into its own receive status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class RegisterBus;

struct CacheKey {
    bool valid = false;
    uint8_t type = 7;            // 0 WEP-40, 1 WEP-104, 3 WEP-128, 4 TKIP, 5 WAPI, 6 AES-CCM, 7 clear
    uint8_t key[16] = {};
    uint8_t mac[6] = {};         // all zero: no address
    uint8_t rx_mic[8] = {};      // TKIP: from the MIC entry
    uint8_t tx_mic[8] = {};
    size_t key_len() const;
};

// What opening a received frame gave (0: opened).
enum KeyCacheRx : uint8_t {
    kRxOpened = 0,      // decrypted (or a clear entry matched)
    kRxNotProtected,    // nothing to open
    kRxKeyMiss,         // no entry for it
    kRxDecryptError,    // bad CCMP MIC or ICV
    kRxMicError,        // bad Michael MIC (the frame decrypted nonetheless)
};

struct KeyCacheRxResult {
    int key_index = -1;          // -1: no entry (key miss, or not protected)
    KeyCacheRx outcome = kRxNotProtected;
};

class KeyCache {
public:
    static constexpr uint32_t kBase = 0x8800;
    static constexpr uint32_t kEntries = 128;
    static constexpr uint32_t kMicEntryOffset = 64;

    explicit KeyCache(const RegisterBus& bus) : bus_(bus) {}

    CacheKey entry(uint32_t index) const;
    // Applies entry index's cipher to an outgoing frame (false: left as it
    // was, for an invalid or clear entry or a frame too short for its
    // cipher header).
    bool encrypt(uint32_t index, std::vector<uint8_t>& frame) const;
    // Decrypts a received frame (without FCS) in place when a key matches.
    KeyCacheRxResult decrypt(std::vector<uint8_t>& frame) const;

private:
    const RegisterBus& bus_;
};

// The ciphers themselves, on a whole frame (no FCS) whose cipher header
// follows the MAC header: WEP and TKIP append ICV (and TKIP the Michael MIC
// before it) and encrypt; their open counterparts check and decrypt in
// place, leaving header and trailer. For the models and their tests.
bool wep_seal(const uint8_t* key, size_t key_len, std::vector<uint8_t>& frame);
bool wep_open(const uint8_t* key, size_t key_len, std::vector<uint8_t>& frame);
bool tkip_seal(const uint8_t key[16], const uint8_t mic_key[8], std::vector<uint8_t>& frame);
// kRxOpened on success, else kRxDecryptError (bad ICV, too short) or
// kRxMicError (bad Michael MIC).
KeyCacheRx tkip_open(const uint8_t key[16], const uint8_t mic_key[8], std::vector<uint8_t>& frame);

}  // namespace sim
