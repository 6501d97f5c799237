// The station model's security, connection and configuration set OIDs
// through the host's OID path, and the port manager's numbering behind
// them: mappings both ways, keys as the protocol layer ends up holding them,
// algorithm lists, exemptions, desired lists, connect and disconnect.
#include "ndis/btamp/amp_port.h"
#include "ndis/extap/ap_main.h"
#include "ndis/extsta/sta_scan.h"
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/extsta/sta_oids.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oid_station.h"
#include "ndis/port_oids.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace ndis_test {
namespace {

// These are the chip's own cipher numbers, used in table().ciphers. The OID lists count
// differently: there 4 means CCMP and 2 TKIP, so kTkip (4) placed in list_of would ask for CCMP.
constexpr uint32_t kWep = 0, kAes = 2, kTkip = 4, kWapi = 6;
// Through the host's OID path, bad contents answer kInvalidData and a wrong size kInvalidLength.
// kOverflow appears where a handler or port query is called directly with a short buffer.
// kNotAllowed stands for a port state or mode that forbids the request.
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;
constexpr NDIS_STATUS kInvalidLength = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;
constexpr NDIS_STATUS kNotAllowed = (NDIS_STATUS)0xC0000184;

// Filled by position in set_oid, so the order of the fields matters there.
struct Reply {
    NDIS_STATUS status;
    ULONG done;     // bytes read or written
    ULONG needed;
};

// Builds a DOT11 list: the object header (type 0x80, revision 1, little-endian size), the entry
// count at 4, the total at 8 and 32-bit entries from 12. list_of({4, 2}) is therefore 20 bytes
// long.
std::vector<uint8_t> list_of(const std::vector<uint32_t>& values, uint16_t header_size = 16)
{
    std::vector<uint8_t> b(12 + 4 * values.size(), 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = (uint8_t)header_size;
    b[3] = (uint8_t)(header_size >> 8);
    const uint32_t n = (uint32_t)values.size();
    std::memcpy(&b[4], &n, 4);
    // Both counts get the same number. A case that wants them to disagree overwrites one of them
    // afterwards.
    std::memcpy(&b[8], &n, 4);
    for (size_t i = 0; i < values.size(); i++)
        std::memcpy(&b[12 + 4 * i], &values[i], 4);
    return b;
}

// Fixture for the cases below: it brings up an adapter, takes its first port as the station port
// and gives helpers to send OIDs, build key records and read back what the vap holds.
class SecurityOids : public OidTest {
protected:
    // The radio learns the chip's ciphers at attach; the miniport asks the
    // chip again at each OID (cipher switches per case).
    void SetUp() override
    {
        MiniportTest::SetUp();
        // Must precede bring_up, because the radio reads the chip's ciphers while attaching. A
        // cipher absent here stays unknown to the radio even if a case adds it to the table later.
        table().ciphers = attach_ciphers();
        a_ = bring_up();
        port_ = a_->PortList[0];
        // From here on the table answers the checks made at each OID. Cases replace this set or
        // erase from it to take a cipher away after the attach.
        table().ciphers = {kWep, kTkip, kAes};
        // Drops the calls recorded during bring-up, so a case that looks at the list sees what its
        // own requests caused.
        mp().calls.clear();
    }
    // Virtual so that a derived fixture can attach with another set; WapiKeys adds kWapi this way.
    virtual std::set<uint32_t> attach_ciphers() const { return {kWep, 1, kAes, 3, kTkip}; }
    // The station's BSS node in the radio's table, as association leaves it:
    // key-mapping keys of it are taken.
    const uint8_t* joined_ap()
    {
        ieee80211_ibss_add_neighbor(vap(), vap()->iv_bss);
        // The pointer leads into the BSS node itself, so it is good as long as the vap keeps that
        // node.
        return vap()->iv_bss->ni_macaddr;
    }
    // Sends the bytes as a set request. The default length stands for the size of the vector; a
    // case passes its own length to claim fewer bytes than it built, such as 47 for a 48-byte SSID
    // list.
    Reply set_oid(ULONG oid, std::vector<uint8_t> bytes, ULONG length = 0xFFFFFFFF)
    {
        // The length is settled before the padding below, so a one-byte value is still sent as one
        // byte.
        if (length == 0xFFFFFFFF)
            length = (ULONG)bytes.size();
        // Gives the request at least four bytes of storage behind it, also when the case sends a
        // length of 0 or 1.
        if (bytes.size() < 4)
            bytes.resize(4);
        NDIS_OID_REQUEST r = set(oid, bytes.data(), length);
        const NDIS_STATUS s = host_->oid_request(adapter_, &r);
        // BytesRead and BytesNeeded are taken on failure too, since many cases check that a
        // refused request read nothing or asked for a certain size.
        return {s, r.DATA.SET_INFORMATION.BytesRead, r.DATA.SET_INFORMATION.BytesNeeded};
    }
    Reply query_oid(ULONG oid, std::vector<uint8_t>& bytes)
    {
        NDIS_OID_REQUEST r = query(oid, bytes.data(), (ULONG)bytes.size());
        const NDIS_STATUS s = host_->oid_request(adapter_, &r);
        return {s, r.DATA.QUERY_INFORMATION.BytesWritten, r.DATA.QUERY_INFORMATION.BytesNeeded};
    }
    ieee80211_vap* vap() { return port_->Vap; }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    // The first authentication mode the vap holds, or 0 if it reports none, so an expected mode of
    // 0 could not be told from an empty set.
    uint32_t first_mode()
    {
        uint32_t modes[9];
        return wlan_get_authmodes(vap(), modes, 9) > 0 ? modes[0] : 0;
    }
    // Parameter 3 yields the key management bits as a mask, for example 0x22 when two kinds are
    // enabled together.
    uint32_t akm() { return (uint32_t)wlan_get_rsn_cipher_param(vap(), 3); }
    // What the operating system sets before ciphers and keys of an RSN network.
    void rsna_psk_ccmp()
    {
        // Algorithm 7 leaves the vap in mode 6 with key management 2, and cipher 4 is CCMP. A
        // failed ASSERT returns from this helper alone; the calling case goes on.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({7})).status);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({4})).status);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({4})).status);
    }

    // A default key record with the key bytes given.
    static std::vector<uint8_t> default_key(uint32_t index, uint32_t algorithm, const std::vector<uint8_t>& key,
                                            bool del = false, const uint8_t* mac = nullptr)
    {
        // The key starts at 22, after the header, index (4), algorithm (8), address (12), delete
        // flag (18), static flag (19) and 16-bit key length (20). A 5-byte WEP key thus makes a
        // record of 27 bytes.
        std::vector<uint8_t> b(22 + key.size(), 0);
        b[0] = 0x80, b[1] = 1, b[2] = 24;
        std::memcpy(&b[4], &index, 4);
        std::memcpy(&b[8], &algorithm, 4);
        // Without an address the field stays all zero, which marks a key of the network and not of
        // one station.
        if (mac)
            std::memcpy(&b[12], mac, 6);
        b[18] = del;
        // The static flag is on by default; a case that wants a key that is not static clears byte
        // 19 itself.
        b[19] = 1;
        const uint16_t len = (uint16_t)key.size();
        std::memcpy(&b[20], &len, 2);
        std::copy(key.begin(), key.end(), b.begin() + 22);
        // A key of 0 or 1 byte would leave the record under the 24 bytes its header states, so it
        // is padded. The key length field keeps the real size.
        if (b.size() < 24)
            b.resize(24);
        return b;
    }
    // CCMP (or BIP) material: the counter, the key length, the key.
    static std::vector<uint8_t> ccmp(const std::vector<uint8_t>& pn, uint32_t key_length = 16)
    {
        // Eight bytes of counter, the key length at 8 and the key from 12. The body holds 16 key
        // bytes whatever key_length says, so ccmp(pn, 17) claims one byte more than is there.
        std::vector<uint8_t> m(12 + 16, 0);
        std::copy(pn.begin(), pn.end(), m.begin());
        std::memcpy(&m[8], &key_length, 4);
        // The bytes run from 0xA0 to 0xAF, so a key stored from the wrong offset shows at its
        // first or last byte.
        for (int i = 0; i < 16; i++)
            m[12 + i] = (uint8_t)(0xA0 + i);
        return m;
    }
    // TKIP material: counter, key length 16, MIC key length, key and MIC keys.
    static std::vector<uint8_t> tkip(uint32_t mic_length = 16)
    {
        // A 16-byte head, then 16 key bytes and 16 bytes of MIC keys. The body does not shrink
        // with mic_length, so tkip(8) states 8 while 16 are present.
        std::vector<uint8_t> m(16 + 32, 0);
        const uint32_t tk = 16;
        std::memcpy(&m[8], &tk, 4);
        std::memcpy(&m[12], &mic_length, 4);
        // Each byte holds its own offset within the key part, which lets a case see where each
        // half of the MIC keys ends up.
        for (int i = 0; i < 32; i++)
            m[16 + i] = (uint8_t)i;
        return m;
    }
    // The key-mapping OID's byte array around the entries.
    static std::vector<uint8_t> byte_array(const std::vector<uint8_t>& entries)
    {
        // Unlike list_of, the two counts here are in bytes and not in entries: one 25-byte entry
        // gives 25 at offsets 4 and 8 and a total of 37 bytes.
        std::vector<uint8_t> b(12, 0);
        b[0] = 0x80, b[1] = 1, b[2] = 16;
        const uint32_t n = (uint32_t)entries.size();
        std::memcpy(&b[4], &n, 4);
        std::memcpy(&b[8], &n, 4);
        b.insert(b.end(), entries.begin(), entries.end());
        // Pads to the 16 bytes the header states when the entries come to less than 4 bytes. The
        // counts still give the real length.
        if (b.size() < 16)
            b.resize(16);
        return b;
    }
    // One entry is a 20-byte head followed by the key: peer at 0, algorithm at 8, direction at 12,
    // delete flag at 16, static flag at 17, key length at 18. Direction 3 covers both ways and 1
    // is inbound.
    static std::vector<uint8_t> mapping_entry(const uint8_t* peer, uint32_t algorithm, const std::vector<uint8_t>& key,
                                              uint32_t direction = 3, bool del = false)
    {
        std::vector<uint8_t> e(20 + key.size(), 0);
        std::memcpy(&e[0], peer, 6);
        std::memcpy(&e[8], &algorithm, 4);
        std::memcpy(&e[12], &direction, 4);
        e[16] = del;
        e[17] = 1;
        const uint16_t len = (uint16_t)key.size();
        std::memcpy(&e[18], &len, 2);
        std::copy(key.begin(), key.end(), e.begin() + 20);
        return e;
    }
};

/* ---- numbering ---------------------------------------------------------------------------------- */

TEST_F(SecurityOids, CiphersMapBothWaysAndUnknownValuesAreRefused)
{
    // One mapping each way. Three rows share cipher 0 (WEP), so the way back needs the key length:
    // 5 gives 1 (WEP-40), 13 gives 5 (WEP-104), and 0 gives 257, plain WEP.
    struct Row {
        ULONG dot11;
        ULONG cipher;
        ULONG key_length;   // for the way back
        ULONG back;
    };
    const Row rows[] = {{0, 7, 0, 0},     {1, 0, 5, 1},       {2, 1, 0, 2},          {4, 3, 0, 4},
                        {5, 0, 13, 5},    {6, 6, 0, 6},       {257, 0, 0, 257},      {0x80000003, 4, 0, 0x80000003}};
    for (const Row& r : rows) {
        // A start value that is no expected answer, so a call that succeeds without writing the
        // cipher is noticed.
        ULONG cipher = 99;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, PortDot11ToCipher(r.dot11, &cipher)) << r.dot11;
        EXPECT_EQ(r.cipher, cipher) << r.dot11;
        EXPECT_EQ(r.back, PortCipherToDot11(r.cipher, r.key_length)) << r.dot11;
    }
    ULONG cipher = 0;
    // 0x80000001 and 0x80000002 are refused by this mapping, yet the key-mapping OID takes them as
    // key algorithms, as the vendor key case below shows.
    for (ULONG bad : {3u, 7u, 0x80000001u, 0x80000002u, 0x12345u})
        EXPECT_EQ(kInvalidData, PortDot11ToCipher(bad, &cipher)) << bad;
    EXPECT_EQ(0u, PortCipherToDot11(2, 0)) << "AES-OCB has no NDIS value";
    // A WEP length that is neither 5 nor 13 comes back as 257, the value without a size.
    EXPECT_EQ(257u, PortCipherToDot11(0, 7));
}

// One row of the authentication table: what is set, the conditions it is set under and the
// outcome. The last three fields are not looked at when the status is a failure.
struct AuthCase {
    ULONG algorithm;
    std::set<uint32_t> ciphers;
    // adhoc makes the desired BSS type independent during the set; ft gives the radio its mobility
    // domain, without which 0x80000007 and 0x80000008 are refused.
    bool adhoc, ft;
    NDIS_STATUS status;
    uint32_t mode, akm;     // what the vap holds after a success
    ULONG queried;          // the algorithm query's answer then
};

class AuthAlgorithm : public SecurityOids, public ::testing::WithParamInterface<AuthCase> {};

// Sets one algorithm under the row's conditions, then checks the vap's mode and key management and
// what the port's query reports.
TEST_P(AuthAlgorithm, MapsToTheModeAndKeyManagementOrIsRefused)
{
    const AuthCase& c = GetParam();
    // Pinned to 6.20 because 6.30 with PMF adds key management bits: algorithm 7 would then give
    // 0x22 where the table expects 2.
    host_->set_ndis_version(kNdis620);
    table().ciphers = c.ciphers;
    radio()->ic_mobility_domain = c.ft;
    StaOf(port_)->Config.DesiredBssType = c.adhoc ? STA_BSS_TYPE_INDEPENDENT : STA_BSS_TYPE_INFRASTRUCTURE;
    const Reply r = set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({c.algorithm}));
    // Put back before the checks, so that the independent type is in force for the set alone.
    StaOf(port_)->Config.DesiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
    EXPECT_EQ(c.status, r.status);
    // 16 is the 12-byte list header and one 4-byte entry.
    EXPECT_EQ(c.status == NDIS_STATUS_SUCCESS ? 16u : 0u, r.done) << "a refused list reads nothing";
    if (c.status != NDIS_STATUS_SUCCESS)
        return;
    EXPECT_EQ(c.mode, first_mode());
    EXPECT_EQ(c.akm, akm());
    std::vector<uint8_t> q(16, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortQueryAuthAlgorithm(port_, (DOT11_LIST_HEADER*)q.data(), 16));
    // Offset 12 is the first entry. The answer need not be the value that was set: the WAPI row
    // sets 0x80000002 and reads back 1.
    EXPECT_EQ(c.queried, Dot11U32(q.data(), 12));
}

// kNoWep shows that algorithm 2 needs WEP on the chip. The single-cipher sets show that algorithm
// 7 in an ad hoc network is refused with TKIP alone and taken with AES alone.
const std::set<uint32_t> kAll = {kWep, kTkip, kAes}, kTkipOnly = {kTkip}, kAesOnly = {kAes}, kNoWep = {kTkip, kAes};
// Each row reads algorithm, chip ciphers, ad hoc, fast transition, status, mode, key management
// and queried algorithm; a status of 0 is success. Algorithms 2 and 3 are refused in an ad hoc
// network even with the three usual ciphers present.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthAlgorithm,
    ::testing::Values(AuthCase{1, kAll, false, false, 0, 1, 0, 1}, AuthCase{2, kAll, false, false, 0, 2, 0, 2},
                      AuthCase{2, kNoWep, false, false, kInvalidData, 0, 0, 0}, AuthCase{2, kAll, true, false, kInvalidData, 0, 0, 0},
                      AuthCase{3, kAll, false, false, 0, 5, 1, 3}, AuthCase{4, kAll, false, false, 0, 5, 2, 4},
                      AuthCase{3, kAll, true, false, kInvalidData, 0, 0, 0}, AuthCase{5, kAll, false, false, kInvalidData, 0, 0, 0},
                      AuthCase{6, kAll, false, false, 0, 6, 1, 6}, AuthCase{7, kAll, false, false, 0, 6, 2, 7},
                      AuthCase{7, kTkipOnly, true, false, kInvalidData, 0, 0, 0}, AuthCase{7, kAesOnly, true, false, 0, 6, 2, 7},
                      AuthCase{0x80000001, kAll, false, false, 0, 7, 0x80, 0x80000001},
                      AuthCase{0x80000002, kAll, false, false, kInvalidData, 0, 0, 0},
                      AuthCase{0x80000002, {kWapi}, false, false, 0, 8, 2, 1},
                      AuthCase{0x80000007, kAll, false, false, kInvalidData, 0, 0, 0},
                      AuthCase{0x80000008, kAll, false, false, kInvalidData, 0, 0, 0},
                      AuthCase{0x80000007, kAll, false, true, 0, 6, 4, 0x80000007},
                      AuthCase{0x80000008, kAll, false, true, 0, 6, 8, 0x80000008},
                      AuthCase{0x77, kAll, false, false, kInvalidData, 0, 0, 0}));

// With PMF the mask gains a second bit: algorithm 7 gives 0x02 and 0x20, algorithm 6 gives 0x01
// and 0x10.
TEST_F(SecurityOids, OnNdis630WithPmfTheSha256KeyManagementIsAdded)
{
    host_->set_ndis_version(kNdis630);
    // The capability entry for PMF. It is read again at each set, as its clearing below shows
    // without a new attach.
    table().caps[38] = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({7})).status);
    EXPECT_EQ(0x22u, akm());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({6})).status);
    EXPECT_EQ(0x11u, akm());
    table().caps[38] = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({7})).status);
    // The mask went from 0x22 through 0x11 to 0x2, so each set replaces the key management of the
    // one before instead of adding to it.
    EXPECT_EQ(0x2u, akm()) << "without PMF support";
}

TEST_F(SecurityOids, AlgorithmListsCheckTheirCountsAndHeaders)
{
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({6})).status);
    // Both algorithms are taken when sent alone; it is the second entry that makes the list too
    // long.
    EXPECT_EQ(kInvalidLength, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({1, 7})).status);
    Reply r = set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({4, 4, 4, 4, 4, 4, 4}));
    EXPECT_EQ(kInvalidLength, r.status) << "seven multicast ciphers";
    EXPECT_EQ(0u, r.done);
    r = set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({4, 2}));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, r.status);
    // The 12-byte header and two entries of 4 bytes.
    EXPECT_EQ(20u, r.done);
    // One unknown cipher (3) fails the whole list, although the 4 in front of it is good.
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({4, 3})).status);
    r = set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({4}), 12);
    EXPECT_EQ(kInvalidLength, r.status);
    EXPECT_EQ(16u, r.needed) << "the permission gate answers a short list first";
    std::vector<uint8_t> one = list_of({4});
    ULONG read = 0, needed = 0;
    // Called directly, the handler shows its raw answer: kOverflow and 20 bytes. The same 12 bytes
    // through the OID path gave kInvalidLength and 16.
    EXPECT_EQ(kOverflow, MpSetUnicastCipher(port_, one.data(), 12, &read, &needed));
    EXPECT_EQ(20u, needed) << "the handler's own figure";
    r = set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({4, 2}), 16);
    EXPECT_EQ(kInvalidLength, r.status) << "two entries in 16 bytes: a set has nothing to overflow";
    EXPECT_EQ(20u, r.needed);
    std::vector<uint8_t> bad = list_of({4});
    // Only the object type changes, from 0x80 to 0x81; the counts and the entry stay valid.
    bad[0] = 0x81;
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, bad).status);
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({}, 16), 16).status)
        << "no entry";
    std::vector<uint8_t> wrap = list_of({4});
    const uint32_t huge = 0x40000000;   // 12 + 4n wraps to 12 in 32 bits
    std::memcpy(&wrap[4], &huge, 4);
    // A wrapped size of 12 would fit into the 16 bytes sent, and the list would pass as complete.
    r = set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, wrap);
    EXPECT_EQ(kInvalidLength, r.status) << "the size rule does not wrap";
    // With the radio off, a list that is otherwise good is answered with the adapter's own status.
    // Just this one bit is set and later cleared, so the other flags stay as they were.
    InterlockedOr(&adapter_of(adapter_)->Flags, (LONG)(MP_ADAPTER_RADIO_OFF));
    EXPECT_EQ((NDIS_STATUS)0xC0232002, set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({4})).status);
    InterlockedAnd(&adapter_of(adapter_)->Flags, ~(LONG)(MP_ADAPTER_RADIO_OFF));
}

TEST_F(SecurityOids, MulticastWep104IsQueriedAsWepAndUnicastCipherNeeds20)
{
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({1})).status);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({5})).status);
    // Parameter 1 is the multicast key length: cipher 5 stored 13, which is what tells WEP-104
    // from WEP-40 once both have become cipher 0.
    EXPECT_EQ(13u, (uint32_t)wlan_get_rsn_cipher_param(vap(), 1)) << "the WEP key length kept";
    std::vector<uint8_t> q(16, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortQueryMulticastCiphers(port_, (DOT11_LIST_HEADER*)q.data(), 16));
    EXPECT_EQ(1u, Dot11U32(q.data(), 4));
    // The multicast query does not use the stored length and answers 257, although 5 was set.
    EXPECT_EQ(257u, Dot11U32(q.data(), 12));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({5})).status);
    // The unicast answer, in contrast, comes from the stored multicast length: 13 turns plain WEP
    // into 5.
    EXPECT_EQ(5u, PortGetCipherAlgorithm(port_)) << "WEP by the multicast key length";
}

/* ---- keys ------------------------------------------------------------------------------------------- */

TEST_F(SecurityOids, DefaultWepKeysTakeTheirLengthAndLeaveTheDefaultIndex)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({1})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({1})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({1})).status);
    // A default index other than 0, so that a key installed at 0 which moved the default would be
    // seen.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, wlan_set_default_keyid(vap(), 2));
    const std::vector<uint8_t> k13(13, 0x11), k5 = {1, 2, 3, 4, 5};
    // 13 bytes is a good WEP length, but algorithm 1 is WEP-40 and takes exactly 5.
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(0, 1, k13)).status);
    const Reply r = set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(0, 1, k5));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, r.status);
    // The 22 bytes before the key and its 5 bytes.
    EXPECT_EQ(27u, r.done);
    const ieee80211_crypto_key& k = vap()->iv_nw_keys[0];
    ASSERT_TRUE(k.wk_cipher);
    EXPECT_EQ((uint32_t)IEEE80211_CIPHER_WEP, k.wk_cipher->ic_cipher);
    EXPECT_EQ(5, k.wk_keylen);
    EXPECT_EQ(0, std::memcmp(k.wk_key, k5.data(), 5));
    EXPECT_EQ(2u, wlan_get_default_keyid(vap())) << "a WEP-40 key at index 0 keeps the default index";
    // Takes WEP from the chip after the attach. The key that follows has the right 13 bytes for
    // algorithm 5, so the missing cipher is the one reason left to refuse it.
    table().ciphers.erase(kWep);
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, 5, k13)).status) << "no WEP";
}

TEST_F(SecurityOids, ACcmpDefaultKeyCarriesItsCounterAndBecomesTheDefaultAtIndexZero)
{
    rsna_psk_ccmp();
    // Starts the default index at 3 so that the move to 0 can be seen; a CCMP key at index 0 moves
    // it, unlike the WEP-40 key above.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, wlan_set_default_keyid(vap(), 3));
    // Six different bytes, so that a reversed or shifted read of the counter gives another number.
    const std::vector<uint8_t> pn = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(0, 4, ccmp(pn))).status);
    const ieee80211_crypto_key& k = vap()->iv_nw_keys[0];
    ASSERT_TRUE(k.wk_cipher);
    EXPECT_EQ((uint32_t)IEEE80211_CIPHER_AES_CCM, k.wk_cipher->ic_cipher);
    EXPECT_EQ(16, k.wk_keylen);
    EXPECT_EQ(0xA0, k.wk_key[0]);
    EXPECT_EQ(0xAF, k.wk_key[15]);
    EXPECT_EQ(0x060504030201ull, k.wk_keyrsc[0]) << "the IV48 counter read little-endian";
    EXPECT_TRUE(k.wk_flags & IEEE80211_KEY_PERSISTENT) << "the static flag";
    EXPECT_EQ(0u, wlan_get_default_keyid(vap()));
    std::vector<uint8_t> passing = default_key(2, 4, ccmp(pn));
    // Byte 19 is the static flag; without it the key is stored but not marked persistent.
    passing[19] = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, passing).status);
    EXPECT_FALSE(vap()->iv_nw_keys[2].wk_flags & IEEE80211_KEY_PERSISTENT) << "a key that is not static";

    // The material's own length must make up the record's key length.
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, 4, ccmp(pn, 17))).status);
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, 4, ccmp(pn, 8))).status)
        << "a key shorter than the record says";
    // In 32 bits the 12-byte head plus 0xFFFFFFF8 wraps to 4. The length must be compared in a way
    // that does not take this for a small record.
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, 4, ccmp(pn, 0xFFFFFFF8))).status);
    // Three bytes are less than the 12-byte head, so there is not even a key length to read.
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, 4, {1, 2, 3})).status);
    // A record whose key runs past the buffer asks for the whole.
    std::vector<uint8_t> longer = default_key(1, 4, ccmp(pn));
    // The record is 22 + 28 = 50 bytes. Sent as 49, it is refused as too short and the answer asks
    // for 50.
    Reply r = set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, longer, (ULONG)longer.size() - 1);
    EXPECT_EQ(kInvalidLength, r.status);
    EXPECT_EQ(0u, r.done);
    EXPECT_EQ(longer.size(), r.needed);
}

TEST_F(SecurityOids, TkipKeysNeedA16ByteMicKeyAndBipPassesTheIndexCheck)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({7})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({2})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({2})).status);
    // The material says 8 bytes of MIC key, which is refused although 16 are really there.
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, 2, tkip(8))).status);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, 2, tkip())).status);
    const ieee80211_crypto_key& k = vap()->iv_nw_keys[1];
    ASSERT_TRUE(k.wk_cipher);
    EXPECT_EQ((uint32_t)IEEE80211_CIPHER_TKIP, k.wk_cipher->ic_cipher);
    EXPECT_EQ(16, k.wk_keylen);
    EXPECT_EQ(0, k.wk_key[0]);
    // The halves change places on the way in: material bytes 24 to 31 land at wk_key[16] and bytes
    // 16 to 23 at wk_key[24]. Without the swap both ends would use the same MIC key for their own
    // transmit direction.
    EXPECT_EQ(24, k.wk_key[16]) << "the station's transmit MIC key is the second half";
    EXPECT_EQ(16, k.wk_key[24]) << "its receive MIC key the first";

    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(4, 4, ccmp({}))).status)
        << "index 4 of four default keys";
    // Indexes 4 and 5 lie past the four default keys but belong to BIP. Whether the protocol layer
    // then takes the key is left open; the port's index check must not refuse it.
    for (uint32_t index : {4u, 5u}) {
        const NDIS_STATUS s = set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(index, 6, ccmp({}))).status;
        EXPECT_NE(kInvalidData, s) << "BIP at " << index;
    }
}

// Every key size the ciphers take, and one byte either side refused before
// the protocol layer sees the key.
TEST_F(SecurityOids, KeySizesAreTakenExactlyAndOneEitherSideRefused)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({7})).status);
    // Lists a multicast cipher for each kind of default key in the rows, so that a refusal there
    // comes from the size.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({4, 2, 1, 5})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({4})).status);
    // Unlike tkip(), the body really has the MIC length it states. The 15 and 17 byte rows are
    // thus consistent and fail for the size alone.
    const auto tkip_mic = [](uint32_t mic) {
        std::vector<uint8_t> m(16 + 16 + mic, 0);
        const uint32_t tk = 16;
        std::memcpy(&m[8], &tk, 4);
        std::memcpy(&m[12], &mic, 4);
        return m;
    };
    // Each accepted size stands between its two neighbours. Algorithm 257 takes both 5 and 13. The
    // CCMP rows change the stated length only, with 16 key bytes in each.
    struct Row {
        uint32_t algorithm;
        std::vector<uint8_t> key;
        NDIS_STATUS status;
    } const rows[] = {
        {1, std::vector<uint8_t>(4, 1), kInvalidData},  {1, std::vector<uint8_t>(5, 1), NDIS_STATUS_SUCCESS},
        {1, std::vector<uint8_t>(6, 1), kInvalidData},  {5, std::vector<uint8_t>(12, 1), kInvalidData},
        {5, std::vector<uint8_t>(13, 1), NDIS_STATUS_SUCCESS}, {5, std::vector<uint8_t>(14, 1), kInvalidData},
        {257, std::vector<uint8_t>(4, 1), kInvalidData}, {257, std::vector<uint8_t>(5, 1), NDIS_STATUS_SUCCESS},
        {257, std::vector<uint8_t>(6, 1), kInvalidData}, {257, std::vector<uint8_t>(12, 1), kInvalidData},
        {257, std::vector<uint8_t>(13, 1), NDIS_STATUS_SUCCESS}, {257, std::vector<uint8_t>(14, 1), kInvalidData},
        {2, tkip_mic(15), kInvalidData},                {2, tkip_mic(16), NDIS_STATUS_SUCCESS},
        {2, tkip_mic(17), kInvalidData},                {4, ccmp({}, 15), kInvalidData},
        {4, ccmp({}, 16), NDIS_STATUS_SUCCESS},          {4, ccmp({}, 17), kInvalidData},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.status, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, r.algorithm, r.key)).status)
            << r.algorithm << " of " << r.key.size() << " bytes";

    // Key-mapping WEP keys take their length unless they delete (a taken key
    // is the protocol layer's to install or refuse).
    const uint8_t* ap = joined_ap();
    // taken means that the port's own checks let the entry through. A delete passes with a wrong
    // length, since no key is going to be installed.
    struct MappingRow {
        uint32_t algorithm;
        size_t length;
        bool del;
        bool taken;
    } const mapping[] = {
        {1, 4, false, false}, {1, 5, false, true}, {1, 6, false, false}, {1, 4, true, true},
        {5, 12, false, false}, {5, 13, false, true}, {5, 14, false, false}, {5, 12, true, true},
    };
    // Taken entries are compared with EXPECT_NE because the protocol layer may still answer with a
    // status of its own, one other than kInvalidData.
    for (const MappingRow& m : mapping) {
        const std::vector<uint8_t> e = mapping_entry(ap, m.algorithm, std::vector<uint8_t>(m.length, 7), 3, m.del);
        const NDIS_STATUS got = set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(e)).status;
        if (m.taken)
            EXPECT_NE(kInvalidData, got) << m.algorithm << " of " << m.length << (m.del ? " deleting" : "");
        else
            EXPECT_EQ(kInvalidData, got) << m.algorithm << " of " << m.length;
    }
    table().ciphers.erase(kWep);
    // The same entries once the chip has lost WEP. Now the deletes are refused too, so the cipher
    // check does not depend on the delete flag.
    for (const MappingRow& m : mapping) {
        const std::vector<uint8_t> e = mapping_entry(ap, m.algorithm, std::vector<uint8_t>(m.length, 7), 3, m.del);
        EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(e)).status)
            << "no WEP: " << m.algorithm << " of " << m.length;
    }
}

TEST_F(SecurityOids, KeysAreRefusedInSafeMode)
{
    // Either switch alone must stop both key OIDs.
    for (const uint32_t param : {18u, 19u}) {   // safe mode, HT safe mode
        wlan_vap_param_set(vap(), param, 1);
        EXPECT_EQ(kNotAllowed, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(0, 4, ccmp({}))).status) << param;
        const uint8_t peer[6] = {2, 0, 0, 0, 0, 9};
        EXPECT_EQ(kNotAllowed,
                  set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(mapping_entry(peer, 1, {1, 2, 3, 4, 5}))).status)
            << param;
        // Cleared before the next turn, so that parameter 19 is tried without 18 still being on.
        wlan_vap_param_set(vap(), param, 0);
    }
}

// An ad hoc station's default key naming a station (any byte of the address
// set) leaves the default index; one of the network makes index 0 the default.
TEST_F(SecurityOids, AnAdHocPerStationDefaultKeyLeavesTheDefaultIndex)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({1})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({5})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({5})).status);
    // Set after the algorithms are in place, so that it bears on the keys alone.
    StaOf(port_)->Config.DesiredBssType = STA_BSS_TYPE_INDEPENDENT;
    // The address is nonzero in its last byte, then in its first, then nowhere. A check that
    // looked at one end only would fail one of the first two rows.
    const struct {
        uint8_t mac[6];
        uint32_t index;   // the default index after the key
    } rows[] = {{{0, 0, 0, 0, 0, 1}, 3}, {{1, 0, 0, 0, 0, 0}, 3}, {{0, 0, 0, 0, 0, 0}, 0}};
    for (const auto& r : rows) {
        // Set to 3 again in each turn, because the last row moves the default to 0.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, wlan_set_default_keyid(vap(), 3));
        EXPECT_EQ(NDIS_STATUS_SUCCESS,
                  set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(0, 5, std::vector<uint8_t>(13, 0x21), false, r.mac))
                      .status);
        EXPECT_EQ(r.index, wlan_get_default_keyid(vap())) << (int)r.mac[0] << ".." << (int)r.mac[5];
    }
    // The station goes back to infrastructure, the type it started with.
    StaOf(port_)->Config.DesiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
}

TEST_F(SecurityOids, KeyMappingEntriesAreWalkedWithinTheBytesGiven)
{
    const uint8_t peer[6] = {2, 0, 0, 0, 0, 9};
    // A delete entry succeeds although joined_ap was not called, so the case can test the walk
    // through the bytes alone: 20 bytes of head and 5 of key.
    const std::vector<uint8_t> one = mapping_entry(peer, 1, {1, 2, 3, 4, 5}, 3, true);   // 25 bytes
    ASSERT_EQ(25u, one.size());
    Reply r = set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(one));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, r.status);
    // All bytes count as read: the 12-byte header and the 25-byte entry.
    EXPECT_EQ(37u, r.done);

    // The entry still states a 5-byte key, but 4 bytes are left for it; the walk must not read
    // past the count.
    std::vector<uint8_t> short_one(one.begin(), one.begin() + 24);
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(short_one)).status);

    // 45 bytes: the entry and 20 more, read as a second entry (key length 0,
    // algorithm WEP-104, not deleting: refused).
    std::vector<uint8_t> two = one;
    std::vector<uint8_t> spare(20, 0);
    // Offset 8 is the algorithm. The 20 bytes make a complete head with an empty key, which
    // WEP-104 does not take.
    spare[8] = 5;
    two.insert(two.end(), spare.begin(), spare.end());
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(two)).status);
    // With the delete flag set, the empty key is no longer measured, and the walk reaches the end
    // of the bytes exactly.
    spare[16] = 1;   // deleting: taken
    two.assign(one.begin(), one.end());
    two.insert(two.end(), spare.begin(), spare.end());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(two)).status);

    // 19 bytes are one less than an entry's head. The remainder makes the request fail; it is not
    // ignored as padding.
    std::vector<uint8_t> trailing = one;
    trailing.insert(trailing.end(), 19, 0);
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(trailing)).status);
    EXPECT_EQ(kInvalidData,
              set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(mapping_entry(peer, 6, ccmp({})))).status)
        << "no BIP key-mapping key";

    r = set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(one), 12);
    EXPECT_EQ(kInvalidLength, r.status);
    EXPECT_EQ(16u, r.needed);
    std::vector<uint8_t> claims = byte_array(one);
    // Wrapped to 32 bits the size would be 4, and the 37 bytes sent would seem enough.
    const uint32_t huge = 0xFFFFFFF8;   // 12 + n wraps in 32 bits
    std::memcpy(&claims[4], &huge, 4);
    r = set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, claims);
    EXPECT_EQ(kInvalidLength, r.status);
    // The true size, 0x100000004, does not fit the field, so the largest value is reported instead
    // of a wrapped one.
    EXPECT_EQ(0xFFFFFFFFu, r.needed);
}

TEST_F(SecurityOids, AKeyMappingKeyTheProtocolLayerRefusesFailsTheRequest)
{
    // A station takes key-mapping keys of its access point only (and not
    // before it is associated).
    ASSERT_NE(nullptr, vap()->iv_bss);
    const uint8_t* ap = vap()->iv_bss->ni_macaddr;
    const uint8_t other[6] = {2, 0, 0, 0, 0, 0xA};
    // A well-formed CCMP entry for the access point's own address, so a refusal cannot come from
    // the record or the peer.
    const std::vector<uint8_t> good = mapping_entry(ap, 4, ccmp({}));
    // Each record passes the port's checks; the protocol layer refuses the
    // key (0xC000000D).
    const NDIS_STATUS refused = (NDIS_STATUS)0xC000000D;
    EXPECT_EQ(refused, set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(good)).status)
        << "a CCMP key on an open network";

    rsna_psk_ccmp();
    // Same peer and key as the good entry, with the direction cut to inbound; the protocol layer
    // wants one key for both ways.
    const std::vector<uint8_t> one_way = mapping_entry(ap, 4, ccmp({}), /*inbound*/ 1);
    const std::vector<uint8_t> stranger = mapping_entry(other, 4, ccmp({}));
    // Deletes carry no key here: the length is 0 and the entry is just its 20-byte head.
    const std::vector<uint8_t> remove = mapping_entry(ap, 4, {}, 3, true);
    const auto joined = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The last two cases pair a refused key with a delete that succeeds alone. Whichever comes
    // first, the request fails, so a later success must not cover an earlier refusal.
    struct Case {
        const char* what;
        std::vector<uint8_t> entries;
        NDIS_STATUS status;
    } const cases[] = {
        {"a delete alone", remove, NDIS_STATUS_SUCCESS},
        {"a key one way only", one_way, refused},
        {"a key of another station", stranger, refused},
        {"the refused key first", joined(stranger, remove), refused},
        {"the refused key last", joined(remove, one_way), refused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(c.entries)).status) << c.what;
}

TEST_F(SecurityOids, AKeyWithACounterStartsTransmittingAtOne)
{
    // A receiver's replay counter starts at 0 and takes only frames numbered
    // above it: a key whose material carried a counter must not send frame 0.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({7})).status);
    // The mixed list lets keys of three ciphers be installed side by side in one setup.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({4, 2, 1, 5})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({4})).status);
    const uint8_t* ap = joined_ap();
    // tsc is the transmit counter expected after the install. The 0x10 in the CCMP row is the
    // counter of the material, which goes to the receive side; sending still starts at 1.
    struct Case {
        const char* what;
        uint32_t index;
        uint32_t algorithm;
        std::vector<uint8_t> material;
        uint64_t tsc;
    } const cases[] = {
        {"CCMP", 1, 4, ccmp({0x10, 0, 0, 0, 0, 0}), 1},
        {"TKIP", 2, 2, tkip(), 1},
        {"WEP-104 carries no counter", 3, 5, std::vector<uint8_t>(13, 0x5A), 0},
    };
    // Each key has its own index, so no case reads a counter that an earlier one left.
    for (const Case& c : cases) {
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(c.index, c.algorithm, c.material)).status)
            << c.what;
        EXPECT_EQ(c.tsc, vap()->iv_nw_keys[c.index].wk_keytsc) << c.what;
    }
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(mapping_entry(ap, 4, ccmp({})))).status);
    // The key-mapping key sits in the BSS node and not among the vap's default keys, and its
    // counter starts at 1 by the same rule.
    EXPECT_EQ(1u, vap()->iv_bss->ni_ucastkey.wk_keytsc) << "a key-mapping key";
}

TEST_F(SecurityOids, VendorKeysProtectManagementFramesAndFollowFastTransition)
{
    // The mobility domain is switched on before the fast transition state is set up, and both are
    // undone at the end of the case.
    radio()->ic_mobility_domain = 1;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaInitFt(port_));
    rsna_psk_ccmp();
    // Replaces the CCMP-only list from rsna_psk_ccmp, so that TKIP is allowed beside it.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({4, 2})).status);
    const uint8_t* ap = joined_ap();
    // Vendor and plain keys alternate. Protection must therefore go off again with each plain key,
    // not merely come on with the vendor ones.
    struct Case {
        const char* what;
        uint32_t algorithm;
        bool protects;      // the key also seals the peer's management frames, CCX protection on
        UCHAR ft_flag;      // a CCMP or TKIP pairwise key for the fast transition
    } const cases[] = {
        {"vendor CCMP", 0x80000001, true, 1},
        {"plain CCMP", 4, false, 1},
        {"vendor TKIP", 0x80000002, true, 1},
        {"plain TKIP", 2, false, 1},
    };
    for (const Case& c : cases) {
        // Chooses both the unicast cipher and the form of the material: the vendor values use the
        // same layouts as plain TKIP and CCMP.
        const bool tkip_key = c.algorithm == 2 || c.algorithm == 0x80000002;
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({tkip_key ? 2u : 4u})).status);
        // Cleared in each turn, so the 1 expected below comes from this key and not from the one
        // before.
        StaFtSetPairwiseKeyFlag(port_, 0);
        const Reply r = set_oid(OID_DOT11_CIPHER_KEY_MAPPING_KEY,
                                byte_array(mapping_entry(ap, c.algorithm, tkip_key ? tkip() : ccmp({}))));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, r.status) << c.what;
        const ieee80211_crypto_key& k = vap()->iv_bss->ni_ucastkey;
        // The mark is on the key itself, while the check after it looks at the station's CCX
        // switch; the two have to agree.
        EXPECT_EQ(c.protects, (k.wk_flags & IEEE80211_KEY_MAPPING) != 0) << c.what;
        ASSERT_NE(nullptr, StaCcxOf(port_));
        EXPECT_EQ(c.protects, StaCcxIsMfpEnabled(port_) != 0) << c.what;
        EXPECT_EQ(c.ft_flag, StaFtGetPairwiseKeyFlag(port_)) << c.what;
    }
    StaFreeFt(port_);
    radio()->ic_mobility_domain = 0;
}

// Attaches the radio with WAPI known. Adding kWapi to the table later would not be enough, as the
// radio learns its ciphers at attach.
class WapiKeys : public SecurityOids {
protected:
    std::set<uint32_t> attach_ciphers() const override { return {kWep, 1, kAes, 3, kTkip, kWapi}; }
};

TEST_F(WapiKeys, APairwiseKeyKeepsTheKeyIdTheCompanionGave)
{
    // The peer numbers its unicast key by the id of the last rekey; frames
    // sealed under another id do not open at the peer.
    table().ciphers = {kWep, kTkip, kAes, kWapi};
    UCHAR* g3 = MpGetRegistryGroup(adapter_of(adapter_), 3);
    ASSERT_NE(nullptr, g3);
    // Byte 85 of registry group 3 switches the WAPI OIDs on; while it is 0 they are answered as
    // not supported. It is cleared again at the end.
    g3[85] = 1;
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({0x80000002})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({0x80000003})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({0x80000003})).status);
    const uint8_t* ap = joined_ap();
    // The id goes up, down and up again, so neither a fixed id nor a simple toggle from the start
    // value would pass unnoticed in both checks.
    for (uint8_t index : {1, 0, 1}) {
        // The WAPI record has a fixed size of 557 bytes. This case fills the key id at 8, the peer
        // at 9, a key length at 21 with the key from 25, and a second length at 281 with its bytes
        // from 285.
        std::vector<uint8_t> record(557, 0);
        record[8] = index;
        std::memcpy(&record[9], ap, 6);
        record[21] = 16;
        record[281] = 16;
        // The first key byte is 0x30 plus the id, so 0x31, 0x30, 0x31 over the three turns; a key
        // left from the turn before is told apart from the new one.
        for (int i = 0; i < 16; i++)
            record[25 + i] = (uint8_t)(0x30 + i + index), record[285 + i] = (uint8_t)(0x60 + i);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_KEL_WAPI_KEY, record).status) << "index " << (int)index;
        EXPECT_EQ(index, vap()->iv_bss->ni_ucast_keyid);
        EXPECT_EQ(0x30 + index, vap()->iv_bss->ni_ucastkey.wk_key[0]);
    }
    g3[85] = 0;
}

// A WAPI default key is 32 bytes: the key, then the two MIC keys from 16 and 24.
TEST_F(WapiKeys, ADefaultKeyIs32BytesWithItsMicKeysFrom16And24)
{
    table().ciphers = {kWep, kTkip, kAes, kWapi};
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              set_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list_of({0x80000002})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              set_oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list_of({0x80000003})).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              set_oid(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list_of({0x80000003})).status);
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = (uint8_t)(0x40 + i);
    // 31 bytes, one short of the two parts together.
    const std::vector<uint8_t> short_key(key.begin(), key.end() - 1);
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, 0x80000003, short_key)).status);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, 0x80000003, key)).status);
    const ieee80211_crypto_key& k = vap()->iv_nw_keys[1];
    ASSERT_TRUE(k.wk_cipher);
    // The stored length counts the 16 key bytes only. The MIC keys lie behind them in the same
    // buffer, in the order they came, without the swap that TKIP makes.
    EXPECT_EQ(16, k.wk_keylen);
    EXPECT_EQ(0, std::memcmp(k.wk_key, key.data(), 16));
    EXPECT_EQ(0, std::memcmp(k.wk_key + 16, key.data() + 16, 16)) << "the MIC keys from 16 and 24";
}

TEST_F(SecurityOids, DefaultKeyIdIsBoundedByTheKeyCountAndQueriedBack)
{
    // With four default keys the indexes run from 0 to 3, so 4 is the first one refused.
    uint32_t two = 2, four = 4;
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &two, 4);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY_ID, b).status);
    ULONG index = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortQueryDefaultKeyId(port_, &index));
    EXPECT_EQ(2u, index);
    std::memcpy(b.data(), &four, 4);
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_CIPHER_DEFAULT_KEY_ID, b).status);
}

/* ---- exemptions, exclude unencrypted ------------------------------------------------------------------ */

TEST_F(SecurityOids, ExemptionsAreConvertedAndBadOnesDropped)
{
    // The 12-byte header and three entries of three 16-bit fields, 6 bytes each.
    std::vector<uint8_t> b(12 + 18, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 20;
    b[4] = b[8] = 3;
    // Each entry is EtherType, action and packet type. 0x8E88 is 0x888E with its bytes swapped;
    // the second entry has action 3, which is not taken.
    const uint16_t entries[3][3] = {{0x8E88, 2, 3}, {0xC788, 3, 1}, {0x0008, 1, 1}};   // network byte order
    std::memcpy(&b[12], entries, sizeof entries);
    Reply r = set_oid(OID_DOT11_PRIVACY_EXEMPTION_LIST, b);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, r.status);
    // The dropped entry still counts as read, and the request as a whole succeeds.
    EXPECT_EQ(30u, r.done);
    ASSERT_EQ(2u, vap()->iv_rsn.rsn_exempt_count) << "action 3 dropped";
    // The stored form is wider and numbered one lower: the EtherType in host order (0x888E), then
    // action 2 kept as 1 and packet type 3 kept as 2, each in four bytes.
    const uint8_t eapol[12] = {0x8E, 0x88, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(vap()->iv_rsn.rsn_exempt[0].pe_bytes, eapol, 12));

    std::vector<uint8_t> q(12 + 12, 0);
    ULONG written = 0, needed = 0;
    // 20 bytes would hold the header and one entry, but a short buffer gets the header alone. The
    // needed size is 12 + 2 * 6 = 24.
    EXPECT_EQ(kOverflow, PortQueryPrivacyExemptionList(port_, (DOT11_LIST_HEADER*)q.data(), 20, &written, &needed));
    EXPECT_EQ(12u, written);
    EXPECT_EQ(24u, needed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS,
              PortQueryPrivacyExemptionList(port_, (DOT11_LIST_HEADER*)q.data(), 24, &written, &needed));
    uint16_t back[2][3];
    std::memcpy(back, &q[12], sizeof back);
    EXPECT_EQ(0x8E88, back[0][0]);
    EXPECT_EQ(2, back[0][1]);
    EXPECT_EQ(3, back[0][2]);
    // The third entry sent is now the second, as the dropped one leaves no gap. The query undoes
    // the conversion, so the fields come back as they were set.
    EXPECT_EQ(0x0008, back[1][0]);
    EXPECT_EQ(1, back[1][1]);
    EXPECT_EQ(1, back[1][2]);

    std::vector<uint8_t> five(12 + 30, 0);
    five[0] = 0x80, five[1] = 1, five[2] = 20;
    // The entries are all good, so it is their number that is refused.
    five[4] = five[8] = 5;
    for (int i = 0; i < 5; i++) {
        const uint16_t e[3] = {0x8E88, 1, 1};
        std::memcpy(&five[12 + 6 * i], e, 6);
    }
    EXPECT_EQ(kInvalidLength, set_oid(OID_DOT11_PRIVACY_EXEMPTION_LIST, five).status);
}

TEST_F(SecurityOids, ExcludeUnencryptedIsTheVapsSwitch)
{
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_EXCLUDE_UNENCRYPTED, {1}, 1).status);
    // Parameter 32 is where the vap keeps the switch.
    EXPECT_EQ(1u, wlan_vap_param_get(vap(), 32));
    // A length of 0 with one byte behind it: the answer must go by the length and ask for 1.
    Reply r = set_oid(OID_DOT11_EXCLUDE_UNENCRYPTED, {1}, 0);
    EXPECT_EQ(kInvalidLength, r.status);
    EXPECT_EQ(1u, r.needed);
}

/* ---- desired lists, BSS type, port state --------------------------------------------------------------- */

TEST_F(SecurityOids, DesiredSsidListTakesExactlyOneEntry)
{
    // Builds n entries of 36 bytes, a 4-byte length and 32 bytes of SSID. For n = 0 the buffer
    // keeps room for one entry, so the empty list is refused for its count and not its size.
    auto ssids = [](uint32_t n) {
        std::vector<uint8_t> b(12 + 36 * (n ? n : 1), 0);
        b[0] = 0x80, b[1] = 1, b[2] = 48;
        std::memcpy(&b[4], &n, 4);
        std::memcpy(&b[8], &n, 4);
        const uint32_t len = 6;
        for (uint32_t i = 0; i < n; i++) {
            std::memcpy(&b[12 + 36 * i], &len, 4);
            std::memcpy(&b[16 + 36 * i], "kelnet", 6);
        }
        return b;
    };
    // One byte less than the header and one entry, 12 + 36 = 48.
    Reply r = set_oid(OID_DOT11_DESIRED_SSID_LIST, ssids(1), 47);
    EXPECT_EQ(kInvalidLength, r.status);
    EXPECT_EQ(48u, r.needed);
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_DESIRED_SSID_LIST, ssids(0)).status);
    EXPECT_EQ(kInvalidLength, set_oid(OID_DOT11_DESIRED_SSID_LIST, ssids(2)).status);
    r = set_oid(OID_DOT11_DESIRED_SSID_LIST, ssids(1));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, r.status);
    EXPECT_EQ(48u, r.done);
    EXPECT_EQ(6u, StaOf(port_)->Config.DesiredSsidLength);
    std::vector<uint8_t> q(48, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortQueryDesiredSsidList(port_, (DOT11_LIST_HEADER*)q.data(), 48));
    EXPECT_EQ(1u, Dot11U32(q.data(), 4));
    // The name starts at 16, behind the 12-byte header and the entry's own length.
    EXPECT_EQ(0, std::memcmp(&q[16], "kelnet", 6));
}

TEST_F(SecurityOids, DesiredBssidListAndBssType)
{
    std::vector<uint8_t> b(12 + 6, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 20;
    b[4] = b[8] = 1;
    // The broadcast address as the one desired BSSID, which stands for any BSS.
    std::memset(&b[12], 0xFF, 6);
    Reply r = set_oid(OID_DOT11_DESIRED_BSSID_LIST, b);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, r.status);
    EXPECT_EQ(18u, r.done);
    std::vector<uint8_t> q(18, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortQueryDesiredBssidList(port_, (DOT11_LIST_HEADER*)q.data(), 18));
    EXPECT_EQ(1u, Dot11U32(q.data(), 4));

    // Type 3 is any and is stored as infrastructure; 4 is past the known types.
    uint32_t any = 3, bad = 4;
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &any, 4);
    mp().calls.clear();
    // Cleared first, so that the flag could be set again only by a scan pause and restart, which a
    // type that does not change must not cause.
    StaScanState(port_)->Flags &= ~STA_SCAN_PERIODIC_TIMER;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_oid(OID_DOT11_DESIRED_BSS_TYPE, v).status);
    EXPECT_EQ(STA_BSS_TYPE_INFRASTRUCTURE, StaOf(port_)->Config.DesiredBssType) << "any is kept as infrastructure";
    EXPECT_FALSE(StaScanState(port_)->Flags & STA_SCAN_PERIODIC_TIMER) << "no change, no pause";
    std::memcpy(v.data(), &bad, 4);
    EXPECT_EQ(kInvalidData, set_oid(OID_DOT11_DESIRED_BSS_TYPE, v).status);
}

TEST_F(SecurityOids, BssTypeIndependentStopsARunningAmpPort)
{
    MP_PORT* amp = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AMP, &amp));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortStart(amp));
    amp->PortNumber = 100;
    // As its BSS came up.
    ApPortSetState(amp, AMP_STATE_STARTED);
    amp->PortState = MP_PORT_STATE_OP;
    // The port joins the adapter's list by hand, because that is where the handler finds an AMP
    // port to stop.
    a_->PortList[a_->NumberOfPorts++] = amp;
    uint32_t independent = 2;
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &independent, 4);
    mp().calls.clear();
    ULONG read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetDesiredBssType(port_, v.data(), 4, &read, &needed));
    EXPECT_EQ(AMP_STATE_READY, ApPortGetState(amp)) << "the AMP BSS stopped";
    EXPECT_EQ(MP_PORT_STATE_INIT, amp->PortState);
    EXPECT_EQ(STA_BSS_TYPE_INDEPENDENT, StaOf(port_)->Config.DesiredBssType);
    EXPECT_EQ(4u, read);
    // Taken off the list before it is dropped, so the adapter does not keep a pointer to a freed
    // port.
    a_->PortList[--a_->NumberOfPorts] = nullptr;
    drop_port(amp);
}

TEST_F(SecurityOids, PortStateNotificationOpensAndClosesThePeer)
{
    const uint8_t peer[6] = {2, 0, 0, 0, 0, 7};
    // The allocation gives this case a reference to the node, returned by the unref at the end.
    // The node goes into the radio's station table, where the handler finds it by address.
    ieee80211_node* ni = ieee80211_alloc_node(&radio()->ic_sta, vap(), peer);
    ASSERT_NE(nullptr, ni);
    // Starts the peer open, so that closing it is a visible change.
    ieee80211_node_set_authorized(ni);
    std::vector<uint8_t> b(12, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 12;
    // The peer's address is at 4 and the open flag at 10.
    std::memcpy(&b[4], peer, 6);
    ULONG read = 0, needed = 0;
    EXPECT_EQ(kNotAllowed, MpSetPortStateNotification(port_, b.data(), 12, &read, &needed)) << "in INIT";
    // The same bytes that were refused in INIT are taken in OP, so the refusal came from the
    // port's state.
    port_->PortState = MP_PORT_STATE_OP;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetPortStateNotification(port_, b.data(), 12, &read, &needed));
    EXPECT_EQ(0u, ni->ni_flags & IEEE80211_NODE_AUTH) << "bOpen 0 closes it";
    b[10] = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetPortStateNotification(port_, b.data(), 12, &read, &needed));
    EXPECT_NE(0u, ni->ni_flags & IEEE80211_NODE_AUTH);
    EXPECT_EQ(kOverflow, MpSetPortStateNotification(port_, b.data(), 9, &read, &needed));
    EXPECT_EQ(10u, needed);
    port_->PortState = MP_PORT_STATE_INIT;
    ieee80211_node_unref(ni);
}

/* ---- connect and disconnect ---------------------------------------------------------------------------- */

TEST_F(SecurityOids, ConnectChecksThePortAndTheAdapterFirst)
{
    ULONG read = 0, needed = 0;
    MP_ADAPTER* a = adapter_of(adapter_);
    // A port already in OP refuses a connect before anything else is looked at.
    port_->PortState = MP_PORT_STATE_OP;
    EXPECT_EQ(kNotAllowed, MpConnectRequest(port_, nullptr, 0, &read, &needed));
    port_->PortState = MP_PORT_STATE_INIT;
    struct {
        LONG flag;
        NDIS_STATUS status;
    } const rows[] = {{MP_ADAPTER_HALTING, (NDIS_STATUS)0xC0232001},
                      {MP_ADAPTER_HARDWARE_FAILURE, (NDIS_STATUS)0x80010004},
                      {(LONG)MP_ADAPTER_RADIO_OFF, (NDIS_STATUS)0xC0232002}};
    // One flag at a time, so each status belongs to its own flag. The port must remain in INIT
    // after a refused connect.
    for (const auto& row : rows) {
        InterlockedOr(&a->Flags, (LONG)(row.flag));
        EXPECT_EQ(row.status, MpConnectRequest(port_, nullptr, 0, &read, &needed)) << row.flag;
        InterlockedAnd(&a->Flags, ~(LONG)(row.flag));
        EXPECT_EQ(MP_PORT_STATE_INIT, port_->PortState);
    }

    // A Wi-Fi Direct client's accepted connect (the group search started)
    // moves the port to OP, its disconnect back to INIT.
    MP_PORT* client = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_WFD_CLIENT, &client));
    client->PortState = MP_PORT_STATE_INIT;
    // The group's name is given to the vap directly and not through the SSID OID. 15 is the length
    // of the text without its terminator.
    wlan_ssid_entry group{};
    group.len = 15;
    std::memcpy(group.ssid, "DIRECT-kl-owner", 15);
    ASSERT_EQ(0, wlan_set_desired_ssidlist(client->Vap, 1, &group));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpConnectRequest(client, nullptr, 0, &read, &needed));
    EXPECT_EQ(MP_PORT_STATE_OP, client->PortState);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpDisconnectRequest(client, nullptr, 0, &read, &needed));
    EXPECT_EQ(MP_PORT_STATE_INIT, client->PortState);
    drop_port(client);
}

TEST_F(SecurityOids, DisconnectInInitCancelsNothing)
{
    // Set to 1 so that the handler is seen to write 0 bytes read even when it refuses.
    ULONG read = 1, needed = 1;
    mp().calls.clear();
    EXPECT_EQ(kNotAllowed, MpDisconnectRequest(port_, nullptr, 0, &read, &needed));
    // No call may reach the host: with no connection in INIT there is nothing to cancel.
    EXPECT_TRUE(mp().calls.empty());
    EXPECT_EQ(0u, read);
}

TEST_F(SecurityOids, OperationModeIsCheckedBeforeThePortChangesIt)
{
    // The second field is the mode; 2 is not one this port takes.
    DOT11_CURRENT_OPERATION_MODE m{0, 2};
    ULONG read = 0, needed = 0;
    // The handler gets the address of a port pointer and may change it, so a copy is passed and
    // port_ stays as the fixture set it.
    MP_PORT* p = port_;
    EXPECT_EQ(kInvalidData, MpSetCurrentOperationMode(&p, &m, 8, &read, &needed));
    // Unlike the refused lists above, a refused mode still reports its 8 bytes as read.
    EXPECT_EQ(8u, read);
    EXPECT_EQ(kInvalidLength, MpSetCurrentOperationMode(&p, &m, 7, &read, &needed));
    EXPECT_EQ(8u, needed);
    m.uCurrentOpMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetCurrentOperationMode(&p, &m, 8, &read, &needed));
    // Choosing the station mode on a station port keeps the same port.
    EXPECT_EQ(port_, p);
}

/* ---- WAPI ------------------------------------------------------------------------------------------------ */

TEST_F(SecurityOids, WapiOidsNeedTheSwitchAndBoundedKeys)
{
    std::vector<uint8_t> record(557, 0);
    Reply r = set_oid(OID_KEL_WAPI_KEY, record);
    EXPECT_EQ((NDIS_STATUS)0xC00000BB, r.status) << "the switch is off";
    UCHAR* g3 = MpGetRegistryGroup(adapter_of(adapter_), 3);
    ASSERT_NE(nullptr, g3);
    g3[85] = 1;
    // The key length at 21 may be 16 at most here; 17 is refused before the record is used.
    record[21] = 17;
    EXPECT_EQ(kInvalidData, set_oid(OID_KEL_WAPI_KEY, record).status);
    record[21] = 16;
    // Both lengths are now good, so the next refusal comes from the missing WAPI support.
    record[281] = 16;
    r = set_oid(OID_KEL_WAPI_KEY, record);
    EXPECT_EQ(kInvalidData, r.status) << "a pairwise key without WAPI support is not installed, and says so";
    EXPECT_EQ(0u, r.done) << "a refused key reads nothing";
    // The size is checked against the whole fixed record, so one byte less is refused and 557
    // asked for.
    r = set_oid(OID_KEL_WAPI_KEY, record, 556);
    EXPECT_EQ(kInvalidLength, r.status);
    EXPECT_EQ(557u, r.needed);
    g3[85] = 0;
}

}  // namespace
}  // namespace ndis_test
