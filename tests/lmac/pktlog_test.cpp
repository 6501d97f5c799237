// The packet log: its ring (wrapped bodies, headers moved to the start, the
// read offset never left inside a record), the stream the reader sees, the
// start and read entries, the records' fields and the stop triggers.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "lmac/kel_pktlog.h"
#include "lmac/kel_rate.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// A copy of one record from the stream, its body without the 12 header bytes. It owns its bytes,
// so results of several reads can be kept side by side.
struct Rec {
    uint32_t flags;
    uint16_t type;
    std::vector<uint8_t> body;
};

// Tests look at the log from two sides: through pl at the ring's offsets and masks, and through
// records() at what a reader gets. The pointer is borrowed from the device, so a test that
// detaches and attaches again must fetch it anew.
class PktlogTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        // The trigger reset takes no device, so what it clears is not part of one; without it,
        // counts could carry over from an earlier test.
        pktlog_reset_triggers();
        attach_ok();
        ASSERT_EQ(STATUS_SUCCESS, pktlog_attach(sc));
        pl = static_cast<kel_pktlog_state*>(sc->sc_pktlog);
    }
    void TearDown() override
    {
        // Also reached when a test has already detached the log, so a second detach must cope with
        // sc_pktlog being null. It comes before the base class takes the device down.
        if (sc)
            pktlog_detach(sc);
        LmacTest::TearDown();
    }
    // A small ring, set before the first enable.
    void small_ring(int32_t size)
    {
        // The ring is created by the first start, so a size written later would not shape it. Mask
        // 0 turns on every event.
        pl->ring_size = size;
        ASSERT_EQ(STATUS_SUCCESS, pktlog_start_logging(sc, 0));
    }
    void text(size_t n, char c) { ASSERT_EQ(1, pktlog_log_text(sc, std::string(n, c).c_str(), 0)); }
    // The records of one buffer read, split at their headers.
    std::vector<Rec> records()
    {
        // As large as the ring, because a buffer read refuses anything smaller, however few
        // records there are.
        std::vector<uint8_t> buf((size_t)pl->ring_size, 0);
        uint32_t needed = 0, written = 0;
        EXPECT_EQ(STATUS_SUCCESS, pktlog_read_buffer(sc, buf.data(), (uint32_t)buf.size(), &needed, &written));
        std::vector<Rec> out;
        for (size_t at = 0; at + 12 <= written;) {
            // Copied out rather than cast, since records are not padded and a header can start at
            // an odd offset: after a 5-byte body at 0 the next one is at 17.
            kel_pktlog_rec_hdr h;
            std::memcpy(&h, &buf[at], 12);
            EXPECT_GE(h.length, 0);
            EXPECT_LE(at + 12 + (size_t)h.length, written);
            out.push_back({h.flags, h.type, std::vector<uint8_t>(&buf[at + 12], &buf[at + 12 + (size_t)h.length])});
            at += 12 + (size_t)h.length;
        }
        return out;
    }
    std::string text_of(const Rec& r) { return std::string(r.body.begin(), r.body.end()); }
    kel_pktlog_ring* ring() { return pl->ring; }

    kel_pktlog_state* pl = nullptr;
};

/* ---- ring ------------------------------------------------------------------------------- */

TEST_F(PktlogTest, TheRingsHeadAndTheFirstRecordSettingTheReadOffset)
{
    small_ring(100);
    EXPECT_EQ(KEL_PKTLOG_MAGIC, ring()->magic);
    EXPECT_EQ(7735225u, ring()->magic);
    EXPECT_EQ(10010u, ring()->version);
    // An offset of -1 marks a ring without records; 0 could not, as it is a valid place for one.
    EXPECT_EQ(-1, ring()->read_offset);
    EXPECT_EQ(0, ring()->write_offset);
    text(10, 'a');
    EXPECT_EQ(0, ring()->read_offset) << "the first record's own header";
    // 12 header bytes and 10 of text make 22. The second record adds 12 + 5 and ends at 39, while
    // the read offset stays at the oldest header.
    EXPECT_EQ(22, ring()->write_offset);
    text(5, 'b');
    EXPECT_EQ(0, ring()->read_offset);
    EXPECT_EQ(39, ring()->write_offset);
}

struct WrapCase {
    // Describes the case for the reader only. The tests are named by index, because gtest names
    // may not contain spaces or punctuation.
    const char* desc;
    std::vector<size_t> texts;   // body lengths written in order
    int32_t write_offset;        // afterwards
    int32_t read_offset;
    std::vector<size_t> left;    // the bodies the reader shows, oldest first
};

class PktlogWrap : public PktlogTest, public ::testing::WithParamInterface<WrapCase> {};

// Ring of 100 bytes.
TEST_P(PktlogWrap, WrappedBodiesAndMovedHeadersReadBackContiguousAndInOrder)
{
    const WrapCase& c = GetParam();
    small_ring(100);
    char ch = 'a';
    // Each text has its own letter, so a body shows which record it came from and any mixing of
    // two records.
    for (size_t n : c.texts)
        text(n, ch++);
    EXPECT_EQ(c.write_offset, ring()->write_offset);
    EXPECT_EQ(c.read_offset, ring()->read_offset);
    const std::vector<Rec> recs = records();
    ASSERT_EQ(c.left.size(), recs.size());
    // The survivors are the newest records. With three texts written and two left, the first one
    // shown is 'a' + 3 - 2 = 'b'.
    const char first = (char)('a' + c.texts.size() - c.left.size());
    for (size_t i = 0; i < recs.size(); i++) {
        EXPECT_EQ(KEL_PLREC_TEXT, recs[i].type);
        EXPECT_EQ(std::string(c.left[i], (char)(first + i)), text_of(recs[i])) << "record " << i;
    }
}

// Trace of {32, 44, 10}: the first two records take 0 to 44 and 44 to 100, so the third header
// goes to 0 and its body ends at 22. That destroys the first record, and the read offset moves on
// to 44, the header of the second.
INSTANTIATE_TEST_SUITE_P(
    Ring, PktlogWrap,
    ::testing::Values(
        // 0+12+40 = 52, 52+12 = 64: 36 left < 40, the body goes to 0 over the first record.
        WrapCase{"a body that does not fit goes to 0, its header stays", {40, 40}, 40, 52, {40}},
        // 0+12+30 = 42, 42+12+35 = 89: 11 left, the next header at 0.
        WrapCase{"under 12 bytes left: the next header at 0", {30, 35}, 0, 0, {30, 35}},
        // 0+12+32 = 44, 44+12+44 = 100 exactly: the body stays, the next header at 0.
        WrapCase{"a body filling exactly to the end stays after its header", {32, 44}, 0, 0, {32, 44}},
        WrapCase{"exactly to the end, then one more over the first", {32, 44, 10}, 22, 44, {44, 10}},
        // After {30, 35} the write offset is 0: a 20-byte record there overwrites the first.
        WrapCase{"the next header at 0 overwrites the oldest", {30, 35, 20}, 32, 42, {35, 20}},
        WrapCase{"an empty text", {0}, 12, 0, {0}},
        // (100 - 12) / 2 = 44: a longer body, wrapped, could reach its own header.
        WrapCase{"a text over half the ring is cut", {60}, 56, 0, {44}}),
    [](const ::testing::TestParamInfo<WrapCase>& i) { return std::to_string(i.index); });

// Random record lengths in a small ring: after every record the reader shows
// exactly the newest records written, oldest first, each whole.
TEST_F(PktlogTest, OverwritingNeverLeavesTheReadOffsetInsideARecord)
{
    // Records take 12 to 71 bytes, so the ring holds several and wraps often. The cut for long
    // texts lies at (211 - 12) / 2 = 99, so none is shortened and the bodies compare whole.
    small_ring(211);
    std::deque<std::string> written;
    uint32_t seed = 12345;
    for (int i = 0; i < 400; i++) {
        // A fixed seed makes every run the same. Unsigned overflow wraps by definition, and the
        // length is taken from the upper bits because the low bits of such a generator repeat
        // quickly.
        seed = seed * 1103515245u + 12345u;
        const std::string t((seed >> 16) % 60, (char)('A' + i % 26));
        text(t.size(), t.empty() ? 'x' : t[0]);
        written.push_back(t);
        const std::vector<Rec> recs = records();
        // The record just written must always be readable, whatever it overwrote.
        ASSERT_FALSE(recs.empty());
        ASSERT_LE(recs.size(), written.size());
        for (size_t k = 0; k < recs.size(); k++)
            ASSERT_EQ(written[written.size() - recs.size() + k], text_of(recs[k])) << "after record " << i;
        // Everything older than the oldest shown no longer fits beside the newer ones.
        size_t bytes = 0;
        for (const Rec& r : recs)
            bytes += 12 + r.body.size();
        // The shown records and their headers must fit in the ring together; a larger sum would
        // mean that some bytes were read twice.
        ASSERT_LE(bytes, 211u);
    }
}

/* ---- entries ------------------------------------------------------------------------------ */

TEST_F(PktlogTest, ReadsRefuseShortBuffersWithTheSizeNeeded)
{
    small_ring(100);
    uint8_t buf[100] = {};
    // The 77 is a marker: a refused read reports the size needed but must leave the written count
    // alone.
    uint32_t needed = 0, written = 77;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, pktlog_read_header(sc, buf, 7, &needed, &written));
    EXPECT_EQ(8u, needed);
    EXPECT_EQ(77u, written);
    // The ring holds no record yet, still 99 bytes are too few: the size asked for is that of the
    // ring, not of its contents.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, pktlog_read_buffer(sc, buf, 99, &needed, &written));
    EXPECT_EQ(100u, needed);
    EXPECT_EQ(STATUS_SUCCESS, pktlog_read_header(sc, buf, 8, &needed, &written));
    EXPECT_EQ(8u, written);
    uint32_t head[2];
    std::memcpy(head, buf, 8);
    EXPECT_EQ(7735225u, head[0]);
    EXPECT_EQ(10010u, head[1]);
}

TEST_F(PktlogTest, AHeaderReadStopsLoggingAndAStartRestoresTheSavedMask)
{
    // The size is set by hand here because small_ring would start the log with mask 0 and so with
    // every event.
    pl->ring_size = 100;
    ASSERT_EQ(STATUS_SUCCESS, pktlog_start_logging(sc, KEL_PLEV_TEXT | KEL_PLEV_RX));
    EXPECT_EQ(0x22u, pl->event_mask);
    EXPECT_EQ(STATUS_SUCCESS, pktlog_start_logging(sc, KEL_PLEV_ALL));
    EXPECT_EQ(0x22u, pl->event_mask) << "a start while on changes nothing";

    uint8_t buf[100];
    uint32_t needed = 0, written = 0;
    ASSERT_EQ(STATUS_SUCCESS, pktlog_read_buffer(sc, buf, 100, &needed, &written));
    EXPECT_EQ(0x22u, pl->event_mask) << "reading the records does not stop logging";
    // Reading the head moves the mask to saved_mask and clears it, so the records stand still
    // while they are fetched.
    ASSERT_EQ(STATUS_SUCCESS, pktlog_read_header(sc, buf, 8, &needed, &written));
    EXPECT_EQ(0u, pl->event_mask);
    EXPECT_EQ(0, pktlog_log_text(sc, "lost", 0)) << "stopped";
    // Mask 0 takes the saved mask when there is one and falls back to 63 otherwise. The saved
    // value is used up by this.
    ASSERT_EQ(STATUS_SUCCESS, pktlog_start_logging(sc, 0));
    EXPECT_EQ(0x22u, pl->event_mask) << "the saved mask, not 63";
    EXPECT_EQ(0u, pl->saved_mask);
}

TEST_F(PktlogTest, MaskZeroEnablesEverythingAndEveryBufferReadStartsAtTheOldestRecord)
{
    small_ring(100);
    EXPECT_EQ(63u, pl->event_mask);
    text(4, 'a');
    text(6, 'b');
    // Two reads with nothing logged between them must give the same records, so a read leaves no
    // position behind and does not consume anything.
    const std::vector<Rec> first = records();
    const std::vector<Rec> second = records();
    ASSERT_EQ(2u, first.size());
    ASSERT_EQ(2u, second.size());
    EXPECT_EQ("aaaa", text_of(second[0])) << "not a continuation of the first read";
}

TEST_F(PktlogTest, WithoutStateOrRingEntriesDoNothingAndReturnZero)
{
    // The 9, 5 and 6 are markers that must survive. A length of 1 would be refused if there were a
    // ring, so success shows that the entries return before checking sizes.
    uint8_t buf[16] = {9};
    uint32_t needed = 5, written = 6;
    EXPECT_EQ(STATUS_SUCCESS, pktlog_read_header(sc, buf, 1, &needed, &written)) << "no ring yet";
    EXPECT_EQ(STATUS_SUCCESS, pktlog_read_buffer(sc, buf, 1, &needed, &written));
    EXPECT_EQ(5u, needed);
    EXPECT_EQ(6u, written);
    EXPECT_EQ(0, pktlog_log_text(sc, "x", 0));
    // The second half repeats the calls with the whole state gone, not just the ring. A start has
    // to succeed here too, although it has nothing to turn on.
    pktlog_detach(sc);
    EXPECT_EQ(nullptr, sc->sc_pktlog);
    EXPECT_EQ(STATUS_SUCCESS, pktlog_start_logging(sc, 0));
    EXPECT_EQ(STATUS_SUCCESS, pktlog_read_header(sc, buf, 1, &needed, &written));
    EXPECT_EQ(5u, needed);
    EXPECT_EQ(6u, written);
    EXPECT_EQ(9, buf[0]);
    EXPECT_EQ(0, pktlog_log_text(sc, "x", 0));
}

/* ---- records ------------------------------------------------------------------------------ */

uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }

// Builds an 802.11 header in which only the last two bytes of each address are set, the part the
// log keeps. An address is filled in if it fits whole: 10 bytes hold one, 16 hold two, 22 all
// three. Sequence control needs 24.
std::vector<uint8_t> header(uint8_t fc0, uint8_t fc1, size_t len)
{
    std::vector<uint8_t> f(len, 0);
    f[0] = fc0;
    f[1] = fc1;
    for (int a = 0; a < 3 && 10 + 6 * a <= (int)len; a++) {
        f[4 + 6 * a + 4] = (uint8_t)(0x10 * (a + 1));   // address a+1's tail: 0x1011, 0x2022, 0x3033
        f[4 + 6 * a + 5] = (uint8_t)(0x11 * (a + 1));
    }
    if (len >= 24) {
        f[22] = 0x50;
        f[23] = 0x12;
    }
    return f;
}

void desc_info(kel_hal*, kel_hal_desc_info* d)
{
    *d = {2, 3, 1, 2, 0, 0, 4, 3};   // tx control 2..4, tx status 1..2, rx status 4..6
}

// For one setting of the two DS bits, the address tails expected as BSSID, source and destination.
// The three addresses in the frame stay the same, so only the choice among them differs.
struct TailCase {
    uint8_t ds;
    uint16_t bssid, src, dst;
};

TEST_F(PktlogTest, AddressTailsFollowTheDsBitsAndDescriptorWordsTheHardwareLayersGeometry)
{
    // Large enough for all eight records without a wrap: four of 84 bytes and four of 88 with
    // their headers, 688 in all.
    small_ring(4096);
    sc->sc_mac_version = 0x280;
    sc->sc_mac_rev = 3;
    sc->sc_hal->kh_get_desc_info = desc_info;
    const TailCase cases[] = {
        {0, 0x3033, 0x2022, 0x1011},   // neither: BSSID = a3, source = a2, destination = a1
        {1, 0x1011, 0x2022, 0x3033},   // to DS
        {2, 0x2022, 0x3033, 0x1011},   // from DS
        {3, 0x3033, 0x2022, 0x1011},   // both
    };
    // Each word carries its own index, so a copied word tells where it came from: 0xA0000004 is
    // word 4.
    uint32_t words[12];
    for (uint32_t i = 0; i < 12; i++)
        words[i] = 0xA0000000u + i;
    for (const TailCase& c : cases) {
        const std::vector<uint8_t> f = header(0x08, c.ds, 60);
        kel_rx_status rs{};
        kel_pktlog_rx_notice rn{words, &rs, f.data(), (uint32_t)f.size(), {}};
        pktlog_log_rx(sc, &rn, 0);
        kel_buf bf{};
        bf.bf_vdata = const_cast<uint8_t*>(f.data());
        bf.bf_frmlen = 64;
        // Both descriptor pointers lead to the same array, so the choice of words must come from
        // the geometry given by desc_info.
        kel_pktlog_tx_notice tn{words, words, &bf, nullptr, 0, {}};
        pktlog_log_tx_ctrl(sc, &tn, 0);
    }
    const std::vector<Rec> recs = records();
    ASSERT_EQ(8u, recs.size());
    for (size_t i = 0; i < 8; i++) {
        // Every case logs a receive and then a transmit record, so records 2 and 3 belong to case
        // 1, and odd indices are transmit control.
        const TailCase& c = cases[i / 2];
        const Rec& r = recs[i];
        EXPECT_EQ(i % 2 ? KEL_PLREC_TX_CTRL : KEL_PLREC_RX, r.type);
        ASSERT_EQ(i % 2 ? 76u : 72u, r.body.size());
        // Revision 3 shifted by 4 gives 0x30 and version 0x280 fills the upper half, together
        // 0x02800030.
        EXPECT_EQ(0x0030u | (0x280u << 16), r.flags) << "revision << 4, version << 16";
        EXPECT_EQ(0x0008 | c.ds << 8, u16(r.body, 0));
        EXPECT_EQ(0x1250, u16(r.body, 2)) << "sequence control";
        EXPECT_EQ(c.bssid, u16(r.body, 4)) << "DS " << (int)c.ds;
        EXPECT_EQ(c.src, u16(r.body, 6));
        EXPECT_EQ(c.dst, u16(r.body, 8));
        uint32_t w[3] = {};
        std::memcpy(w, &r.body[12], 12);
        if (i % 2) {
            EXPECT_EQ(0xA0000002u, w[0]) << "tx control from word 2";
            EXPECT_EQ(0xA0000004u, w[2]);
            // The source had more words after the third, so a zero here shows that the count from
            // the geometry was respected.
            EXPECT_EQ(0u, r.body[12 + 12]) << "three words only";
        } else {
            EXPECT_EQ(0xA0000004u, w[0]) << "rx status from word 4";
            EXPECT_EQ(0xA0000006u, w[2]);
        }
    }
}

TEST_F(PktlogTest, ShortReceivedFramesKeepOnlyWhatTheyHave)
{
    small_ring(4096);
    const struct {
        std::vector<uint8_t> frame;
        // What the record should hold. An fc of 0xFFFF stands for a header that was not taken;
        // fields the frame is too short for stay 0.
        uint16_t fc, seq, bssid, src, dst;
    } cases[] = {
        {header(0x40, 0, 24), 0xFFFF, 0, 0, 0, 0},          // probe request of 24 bytes: not control
        {header(0xD4, 0, 10), 0x00D4, 0, 0, 0, 0x1011},     // ACK: address 1 only
        {header(0xB4, 0, 16), 0x00B4, 0, 0, 0x2022, 0x1011},  // RTS: both addresses
        {header(0x08, 0, 25), 0x0008, 0x1250, 0x3033, 0x2022, 0x1011},
    };
    // The first and last cases mark the limit: a frame that is not control gives nothing at 24
    // bytes and everything at 25. Control frames are shorter by nature and keep the addresses they
    // have, without a sequence number.
    for (const auto& c : cases) {
        kel_rx_status rs{};
        kel_pktlog_rx_notice n{nullptr, &rs, c.frame.data(), (uint32_t)c.frame.size(), {}};
        pktlog_log_rx(sc, &n, 0);
    }
    const std::vector<Rec> recs = records();
    ASSERT_EQ(4u, recs.size());
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(cases[i].fc, u16(recs[i].body, 0)) << i;
        EXPECT_EQ(cases[i].seq, u16(recs[i].body, 2)) << i;
        EXPECT_EQ(cases[i].bssid, u16(recs[i].body, 4)) << i;
        EXPECT_EQ(cases[i].src, u16(recs[i].body, 6)) << i;
        EXPECT_EQ(cases[i].dst, u16(recs[i].body, 8)) << i;
    }
}

TEST_F(PktlogTest, AniFromInterruptContextIsFlaggedAndTextCarriesTheCallersFlags)
{
    small_ring(4096);
    // Version and revision share the flags word, so they are zeroed to leave only the bits under
    // test.
    sc->sc_mac_version = 0;
    sc->sc_mac_rev = 0;
    kel_pktlog_ani_notice a{};
    a.ani_enabled = 1;
    a.noise_immunity_level = 4;
    a.first_step_level = 0x0102;
    a.cck_phy_errors = 0x11223344;
    // The last argument says whether the caller is in interrupt context, and it alone must decide
    // the top bit.
    pktlog_log_ani(sc, &a, 1);
    pktlog_log_ani(sc, &a, 0);
    EXPECT_EQ(1, pktlog_log_text(sc, "hi", 0x00070000));
    const std::vector<Rec> recs = records();
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ(KEL_PLREC_ANI, recs[0].type);
    ASSERT_EQ(24u, recs[0].body.size());
    EXPECT_TRUE(recs[0].flags & 0x80000000u);
    EXPECT_FALSE(recs[1].flags & 0x80000000u);
    EXPECT_EQ(1, recs[0].body[0]);
    EXPECT_EQ(4, recs[0].body[1]);
    EXPECT_EQ(0x0102, u16(recs[0].body, 6));
    // The low half of 0x11223344, stored little-endian as 44 33 at byte 20.
    EXPECT_EQ(0x3344, u16(recs[0].body, 20));
    EXPECT_EQ("hi", text_of(recs[2]));
    // Only the upper half is compared, since that is where the caller's flags were placed.
    EXPECT_EQ(0x00070000u, recs[2].flags & 0xFFFF0000u);
}

TEST_F(PktlogTest, RateChoiceAndUpdateRecordsTakeTheNoticeAndTheNodesState)
{
    small_ring(4096);
    kel_rate_node rn{};
    // Mostly distinct values, some negative, so that two swapped fields show up in the byte lists
    // below. Signed ones appear as two's complement: -5 is 0xFB and -2 is 0xFE.
    rn.rn_rssi_ack = 30;
    rn.rn_rssi_prev = 29;
    rn.rn_rssi_prev2 = -5;
    rn.rn_rssi_last_choice = 27;
    rn.rn_probe_rate = 9;
    rn.rn_table_size = 24;
    rn.rn_ceiling = 11;
    // The thresholds rise and the error rates fall with the slot, so a shift by one slot or a swap
    // of the two tables changes the bytes checked.
    for (uint32_t i = 0; i < KEL_RC_MAX_RATES; i++) {
        rn.rn_state[i].rssi_thres = (int8_t)(i + 1);
        rn.rn_state[i].per = (uint8_t)(100 - i);
    }
    kel_rate_log_record rec{};
    rec.node = &rn;
    rec.rate_index = 8;
    rec.rate_code = 0x83;
    rec.kind = 2;
    rec.retries = 3;
    rec.per = 12;
    rec.rssi = -2;
    rec.probe = 1;
    rec.log_byte = 0x5A;
    rec.turbo_flags = 1;
    pktlog_log_rate_find(sc, &rec, 0);
    // The same notice without the probing flag: the node still has probe rate 9, but the find
    // record must show 0 for it. The update record keeps the 9 in either case.
    rec.probe = 0;
    pktlog_log_rate_find(sc, &rec, 0);
    pktlog_log_rate_update(sc, &rec, 0);
    const std::vector<Rec> recs = records();
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ(KEL_PLREC_RATE_FIND, recs[0].type);
    EXPECT_EQ((std::vector<uint8_t>{8, 0x83, 30, 29, 0xFB, 2, 9, 1, 12, 0xFE, 24, 11, 0x5A}), recs[0].body);
    EXPECT_EQ(0, recs[1].body[6]) << "no probe rate without the probing flag";
    EXPECT_EQ(0, recs[1].body[7]);
    EXPECT_EQ(KEL_PLREC_RATE_UPDATE, recs[2].type);
    const std::vector<uint8_t>& u = recs[2].body;
    // 17 leading bytes, 72 thresholds and 72 error rates end at 161, and 77 zero bytes fill the
    // body to 238. Slot 71 is therefore at 17 + 71 = 88 and at 89 + 71 = 160, where its rate is
    // 100 - 71 = 29.
    ASSERT_EQ(238u, u.size());
    EXPECT_EQ((std::vector<uint8_t>{2, 3, 0x5A, 12, 0xFE, 30, 27, 29, 0xFB, 9, 11, 0x83, 8, 0, 1, 0, 0}),
              std::vector<uint8_t>(u.begin(), u.begin() + 17));
    EXPECT_EQ(1, u[17]) << "slot 0's RSSI threshold";
    EXPECT_EQ(72, u[88]) << "slot 71's";
    EXPECT_EQ(100, u[89]) << "slot 0's error rate";
    EXPECT_EQ(29, u[160]);
    EXPECT_EQ(std::vector<uint8_t>(77, 0), std::vector<uint8_t>(u.begin() + 161, u.end()));
}

TEST_F(PktlogTest, RateRecordsFollowTheirOwnEventBits)
{
    pl->ring_size = 4096;
    // Starts with a single event bit instead of small_ring's mask 0, so the find call has to be
    // turned away while the update call passes.
    ASSERT_EQ(STATUS_SUCCESS, pktlog_start_logging(sc, KEL_PLEV_RATE_UPDATE));
    kel_rate_node rn{};
    kel_rate_log_record rec{};
    rec.node = &rn;
    pktlog_log_rate_find(sc, &rec, 0);
    pktlog_log_rate_update(sc, &rec, 0);
    const std::vector<Rec> recs = records();
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(KEL_PLREC_RATE_UPDATE, recs[0].type);
}

// The hardware layer's report as both 802.11n families lay it out.
std::vector<uint8_t> ani_report()
{
    // The report is not laid out like the log record, so the hook cannot copy it through: the RSSI
    // at byte 24 here has to come out as byte 5 there.
    std::vector<uint8_t> r(52, 0);
    r[0] = 1;
    r[1] = 3;
    r[2] = 2;
    r[3] = 1;
    r[4] = 7;
    r[6] = 0x34, r[7] = 0x12;         // first step
    r[8] = 0xE8, r[9] = 0x03;         // listen time 1000
    r[12] = 0x78, r[13] = 0x56;       // cycles
    r[16] = 0x10;                     // OFDM errors
    r[20] = 0x20;                     // CCK errors
    r[24] = 45;                       // RSSI
    return r;
}

TEST_F(PktlogTest, TheGlobalSetUpInstallsBothTablesAndTheNoiseImmunityHook)
{
    small_ring(4096);
    sc->sc_mac_version = 0;
    sc->sc_mac_rev = 0;
    EXPECT_EQ(0, pktlog_global_setup());
    // The rest of the driver reaches the log through these tables, so they must be in place before
    // the notification below can arrive.
    ASSERT_NE(nullptr, kel_pktlog_hook_table);
    ASSERT_NE(nullptr, kel_pktlog_rate_hook_table);
    EXPECT_EQ(pktlog_log_rate_find, kel_pktlog_rate_hook_table->pktlog_log_rate_find);
    EXPECT_EQ(pktlog_log_rate_update, kel_pktlog_rate_hook_table->pktlog_log_rate_update);
    std::vector<uint8_t> report = ani_report();
    kel_hal_ani_notify(sc, report.data(), 1);   // as a chip family's noise immunity reports
    // Goes through the hardware layer's notification and not pktlog_log_ani, so it also checks
    // that the set-up connected the two.
    kel_hal_ani_notify(sc, report.data(), 0);
    const std::vector<Rec> recs = records();
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(KEL_PLREC_ANI, recs[0].type);
    EXPECT_EQ(0x80000000u, recs[0].flags) << "interrupt context";
    EXPECT_EQ(0u, recs[1].flags);
    EXPECT_EQ((std::vector<uint8_t>{1, 3, 2, 1, 7, 45, 0x34, 0x12, 0xE8, 0x03, 0, 0, 0x78, 0x56, 0, 0, 0x10, 0, 0, 0,
                                    0x20, 0, 0, 0}),
              recs[0].body);
}

struct ProtoCall {
    const uint8_t* hdr;
    uint8_t status;
};
// At namespace scope because proto_notify is a plain function with no pointer to the test. It
// outlives a test, so the user clears it first.
std::vector<ProtoCall> g_proto;
void proto_notify(void*, wbuf*, void*, const uint8_t* hdr, uint8_t status) { g_proto.push_back({hdr, status}); }

TEST_F(PktlogTest, TheProtocolSummaryAsksAboutFramesOf52BytesAndRecordsNothing)
{
    small_ring(4096);
    static kel_dev_callbacks cb;   // outlives the test: the device's free calls up
    // Copies the callbacks in use and replaces one, so all other calls from the device still
    // arrive where they did.
    cb = *sc->sc_ieee_ops;
    cb.pktlog_notify = proto_notify;
    sc->sc_ieee_ops = &cb;
    g_proto.clear();
    const std::vector<uint8_t> f52 = header(0x08, 0, 52);
    const std::vector<uint8_t> f51 = header(0x08, 0, 51);
    kel_rx_status rs{};
    rs.rs_status = 2;
    kel_pktlog_rx_notice n52{nullptr, &rs, f52.data(), 52, {}};
    kel_pktlog_rx_notice n51{nullptr, &rs, f51.data(), 51, {}};
    pktlog_log_rx(sc, &n52, 0);
    EXPECT_TRUE(g_proto.empty()) << "option bit 0 clear";
    pl->options |= KEL_PKTLOG_OPT_PROTO;
    // One byte under the limit of 52, so this frame is logged but not asked about; only the next
    // one adds a call.
    pktlog_log_rx(sc, &n51, 0);
    pktlog_log_rx(sc, &n52, 0);
    ASSERT_EQ(1u, g_proto.size());
    EXPECT_EQ(f52.data(), g_proto[0].hdr);
    EXPECT_EQ(2, g_proto[0].status);
    // All three frames leave a record. The option adds the callback and does not hold the record
    // back.
    const std::vector<Rec> recs = records();
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ(0u, recs[2].flags & 0xF000u) << "the protocol field stays 0";
    EXPECT_EQ(72u, recs[2].body.size()) << "no protocol bytes";
    sc->sc_ieee_ops = kel_fake::recording_callbacks();
}

/* ---- stop triggers ------------------------------------------------------------------------- */

TEST_F(PktlogTest, TooLittleThroughputOverTheWindowStopsTheLog)
{
    small_ring(4096);
    // Assigned rather than added, so the throughput trigger is the only one that can stop the log
    // here.
    pl->options = KEL_PKTLOG_OPT_TPUT;
    plat::capture_debug_prints(true);
    // The message is printed only if its bit in the print mask is on, and the search below depends
    // on it.
    kdl_print_mask_set_bit(sc->sc_print.mask, 32, true);
    const std::vector<uint8_t> f = header(0x08, 2, 1000);
    kel_rx_status rs{};
    kel_pktlog_rx_notice n{nullptr, &rs, f.data(), (uint32_t)f.size(), {}};
    // 60 frames of 1000 bytes in 600 ms: under 65536, stopped once the window passed.
    for (int i = 0; i < 60 && pl->event_mask; i++) {
        pktlog_log_rx(sc, &n, 0);
        plat::run_for_ms(10);
    }
    EXPECT_EQ(0u, pl->event_mask);
    // A trigger stops the log in the same way as a header read does: the mask is saved, so the
    // next start with 0 brings it back.
    EXPECT_EQ(63u, pl->saved_mask);
    bool seen = false;
    for (const plat::DebugPrint& p : plat::debug_prints())
        seen |= p.text.find("pktlog stopped: only ") != std::string::npos &&
                p.text.find("bytes thruput in past") != std::string::npos;
    EXPECT_TRUE(seen);

    // 1500-byte frames every 10 ms: 75000 bytes a window, the log goes on.
    ASSERT_EQ(STATUS_SUCCESS, pktlog_start_logging(sc, 0));
    const std::vector<uint8_t> big = header(0x08, 2, 1500);
    kel_pktlog_rx_notice nb{nullptr, &rs, big.data(), (uint32_t)big.size(), {}};
    // 120 frames at 10 ms cover 1200 ms, so the trigger judges more than one full window and must
    // let each pass.
    for (int i = 0; i < 120; i++) {
        pktlog_log_rx(sc, &nb, 0);
        plat::run_for_ms(10);
    }
    EXPECT_EQ(63u, pl->event_mask);
}

TEST_F(PktlogTest, AnErrorRateOverTheThresholdStopsTheLog)
{
    const struct {
        int good, bad;
        bool stops;
    } cases[] = {{7, 3, false}, {6, 4, true}};   // total x 30 < bad x 100
    for (const auto& c : cases) {
        // Each case needs a new ring and fresh counts. Attaching again replaces the state, so pl
        // is fetched once more, and the triggers are reset separately.
        pktlog_detach(sc);
        ASSERT_EQ(STATUS_SUCCESS, pktlog_attach(sc));
        pl = static_cast<kel_pktlog_state*>(sc->sc_pktlog);
        pktlog_reset_triggers();
        small_ring(4096);
        pl->options = KEL_PKTLOG_OPT_PER;
        const std::vector<uint8_t> f = header(0x08, 2, 40);
        kel_rx_status ok{}, bad{};
        bad.rs_status = 1;
        for (int i = 0; i < c.good + c.bad; i++) {
            kel_pktlog_rx_notice n{nullptr, i < c.good ? &ok : &bad, f.data(), (uint32_t)f.size(), {}};
            pktlog_log_rx(sc, &n, 0);
        }
        // Just past the window of 500 ms, so the next frame is the one that causes the judgement.
        plat::run_for_ms(501);
        kel_pktlog_rx_notice n{nullptr, &ok, f.data(), (uint32_t)f.size(), {}};
        // With this good frame the total is 11, and 11 x 30 = 330. Three bad frames give 300,
        // which is not more, so the log goes on; four give 400 and stop it.
        pktlog_log_rx(sc, &n, 0);   // the window has passed: counted, then judged
        EXPECT_EQ(c.stops ? 0u : 63u, pl->event_mask) << c.good << " good, " << c.bad << " bad";
    }
}

/* ---- through the device ---------------------------------------------------------------------- */

using PktlogDeviceTest = LmacTest;

// Installed at driver initialisation, the log comes with every device: the
// operations start it and read the stream, the device's text reaches it,
// and the device's free takes it away (the fixture's leak check).
TEST_F(PktlogDeviceTest, TheDeviceOperationsStartAndReadTheLog)
{
    // Must come before attach_ok, since the device picks up the log while it is being attached.
    // Here the test attaches nothing by hand.
    EXPECT_EQ(0, pktlog_global_setup());
    attach_ok();
    kel_pktlog_state* pl = static_cast<kel_pktlog_state*>(sc->sc_pktlog);
    ASSERT_NE(nullptr, pl);
    EXPECT_EQ(0u, pl->event_mask);
    EXPECT_EQ(nullptr, pl->ring) << "no ring before the first start";
    // The start operation with mask 0, which also creates the ring, so ring_size is only read for
    // the buffer after it.
    EXPECT_EQ(0u, sc->sc_ops.pktlog_hook_query(sc, 0));
    EXPECT_EQ(63u, pl->event_mask);
    sc->sc_ops.log_text(sc, 3, "hello %d", 5);

    std::vector<uint8_t> buf((size_t)pl->ring_size);
    uint32_t needed = 0, written = 0;
    EXPECT_EQ(0u, sc->sc_ops.pktlog_hook_request_a(sc, buf.data(), 8, &needed, &written));
    EXPECT_EQ(8u, written);
    EXPECT_EQ(0u, pl->event_mask) << "the stream head stops the log";
    // The log is stopped by now, but its records remain readable; this is the order a reader uses,
    // head first and then the records.
    EXPECT_EQ(0u, sc->sc_ops.pktlog_hook_request_b(sc, buf.data(), (uint32_t)buf.size(), &needed, &written));
    // One record: 12 header bytes and the 7 characters of "hello 5", without a terminator.
    ASSERT_EQ(12u + 7, written);
    kel_pktlog_rec_hdr h;
    std::memcpy(&h, buf.data(), 12);
    EXPECT_EQ(KEL_PLREC_TEXT, h.type);
    EXPECT_EQ("hello 5", std::string(buf.begin() + 12, buf.begin() + 19));
    // 0xC000000D is STATUS_INVALID_PARAMETER. 100 bytes are less than the default ring, whose full
    // size is reported back.
    EXPECT_EQ(0xC000000Du, sc->sc_ops.pktlog_hook_request_b(sc, buf.data(), 100, &needed, &written));
    EXPECT_EQ((uint32_t)KEL_PKTLOG_RING_SIZE, needed);
    // Freed with the log still attached, so that the device's own clean-up has to release the ring
    // and the state.
    free_dev();
}

}  // namespace
}  // namespace lmac_test
