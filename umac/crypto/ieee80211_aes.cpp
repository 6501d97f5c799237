// AES (FIPS-197), encryption direction: four round tables and a final
// S-box table (each S-box byte in all four bytes of a word), with the
// decryption tables for the decryption schedule. The tables are derived at
// compile time from the field arithmetic, so there is no hand-typed data
// to get wrong. The AES-instruction path reads the same big-endian
// schedule and byte-swaps the round keys as it loads them.
#include "umac/crypto/ieee80211_aes.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KEL_AES_NI_BUILT 1
#else
// With 0, the empty stubs further down take the place of the instruction path, and cpu_has_aesni
// answers 0, so the automatic choice falls to the tables.
#define KEL_AES_NI_BUILT 0
#endif

namespace {

/* ---- compile-time tables ------------------------------------------------------------- */

constexpr uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Multiplies in AES's field by shift and add: a is doubled once per bit of b and added with XOR
// where the bit is set. For example gmul(0x63, 3) is 0x63 ^ 0xC6 = 0xA5.
constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t p = 0;
    for (int i = 0; i < 8; i++) {
        if (b & 1)
            p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

constexpr uint8_t rotl8(uint8_t x, int s) { return (uint8_t)((x << s) | (x >> (8 - s))); }

struct Tables {
    uint8_t sbox[256];
    // te[r] is te[0] rotated right by 8*r bits, so te[0] serves the top byte of a state word and
    // te[3] the lowest.
    uint32_t te[4][256];
    uint32_t fs[256];
    uint32_t td[4][256];
    // Ten constants are enough: the 128-bit key schedule goes furthest, using index 40 / 4 - 1 = 9
    // at word 40.
    uint32_t rcon[10];
};

constexpr Tables make_tables()
{
    Tables t{};
    /* Inverses through powers of the generator 3. */
    uint8_t exp[256] = {};
    uint8_t log[256] = {};
    // Walks the powers of 3, which reach the 255 non-zero field elements once each. exp[255] keeps
    // its zero and must not be used as a power.
    uint8_t v = 1;
    for (int i = 0; i < 255; i++) {
        exp[i] = v;
        log[v] = (uint8_t)i;
        v = gmul(v, 3);
    }
    for (int x = 0; x < 256; x++) {
        // The inverse of 3^n is 3^(255-n). For x = 1 the log is 0, and the modulo turns index 255
        // into 0, giving the correct inverse 1 instead of the unset last entry. Zero has no
        // inverse and maps to 0, so its S-box byte is 0x63.
        uint8_t inv = x ? exp[(255 - log[x]) % 255] : 0;
        t.sbox[x] = (uint8_t)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    }
    // The inverse S-box can be filled only once the S-box is complete, and the next loop reads it
    // at x, so the three passes cannot be merged.
    uint8_t isbox[256] = {};
    for (int x = 0; x < 256; x++)
        isbox[t.sbox[x]] = (uint8_t)x;
    for (int x = 0; x < 256; x++) {
        uint8_t s = t.sbox[x];
        // SubBytes and MixColumns in one word: the S-box byte times 2, 1, 1 and 3. For x = 0 the
        // byte is 0x63 and the word 0xC66363A5, the value asserted below.
        uint32_t w = ((uint32_t)gmul(s, 2) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) | gmul(s, 3);
        uint8_t i = isbox[x];
        uint32_t d = ((uint32_t)gmul(i, 14) << 24) | ((uint32_t)gmul(i, 9) << 16) | ((uint32_t)gmul(i, 13) << 8) |
                     gmul(i, 11);
        for (int r = 0; r < 4; r++) {
            // r = 0 is handled apart because shifting a 32-bit word by 32 is undefined, which a
            // constant expression must reject. te[1][0] comes out as 0xA5C66363.
            t.te[r][x] = r ? (w >> (8 * r)) | (w << (32 - 8 * r)) : w;
            t.td[r][x] = r ? (d >> (8 * r)) | (d << (32 - 8 * r)) : d;
        }
        t.fs[x] = (uint32_t)s * 0x01010101u;
    }
    uint8_t rc = 1;
    for (int i = 0; i < 10; i++) {
        // The constant sits in the top byte, where sub_word's result has the word's first byte.
        // Doubling runs 0x01, 0x02 up to 0x80, then 0x1B and 0x36.
        t.rcon[i] = (uint32_t)rc << 24;
        rc = xtime(rc);
    }
    return t;
}

constexpr Tables kT = make_tables();
static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x53] == 0xED, "FIPS-197 S-box");
static_assert(kT.te[0][0] == 0xC66363A5u, "first round-table entry");
static_assert(kT.rcon[9] == 0x36000000u, "tenth round constant");

inline uint32_t load_be32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

inline void store_be32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

inline uint32_t sub_word(uint32_t w)
{
    // An fs entry repeats its S-box byte in all four positions, so a mask puts the byte in place
    // without a shift.
    return (kT.fs[w >> 24] & 0xFF000000u) ^ (kT.fs[(w >> 16) & 0xFF] & 0x00FF0000u) ^
           (kT.fs[(w >> 8) & 0xFF] & 0x0000FF00u) ^ (kT.fs[w & 0xFF] & 0x000000FFu);
}

/* InvMixColumns of one word, through the decryption tables of S-box bytes. */
inline uint32_t inv_mix(uint32_t w)
{
    // The td tables apply the inverse S-box before they multiply. Feeding them S-box bytes cancels
    // that step and leaves the column multiplication alone.
    return kT.td[0][kT.sbox[w >> 24]] ^ kT.td[1][kT.sbox[(w >> 16) & 0xFF]] ^ kT.td[2][kT.sbox[(w >> 8) & 0xFF]] ^
           kT.td[3][kT.sbox[w & 0xFF]];
}

/* ---- table form --------------------------------------------------------------------------- */

void encrypt_table(const aes_context* ctx, const uint8_t* in, uint8_t* out)
{
    const uint32_t* rk = ctx->ek;
    uint32_t s0 = load_be32(in) ^ rk[0];
    uint32_t s1 = load_be32(in + 4) ^ rk[1];
    uint32_t s2 = load_be32(in + 8) ^ rk[2];
    uint32_t s3 = load_be32(in + 12) ^ rk[3];
    // Runs rounds - 1 full rounds, nine for a 128-bit key; the last round differs and follows the
    // loop.
    for (uint32_t r = 1; r < ctx->rounds; r++) {
        rk += 4;
        // Taking successive bytes from s0, s1, s2 and s3 performs ShiftRows. The new words go to
        // t0 to t3 first, because the other three columns still need the old s0.
        uint32_t t0 = kT.te[0][s0 >> 24] ^ kT.te[1][(s1 >> 16) & 0xFF] ^ kT.te[2][(s2 >> 8) & 0xFF] ^
                      kT.te[3][s3 & 0xFF] ^ rk[0];
        uint32_t t1 = kT.te[0][s1 >> 24] ^ kT.te[1][(s2 >> 16) & 0xFF] ^ kT.te[2][(s3 >> 8) & 0xFF] ^
                      kT.te[3][s0 & 0xFF] ^ rk[1];
        uint32_t t2 = kT.te[0][s2 >> 24] ^ kT.te[1][(s3 >> 16) & 0xFF] ^ kT.te[2][(s0 >> 8) & 0xFF] ^
                      kT.te[3][s1 & 0xFF] ^ rk[2];
        uint32_t t3 = kT.te[0][s3 >> 24] ^ kT.te[1][(s0 >> 16) & 0xFF] ^ kT.te[2][(s1 >> 8) & 0xFF] ^
                      kT.te[3][s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    uint32_t f[4];
    const uint32_t s[4] = {s0, s1, s2, s3};
    for (int i = 0; i < 4; i++) {
        // The last round has no MixColumns, so it reads the plain S-box bytes in fs. The & 3 wraps
        // the column number: for i = 3 the bytes come from columns 3, 0, 1 and 2.
        f[i] = (kT.fs[s[i] >> 24] & 0xFF000000u) ^ (kT.fs[(s[(i + 1) & 3] >> 16) & 0xFF] & 0x00FF0000u) ^
               (kT.fs[(s[(i + 2) & 3] >> 8) & 0xFF] & 0x0000FF00u) ^ (kT.fs[s[(i + 3) & 3] & 0xFF] & 0x000000FFu) ^
               rk[i];
    }
    for (int i = 0; i < 4; i++)
        store_be32(out + 4 * i, f[i]);
}

inline void xor_block(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = (uint8_t)(a[i] ^ b[i]);
}

// Encrypts two blocks per data block, one for the key stream and one for the MAC. ctr0 is copied,
// so the caller's counter block stays as it was.
void ccm_table(const aes_context* ctx, uint8_t* mac, const uint8_t* ctr0, uint8_t* data, size_t len, int decrypt)
{
    uint8_t ctr[AES_BLOCK_SIZE];
    uint8_t ks[AES_BLOCK_SIZE];
    memcpy(ctr, ctr0, sizeof(ctr));
    for (uint32_t i = 1; len; i++) {
        size_t n = len < AES_BLOCK_SIZE ? len : AES_BLOCK_SIZE;
        // Bytes 14 and 15 are overwritten whatever ctr0 holds there; block 300 gives 0x01 and
        // 0x2C. Only 16 bits of i are used, so counters stay distinct for up to 65535 blocks.
        ctr[14] = (uint8_t)(i >> 8);
        ctr[15] = (uint8_t)i;
        encrypt_table(ctx, ctr, ks);
        // The MAC covers plaintext, so decryption removes the key stream before the MAC step,
        // while encryption must wait until after it.
        if (decrypt)
            xor_block(data, data, ks, n);
        // For a short tail the MAC bytes past n are left as they are, which equals padding the
        // data with zeros.
        xor_block(mac, mac, data, n);
        encrypt_table(ctx, mac, mac);
        if (!decrypt)
            xor_block(data, data, ks, n);
        data += n;
        len -= n;
    }
}

/* ---- AES instructions ------------------------------------------------------------------- */

#if KEL_AES_NI_BUILT
#define KEL_AESNI __attribute__((target("aes,sse2,ssse3")))

/* Round keys as the instructions take them: the schedule's big-endian
   words byte-swapped in place. */
KEL_AESNI inline void load_round_keys(const aes_context* ctx, __m128i* rk)
{
    // Reverses the bytes within each 32-bit word. A schedule word 0x2B7E1516 lies in x86 memory as
    // 16 15 7E 2B, while the instructions need 2B 7E 15 16.
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    for (uint32_t r = 0; r <= ctx->rounds; r++)
        rk[r] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(ctx->ek + 4 * r)), swap);
}

KEL_AESNI inline __m128i enc1(const __m128i* rk, uint32_t rounds, __m128i b)
{
    b = _mm_xor_si128(b, rk[0]);
    for (uint32_t r = 1; r < rounds; r++)
        b = _mm_aesenc_si128(b, rk[r]);
    return _mm_aesenclast_si128(b, rk[rounds]);
}

KEL_AESNI void encrypt_aesni(const aes_context* ctx, const uint8_t* in, uint8_t* out)
{
    // Room for the largest schedule: 14 rounds and the initial key addition.
    __m128i rk[15];
    load_round_keys(ctx, rk);
    _mm_storeu_si128((__m128i*)out, enc1(rk, ctx->rounds, _mm_loadu_si128((const __m128i*)in)));
}

/* Two independent chains per block (the MAC and the counter), interleaved
   round by round so the instructions' latency overlaps. */
KEL_AESNI inline void enc2(const __m128i* rk, uint32_t rounds, __m128i* a, __m128i* b)
{
    __m128i x = _mm_xor_si128(*a, rk[0]);
    __m128i y = _mm_xor_si128(*b, rk[0]);
    for (uint32_t r = 1; r < rounds; r++) {
        x = _mm_aesenc_si128(x, rk[r]);
        y = _mm_aesenc_si128(y, rk[r]);
    }
    *a = _mm_aesenclast_si128(x, rk[rounds]);
    *b = _mm_aesenclast_si128(y, rk[rounds]);
}

KEL_AESNI inline __m128i counter_block(__m128i base, uint32_t i)
{
    // Lane 7 is bytes 14 and 15, stored low byte first, so the counter's bytes are exchanged: i =
    // 300 (0x012C) is inserted as 0x2C01 and lies in memory as 01 2C.
    return _mm_insert_epi16(base, (int)(uint16_t)(((i & 0xFF) << 8) | ((i >> 8) & 0xFF)), 7);
}

KEL_AESNI inline __m128i load_partial(const uint8_t* p, size_t n)
{
    // Going through a zeroed block avoids reading past the n bytes and supplies the zero padding
    // that the MAC needs.
    uint8_t tmp[AES_BLOCK_SIZE] = {};
    memcpy(tmp, p, n);
    return _mm_loadu_si128((const __m128i*)tmp);
}

KEL_AESNI inline void store_partial(uint8_t* p, __m128i v, size_t n)
{
    // A direct 16-byte store would overwrite whatever follows the data, so only n bytes are copied
    // out.
    uint8_t tmp[AES_BLOCK_SIZE];
    _mm_storeu_si128((__m128i*)tmp, v);
    memcpy(p, tmp, n);
}

// Must give the same result as ccm_table. The two directions have separate loops because they can
// pair the MAC and counter encryptions differently.
KEL_AESNI void ccm_aesni(const aes_context* ctx, uint8_t* mac_io, const uint8_t* ctr0, uint8_t* data, size_t len,
                         int decrypt)
{
    __m128i rk[15];
    load_round_keys(ctx, rk);
    const uint32_t nr = ctx->rounds;
    __m128i mac = _mm_loadu_si128((const __m128i*)mac_io);
    const __m128i base = _mm_loadu_si128((const __m128i*)ctr0);
    uint32_t i = 1;
    if (!decrypt) {
        for (; len >= AES_BLOCK_SIZE; i++, data += AES_BLOCK_SIZE, len -= AES_BLOCK_SIZE) {
            // The plaintext is known at once here, so a block's MAC and key stream are computed
            // together. p is kept for the final XOR because enc2 replaces m and k.
            __m128i p = _mm_loadu_si128((const __m128i*)data);
            __m128i m = _mm_xor_si128(mac, p);
            __m128i k = counter_block(base, i);
            enc2(rk, nr, &m, &k);
            mac = m;
            _mm_storeu_si128((__m128i*)data, _mm_xor_si128(p, k));
        }
        if (len) {
            // The zero-padded tail enters the MAC; the key stream bytes beyond the tail are
            // dropped by store_partial.
            __m128i p = load_partial(data, len);
            __m128i m = _mm_xor_si128(mac, p);
            __m128i k = counter_block(base, i);
            enc2(rk, nr, &m, &k);
            mac = m;
            store_partial(data, _mm_xor_si128(p, k), len);
        }
    } else if (len) {
        /* The key stream of block i+1 is computed beside the MAC of block i. */
        __m128i k = enc1(rk, nr, counter_block(base, i));
        for (;; i++) {
            size_t n = len < AES_BLOCK_SIZE ? len : AES_BLOCK_SIZE;
            __m128i c = n == AES_BLOCK_SIZE ? _mm_loadu_si128((const __m128i*)data) : load_partial(data, n);
            __m128i p = _mm_xor_si128(c, k);
            if (n < AES_BLOCK_SIZE) {
                /* Only the plaintext bytes enter the MAC. */
                store_partial(data, p, n);
                // c was zero past byte n, so p holds bare key stream there. Reloading puts zeros
                // in those bytes.
                p = load_partial(data, n);
            } else {
                _mm_storeu_si128((__m128i*)data, p);
            }
            __m128i m = _mm_xor_si128(mac, p);
            data += n;
            len -= n;
            if (!len) {
                // No further key stream is needed after the last block, so its MAC runs alone.
                // With 40 bytes the order is counter 1, MAC 1 with counter 2, MAC 2 with counter
                // 3, then MAC 3.
                mac = enc1(rk, nr, m);
                break;
            }
            __m128i next = counter_block(base, i + 1);
            enc2(rk, nr, &m, &next);
            mac = m;
            k = next;
        }
    }
    _mm_storeu_si128((__m128i*)mac_io, mac);
}

// SSSE3 is tested as well because load_round_keys uses its byte shuffle.
int cpu_has_aesni() { return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3") ? 1 : 0; }
#else
void encrypt_aesni(const aes_context*, const uint8_t*, uint8_t*) {}
void ccm_aesni(const aes_context*, uint8_t*, const uint8_t*, uint8_t*, size_t, int) {}
int cpu_has_aesni() { return 0; }
#endif

/* 0 until the first use resolves the automatic choice. */
volatile int g_impl = 0;

int impl_now()
{
    // Relaxed order is enough: threads racing on the first use work out the same value, and no
    // other data depends on the store.
    int v = __atomic_load_n(&g_impl, __ATOMIC_RELAXED);
    if (!v) {
        v = cpu_has_aesni() ? AES_IMPL_AESNI : AES_IMPL_TABLE;
        __atomic_store_n(&g_impl, v, __ATOMIC_RELAXED);
    }
    return v;
}

}  // namespace

int aes_ni_present(void) { return cpu_has_aesni(); }

int aes_select_impl(enum aes_impl_kind kind)
{
    // The automatic choice is resolved here and stored as a concrete kind, so g_impl does not
    // return to 0. A refusal returns before the store.
    int v = kind;
    if (kind == AES_IMPL_AUTO)
        v = cpu_has_aesni() ? AES_IMPL_AESNI : AES_IMPL_TABLE;
    else if (kind == AES_IMPL_AESNI && !cpu_has_aesni())
        return -1;
    __atomic_store_n(&g_impl, v, __ATOMIC_RELAXED);
    return 0;
}

enum aes_impl_kind aes_impl_in_use(void) { return (enum aes_impl_kind)impl_now(); }

int aes_set_key(void* ctx_arg, const uint8_t* key, uint32_t bits)
{
    auto* ctx = static_cast<aes_context*>(ctx_arg);
    uint32_t nk;
    switch (bits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default:
        kel_assert_noop("Invalid key size (%d).", (int)bits);
        // The schedules are left untouched for a refused size; zero rounds and the zero result are
        // the signs of it.
        ctx->rounds = 0;
        return 0;
    }
    // Key words 4, 6 and 8 give 10, 12 and 14 rounds, and 44, 52 and 60 schedule words; the last
    // exactly fills ek and dk.
    const uint32_t nr = nk + 6;
    const uint32_t total = 4 * (nr + 1);
    uint32_t* w = ctx->ek;
    for (uint32_t i = 0; i < nk; i++)
        w[i] = load_be32(key + 4 * i);
    for (uint32_t i = nk; i < total; i++) {
        // Each word is the one nk places back XORed with the previous word, which is rotated,
        // substituted and mixed with a constant at multiples of nk. For 128 bits, w[4] = w[0] ^
        // sub_word(w[3] rotated left by 8) ^ 0x01000000. A 256-bit key also substitutes halfway
        // through each group of eight.
        uint32_t t = w[i - 1];
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ kT.rcon[i / nk - 1];
        else if (nk == 8 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    ctx->rounds = nr;

    /* Decryption schedule: rounds in reverse, InvMixColumns on the inner ones. */
    for (uint32_t r = 0; r <= nr; r++) {
        for (uint32_t j = 0; j < 4; j++) {
            // Rounds are reversed but the four words within a round keep their order: with 10
            // rounds, dk[0] to dk[3] are w[40] to w[43].
            uint32_t v = w[4 * (nr - r) + j];
            ctx->dk[4 * r + j] = (r == 0 || r == nr) ? v : inv_mix(v);
        }
    }
    return (int)nr;
}

void aes_encrypt(const aes_context* ctx, const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE])
{
    if (impl_now() == AES_IMPL_AESNI)
        encrypt_aesni(ctx, in, out);
    else
        encrypt_table(ctx, in, out);
}

// mac enters as the running chain value and leaves unencrypted; a zero len leaves it unchanged.
// Counter 0 is not generated here, as CCM reserves it for encrypting the tag.
void aes_ccm_blocks(const aes_context* ctx, uint8_t mac[AES_BLOCK_SIZE], const uint8_t ctr[AES_BLOCK_SIZE],
                    uint8_t* data, size_t len, int decrypt)
{
    if (impl_now() == AES_IMPL_AESNI)
        ccm_aesni(ctx, mac, ctr, data, len, decrypt);
    else
        ccm_table(ctx, mac, ctr, data, len, decrypt);
}
