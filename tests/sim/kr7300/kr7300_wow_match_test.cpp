// The simulated kr7300 asleep and armed: frames from the air matched against
// its hardware wake patterns (bytes under the mask) and the magic packet,
// the wake status the hardware layer reads, and PME on the PCI function;
// protected frames opened by the key cache first; the offload engine's
// software patterns and AP-loss watch; the capture block of the frame that
// woke the chip.
#include <cstring>
#include <memory>
#include <vector>

#include "sim/air/air.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_wow_engine.h"
#include "sim/kr7300/kr7300_wow_match.h"
#include "sim/peers/rsn_crypto.h"
#include "tests/sim/kr7300/dma_fixture.h"

namespace {

constexpr uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x01};
constexpr uint8_t kBssid[6] = {0x02, 0, 0, 0, 0, 0x0B};
constexpr uint8_t kOther[6] = {0x02, 0, 0, 0, 0, 0x0C};
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint32_t kLengthRegs[4] = {0x8360, 0x8364, 0x8380, 0x8384};
constexpr uint32_t kFreq = 2437;

struct Sender : sim_air::AirRadio {
    void air_receive(const sim_air::AirFrame&) override {}
};

std::vector<uint8_t> mgmt(uint8_t fc0, const uint8_t* to, const uint8_t* from, uint8_t duration = 0)
{
    std::vector<uint8_t> f = {fc0, 0x00, duration, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), {0x10, 0x00, 0x07, 0x00});  // sequence, reason 7
    return f;
}

// A data frame from the access point whose body carries a magic packet for
// mac repeated the given number of times, behind some other bytes.
std::vector<uint8_t> magic(const uint8_t* to, const uint8_t* mac, int repeats = 16)
{
    std::vector<uint8_t> f = {0x08, 0x02, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), {0x20, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x42, 0x11, 0x22, 0x33});
    f.insert(f.end(), 6, 0xFF);
    for (int i = 0; i < repeats; i++)
        f.insert(f.end(), mac, mac + 6);
    return f;
}

class Kr7300WowMatchTest : public kel_test::Kr7300DmaTest {
protected:
    void SetUp() override
    {
        Kr7300DmaTest::SetUp();
        air_ = std::make_unique<sim_air::Air>();
        link_ = std::make_unique<sim::Kr7300AirLink>(*chip_, *air_, kChipMac);
        kel_test::tune(*chip_, kFreq);
        air_->join(&ap_, kBssid, kFreq);
        wr(0x8000, kChipMac[0] | kChipMac[1] << 8 | kChipMac[2] << 16 | (uint32_t)kChipMac[3] << 24);
        wr(0x8004, kChipMac[4] | kChipMac[5] << 8);
        chip_->wow_match().connect_pci(&pci_);
    }
    void TearDown() override
    {
        air_->leave(&ap_);
        link_.reset();
        air_.reset();
        Kr7300DmaTest::TearDown();
    }

    // Pattern n as the hardware layer loads it: enable bit, 256 data bytes,
    // 32 mask bytes, the length byte.
    void load(uint32_t n, const std::vector<uint8_t>& pattern, const std::vector<uint8_t>& mask, uint32_t length)
    {
        const uint32_t en = n < 8 ? 0x825C : 0x8370;
        wr(en, chip_->bus().peek(en) | 1u << (n % 8));
        uint8_t p[256] = {}, m[32] = {};
        std::memcpy(p, pattern.data(), pattern.size());
        std::memcpy(m, mask.data(), mask.size());
        const uint32_t data = (n < 8 ? 0xE100 : 0xF100) + 0x100 * (n % 8);
        const uint32_t mreg = (n < 8 ? 0xEC00 : 0xFC00) + 0x20 * (n % 8);
        for (uint32_t i = 0; i < 64; i++)
            wr(data + 4 * i, p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | (uint32_t)p[4 * i + 3] << 24);
        for (uint32_t i = 0; i < 8; i++)
            wr(mreg + 4 * i, m[4 * i] | m[4 * i + 1] << 8 | m[4 * i + 2] << 16 | (uint32_t)m[4 * i + 3] << 24);
        const uint32_t lreg = kLengthRegs[n / 4];
        const uint32_t shift = (3 - n % 4) * 8;
        wr(lreg, (chip_->bus().peek(lreg) & ~(0xFFu << shift)) | length << shift);
    }
    // The driver's deauthentication pattern: frame control 0xC0, the BSSID
    // as transmitter and BSSID; everything else left out.
    void load_deauth(uint32_t n)
    {
        std::vector<uint8_t> p(22, 0);
        p[0] = 0xC0;
        std::memcpy(&p[10], kBssid, 6);
        std::memcpy(&p[16], kBssid, 6);
        std::vector<uint8_t> m(32, 0xFF);
        m[0] = 0xFE;
        m[1] = 0x03;
        m[2] = 0xC0;
        load(n, p, m, 22);
    }
    void arm(bool with_magic)
    {
        wr(0x825C, chip_->bus().peek(0x825C) | 1u << 29 | (with_magic ? 1u << 16 : 0));
    }
    void pme_enable(uint16_t word)
    {
        pci_.config_write(sim::PciConfig::kPmControl, &word, 2);
    }
    void hear(const std::vector<uint8_t>& frame)
    {
        air_->transmit(&ap_, frame, sim_air::TxParams{});
        plat::run_for_ms(20);
    }

    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim::Kr7300AirLink> link_;
    Sender ap_;
    sim::PciConfig pci_{0x30};
};

struct MatchCase {
    const char* desc;
    int pattern;            // the deauthentication pattern's number, -1: none
    bool armed;
    bool magic;             // magic packet enabled
    bool enables_cleared;   // the pattern enables cleared after loading
    std::vector<uint8_t> frame;
    std::vector<uint32_t> matches;
    uint32_t status_825c;   // 0x825C bits 8-15 and 17 afterwards
    uint32_t status_8370;   // bits 8-15 of 0x8370 afterwards
};

class Kr7300WowMatchCases : public Kr7300WowMatchTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(Kr7300WowMatchCases, WakesOnlyOnAnEnabledPatternUnderItsMaskOrItsOwnMagicPacket)
{
    const MatchCase& c = GetParam();
    if (c.pattern >= 0)
        load_deauth((uint32_t)c.pattern);
    if (c.armed)
        arm(c.magic);
    if (c.enables_cleared)
        wr(0x825C, 1u << 29);
    hear(c.frame);
    EXPECT_EQ(c.matches, chip_->wow_match().matches());
    EXPECT_EQ(c.status_825c, chip_->bus().peek(0x825C) & 0x2FF00);
    EXPECT_EQ(c.status_8370, chip_->bus().peek(0x8370) & 0xFF00);
}

std::vector<uint8_t> with_byte(std::vector<uint8_t> f, size_t at, uint8_t v)
{
    f[at] = v;
    return f;
}
std::vector<uint8_t> cut(std::vector<uint8_t> f, size_t n)
{
    f.resize(n);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Kr7300WowMatchCases,
    ::testing::Values(
        MatchCase{"deauthentication from the BSSID, pattern 1", 1, true, false, false,
                  mgmt(0xC0, kChipMac, kBssid), {1}, 0x200, 0},
        MatchCase{"a left-out byte (duration) differs: still a match", 1, true, false, false,
                  mgmt(0xC0, kChipMac, kBssid, 0x3A), {1}, 0x200, 0},
        MatchCase{"a compared byte (BSSID) differs", 1, true, false, false,
                  with_byte(mgmt(0xC0, kChipMac, kBssid), 21, 0x0D), {}, 0, 0},
        MatchCase{"a disassociation is not a deauthentication", 1, true, false, false,
                  mgmt(0xA0, kChipMac, kBssid), {}, 0, 0},
        MatchCase{"a frame shorter than the pattern", 1, true, false, false,
                  cut(mgmt(0xC0, kChipMac, kBssid), 21), {}, 0, 0},
        MatchCase{"not armed", 1, false, false, false, mgmt(0xC0, kChipMac, kBssid), {}, 0, 0},
        MatchCase{"pattern loaded, its enable cleared", 1, true, false, true, mgmt(0xC0, kChipMac, kBssid), {}, 0, 0},
        MatchCase{"to another station: the receive filter drops it", 1, true, false, false,
                  mgmt(0xC0, kOther, kBssid), {}, 0, 0},
        MatchCase{"to broadcast", 1, true, false, false, mgmt(0xC0, kBroadcast, kBssid), {1}, 0x200, 0},
        MatchCase{"pattern 10, in the second bank", 10, true, false, false, mgmt(0xC0, kChipMac, kBssid), {10}, 0,
                  0x400},
        MatchCase{"magic packet for the chip", -1, true, true, false, magic(kChipMac, kChipMac), {16}, 0x20000, 0},
        MatchCase{"magic packet for another address", -1, true, true, false, magic(kChipMac, kOther), {}, 0, 0},
        MatchCase{"fifteen repetitions are not a magic packet", -1, true, true, false, magic(kChipMac, kChipMac, 15),
                  {}, 0, 0},
        MatchCase{"magic packet without the magic enable", -1, true, false, false, magic(kChipMac, kChipMac), {}, 0,
                  0}),
    [](const ::testing::TestParamInfo<MatchCase>& i) { return std::to_string(i.index); });

TEST_F(Kr7300WowMatchTest, AMatchRaisesPmeOnceWhileEnabledAndTheWakeWordClearsIt)
{
    load_deauth(0);
    arm(false);
    pme_enable(0x8103);  // D3, PME enabled, status written 1
    EXPECT_EQ(0x0103, pci_.read16(0x44)) << "PME status is write-one-to-clear";
    hear(mgmt(0xC0, kChipMac, kBssid));
    EXPECT_EQ(0x8103, pci_.read16(0x44));
    EXPECT_EQ(1u, pci_.pmes_signalled());
    hear(mgmt(0xC0, kChipMac, kBssid));
    EXPECT_EQ(1u, pci_.pmes_signalled()) << "PME stays asserted until its status is cleared";
    pme_enable(0x8000);  // the wake-up's word: D0, status cleared, PME off
    EXPECT_EQ(0x0000, pci_.read16(0x44));

    // Armed without PME enable (0x8003): the status is set in the chip, no PME.
    chip_->bus().poke(0x825C, chip_->bus().peek(0x825C) & ~0xFF00u);
    pme_enable(0x8003);
    hear(mgmt(0xC0, kChipMac, kBssid));
    EXPECT_EQ(0x100u, chip_->bus().peek(0x825C) & 0xFF00);
    EXPECT_EQ(0x0003, pci_.read16(0x44));
    EXPECT_EQ(1u, pci_.pmes_signalled());
}

TEST_F(Kr7300WowMatchTest, WithTheOffloadEngineRunningItsWakeStatusTellsTheEnabledEvents)
{
    load_deauth(0);
    arm(true);
    wr(0x20018, 1u << 4);
    wr(0x20010, 1u << 3);  // the engine wakes on magic packets only
    hear(mgmt(0xC0, kChipMac, kBssid));
    EXPECT_EQ(0u, chip_->bus().peek(0x2000C)) << "pattern wakes not enabled in the engine";
    hear(magic(kChipMac, kChipMac));
    EXPECT_EQ(1u << 3, chip_->bus().peek(0x2000C));
    EXPECT_EQ((std::vector<uint32_t>{0, 16}), chip_->wow_match().matches());
}

/* ---- the capture block, protected frames, the offload engine ------------------------------------------- */

// A QoS data frame from the access point to the station: QoS control, then
// LLC/SNAP with the ethertype and the body.
std::vector<uint8_t> qos_data(const uint8_t* to, uint16_t ethertype, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> f = {0x88, 0x02, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), {0x30, 0x00, 0x00, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, (uint8_t)(ethertype >> 8),
                       (uint8_t)ethertype});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<uint8_t> numbered(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 7 + 1);
    return b;
}

class Kr7300WowCapture : public Kr7300WowMatchTest {
protected:
    // What the host reads back: the marker, the information word and
    // (length) bytes of the frame.
    uint32_t marker() { return chip_->bus().peek(0xE900); }
    uint32_t info() { return chip_->bus().peek(0xE904); }
    std::vector<uint8_t> captured()
    {
        const uint32_t length = info() >> 16;
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < length; i++)
            out.push_back((uint8_t)(chip_->bus().peek(0xE908 + 4 * (i / 4)) >> (8 * (i % 4))));
        return out;
    }
    // A pattern on the first bytes of a frame: every byte compared up to n.
    void load_prefix(uint32_t slot, const std::vector<uint8_t>& frame, uint32_t n)
    {
        load(slot, std::vector<uint8_t>(frame.begin(), frame.begin() + n), std::vector<uint8_t>(32, 0x00), n);
    }
    // A CCMP key for frames from the access point (type 6, entry 9), or the
    // group key of id 1 (entry 1, no address).
    void put_ccmp_key(uint32_t i, const std::vector<uint8_t>& k, const uint8_t* mac)
    {
        auto w32 = [&](size_t at) { return (uint32_t)k[at] | k[at + 1] << 8 | k[at + 2] << 16 | (uint32_t)k[at + 3] << 24; };
        const uint32_t e = 0x8800 + 32 * i;
        wr(e, w32(0));
        wr(e + 4, (uint32_t)k[4] | k[5] << 8);
        wr(e + 8, w32(6));
        wr(e + 12, (uint32_t)k[10] | k[11] << 8);
        wr(e + 16, w32(12));
        wr(e + 20, 6);
        uint64_t v = 0;
        for (int b = 5; mac && b >= 0; b--)
            v = v << 8 | mac[b];
        v >>= 1;
        wr(e + 24, (uint32_t)v);
        wr(e + 28, (uint32_t)(v >> 32) | 0x8000);
    }
};

TEST_F(Kr7300WowCapture, AHardwarePatternWakeRecordsItsIndexAndTheFrameAsHeard)
{
    const std::vector<uint8_t> f = mgmt(0xC0, kChipMac, kBssid);
    load_prefix(6, f, 16);
    arm(false);
    hear(f);
    ASSERT_EQ((std::vector<uint32_t>{6}), chip_->wow_match().matches());
    EXPECT_EQ(0x12345678u, marker());
    EXPECT_EQ(6u | (uint32_t)f.size() << 16, info());
    EXPECT_EQ(f, captured());
}

TEST_F(Kr7300WowCapture, AQosDataHeaderIsStoredPaddedTo28BytesAndTheMagicPacketHasNoPatternIndex)
{
    std::vector<uint8_t> body(6, 0xFF);
    for (int i = 0; i < 16; i++)
        body.insert(body.end(), kChipMac, kChipMac + 6);
    const std::vector<uint8_t> f = qos_data(kChipMac, 0x0842, body);
    arm(true);
    hear(f);
    ASSERT_EQ((std::vector<uint32_t>{sim::Kr7300WowMatch::kMagic}), chip_->wow_match().matches());
    std::vector<uint8_t> padded = f;
    padded.insert(padded.begin() + 26, 2, 0);
    EXPECT_EQ(0xFFu | (uint32_t)padded.size() << 16, info());
    EXPECT_EQ(padded, captured());
}

TEST_F(Kr7300WowCapture, ALongFrameIsCapturedUpToTheBlocksEnd)
{
    const std::vector<uint8_t> f = qos_data(kChipMac, 0x0800, numbered(900));
    load_prefix(0, f, 24);
    arm(false);
    hear(f);
    ASSERT_EQ(1u, chip_->wow_match().matches().size());
    EXPECT_EQ(760u, info() >> 16);
    EXPECT_EQ(0u, chip_->bus().peek(0xEC00)) << "nothing written past 0xEBFF (pattern 0's mask)";
    std::vector<uint8_t> padded = f;
    padded.insert(padded.begin() + 26, 2, 0);
    padded.resize(760);
    EXPECT_EQ(padded, captured());
}

struct ProtectedCase {
    const char* desc;
    bool group;          // broadcast under the group key (id 1) instead of the pairwise key
    bool right_key;      // sealed with the key the chip holds
    bool key_present;    // the chip holds a key at all
    bool wakes;
};

class Kr7300WowProtected : public Kr7300WowCapture, public ::testing::WithParamInterface<ProtectedCase> {};

// The pattern compares the clear body behind the CCMP header (the driver
// converts its patterns with the security header in place): only a frame
// the key cache opens can match it.
TEST_P(Kr7300WowProtected, AProtectedFrameIsMatchedAsTheKeyCacheOpensIt)
{
    const ProtectedCase& c = GetParam();
    const std::vector<uint8_t> tk = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                     0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    if (c.key_present)
        put_ccmp_key(c.group ? 1 : 9, tk, c.group ? nullptr : kBssid);
    std::vector<uint8_t> plain = qos_data(c.group ? kBroadcast : kChipMac, 0x0806, numbered(28));
    plain[1] = 0x42;   // from the DS, protected
    std::vector<uint8_t> used = tk;
    if (!c.right_key)
        used[3] ^= 0x5A;
    const std::vector<uint8_t> sealed = sim_peers::ccmp_encrypt(used, 0x1234, c.group ? 1 : 0, plain);

    // Frame control, then the ethertype 0x0806 behind header (26), CCMP header (8) and LLC/SNAP (6).
    std::vector<uint8_t> p(42, 0), m(32, 0xFF);
    p[0] = 0x88;
    p[1] = 0x42;
    p[40] = 0x08;
    p[41] = 0x06;
    m[0] = 0xFC;   // bytes 0 and 1
    m[5] = 0xFC;   // bytes 40 and 41
    load(3, p, m, 42);
    arm(false);
    hear(sealed);
    EXPECT_EQ(c.wakes ? std::vector<uint32_t>{3} : std::vector<uint32_t>{}, chip_->wow_match().matches());
    if (c.wakes) {
        // Header, CCMP header and clear body; the MIC (8) stays behind it.
        std::vector<uint8_t> opened(sealed.begin(), sealed.begin() + 34);
        opened.insert(opened.end(), plain.begin() + 26, plain.end());
        opened.insert(opened.end(), sealed.end() - 8, sealed.end());
        opened.insert(opened.begin() + 26, 2, 0);
        EXPECT_EQ(opened, captured());
    } else {
        EXPECT_NE(0x12345678u, marker());
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, Kr7300WowProtected,
                         ::testing::Values(ProtectedCase{"pairwise key", false, true, true, true},
                                           ProtectedCase{"group key", true, true, true, true},
                                           ProtectedCase{"sealed under another key", false, false, true, false},
                                           ProtectedCase{"no key in the cache", false, true, false, false}),
                         [](const ::testing::TestParamInfo<ProtectedCase>& i) { return std::to_string(i.index); });

// The engine's sixth record: six 146-byte software patterns (valid, length,
// 16 mask bytes, pattern bytes), as the hardware layer downloads them.
class Kr7300WowEngineWatch : public Kr7300WowCapture {
protected:
    void SetUp() override
    {
        Kr7300WowCapture::SetUp();
        engine_ = std::make_unique<sim::Kr7300WowEngine>(*chip_);
        wr(0xE0F8, 1u << 23);   // AP-loss wake
        wr(0x8008, kBssid[0] | kBssid[1] << 8 | kBssid[2] << 16 | (uint32_t)kBssid[3] << 24);
        wr(0x800C, kBssid[4] | kBssid[5] << 8);
    }
    void TearDown() override
    {
        engine_.reset();
        Kr7300WowCapture::TearDown();
    }
    // Software pattern k compares the first n bytes of the frame.
    void software_pattern(std::vector<uint8_t>& store, uint32_t k, const std::vector<uint8_t>& frame, uint32_t n)
    {
        uint8_t* rec = &store[146 * k];
        rec[0] = 1;
        rec[1] = (uint8_t)n;
        std::memcpy(rec + 18, frame.data(), n);
    }
    // The download of record 6 and the engine's start, as the hardware layer
    // does them.
    void download_and_start(const std::vector<uint8_t>& store)
    {
        for (size_t i = 0; i < store.size(); i += 4) {
            uint32_t w = 0;
            std::memcpy(&w, &store[i], std::min<size_t>(4, store.size() - i));
            wr(0xF100 + (uint32_t)i, w);
        }
        wr(0xFFFC, (uint32_t)store.size() << 16 | 0x440);
        wr(0xFFF8, 6u << 24);
        wr(0xFFF4, 1);
        wr(0x20018, 1u << 4);
        wr(0x20010, 1u << 2 | 1u << 1);   // user patterns, beacon miss
        wr(0x20014, 0x81);
    }
    std::unique_ptr<sim::Kr7300WowEngine> engine_;
};

TEST_F(Kr7300WowEngineWatch, ASoftwarePatternWakesThroughTheEngineWithItsOwnIndex)
{
    const std::vector<uint8_t> f = qos_data(kChipMac, 0x0800, numbered(40));
    std::vector<uint8_t> other = f;
    other[40] ^= 1;
    std::vector<uint8_t> store(876, 0);
    software_pattern(store, 0, other, 48);   // differs in byte 40
    software_pattern(store, 2, f, 48);
    store[146 * 2 + 2 + 5] = 0x01;           // byte 40 left out of pattern 18
    arm(false);
    pme_enable(0x8103);
    download_and_start(store);
    other[41] ^= 1;
    hear(other);                             // pattern 16 no longer, 18 differs at 41
    EXPECT_TRUE(chip_->wow_match().matches().empty());
    hear(f);
    ASSERT_EQ((std::vector<uint32_t>{0x92}), chip_->wow_match().matches()) << "software pattern 18";
    EXPECT_EQ(1u << 2, chip_->bus().peek(0x2000C)) << "the engine's pattern wake";
    EXPECT_EQ(0x92u, info() & 0xFF);
    EXPECT_EQ(1u, pci_.pmes_signalled());
}

TEST_F(Kr7300WowEngineWatch, SoftwarePatternsNeedTheEngineRunning)
{
    const std::vector<uint8_t> f = qos_data(kChipMac, 0x0800, numbered(40));
    std::vector<uint8_t> store(876, 0);
    software_pattern(store, 0, f, 48);
    arm(false);
    download_and_start(store);
    wr(0x20014, 0);   // the wake-up cleared the handshake: the engine has stopped
    hear(f);
    EXPECT_TRUE(chip_->wow_match().matches().empty());
}

struct ApLossCase {
    const char* desc;
    uint8_t fc0;
    const uint8_t* from;
    uint32_t control;   // 0xE0F8
    bool wakes;
    uint32_t aux;       // 0xE100 afterwards
};

class Kr7300WowApLoss : public Kr7300WowEngineWatch, public ::testing::WithParamInterface<ApLossCase> {};

TEST_P(Kr7300WowApLoss, TheEngineWakesWhenItsAccessPointLetsTheStationGo)
{
    const ApLossCase& c = GetParam();
    arm(false);
    download_and_start(std::vector<uint8_t>(876, 0));
    wr(0xE0F8, c.control);
    const std::vector<uint8_t> f = mgmt(c.fc0, kChipMac, c.from);
    hear(f);
    EXPECT_EQ(c.wakes ? std::vector<uint32_t>{sim::Kr7300WowMatch::kApLoss} : std::vector<uint32_t>{},
              chip_->wow_match().matches());
    EXPECT_EQ(c.wakes ? 1u << 6 : 0u, chip_->bus().peek(0xE0FC));
    EXPECT_EQ(c.aux, chip_->bus().peek(0xE100));
    if (c.wakes) {
        EXPECT_EQ(0xFFu | (uint32_t)f.size() << 16, info());
        EXPECT_EQ(f, captured());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Kr7300WowApLoss,
    ::testing::Values(ApLossCase{"deauthentication from the BSS", 0xC0, kBssid, 1u << 23, true, 1u << 9},
                      ApLossCase{"disassociation from the BSS", 0xA0, kBssid, 1u << 23, true, 1u << 10},
                      ApLossCase{"AP-loss wake off", 0xC0, kBssid, 0, false, 0},
                      ApLossCase{"from another BSS", 0xC0, kOther, 1u << 23, false, 0},
                      ApLossCase{"an action frame from the BSS", 0xD0, kBssid, 1u << 23, false, 0}),
    [](const ::testing::TestParamInfo<ApLossCase>& i) { return std::to_string(i.index); });

struct BeaconWatchCase {
    const char* desc;
    uint32_t enables;      // 0x20010
    int beacon_every_ms;   // 0: the BSS falls silent
    bool wakes;
};

class Kr7300WowBeaconWatch : public Kr7300WowEngineWatch, public ::testing::WithParamInterface<BeaconWatchCase> {};

// The engine's beacon watch: ten beacon intervals without a beacon from the
// BSS wake the chip (beacon-miss wake enabled), and the capture block's
// marker is cleared, no frame being behind this wake.
TEST_P(Kr7300WowBeaconWatch, TheEngineWakesWhenTheBssBeaconsNoMore)
{
    const BeaconWatchCase& c = GetParam();
    arm(false);
    download_and_start(std::vector<uint8_t>(876, 0));
    wr(0x20010, c.enables);
    chip_->bus().poke(0xE900, 0x12345678);   // an older capture
    std::vector<uint8_t> beacon = mgmt(0x80, kBroadcast, kBssid);
    for (int t = 0; t < 2000; t += 100) {
        if (c.beacon_every_ms)
            air_->transmit(&ap_, beacon, sim_air::TxParams{});
        plat::run_for_ms(100);
    }
    EXPECT_EQ(c.wakes ? std::vector<uint32_t>{sim::Kr7300WowMatch::kBeaconLoss} : std::vector<uint32_t>{},
              chip_->wow_match().matches());
    EXPECT_EQ(c.wakes ? 1u << 1 : 0u, chip_->bus().peek(0x2000C) & (1u << 1));
    EXPECT_EQ(c.wakes ? 0u : 0x12345678u, marker());
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300WowBeaconWatch,
                         ::testing::Values(BeaconWatchCase{"the BSS falls silent", 1u << 1, 0, true},
                                           BeaconWatchCase{"beacons keep coming", 1u << 1, 100, false},
                                           BeaconWatchCase{"beacon-miss wake not enabled", 1u << 2, 0, false}),
                         [](const ::testing::TestParamInfo<BeaconWatchCase>& i) { return std::to_string(i.index); });

}  // namespace
