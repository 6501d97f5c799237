// The crypto framework: cipher registry, key creation with its software
// fallbacks, setting and deletion, and the key chosen for transmitted and
// received frames.
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/umac/umac_fixture.h"

namespace umac_test {
namespace {

using kel_fake::cipher_services;
using kel_fake::key_slots;


// Fixture for an access point vap whose ciphers and key slots are scripted. A test sets what
// attach, setkey, encap, decap or the slot calls will answer, runs one ieee80211_crypto_* call,
// then reads the recorded calls, the vap counters and the key fields. The shared key starts out
// reset, with no cipher and no slot, and each test gives it one through ieee80211_crypto_newkey.
class Crypto : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        kel_fake::use_scripted_ciphers(ic());
        vap = create_vap(IEEE80211_M_HOSTAP);
        // With all these capability bits present, key creation tries hardware first; tests clear
        // single bits to reach the software paths.
        vap->iv_caps |= kHwCiphers;
        // WME is off by default because, without the QoS MIC capability, it would give a TKIP key
        // flags 0x23 instead of 0x03.
        vap->iv_flags_ext2 &= ~(uint32_t)IEEE80211_FEXT2_WME;
        kel_fake::install_key_slots(vap);
        ieee80211_crypto_key_reset(vap, &key, IEEE80211_KEYIX_NONE);
    }
    void TearDown() override
    {
        // The key is freed while the vap still exists, since freekey works on both. A test that
        // has already freed it hands over a key that is merely reset.
        ieee80211_crypto_freekey(vap, &key);
        UmacTest::TearDown();
    }
    ieee80211_vap* vap = nullptr;
    ieee80211_crypto_key key{};
};

// ---- registry ------------------------------------------------------------------

TEST_F(Crypto, RegistryKeepsOneTemplatePerIdAndRefusesIdsAboveSeven)
{
    ieee80211_crypto_register(ic(), &kel_fake::fake_cipher_tkip);   // again: harmless
    EXPECT_EQ(&kel_fake::fake_cipher_tkip, ic()->ic_ciphers[IEEE80211_CIPHER_TKIP]);
    ieee80211_cipher_template other = kel_fake::fake_cipher_tkip;
    // The copy has the same cipher id but another address. The first template registered for an id
    // keeps its place, and unregistering goes by the pointer, not by the id.
    ieee80211_crypto_register(ic(), &other);
    EXPECT_EQ(&kel_fake::fake_cipher_tkip, ic()->ic_ciphers[IEEE80211_CIPHER_TKIP]);
    ieee80211_crypto_unregister(ic(), &other);   // not the one registered: stays
    EXPECT_EQ(&kel_fake::fake_cipher_tkip, ic()->ic_ciphers[IEEE80211_CIPHER_TKIP]);

    ieee80211_cipher_template eight = kel_fake::fake_cipher_tkip;
    // Id 8 must neither be stored nor alias an entry in the table, so the loop looks through every
    // slot for the pointer.
    eight.ic_cipher = 8;
    ieee80211_crypto_register(ic(), &eight);
    for (uint32_t id = 0; id < IEEE80211_CIPHER_MAX; id++)
        EXPECT_NE(&eight, ic()->ic_ciphers[id]);
    EXPECT_EQ(0, ieee80211_crypto_available(ic(), 8));
    // No expectation follows these two calls: returning normally with a null argument is the whole
    // check.
    ieee80211_crypto_register(nullptr, &eight);
    ieee80211_crypto_register(ic(), nullptr);
}

TEST(CryptoCapBits, OneBitPerCipherWithHardware)
{
    // Indexed by cipher id. The bits are not simply 1 << id: id 4 maps to 0x40000, and ids 6 and 7
    // have no hardware bit at all.
    const uint32_t expect[IEEE80211_CIPHER_MAX] = {0x1, 0x2, 0x4, 0x8, 0x40000, 0x20, 0, 0};
    for (uint32_t id = 0; id < IEEE80211_CIPHER_MAX; id++)
        EXPECT_EQ(expect[id], ieee80211_cipher_cap_bit(id)) << id;
    // An id outside the table yields no bit rather than a read past its end.
    EXPECT_EQ(0u, ieee80211_cipher_cap_bit(99));
}

// ---- new key -----------------------------------------------------------------------

TEST_F(Crypto, KeyWithHardwareSupportGetsASlot)
{
    // Answers are handed out in order, one for each slot request.
    key_slots().alloc_answers = {9};
    // The request is 0x33, but 0x10 (software crypto) and 0x20 (software MIC) are masked off,
    // which leaves 0x03.
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, 0x03 | 0x10 | 0x20, &key));
    EXPECT_EQ(0x03, key.wk_flags);   // the caller cannot ask for software crypto
    EXPECT_EQ(9, key.wk_keyix);
    EXPECT_EQ(&kel_fake::fake_cipher_ccmp, key.wk_cipher);
    // A second creation keeps template, context and slot.
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, 0x03, &key));
    // The counts cover both creations, so the second call neither asked for another slot nor
    // attached the cipher again.
    EXPECT_EQ(1u, key_slots().allocs.size());
    EXPECT_EQ(1, cipher_services().script[IEEE80211_CIPHER_AES_CCM].attaches);
}

TEST_F(Crypto, WepWithoutHardwareWepIsSoftwareAndStillAsksForASlot)
{
    vap->iv_caps &= ~(uint32_t)IEEE80211_C_CIPHER_WEP;
    key_slots().alloc_answers = {5};
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_WEP, 0x03, &key));
    // 0x03 plus the software crypto bit 0x10. The bit is already set when the slot is requested,
    // as the recorded flags show below.
    EXPECT_EQ(0x13, key.wk_flags);
    EXPECT_EQ(5, key.wk_keyix);
    ASSERT_EQ(1u, key_slots().alloc_flags.size());
    EXPECT_EQ(0x13, key_slots().alloc_flags[0]);

    ieee80211_crypto_key other;
    ieee80211_crypto_key_reset(vap, &other, IEEE80211_KEYIX_NONE);
    // A refused slot normally leads to a second attempt in software. This key is software already,
    // so nothing is left to fall back to: creation returns 0 and counts a missing cipher.
    key_slots().alloc_answers = {IEEE80211_KEYIX_NONE};
    EXPECT_EQ(0, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_WEP, 0x03, &other));
    EXPECT_EQ(1u, vap->iv_counters.is_crypto_nocipher);
    // The two requests are one from each key.
    EXPECT_EQ(2u, key_slots().allocs.size());   // asked once, no second try
    ieee80211_crypto_freekey(vap, &other);
}

// One way for a key to lose its hardware slot, with the flags expected at each of the two slot
// requests. All cases ask for flags 0x03.
struct FallbackCase {
    const char* desc;
    uint32_t cipher;
    uint32_t caps_off;     // capability bits taken from the vap
    bool wme;
    uint8_t first_flags;   // flags when the first slot is asked for
    // Flags once software has taken over. TKIP goes from 0x03 to 0x33, because both encryption
    // (0x10) and MIC (0x20) move to software.
    uint8_t final_flags;
};

// GoogleTest finds this by its name and prints the description for a parameter instead of its raw
// bytes.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.desc; }

// In the last row the MIC is in software from the start (0x23), so the fallback only adds 0x10 to
// reach 0x33.
const FallbackCase kFallback[] = {
    {"AES-CCM: refused slot, software", IEEE80211_CIPHER_AES_CCM, 0, false, 0x03, 0x13},
    {"TKIP: refused slot, software crypto and MIC", IEEE80211_CIPHER_TKIP, 0, false, 0x03, 0x33},
    {"TKIP on a WME vap without the QoS MIC", IEEE80211_CIPHER_TKIP, IEEE80211_C_WME_TKIPMIC, true, 0x23, 0x33},
};

class CryptoFallback : public Crypto, public ::testing::WithParamInterface<FallbackCase> {};

// Creation attaches the cipher, asks for a slot and is refused, then sets the software bits,
// attaches again and asks a second time. The second attach is needed because the first context was
// made for the hardware flags.
TEST_P(CryptoFallback, RefusedSlotAttachesAgainInSoftwareAndAsksOnceMore)
{
    const FallbackCase& c = GetParam();
    vap->iv_caps &= ~c.caps_off;
    if (c.wme)
        vap->iv_flags_ext2 |= IEEE80211_FEXT2_WME;
    // The first request is refused and the second gets slot 12.
    key_slots().alloc_answers = {IEEE80211_KEYIX_NONE, 12};
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, c.cipher, 0x03, &key));
    EXPECT_EQ(c.final_flags, key.wk_flags);
    EXPECT_EQ(12, key.wk_keyix);
    ASSERT_EQ(2u, key_slots().alloc_flags.size());
    EXPECT_EQ(c.first_flags, key_slots().alloc_flags[0]);
    EXPECT_EQ(c.final_flags, key_slots().alloc_flags[1]);
    // Two attaches and one detach leave exactly one live context, so the fallback does not leak
    // the first.
    EXPECT_EQ(2, cipher_services().script[c.cipher].attaches);
    EXPECT_EQ(1, cipher_services().script[c.cipher].detaches);   // the first context goes
    EXPECT_EQ(1u, vap->iv_counters.is_crypto_swfallback);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CryptoFallback, ::testing::ValuesIn(kFallback));

// Only the MIC moves to software here. The slot is granted, so 0x10 stays clear and the result is
// 0x03 | 0x20 = 0x23.
TEST_F(Crypto, TkipOnAWmeVapWithoutQosMicKeepsHardwareEncryption)
{
    vap->iv_caps &= ~(uint32_t)IEEE80211_C_WME_TKIPMIC;
    vap->iv_flags_ext2 |= IEEE80211_FEXT2_WME;
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_TKIP, 0x03, &key));
    EXPECT_EQ(0x23, key.wk_flags);
    // The capability is still missing, so this half shows that the software MIC needs both
    // conditions: WME on and no QoS MIC in hardware.
    vap->iv_flags_ext2 &= ~(uint32_t)IEEE80211_FEXT2_WME;
    ieee80211_crypto_key plain;
    ieee80211_crypto_key_reset(vap, &plain, IEEE80211_KEYIX_NONE);
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_TKIP, 0x03, &plain));
    EXPECT_EQ(0x03, plain.wk_flags);   // without WME the hardware MIC serves
    ieee80211_crypto_freekey(vap, &plain);
}

TEST_F(Crypto, FailedAttachRestoresTheFlagsAndKeepsTheOldCipher)
{
    // Attach runs before the slot request, so a failure here leaves no slot to give back; the
    // empty allocation list confirms it.
    cipher_services().script[IEEE80211_CIPHER_AES_CCM].attach_fails = true;
    EXPECT_EQ(0, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, 0x44, &key));
    // These are the flags from the reset, not the 0x44 that was asked for.
    EXPECT_EQ(0x03, key.wk_flags);
    EXPECT_EQ(&ieee80211_cipher_none, key.wk_cipher);
    // The private pointer still holds the vap and not a cipher context.
    EXPECT_EQ(vap, key.wk_private);
    EXPECT_EQ(1u, vap->iv_counters.is_crypto_attachfail);
    EXPECT_TRUE(key_slots().allocs.empty());
}

TEST_F(Crypto, PerStationKeysAreSoftwareIgtkIsLeftToItsPathBadIdsCount)
{
    // The index has to be set before creation, because for these flags newkey takes it as it
    // stands.
    key.wk_keyix = 2;
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, 0x86, &key));
    // 0x86 | 0x10 = 0x96: software crypto is set although the vap has the hardware capability.
    EXPECT_EQ(0x96, key.wk_flags);
    EXPECT_EQ(2, key.wk_keyix);   // the preset index stays; no slot asked for
    EXPECT_TRUE(key_slots().allocs.empty());

    ieee80211_crypto_key igtk;
    ieee80211_crypto_key_reset(vap, &igtk, IEEE80211_KEYIX_NONE);
    // Creation reports success without attaching anything, so the key keeps the empty cipher.
    EXPECT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_IGTK, 0x04, &igtk));
    EXPECT_EQ(&ieee80211_cipher_none, igtk.wk_cipher);
    // An id outside the table is counted as a bad cipher; the last call below uses a valid id that
    // has no registered template and fails as well.
    EXPECT_EQ(0, ieee80211_crypto_newkey(vap, 8, 0x04, &igtk));
    EXPECT_EQ(1u, vap->iv_counters.is_crypto_badcipher);
    EXPECT_EQ(0, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_OCB, 0x04, &igtk));   // no template
}

// ---- set and delete ------------------------------------------------------------------

TEST_F(Crypto, SetKeyWritesBindsAndInstalls)
{
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, 0x03, &key));
    const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 9};
    // Success is any nonzero value, hence the comparison with 0 rather than with 1.
    EXPECT_NE(0, ieee80211_crypto_setkey(vap, &key, peer, nullptr));
    EXPECT_EQ(1u, key.wk_valid);
    EXPECT_EQ(1u, key_slots().sets.size());
    EXPECT_EQ(1u, key_slots().binds.size());

    cipher_services().script[IEEE80211_CIPHER_AES_CCM].setkey_ok = false;
    // Cleared by hand so that the check after the failed slot write cannot pass or fail on the
    // value left by the first, successful call.
    key.wk_valid = 0;
    EXPECT_EQ(0, ieee80211_crypto_setkey(vap, &key, peer, nullptr));
    EXPECT_EQ(1u, vap->iv_counters.is_crypto_setkey_cipher);
    // The cipher has to accept again, or the next failure would come from it and not from the slot
    // write.
    cipher_services().script[IEEE80211_CIPHER_AES_CCM].setkey_ok = true;

    key_slots().set_ok = false;
    EXPECT_EQ(0, ieee80211_crypto_setkey(vap, &key, peer, nullptr));
    EXPECT_EQ(0u, key.wk_valid);
    EXPECT_EQ(1u, key_slots().binds.size());   // no bind after a failed write

    // A key without a slot index is refused and has its own counter, apart from the one for a
    // refusing cipher.
    key.wk_keyix = IEEE80211_KEYIX_NONE;
    EXPECT_EQ(0, ieee80211_crypto_setkey(vap, &key, peer, nullptr));
    EXPECT_EQ(1u, vap->iv_counters.is_crypto_setkey_nokey);
}

// For this key both calls report success without touching a hardware slot. Delete also leaves the
// valid mark, the index and the material alone, unlike the delete of an ordinary key in the next
// test.
TEST_F(Crypto, PerStationKeyOfIndexTwoIsNotWrittenAndSurvivesDelete)
{
    key.wk_keyix = 2;
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, 0x86, &key));
    // A marker byte that shows whether delete wiped the material.
    key.wk_key[0] = 0xAB;
    EXPECT_NE(0, ieee80211_crypto_setkey(vap, &key, nullptr, nullptr));
    EXPECT_TRUE(key_slots().sets.empty());
    EXPECT_EQ(1, ieee80211_crypto_delkey(vap, &key, nullptr));
    EXPECT_EQ(1u, key.wk_valid);
    EXPECT_EQ(2, key.wk_keyix);
    EXPECT_EQ(0xAB, key.wk_key[0]);
    EXPECT_TRUE(key_slots().deletes.empty());
}

TEST_F(Crypto, DeleteUninstallsZeroesTheMaterialAndFreesTheSlot)
{
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_TKIP, 0x03, &key));
    key.wk_keylen = 16;
    // The whole array is filled although the key length is 16, so the loop below proves that
    // clearing is not limited to the bytes in use.
    memset(key.wk_key, 0x5A, sizeof(key.wk_key));
    ASSERT_NE(0, ieee80211_crypto_setkey(vap, &key, nullptr, nullptr));
    // Even when the slot delete fails, the key must be invalidated, lose its index and have its
    // material zeroed.
    key_slots().delete_ok = false;
    EXPECT_EQ(1, ieee80211_crypto_delkey(vap, &key, nullptr));
    EXPECT_EQ(0u, key.wk_valid);
    EXPECT_EQ(IEEE80211_KEYIX_NONE, key.wk_keyix);
    for (uint8_t b : key.wk_key)
        EXPECT_EQ(0, b);
    EXPECT_EQ(&kel_fake::fake_cipher_tkip, key.wk_cipher);   // the cipher stays
    EXPECT_EQ(1u, vap->iv_counters.is_crypto_delkey);
    // Called with no vap on a key that no longer has a slot, the inner function still returns 1.
    EXPECT_EQ(1, _ieee80211_crypto_delkey(nullptr, &key, nullptr));
}

// Free goes further than delete: it detaches the cipher context and puts the empty cipher back, so
// the key must be created anew before it is used.
TEST_F(Crypto, FreeDetachesAndResets)
{
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, 0x03, &key));
    key.wk_key[3] = 7;
    ieee80211_crypto_freekey(vap, &key);
    EXPECT_EQ(1, cipher_services().script[IEEE80211_CIPHER_AES_CCM].detaches);
    EXPECT_EQ(&ieee80211_cipher_none, key.wk_cipher);
    EXPECT_EQ(IEEE80211_KEYIX_NONE, key.wk_keyix);
    EXPECT_EQ(0x03, key.wk_flags);
    EXPECT_EQ(0, key.wk_key[3]);
}

// ---- frames ---------------------------------------------------------------------------

// A frame in a buffer with headroom in front of its 802.11 header.
struct Frame {
    // Zeroed, so a key-id octet that a test does not write reads as key id 0. buf points into this
    // array, so a Frame must stay where it was built and outlive the calls that use it.
    uint8_t store[256] = {};
    wbuf buf{};
    Frame(const uint8_t* addr1, uint16_t len, uint16_t headroom)
    {
        buf.buf_start = store;
        buf.data = store + headroom;
        // Only the claimed length: it may be shorter than what is written to the store, which is
        // how the short-frame cases are made.
        buf.pktlen = len;
        buf.buf_size = sizeof(store);
        // The first address follows the two-byte frame control and two-byte duration fields, so it
        // occupies bytes 4 to 9.
        memcpy(buf.data + 4, addr1, 6);
    }
};

// The lowest bit of the first octet decides between the two: 0x02 has it clear (unicast), 0x01 has
// it set (group).
const uint8_t kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kGroup[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

// Adds what frame handling needs: privacy switched on, a peer node, and a WEP key as default key
// 1. The node starts without a unicast key, so tests begin on the default key and install a
// pairwise one when they want the choice to change.
class CryptoFrames : public Crypto {
protected:
    void SetUp() override
    {
        Crypto::SetUp();
        vap->iv_flags |= IEEE80211_F_PRIVACY;
        ni = ieee80211_alloc_node(&ic()->ic_sta, vap, kPeer);
        install(&vap->iv_nw_keys[1], IEEE80211_CIPHER_WEP, 0x06);
    }
    void TearDown() override
    {
        // Gives back the node obtained in SetUp before the base class takes down the vap it
        // belongs to.
        ieee80211_node_unref(ni);
        Crypto::TearDown();
    }
    // Creates the key, then sets it; the order matters because setkey needs the cipher and index
    // that creation provides. A failed ASSERT leaves only this helper, not the calling test.
    void install(ieee80211_crypto_key* k, uint32_t cipher, uint32_t flags)
    {
        ASSERT_EQ(1, ieee80211_crypto_newkey(vap, cipher, flags, k));
        ASSERT_NE(0, ieee80211_crypto_setkey(vap, k, nullptr, nullptr));
    }
    ieee80211_node* ni = nullptr;
};

TEST_F(CryptoFrames, UnicastToANodeWithoutAKeyGoesOutWithTheDefaultTransmitKey)
{
    ASSERT_EQ(0, wlan_set_default_keyid(vap, 1));
    Frame f(kPeer, 40, 16);
    EXPECT_EQ(&vap->iv_nw_keys[1], ieee80211_crypto_encap(ni, &f.buf));
    // The cipher receives the key id already in the top two bits of its octet: 1 << 6 = 0x40.
    EXPECT_EQ((std::vector<uint8_t>{1 << 6}), cipher_services().script[IEEE80211_CIPHER_WEP].encap_keyids);

    install(&ni->ni_ucastkey, IEEE80211_CIPHER_AES_CCM, 0x03);
    EXPECT_EQ(&ni->ni_ucastkey, ieee80211_crypto_encap(ni, &f.buf));
    Frame g(kGroup, 40, 16);   // group frames always use the default key
    EXPECT_EQ(&vap->iv_nw_keys[1], ieee80211_crypto_encap(ni, &g.buf));
    // Without WAPI this id is not used: the earlier unicast frame went out with key id 0, and only
    // the one after the flag is set carries 1 << 6.
    ni->ni_ucast_keyid = 1;
    vap->iv_state_flags |= IEEE80211_VAP_WAPI;   // the node's key id
    EXPECT_EQ(&ni->ni_ucastkey, ieee80211_crypto_encap(ni, &f.buf));
    EXPECT_EQ((std::vector<uint8_t>{0, 1 << 6}), cipher_services().script[IEEE80211_CIPHER_AES_CCM].encap_keyids);
}

// Goes through five refusals, each returning null. State is repaired between steps so that each
// call fails for one reason only.
TEST_F(CryptoFrames, EncapRefusals)
{
    Frame f(kPeer, 40, 16);
    vap->iv_def_txkey = IEEE80211_KEYIX_NONE;
    EXPECT_EQ(nullptr, ieee80211_crypto_encap(ni, &f.buf));
    EXPECT_EQ(1u, vap->iv_counters.is_tx_nodefkey);

    vap->iv_def_txkey = 1;
    Frame tight(kPeer, 40, 3);   // WEP needs 4 bytes in front
    EXPECT_EQ(nullptr, ieee80211_crypto_encap(ni, &tight.buf));
    EXPECT_EQ(1u, vap->iv_counters.is_tx_noheadroom);

    vap->iv_def_txkey = 2;   // not installed
    EXPECT_EQ(nullptr, ieee80211_crypto_encap(ni, &f.buf));
    vap->iv_def_txkey = 1;
    cipher_services().script[IEEE80211_CIPHER_WEP].encap_ok = false;
    EXPECT_EQ(nullptr, ieee80211_crypto_encap(ni, &f.buf));
    vap->iv_flags &= ~(uint32_t)IEEE80211_F_PRIVACY;
    EXPECT_EQ(nullptr, ieee80211_crypto_encap(ni, &f.buf));
    // Only the scripted refusal got as far as the cipher; the other four calls were stopped before
    // it.
    EXPECT_EQ(1, cipher_services().script[IEEE80211_CIPHER_WEP].encaps);
}

TEST_F(CryptoFrames, ShortFramesAreDroppedBeforeAnyKeyLookup)
{
    struct {
        uint16_t len;
        int hdrlen;
        const uint8_t* addr1;
        int stats;
    } cases[] = {
        {31, 24, kPeer, IEEE80211_STATS_UCAST},    // under 32 bytes
        {31, 24, kGroup, IEEE80211_STATS_MCAST},
        {40, 37, kPeer, IEEE80211_STATS_UCAST},    // key-id octet at 40 lies outside
        {8, 24, kGroup, IEEE80211_STATS_UCAST},    // not even a first address
    };
    // Indexed by the statistics class: the four cases add up to three unicast and one group frame.
    uint64_t counted[2] = {};
    for (auto& c : cases) {
        Frame f(c.addr1, c.len, 0);
        // Plants key id 1, for which a WEP key is installed. If the length check came later, the
        // lookup would succeed and the decap count below would not stay 0.
        f.store[c.hdrlen + 3 < 256 ? c.hdrlen + 3 : 0] = 1 << 6;
        EXPECT_EQ(nullptr, ieee80211_crypto_decap(ni, &f.buf, c.hdrlen, nullptr)) << c.len;
        counted[c.stats]++;
    }
    EXPECT_EQ(counted[0], vap->iv_stats[IEEE80211_STATS_UCAST].ivs_rx_tooshort);
    EXPECT_EQ(counted[1], vap->iv_stats[IEEE80211_STATS_MCAST].ivs_rx_tooshort);
    EXPECT_EQ(0, cipher_services().script[IEEE80211_CIPHER_WEP].decaps);
    EXPECT_EQ(0u, vap->iv_stats[0].ivs_rx_nokey + vap->iv_stats[1].ivs_rx_nokey);

    vap->iv_state_flags |= IEEE80211_VAP_WAPI;   // WAPI: the key id is the first byte after the header
    Frame w(kPeer, 40, 0);
    // The header takes all 40 bytes, so the key id would be at index 40, one past the end. The 1
    // at index 39 must not be taken for it.
    w.store[39] = 1;
    EXPECT_EQ(nullptr, ieee80211_crypto_decap(ni, &w.buf, 40, nullptr));
    EXPECT_EQ(counted[0] + 1, vap->iv_stats[IEEE80211_STATS_UCAST].ivs_rx_tooshort);
}

TEST_F(CryptoFrames, DecapChoosesTheKeyByAddressAndKeyId)
{
    const int hdrlen = 24;
    Frame g(kGroup, 60, 0);
    // The key-id octet is the fourth byte after the header, with the id in its top two bits.
    g.buf.data[hdrlen + 3] = 1 << 6;
    EXPECT_EQ(&vap->iv_nw_keys[1], ieee80211_crypto_decap(ni, &g.buf, hdrlen, nullptr));

    Frame u(kPeer, 60, 0);
    u.buf.data[hdrlen + 3] = 2 << 6;   // default key 2: none
    EXPECT_EQ(nullptr, ieee80211_crypto_decap(ni, &u.buf, hdrlen, nullptr));
    EXPECT_EQ(1u, vap->iv_stats[IEEE80211_STATS_UCAST].ivs_rx_nokey);
    // Once the node has a unicast key, the same frame with key id 2 is accepted: for this frame
    // the address decides and the id no longer selects a default key.
    install(&ni->ni_ucastkey, IEEE80211_CIPHER_AES_CCM, 0x03);
    EXPECT_EQ(&ni->ni_ucastkey, ieee80211_crypto_decap(ni, &u.buf, hdrlen, nullptr));

    cipher_services().script[IEEE80211_CIPHER_AES_CCM].decap_ok = false;
    EXPECT_EQ(nullptr, ieee80211_crypto_decap(ni, &u.buf, hdrlen, nullptr));

    // An encrypted frame on a vap without privacy is counted twice, once for the vap and once for
    // the sending node.
    vap->iv_flags &= ~(uint32_t)IEEE80211_F_PRIVACY;
    EXPECT_EQ(nullptr, ieee80211_crypto_decap(ni, &u.buf, hdrlen, nullptr));
    EXPECT_EQ(1u, vap->iv_counters.is_rx_noprivacy);
    EXPECT_EQ(1u, ni->ni_rx_noprivacy);
}

// In an IBSS with RSNA each peer has its own group keys, so a group frame is looked up in the
// sender's node by key id (3 << 6 selects entry 3) instead of in the vap's default keys.
TEST_F(CryptoFrames, IbssRsnaGroupFramesUseThePeersPerStationKey)
{
    vap->iv_opmode = IEEE80211_M_IBSS;
    vap->iv_rsn.rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    ieee80211_crypto_key* k = &ni->ni_persta_keys[3];
    // Preset before install, as creation requests no slot for flags 0x86 and keeps this index.
    k->wk_keyix = 3;
    install(k, IEEE80211_CIPHER_AES_CCM, 0x86);
    Frame g(kGroup, 60, 0);
    g.buf.data[24 + 3] = 3 << 6;
    EXPECT_EQ(k, ieee80211_crypto_decap(ni, &g.buf, 24, nullptr));
    // Teardown should meet the vap in the mode it was created with.
    vap->iv_opmode = IEEE80211_M_HOSTAP;
}

TEST_F(CryptoFrames, HeaderLengthsOfTheGroupAndPairwiseKeys)
{
    // Seeded with 99 so that a result of 0 proves the function wrote it.
    uint32_t group = 99, pair = 99;
    ieee80211_crypto_key_header_lens(vap, &group, &pair);
    EXPECT_EQ(4u, group);   // WEP
    EXPECT_EQ(0u, pair);    // the BSS node has no unicast key
    install(&vap->iv_bss->ni_ucastkey, IEEE80211_CIPHER_TKIP, 0x03);
    ieee80211_crypto_key_header_lens(vap, &group, &pair);
    EXPECT_EQ(8u, pair);
    // Both keys remain installed; with privacy off no cipher header is added, so both lengths must
    // be 0.
    vap->iv_flags &= ~(uint32_t)IEEE80211_F_PRIVACY;
    ieee80211_crypto_key_header_lens(vap, &group, &pair);
    EXPECT_EQ(0u, group);
    EXPECT_EQ(0u, pair);
}

// ---- failure notifications ---------------------------------------------------------------

struct Notified {
    // Receives the callbacks of one registration, passed to them as the context pointer.
    int michael = 0;
    int replay = 0;
    uint32_t keyix = 0;
};

TEST_F(Crypto, CipherFailuresReachTheRegisteredNotificationTables)
{
    // Static, so the table outlives the test body while the vap may still refer to it. The lambdas
    // capture nothing, which lets them convert to plain function pointers; their state comes in
    // through ctx.
    static ieee80211_vap_misc_handler_table table{};
    table.wlan_michael_failure = [](void* ctx, const uint8_t*, uint32_t keyix) {
        static_cast<Notified*>(ctx)->michael++;
        static_cast<Notified*>(ctx)->keyix = keyix;
    };
    table.wlan_replay_failure = [](void* ctx, const uint8_t*, uint32_t keyix) {
        static_cast<Notified*>(ctx)->replay++;
        static_cast<Notified*>(ctx)->keyix = keyix;
    };
    // A table with no handlers at all: notification has to skip null entries and still serve the
    // other registration.
    static const ieee80211_vap_misc_handler_table empty{};
    Notified a, b;
    ASSERT_EQ(0, ieee80211_vap_register_misc_handler(vap, &a, &table));
    ASSERT_EQ(0, ieee80211_vap_register_misc_handler(vap, &b, &empty));
    uint8_t frame[24] = {};
    ieee80211_notify_michael_failure(vap, frame, 17);
    EXPECT_EQ(1, a.michael);
    EXPECT_EQ(17u, a.keyix);
    // The Michael call is given the index directly, while the replay call is given the key and has
    // to take the index from it.
    key.wk_keyix = 33;
    ieee80211_notify_replay_failure(vap, frame, &key);
    EXPECT_EQ(1, a.replay);
    EXPECT_EQ(33u, a.keyix);
    EXPECT_EQ(0, b.michael + b.replay);
}

TEST_F(Crypto, VapDetachDeletesTheDefaultKeysAndFreesTheCryptoBuffer)
{
    vap->iv_crypto_buf = OS_MALLOC(ieee80211_ic_mem(ic()), sizeof(aes_context), kdl_os_mem_zero_cb);
    ASSERT_NE(nullptr, vap->iv_crypto_buf);
    // Forgets earlier deletes so that the count below belongs to the detach alone.
    key_slots().deletes.clear();
    ieee80211_crypto_vap_detach(vap);
    EXPECT_EQ(nullptr, vap->iv_crypto_buf);
    // One delete for each of the four default keys, although this test installed none of them.
    EXPECT_EQ(4u, key_slots().deletes.size());
}

}  // namespace
}  // namespace umac_test
