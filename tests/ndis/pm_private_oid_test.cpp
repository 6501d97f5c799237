// The maker's private wake OIDs through the query dispatcher over the
// recording device: the wake controls, the keep-alive frame's sizes, the
// revision mirrors of the standard power-management records, the wake
// reason and the station's keep-link arming.
#include <cstring>
#include <memory>
#include <vector>

#include "lmac/kel_dev.h"
#include "ndis/mp_registry.h"
#include "tests/ndis/oid_fixture.h"

namespace ndis_test {
namespace {

// The query dispatcher's answer to a buffer shorter than the record; needed then holds the full
// size.
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;

// The setters return the object, so a request can be filled in and passed to ask() in one
// expression. Offsets aren't checked: at + 4 must lie within the constructed size, and header()
// needs 4 bytes.
struct Bytes {
    std::vector<UCHAR> b;
    explicit Bytes(size_t n, UCHAR fill = 0) : b(n, fill) {}
    Bytes& header(UCHAR type, UCHAR revision, USHORT size)
    {
        const NDIS_OBJECT_HEADER h{type, revision, size};
        std::memcpy(b.data(), &h, sizeof h);
        return *this;
    }
    Bytes& word(size_t at, ULONG v)
    {
        std::memcpy(b.data() + at, &v, 4);
        return *this;
    }
    ULONG u32(size_t at) const
    {
        ULONG v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    NDIS_OBJECT_HEADER hdr() const
    {
        NDIS_OBJECT_HEADER h;
        std::memcpy(&h, b.data(), sizeof h);
        return h;
    }
};

class PmPrivateOidTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        table().wow_offload_enabled = 1;
        table().wow.caps = (1u << 20) | (1u << 21) | (1u << 22) | (1u << 23) | (1u << 24);
        a_->Hw->Radio.dev->sc_flags2 |= KEL_F2_WOW_CFG18;
    }
    // Input and output share one buffer: b holds the request before the call and any answer after
    // it. Both counters start at 99, so an expected 0 shows that the dispatcher wrote it.
    NDIS_STATUS ask(ULONG oid, Bytes& b, ULONG length = ~0u)
    {
        written_ = needed_ = 99;
        return MpQueryOidDispatch(port_, oid, b.b.data(), length == ~0u ? (ULONG)b.b.size() : length, &written_,
                                  &needed_);
    }
    ULONG written_ = 0, needed_ = 0;
};

// Each control answers through the device; a refusal is "not supported" and
// reports nothing.
TEST_F(PmPrivateOidTest, TheWakeControlsReachTheDevice)
{
    Bytes password(6);
    for (UCHAR i = 0; i < 6; i++)
        password.b[i] = (UCHAR)(0xA0 + i);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31003, password));
    EXPECT_EQ(6u, written_);
    EXPECT_EQ(password.b, table().wow.magic_password);
    Bytes state(4, 0xEE);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31005, state));
    EXPECT_EQ(1u, state.u32(0));
    EXPECT_EQ(4u, written_);

    Bytes fixed(6);
    fixed.b = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31100, fixed));
    Bytes back(6);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31101, back));
    EXPECT_EQ(fixed.b, back.b);
    EXPECT_EQ(6u, written_);

    Bytes support(1);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31103, support));
    EXPECT_EQ(0x3, support.b[0]);
    EXPECT_EQ(1u, written_);

    Bytes none(4);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31004, none));
    EXPECT_EQ(0u, written_);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31005, state.word(0, 0)));
    EXPECT_EQ(0u, state.u32(0)) << "the password went with the disable";

    Bytes timer(4);
    // 3600000 is accepted and 3600001 refused, so the limit itself is allowed.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31102, timer.word(0, 3600000)));
    EXPECT_EQ(4u, written_);
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, ask(0xFFA31102, timer.word(0, 3600001)));
    EXPECT_EQ(0u, written_);

    table().wow.feature_answer = 0;
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, ask(0xFFA31003, password));
    EXPECT_EQ(0u, written_);
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, ask(0xFFA31103, support));

    // The dispatcher's own length rows.
    EXPECT_EQ(kOverflow, ask(0xFFA31003, password, 5));
    EXPECT_EQ(6u, needed_);
    EXPECT_EQ(kOverflow, ask(0xFFA31102, timer, 3));
    EXPECT_EQ(4u, needed_);
}

TEST_F(PmPrivateOidTest, TheSoftwarePatternSetsAndClearsTheExtraWakeFlags)
{
    // The recording device has no settings block of its own: lend it one.
    auto block = std::make_unique<kel_wow_info>();
    kel_wow_info* info = block.get();
    kel_dev* dev = a_->Hw->Radio.dev;
    // The device only borrows the block. Its pointer must be null to begin with, so nothing is
    // overwritten, and null again before the block is freed, or the base's teardown would meet a
    // dangling pointer.
    ASSERT_EQ(nullptr, dev->sc_wow_info);
    dev->sc_wow_info = info;
    // 256 pattern bytes, 256 mask bytes and a 4-byte length at 512 make 516. The read-back below
    // compares the first 512 and leaves the length out.
    Bytes rec(516);
    for (size_t i = 0; i < 256; i++) {
        rec.b[i] = (UCHAR)i;
        rec.b[256 + i] = 0xFF;
    }
    rec.word(512, 40);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31300, rec));
    EXPECT_EQ(516u, written_);
    EXPECT_EQ(3u, info->swoi_options);
    EXPECT_EQ(40u, table().wow.swoi_length);

    Bytes back(516);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31302, back));
    EXPECT_TRUE(std::equal(rec.b.begin(), rec.b.begin() + 512, back.b.begin()));

    // A refused removal still drops the extra flags.
    table().wow.feature_answer = 0;
    Bytes none(4);
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, ask(0xFFA31301, none));
    EXPECT_EQ(0u, info->swoi_options);
    table().wow.feature_answer = 1;
    EXPECT_EQ(kOverflow, ask(0xFFA31300, rec, 515));
    EXPECT_EQ(516u, needed_);
    dev->sc_wow_info = nullptr;
}

// The frame limit and the record size follow the firmware's version.
TEST_F(PmPrivateOidTest, TheKeepAliveFrameIsBoundedByTheFirmwareVersion)
{
    // A record is 12 bytes of id, period and frame length, then the frame. Version 0 takes frames
    // up to 80 bytes and version 1 up to 88, hence 92 and 100 for the 8-byte buffers. A 32-byte
    // frame needs 12 + 32 = 44. With 0xFFFFFFF8 the sum wraps to 4 in 32 bits and would seem to
    // fit, so the frame length must be held against the limit first.
    struct {
        ULONG version, buffer, frame;
        NDIS_STATUS status;
        ULONG needed;
    } const rows[] = {
        {0, 8, 0, kOverflow, 92},           {1, 8, 0, kOverflow, 100},
        {0, 40, 32, kOverflow, 44},         {0, 12 + 81, 81, NDIS_STATUS_NOT_SUPPORTED, 0},
        {0, 12 + 80, 80, NDIS_STATUS_SUCCESS, 0}, {1, 12 + 88, 88, NDIS_STATUS_SUCCESS, 0},
        {1, 12 + 89, 89, NDIS_STATUS_NOT_SUPPORTED, 0}, {0, 12, 0xFFFFFFF8u, NDIS_STATUS_NOT_SUPPORTED, 0},
    };
    for (const auto& r : rows) {
        table().wow.swwow_version = r.version;
        table().wow.keepalive_frame.clear();
        Bytes b(r.buffer, 0x5A);
        // An 8-byte buffer has no room for the third word; writing it would run past the vector.
        if (r.buffer >= 12)
            b.word(0, 7).word(4, 30000).word(8, r.frame);
        EXPECT_EQ(r.status, ask(0xFFA31001, b)) << r.version << "/" << r.buffer << "/" << r.frame;
        EXPECT_EQ(r.needed, needed_) << r.buffer << "/" << r.frame;
        EXPECT_EQ(0u, written_);
        if (r.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(r.frame, table().wow.keepalive_frame.size());
            EXPECT_EQ(7u, table().wow.keepalive_id);
            EXPECT_EQ(30000u, table().wow.keepalive_period);
            // The id goes in at 0 and the answer comes back at 4. This query reports its 8 bytes,
            // whereas the set reports 0 even on success.
            Bytes get(8);
            ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31002, get.word(0, 7)));
            EXPECT_EQ(1u, get.u32(4));
            EXPECT_EQ(8u, written_);
        } else {
            EXPECT_TRUE(table().wow.keepalive_frame.empty());
        }
    }
}

TEST_F(PmPrivateOidTest, TheCapabilityMirrorAnswersBothRevisions)
{
    table().wow.offload_supported = 1;
    Bytes v1(60, 0xEE);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA3100C, v1.header(0x80, 1, 52)));
    EXPECT_EQ(60u, written_);
    EXPECT_EQ(1, v1.hdr().Revision);
    EXPECT_EQ(52, v1.hdr().Size);
    // Revision 1 ends at 52, but the mirror fills 60 bytes, so the word after its end is cleared
    // and no longer 0xEEEEEEEE.
    EXPECT_EQ(0u, v1.u32(52));

    Bytes v2(60, 0xEE);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA3100C, v2.header(0x80, 2, 60)));
    EXPECT_EQ(60u, written_);
    EXPECT_EQ(2, v2.hdr().Revision);
    EXPECT_EQ(60, v2.hdr().Size);
    EXPECT_EQ(0x2u, v2.u32(52)) << "wake on media disconnect";
    EXPECT_EQ(0xEu, v2.u32(56)) << "association lost, GTK error, 4-way request";
    // 48 is the 52 bytes of revision 1 less the 4-byte header, where the two answers differ.
    EXPECT_EQ(0, std::memcmp(v1.b.data() + 4, v2.b.data() + 4, 48)) << "the same revision-1 content";

    Bytes other(60, 0xEE);
    other.header(0x80, 3, 60);
    const std::vector<UCHAR> before = other.b;
    // An unknown revision succeeds with nothing written, so the written count, not the status,
    // tells whether there is an answer. A wrong header type is an error.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA3100C, other));
    EXPECT_EQ(0u, written_);
    EXPECT_EQ(before, other.b);
    EXPECT_EQ(kInvalidData, ask(0xFFA3100C, other.header(0x81, 1, 52)));
}

TEST_F(PmPrivateOidTest, TheParameterMirrorsCarryTheMediaEventsOfRevision2)
{
    // Set in revision 2: magic packet and bitmap, ARP offload, events 2 and 8.
    Bytes set(20);
    set.header(0x80, 2, 20).word(4, 0x3).word(8, 0x1).word(16, 0xA);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31009, set));
    EXPECT_EQ(2, set.hdr().Revision) << "the caller's header restored";
    // The caller's 0x3 reaches the device as 0xB, while the query below gives back 0x3: callers
    // see their own form of the flags.
    EXPECT_EQ(0xBu, table().wow.enable_word);
    EXPECT_EQ(0x200u, table().wow.timing[1]);
    EXPECT_EQ(0xA0u, table().wow.timing[2]);

    Bytes get(20, 0xEE);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA3100E, get.header(0x80, 2, 20)));
    EXPECT_EQ(20u, written_);
    EXPECT_EQ(2, get.hdr().Revision);
    EXPECT_EQ(20, get.hdr().Size);
    EXPECT_EQ(0x3u, get.u32(4));
    EXPECT_EQ(0x1u, get.u32(8));
    EXPECT_EQ(0xAu, get.u32(16));

    Bytes get1(20, 0xEE);
    // Revision 1 is 16 bytes long and ends just before the event word at 16.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA3100E, get1.header(0x80, 1, 16)));
    EXPECT_EQ(1, get1.hdr().Revision);
    EXPECT_EQ(16, get1.hdr().Size);

    // Without wake support the standard query's refusal comes through.
    table().wow_offload_enabled = 0;
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, ask(0xFFA3100E, get.header(0x80, 2, 20)));
    EXPECT_EQ(0u, written_);
    EXPECT_EQ(2, get.hdr().Revision);
    // Wake support is still off, so invalid data rather than not supported shows that the header
    // is checked first.
    EXPECT_EQ(kInvalidData, ask(0xFFA31009, set.header(0x00, 2, 20)));
}

TEST_F(PmPrivateOidTest, TheOffloadMirrorsAddReadAndRemove)
{
    Bytes e(240);
    e.header(0x80, 1, 240).word(12, 1).word(16, 0x33);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA3100A, e));
    EXPECT_EQ(240u, written_) << "the set dispatcher's bytes read";
    EXPECT_EQ(1u, dev().count("wow_add_arp_offload"));
    EXPECT_EQ(kInvalidData, ask(0xFFA3100A, e.header(0x80, 2, 240)));

    Bytes get(240);
    // The query takes the id in its first word and returns the whole record over it, with the type
    // at 12 and the id at 16. The id must therefore be written again before the second query.
    get.word(0, 0x33);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA3100F, get));
    EXPECT_EQ(240u, written_);
    EXPECT_EQ(0x33u, get.u32(16));
    EXPECT_EQ(1u, get.u32(12));

    Bytes id(4);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31012, id.word(0, 0x33)));
    EXPECT_EQ(1u, dev().count("wow_remove_offload"));
    get.word(0, 0x33);
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, ask(0xFFA3100F, get));
}

TEST_F(PmPrivateOidTest, ThePatternListMirrorRestoresTheCallersRevision)
{
    for (UCHAR revision : {1, 2}) {
        Bytes list(196, 0xEE);
        // The buffer has room for one record without mask or pattern. The status is left open: the
        // revision must come back on success and on refusal alike.
        const NDIS_STATUS s = ask(0xFFA31010, list.header(0x80, revision, 196));
        EXPECT_EQ(revision, list.hdr().Revision);
        if (s == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(196u, written_);
        }
    }
    Bytes other(196, 0xEE);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31010, other.header(0x80, 3, 196)));
    EXPECT_EQ(0u, written_);
}

TEST_F(PmPrivateOidTest, TheWakeReasonIsTheFirstBitOfTheTable)
{
    // Order decides when several bits are set. 0x1008 answers 0xF001, not the 0x2 of 0x8 alone;
    // 0x60 answers for 0x20 before 0x40, and 0x4010 for 0x10 before 0x4000, so the order doesn't
    // follow bit size. 0x1 and 0x2 share a reason, while 0x100 has none and gives 0.
    struct {
        ULONG info, reason;
    } const rows[] = {{0x1008, 0xF001}, {0x8, 0x2},    {0x60, 0x1001}, {0x40, 0x1002}, {0x80, 0x1003},
                      {0x1, 0x1},       {0x2, 0x1},    {0x10, 0x1000}, {0x4000, 0xF002}, {0x4010, 0x1000},
                      {0x100, 0},       {0, 0}};
    for (const auto& r : rows) {
        table().wow.info_field = r.info;
        Bytes rec(20, 0xEE);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31011, rec.header(0x80, 1, 20))) << r.info;
        EXPECT_EQ(r.reason, rec.u32(8)) << std::hex << r.info;
        EXPECT_EQ(20u, written_);
    }
    Bytes other(20, 0xEE);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFA31011, other.header(0x80, 2, 20)));
    EXPECT_EQ(0xEEEEEEEEu, other.u32(8));
    EXPECT_EQ(0u, written_);
}

// Only a connected station with the wake switch on stores the word and arms
// bitmap and magic-packet wake; everything else succeeds without effect.
TEST_F(PmPrivateOidTest, KeepLinkArmingNeedsAConnectedStationAndTheSwitch)
{
    struct {
        bool connected, wake_switch;
        bool armed;
    } const rows[] = {{false, true, false}, {true, false, false}, {true, true, true}};
    for (const auto& r : rows) {
        UCHAR* g4 = MpGetRegistryGroup(a_, 4);
        g4[MP_G4_KEEP_LINK_WAKE] = r.wake_switch ? 1 : 0;
        StaOf(port_)->Conn.ConnState = r.connected ? STA_CONN_STATE_CONNECTED : 0;
        StaOf(port_)->Conn.AssocState = r.connected ? STA_ASSOC_STATE_ASSOCIATED : 0;
        a_->KeepLinkWord = 0;
        table().wow.enable_word = 0;
        Bytes word(4);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(0xFFB0000A, word.word(0, 0x55)));
        EXPECT_EQ(r.armed ? 0x55u : 0u, a_->KeepLinkWord);
        // 0xB is the same word that the parameter mirror above stores for bitmap and magic packet.
        EXPECT_EQ(r.armed ? 0xBu : 0u, table().wow.enable_word);
        // The set dispatcher reaches the same handler.
        a_->KeepLinkWord = 0;
        ULONG read = 0, needed = 0;
        // The buffer still holds 0x55, since the query left its input alone. KeepLinkWord was
        // cleared first, so the query's value can't pass for the one stored here.
        EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetOidDispatch(port_, 0xFFB0000A, word.b.data(), 4, &read, &needed));
        EXPECT_EQ(r.armed ? 0x55u : 0u, a_->KeepLinkWord);
    }
    Bytes shorter(3);
    EXPECT_EQ(kOverflow, ask(0xFFB0000A, shorter));
    EXPECT_EQ(4u, needed_) << "the bytes needed, for the caller to ask again";
    ULONG read = 0, needed = 0;
    // The same short buffer is an overflow to the query dispatcher but an invalid length to the
    // set dispatcher.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, MpSetOidDispatch(port_, 0xFFB0000A, shorter.b.data(), 3, &read, &needed));
    // The last row leaves the station connected, and this fixture has no TearDown of its own, so
    // the test resets the state.
    StaOf(port_)->Conn.ConnState = 0;
    StaOf(port_)->Conn.AssocState = 0;
    a_->KeepLinkWord = 0;
}

}  // namespace
}  // namespace ndis_test
