// The wake reason a station indicates on its return to D0, from the
// recording device's wake status and captured frame.
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_services.h"
#include "tests/ndis/oid_fixture.h"

namespace ndis_test {
namespace {

// reasons() filters on this code, so other indications the adapter records do not upset the
// counts.
constexpr NDIS_STATUS kWakeReason = (NDIS_STATUS)0x40030055;

// The chip's block: signature, pattern id and length, the frame.
std::vector<uint8_t> block(const std::vector<uint8_t>& frame, ULONG id = 3, ULONG signature = 0x12345678)
{
    // Zero-filled. The 8 bytes in front leave 760 for the frame, the bound
    // ChipWrittenLengthsAreBounded expects; a longer vector would make the last copy run past the
    // block.
    std::vector<uint8_t> b(768);
    // The id sits in the low 16 bits and the length in the high 16: id 7 with 100 bytes gives
    // 0x00640007.
    const ULONG info = id | (ULONG)frame.size() << 16;
    std::memcpy(b.data(), &signature, 4);
    std::memcpy(b.data() + 4, &info, 4);
    std::memcpy(b.data() + 8, frame.data(), frame.size());
    return b;
}

// A protected QoS data frame as the chip stores it: 26-byte header and 2 of
// padding, the 8-byte security header, LLC/SNAP, payload, 8-byte MIC.
std::vector<uint8_t> protected_qos(size_t length)
{
    std::vector<uint8_t> f(length);
    // Each byte starts as its own index, so a saved byte tells which captured offset it came from.
    for (size_t i = 0; i < length; i++)
        f[i] = (uint8_t)i;
    f[0] = 0x88;
    // 0x40 in this byte is the protected flag of the 802.11 frame control field.
    f[1] = 0x42;
    // 26 + 2 + 8 = 36, the first byte behind the security header.
    f[36] = 0xAA;
    f[37] = 0xAA;
    f[38] = 0x03;
    return f;
}

class WakeReasonTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        host_->set_ndis_version(kNdis630);
        adapter_->clear_indications();
    }
    std::vector<const host::StatusRecord*> reasons()
    {
        std::vector<const host::StatusRecord*> out;
        // The pointers lead into the adapter's own list, so use them before the next
        // clear_indications().
        for (const auto& r : adapter_->indications())
            if (r.code == kWakeReason)
                out.push_back(&r);
        return out;
    }
    static ULONG word(const std::vector<uint8_t>& b, size_t at)
    {
        ULONG v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
};

TEST_F(WakeReasonTest, AProtectedQosFrameIsSavedWithoutItsSecurityFields)
{
    table().wow.info_field = 0x1;
    table().wow.offload_block = block(protected_qos(100), 7);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11ReportWake(port_));
    const auto r = reasons();
    ASSERT_EQ(1u, r.size());
    const auto& b = r[0]->buffer;
    // 24 bytes of outer structure, 160 up to the frame, then 80 of frame: 100 less 2 of QoS
    // control, 2 of padding, 8 of security header and 8 of MIC.
    ASSERT_EQ(24u + 160 + 80, b.size());
    EXPECT_EQ(1u, word(b, 8)) << "a packet woke the system";
    EXPECT_EQ(24u, word(b, 12));
    EXPECT_EQ(160u + 80, word(b, 16));
    // The inner structure gives its own size as 156, while the frame starts at 160, the next
    // multiple of eight.
    EXPECT_EQ(156, *(const USHORT*)(b.data() + 24 + 2));
    EXPECT_EQ(7u, word(b, 24 + 8)) << "pattern id";
    EXPECT_EQ(80u, word(b, 24 + 144)) << "original size";
    EXPECT_EQ(80u, word(b, 24 + 148)) << "saved";
    EXPECT_EQ(160u, word(b, 24 + 152));
    const uint8_t* saved = b.data() + 24 + 160;
    EXPECT_EQ(0x08, saved[0]) << "plain data now";
    EXPECT_EQ(0x42, saved[1]);
    EXPECT_EQ(2, saved[2]) << "the header moved 4 bytes forward";
    EXPECT_EQ(23, saved[23]);
    EXPECT_EQ(0xAA, saved[24]) << "the LLC/SNAP header right after it";
    // Captured offset 39: behind the 24-byte header everything has moved up by 12.
    EXPECT_EQ(39, saved[27]);
}

TEST_F(WakeReasonTest, TheReasonIsTheFirstMatchingStatusBit)
{
    struct {
        // Most rows set two bits to fix their order. 0x81 gives 0x1003 although bit 0x1 alone
        // gives 0x1, so 0x80 is tested before 0x1; 0xC0 then shows 0x40 before 0x80, and 0x60
        // shows 0x20 before 0x40.
        ULONG status, reason;
    } const rows[] = {{0x1008, 0xF001}, {0x28, 0x2}, {0x60, 0x1001}, {0xC0, 0x1002}, {0x81, 0x1003},
                      {0x3, 0x1},       {0x12, 0x1}, {0x10, 0x1000}, {0x4000, 0}, {0, 0}};
    std::vector<uint8_t> plain(40, 0x11);
    plain[0] = 0x08;
    plain[1] = 0x02;
    table().wow.offload_block = block(plain);
    for (const auto& r : rows) {
        adapter_->clear_indications();
        table().wow.info_field = r.status;
        Sta11ReportWake(port_);
        const auto got = reasons();
        // A status with no matching bit brings no indication at all, rather than one with reason
        // 0.
        ASSERT_EQ(r.reason ? 1u : 0u, got.size()) << std::hex << r.status;
        if (r.reason) {
            EXPECT_EQ(r.reason, word(got[0]->buffer, 8)) << std::hex << r.status;
            EXPECT_EQ(40u, word(got[0]->buffer, 24 + 148)) << "an open frame is kept whole";
        }
    }
}

TEST_F(WakeReasonTest, NothingIsIndicatedWithoutABlockOrBefore630)
{
    // A status that would be indicated, so that only the row's own condition can suppress it.
    table().wow.info_field = 0x1;
    struct {
        const char* what;
        std::vector<uint8_t> b;
        ULONG version;
    } const rows[] = {{"no block", {}, kNdis630},
                      {"another signature", block(protected_qos(100), 3, 0x12345679), kNdis630},
                      {"NDIS 6.20", block(protected_qos(100)), kNdis620}};
    for (const auto& r : rows) {
        adapter_->clear_indications();
        table().wow.offload_block = r.b;
        host_->set_ndis_version(r.version);
        // Having nothing to indicate still counts as success.
        EXPECT_EQ(NDIS_STATUS_SUCCESS, Sta11ReportWake(port_)) << r.what;
        EXPECT_TRUE(reasons().empty()) << r.what;
    }
}

// The chip's length is bounded by its block; a protected frame too short
// for its security fields is saved as captured.
TEST_F(WakeReasonTest, ChipWrittenLengthsAreBounded)
{
    table().wow.info_field = 0x1;
    struct {
        const char* what;
        std::vector<uint8_t> frame;
        ULONG length_field;
        // In the first row 0xFFFF is cut to 768 - 8 = 760 and at most 128 bytes are saved; in the
        // second all 10 bytes stay.
        ULONG original, saved;
    } const rows[] = {{"length past the block", std::vector<uint8_t>(60, 0x08), 0xFFFF, 760, 128},
                      {"protected, shorter than header + 16", {0x08, 0x40, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 10, 10}};
    for (const auto& r : rows) {
        adapter_->clear_indications();
        auto b = block(r.frame);
        // Replaces the length block() derived from the vector, so that the claimed and the real
        // length can differ.
        const ULONG info = 3 | r.length_field << 16;
        std::memcpy(b.data() + 4, &info, 4);
        table().wow.offload_block = b;
        Sta11ReportWake(port_);
        const auto got = reasons();
        ASSERT_EQ(1u, got.size()) << r.what;
        EXPECT_EQ(r.original, word(got[0]->buffer, 24 + 144)) << r.what;
        EXPECT_EQ(r.saved, word(got[0]->buffer, 24 + 148)) << r.what;
    }
}

}  // namespace
}  // namespace ndis_test
