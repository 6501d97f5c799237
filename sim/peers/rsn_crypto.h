// The building blocks of WPA2-PSK for the scripted peers and the host's
// supplicant, on OpenSSL: the PSK from a passphrase, the 802.11 PRF, the
// pairwise key hierarchy, AES key wrap, the RSN element they advertise, and
// CCMP on whole 802.11 frames (no FCS).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim_peers {

using Mac = std::array<uint8_t, 6>;
using Bytes = std::vector<uint8_t>;

// PBKDF2-HMAC-SHA1 over the passphrase with the SSID as salt, 4096
// iterations, 32 bytes.
Bytes psk_from_passphrase(const std::string& passphrase, const std::string& ssid);
Bytes hmac_sha1(const Bytes& key, const uint8_t* data, size_t len);
// PRF-n of the standard (HMAC-SHA1): len bytes of key material.
Bytes prf_sha1(const Bytes& key, const std::string& label, const Bytes& data, size_t len);
// RFC 3394 with the default initial value; false for input that is not a
// whole number of 8-byte blocks (at least two) or, on unwrap, that fails
// the integrity check.
bool aes_key_wrap(const Bytes& kek, const Bytes& plain, Bytes* wrapped);
bool aes_key_unwrap(const Bytes& kek, const Bytes& wrapped, Bytes* plain);
// AES-128-CMAC (RFC 4493) of data: 16 bytes; empty for a key of another size.
Bytes aes_cmac(const Bytes& key, const Bytes& data);
// A cryptographically random byte string.
Bytes random_bytes(size_t len);

// The pairwise transient key for CCMP: KCK, KEK and TK of 16 bytes each,
// from PRF-384 ("Pairwise key expansion") over the sorted addresses and
// nonces.
struct Ptk {
    Bytes kck, kek, tk;
};
Ptk derive_ptk(const Bytes& pmk, const Mac& aa, const Mac& spa, const Bytes& anonce, const Bytes& snonce);

// The whole RSN element (id 48): version 1, CCMP group and pairwise
// cipher, PSK key management, the capabilities (0x80 management-frame
// protection capable, 0x40 required; none by default, BIP-CMAC-128 the
// group management cipher when protection is offered).
Bytes rsn_element(uint16_t caps = 0);

// BIP-CMAC-128: a group-addressed management frame (no FCS) closed by its
// Management MIC element (key id, the IPN, the MIC over the masked header
// and the body); true when an MMIE closes the frame and its MIC verifies.
Bytes with_mmie(const Bytes& igtk, uint16_t key_id, uint64_t ipn, const Bytes& frame);
bool mmie_ok(const Bytes& igtk, const Bytes& frame);

// The MAC header length of a data frame (24, 30 with four addresses, two
// more with QoS) or of a management frame (24); 0 when the frame is
// shorter than its header or not of these types.
size_t frame_header_len(const uint8_t* frame, size_t len);

// CCMP on a whole frame: the header gains the Protected bit and the 8-byte
// CCMP header (the packet number and key id) after it, the body is
// encrypted and the 8-byte MIC appended.
Bytes ccmp_encrypt(const Bytes& tk, uint64_t pn, uint8_t key_id, const Bytes& frame);
// The reverse; false for a frame too short, not protected, without the
// extended IV bit, or whose MIC fails. plain, pn and key_id may be null.
bool ccmp_decrypt(const Bytes& tk, const Bytes& frame, Bytes* plain, uint64_t* pn, uint8_t* key_id);
// In place, on a frame that already carries its CCMP header (as a driver
// builds it for a chip that encrypts): seal encrypts the body after the
// header and appends the MIC; open decrypts the body and checks the MIC,
// leaving the CCMP header and MIC where they are (the frame unchanged when
// it fails).
bool ccmp_seal(const Bytes& tk, Bytes& frame);
bool ccmp_open(const Bytes& tk, Bytes& frame);
// The packet number and key id of a CCMP frame (false when too short).
bool ccmp_header(const Bytes& frame, uint64_t* pn, uint8_t* key_id);

}  // namespace sim_peers
