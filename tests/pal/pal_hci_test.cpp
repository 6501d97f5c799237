// The HCI command path of the PAL core, its link tables and its events, as
// a Bluetooth host on the two hooks sees them.
#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "pal/pal_core.h"
#include "pal/pal_events.h"
#include "pal/pal_hci.h"
#include "pal/pal_links.h"
#include "pal/pal_timer.h"
#include "pal/pal_txq.h"
#include "tests/pal/pal_fixture.h"
#include "tests/support/tshark.h"

#include <unistd.h>

namespace {

using pal_test::Bytes;
using pal_test::cat;
using pal_test::cmd;
using pal_test::PalTest;

// Command Status: event code 0x0F, 4 parameter bytes, the status, one command allowed, then the
// opcode with its low byte first.
Bytes cs(uint16_t opcode, uint8_t status) { return {0x0F, 4, status, 1, (uint8_t)opcode, (uint8_t)(opcode >> 8)}; }

Bytes cc(uint16_t opcode, Bytes ret)
{
    // The length counts the command allowance and the two opcode bytes besides the return
    // parameters, so a lone status gives 4. It is a single byte, which limits ret to 252 bytes.
    Bytes e = {0x0E, (uint8_t)(ret.size() + 3), 1, (uint8_t)opcode, (uint8_t)(opcode >> 8)};
    e.insert(e.end(), ret.begin(), ret.end());
    return e;
}

Bytes le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// Flow spec: id, type, max SDU, inter-arrival, latency, flush timeout.
Bytes flow(uint8_t id, uint8_t type, uint16_t sdu = 0, uint32_t inter = 0xFFFFFFFF, uint32_t latency = 0xFFFFFFFF)
{
    // One spec is 16 bytes. The logical link commands carry a link handle and two specs, 1 + 2 *
    // 16 = 33 bytes, which is the shortest length in the table of lengths below. The flush timeout
    // is fixed at 0xFFFFFFFF.
    return cat({{id, type, (uint8_t)sdu, (uint8_t)(sdu >> 8)}, le32(inter), le32(latency), le32(0xFFFFFFFF)});
}

// Fixture with a PAL that is started and ready, and with empty event records. Its helpers call the
// PAL directly on the test's thread, so most tests need no worker cycles.
class PalHciTest : public PalTest {
protected:
    void SetUp() override
    {
        PalTest::SetUp();
        ASSERT_EQ(0, start_pal());
        make_ready();
        // The start itself raises events, which would otherwise show up in the first comparison of
        // a test.
        clear();
    }
    void clear()
    {
        fake().events.clear();
        fake().link_events.clear();
    }
    // The command handled as the worker does; the events it gave.
    std::vector<Bytes> run(const Bytes& packet)
    {
        // Cleared first, so the result holds the events of this command alone. Whatever a test's
        // setup or an earlier command raised is lost here and must be checked before.
        clear();
        pal_hci_command(ctx(), packet.data(), (uint32_t)packet.size());
        return events();
    }
    // Time stamps are left out, so that the lists can be compared directly with expected bytes.
    std::vector<Bytes> events()
    {
        std::vector<Bytes> out;
        for (const auto& e : fake().events)
            out.push_back(e.bytes);
        return out;
    }
    // A host link in major state 4 (connected).
    PAL_PHYS_LINK* connected_link(uint8_t handle)
    {
        // The states are written by hand, without AMP_ASSOC exchange or handshake, so such a link
        // has no peer address and no keys. The allocation is not checked: a slot must be free, and
        // there are four for the host.
        PAL_PHYS_LINK* l = pal_link_alloc(ctx(), handle);
        l->major = PAL_MAJOR_CONNECTED;
        l->minor = PAL_MINOR_CONNECTED;
        return l;
    }
    uint16_t logical(PAL_PHYS_LINK* l, uint8_t tx_id = 1)
    {
        // The same best-effort spec serves both directions. The result is the logical handle, or 0
        // when all 16 indexes of the link are taken.
        PAL_FLOW_SPEC fs{};
        fs.id = tx_id;
        fs.service_type = 1;
        return pal_logical_alloc(l, &fs, &fs);
    }
};

/* ---- the command table, one row per case ---------------------------------------------------------- */

struct CommandCase {
    const char* name;
    // Runs after the fixture's SetUp and before the command. Events it raises are not compared.
    std::function<void(PalHciTest&)> setup;
    Bytes packet;
    // The complete list in order, so an extra event fails the case just as a missing one does.
    // Empty means that no answer may come.
    std::vector<Bytes> expect;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// The setup functions of the table are not members, so the protected helpers are made public here.
// They receive a PalHciTest and cast it down, which is valid because the one test that runs the
// table passes a PalCommandTest.
class PalCommandTest : public PalHciTest, public ::testing::WithParamInterface<CommandCase> {
public:
    using PalHciTest::connected_link;
    using PalHciTest::logical;
    PAL_CONTEXT* context() { return ctx(); }
};

void none(PalHciTest&) {}

// Multi-byte values are little-endian: 0xD4, 0x05 is 1492. Link handles are reduced to the low
// nibble, so 0x12 means link 2. In the guaranteed-rate case 1492 bytes every 100 microseconds are
// 119360 kbit/s, far above the 20000 on offer, hence 0x2D; an unbounded inter-arrival time asks
// for no rate and is accepted. Commands that finish later answer with a Command Status first and
// their own event second.
const CommandCase kCommandCases[] = {
    {"UnknownOpcodeEchoedWithStatus01", none, cmd(0x0C99), {cs(0x0C99, 0x01)}},
    {"ReadLocalVerInfoWithParametersIsInvalid", none, cmd(0x1001, {0}), {cs(0x1001, 0x12)}},
    {"ReadLocalVerInfo", none, cmd(0x1001), {cc(0x1001, {0x00, 5, 0x01, 0x00, 0x01, 0xFF, 0x55, 0x01, 0x00})}},
    {"ReadDataBlockSize", none, cmd(0x100A), {cc(0x100A, {0x00, 0xD4, 0x05, 0xD4, 0x05, 66, 0})}},
    {"ParameterLengthBeyondThePacketIsInvalid", none, {0x01, 0x0C, 8, 1, 2, 3}, {cs(0x0C01, 0x12)}},
    {"ShortHeaderIsInvalid", none, {0x03, 0x0C}, {cs(0x0C03, 0x12)}},
    {"HandlerThatChecksNothingRefusesAShortPacket", none, cmd(0x0C36), {cs(0x0C36, 0x12)}},
    {"KeyLongerThan32BytesIsInvalid", none, cmd(0x0435, cat({{1, 33, 3}, Bytes(33, 0x55)})), {cs(0x0435, 0x12)}},
    {"KeyLongerThanThePacketIsInvalid", none, cmd(0x0435, cat({{1, 32, 3}, Bytes(8, 0x55)})), {cs(0x0435, 0x12)}},
    {"CreateWithAHandleInUse", [](PalHciTest& t) { pal_link_alloc(((PalCommandTest&)t).context(), 4); },
     cmd(0x0435, {4, 0, 3}), {cs(0x0435, 0x0B)}},
    {"CreateWhileTheAmpIsUnavailable",
     [](PalHciTest& t) {
         PAL_CONTEXT* c = ((PalCommandTest&)t).context();
         // Handle 4 is in use as well, so the answer 0x0C instead of 0x0B shows that availability
         // is checked before the handle.
         pal_link_alloc(c, 4);
         c->amp_info.local_info[PAL_AMPI_AMP_STATUS] = 0;
     },
     cmd(0x0435, {4, 0, 3}), {cs(0x0435, 0x0C)}},
    {"DisconnectUnknownPhysicalLink", none, cmd(0x0437, {9, 0x13}), {cs(0x0437, 0x02)}},
    {"LogicalLinkOnAnUnknownLink", none, cmd(0x0438, cat({{9}, flow(1, 1), flow(1, 1)})), {cs(0x0438, 0x02)}},
    {"LogicalLinkOnALinkNotConnected", [](PalHciTest& t) { pal_link_alloc(((PalCommandTest&)t).context(), 2); },
     cmd(0x0438, cat({{2}, flow(1, 1), flow(1, 1)})), {cs(0x0438, 0x0C)}},
    {"GuaranteedRateAboveTheMaximum", [](PalHciTest& t) { ((PalCommandTest&)t).connected_link(2); },
     cmd(0x0438, cat({{2}, flow(3, 2, 1492, 100), flow(3, 2)})), {cs(0x0438, 0x2D)}},
    {"GuaranteedWithZeroInterArrival", [](PalHciTest& t) { ((PalCommandTest&)t).connected_link(2); },
     cmd(0x0438, cat({{2}, flow(3, 2, 1492, 0), flow(3, 2)})), {cs(0x0438, 0x2D)}},
    {"GuaranteedWithoutInterArrivalBound", [](PalHciTest& t) { ((PalCommandTest&)t).connected_link(2); },
     cmd(0x0439, cat({{2}, flow(3, 2, 1492), flow(3, 2)})), {cs(0x0439, 0x00), {0x45, 5, 0x00, 0x02, 0x01, 2, 3}}},
    {"MixedServiceTypes", [](PalHciTest& t) { ((PalCommandTest&)t).connected_link(2); },
     cmd(0x0438, cat({{2}, flow(3, 1), flow(3, 2)})), {cs(0x0438, 0x2D)}},
    {"SeventeenthLogicalLinkIsRefused",
     [](PalHciTest& t) {
         PAL_PHYS_LINK* l = ((PalCommandTest&)t).connected_link(2);
         // Uses up all 16 indexes. The next request is still accepted with status 0x00, and the
         // refusal comes in the completion event as 0x09 with logical handle 0.
         for (int i = 0; i < 16; i++)
             ((PalCommandTest&)t).logical(l);
     },
     cmd(0x0438, cat({{2}, flow(7, 1), flow(7, 1)})), {cs(0x0438, 0x00), {0x45, 5, 0x09, 0x00, 0x00, 2, 7}}},
    {"CancelOfAFlowSpecInUse",
     [](PalHciTest& t) { ((PalCommandTest&)t).logical(((PalCommandTest&)t).connected_link(2), 6); },
     cmd(0x043B, {2, 6}), {cc(0x043B, {0x0B, 2, 6})}},
    {"CancelOfAnUnusedFlowSpec",
     [](PalHciTest& t) { ((PalCommandTest&)t).logical(((PalCommandTest&)t).connected_link(2), 6); },
     cmd(0x043B, {2, 5}), {cc(0x043B, {0x02, 2, 5})}},
    {"WriteFlowControlModeTwo", none, cmd(0x0C67, {2}), {cc(0x0C67, {0x12})}},
    {"ReadFlowControlMode", none, cmd(0x0C66), {cc(0x0C66, {0x00, 1})}},
    {"LinkQualityByTheLowNibble",
     [](PalHciTest& t) { ((PalCommandTest&)t).connected_link(2)->channel_choice[4] = 6; },
     cmd(0x1403, {0x12, 0x00}), {cc(0x1403, {0x00, 0x02, 0x00, 187})}},
    {"LinkQualityWithoutAChannel", none, cmd(0x1403, {0x12, 0x00}), {cc(0x1403, {0x00, 0x02, 0x00, 0})}},
    {"RssiByTheLowNibble", [](PalHciTest& t) { ((PalCommandTest&)t).connected_link(2); },
     cmd(0x1405, {0x12, 0x00}), {cc(0x1405, {0x00, 0x02, 0x00, 20})}},
    {"RssiOfAnUnknownLink", none, cmd(0x1405, {0x12, 0x00}), {cc(0x1405, {0x02, 0x00, 0x00, 0})}},
    {"ReadSupervisionTimeout", [](PalHciTest& t) { ((PalCommandTest&)t).connected_link(3); },
     cmd(0x0C36, {0x03, 0x00}), {cc(0x0C36, {0x00, 0x03, 0x00, 0x00, 0x7D})}},
    {"WriteSupervisionTimeoutOfAnUnknownLink", none, cmd(0x0C37, {0x19, 0x00, 0x10, 0x00}),
     {cc(0x0C37, {0x02, 0x09, 0x00})}},
    {"ResetWithoutLinksAnswersAtOnce", none, cmd(0x0C03), {cc(0x0C03, {0x00})}},
    {"ResetWithParametersIsInvalid", none, cmd(0x0C03, {1}), {cs(0x0C03, 0x12)}},
    {"ReadConnAcceptTimeout", none, cmd(0x0C15), {cc(0x0C15, {0x00, 0x58, 0x3E})}},
    {"ReadLogicalLinkAcceptTimeout", none, cmd(0x0C61), {cc(0x0C61, {0x00, 0x00, 0x23})}},
    {"FlowSpecModifyIsAcknowledged", none, cmd(0x043C, cat({{0x01, 0x02}, flow(1, 1), flow(1, 1)})),
     {cs(0x043C, 0x00), {0x47, 3, 0x00, 0x01, 0x02}}},
    {"ShortRangeModeOfAnUnknownLink", none, cmd(0x0C6B, {9, 1}), {cs(0x0C6B, 0x12)}},
    {"ShortRangeMode", [](PalHciTest& t) { ((PalCommandTest&)t).connected_link(2); }, cmd(0x0C6B, {2, 1}),
     {cs(0x0C6B, 0x00), {0x4C, 3, 0x00, 2, 1}}},
    {"FailedContactCounterOfAnUnknownLink", none, cmd(0x1401, {0x03, 0x01}), {cc(0x1401, {0x02, 0x03, 0x01, 0, 0})}},
    {"ReadBeFlushTimeoutOfAnUnknownLink", none, cmd(0x0C69, {0x03, 0x01}), {cs(0x0C69, 0x12)}},
    {"EnhancedFlushOfAnUnknownLink", none, cmd(0x0C5F, {0x03, 0x01, 0}), {cs(0x0C5F, 0x12)}},
    {"NopAnswersNothing", none, cmd(0x0000), {}},
};

TEST_P(PalCommandTest, AnswersAsTheTableSays)
{
    const CommandCase& c = GetParam();
    // The setup must come before run, which discards the events the setup caused.
    c.setup(*this);
    EXPECT_EQ(c.expect, run(c.packet));
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Commands, PalCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

/* ---- parameter lengths ------------------------------------------------------------------------------ */

// Every command's parameter length one byte under its shortest, and for the
// fixed-length ones one byte over: a Command Status 0x12, nothing done.
TEST_F(PalHciTest, EveryCommandRefusesAParameterLengthOffByOne)
{
    struct Row {
        uint16_t opcode;
        uint8_t shortest;
        // False for commands that may carry more than the shortest length, such as a key; for
        // these no overlong packet is tried.
        bool fixed;
    } rows[] = {
        {0x0435, 3, false}, {0x0436, 3, false}, {0x0437, 1, false}, {0x0438, 33, false}, {0x0439, 33, false},
        {0x043A, 2, false}, {0x043B, 2, true},  {0x043C, 2, false}, {0x0C01, 8, true},   {0x0C63, 8, true},
        {0x0C03, 0, true},  {0x0C15, 0, true},  {0x0C61, 0, true},  {0x0C16, 2, true},   {0x0C62, 2, true},
        {0x0C5F, 3, true},  {0x0C36, 2, false}, {0x0C37, 4, false}, {0x0C64, 0, true},   {0x0C65, 5, true},
        {0x0C67, 1, false}, {0x0C6A, 6, true},  {0x0C69, 2, false}, {0x0C6B, 2, true},   {0x1001, 0, true},
        {0x1002, 0, true},  {0x100A, 0, true},  {0x1401, 2, false}, {0x1402, 2, false},  {0x1403, 2, false},
        {0x1405, 2, false}, {0x1409, 0, true},
    };
    for (const Row& r : rows) {
        // A command without parameters has no shorter form, and 0 - 1u would wrap round to an
        // enormous vector size.
        if (r.shortest > 0) {
            EXPECT_EQ(std::vector<Bytes>{cs(r.opcode, 0x12)}, run(cmd(r.opcode, Bytes(r.shortest - 1u, 0x01))))
                << std::hex << r.opcode << " short";
        }
        if (r.fixed) {
            EXPECT_EQ(std::vector<Bytes>{cs(r.opcode, 0x12)}, run(cmd(r.opcode, Bytes(r.shortest + 1u, 0x01))))
                << std::hex << r.opcode << " long";
        }
    }
    EXPECT_TRUE(fake().link_events.empty());
}

/* ---- commands with effects beyond their answer ----------------------------------------------------- */

TEST_F(PalHciTest, FifthPhysicalLinkFindsNoSlot)
{
    // Parameters are the handle, key length 2, key type 3 and the two key bytes. Four links fill
    // the host's slots, so the fifth is refused with 0x09.
    for (uint8_t h = 1; h <= 4; h++)
        ASSERT_EQ(std::vector<Bytes>{cs(0x0435, 0x00)}, run(cmd(0x0435, {h, 2, 3, 0xAB, 0xCD})));
    EXPECT_EQ(std::vector<Bytes>{cs(0x0435, 0x09)}, run(cmd(0x0435, {5, 0, 3})));
    // Read back after the refusal, so this also shows that the fifth command left an existing link
    // alone.
    PAL_PHYS_LINK* l = pal_find_link(ctx(), 3);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(1, l->initiator);
    EXPECT_EQ(2, l->key_length);
    EXPECT_EQ(3, l->key_type);
    EXPECT_EQ(0xAB, l->key[0]);
    EXPECT_EQ(0xCD, l->key[1]);
}

TEST_F(PalHciTest, CreateAcceptAndDisconnectRaiseTheirLinkEvents)
{
    using Event = std::pair<uint8_t, uint16_t>;
    // Each row pairs a command with the link handle and event number it must raise: 0 for create,
    // 1 for accept, 16 for disconnect. The rows depend on their order, since the last one ends the
    // link made by the first.
    const std::vector<std::pair<Bytes, Event>> rows = {
        {cmd(0x0435, {1, 0, 3}), {1, 0}},
        {cmd(0x0436, {2, 0, 3}), {2, 1}},
        {cmd(0x0437, {1, 0x13}), {1, 16}},
    };
    for (const auto& r : rows) {
        if (r.second.second == 16) {
            // Before the disconnection ends link 1.
            ASSERT_NE(nullptr, pal_find_link(ctx(), 1));
            EXPECT_EQ(1, pal_find_link(ctx(), 1)->initiator);
            EXPECT_EQ(0, pal_find_link(ctx(), 2)->initiator);
        }
        run(r.first);
        EXPECT_EQ(std::vector<Event>{r.second}, fake().link_events);
    }
    EXPECT_EQ(nullptr, pal_find_link(ctx(), 1)) << "a link still waiting for its AMP_ASSOC ends at once";
}

TEST_F(PalHciTest, ResetWithABusyLinkWaitsForItsTeardown)
{
    // A connected link needs a teardown, so the reset is noted as pending and event 16 goes to
    // this link alone. Without links the same command answers at once, as the table above shows.
    PAL_PHYS_LINK* l = connected_link(2);
    pal_link_alloc(ctx(), 3);   // fresh: not touched
    EXPECT_TRUE(run(cmd(0x0C03)).empty()) << "the teardown answers later";
    EXPECT_EQ(1, ctx()->reset_pending);
    EXPECT_EQ((std::vector<std::pair<uint8_t, uint16_t>>{{l->handle, 16}}), fake().link_events);
}

TEST_F(PalHciTest, SetEventMaskTakesEffectAndTheMaskHidesItsOwnAnswer)
{
    // Page 1 without bit 13 (Command Complete): the command still acts.
    auto mask = le32(0xFFFFDFFF);
    auto hi = le32(0xFFFFFFFF);
    EXPECT_TRUE(run(cmd(0x0C01, cat({mask, hi}))).empty());
    EXPECT_EQ(0xFFFFFFFFFFFFDFFFull, ctx()->amp_info.event_mask[0]);
    // With its answer hidden, the command can be judged just by what it stored.
    EXPECT_TRUE(run(cmd(0x0C65, {1, 2, 3, 4, 5})).empty());
    EXPECT_EQ(0, std::memcmp(ctx()->amp_info.location, "\x01\x02\x03\x04\x05", 5));
    EXPECT_EQ(std::vector<Bytes>{cs(0x0C99, 0x01)}, run(cmd(0x0C99))) << "Command Status still passes";
}

TEST_F(PalHciTest, LocalAmpInfoAfterThePortReport)
{
    const Bytes info = run(cmd(0x1409)).at(0);
    ASSERT_EQ(5u + 31u, info.size());
    // Five bytes come before the return parameters: event code, length, command allowance and the
    // opcode. The offsets below therefore count from the status byte at r[0].
    const uint8_t* r = info.data() + 5;
    EXPECT_EQ(0, r[0]);
    EXPECT_EQ(6, r[1]);
    EXPECT_EQ(30000u, kdl_le32(r + 2)) << "54000 from the radio, clamped";
    EXPECT_EQ(20000u, kdl_le32(r + 6));
    EXPECT_EQ(100u, kdl_le32(r + 10));
    EXPECT_EQ(1492u, kdl_le32(r + 14));
    EXPECT_EQ(1, r[18]);
    EXPECT_EQ(1, kdl_le16(r + 19));
    EXPECT_EQ(250, kdl_le16(r + 21));
    EXPECT_EQ(100u, kdl_le32(r + 23));
    EXPECT_EQ(100u, kdl_le32(r + 27));
}

// One radio rate and the figures reported for it. The total is the rate limited to 30000, which
// also stands in when the radio gives none. The guaranteed part in these rows is the total less
// 10000, but not below 0: 30000 gives 20000, 11000 gives 1000 and 6000 gives 0.
struct BandwidthCase {
    bool given;
    uint32_t kbps;
    uint32_t total;
    uint32_t guaranteed;
};

// Built on PalTest, not on PalHciTest, because the radio's rate must be set before the PAL starts
// and the other fixture starts it in SetUp.
class PalBandwidthTest : public PalTest, public ::testing::WithParamInterface<BandwidthCase> {};

TEST_P(PalBandwidthTest, TotalAndGuaranteedBandwidth)
{
    fake().bandwidth_given = GetParam().given;
    fake().bandwidth = GetParam().kbps;
    ASSERT_EQ(0, start_pal());
    make_ready();
    EXPECT_EQ(GetParam().total, kdl_le32(ctx()->amp_info.local_info + PAL_AMPI_TOTAL_BW));
    EXPECT_EQ(GetParam().guaranteed, kdl_le32(ctx()->amp_info.local_info + PAL_AMPI_MAX_GUAR_BW));
    EXPECT_EQ(0x0Du, ctx()->amp_capabilities);
    ASSERT_NE(nullptr, ctx()->amp_info.local_link);
    EXPECT_EQ(0, ctx()->amp_info.local_link->handle);
    PAL_PHYS_LINK* local = ctx()->amp_info.local_link;
    EXPECT_EQ(1, local->amp_assoc[0]) << "the local AMP_ASSOC begins with the address";
    // The address points into the AMP_ASSOC itself, past one type byte and two length bytes. It is
    // no copy, so it changes whenever that buffer does.
    EXPECT_EQ(local->amp_assoc + 3, local->remote_addr);
}

INSTANTIATE_TEST_SUITE_P(Radios, PalBandwidthTest,
                         ::testing::Values(BandwidthCase{true, 54000, 30000, 20000},
                                           BandwidthCase{false, 0, 30000, 20000},
                                           BandwidthCase{true, 11000, 11000, 1000},
                                           BandwidthCase{true, 6000, 6000, 0}));

TEST_F(PalHciTest, SupportedCommandsCarryThirtyFourBits)
{
    const Bytes e = run(cmd(0x1002)).at(0);
    ASSERT_EQ(5u + 65u, e.size());
    int bits = 0;
    // e[5] is the status, so octet n of the command mask is e[6 + n]. The ten octets checked below
    // hold 8 + 8 + 2 + 1 + 2 + 2 + 4 + 1 + 3 + 3 = 34 bits, so together with this count they prove
    // that the other octets are zero.
    for (size_t i = 6; i < e.size(); i++)
        bits += __builtin_popcount(e[i]);
    EXPECT_EQ(34, bits);
    EXPECT_EQ(0xFF, e[6 + 21]) << "the physical and logical link commands";
    EXPECT_EQ(0xFF, e[6 + 22]);
    EXPECT_EQ(0xC0, e[6 + 5]) << "Set Event Mask and Reset";
    EXPECT_EQ(0x08, e[6 + 14]) << "Read Local Version Information";
    // The rest at the octets and bits HCI gives their commands.
    EXPECT_EQ(0x0C, e[6 + 7]) << "the connection accept timeout, read and write";
    EXPECT_EQ(0x03, e[6 + 11]) << "the link supervision timeout, read and write";
    EXPECT_EQ(0x3C, e[6 + 15]) << "failed contact counter, link quality, RSSI";
    EXPECT_EQ(0x40, e[6 + 19]) << "Enhanced Flush";
    EXPECT_EQ(0x07, e[6 + 23]) << "flow control mode, data block size";
    EXPECT_EQ(0x1C, e[6 + 24]) << "best-effort flush timeout, short range mode";
}

TEST_F(PalHciTest, WriteBeFlushTimeoutIsReadBack)
{
    PAL_PHYS_LINK* l = connected_link(2);
    const uint16_t h = logical(l);
    // The write is answered with a bare status, the read with the status and the value in 32 bits.
    // Both name the logical link by its full 16-bit handle, unlike the supervision timeout
    // commands.
    EXPECT_EQ(std::vector<Bytes>{cc(0x0C6A, {0x00})}, run(cmd(0x0C6A, cat({{(uint8_t)h, (uint8_t)(h >> 8)}, le32(777)}))));
    EXPECT_EQ(std::vector<Bytes>{cc(0x0C69, cat({{0x00}, le32(777)}))}, run(cmd(0x0C69, {(uint8_t)h, (uint8_t)(h >> 8)})));
}

TEST_F(PalHciTest, WrittenSupervisionTimeoutIsReadBack)
{
    connected_link(3);
    // Handle 0x13 is reduced to 3, and the answer names the reduced handle. The value is 0x1F40,
    // 8000 slots of 0.625 ms or 5 seconds, and differs from the default 0x7D00, so the read cannot
    // pass on the default.
    EXPECT_EQ(std::vector<Bytes>{cc(0x0C37, {0x00, 0x03, 0x00})}, run(cmd(0x0C37, {0x13, 0x00, 0x40, 0x1F})));
    EXPECT_EQ(std::vector<Bytes>{cc(0x0C36, {0x00, 0x03, 0x00, 0x40, 0x1F})}, run(cmd(0x0C36, {0x03, 0x00})));
}

TEST_F(PalHciTest, DisconnectLogicalLinkFreesIt)
{
    PAL_PHYS_LINK* l = connected_link(2);
    const uint16_t h = logical(l);
    // The first logical link of physical link 2 has index 1, which makes 1 << 8 | 2 = 0x102. The
    // raw command bytes below rely on this.
    ASSERT_EQ(0x102, h);
    const std::vector<Bytes> expect = {cs(0x043A, 0x00), {0x46, 4, 0x00, 0x02, 0x01, 0x16}};
    EXPECT_EQ(expect, run(cmd(0x043A, {0x02, 0x01})));
    EXPECT_EQ(nullptr, pal_logical_find(l, h));
    // The handle is free after the first disconnection, so the same command now names an unknown
    // connection.
    EXPECT_EQ(std::vector<Bytes>{cs(0x043A, 0x02)}, run(cmd(0x043A, {0x02, 0x01})));
}

/* ---- links ----------------------------------------------------------------------------------------- */

TEST_F(PalHciTest, LogicalHandlesCycleThroughTheSixteenIndexes)
{
    PAL_PHYS_LINK* l = connected_link(3);
    std::vector<uint16_t> handles;
    for (int i = 0; i < 16; i++)
        handles.push_back(logical(l));
    std::vector<uint16_t> expect;
    for (uint16_t i = 1; i < 16; i++)
        expect.push_back((uint16_t)(i << 8 | 3));
    // Allocation starts at index 1 and wraps, so index 0 comes last and gives handle 0x003.
    expect.push_back(0x003);
    EXPECT_EQ(expect, handles);
    // A result of 0 cannot be taken for a handle here, since a real one carries the physical
    // link's 3 in its low byte.
    EXPECT_EQ(0, logical(l)) << "all 16 in use";
    pal_logical_free(l, 0x503);
    EXPECT_EQ(0x503, logical(l)) << "the free one, found by cycling";
}

TEST_F(PalHciTest, FreeingALinkReportsEachLogicalLinkAndClearsTheSlot)
{
    // The flag selects the reason that the host is given: 0x08, a timeout, when supervision was
    // lost, and 0x16, ended locally, otherwise.
    for (uint32_t flags : {0u, (uint32_t)PAL_LINK_SUPERVISION_LOST}) {
        PAL_PHYS_LINK* l = connected_link(4);
        l->key[0] = 0x5A;
        l->flags = flags;
        logical(l);
        logical(l);
        // The timer's list entry lies inside the link. Clearing the slot while the entry is still
        // linked would break the context's timer list, so the free has to unlink it first.
        pal_timer_add(ctx(), 5000, [](void*) {}, l, &l->link_timer.timer);
        clear();
        pal_link_free(l);
        const uint8_t reason = flags ? 0x08 : 0x16;
        const std::vector<Bytes> expect = {{0x46, 4, 0x00, 0x04, 0x01, reason}, {0x46, 4, 0x00, 0x04, 0x02, reason}};
        EXPECT_EQ(expect, events());
        // The slot's memory can still be read after the free, and every byte of it must be zero,
        // including the key byte and the flags set above.
        const uint8_t zero[sizeof(PAL_PHYS_LINK)] = {};
        EXPECT_EQ(0, std::memcmp(zero, l, sizeof *l)) << "key material goes with the slot";
        EXPECT_TRUE(pal_list_is_valid(&ctx()->timers.head)) << "its timers left the list";
    }
}

TEST_F(PalHciTest, TestLinkIsConnectedWithItsOwnPeerAddress)
{
    const uint16_t h = pal_get_default_link(ctx(), 0);
    EXPECT_EQ(0x101, h);
    PAL_PHYS_LINK* l = pal_find_link(ctx(), 1);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(PAL_MAJOR_CONNECTED, l->major);
    PAL_LOGICAL_LINK* ll = pal_logical_find(l, h);
    ASSERT_NE(nullptr, ll);
    EXPECT_EQ(1, ll->tx_flow.id);
    EXPECT_EQ(1, ll->tx_flow.service_type);
    EXPECT_EQ(1, ll->rx_flow.id);
    EXPECT_EQ(1, ll->rx_flow.service_type);
    ASSERT_NE(nullptr, l->remote_addr);
    // The peer address is the local one with its last byte replaced by 0xAA, so the two differ
    // unless the local address ends in that byte.
    EXPECT_EQ(0xAA, l->remote_addr[5]);
    EXPECT_EQ(0, std::memcmp(l->remote_addr, ctx()->local_addr, 5));
    // The second call must find the existing link instead of taking another slot or logical index.
    EXPECT_EQ(h, pal_get_default_link(ctx(), 1)) << "asked again: the same";
}

TEST_F(PalHciTest, SearchesFindInUseSlotsInOrder)
{
    PAL_PHYS_LINK* a = connected_link(7);
    PAL_PHYS_LINK* b = pal_link_alloc(ctx(), 8);
    b->major = PAL_MAJOR_AUTH;
    // The link keeps a pointer to the address and the fixture's teardown runs after this body, so
    // the storage must outlast the function.
    static uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    b->remote_addr = addr;
    EXPECT_EQ(a, pal_find_link_by_state(ctx(), PAL_MINOR_CONNECTED));
    EXPECT_EQ(b, pal_link_by_addr(ctx(), addr));
    // The second argument leaves out the link with that handle: 0 matches neither of the two, so
    // both count, and 7 leaves just link 8.
    EXPECT_EQ(2u, pal_busy_link_count(ctx(), 0));
    EXPECT_EQ(1u, pal_busy_link_count(ctx(), 7));
    pal_link_free(a);
    EXPECT_EQ(nullptr, pal_find_link(ctx(), 7));
}

/* ---- Enhanced Flush -------------------------------------------------------------------------------- */

TEST_F(PalHciTest, EnhancedFlushOfAllPacketsCompletesASecondLater)
{
    KEL_ONE_PROCESSOR_ONLY();
    PAL_PHYS_LINK* l = connected_link(2);
    const uint16_t h = logical(l);
    PAL_TX_DESC d{};
    // The cookie carries the logical handle, which ties the packet to the link that is flushed.
    d.cookie = h;
    ASSERT_EQ(0, pal_txq_send(&ctx()->txq, &d));
    const std::vector<Bytes> first = run(cmd(0x0C5F, {(uint8_t)h, (uint8_t)(h >> 8), 0}));
    EXPECT_EQ(std::vector<Bytes>{cs(0x0C5F, 0x00)}, first);
    EXPECT_EQ(1, fake().count(18)) << "the queue delivered what it held";
    // Kept until the timer expires, so that the completion can name the link.
    EXPECT_EQ(h, ctx()->flush_handle);
    const int64_t t0 = plat::now_ms();
    // A second flush within the second restarts the timer, once linked.
    cycles(10);
    run(cmd(0x0C5F, {(uint8_t)h, (uint8_t)(h >> 8), 0}));
    // Steps one cycle at a time, for 2 seconds at most, and stops at the first completion.
    for (int i = 0; i < 40 && fake().events_with_code(0x39).empty(); i++)
        cycles(1);
    const auto efc = fake().events_with_code(0x39);
    ASSERT_EQ(1u, efc.size());
    EXPECT_EQ((Bytes{0x39, 2, (uint8_t)h, (uint8_t)(h >> 8)}), efc[0].bytes);
    // One second after the second flush. Had the timer not been restarted, the event would have
    // come at t0 + 1000.
    EXPECT_EQ(t0 + 500 + 1000, efc[0].at_ms);
    EXPECT_EQ(0, ctx()->flush_handle);
    // Two more seconds without another event: the two flushes share a single completion.
    cycles(40);
    EXPECT_EQ(1u, fake().events_with_code(0x39).size());
}

TEST_F(PalHciTest, EnhancedFlushOfOtherPacketsCompletesAtOnce)
{
    PAL_PHYS_LINK* l = connected_link(2);
    const uint16_t h = logical(l);
    const std::vector<Bytes> expect = {cs(0x0C5F, 0x00), {0x39, 2, (uint8_t)h, (uint8_t)(h >> 8)}};
    EXPECT_EQ(expect, run(cmd(0x0C5F, {(uint8_t)h, (uint8_t)(h >> 8), 1})));
    // No delay applies to this packet type, so the completion follows the status directly and no
    // timer may be left running.
    EXPECT_FALSE(pal_timer_linked(&ctx()->flush_timer.timer));
}

/* ---- events ---------------------------------------------------------------------------------------- */

TEST_F(PalHciTest, PageTwoClearedDropsTheAmpEventsButNotVendorOnes)
{
    // Pages count from 0, so index 1 is page two, which gates the AMP events from 0x40 on. The
    // vendor event 0xFF belongs to neither page and passes.
    pal_set_event_mask_page(ctx(), 1, 0);
    pal_send_physical_link_complete(ctx(), 0, 1);
    pal_send_logical_link_complete(ctx(), 0, 0x101, 1, 1);
    pal_send_amp_status_change(ctx(), 0);
    const uint8_t vendor[1] = {1};
    pal_send_vendor_event(ctx(), vendor, 1);
    EXPECT_EQ((std::vector<Bytes>{{0xFF, 1, 1}}), events());
}

TEST_F(PalHciTest, EachPageTwoBitGatesItsOwnEvent)
{
    // Bit 0 is Physical Link Complete (0x40), bit 13 AMP Status Change (0x4D).
    pal_set_event_mask_page(ctx(), 1, (1ull << 0) | (1ull << 13));
    pal_send_physical_link_complete(ctx(), 0, 1);
    pal_send_channel_selected(ctx(), 1);
    pal_send_logical_link_complete(ctx(), 0, 0x101, 1, 1);
    pal_send_amp_status_change(ctx(), 6);
    EXPECT_EQ((std::vector<Bytes>{{0x40, 2, 0, 1}, {0x4D, 2, 0, 6}}), events());
}

TEST_F(PalHciTest, BitFiftySixGatesEnhancedFlushComplete)
{
    pal_set_event_mask_page(ctx(), 0, (1ull << 56));
    pal_send_enhanced_flush_complete(ctx(), 0x101);
    // The opposite mask, with every bit but 56. The second event must vanish, which shows that no
    // other bit lets it through.
    pal_set_event_mask_page(ctx(), 0, ~0ull & ~(1ull << 56));
    pal_send_enhanced_flush_complete(ctx(), 0x102);
    EXPECT_EQ((std::vector<Bytes>{{0x39, 2, 0x01, 0x01}}), events());
}

TEST_F(PalHciTest, CompletedPacketsByFlowControlMode)
{
    PAL_PHYS_LINK* l = connected_link(2);
    const uint16_t h = logical(l);
    pal_tx_completed(ctx(), h, 0);
    // The default mode 1 counts data blocks: 66 blocks in total, one handle, then 0x0102 with one
    // packet and one block. Mode 0 below reports packets alone, so the total and the block count
    // are missing and the length falls from 9 to 5.
    EXPECT_EQ((std::vector<Bytes>{{0x48, 9, 66, 0, 1, 0x02, 0x01, 1, 0, 1, 0}}), events());
    clear();
    ctx()->amp_info.flow_control_mode = 0;
    pal_tx_completed(ctx(), h, 0);
    EXPECT_EQ((std::vector<Bytes>{{0x13, 5, 1, 0x02, 0x01, 1, 0}}), events());
}

TEST_F(PalHciTest, FailedPacketAddsFlushOccurredAndCountsAFailedContact)
{
    PAL_PHYS_LINK* l = connected_link(2);
    const uint16_t h = logical(l);
    pal_tx_completed(ctx(), h, 1);
    // A failed packet is still reported as completed, so that the host gets its buffer space back;
    // Flush Occurred comes after it.
    const std::vector<Bytes> expect = {{0x48, 9, 66, 0, 1, 0x02, 0x01, 1, 0, 1, 0}, {0x11, 2, 0x02, 0x01}};
    EXPECT_EQ(expect, events());
    EXPECT_EQ(std::vector<Bytes>{cc(0x1401, {0x00, 0x02, 0x01, 1, 0})}, run(cmd(0x1401, {0x02, 0x01})));
    // The reset answers with status and handle and sets the counter, read as 1 just before, back
    // to 0.
    EXPECT_EQ(std::vector<Bytes>{cc(0x1402, {0x00, 0x02, 0x01})}, run(cmd(0x1402, {0x02, 0x01})));
    EXPECT_EQ(0, pal_logical_find(l, h)->failed_contacts);
}

TEST_F(PalHciTest, WithoutAHookEveryEventIsDropped)
{
    pal_set_hci_event_cb(nullptr);
    // The conditional turns the result round: the check holds when the call returns non-zero.
    EXPECT_EQ(0u, pal_send_hci_event(ctx(), (const uint8_t*)"\x0E\x00", 2) == 0 ? 1u : 0u)
        << "passes the mask, reaches no host";
    pal_send_command_status(ctx(), 0x1001, 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(PalHciTest, CommandCompleteLengthStaysWithinItsByte)
{
    Bytes big(300, 0x11);
    pal_send_command_complete(ctx(), 0x140A, big.data(), (uint32_t)big.size());
    const Bytes e = events().at(0);
    // The length covers three bytes of header and the return parameters, so 252 of the 300 bytes
    // fit. With the event code and the length byte the event is 257 bytes long.
    EXPECT_EQ(255, e[1]);
    EXPECT_EQ(257u, e.size());
}

/* ---- through the worker ----------------------------------------------------------------------------- */

TEST_F(PalHciTest, CommandsQueuedByTheHostAreAnsweredOnTheWorker)
{
    // A result of 0 means just that the command was queued. The answers appear once the worker has
    // run, in the order of the commands.
    ASSERT_EQ(0, command(cmd(0x0C99)));
    ASSERT_EQ(0, command(cmd(0x100A)));
    cycles(3);
    const std::vector<Bytes> expect = {cs(0x0C99, 0x01), cc(0x100A, {0x00, 0xD4, 0x05, 0xD4, 0x05, 66, 0})};
    EXPECT_EQ(expect, events());
}

TEST_F(PalHciTest, HostTrafficDecodesCleanlyAsH4)
{
    if (!kel_test::have_tshark())
        GTEST_SKIP() << "tshark not installed";
    // The process id in the name keeps test processes running at the same time from writing to one
    // file.
    const std::string path = "/tmp/kel_pal_h4_" + std::to_string(getpid()) + ".pcap";
    fake().capture.reset(new sim_air::PcapWriter(path, sim_air::kLinkTypeBluetoothH4));
    // Link 2 must be connected for the logical link and RSSI commands in the list, which then
    // succeed and give the capture more kinds of events.
    connected_link(2);
    const std::vector<Bytes> commands = {
        cmd(0x1001), cmd(0x1409), cmd(0x100A), cmd(0x1002), cmd(0x0C99), cmd(0x0C15),
        cmd(0x0435, cat({{3, 32, 3}, Bytes(32, 0x77)})), cmd(0x0438, cat({{2}, flow(1, 1), flow(1, 1)})),
        cmd(0x1405, {0x02, 0x00}), cmd(0x0C65, {1, 2, 3, 4, 5}), cmd(0x0C67, {2}),
    };
    for (const Bytes& c : commands)
        ASSERT_EQ(0, kel_fake::host_command(ctx(), c));
    cycles((int)commands.size() + 2);
    // At least one event per command is expected. Some give two, such as the logical link command
    // with its status and completion.
    const size_t events_seen = fake().events.size();
    ASSERT_GE(events_seen, commands.size());
    // Closed before tshark reads the file, so that the capture is complete on disk.
    fake().capture->close();
    EXPECT_EQ("", kel_test::tshark_bad_frames(path));
    // tshark prints one line per frame, and the field is empty for frames that are not events. The
    // non-empty lines are therefore the events it recognised.
    size_t decoded = 0;
    for (const std::string& line : kel_test::run_lines("tshark -r " + path + " -T fields -e bthci_evt.code"))
        decoded += !line.empty();
    EXPECT_EQ(events_seen, decoded) << "every event decoded as an HCI event";
}

}  // namespace
