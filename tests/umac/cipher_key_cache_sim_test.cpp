// The simulated kr7300's cipher engines against the driver's own software
// ciphers, on a table of frames (three and four addresses, QoS, group and
// unicast) for each key type: what the chip seals from the frame the driver
// hands down (its cipher header in place, the body clear) is byte for byte
// what the driver's software path sends (WEP, which the driver leaves to
// the hardware: its own RC4 and CRC-32 under the IV it wrote), and the chip
// opens the driver's frames.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_key_cache.h"
#include "sim/peers/rsn_crypto.h"
#include "tests/umac/cipher_fixture.h"

namespace umac_test {
namespace {

using kel_fake::TestFrame;

struct Shape {
    const char* name;
    uint8_t fc0, fc1;      // data or QoS data; the DS bits
    bool group;
};

const Shape kShapes[] = {
    {"from the DS", 0x08, 0x02, false}, {"to the DS", 0x08, 0x01, false},
    {"four addresses", 0x08, 0x03, false}, {"QoS from the DS", 0x88, 0x02, false},
    {"QoS four addresses", 0x88, 0x03, false}, {"group from the DS", 0x08, 0x02, true},
};

struct CipherCase {
    const char* name;
    uint32_t cipher;
    size_t material;      // bytes of key material (TKIP: key, transmit and receive Michael keys)
    size_t header;        // the cipher header the driver writes
};

const CipherCase kCiphers[] = {
    {"WEP-40", IEEE80211_CIPHER_WEP, 5, 4},
    {"WEP-104", IEEE80211_CIPHER_WEP, 13, 4},
    {"TKIP", IEEE80211_CIPHER_TKIP, 32, 8},
    {"CCMP", IEEE80211_CIPHER_AES_CCM, 16, 8},
};

Bytes frame_of(const Shape& s, size_t body)
{
    Bytes f = {s.fc0, (uint8_t)(s.fc1 | 0x40), 0, 0};
    const uint8_t a1[6] = {(uint8_t)(s.group ? 0x01 : 0x02), 0x11, 0x22, 0x33, 0x44, 0x55};
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), {0x02, 0xA0, 0, 0, 0, 0x01});
    f.insert(f.end(), {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA});
    f.insert(f.end(), {0x50, 0x12});
    if ((s.fc1 & 3) == 3)
        f.insert(f.end(), {0x02, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
    if (s.fc0 & 0x80)
        f.insert(f.end(), {0x05, 0x00});   // TID 5
    for (size_t i = 0; i < body; i++)
        f.push_back((uint8_t)(i * 7 + 3));
    return f;
}

class KeyCacheAgainstTheDriver : public CipherTest {};

TEST_F(KeyCacheAgainstTheDriver, TheChipSealsAsTheSoftwarePathAndOpensWhatItSends)
{
    plat::run_for_ms(1000);
    for (const CipherCase& c : kCiphers) {
        for (const Shape& s : kShapes) {
            SCOPED_TRACE(std::string(c.name) + ", " + s.name);
            const Bytes material = random_bytes(c.material);
            const uint32_t sw = IEEE80211_KEY_SWCRYPT | (c.cipher == IEEE80211_CIPHER_TKIP ? IEEE80211_KEY_SWMIC : 0);
            ieee80211_crypto_key* k = make_key(c.cipher, 0x03 | sw, material);
            ASSERT_NE(nullptr, k);
            const Bytes plain = frame_of(s, 37);
            const size_t hdr = sim_peers::frame_header_len(plain.data(), plain.size());
            ASSERT_GT(hdr, 0u);

            // The driver's software path, all of it. Its WEP only writes the
            // IV (the hardware encrypts): the rest is the driver's RC4 and
            // CRC-32 under the IV and key.
            TestFrame tx(plain);
            ASSERT_EQ(1, k->wk_cipher->ic_encap(k, &tx.buf, 0));
            Bytes software = tx.bytes();
            if (c.cipher == IEEE80211_CIPHER_WEP) {
                Bytes body(plain.begin() + (long)hdr, plain.end());
                const uint32_t icv = ~ieee80211_crc32(0xFFFFFFFFu, body.data(), body.size());
                for (int i = 0; i < 4; i++)
                    body.push_back((uint8_t)(icv >> (8 * i)));
                Bytes seed(software.begin() + (long)hdr, software.begin() + (long)hdr + 3);
                seed.insert(seed.end(), material.begin(), material.end());
                uint8_t rc4key[16];
                for (size_t i = 0; i < sizeof rc4key; i++)
                    rc4key[i] = seed[i % seed.size()];   // the key schedule repeats the seed anyway
                ieee80211_rc4(rc4key, body.data(), body.size());
                software.resize(hdr + c.header);
                software.insert(software.end(), body.begin(), body.end());
            }

            // What the driver hands the chip for the same packet number: the
            // header and cipher header as sent, the body clear.
            std::vector<uint8_t> chip(software.begin(), software.begin() + (long)(hdr + c.header));
            chip.insert(chip.end(), plain.begin() + (long)hdr, plain.end());
            bool sealed = false;
            switch (c.cipher) {
            case IEEE80211_CIPHER_WEP:
                sealed = sim::wep_seal(material.data(), material.size(), chip);
                break;
            case IEEE80211_CIPHER_TKIP:
                sealed = sim::tkip_seal(material.data(), material.data() + 16, chip);
                break;
            default: {
                Bytes b(chip.begin(), chip.end());
                sealed = sim_peers::ccmp_seal(material, b);
                chip.assign(b.begin(), b.end());
            }
            }
            EXPECT_TRUE(sealed);
            EXPECT_EQ(software, Bytes(chip.begin(), chip.end())) << "byte for byte";

            // The chip opens the software frame in place: the body clear
            // between the cipher header and the trailer.
            std::vector<uint8_t> rx(software.begin(), software.end());
            bool opened = false;
            switch (c.cipher) {
            case IEEE80211_CIPHER_WEP:
                opened = sim::wep_open(material.data(), material.size(), rx);
                break;
            case IEEE80211_CIPHER_TKIP:
                opened = sim::tkip_open(material.data(), material.data() + 16, rx) == 0;
                break;
            default: {
                Bytes b(rx.begin(), rx.end());
                opened = sim_peers::ccmp_open(material, b);
                rx.assign(b.begin(), b.end());
            }
            }
            EXPECT_TRUE(opened);
            if (!opened)
                continue;
            EXPECT_EQ(Bytes(plain.begin() + (long)hdr, plain.end()),
                      Bytes(rx.begin() + (long)(hdr + c.header), rx.begin() + (long)(hdr + c.header + plain.size() - hdr)));
            std::vector<uint8_t> bad(software.begin(), software.end());
            bad[bad.size() - 9] ^= 0x20;
            EXPECT_FALSE(c.cipher == IEEE80211_CIPHER_TKIP
                             ? sim::tkip_open(material.data(), material.data() + 16, bad) == 0
                             : c.cipher == IEEE80211_CIPHER_WEP ? sim::wep_open(material.data(), material.size(), bad)
                                                                : sim_peers::ccmp_open(material, bad))
                << "a changed byte fails";
        }
    }
}

}  // namespace
}  // namespace umac_test
