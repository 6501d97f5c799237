// The WPA key helpers of the AMP security handshake: SHA-1 and MD5 over a
// list of parts, HMAC over them, the 802.11i pseudo-random function and
// pairwise key derivation, the EAPOL-Key MIC, and AES key wrap with the
// one-block AES contexts beneath it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/hw_bus_info.h"

constexpr size_t WPA_SHA1_LEN = 20;
constexpr size_t WPA_MD5_LEN = 16;
constexpr size_t WPA_HMAC_MAX_PARTS = 5;
constexpr size_t WPA_PTK_LEN = 64;
constexpr size_t WPA_NONCE_LEN = 32;
constexpr size_t WPA_AES_BLOCK = 16;
// Key wrap's step counter n·j + i goes into one byte of the integrity
// register: six rounds of n blocks stay below 256 for n below 43.
constexpr size_t WPA_KEY_WRAP_MAX_BLOCKS = 42;

// Digests of the concatenated parts.
void wpa_sha1_parts(size_t count, const uint8_t* const* parts, const size_t* lengths, uint8_t* out);
void wpa_md5_parts(size_t count, const uint8_t* const* parts, const size_t* lengths, uint8_t* out);

// HMAC over the concatenation of at most WPA_HMAC_MAX_PARTS parts (more:
// nothing written); a key longer than one block is its digest first.
void wpa_hmac_sha1_parts(const uint8_t* key, size_t key_length, size_t count, const uint8_t* const* parts,
                         const size_t* lengths, uint8_t* out);
void wpa_hmac_md5_parts(const uint8_t* key, size_t key_length, size_t count, const uint8_t* const* parts,
                        const size_t* lengths, uint8_t* out);
void wpa_hmac_sha1_buf(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length, uint8_t* out);
void wpa_hmac_md5_buf(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length, uint8_t* out);

// The 802.11i PRF: HMAC-SHA1(key, label ‖ 0 ‖ data ‖ i) for i = 0, 1, …,
// concatenated and cut to out_length.
void wpa_prf_sha1(const uint8_t* key, size_t key_length, const char* label, const uint8_t* data, size_t data_length,
                  uint8_t* out, size_t out_length);

// The pairwise keys of a PMK between two addresses and two nonces: each
// pair ordered (smaller first) so both ends derive the same keys.
void wpa_derive_ptk(const uint8_t* pmk, size_t pmk_length, const uint8_t* addr1, const uint8_t* addr2,
                    const uint8_t* nonce1, const uint8_t* nonce2, uint8_t* ptk, size_t ptk_length);

// The EAPOL-Key MIC of a packet: descriptor version 1 HMAC-MD5, version 2
// HMAC-SHA1 cut to 16 bytes; other versions leave the MIC untouched.
void wpa_eapol_mic(const uint8_t* kck, uint32_t version, const uint8_t* packet, size_t length, uint8_t* mic);

// One AES-128 key schedule, allocated from the OS handle's pool.
struct WPA_AES_CTX;
WPA_AES_CTX* wpa_aes_ctx_new_enc(HW_BUS_INFO* os_handle, const uint8_t* key, size_t key_length);
WPA_AES_CTX* wpa_aes_ctx_new_dec(HW_BUS_INFO* os_handle, const uint8_t* key, size_t key_length);
void wpa_aes_enc_block(WPA_AES_CTX* ctx, const uint8_t* in, uint8_t* out);
void wpa_aes_dec_block(WPA_AES_CTX* ctx, const uint8_t* in, uint8_t* out);
void wpa_aes_ctx_free(WPA_AES_CTX* ctx);

// AES key wrap with the default initial value: n 64-bit blocks in, n + 1
// out. 0, or −1 without an AES context or for n outside 1..42.
int wpa_aes_key_wrap(HW_BUS_INFO* os_handle, const uint8_t* kek, size_t n, const uint8_t* plain, uint8_t* out);
// n + 1 blocks in, n out; 0 when the integrity value comes back intact,
// else −1 (the output is then zeroed).
int wpa_aes_key_unwrap(HW_BUS_INFO* os_handle, const uint8_t* kek, size_t n, const uint8_t* in, uint8_t* out);
