// The handshake's four EAPOL-Key messages (descriptor version 2: HMAC-SHA1
// MICs, AES key wrap), built into the caller's buffer and checked as they
// arrive. Keys, nonces and intermediate material are never printed, and the
// copies made here are wiped.
#include "pal/pal_eapol.h"

#include <cstring>

#include <openssl/crypto.h>

#include "kdl/os/win_nwf/kdl_random.h"
#include "pal/pal_wpa_keys.h"

namespace {

// Builds and checks the handshake packets over state kept in the link: two nonces, the PTK, the
// group key and the replay counter. Builders let header() zero the packet and write its fixed
// fields, fill in the rest, and call sign() last for messages 2 to 4. The responder stores the
// ANonce, derives the PTK while building message 2, and checks message 3 with it. The initiator
// stores the SNonce from message 2 and must then derive the PTK before that message's MIC can be
// checked. Builders report failure as length 0, checks as a nonzero code.
constexpr uint8_t kVersion = 1;
constexpr uint8_t kTypeKey = 3;
constexpr uint8_t kDescriptorRsn = 2;
constexpr uint16_t kKeyLength = 16;
// The PTK is used by offset: the bytes from 0 key the MIC, those from 16 wrap message 3's key
// data.
constexpr size_t kKck = 0;
constexpr size_t kKek = 16;
constexpr uint8_t kRsc0 = 0x59;
constexpr uint32_t kDescriptorVersion = 2;
// Any fixed value: a receiver of descriptor version 2 does not use it.
const uint8_t kKeyIv[16] = {};
// Message 2's element: version 1, CCMP group and pairwise, PSK, no capabilities.
const uint8_t kM2Rsn[22] = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                            0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
constexpr size_t kGtkKdeHead = 8;   // 0xDD, length, OUI, data type, key id, reserved

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, size_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// The packet's fixed part; the MIC, when one is due, after the rest is in.
void header(uint8_t* out, size_t total, uint16_t info, uint16_t key_length)
{
    // Fields a builder leaves out go as zero, and the MIC field has to be zero when sign() runs
    // over the packet.
    std::memset(out, 0, total);
    out[0] = kVersion;
    out[1] = kTypeKey;
    // The body length leaves out the 4-byte EAPOL header: message 1's 99 bytes give 95.
    put_be16(out + PAL_EAPOL_BODY_LENGTH, total - 4);
    out[PAL_EAPOL_DESCRIPTOR] = kDescriptorRsn;
    put_be16(out + PAL_EAPOL_KEY_INFO, info);
    put_be16(out + PAL_EAPOL_KEY_LENGTH, key_length);
}

void sign(PAL_PHYS_LINK* link, uint8_t* packet, size_t total)
{
    // The MIC covers the whole packet, so a byte changed after this call would make the receiver's
    // check fail.
    wpa_eapol_mic(link->ptk + kKck, kDescriptorVersion, packet, total, packet + PAL_EAPOL_MIC);
}

bool all_zero(const uint8_t* p, size_t n)
{
    uint8_t any = 0;
    for (size_t i = 0; i < n; i++)
        any |= p[i];
    return !any;
}

// An all-zero draw counts as a failure, because zero in link->group_key means that no key has been
// drawn yet.
bool fresh(uint8_t* out, size_t n) { return pal_get_random_bytes(out, (uint32_t)n) == 0 && !all_zero(out, n); }

// A received packet holds at least the fixed part, and its body inside the frame.
bool well_formed(const uint8_t* packet, size_t length)
{
    // The length is tested before the body length is read. Trailing bytes are accepted: a body
    // length of 95 needs a frame of at least 99.
    return packet && length >= PAL_EAPOL_DATA && length <= PAL_EAPOL_MAX_SIZE &&
           4u + be16(packet + PAL_EAPOL_BODY_LENGTH) <= length;
}

}  // namespace

uint8_t pal_derive_link_ptk(PAL_CONTEXT* context, PAL_PHYS_LINK* link)
{
    if (!link->remote_addr)
        return PAL_EAPOL_AUTH_FAILURE;
    // Both nonces must be in the link by now. Replacing either one makes this PTK stale until the
    // next derivation.
    wpa_derive_ptk(link->key, PAL_KEY_SIZE, context->local_addr, link->remote_addr, link->anonce, link->snonce,
                   link->ptk, sizeof link->ptk);
    return PAL_EAPOL_OK;
}

size_t pal_eapol_build_m1(PAL_PHYS_LINK* link, uint8_t* out)
{
    if (!fresh(link->anonce, sizeof link->anonce))
        return 0;
    // Raised only once the nonce is drawn, so a failed attempt leaves the counter that
    // pal_eapol_take_m2 compares against.
    link->replay_counter++;
    header(out, PAL_EAPOL_M1_SIZE, PAL_EAPOL_INFO_M1, kKeyLength);
    out[PAL_EAPOL_REPLAY + PAL_EAPOL_REPLAY_SIZE - 1] = link->replay_counter;
    std::memcpy(out + PAL_EAPOL_NONCE, link->anonce, sizeof link->anonce);
    return PAL_EAPOL_M1_SIZE;
}

uint8_t pal_eapol_take_m1(PAL_PHYS_LINK* link, const uint8_t* packet, size_t length, uint8_t* replay)
{
    if (!well_formed(packet, length))
        return PAL_EAPOL_REFUSED;
    std::memcpy(link->anonce, packet + PAL_EAPOL_NONCE, sizeof link->anonce);
    std::memcpy(replay, packet + PAL_EAPOL_REPLAY, PAL_EAPOL_REPLAY_SIZE);
    return PAL_EAPOL_OK;
}

size_t pal_eapol_build_m2(PAL_CONTEXT* context, PAL_PHYS_LINK* link, const uint8_t* replay, uint8_t* out)
{
    // The SNonce comes before the derivation because the PTK depends on it; the ANonce must
    // already be there from pal_eapol_take_m1.
    if (!fresh(link->snonce, sizeof link->snonce) || pal_derive_link_ptk(context, link) != PAL_EAPOL_OK)
        return 0;
    header(out, PAL_EAPOL_M2_SIZE, PAL_EAPOL_INFO_M2, 0);
    std::memcpy(out + PAL_EAPOL_REPLAY, replay, PAL_EAPOL_REPLAY_SIZE);
    std::memcpy(out + PAL_EAPOL_NONCE, link->snonce, sizeof link->snonce);
    put_be16(out + PAL_EAPOL_DATA_LENGTH, sizeof kM2Rsn);
    std::memcpy(out + PAL_EAPOL_DATA, kM2Rsn, sizeof kM2Rsn);
    sign(link, out, PAL_EAPOL_M2_SIZE);
    return PAL_EAPOL_M2_SIZE;
}

uint8_t pal_eapol_take_m2(PAL_PHYS_LINK* link, const uint8_t* packet, size_t length)
{
    // Each message 1 raises the counter, so a late answer to an earlier one is refused. The MIC
    // cannot be tested here, as its key depends on the SNonce taken below.
    if (!well_formed(packet, length) ||
        packet[PAL_EAPOL_REPLAY + PAL_EAPOL_REPLAY_SIZE - 1] != link->replay_counter)
        return PAL_EAPOL_REFUSED;
    std::memcpy(link->snonce, packet + PAL_EAPOL_NONCE, sizeof link->snonce);
    return PAL_EAPOL_OK;
}

size_t pal_eapol_key_data(PAL_CONTEXT* context, PAL_PHYS_LINK* link, const uint8_t* rsn_element, uint8_t* out,
                          size_t size)
{
    // Room for 22 + 8 + 32 bytes and up to 8 of padding; the zero initialiser supplies the
    // padding's zero bytes.
    uint8_t plain[PAL_EAPOL_RSN_ELEMENT_SIZE + kGtkKdeHead + sizeof link->group_key + 8] = {};
    size_t n = 0;
    std::memcpy(plain, rsn_element, PAL_EAPOL_RSN_ELEMENT_SIZE);
    n += PAL_EAPOL_RSN_ELEMENT_SIZE;
    // The length byte counts what follows it: 4 bytes of OUI and type, 2 of key id and reserved,
    // and the key, so 6 + 32 = 38.
    const uint8_t kde[kGtkKdeHead] = {0xDD, (uint8_t)(sizeof link->group_key + 6), 0x00, 0x0F, 0xAC, 0x01, 0x01, 0x00};
    std::memcpy(plain + n, kde, sizeof kde);
    n += sizeof kde;
    std::memcpy(plain + n, link->group_key, sizeof link->group_key);
    n += sizeof link->group_key;
    // Key wrap works on whole 8-byte blocks. Here n is 62, so 0xDD lands at index 62 and n becomes
    // 64.
    if (n % 8) {
        plain[n] = 0xDD;   // zero bytes follow up to the next multiple of 8
        n += 8 - n % 8;
    }
    size_t wrapped = 0;
    // Wrapping adds one 8-byte block: 64 bytes in, 72 out. A smaller out buffer is refused before
    // anything is written.
    if (size >= n + 8 && wpa_aes_key_wrap(context->os_handle, link->ptk + kKek, n / 8, plain, out) == 0)
        wrapped = n + 8;
    // Runs whether or not the wrap succeeded, since plain holds the group key in the clear.
    OPENSSL_cleanse(plain, sizeof plain);
    return wrapped;
}

size_t pal_eapol_build_m3(PAL_CONTEXT* context, PAL_PHYS_LINK* link, const uint8_t* rsn_element, uint8_t* out)
{
    // One group key per link, drawn when first sent: never a built-in one.
    if (all_zero(link->group_key, sizeof link->group_key) && !fresh(link->group_key, sizeof link->group_key))
        return 0;
    // 171 - 99 = 72 bytes, exactly what the wrapped key data takes; a longer element or key needs
    // PAL_EAPOL_M3_SIZE raised too.
    uint8_t data[PAL_EAPOL_M3_SIZE - PAL_EAPOL_DATA];
    const size_t data_length = pal_eapol_key_data(context, link, rsn_element, data, sizeof data);
    if (!data_length)
        return 0;
    const size_t total = PAL_EAPOL_DATA + data_length;
    // Moves only after the wrap has succeeded. A resend gets a new counter but keeps the ANonce
    // and the group key.
    link->replay_counter++;
    header(out, total, PAL_EAPOL_INFO_M3, kKeyLength);
    out[PAL_EAPOL_REPLAY + PAL_EAPOL_REPLAY_SIZE - 1] = link->replay_counter;
    std::memcpy(out + PAL_EAPOL_NONCE, link->anonce, sizeof link->anonce);
    std::memcpy(out + PAL_EAPOL_KEY_IV, kKeyIv, sizeof kKeyIv);
    out[PAL_EAPOL_RSC] = kRsc0;
    put_be16(out + PAL_EAPOL_DATA_LENGTH, data_length);
    std::memcpy(out + PAL_EAPOL_DATA, data, data_length);
    sign(link, out, total);
    return total;
}

uint8_t pal_eapol_take_m3(PAL_PHYS_LINK* link, const uint8_t* packet, size_t length)
{
    // This only ties the message to the ANonce taken from message 1; the MIC is left to
    // pal_eapol_answer_m3.
    if (!well_formed(packet, length) ||
        CRYPTO_memcmp(packet + PAL_EAPOL_NONCE, link->anonce, sizeof link->anonce) != 0)
        return PAL_EAPOL_AUTH_FAILURE;
    return PAL_EAPOL_OK;
}

size_t pal_eapol_build_m4(PAL_PHYS_LINK* link, const uint8_t* replay, uint8_t* out)
{
    header(out, PAL_EAPOL_M4_SIZE, PAL_EAPOL_INFO_M4, 0);
    std::memcpy(out + PAL_EAPOL_REPLAY, replay, PAL_EAPOL_REPLAY_SIZE);
    sign(link, out, PAL_EAPOL_M4_SIZE);
    return PAL_EAPOL_M4_SIZE;
}

uint8_t pal_eapol_check_mic(PAL_PHYS_LINK* link, const uint8_t* packet, size_t frame_length)
{
    if (!well_formed(packet, frame_length))
        return PAL_EAPOL_AUTH_FAILURE;
    const size_t total = 4u + be16(packet + PAL_EAPOL_BODY_LENGTH);
    uint8_t copy[PAL_EAPOL_MAX_SIZE];
    // Fits, because well_formed() keeps total within the frame and the frame within
    // PAL_EAPOL_MAX_SIZE.
    std::memcpy(copy, packet, total);
    // The sender computed the MIC with this field zero, so the same bytes must be rebuilt; the
    // copy leaves the received packet intact.
    std::memset(copy + PAL_EAPOL_MIC, 0, PAL_EAPOL_MIC_SIZE);
    uint8_t mic[PAL_EAPOL_MIC_SIZE];
    wpa_eapol_mic(link->ptk + kKck, kDescriptorVersion, copy, total, mic);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
    const bool same = CRYPTO_memcmp(mic, packet + PAL_EAPOL_MIC, sizeof mic) == 0;
    OPENSSL_cleanse(mic, sizeof mic);
    return same ? PAL_EAPOL_OK : PAL_EAPOL_AUTH_FAILURE;
}

uint8_t pal_eapol_answer_m1(PAL_PHYS_LINK* link, const uint8_t* m1, size_t length, uint8_t* m2, size_t* m2_length)
{
    *m2_length = 0;
    uint8_t replay[PAL_EAPOL_REPLAY_SIZE];
    if (pal_eapol_take_m1(link, m1, length, replay) != PAL_EAPOL_OK)
        return PAL_EAPOL_AUTH_FAILURE;
    *m2_length = pal_eapol_build_m2(link->context, link, replay, m2);
    return *m2_length ? PAL_EAPOL_OK : PAL_EAPOL_AUTH_FAILURE;
}

uint8_t pal_eapol_answer_m3(PAL_PHYS_LINK* link, const uint8_t* m3, size_t length, uint8_t* m4, size_t* m4_length)
{
    *m4_length = 0;
    // Checked with the PTK derived for message 2, and before message 3's replay counter is echoed
    // into message 4.
    if (pal_eapol_check_mic(link, m3, length) != PAL_EAPOL_OK)
        return PAL_EAPOL_AUTH_FAILURE;
    *m4_length = pal_eapol_build_m4(link, m3 + PAL_EAPOL_REPLAY, m4);
    return *m4_length ? PAL_EAPOL_OK : PAL_EAPOL_AUTH_FAILURE;
}
