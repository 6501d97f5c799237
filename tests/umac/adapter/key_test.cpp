// The adapter's key handling on the device's key cache: slot allocation by
// mode, cipher and flags, deletion, binding slots to nodes, key writes and
// the station's unicast key slot.
#include <gtest/gtest.h>

#include "tests/umac/adapter/adapter_fixture.h"
#include "umac/adapter/kel_key.h"

namespace adapter_test {
namespace {

using Args = std::vector<uint64_t>;

// Checks how key records become slots in the device's key cache, from allocation through node
// binding and writing to deletion. A record travels in that order: kel_key_alloc returns a slot,
// the caller stores it in wk_keyix, and the bind, set and delete calls work from that index. The
// device logs allocations, writes and resets, and the tests compare these logs with the expected
// slots. The map keyix_node links slots to nodes and holds a reference for each entry.
class Keys : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        attach_ok();
    }
    // A key record of the cipher with the flags (no framework behind it).
    ieee80211_crypto_key key(uint32_t cipher, uint8_t flags)
    {
        ieee80211_crypto_key k{};
        k.wk_cipher = ic()->ic_ciphers[cipher];
        k.wk_flags = flags;
        k.wk_keyix = IEEE80211_KEYIX_NONE;
        k.wk_keyix2 = IEEE80211_KEYIX_NONE;
        k.wk_keylen = 16;
        // Each byte tells its own offset: a value of 0x40 + 16 in a device write proves that it
        // was copied from offset 16 of the key.
        for (int i = 0; i < 32; i++)
            k.wk_key[i] = (uint8_t)(0x40 + i);
        return k;
    }
    std::vector<std::pair<uint16_t, uint32_t>>& resets() { return dev().key_slot_resets; }
};

// One row for kel_key_alloc. In the flags, 0x01 is transmit, 0x02 receive, 0x04 group, 0x10
// software crypto, 0x20 software MIC and 0x80 a per-station key.
struct AllocCase {
    const char* desc;
    uint32_t opmode;
    uint32_t cipher;
    uint8_t flags;
    uint32_t dev_flags;   // KEL_NET80211_F_CAP8 (split MIC), _CAP9
    uint8_t group_keyslot;
    int default_key;      // the key is vap default key n; -1 another record
    uint16_t expect;
    const char* op;       // the allocation asked of the device, "" none
};

// Slots 0 to 3 belong to the default keys, so a result in that range means the key stayed in its
// default slot without asking the device. A 4 is the first free slot, and 0xFFFF says that no slot
// was given. The number of entries a cipher needs picks the request: AES takes a single one, TKIP
// a pair or, with split MIC, two pairs, and software MIC or software crypto brings TKIP back to a
// single one.
const AllocCase kAlloc[] = {
    {"station group key: its default slot", 1, 3, 0x06, 0, 0, 2, 2, ""},
    {"station group key not a default key", 1, 3, 0x06, 0, 0, -1, 0xFFFF, ""},
    {"access point group key: default slot", 6, 3, 0x05, 0, 0, 1, 1, ""},
    {"access point group key with group slots", 6, 3, 0x05, KEL_NET80211_F_CAP9, 0, 1, 4, "key_alloc_single"},
    {"access point WEP group key stays default", 6, 0, 0x05, KEL_NET80211_F_CAP9, 0, 1, 1, ""},
    {"access point group key, vap parameter 62", 6, 0, 0x05, 0, 1, 1, 4, "key_alloc_single"},
    {"ad hoc AES group key without group slots", 0, 3, 0x05, 0, 0, 0, 4, "key_alloc_single"},
    {"ad hoc TKIP group key", 0, 1, 0x05, 0, 0, 0, 0, ""},
    {"ad hoc per-station key without receive", 0, 3, 0x85, 0, 0, -1, 0xFFFF, ""},
    {"ad hoc per-station receive key", 0, 3, 0x86, 0, 0, -1, 4, "key_alloc_single"},
    {"monitor group key", 8, 3, 0x06, 0, 0, 0, 0xFFFF, ""},
    {"pairwise AES", 1, 3, 0x03, 0, 0, -1, 4, "key_alloc_single"},
    {"pairwise TKIP", 1, 1, 0x03, 0, 0, -1, 4, "key_alloc_pair"},
    {"pairwise TKIP, split MIC", 1, 1, 0x03, KEL_NET80211_F_CAP8, 0, -1, 4, "key_alloc_2pair"},
    {"pairwise TKIP, software MIC", 1, 1, 0x23, KEL_NET80211_F_CAP8, 0, -1, 4, "key_alloc_single"},
    {"pairwise TKIP, software crypto", 1, 1, 0x13, 0, 0, -1, 4, "key_alloc_single"},
    {"pairwise WAPI: a pair", 1, 4, 0x03, 0, 0, -1, 4, "key_alloc_pair"},
};

TEST_F(Keys, AllocationByModeCipherAndFlags)
{
    for (const AllocCase& c : kAlloc) {
        ieee80211_vap* vap = create_vap(c.opmode);
        ASSERT_NE(nullptr, vap) << c.desc;
        // Both capability bits are cleared before the row's own are set, so no row inherits them
        // from the one before.
        kr()->flags = (kr()->flags & ~(KEL_NET80211_F_CAP8 | KEL_NET80211_F_CAP9)) | c.dev_flags;
        vap->iv_group_keyslot = c.group_keyslot;
        ieee80211_crypto_key own = key(c.cipher, c.flags);
        ieee80211_crypto_key* k = &own;
        if (c.default_key >= 0) {
            // A default key is recognised as one of the vap's own records. The first two rows have
            // the same cipher and flags, but the one outside iv_nw_keys gets 0xFFFF, so the test
            // must pass the real record here.
            k = &vap->iv_nw_keys[c.default_key];
            k->wk_cipher = own.wk_cipher;
            k->wk_flags = own.wk_flags;
        }
        dev().calls.clear();
        // Marks the default slots as taken, which makes 4 the lowest slot the device can hand out.
        dev().keys_in_use = {0, 1, 2, 3};
        EXPECT_EQ(c.expect, kel_key_alloc(vap, k)) << c.desc;
        std::vector<std::string> ops;
        for (auto& call : dev().calls)
            if (call.op.rfind("key_alloc", 0) == 0)
                ops.push_back(call.op);
        // Comparing the whole list also catches a second request, or any request in rows that
        // expect none.
        EXPECT_EQ(*c.op ? std::vector<std::string>{c.op} : std::vector<std::string>{}, ops) << c.desc;
        if (c.default_key >= 0) {
            // Puts the default key record back to no cipher before the vap is destroyed, because
            // the slot was allocated here without the key ever being written.
            k->wk_cipher = ic()->ic_ciphers[IEEE80211_CIPHER_NONE];
            k->wk_flags = 0x03;
        }
        destroy_vap(vap);
    }
}

// Flag 0x08 asks for two slots: the first, 4, is returned and the second, 5, is stored in
// wk_keyix2. When the device refuses the allocation, the caller gets 0xFFFF.
TEST_F(Keys, SecondSlotOfAKeyMappingKeyAndDeviceRefusal)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_crypto_key k = key(IEEE80211_CIPHER_AES_CCM, 0x03 | 0x08);
    EXPECT_EQ(4, kel_key_alloc(vap, &k));
    EXPECT_EQ(5, k.wk_keyix2);
    table().refuse.insert("key_alloc_single");
    ieee80211_crypto_key full = key(IEEE80211_CIPHER_AES_CCM, 0x03);
    EXPECT_EQ(0xFFFF, kel_key_alloc(vap, &full));
    destroy_vap(vap);
}

// A default slot is permanent. Its entry is reset, but it must not return to the free slots, or a
// pairwise key could be given slot 2 later.
TEST_F(Keys, DeletingADefaultKeyResetsItsEntryButKeepsTheSlot)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_crypto_key k = key(IEEE80211_CIPHER_AES_CCM, 0x06);
    k.wk_keyix = 2;
    EXPECT_EQ(1, kel_key_delete(vap, &k, nullptr));
    EXPECT_EQ((std::vector<std::pair<uint16_t, uint32_t>>{{2, 0}}), resets());
    EXPECT_TRUE(dev().keys_in_use.count(2));
    destroy_vap(vap);
}

// With split MIC a TKIP key in slot 4 covers four entries: 4, 4 + 32 = 36, 4 + 64 = 68 and 4 + 96
// = 100. All four are reset, but only 4 and 36 can map to nodes, so only those two map entries are
// cleared and released.
TEST_F(Keys, SplitMicTkipDeleteResetsFourEntriesAndClearsTwoNodeEntries)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* a = add_node(vap, 1);
    ieee80211_node* b = add_node(vap, 2);
    kr()->flags |= KEL_NET80211_F_CAP8;
    ieee80211_crypto_key k = key(IEEE80211_CIPHER_TKIP, 0x03);
    k.wk_keyix = kel_key_alloc(vap, &k);
    ASSERT_EQ(4, k.wk_keyix);
    // Entries are filled by hand, so each takes its own node reference, which the delete is
    // expected to give back.
    kr()->keyix_node[4] = ieee80211_node_addref(a);
    kr()->keyix_node[36] = ieee80211_node_addref(b);
    kr()->keyix_node[68] = ieee80211_node_addref(a);   // not a node entry of this key
    EXPECT_EQ(1, kel_key_delete(vap, &k, nullptr));
    EXPECT_EQ((std::vector<std::pair<uint16_t, uint32_t>>{{4, 1}, {36, 1}, {100, 1}, {68, 1}}), resets());
    EXPECT_EQ(nullptr, kr()->keyix_node[4]);
    EXPECT_EQ(nullptr, kr()->keyix_node[36]);
    EXPECT_EQ(a, kr()->keyix_node[68]);
    // All four slots are free again and only the default ones remain in use.
    EXPECT_EQ((std::set<uint16_t>{0, 1, 2, 3}), dev().keys_in_use);
    // The delete left this entry alone, so its reference has to be dropped here before the node's
    // own.
    ieee80211_node_unref(kr()->keyix_node[68]);
    kr()->keyix_node[68] = nullptr;
    ieee80211_node_unref(a);
    ieee80211_node_unref(b);
    destroy_vap(vap);
}

// A bind returns 1 only when it creates a new map entry. Broadcast or missing addresses, a slot
// that already has a node and group keys all return 0.
TEST_F(Keys, BindingMapsAPairwiseSlotToItsNodeOnceAndNeverToABroadcast)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* ni = add_node(vap, 7);
    ieee80211_crypto_key k = key(IEEE80211_CIPHER_AES_CCM, 0x03);
    k.wk_keyix = 9;
    const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, kel_key_bind_node(vap, &k, bcast, nullptr));
    EXPECT_EQ(0, kel_key_bind_node(vap, &k, nullptr, nullptr));
    EXPECT_EQ(nullptr, kr()->keyix_node[9]);
    EXPECT_EQ(1, kel_key_bind_node(vap, &k, ni->ni_macaddr, nullptr));
    EXPECT_EQ(ni, kr()->keyix_node[9]);
    EXPECT_EQ(0, kel_key_bind_node(vap, &k, ni->ni_macaddr, nullptr)) << "the slot is taken";
    ieee80211_crypto_key g = key(IEEE80211_CIPHER_AES_CCM, 0x06);
    g.wk_keyix = 10;
    EXPECT_EQ(0, kel_key_bind_node(vap, &g, ni->ni_macaddr, nullptr));
    // Deleting the key also removes the map entry, together with the reference that the bind took.
    kel_key_delete(vap, &k, nullptr);
    EXPECT_EQ(nullptr, kr()->keyix_node[9]);
    ieee80211_node_unref(ni);
    destroy_vap(vap);
}

// The entry type follows the cipher unless software crypto is on, which writes a clear entry even
// for AES. The slot, length, key bytes and peer address are the same for every type.
TEST_F(Keys, WritesCarryTypeLengthMicKeysAndTheAddressByMode)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    const uint8_t peer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    struct {
        const char* desc;
        uint32_t cipher;
        uint8_t flags;
        uint8_t type;
    } cases[] = {
        {"AES", 3, 0x03, 2}, {"WEP", 0, 0x03, 0}, {"software crypto: clear", 3, 0x13, 5}, {"NONE", 7, 0x03, 5},
        {"WAPI", 4, 0x03, 6}, {"TKIP, software MIC", 1, 0x23, 4},
    };
    for (auto& c : cases) {
        dev().keysets.clear();
        ieee80211_crypto_key k = key(c.cipher, c.flags);
        k.wk_keyix = 20;
        EXPECT_EQ(1, kel_key_set(sta, &k, peer)) << c.desc;
        ASSERT_EQ(1u, dev().keysets.size()) << c.desc;
        const kel_fake::KeySet& w = dev().keysets[0];
        EXPECT_EQ(c.type, w.type) << c.desc;
        EXPECT_EQ(20, w.slot) << c.desc;
        EXPECT_EQ(16, w.length) << c.desc;
        EXPECT_EQ(0x40, w.key[0]) << c.desc;
        EXPECT_EQ(std::vector<uint8_t>(peer, peer + 6), w.mac) << c.desc;
        if (c.cipher == 4) {
            // A WAPI key record holds two keys in a row: the cipher key at offset 0 and the
            // integrity key at offset 16.
            EXPECT_EQ(0x40 + 16, w.mic[0]) << "the integrity key in the MIC fields";
        }
    }
    ieee80211_crypto_key group = key(IEEE80211_CIPHER_AES_CCM, 0x06);
    group.wk_keyix = 1;
    dev().keysets.clear();
    EXPECT_EQ(1, kel_key_set(sta, &group, peer));
    EXPECT_TRUE(dev().keysets[0].mac.empty()) << "a station's group key has no address";
    ieee80211_crypto_key none = key(IEEE80211_CIPHER_AES_CCM, 0x03);
    // wk_keyix is still IEEE80211_KEYIX_NONE here, so the write is refused before it reaches the
    // device.
    EXPECT_EQ(0, kel_key_set(sta, &none, peer)) << "no hardware index";
    destroy_vap(sta);
}

// Without split MIC one write carries both MIC keys, taken from offsets 16 (transmit) and 24
// (receive) of the key record. With split MIC they go to two entries 32 slots apart.
TEST_F(Keys, TkipPairwiseWritesItsMicKeysAndAReceiveOnlyKeyNeedsSplitMic)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    const uint8_t peer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
    ieee80211_crypto_key k = key(IEEE80211_CIPHER_TKIP, 0x03);
    k.wk_keyix = 8;
    EXPECT_EQ(1, kel_key_set(ap, &k, peer));
    ASSERT_EQ(1u, dev().keysets.size());
    EXPECT_EQ(0x40 + 24, dev().keysets[0].mic[0]);      // receive MIC key
    EXPECT_EQ(0x40 + 16, dev().keysets[0].tx_mic[0]);   // transmit MIC key

    kr()->flags |= KEL_NET80211_F_CAP8;
    dev().keysets.clear();
    EXPECT_EQ(1, kel_key_set(ap, &k, peer));
    ASSERT_EQ(2u, dev().keysets.size());
    // For slot 8 the transmit half is written first, without an address; the receive half follows
    // in slot 8 + 32 = 40 and carries the peer's address.
    EXPECT_EQ(8, dev().keysets[0].slot);
    EXPECT_TRUE(dev().keysets[0].mac.empty());
    EXPECT_EQ(0x40 + 16, dev().keysets[0].mic[0]);
    EXPECT_EQ(40, dev().keysets[1].slot);
    EXPECT_EQ(0x40 + 24, dev().keysets[1].mic[0]);
    EXPECT_FALSE(dev().keysets[1].mac.empty());

    // Back to the combined layout, where a TKIP key for one direction is refused outside the
    // default slots and nothing is written.
    kr()->flags &= ~KEL_NET80211_F_CAP8;
    ieee80211_crypto_key rx_only = key(IEEE80211_CIPHER_TKIP, 0x02);
    rx_only.wk_keyix = 8;
    dev().keysets.clear();
    EXPECT_EQ(0, kel_key_set(ap, &rx_only, peer));
    EXPECT_TRUE(dev().keysets.empty());
    rx_only.wk_keyix = 2;   // a default slot may take one direction
    EXPECT_EQ(1, kel_key_set(ap, &rx_only, peer));
    destroy_vap(ap);
}

// The call log is emptied after the vap is created, so the two marks must be the first and second
// calls the device sees, start before end.
TEST_F(Keys, UpdateBracketsMarkTheTransmitFlushWhenTheDeviceHasThem)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    dev().calls.clear();
    vap->iv_key_update_begin(vap);
    vap->iv_key_update_end(vap);
    EXPECT_EQ(0, dev().index_of("tx_flush_start_mark"));
    EXPECT_EQ(1, dev().index_of("tx_flush_end_mark"));
    destroy_vap(vap);
}

}  // namespace
}  // namespace adapter_test
