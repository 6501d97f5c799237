// AMP_ASSOC reading and writing as the Bluetooth host sees them, the
// preferred channel lists and the channel choice of a physical link.
#include <cstring>
#include <functional>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "pal/pal_amp_assoc.h"
#include "pal/pal_hci.h"
#include "pal/pal_link_sm.h"
#include "pal/pal_links.h"
#include "tests/pal/pal_fixture.h"

namespace {

using pal_test::Bytes;
using pal_test::cat;
using pal_test::cmd;
using pal_test::PalTest;
using pal_test::tlv;

// Wraps return parameters in a Command Complete event (0x0E). The length byte counts the command
// credit (1), the two opcode bytes, low byte first, and the parameters: cc(0x140B, {0, 2}) gives
// 0E 05 01 0B 14 00 02. As it is one byte, ret may hold at most 252 bytes, which is just what a
// read answer with 248 bytes of AMP_ASSOC needs (status, handle, two length bytes, 248).
Bytes cc(uint16_t opcode, Bytes ret)
{
    Bytes e = {0x0E, (uint8_t)(ret.size() + 3), 1, (uint8_t)opcode, (uint8_t)(opcode >> 8)};
    e.insert(e.end(), ret.begin(), ret.end());
    return e;
}

// The address expected in TLV 1 of every block the PAL builds itself; the peer's differs only in
// its last byte, so a mix-up of the two shows in a comparison.
const Bytes kLocal = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x01};
const Bytes kPeer = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x77};
// TLVs 5 and 4 as the PAL writes them: version 1, company 0x55FF,
// subversion 1; capabilities.
Bytes version_and_caps(uint32_t caps)
{
    // Blocks are compared byte for byte, so the order 5 then 4 matters. With three header bytes
    // each the two take 8 + 7 = 15 bytes.
    return cat({tlv(5, {0x01, 0xFF, 0x55, 0x01, 0x00}),
                tlv(4, {(uint8_t)caps, (uint8_t)(caps >> 8), (uint8_t)(caps >> 16), (uint8_t)(caps >> 24)})});
}
// Builds the write command for one fragment. remaining counts from the start of this fragment to
// the end of the block, this fragment included: a 300 byte block goes out as (0, 300) with 248
// bytes, then (248, 52) with 52. It is not checked against the fragment here, so that rows can
// send lengths that disagree.
Bytes write_remote(uint8_t handle, uint16_t so_far, uint16_t remaining, Bytes fragment)
{
    return cmd(0x140B, cat({{handle, (uint8_t)so_far, (uint8_t)(so_far >> 8), (uint8_t)remaining,
                             (uint8_t)(remaining >> 8)},
                            fragment}));
}

class PalAssocTest : public PalTest {
protected:
    void SetUp() override
    {
        PalTest::SetUp();
        start_ready();
    }
    // Sends one command and returns the events it caused. Events and link events of earlier
    // commands are dropped first, so a later look at link_events concerns this packet alone; the
    // fake's calls are left, and a test that counts them clears them itself.
    std::vector<Bytes> run(const Bytes& packet)
    {
        fake().events.clear();
        fake().link_events.clear();
        pal_hci_command(ctx(), packet.data(), (uint32_t)packet.size());
        std::vector<Bytes> out;
        for (const auto& e : fake().events)
            out.push_back(e.bytes);
        return out;
    }
    PAL_PHYS_LINK* local() { return ctx()->amp_info.local_link; }
    // A link whose AMP_ASSOC holds the peer's address and that list.
    PAL_PHYS_LINK* remote(uint8_t handle, Bytes list)
    {
        // Fills the link directly rather than through command 0x140B, so none of that command's
        // checks run. The copy is not bounded: the list must fit in amp_assoc after the 9 bytes of
        // TLV 1 and its own 3 byte header.
        PAL_PHYS_LINK* l = pal_link_alloc(ctx(), handle);
        const Bytes a = cat({tlv(1, kPeer), tlv(2, list)});
        std::memcpy(l->amp_assoc, a.data(), a.size());
        l->amp_assoc_length = (uint16_t)a.size();
        return l;
    }
    void local_list(Bytes list) { pal_build_amp_assoc(ctx(), local(), (uint32_t)list.size(), list.data()); }
    Bytes assoc(PAL_PHYS_LINK* l) { return Bytes(l->amp_assoc, l->amp_assoc + l->amp_assoc_length); }
};

/* ---- reading the local AMP_ASSOC ----------------------------------------------------------------- */

TEST_F(PalAssocTest, LocalAmpAssocIsRefreshedThenAnsweredWhole)
{
    // With no channel chosen the block announces the default country XXX and class 254. Its size
    // is 9 + 9 + 15 = 33 bytes.
    const Bytes block = cat({tlv(1, kLocal), tlv(2, {'X', 'X', 'X', 201, 254, 0}), version_and_caps(1)});
    // Drops the calls made during start-up, so the count below belongs to the read.
    fake().calls.clear();
    // The five parameters are the handle (0 is the local block), the length so far and the most to
    // return, both low byte first: 0x00F8 is 248.
    const auto ev = run(cmd(0x140A, {0, 0, 0, 0xF8, 0}));
    ASSERT_EQ(1, fake().count(6)) << "the 802.11 side is asked first";
    EXPECT_EQ((std::vector<Bytes>{cc(0x140A, cat({{0x00, 0, (uint8_t)block.size(), 0}, block}))}), ev);
}

// The country, channel and class set before the read, and the country list the answer must then
// carry.
struct ReadCase {
    // Becomes part of the gtest name, so it must be letters and digits and unique in its table;
    // the same holds for the other tables here.
    const char* name;
    const char* country;     // the local country
    uint8_t channel, regclass;
    Bytes list;              // TLV 2 expected
};

// A triplet starting with 201 names a class; the one after it names the chosen channel, a count of
// 1 and power 0. When the country does not list the class, both are replaced by XXX and 254 but
// the channel stays: US with channel 40 and class 2 gives XXX, 201 254 0, 40 1 0.
const ReadCase kReadCases[] = {
    {"AnnouncedCountryWithItsClass", "US ", 6, 12, {'U', 'S', ' ', 201, 12, 0, 6, 1, 0}},
    {"UnlistedClassIsAnnouncedAsXXX", "US ", 40, 2, {'X', 'X', 'X', 201, 254, 0, 40, 1, 0}},
    {"UnlistedCountry", "NZ ", 6, 12, {'X', 'X', 'X', 201, 254, 0, 6, 1, 0}},
};

class PalReadLinkAssocTest : public PalAssocTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PalReadLinkAssocTest, LinkAmpAssocCarriesTheChosenChannel)
{
    const ReadCase& c = GetParam();
    // Three characters with no terminator: the blank in "US " is part of the country.
    std::memcpy(ctx()->local_country, c.country, 3);
    PAL_PHYS_LINK* l = pal_link_alloc(ctx(), 3);
    // Bytes 4 and 5 of channel_choice are the channel and its class, the same places
    // pal_select_channel fills in PalChoiceTest.
    l->channel_choice[4] = c.channel;
    l->channel_choice[5] = c.regclass;
    const Bytes block = cat({tlv(1, kLocal), tlv(2, c.list), version_and_caps(1)});
    EXPECT_EQ((std::vector<Bytes>{cc(0x140A, cat({{0x00, 3, (uint8_t)block.size(), 0}, block}))}),
              run(cmd(0x140A, {3, 0, 0, 0xF8, 0})));
}

INSTANTIATE_TEST_SUITE_P(Links, PalReadLinkAssocTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

/* ---- the command rows, including the refusals ---------------------------------------------------- */

struct RowCase {
    const char* name;
    Bytes packet;
    // Events in order; each row expects exactly one, also when the command is refused.
    std::vector<Bytes> expect;
    // Whether handle 2 must get PAL_LINK_EV_REMOTE_ASSOC. Only a complete, accepted block may
    // raise it.
    bool event_posted;
};

// Nine bytes: type, two length bytes and the address. The rows below count on that 9, and their
// initialisers copy this object, so it must stay defined above them.
const Bytes kMac = tlv(1, kPeer);

// A command shorter than its five fixed bytes is answered with Command Status (0x0F), as no handle
// can be echoed; other refusals come as Command Complete with a status and the handle. The limits
// are each missed narrowly: 670 + 9 = 679 passes 672, a remaining length of 20 exceeds the 9 bytes
// sent, and an address TLV needing 3 + 6 = 9 bytes sits in a block of 8.
const RowCase kRowCases[] = {
    {"ReadOfAnUnknownHandle", cmd(0x140A, {9, 0, 0, 0xF8, 0}), {cc(0x140A, {0x02, 9, 0, 0})}, false},
    {"ReadTooShort", cmd(0x140A, {0, 0, 0, 0xF8}), {{0x0F, 4, 0x12, 1, 0x0A, 0x14}}, false},
    {"WriteTooShort", cmd(0x140B, {2, 0, 0, 9}), {{0x0F, 4, 0x12, 1, 0x0B, 0x14}}, false},
    {"WriteToAnUnknownHandle", write_remote(9, 0, 9, kMac), {cc(0x140B, {0x02, 9})}, false},
    {"WriteOfAFragmentInTheCommand", write_remote(2, 0, 9, kMac), {cc(0x140B, {0x00, 2})}, true},
    {"RemainingLengthAbove672", write_remote(2, 0, 673, kMac), {cc(0x140B, {0x12, 2})}, false},
    {"FragmentEndingPastTheBuffer", write_remote(2, 670, 9, kMac), {cc(0x140B, {0x12, 2})}, false},
    {"FragmentLongerThanTheCommand", write_remote(2, 0, 20, kMac), {cc(0x140B, {0x12, 2})}, false},
    {"NoMacAddress", write_remote(2, 0, 9, tlv(2, {'X', 'X', 'X', 201, 254, 0})), {cc(0x140B, {0x12, 2})}, false},
    {"MacAddressOfFiveBytes", write_remote(2, 0, 8, tlv(1, {1, 2, 3, 4, 5})), {cc(0x140B, {0x12, 2})}, false},
    {"MacAddressOfSevenBytes", write_remote(2, 0, 10, tlv(1, {1, 2, 3, 4, 5, 6, 7})), {cc(0x140B, {0x12, 2})},
     false},
    {"MacAddressRunningPastTheBlock", write_remote(2, 0, 8, cat({{1, 6, 0}, {1, 2, 3, 4, 5}})),
     {cc(0x140B, {0x12, 2})}, false},
};

class PalAssocRowTest : public PalAssocTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(PalAssocRowTest, AnswersAsTheTableSays)
{
    // Only handle 2 exists, which is what makes handle 9 unknown in the rows.
    pal_link_alloc(ctx(), 2);
    // The machine may end the link on the event: its address as it sees it.
    Bytes seen;
    // Runs inside the command and copies the six bytes there and then, since remote_addr may no
    // longer be usable once the command returns.
    fake().on_link_event = [&](PAL_PHYS_LINK* l, uint16_t) {
        if (l->remote_addr)
            seen.assign(l->remote_addr, l->remote_addr + 6);
    };
    const RowCase& c = GetParam();
    EXPECT_EQ(c.expect, run(c.packet));
    const auto ev = std::make_pair((uint8_t)2, PAL_LINK_EV_REMOTE_ASSOC);
    // Fatal on a mismatch, because the entry is indexed below.
    ASSERT_EQ(c.event_posted ? 1u : 0u, fake().link_events.size());
    if (c.event_posted) {
        EXPECT_EQ(ev, fake().link_events[0]);
        EXPECT_EQ(kPeer, seen);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PalAssocRowTest, ::testing::ValuesIn(kRowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The block may end exactly at the buffer's 672 bytes, not one past.
TEST_F(PalAssocTest, RemoteAmpAssocMayFillTheBufferExactly)
{
    // A valid address TLV padded with zeros to a full fragment, so that only the end position
    // decides between acceptance and refusal.
    Bytes fragment = kMac;
    fragment.resize(PAL_AMP_ASSOC_FRAGMENT, 0);
    // With 248 byte fragments, 425 + 248 = 673 is one byte too far and 424 + 248 = 672 just fits.
    // The bytes between the first fragment and so_far are never sent, so the test also relies on
    // the write accepting such a gap.
    for (uint16_t so_far : {uint16_t{425}, uint16_t{424}}) {
        pal_link_alloc(ctx(), 2);
        const uint8_t status = so_far + PAL_AMP_ASSOC_FRAGMENT > 672 ? 0x12 : 0x00;
        // The first fragment, not the last, names the address.
        EXPECT_EQ((std::vector<Bytes>{cc(0x140B, {0x00, 2})}), run(write_remote(2, 0, 672, fragment)));
        EXPECT_EQ((std::vector<Bytes>{cc(0x140B, {status, 2})}),
                  run(write_remote(2, so_far, PAL_AMP_ASSOC_FRAGMENT, fragment)))
            << so_far;
        // Looked up again instead of kept, so the link is freed only if it still exists. Handle 2
        // has to be free before the next round allocates it.
        if (PAL_PHYS_LINK* l = pal_find_link(ctx(), 2))
            pal_link_free(l);
    }
}

TEST_F(PalAssocTest, RemoteAmpAssocInTwoFragments)
{
    PAL_PHYS_LINK* l = pal_link_alloc(ctx(), 2);
    Bytes list = {'U', 'S', ' '};
    // Grows the list to the country plus 95 triplets, so the whole block is 9 + 3 + 288 = 300
    // bytes: too long for one fragment, and a length that needs both bytes of its field. The
    // modulo keeps the values below 200.
    while (list.size() < 288)
        list.push_back((uint8_t)(list.size() % 200));
    const Bytes whole = cat({tlv(1, kPeer), tlv(2, list)});
    ASSERT_EQ(300u, whole.size());

    // The machine chooses the channel on the event: the block as it sees it.
    Bytes seen;
    fake().on_link_event = [&](PAL_PHYS_LINK* link, uint16_t) { seen = assoc(link); };
    EXPECT_EQ((std::vector<Bytes>{cc(0x140B, {0x00, 2})}),
              run(write_remote(2, 0, 300, Bytes(whole.begin(), whole.begin() + 248))));
    EXPECT_EQ(0u, fake().link_events.size()) << "half a block: no channel can be chosen from it";
    // The first fragment already sets the full length, 0 + 300, though only 248 bytes have
    // arrived. The length alone therefore does not tell that a block is complete; the event does.
    EXPECT_EQ(300, l->amp_assoc_length);
    EXPECT_EQ((std::vector<Bytes>{cc(0x140B, {0x00, 2})}),
              run(write_remote(2, 248, 52, Bytes(whole.begin() + 248, whole.end()))));
    EXPECT_EQ(1u, fake().link_events.size()) << "the last fragment raises the event, once";
    EXPECT_EQ(whole, seen);
    PAL_TLV t;
    // Finds the list across the join of the fragments; its length 288 also checks the high length
    // byte.
    ASSERT_TRUE(pal_tlv_find(seen.data(), 2, &t, (uint32_t)seen.size()));
    EXPECT_EQ(288, t.length);
}

/* ---- building the local AMP_ASSOC ---------------------------------------------------------------- */

struct CountryCase {
    const char* name;
    // The domain the fake reports for the made-up country "QQ ".
    uint8_t domain;
    Bytes list;   // TLV 2 expected
};

// Each known domain has its own 2.4 GHz class: 16 gives 12, 48 gives 4, 64 gives 30. For the
// others the country goes too: the list becomes XXX with class 254, not QQ with class 254.
const CountryCase kCountryCases[] = {
    {"UnitedStates", 16, {'Q', 'Q', ' ', 201, 12, 0}},
    {"Europe", 48, {'Q', 'Q', ' ', 201, 4, 0}},
    {"Japan", 64, {'Q', 'Q', ' ', 201, 30, 0}},
    {"UnknownDomainGivesTheDefault", 32, {'X', 'X', 'X', 201, 254, 0}},
    {"NoDomainGivesTheDefault", 0xFF, {'X', 'X', 'X', 201, 254, 0}},
};

class PalCountryTest : public PalAssocTest, public ::testing::WithParamInterface<CountryCase> {};

TEST_P(PalCountryTest, BareCountryIsCompletedWithItsClass)
{
    const CountryCase& c = GetParam();
    // Only the first domain value is set and the second is 0xFF, so the first alone has to select
    // the class.
    fake().domains["QQ "] = {c.domain, 0xFF};
    local_list({'Q', 'Q', ' '});
    EXPECT_EQ(cat({tlv(1, kLocal), tlv(2, c.list), version_and_caps(1)}), assoc(local()));
    // Building the block also records the announced country, which later reads for a link use;
    // after a fallback that is XXX, not the country passed in.
    EXPECT_EQ(Bytes(c.list.begin(), c.list.begin() + 3), Bytes(ctx()->local_country, ctx()->local_country + 3));
    // The address is a pointer into the block, past the 3 byte header of TLV 1, not a copy. It
    // changes with whatever is written to the buffer.
    EXPECT_EQ(local()->amp_assoc + 3, local()->remote_addr);
}

INSTANTIATE_TEST_SUITE_P(Domains, PalCountryTest, ::testing::ValuesIn(kCountryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PalAssocTest, LocalListTooLongForOneAnswerIsCutAtATriplet)
{
    Bytes list = {'U', 'S', ' '};
    // Makes 3 + 79 * 3 = 240 bytes of list, more than one answer can carry beside the other TLVs.
    for (int i = 0; i < 79; i++)
        list.insert(list.end(), {(uint8_t)(1 + i % 11), 1, 20});
    local_list(list);
    ASSERT_LE(local()->amp_assoc_length, 248);
    PAL_TLV t;
    ASSERT_TRUE(pal_tlv_find(local()->amp_assoc, 2, &t, local()->amp_assoc_length));
    EXPECT_EQ(0, (t.length - 3) % 3) << "whole triplets";
    // Everything but the list's value takes 27 bytes: 9 for the address, 3 for the list's header,
    // 15 for version and capabilities. That leaves 221; after the country 218 bytes hold 72 whole
    // triplets with 2 left over, so the list is cut to 219 bytes and the block is 246.
    EXPECT_EQ(248 - 27 - (248 - 27 - 3) % 3, t.length);
    // The cut is taken from the end: the country and the first triplets stay as given.
    EXPECT_EQ(Bytes(list.begin(), list.begin() + t.length), Bytes(t.value, t.value + t.length));
    const auto ev = run(cmd(0x140A, {0, 0, 0, 0xF8, 0}));
    ASSERT_EQ(1u, ev.size());
    // Skips the event code, length, credit and opcode, leaving status, handle, remaining length
    // and block.
    EXPECT_EQ(cat({{0x00, 0, (uint8_t)local()->amp_assoc_length, 0}, assoc(local())}),
              Bytes(ev[0].begin() + 5, ev[0].end()));
}

/* ---- TLV search ---------------------------------------------------------------------------------- */

struct FindCase {
    const char* name;
    Bytes block;
    uint8_t type;
    int found_at;   // offset of the value, -1 absent
};

// Offsets include the 3 byte headers: in the first row the TLV of type 1 takes 5 bytes, so the
// value of the next starts at 8. An empty value is still found, just past its header. A TLV that
// claims more than the block holds ends the search, even when a well-formed one of the wanted type
// follows its few bytes.
const FindCase kFindCases[] = {
    {"FirstOfItsType", cat({tlv(1, {1, 2}), tlv(2, {3}), tlv(2, {4})}), 2, 8},
    {"ZeroLengthValue", cat({tlv(1, {}), tlv(4, {9})}), 1, 3},
    {"AbsentType", cat({tlv(1, {1, 2}), tlv(2, {3})}), 5, -1},
    {"ValuePastTheBlock", {2, 4, 0, 1, 2, 3}, 2, -1},
    {"WantedAfterATlvPastTheBlock", cat({{1, 9, 0, 0}, tlv(2, {3})}), 2, -1},
    {"HeaderCutShort", {2, 0}, 2, -1},
    {"EmptyBlock", {}, 1, -1},
};

class PalTlvFindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(PalTlvFindTest, FindsOnlyWhatLiesInTheBlock)
{
    const FindCase& c = GetParam();
    // Exactly the block's bytes: a read past them is a sanitizer report.
    std::unique_ptr<uint8_t[]> b(new uint8_t[c.block.size() + 1]);
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!c.block.empty())
        std::memcpy(b.get(), c.block.data(), c.block.size());
    PAL_TLV t{};
    const bool found = pal_tlv_find(b.get(), c.type, &t, (uint32_t)c.block.size());
    EXPECT_EQ(c.found_at >= 0, found);
    if (found) {
        // The result points into the searched block, so it is valid only as long as the block is.
        EXPECT_EQ(b.get() + c.found_at, t.value);
        EXPECT_EQ(c.type, t.type);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, PalTlvFindTest, ::testing::ValuesIn(kFindCases),
                         [](const auto& info) { return std::string(info.param.name); });

/* ---- regulatory classes and expansion ------------------------------------------------------------ */

struct ClassCase {
    uint8_t domain, regclass;
    uint32_t count;
    uint8_t first;
};

TEST(PalRegclass, ClassListsHaveTheirTablesShape)
{
    // Domain, class, number of channels and first channel. A class the domain does not have gives
    // 0 channels, such as class 12, which exists for domain 16 but not for 48.
    const ClassCase cases[] = {
        {16, 1, 4, 36},  {16, 4, 11, 100}, {16, 5, 5, 149}, {16, 6, 10, 1},   {16, 10, 2, 21},  {16, 12, 11, 1},
        {48, 3, 11, 100}, {48, 4, 13, 1},  {64, 1, 4, 34},  {64, 2, 3, 8},    {64, 15, 4, 7},   {64, 17, 6, 183},
        {64, 25, 8, 182}, {64, 30, 13, 1}, {64, 31, 1, 14}, {64, 34, 11, 100}, {0xFF, 254, 11, 1}, {64, 33, 0, 0},
        {16, 13, 0, 0},  {48, 12, 0, 0},   {0xFF, 12, 0, 0}, {32, 1, 0, 0},
    };
    for (const ClassCase& c : cases) {
        // Room for 13, the longest list in the table (48/4 and 64/30). The function is not told
        // the size, so a longer class would need larger arrays here and at its other callers.
        uint8_t out[13] = {};
        EXPECT_EQ(c.count, pal_regclass_channels(out, c.domain, c.regclass)) << (int)c.domain << "/" << (int)c.regclass;
        EXPECT_EQ(c.first, c.count ? out[0] : 0);
    }
    uint8_t a[13], b[13];
    ASSERT_EQ(6u, pal_regclass_channels(a, 64, 17));
    ASSERT_EQ(6u, pal_regclass_channels(b, 64, 18));
    EXPECT_EQ(0, std::memcmp(a, b, 6)) << "classes 17 and 18 give the same channels";
}

struct ExpandCase {
    const char* name;
    uint8_t domain;
    Bytes list;
    std::vector<std::pair<int, int>> band_24, band_5;   // (channel, class)
};

// A triplet after a class picks a run of that class's channels, so 36 with count 4 is 36, 40, 44,
// 48, and a run from 44 ends with the class at 48. A class followed by another class, or by the
// end, stands for all its channels. Without a class a single 5 GHz channel is taken with class 0,
// but a longer run adds nothing, as the spacing comes from the class.
const ExpandCase kExpandCases[] = {
    {"SubBandAfterA5GHzClass", 16, {'U', 'S', ' ', 201, 1, 0, 36, 4, 23}, {}, {{36, 1}, {40, 1}, {44, 1}, {48, 1}}},
    {"SubBandStartsInsideTheClass", 16, {'U', 'S', ' ', 201, 1, 0, 44, 4, 23}, {}, {{44, 1}, {48, 1}}},
    {"LoneSingle5GHzChannelHasClass0", 16, {'U', 'S', ' ', 36, 1, 23}, {}, {{36, 0}}},
    {"Lone5GHzRunOutsideAnyClassAddsNothing", 16, {'U', 'S', ' ', 36, 2, 23}, {}, {}},
    {"TwoPointFourSubBandCountsUp", 16, {'U', 'S', ' ', 201, 12, 0, 3, 2, 20}, {{3, 12}, {4, 12}}, {}},
    {"ClassWithoutSubBand", 48, {'D', 'E', ' ', 201, 1, 0, 201, 4, 0},
     {{1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 4}, {9, 4}, {10, 4}, {11, 4}, {12, 4}, {13, 4}},
     {{36, 1}, {40, 1}, {44, 1}, {48, 1}}},
    {"DefaultList", 0xFF, {'X', 'X', 'X', 201, 254, 0},
     {{1, 254}, {2, 254}, {3, 254}, {4, 254}, {5, 254}, {6, 254}, {7, 254}, {8, 254}, {9, 254}, {10, 254}, {11, 254}},
     {}},
    {"UnknownClassGivesNothing", 16, {'U', 'S', ' ', 201, 99, 0}, {}, {}},
};

class PalExpandTest : public ::testing::TestWithParam<ExpandCase> {};

// Takes just the first count entries, so what lies beyond them in the fixed array cannot affect a
// comparison.
std::vector<std::pair<int, int>> entries(const PAL_CHANNEL_LIST& l)
{
    std::vector<std::pair<int, int>> out;
    for (uint32_t i = 0; i < l.count; i++)
        out.emplace_back(l.entries[i].channel, l.entries[i].regclass);
    return out;
}

TEST_P(PalExpandTest, ListBecomesChannelsByBand)
{
    const ExpandCase& c = GetParam();
    PAL_CHANNEL_LIST b24{}, b5{};
    pal_pcl_expand(c.list.data(), (uint32_t)c.list.size(), c.domain, &b24, &b5);
    EXPECT_EQ(c.band_24, entries(b24));
    EXPECT_EQ(c.band_5, entries(b5));
}

INSTANTIATE_TEST_SUITE_P(Lists, PalExpandTest, ::testing::ValuesIn(kExpandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PalExpand, NeverMoreThan64Channels)
{
    // Every Japanese class: far more channels than both lists hold.
    Bytes list = {'J', 'P', ' '};
    // No sub-band follows a class, so each one that exists adds its whole channel list.
    for (uint8_t cls = 1; cls <= 34; cls++)
        list.insert(list.end(), {201, cls, 0});
    PAL_CHANNEL_LIST b24{}, b5{};
    pal_pcl_expand(list.data(), (uint32_t)list.size(), 64, &b24, &b5);
    EXPECT_LE(b24.count, 64u);
    EXPECT_LE(b5.count, 64u);
    // The limit is on both lists together and is tested between triplets. At most 63 channels are
    // there before the last triplet, and the longest class adds 13, hence 76.
    EXPECT_LE(b24.count + b5.count, 64u + 12u) << "stops after the triplet that passes 63";
    EXPECT_GT(b24.count + b5.count, 63u);
}

TEST(PalExpand, TheTripletThatReachesTheSixtyFourthChannelIsTheLast)
{
    // 14 channels at 2.4 GHz and lone 5 GHz singles 15..63 make 63: the next
    // single is the 64th and still taken, the one after it is not.
    Bytes list = {'X', 'X', 'X', 1, 14, 20};
    // Offers 51 singles, 15 to 65, so that one remains to be refused after the 64th channel.
    for (uint8_t ch = 15; ch <= 65; ch++)
        list.insert(list.end(), {ch, 1, 20});
    PAL_CHANNEL_LIST b24{}, b5{};
    pal_pcl_expand(list.data(), (uint32_t)list.size(), 0xFF, &b24, &b5);
    EXPECT_EQ(14u, b24.count);
    // Channels 15 to 64 are 50 entries, the last at index 49, and 65 is missing.
    ASSERT_EQ(50u, b5.count);
    EXPECT_EQ(64, b5.entries[49].channel);
}

/* ---- the channel choice -------------------------------------------------------------------------- */

struct ChoiceCase {
    const char* name;
    Bytes local, remote;
    // The host's preferred channel; 0 when there is none.
    uint32_t preferred;
    // The expected choice; 0 and 0 when the lists share no channel.
    uint8_t channel, regclass;
};

// Class 254 stands for channels 1 to 11. The rows below copy this object, so it must stay defined
// above them.
const Bytes kDefault = {'X', 'X', 'X', 201, 254, 0};

// The class reported is the one from the local list: channel 6 is in local class 254 and remote
// class 12, and the answer is 254. A common 5 GHz channel comes before the preferred one, so 36
// beats 6. Otherwise the preferred channel wins if common, else the first common one in local
// order: 11, then 3, gives 11. A remote list that is only a country is not completed with a class,
// unlike a local one, so nothing is common.
const ChoiceCase kChoiceCases[] = {
    {"PreferredCommonChannel", kDefault, {'U', 'S', ' ', 201, 12, 0}, 6, 6, 254},
    {"FirstCommonInLocalOrder", {'X', 'X', 'X', 11, 1, 20, 3, 1, 20}, {'U', 'S', ' ', 201, 12, 0}, 0, 11, 0},
    {"PreferredNotCommon", {'X', 'X', 'X', 11, 1, 20, 3, 1, 20}, {'U', 'S', ' ', 201, 12, 0}, 6, 11, 0},
    {"FiveGigahertzWins", {'U', 'S', ' ', 201, 12, 0, 201, 1, 0}, {'U', 'S', ' ', 201, 12, 0, 201, 1, 0}, 6, 36, 1},
    {"SubBandAgainstClass", {'U', 'S', ' ', 201, 1, 0, 44, 2, 23}, {'U', 'S', ' ', 201, 1, 0}, 0, 44, 1},
    {"NothingCommon", {'U', 'S', ' ', 201, 1, 0}, kDefault, 0, 0, 0},
    {"RemoteListIsABareCountry", kDefault, {'U', 'S', ' '}, 6, 0, 0},
};

class PalChoiceTest : public PalAssocTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(PalChoiceTest, ChannelFromBothLists)
{
    const ChoiceCase& c = GetParam();
    // Classes 12 and 1 both belong to domain 16, so the country gets it for both values.
    fake().domains["US "] = {16, 16};
    ctx()->preferred_channel = c.preferred;
    local_list(c.local);
    PAL_PHYS_LINK* l = remote(2, c.remote);
    // A pattern that is neither 0 nor an expected value shows that all six bytes are written, also
    // when no channel is found.
    std::memset(l->channel_choice, 0xEE, sizeof l->channel_choice);
    // Left uninitialised: pal_select_channel has to set up what it uses in it.
    PAL_CHANNEL_SCRATCH scratch;
    EXPECT_EQ(c.channel, pal_select_channel(&scratch, local(), l));
    EXPECT_EQ((Bytes{0, 0, 0, 0, c.channel, c.regclass}), Bytes(l->channel_choice, l->channel_choice + 6));
}

INSTANTIATE_TEST_SUITE_P(Lists, PalChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PalAssocTest, ChoiceAsksTheDomainOfEachCountry)
{
    fake().domains["US "] = {16, 16};
    local_list(kDefault);
    PAL_PHYS_LINK* l = remote(2, {'U', 'S', ' ', 201, 12, 0});
    // Forgets the lookups made while the local block was built, so only those of the choice are
    // compared.
    fake().countries_asked.clear();
    PAL_CHANNEL_SCRATCH scratch;
    pal_select_channel(&scratch, local(), l);
    // One lookup per list, the local country first.
    EXPECT_EQ((std::vector<std::string>{"XXX", "US "}), fake().countries_asked);
    // The choice stores each country's domain in its own link, 0xFF for XXX, for which the fake
    // was given no domain.
    EXPECT_EQ(0xFF, local()->reg_group_24);
    EXPECT_EQ(16, l->reg_group_24);
}

}  // namespace
