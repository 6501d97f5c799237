// The protocol layer's own AES block cipher (encryption direction) for the
// software CCMP and the BIP MIC: the 32-bit table form, and a path on the
// processor's AES instructions chosen at start-up when the processor has
// them. Both read the same key schedule; all state is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#define AES_MAX_ROUND_KEYS 60
#define AES_BLOCK_SIZE 16

struct aes_context {
    uint32_t decrypt;                       /* never set or read here */
    uint32_t rounds;                        /* 10, 12, 14; 0 for a refused key size */
    uint32_t ek[AES_MAX_ROUND_KEYS];        /* encryption round keys, big-endian words */
    uint32_t dk[AES_MAX_ROUND_KEYS];        /* decryption round keys */
};

/* Fills both schedules from a 128, 192 or 256-bit key; the round count of
   the decryption schedule (0 for any other size). Any level. */
int aes_set_key(void* ctx, const uint8_t* key, uint32_t bits);
/* Encrypts one block; in and out may be the same buffer. Any level. */
void aes_encrypt(const struct aes_context* ctx, const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE]);

/* CCM's two block chains over len bytes of data in place (the tail block
   may be partial): for each block i from 1, the counter's bytes 14-15 = i,
   the data XORed with E(counter), and mac = E(mac XOR plaintext). decrypt
   selects which side of the XOR is the plaintext. */
void aes_ccm_blocks(const struct aes_context* ctx, uint8_t mac[AES_BLOCK_SIZE], const uint8_t ctr[AES_BLOCK_SIZE],
                    uint8_t* data, size_t len, int decrypt);

/* Implementations: the automatic choice (the processor's AES instructions
   when present, else the tables), or one of them. */
enum aes_impl_kind { AES_IMPL_AUTO = 0, AES_IMPL_TABLE = 1, AES_IMPL_AESNI = 2 };
/* Chooses the implementation; 0, or -1 when the processor lacks it (the
   choice is then unchanged). Start-up, before keys are used. */
int aes_select_impl(enum aes_impl_kind kind);
/* The implementation in use (AES_IMPL_TABLE or AES_IMPL_AESNI). */
enum aes_impl_kind aes_impl_in_use(void);
/* Non-zero when the processor has the AES instructions. */
int aes_ni_present(void);
