// The simulated kr7200 on the air. Its key cache: a transmit descriptor that
// names an entry seals the frame with that entry's cipher (CCMP, WEP, TKIP
// with either Michael key layout), and a protected frame heard is opened by
// its transmitter's entry or its key id, receive status word 8 telling the
// entry, a decryption or MIC error, or the key miss. An aggregate's
// descriptor chain goes as one A-MPDU and completes with its Block Ack. An
// A-MPDU heard: each sub-frame in the ring with its aggregate flags, MCS,
// width and guard interval.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/dma_map.h"
#include "platform/kernel_api.h"
#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/air/data_header.h"
#include "sim/cipher/key_cache.h"
#include "sim/kr7200/kr7200_air_link.h"
#include "sim/kr7200/kr7200_chip.h"
#include "sim/peers/rsn_crypto.h"
#include "tests/support/platform_fixture.h"

namespace {

constexpr uint8_t kChipMac[6] = {0x00, 0x03, 0x7F, 0x00, 0x00, 0x01};
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x0B};
constexpr uint8_t kAbsentMac[6] = {0x02, 0, 0, 0, 0, 0x0C};
constexpr uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint32_t kTkip = 4, kCcmp = 6, kProxy = 0x10;

const std::vector<uint8_t> kTk = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                  0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const uint8_t kRxMic[8] = {9, 8, 7, 6, 5, 4, 3, 2};
const uint8_t kTxMic[8] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};

struct Peer : sim_air::AirRadio {
    std::vector<sim_air::AirFrame> heard;
    void air_receive(const sim_air::AirFrame& f) override { heard.push_back(f); }
};

std::vector<uint8_t> data_frame(const uint8_t* to, const uint8_t* from, uint8_t fc1)
{
    std::vector<uint8_t> f = {0x08, fc1, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), {0x20, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5, 'k', 'e', 'y', 's'});
    return f;
}

// The frame as the driver hands it down, or as a peer builds it before its
// cipher: protected, the cipher header behind the MAC header, the body clear.
std::vector<uint8_t> with_cipher_header(const std::vector<uint8_t>& plain, uint32_t type, uint8_t key_id)
{
    std::vector<uint8_t> f(plain.begin(), plain.begin() + 24);
    f[1] |= 0x40;
    if (type == kTkip)
        f.insert(f.end(), {0x00, 0x20, 0x4D, (uint8_t)(0x20 | key_id << 6), 1, 0, 0, 0});
    else
        f.insert(f.end(), {0x11, 0x22, 0x33, (uint8_t)(key_id << 6)});
    f.insert(f.end(), plain.begin() + 24, plain.end());
    return f;
}

class Kr7200OnTheAir : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        chip_ = std::make_unique<sim::Kr7200Chip>();
        air_ = std::make_unique<sim_air::Air>();
        link_ = std::make_unique<sim::Kr7200AirLink>(*chip_, *air_, kChipMac, 2437);
        air_->join(&peer_, kPeerMac, 2437);
    }
    void TearDown() override
    {
        air_->leave(&peer_);
        link_.reset();
        air_.reset();
        for (void* p : mapped_)
            plat::dma_unmap(plat::dma_bus_address(p));
        chip_.reset();
        PlatformTest::TearDown();
    }
    void wr(uint32_t off, uint32_t v) { WRITE_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off), v); }
    uint32_t map(void* p, size_t n)
    {
        mapped_.push_back(p);
        return plat::dma_map(p, n, "kr7200 key cache test");
    }

    // Entry i as the hardware layer programs it: the key words (word 4 cut
    // to byte 12 for keys of 13 bytes or less), the type (with the proxy
    // bit when asked), the address shifted right by one with the valid bit;
    // a TKIP key's Michael keys in entry i + 64, both (the transmit key
    // split around the receive one) or the receive key alone.
    void put_key(uint32_t i, uint32_t type, const std::vector<uint8_t>& key, const uint8_t* mac,
                 bool both_mics = true)
    {
        std::vector<uint8_t> k = key;
        k.resize(16);
        auto w32 = [](const uint8_t* p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; };
        auto w16 = [](const uint8_t* p) { return (uint32_t)p[0] | p[1] << 8; };
        const uint32_t e = 0x8800 + 32 * i;
        wr(e, w32(&k[0]));
        wr(e + 4, w16(&k[4]));
        wr(e + 8, w32(&k[6]));
        wr(e + 12, w16(&k[10]));
        wr(e + 16, key.size() <= 13 ? k[12] : w32(&k[12]));
        wr(e + 20, type);
        uint64_t a = 0;
        for (int b = 5; mac && b >= 0; b--)
            a = a << 8 | mac[b];
        wr(e + 24, (uint32_t)(a >> 1));
        wr(e + 28, (uint32_t)(a >> 33) | ((mac && (mac[0] & 1)) ? 0 : 0x8000));
        if ((type & 0xF) == kTkip) {
            const uint32_t m = 0x8800 + 32 * (i + 64);
            wr(m, w32(kRxMic));
            wr(m + 4, both_mics ? w16(kTxMic + 2) : 0);
            wr(m + 8, w32(kRxMic + 4));
            wr(m + 12, both_mics ? w16(kTxMic) : 0);
            wr(m + 16, both_mics ? w32(kTxMic + 4) : 0);
            wr(m + 20, 7);
        }
    }

    // Queue 0 sends the frame with one descriptor naming key entry key_ix
    // (-1: none) at 6 Mbit/s, with the tries of series 0 and control word
    // 1's further bits.
    void send(std::vector<uint8_t>& frame, int key_ix, uint32_t tries = 0, uint32_t ctl1 = 0)
    {
        tx_.emplace_back(24, 0);
        std::vector<uint32_t>& d = tx_.back();
        d[1] = map(frame.data(), frame.size());
        d[2] = (uint32_t)frame.size() | (key_ix >= 0 ? 0x40000000u : 0);
        d[3] = (uint32_t)frame.size() | (key_ix >= 0 ? (uint32_t)key_ix << 13 : 0) | ctl1;
        d[4] = tries << 16;
        d[5] = 0x0B;
        wr(0x0800, map(d.data(), d.size() * 4));
        wr(0x0840, 1);
        plat::run_for_ms(2);
    }

    // One receive descriptor with a 256-byte buffer, receive on; the frame
    // from the peer; receive status word 8.
    uint32_t hear(const std::vector<uint8_t>& frame, std::vector<uint8_t>* got)
    {
        ring(1);
        std::vector<uint32_t>& d = rx_.back();
        sim_air::TxParams p;
        p.rate_kbps = 6000;
        p.rate_500k = 12;
        air_->transmit(&peer_, frame, p);
        plat::run_for_ms(2);
        const uint32_t len = d[5] & 0xFFF;
        got->assign(bufs_.back().begin(), bufs_.back().begin() + len);
        return d[12];
    }

    // A receive ring of n descriptors with 256-byte buffers, receive on.
    void ring(size_t n)
    {
        rx_.assign(n, std::vector<uint32_t>(13, 0));
        bufs_.assign(n, std::vector<uint8_t>(256, 0));
        std::vector<uint32_t> at(n);
        for (size_t i = 0; i < n; i++)
            at[i] = map(rx_[i].data(), 13 * 4);
        for (size_t i = 0; i < n; i++) {
            rx_[i][0] = i + 1 < n ? at[i + 1] : 0;
            rx_[i][1] = map(bufs_[i].data(), 256);
            rx_[i][3] = 256;
        }
        wr(0x000C, at[0]);
        wr(0x0008, 4);
    }

    std::unique_ptr<sim::Kr7200Chip> chip_;
    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim::Kr7200AirLink> link_;
    Peer peer_;
    std::vector<void*> mapped_;
    std::vector<std::vector<uint32_t>> tx_, rx_;
    std::vector<std::vector<uint8_t>> bufs_;
};

struct TxKeyCase {
    const char* desc;
    uint32_t type;                // as the entry holds it, with the proxy bit
    std::vector<uint8_t> key;
    bool both_mics;               // TKIP: the combined Michael layout
};

class Kr7200TxKey : public Kr7200OnTheAir, public ::testing::WithParamInterface<TxKeyCase> {};

// The frame on the air opens with the entry's key (and, for TKIP, the
// transmit Michael key when the entry holds both, the receive one when it
// holds that alone) to the body the driver gave.
TEST_P(Kr7200TxKey, ADescriptorsKeyIndexSealsTheFrameWithThatEntrysCipher)
{
    const TxKeyCase& c = GetParam();
    put_key(12, c.type, c.key, kPeerMac, c.both_mics);
    const std::vector<uint8_t> plain = data_frame(kPeerMac, kChipMac, 0x01);
    const uint32_t cipher = c.type & 0xF;
    std::vector<uint8_t> f;
    std::vector<uint8_t> expected;
    if (cipher == kCcmp) {
        expected = sim_peers::ccmp_encrypt(c.key, 0x0102030405ull, 0, plain);
        f.assign(expected.begin(), expected.begin() + 32);
        f.insert(f.end(), plain.begin() + 24, plain.end());
    } else {
        f = with_cipher_header(plain, cipher, 0);
    }
    const std::vector<uint8_t> handed = f;
    send(f, 12);
    ASSERT_EQ(1u, peer_.heard.size()) << c.desc;
    std::vector<uint8_t> on_air = peer_.heard[0].bytes;
    EXPECT_NE(handed, on_air) << c.desc << ": sealed";
    if (cipher == kCcmp) {
        EXPECT_EQ(expected, on_air) << c.desc;
    } else if (cipher == kTkip) {
        EXPECT_EQ(sim::kRxOpened, sim::tkip_open(c.key.data(), c.both_mics ? kTxMic : kRxMic, on_air)) << c.desc;
        EXPECT_EQ(handed, std::vector<uint8_t>(on_air.begin(), on_air.end() - 12)) << c.desc;
    } else {
        EXPECT_TRUE(sim::wep_open(c.key.data(), c.key.size(), on_air)) << c.desc;
        EXPECT_EQ(handed, std::vector<uint8_t>(on_air.begin(), on_air.end() - 4)) << c.desc;
    }
}

const TxKeyCase kTxKeys[] = {
    {"CCMP", kCcmp, kTk, true},
    {"CCMP, a proxy key", kCcmp | kProxy, kTk, true},
    {"WEP-40", 0, {1, 2, 3, 4, 5}, true},
    {"WEP-104", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, true},
    {"TKIP, both Michael keys", kTkip, kTk, true},
    {"TKIP, the receive Michael key alone", kTkip, kTk, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7200TxKey, ::testing::ValuesIn(kTxKeys));

// A descriptor naming no key leaves a protected frame as it was; a frame
// not marked protected leaves as it was whatever key it names.
TEST_F(Kr7200OnTheAir, OnlyAProtectedFrameWithAKeyIndexIsSealed)
{
    put_key(12, kCcmp, kTk, kPeerMac);
    std::vector<uint8_t> clear = data_frame(kPeerMac, kChipMac, 0x01);
    const std::vector<uint8_t> as_given = clear;
    send(clear, 12);
    std::vector<uint8_t> no_key = with_cipher_header(as_given, kCcmp, 0);
    no_key.insert(no_key.begin() + 28, 4, 0);
    const std::vector<uint8_t> no_key_given = no_key;
    send(no_key, -1);
    ASSERT_EQ(2u, peer_.heard.size());
    EXPECT_EQ(as_given, peer_.heard[0].bytes);
    EXPECT_EQ(no_key_given, peer_.heard[1].bytes);
}

struct RxKeyCase {
    const char* desc;
    uint32_t type;            // of the entry the chip holds (index 9, or the key id for group frames)
    bool entry_for_sender;    // the entry carries the sender's address
    bool group;               // a group-addressed frame under key id 1 (entry 1, no address)
    bool same_key;            // the sender used the entry's key
    bool same_mic;            // TKIP: the sender's Michael key is the entry's receive one
    uint32_t rs8_bits;        // expected bits 3 (decryption), 5 (MIC), 31 (key miss)
    int key_index;            // expected in bits 9-15 with bit 8; -1 none
};

class Kr7200RxKey : public Kr7200OnTheAir, public ::testing::WithParamInterface<RxKeyCase> {};

TEST_P(Kr7200RxKey, AProtectedFrameIsOpenedOrReportedInStatusWord8)
{
    const RxKeyCase& c = GetParam();
    const std::vector<uint8_t> wep = {1, 2, 3, 4, 5};
    const std::vector<uint8_t>& key = c.type == 0 ? wep : kTk;
    const uint8_t other_mic[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const uint32_t index = c.group ? 1 : 9;
    put_key(index, c.type, key, c.group ? nullptr : (c.entry_for_sender ? kPeerMac : kAbsentMac));

    const std::vector<uint8_t> plain = data_frame(c.group ? kBroadcastMac : kChipMac, kPeerMac, 0x02);
    std::vector<uint8_t> used = key;
    if (!c.same_key)
        used[0] ^= 0xFF;
    const uint8_t key_id = c.group ? 1 : 0;
    std::vector<uint8_t> f;
    if (c.type == kCcmp) {
        f = sim_peers::ccmp_encrypt(used, 77, key_id, plain);
    } else {
        f = with_cipher_header(plain, c.type, key_id);
        if (c.type == kTkip)
            ASSERT_TRUE(sim::tkip_seal(used.data(), c.same_mic ? kRxMic : other_mic, f));
        else
            ASSERT_TRUE(sim::wep_seal(used.data(), used.size(), f));
    }
    std::vector<uint8_t> got;
    const uint32_t rs8 = hear(f, &got);
    ASSERT_EQ(1u, rs8 & 1) << c.desc << ": done";
    EXPECT_EQ(c.rs8_bits, rs8 & (1u << 3 | 1u << 5 | 1u << 31)) << c.desc;
    EXPECT_EQ(!(c.rs8_bits & (1u << 3 | 1u << 5)), (rs8 >> 1) & 1) << c.desc << ": frame ok";
    EXPECT_EQ(c.key_index >= 0, (rs8 >> 8) & 1) << c.desc;
    if (c.key_index >= 0) {
        EXPECT_EQ((uint32_t)c.key_index, (rs8 >> 9) & 0x7F) << c.desc;
    }
    ASSERT_EQ(f.size() + 4, got.size()) << c.desc << ": the frame and its FCS";
    const size_t body_at = c.type == kCcmp ? 32 : 24 + (c.type == kTkip ? 8 : 4);
    const bool clear_body = c.key_index >= 0 && !(c.rs8_bits & (1u << 3));
    EXPECT_EQ(clear_body, std::memcmp(got.data() + body_at, plain.data() + 24, plain.size() - 24) == 0)
        << c.desc << ": the body decrypted in place";
    EXPECT_EQ(0, std::memcmp(got.data(), f.data(), 24)) << "the header as it came";
}

const RxKeyCase kRxKeys[] = {
    {"CCMP, the sender's entry", kCcmp, true, false, true, true, 0, 9},
    {"CCMP under another key", kCcmp, true, false, false, true, 1u << 3, 9},
    {"CCMP, no entry for the sender", kCcmp, false, false, true, true, 1u << 31, -1},
    {"CCMP group frame, key id 1", kCcmp, true, true, true, true, 0, 1},
    {"WEP-40, the sender's entry", 0, true, false, true, true, 0, 9},
    {"WEP-40 under another key", 0, true, false, false, true, 1u << 3, 9},
    {"TKIP, the sender's entry", kTkip, true, false, true, true, 0, 9},
    {"TKIP with another Michael key", kTkip, true, false, true, false, 1u << 5, 9},
    {"TKIP under another key", kTkip, true, false, false, true, 1u << 3, 9},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7200RxKey, ::testing::ValuesIn(kRxKeys));

// A frame not protected passes the key cache untouched: no key miss, no
// key index.
TEST_F(Kr7200OnTheAir, AnUnprotectedFrameIsNoKeyMiss)
{
    put_key(9, kCcmp, kTk, kPeerMac);
    std::vector<uint8_t> got;
    const uint32_t rs8 = hear(data_frame(kChipMac, kPeerMac, 0x02), &got);
    EXPECT_EQ(3u, rs8 & 0x80000103u) << "done, frame ok, no key index, no key miss";
}

// QoS data from the chip to the peer, TID 0, sequence number seq, its
// header padded to 28 bytes as the driver hands it down.
std::vector<uint8_t> qos_to_peer(uint16_t seq)
{
    std::vector<uint8_t> f = data_frame(kPeerMac, kChipMac, 0x01);
    f[0] = 0x88;
    f[22] = (uint8_t)(seq << 4);
    f[23] = (uint8_t)(seq >> 4);
    f.insert(f.begin() + 24, {0x00, 0x00, 0x00, 0x00});
    return f;
}

// Three sub-frames marked as one aggregate (control word 1 bits 30 and 29,
// the last without 29) at MCS 5, 40 MHz, short guard interval, then a plain
// frame: the aggregate goes as one A-MPDU without its header padding, the
// queue waits for the Block Ack, which fills the status of the aggregate's
// last descriptor (bit 30, bitmap, starting sequence number, TID); then the
// plain frame goes and completes.
TEST_F(Kr7200OnTheAir, AnAggregateGoesAsOneAmpduAndCompletesWithItsBlockAck)
{
    std::vector<std::vector<uint8_t>> frames;
    for (uint16_t i = 0; i < 4; i++)
        frames.push_back(qos_to_peer((uint16_t)(100 + i)));
    tx_.assign(4, std::vector<uint32_t>(24, 0));
    std::vector<uint32_t> at(4);
    for (size_t i = 0; i < 4; i++)
        at[i] = map(tx_[i].data(), 24 * 4);
    for (size_t i = 0; i < 4; i++) {
        std::vector<uint32_t>& d = tx_[i];
        d[0] = i < 3 ? at[i + 1] : 0;
        d[1] = map(frames[i].data(), frames[i].size());
        d[2] = (uint32_t)frames[i].size() - 2 + 4;   // the frame length: without the padding, with the FCS
        d[3] = (uint32_t)frames[i].size() | (i < 3 ? 0x40000000u : 0) | (i < 2 ? 0x20000000u : 0);
        d[5] = i < 3 ? 0x85 : 0x0B;
        d[9] = i < 3 ? 0x3 : 0;   // series 0: 40 MHz, short guard interval
    }
    wr(0x0800, at[0]);
    wr(0x0840, 1);
    EXPECT_EQ(0u, tx_[2][23] & 1) << "the aggregate waits for its answer";
    EXPECT_EQ(0u, tx_[3][23] & 1) << "and the frame behind it for the aggregate";
    plat::run_for_ms(5);

    ASSERT_EQ(4u, peer_.heard.size());
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const sim_air::AirFrame& f = peer_.heard[i];
        EXPECT_NE(0u, f.ampdu_ref);
        EXPECT_EQ(i == 2, f.ampdu_last);
        EXPECT_EQ(5, f.mcs);
        EXPECT_TRUE(f.ht40);
        EXPECT_TRUE(f.short_gi);
        std::vector<uint8_t> unpadded = frames[i];
        unpadded.erase(unpadded.begin() + 26, unpadded.begin() + 28);
        EXPECT_EQ(unpadded, f.bytes) << "the header's padding dropped";
    }
    EXPECT_EQ(0u, peer_.heard[3].ampdu_ref);
    EXPECT_EQ(1u, air_->ampdus_sent());
    EXPECT_EQ(1u, chip_->dma().aggregates_sent());

    const std::vector<uint32_t>& last = tx_[2];
    ASSERT_EQ(1u, last[23] & 1) << "done";
    EXPECT_NE(0u, last[14] & 0x40000000u) << "a Block Ack";
    EXPECT_EQ(0x7u, last[17]) << "the three sub-frames acknowledged";
    EXPECT_EQ(0u, last[18]);
    EXPECT_EQ(100u, (last[23] >> 1) & 0xFFF) << "the Block Ack's starting sequence number";
    EXPECT_EQ(0u, last[23] >> 28) << "TID 0";
    EXPECT_EQ(0u, last[15] & 0x2) << "not failed";
    EXPECT_EQ(0u, tx_[0][23] | tx_[1][23]) << "one status, in the aggregate's last descriptor";
    EXPECT_EQ(1u, tx_[3][23] & 1) << "the plain frame after it completed";
    EXPECT_EQ(0u, tx_[3][14] & 0x40000000u);
}

struct AckCase {
    const char* desc;
    const uint8_t* to;
    uint32_t tries;
    uint32_t ctl1;         // 0x01000000: no acknowledgement asked for
    size_t sent;           // tries on the air
    bool failed;
    uint32_t long_retries;
};

class Kr7200FrameAck : public Kr7200OnTheAir, public ::testing::WithParamInterface<AckCase> {};

// A unicast frame completes with what the air answered: acknowledged on
// its first try, or tried again (with the Retry bit) until its tries run
// out and failed with excessive retries; a frame that asks for no
// acknowledgement, or a group one, goes once and completes.
TEST_P(Kr7200FrameAck, AFrameCompletesWithItsAcknowledgementOrItsTriesRunOut)
{
    const AckCase& c = GetParam();
    std::vector<uint8_t> f = data_frame(c.to, kChipMac, 0x01);
    send(f, -1, c.tries, c.ctl1);
    plat::run_for_ms(20);
    const std::vector<uint32_t>& d = tx_.back();
    ASSERT_EQ(1u, d[23] & 1) << c.desc << ": done";
    EXPECT_EQ(c.failed, (d[15] & 0x2) != 0) << c.desc << ": excessive retries";
    EXPECT_EQ(c.long_retries, (d[15] >> 8) & 0xF) << c.desc;
    ASSERT_EQ(c.sent, peer_.heard.size()) << c.desc;
    for (size_t i = 0; i < c.sent; i++)
        EXPECT_EQ(i > 0, (peer_.heard[i].bytes[1] & 0x08) != 0) << c.desc << ": the Retry bit of try " << i;
}

const AckCase kAckCases[] = {
    {"to the peer", kPeerMac, 4, 0, 1, false, 0},
    {"to nobody", kAbsentMac, 4, 0, 4, true, 0xF},
    {"to nobody, no tries given", kAbsentMac, 0, 0, 1, true, 0xF},
    {"to nobody, no acknowledgement asked", kAbsentMac, 4, 0x01000000, 1, false, 0},
    {"broadcast", kBroadcastMac, 4, 0, 1, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7200FrameAck, ::testing::ValuesIn(kAckCases));

// A frame waiting for its acknowledgement keeps its queue's Q_TXE bit set,
// as a stop of the queue sees it: the stop (Q_TXD, the bit polled clear,
// Q_TXD cleared) ends with that frame done and the frame linked behind it
// never read, its buffers free to go.
TEST_F(Kr7200OnTheAir, AFrameOnTheAirHoldsItsQueueUntilItEnds)
{
    std::vector<std::vector<uint8_t>> frames = {data_frame(kAbsentMac, kChipMac, 0x01),
                                                data_frame(kPeerMac, kChipMac, 0x01)};
    tx_.assign(2, std::vector<uint32_t>(24, 0));
    uint32_t at[2];
    for (size_t i = 0; i < 2; i++) {
        std::vector<uint32_t>& d = tx_[i];
        d[1] = map(frames[i].data(), frames[i].size());
        d[2] = (uint32_t)frames[i].size();
        d[3] = (uint32_t)frames[i].size();
        d[4] = 4u << 16;
        d[5] = 0x0B;
        at[i] = map(d.data(), d.size() * 4);
    }
    tx_[0][0] = at[1];
    auto txe = [this] { return READ_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + 0x0840)) & 1; };
    wr(0x0800, at[0]);
    wr(0x0840, 1);
    EXPECT_EQ(1u, txe()) << "the first frame on the air";
    wr(0x0880, 1);
    int polls = 0;
    for (; txe() && polls < 10000; polls++)
        plat::run_for_us(10);
    EXPECT_LT(0, polls) << "the stop waited for the frame on the air";
    EXPECT_EQ(1u, tx_[0][23] & 1) << "the frame on the air done";
    wr(0x0880, 0);
    plat::run_for_ms(20);
    EXPECT_EQ(0u, tx_[1][23] & 1) << "the frame behind it not walked";
    for (const sim_air::AirFrame& f : peer_.heard)
        EXPECT_EQ(0, std::memcmp(&f.bytes[4], kAbsentMac, 6)) << "only the first frame's tries on the air";
}

// A QoS data frame sent alone completes with its TID in status word 9, as
// the driver checks a block-ack window member's status against its TID.
TEST_F(Kr7200OnTheAir, AQosFrameAloneCompletesWithItsTid)
{
    std::vector<uint8_t> f = qos_to_peer(7);
    f[24] = 6;
    send(f, -1, 2);
    const std::vector<uint32_t>& d = tx_.back();
    ASSERT_EQ(1u, d[23] & 1) << "done";
    EXPECT_EQ(0u, d[15] & 0x2) << "acknowledged";
    EXPECT_EQ(6u, d[23] >> 28) << "TID 6";
}

// A peer's A-MPDU of three QoS data sub-frames at MCS 7, 40 MHz, short
// guard interval: each lands in its own descriptor (its header padded to
// 28 bytes in host memory), word 8 bit 17 on all,
// bit 16 on all but the last; word 0 the HT rate code, word 3 the guard
// interval and width.
TEST_F(Kr7200OnTheAir, AnAmpduHeardLandsWithItsAggregateFlags)
{
    ring(3);
    std::vector<std::vector<uint8_t>> mpdus;
    for (uint8_t i = 0; i < 3; i++) {
        std::vector<uint8_t> f = data_frame(kChipMac, kPeerMac, 0x02);
        f[0] = 0x88;   // QoS data, TID 0
        f.insert(f.begin() + 24, {0x00, 0x00});
        f[22] = (uint8_t)(i << 4);
        mpdus.push_back(f);
    }
    sim_air::TxParams p;
    p.mcs = 7;
    p.ht40 = true;
    p.short_gi = true;
    air_->transmit_ampdu(&peer_, mpdus, p);
    plat::run_for_ms(2);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const std::vector<uint32_t>& d = rx_[i];
        ASSERT_EQ(1u, d[12] & 1) << "done";
        EXPECT_EQ(1u, (d[12] >> 17) & 1) << "a sub-frame of an aggregate";
        EXPECT_EQ(i < 2 ? 1u : 0u, (d[12] >> 16) & 1) << "more to come";
        EXPECT_EQ(0x87u, d[4] >> 24) << "MCS 7";
        EXPECT_EQ(3u, d[7] & 3) << "short guard interval, 40 MHz";
        const std::vector<uint8_t> padded = sim_air::pad_data_header(mpdus[i]);
        ASSERT_EQ(mpdus[i].size() + 2, padded.size()) << "the QoS header padded to 28 bytes";
        EXPECT_EQ(padded.size() + 4, d[5] & 0xFFF) << "and the FCS behind the frame";
        EXPECT_EQ(0, std::memcmp(bufs_[i].data(), padded.data(), padded.size()));
    }
}

}  // namespace
