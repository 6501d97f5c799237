// The NIC-specific extension's entry: the short and long forms as the
// command handlers see them, the counters written back into the long form,
// the spectral commands' rows (the record to the device's spectral control,
// the full-scan switch), and codes the table here does not carry passed on.
#include <cstring>
#include <vector>

#include "ndis/mp_nic_extension.h"
#include "ndis/mp_oid_handlers.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/ndis/oid_fixture.h"

namespace ndis_test {
namespace {

uint32_t u32(const std::vector<UCHAR>& b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
void put32(std::vector<UCHAR>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

class NicExtension : public OidTest {
protected:
    // The long form: direction, code, payload.
    static std::vector<UCHAR> long_form(ULONG direction, ULONG code, const std::vector<UCHAR>& payload)
    {
        std::vector<UCHAR> b(24, 0);
        put32(b, 0, direction);
        put32(b, 4, code);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
    static std::vector<UCHAR> record(uint32_t command, size_t room)
    {
        std::vector<UCHAR> p(4 + room, 0);
        put32(p, 0, command);
        return p;
    }
    std::vector<kel_fake::DevCall> spectral_calls() { return kel_fake::fake_dev().only("spectral_control"); }
};

TEST_F(NicExtension, TheSpectralRecordReachesTheDeviceAndItsAnswerComesBackInPlace)
{
    table().spectral_output = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<UCHAR> b = long_form(2, MP_NIC_CMD_SPECTRAL_CONTROL, record(18, 16));
    ULONG written = 7, read = 7, needed = 7;
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(), &written, &read, &needed));
    const auto calls = spectral_calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<uint64_t>{18, 16, 16}), calls[0].args) << "command, input and room: the record less its word";
    EXPECT_EQ(12u, written) << "as the command reports";
    EXPECT_EQ(0u, read);
    EXPECT_EQ(0u, needed);
    EXPECT_EQ(0, std::memcmp(table().spectral_output.data(), b.data() + 28, 12)) << "over the input";
    EXPECT_EQ(0u, u32(b, 16)) << "a method's bytes read into the header";
    EXPECT_EQ(0u, u32(b, 20));
}

TEST_F(NicExtension, ARefusedSpectralCommandWritesNothingBack)
{
    table().spectral_answer = 0xC000000D;
    std::vector<UCHAR> b = long_form(2, MP_NIC_CMD_SPECTRAL_CONTROL, record(99, 8));
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ((NDIS_STATUS)0xC000000D,
              MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(), &written, &read, &needed));
    EXPECT_EQ(0u, written);
}

struct ShortCase {
    const char* desc;
    std::vector<UCHAR> payload;   // after the code
    NDIS_STATUS status;
    uint32_t needed;
    size_t calls;
};

class SpectralRecordLength : public NicExtension, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(SpectralRecordLength, TheRecordNeedsTheCommandAndOneWord)
{
    const ShortCase& c = GetParam();
    std::vector<UCHAR> b = long_form(2, MP_NIC_CMD_SPECTRAL_CONTROL, c.payload);
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ(c.status,
              MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(), &written, &read, &needed));
    EXPECT_EQ(c.needed, needed);
    EXPECT_EQ(c.needed, u32(b, 20)) << "written back into the long form";
    EXPECT_EQ(c.calls, spectral_calls().size());
}

const ShortCase kShortCases[] = {
    {"no payload", {}, (NDIS_STATUS)0x80000005, 8, 0},
    {"the command only", {22, 0, 0, 0}, (NDIS_STATUS)0x80000005, 8, 0},
    {"7 bytes", {22, 0, 0, 0, 0, 0, 0}, (NDIS_STATUS)0x80000005, 8, 0},
    {"8 bytes", {22, 0, 0, 0, 0, 0, 0, 0}, NDIS_STATUS_SUCCESS, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, SpectralRecordLength, ::testing::ValuesIn(kShortCases));

TEST_F(NicExtension, TheShortFormMovesThePayloadToTheStartAndTheQueryCountsOnce)
{
    // Through the query dispatcher's entry: one counter for written and read.
    std::vector<UCHAR> b(16, 0);
    put32(b, 0, MP_NIC_CMD_SPECTRAL_CONTROL);
    put32(b, 4, 25);
    put32(b, 8, 0xAAAAAAAA);
    table().spectral_output = {1, 0, 0, 0};
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpNicSpecificExtension(port_, b.data(), (ULONG)b.size(), &written, &needed));
    const auto calls = spectral_calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<uint64_t>{25, 8, 8}), calls[0].args);
    EXPECT_EQ(25u, u32(b, 0)) << "the payload moved to offset 0";
    EXPECT_EQ(1u, u32(b, 4)) << "the answer after the command word";
    EXPECT_EQ(4u, written);
}

TEST_F(NicExtension, TheFullScanSwitchStartsTheChannelSelectionScanAndScans)
{
    struct Row {
        std::vector<UCHAR> payload;
        uint64_t command;
    };
    const Row rows[] = {{{}, 31}, {{0, 1, 1, 1}, 31}};
    for (const Row& r : rows) {
        kel_fake::fake_dev().calls.clear();
        std::vector<UCHAR> b = long_form(2, MP_NIC_CMD_SPECTRAL_SCAN, r.payload);
        ULONG written = 0, read = 0, needed = 0;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(),
                                                                    (ULONG)b.size(), &written, &read, &needed));
        ASSERT_EQ(1u, spectral_calls().size());
        EXPECT_EQ(r.command, spectral_calls()[0].args[0]);
    }
    kel_fake::fake_dev().calls.clear();
    std::vector<UCHAR> b = long_form(2, MP_NIC_CMD_SPECTRAL_SCAN, {1, 0, 0, 0});
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(),
                                                                &written, &read, &needed))
        << "the scan request passes the scan's checks";
    ASSERT_EQ(1u, spectral_calls().size());
    EXPECT_EQ(30u, spectral_calls()[0].args[0]);
    EXPECT_EQ(60u, read) << "the scan took the request whole";
}

TEST_F(NicExtension, ShortInputsAndTheExtensionsOwnCodeAreRefused)
{
    std::vector<UCHAR> b(24, 0);
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ((NDIS_STATUS)0xC000000D, MpNicSpecificExtensionMethod(port_, b.data(), 3, 3, &written, &read, &needed));
    put32(b, 0, 0x0D01035C);
    EXPECT_EQ((NDIS_STATUS)0xC000000D, MpNicSpecificExtensionMethod(port_, b.data(), 4, 4, &written, &read, &needed));
    b = long_form(2, 0x0D01035C, {});
    EXPECT_EQ((NDIS_STATUS)0xC000000D, MpNicSpecificExtensionMethod(port_, b.data(), 24, 24, &written, &read, &needed));
    EXPECT_EQ(0u, mp().count("MpNicSpecificCommand"));
}

struct FormCase {
    const char* desc;
    std::vector<UCHAR> request;
    ULONG input, output;
    ULONG code, direction, in, out, header, offset;
    long payload_at;              // offset in the request, -1: null
};

class Forms : public NicExtension, public ::testing::WithParamInterface<FormCase> {};

TEST_P(Forms, OtherCodesGoOnParsed)
{
    const FormCase& c = GetParam();
    std::vector<UCHAR> b = c.request;
    b.resize(std::max<size_t>(b.size(), std::max(c.input, c.output)), 0);
    ULONG seen_in = 0;
    PVOID seen_payload = (PVOID)1;
    mp().on_handler = [&](const std::string&, MP_PORT*, PVOID payload, ULONG in, PULONG written, PULONG needed) {
        seen_in = in;
        seen_payload = payload;
        *written = 5;
        *needed = 6;
        return NDIS_STATUS_SUCCESS;
    };
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS,
              MpNicSpecificExtensionMethod(port_, b.data(), c.input, c.output, &written, &read, &needed));
    ASSERT_EQ(1u, mp().count("MpNicSpecificCommand"));
    EXPECT_EQ(c.in, seen_in);
    EXPECT_EQ((std::vector<ULONG>{c.code, c.direction, c.in, c.out, c.header, c.offset}), mp().nic_command);
    EXPECT_EQ(c.payload_at < 0 ? nullptr : (PVOID)(b.data() + c.payload_at), seen_payload);
    if (c.input >= 24) {
        EXPECT_EQ(c.direction == 0 ? 5u : 0u, u32(b, 16)) << "written for a query, read otherwise";
        EXPECT_EQ(6u, u32(b, 20));
    }
}

const FormCase kForms[] = {
    {"4 bytes: the code, no payload", {0x10, 0x01, 0x01, 0x0D}, 4, 4, 0x0D010110, 0, 0, 4, 4, 0, 0},
    {"short form, 8 bytes", {0x10, 0x01, 0x01, 0x0D, 9, 9, 9, 9}, 8, 8, 0x0D010110, 0, 4, 8, 4, 0, 0},
    {"long query of 24: null payload", {0, 0, 0, 0, 0x10, 0x01, 0x01, 0x0D}, 24, 24, 0x0D010110, 0, 0, 0, 24, 0, -1},
    {"long query, output larger", {0, 0, 0, 0, 0x10, 0x01, 0x01, 0x0D}, 24, 40, 0x0D010110, 0, 16, 16, 24, 24, 24},
    {"long set", {1, 0, 0, 0, 0x10, 0x01, 0x01, 0x0D}, 32, 24, 0x0D010110, 1, 8, 0, 24, 24, 24},
    {"long method", {2, 0, 0, 0, 0x10, 0x01, 0x01, 0x0D}, 28, 24, 0x0D010110, 2, 4, 0, 24, 0, 24},
    {"long method, no payload", {2, 0, 0, 0, 0x10, 0x01, 0x01, 0x0D}, 24, 24, 0x0D010110, 2, 0, 0, 24, 0, 0},
    {"long, direction 7", {7, 0, 0, 0, 0x10, 0x01, 0x01, 0x0D}, 30, 30, 0x0D010110, 7, 30, 30, 24, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Forms, ::testing::ValuesIn(kForms));

}  // namespace
}  // namespace ndis_test
