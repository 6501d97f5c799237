// Fast BSS transition over RSN: AES-CMAC against RFC 4493, the FT element's
// reader on malformed input, the GTK subelement, and a station's FT
// exchange with the scripted access point on frame bytes: both sides
// derive the same keys from the passphrase, the reassociation's MIC and the
// key holders' names are checked by each side, a tampered or mismatched
// exchange is refused with its status, and CCMP data moves under the
// pairwise key with no four-way handshake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/peers/ft_exchange.h"
#include "sim/peers/scripted_ap.h"
#include "sim/peers/scripted_frames.h"

namespace {

using sim_peers::Bytes;
using sim_peers::Frame;
using sim_peers::Mac;

const Mac kSta{0x02, 0x5A, 0, 0, 0, 0x01};

// Takes two digits at a time, so an odd last digit is dropped, and std::stoul throws on a pair it
// cannot convert. The bound is written i + 1 < size so that an empty string cannot underflow; it
// gives empty bytes, which the zero-length CMAC case relies on elsewhere only through its message,
// not through this function.
Bytes hex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    return b;
}

// Low byte first, as 802.11 sends its fixed fields. The range is not checked here, so the caller
// has to know that f holds off + 2 bytes.
uint16_t get16(const Frame& f, size_t off) { return (uint16_t)(f[off] | f[off + 1] << 8); }

// Lays out the 24-byte management header: type 0 with the subtype in the high four bits, duration
// 0, receiver, transmitter, BSSID, then sequence control 0x0010, which is sequence number 1,
// fragment 0. The body therefore starts at offset 24.
Frame mgmt(uint8_t subtype, const Mac& bssid, const Bytes& body)
{
    Frame f{(uint8_t)(subtype << 4), 0, 0, 0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), kSta.begin(), kSta.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {0x10, 0});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The six fixed bytes are algorithm 2 (FT), transaction 1 and status 0, so the elements start at
// offset 30 of the frame. The AP's answer has the same layout.
Frame ft_auth(const Mac& bssid, const Bytes& elements)
{
    Bytes body = {2, 0, 1, 0, 0, 0};
    body.insert(body.end(), elements.begin(), elements.end());
    return mgmt(sim_peers::kAuth, bssid, body);
}

// The SSID's length has to fit in one byte. The rates count 500 kb/s units with the basic-rate bit
// 0x80 added, so 0x8B is 11 units, 5.5 Mb/s.
Frame reassoc(const Mac& bssid, const Mac& current, const std::string& ssid, const Bytes& elements)
{
    Bytes body = {0x01, 0x04, 10, 0};
    body.insert(body.end(), current.begin(), current.end());
    body.insert(body.end(), {0, (uint8_t)ssid.size()});
    body.insert(body.end(), ssid.begin(), ssid.end());
    body.insert(body.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});
    body.insert(body.end(), elements.begin(), elements.end());
    return mgmt(sim_peers::kReassocReq, bssid, body);
}

TEST(FtKeys, CmacMatchesRfc4493)
{
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes msg = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        size_t len;
        const char* mac;
    };
    // Lengths 16 and 64 end on a whole block, while 0 and 40 (two blocks and 8 bytes) need
    // padding, which makes CMAC mix in its other subkey.
    const Case cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                          {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                          {40, "dfa66747de9ae63030ca32611497c827"},
                          {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    for (const Case& c : cases)
        EXPECT_EQ(hex(c.mac), sim_peers::aes_cmac(key, Bytes(msg.begin(), msg.begin() + (long)c.len))) << c.len;
}

TEST(FtKeys, TheKdfCountsAndStatesItsLengthLittleEndian)
{
    const Bytes key(32, 0x11);
    const Bytes context = {1, 2, 3};
    const Bytes out = sim_peers::kdf_sha256(key, "FT-R0", context, 384);
    ASSERT_EQ(48u, out.size());
    // The HMAC input is a 16-bit counter from 1, the label, the context and the length in bits:
    // 384 is 0x0180, sent as 0x80, 0x01.
    Bytes first = {1, 0, 'F', 'T', '-', 'R', '0', 1, 2, 3, 0x80, 0x01};
    Bytes second = first;
    second[0] = 2;
    Bytes expect = sim_peers::hmac_sha256(key, first);
    const Bytes b2 = sim_peers::hmac_sha256(key, second);
    // 384 bits are 48 bytes: the whole first digest of 32 and only the first 16 bytes of the
    // second.
    expect.insert(expect.end(), b2.begin(), b2.begin() + 16);
    EXPECT_EQ(expect, out);
}

struct FteCase {
    const char* desc;
    Bytes ie;
    bool ok;
};

// The 3 is the second MIC control byte, which the reader reports as the element count. After it
// come 16 bytes of MIC and two 32-byte nonces, so without subelements the length byte is 82. A
// length_bias of 1 makes it claim 83, one byte more than the buffer has.
Bytes fte_with(const Bytes& subelements, int length_bias = 0)
{
    Bytes b = {55, 0, 0, 3};
    b.insert(b.end(), 16 + 32 + 32, 0xAB);
    b.insert(b.end(), subelements.begin(), subelements.end());
    b[1] = (uint8_t)(b.size() - 2 + length_bias);
    return b;
}

TEST(FtKeys, TheFtElementReaderRefusesWhatRunsPastItOrHasTheWrongLength)
{
    // Each refused case breaks one rule. The cut one has a length byte that agrees with its
    // buffer, so only the check for 82 fixed bytes can catch it; the subelement {3, 9, 'k'} claims
    // 9 bytes where one is left.
    const FteCase cases[] = {
        {"fixed fields only", fte_with({}), true},
        {"both key holders", fte_with(Bytes{1, 6, 2, 0xA0, 0, 0, 0, 1, 3, 3, 'k', 'e', 'l'}), true},
        {"unknown subelement skipped", fte_with({9, 1, 0}), true},
        {"fixed fields cut", Bytes{55, 10, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"length past the buffer", fte_with({}, 1), false},
        {"subelement past the element", fte_with({3, 9, 'k'}), false},
        {"R1KH-ID of 5", fte_with({1, 5, 1, 2, 3, 4, 5}), false},
        {"R0KH-ID empty", fte_with({3, 0}), false},
        {"GTK too short", fte_with({2, 12, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"another element", Bytes{54, 3, 1, 2, 3}, false},
    };
    for (const FteCase& c : cases) {
        sim_peers::Fte f;
        EXPECT_EQ(c.ok, sim_peers::fte_parse(c.ie.data(), c.ie.size(), &f)) << c.desc;
    }
    // The table checks only the verdict; this checks that the values of an accepted element land
    // in the right fields.
    sim_peers::Fte f;
    const Bytes both = fte_with(Bytes{1, 6, 2, 0xA0, 0, 0, 0, 1, 3, 3, 'k', 'e', 'l'});
    ASSERT_TRUE(sim_peers::fte_parse(both.data(), both.size(), &f));
    EXPECT_EQ(3, f.element_count);
    EXPECT_TRUE(f.has_r1kh);
    EXPECT_EQ((Mac{2, 0xA0, 0, 0, 0, 1}), f.r1kh_id);
    EXPECT_EQ((Bytes{'k', 'e', 'l'}), f.r0kh_id);
}

TEST(FtKeys, TheGroupKeyComesBackOnlyUnderTheSameKek)
{
    const Bytes kek(16, 0x42), gtk(16, 0x77);
    // The receive counter is wider than 32 bits and its bytes all differ, so truncation would show
    // in the comparison below.
    const Bytes sub = sim_peers::ft_gtk_subelement(kek, 2, 0x0102030405, gtk);
    uint8_t id = 0;
    uint64_t rsc = 0;
    Bytes got;
    ASSERT_TRUE(sim_peers::ft_gtk_take(kek, sub, &id, &rsc, &got));
    EXPECT_EQ(2, id);
    EXPECT_EQ(0x0102030405u, rsc);
    EXPECT_EQ(gtk, got);
    EXPECT_FALSE(sim_peers::ft_gtk_take(Bytes(16, 0x43), sub, &id, &rsc, &got));
}

class FtOverRsn : public ::testing::Test {
protected:
    FtOverRsn()
    {
        config_.ssid = "kelft";
        config_.passphrase = "correct horse battery";
        config_.mobility_domain = true;
        config_.mdid = 0x1234;
        config_.ft_capability = 1;
    }
    // Takes the passphrase as an argument so that a test can give the station a wrong one while
    // the AP keeps its own. The SSID, mobility domain, R0KH-ID and station address all feed the
    // PMK-R0, so a difference in any of them from the AP's view yields other keys.
    sim_peers::FtParams station_params(const std::string& passphrase) const
    {
        sim_peers::FtParams p;
        p.psk = sim_peers::psk_from_passphrase(passphrase, config_.ssid);
        p.ssid = config_.ssid;
        p.mdid = config_.mdid;
        p.ft_capability = config_.ft_capability;
        p.r0kh_id = {'r', '0', 'k', 'h'};
        p.sta = kSta;
        return p;
    }
    // The FT authentication: the AP's answer.
    Frame authenticate(sim_peers::ScriptedAp& ap, sim_peers::FtStation& sta)
    {
        // A gtest ASSERT cannot be used in a function that returns a value, so a missing answer
        // comes back as an empty frame, and its size needs checking before it is read.
        const auto answers = ap.receive(ft_auth(config_.bssid, sta.auth_elements(config_.bssid)), 0);
        EXPECT_EQ(1u, answers.size());
        return answers.empty() ? Frame() : answers[0];
    }
    sim_peers::ApConfig config_;
    const Mac current_{0x02, 0xA0, 0, 0, 0, 0x99};
};

TEST_F(FtOverRsn, BothSidesDeriveTheKeysAndDataMovesWithoutAFourWayHandshake)
{
    sim_peers::ScriptedAp ap(config_);
    Bytes rsn;
    // Elements of a beacon start at 36: the 24-byte header, then timestamp (8), interval (2) and
    // capabilities (2).
    ASSERT_TRUE(sim_peers::find_element(ap.beacon(0), 36, 48, &rsn));
    // find_element hands back the contents alone, so the ID and length are put in front again for
    // a reader that takes the whole element.
    Bytes whole = {48, (uint8_t)rsn.size()};
    whole.insert(whole.end(), rsn.begin(), rsn.end());
    EXPECT_TRUE(sim_peers::rsn_has_ft_psk(whole.data(), whole.size())) << "the beacons offer FT-PSK";

    sim_peers::FtStation sta(station_params(config_.passphrase));
    const Frame a = authenticate(ap, sta);
    ASSERT_GE(a.size(), 30u);
    EXPECT_EQ(2, get16(a, 24));
    EXPECT_EQ(2, get16(a, 26));
    ASSERT_EQ(0, get16(a, 28));
    // This has to come before reassoc_elements(): the MIC sent there needs the pairwise key, which
    // depends on the AP's nonce in this answer.
    ASSERT_TRUE(sta.take_auth_answer(a.data() + 30, a.size() - 30));

    const auto r = ap.receive(reassoc(config_.bssid, current_, config_.ssid, sta.reassoc_elements()), 0);
    ASSERT_EQ(1u, r.size()) << "no EAPOL message 1 follows";
    ASSERT_EQ(sim_peers::kReassocResp, sim_peers::mgmt_subtype(r[0]));
    // In a reassociation response the status follows the capabilities, hence 26 here against 28 in
    // the authentication frame. The association ID comes next, and the elements again start at 30.
    ASSERT_EQ(0, get16(r[0], 26));
    ASSERT_TRUE(sta.take_reassoc_answer(r[0].data() + 30, r[0].size() - 30));
    ASSERT_TRUE(ap.associated(kSta));
    EXPECT_EQ(std::vector<Mac>{kSta}, ap.ft_associated());
    const sim_peers::Handshake* hs = ap.handshake(kSta);
    ASSERT_NE(nullptr, hs);
    EXPECT_EQ(sta.tk(), hs->tk()) << "the same pairwise key";
    EXPECT_EQ(16u, sta.gtk().size());
    EXPECT_EQ(0u, hs->handshakes());

    // Data under the pairwise key.
    Frame data = {0x08, 0x01, 0, 0};
    // Frame control 0x08, 0x01 is plain data to the DS, which fixes the address order: BSSID,
    // station, final destination.
    data.insert(data.end(), config_.bssid.begin(), config_.bssid.end());
    data.insert(data.end(), kSta.begin(), kSta.end());
    const Mac dst{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    data.insert(data.end(), dst.begin(), dst.end());
    data.insert(data.end(), {0x20, 0});
    const Bytes payload = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'f', 't'};
    data.insert(data.end(), payload.begin(), payload.end());
    // The station's key encrypts and the AP uses its own, so the payload comes out intact only if
    // both derived the same one.
    ap.receive(sim_peers::ccmp_encrypt(sta.tk(), 1, 0, data), 0);
    ASSERT_EQ(1u, ap.data_received().size());
    EXPECT_EQ(payload, ap.data_received()[0].body);
}

TEST_F(FtOverRsn, ATamperedOrMismatchedExchangeIsRefusedWithItsStatus)
{
    struct Case {
        const char* desc;
        std::string passphrase;
        int tamper;   // 0 none, 1 the MIC, 2 the PMKR1Name, 3 the mobility domain of the reassociation
        uint16_t auth_status, reassoc_status;
    };
    // Only the wrong passphrase is caught at authentication, so its reassociation status is never
    // looked at. The MIC covers the RSN and mobility domain elements too, so getting 53 and 54
    // instead of 55 shows that those mismatches are reported ahead of the broken MIC.
    const Case cases[] = {
        {"another passphrase names another PMK-R0", "wrong horse battery", 0, 53, 0},
        {"a flipped MIC", config_.passphrase, 1, 0, 55},
        {"another PMKR1Name", config_.passphrase, 2, 0, 53},
        {"another mobility domain", config_.passphrase, 3, 0, 54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        sim_peers::ScriptedAp ap(config_);
        sim_peers::FtStation sta(station_params(c.passphrase));
        const Frame a = authenticate(ap, sta);
        ASSERT_GE(a.size(), 30u);
        EXPECT_EQ(c.auth_status, get16(a, 28));
        if (c.auth_status) {
            EXPECT_FALSE(ap.authenticated(kSta));
            EXPECT_EQ(std::vector<uint16_t>{c.auth_status}, ap.ft_refused());
            // A refused station has no keys to build a reassociation from.
            continue;
        }
        ASSERT_TRUE(sta.take_auth_answer(a.data() + 30, a.size() - 30));
        Bytes e = sta.reassoc_elements();
        // RSNE (38 bytes with its PMKID), MDE (5), FTE.
        ASSERT_EQ(48, e[0]);
        // With e[1] at 38 the RSNE takes bytes 0 to 39, the MDE 40 to 44, and the FTE starts at
        // 45. The three flips then hit byte 49, the first of the MIC, byte 39, the last of the
        // PMKR1Name, and byte 42, the low byte of the domain.
        const size_t fte = 2 + e[1] + 5;
        if (c.tamper == 1)
            e[fte + 4] ^= 1;
        if (c.tamper == 2)
            e[2 + e[1] - 1] ^= 1;
        if (c.tamper == 3)
            e[2 + e[1] + 2] ^= 1;
        const auto r = ap.receive(reassoc(config_.bssid, current_, config_.ssid, e), 0);
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(c.reassoc_status, get16(r[0], 26));
        EXPECT_FALSE(ap.associated(kSta));
        EXPECT_TRUE(ap.ft_associated().empty());
    }
}

TEST_F(FtOverRsn, TheStationRefusesAnAnswerWhoseMicFails)
{
    sim_peers::ScriptedAp ap(config_);
    sim_peers::FtStation sta(station_params(config_.passphrase));
    const Frame a = authenticate(ap, sta);
    ASSERT_TRUE(sta.take_auth_answer(a.data() + 30, a.size() - 30));
    const auto r = ap.receive(reassoc(config_.bssid, current_, config_.ssid, sta.reassoc_elements()), 0);
    ASSERT_EQ(1u, r.size());
    Frame answer = r[0];
    // The FT element's MIC, 4 bytes into it.
    size_t fte = 30;
    // Steps from element to element by ID and length; the bound keeps the length byte readable and
    // ends the walk if no FT element is there.
    while (fte + 2 <= answer.size() && answer[fte] != 55)
        fte += 2 + answer[fte + 1];
    ASSERT_LT(fte + 20, answer.size());
    answer[fte + 4] ^= 0x80;
    EXPECT_FALSE(sta.take_reassoc_answer(answer.data() + 30, answer.size() - 30));
    // The untouched answer still passes on the same station, so the flipped bit alone caused the
    // refusal, and a failed check leaves the exchange usable.
    EXPECT_TRUE(sta.take_reassoc_answer(r[0].data() + 30, r[0].size() - 30));
}

}  // namespace
