// P2P element building: attribute byte layouts, the build cursor refusing
// what would not fit, long bodies split over several elements, the Notice
// of Absence attribute, and the joining of split vendor elements.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/p2p/ieee80211_p2p_ie.h"
#include "umac/p2p/ieee80211_p2p_parse.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kAddr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kCountry[3] = {'X', 'X', 0x04};
const uint8_t kPriType[8] = {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};

class P2pIe : public UmacTest {
protected:
    // buf points into mem, so both are fixture members and last as long as one test. The tests
    // that write through buf stay far below 1024 bytes, so a failed build there comes from
    // something other than lack of room.
    uint8_t mem[1024] = {};
    p2p_buf buf{};
    void SetUp() override
    {
        UmacTest::SetUp();
        p2p_buf_init(&buf, mem, sizeof(mem));
    }
    // Copies the bytes from start up to cursor without consulting p2p_buf_ok, so a test that cares
    // about failure has to ask for it separately.
    Bytes built() const { return Bytes(buf.start, buf.cursor); }
};

TEST_F(P2pIe, FixedAttributesHaveTheirLayouts)
{
    // An attribute is an id byte, a two-byte length with the low byte first, then the body.
    // Extended listen timing shows the same order inside a body: 0x1234 becomes 34 12 and 500
    // (0x01F4) becomes F4 01. In the group id row with an SSID the length is 6 address bytes plus
    // 9 name bytes, 15, which happens to equal the id. The last row is no attribute but the start
    // of an action frame, so it has no length. The lambdas capture nothing, which lets them
    // convert to plain function pointers.
    struct Case {
        const char* what;
        void (*write)(p2p_buf*);
        Bytes expect;
    } cases[] = {
        {"status", [](p2p_buf* b) { p2p_buf_add_status(b, 7); }, {0, 1, 0, 7}},
        {"capability", [](p2p_buf* b) { p2p_buf_add_capability(b, 0x25, 0x08); }, {2, 2, 0, 0x25, 0x08}},
        {"device id", [](p2p_buf* b) { p2p_buf_add_device_id(b, kAddr); }, {3, 6, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"intent", [](p2p_buf* b) { p2p_buf_add_go_intent(b, (7 << 1) | 1); }, {4, 1, 0, 15}},
        {"config timeout", [](p2p_buf* b) { p2p_buf_add_config_timeout(b, 10, 20); }, {5, 2, 0, 10, 20}},
        {"listen", [](p2p_buf* b) { p2p_buf_add_listen_channel(b, kCountry, 81, 6); }, {6, 5, 0, 'X', 'X', 4, 81, 6}},
        {"operating", [](p2p_buf* b) { p2p_buf_add_operating_channel(b, kCountry, 115, 36); },
         {17, 5, 0, 'X', 'X', 4, 115, 36}},
        {"group bssid", [](p2p_buf* b) { p2p_buf_add_group_bssid(b, kAddr); }, {7, 6, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"ext listen", [](p2p_buf* b) { p2p_buf_add_ext_listen_timing(b, 0x1234, 500); }, {8, 4, 0, 0x34, 0x12, 0xF4, 0x01}},
        {"intended", [](p2p_buf* b) { p2p_buf_add_intended_addr(b, kAddr); }, {9, 6, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"invitation", [](p2p_buf* b) { p2p_buf_add_invitation_flags(b, 1); }, {18, 1, 0, 1}},
        {"group id without ssid", [](p2p_buf* b) { p2p_buf_add_group_id(b, kAddr, nullptr, 0); },
         {15, 6, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"group id", [](p2p_buf* b) { p2p_buf_add_group_id(b, kAddr, (const uint8_t*)"DIRECT-ab", 9); },
         {15, 15, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'a', 'b'}},
        {"public action header", [](p2p_buf* b) { p2p_buf_add_public_action_hdr(b, P2P_GO_NEG_REQ, 0x42); },
         {4, 9, 0x50, 0x6F, 0x9A, 9, 0, 0x42}},
    };
    for (const Case& c : cases) {
        // Starting over for each row puts the attribute at offset 0 and restores the full room,
        // which the check on remaining relies on.
        p2p_buf_init(&buf, mem, sizeof(mem));
        c.write(&buf);
        EXPECT_TRUE(p2p_buf_ok(&buf)) << c.what;
        EXPECT_EQ(c.expect, built()) << c.what;
        // remaining must fall by exactly the bytes written: the 4-byte status attribute leaves
        // 1020 of 1024. A writer that moved the cursor without charging the room would let a later
        // write run past the end.
        EXPECT_EQ((int32_t)(sizeof(mem) - c.expect.size()), buf.remaining) << c.what;
    }
}

TEST_F(P2pIe, DeviceInfoWithoutSecondaryTypesGoesStraightToTheName)
{
    // The length 23 is 6 address bytes, 2 of config methods, 8 of primary type, 1 secondary type
    // count, 4 of name header and 2 of name. Config methods and the name header are written high
    // byte first (01 88, 10 11, 00 02), unlike the attribute's own length.
    p2p_buf_add_device_info(&buf, kAddr, "ab", 2, 0x0188, kPriType, 0, nullptr);
    const Bytes expect = {13, 23, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01, 0x88, 0x00, 0x07, 0x00, 0x50,
                          0xF2, 0x04, 0x00, 0x01, 0, 0x10, 0x11, 0x00, 0x02, 'a', 'b'};
    EXPECT_EQ(expect, built());
}

TEST_F(P2pIe, DeviceInfoCarriesSecondaryTypes)
{
    const uint8_t sec[16] = {0, 1, 0, 0x50, 0xF2, 4, 0, 1, 0, 3, 0, 0x50, 0xF2, 4, 0, 5};
    p2p_buf_add_device_info(&buf, kAddr, "x", 1, 0x0080, kPriType, 2, sec);
    const Bytes b = built();
    ASSERT_EQ(3u + 17u + 16u + 4u + 1u, b.size());
    // The length counts the body without its 3-byte header: 17 fixed bytes, 16 for two secondary
    // types, and 5 for the name header with a one-letter name, 38 in total.
    EXPECT_EQ(17 + 16 + 5, b[1] | (b[2] << 8));
    // The count sits behind address, config methods and primary type (6 + 2 + 8 = 16 bytes of
    // body), and the types follow it directly at offset 20.
    EXPECT_EQ(2, b[3 + 16]);
    EXPECT_EQ(Bytes(sec, sec + 16), Bytes(b.begin() + 20, b.begin() + 36));
    EXPECT_EQ((Bytes{0x10, 0x11, 0, 1, 'x'}), Bytes(b.begin() + 36, b.end()));
}

TEST_F(P2pIe, ChannelListBackPatchesItsLength)
{
    p2p_chan_list l{};
    l.num_classes = 2;
    l.classes[0] = {81, {1, 6, 11}, 3};
    l.classes[1] = {115, {36, 40, 44, 48}, 4};
    // The length 14 is 3 country bytes, 2 + 3 for class 81 and 2 + 4 for class 115. Each class is
    // written as its number, its channel count and then the channels.
    p2p_buf_add_channel_list(&buf, kCountry, &l);
    EXPECT_EQ((Bytes{11, 14, 0, 'X', 'X', 4, 81, 3, 1, 6, 11, 115, 4, 36, 40, 44, 48}), built());
}

TEST_F(P2pIe, ElementHeaderAndLength)
{
    // The header call hands back the address of the length byte. It has to be kept and given to
    // p2p_buf_update_ie_len once the attributes are in, since the length is not known earlier.
    uint8_t* len = p2p_buf_add_ie_hdr(&buf);
    p2p_buf_add_capability(&buf, 1, 0);
    uint32_t out = 0;
    p2p_buf_update_ie_len(&buf, len, &out);
    EXPECT_EQ((Bytes{0xDD, 9, 0x50, 0x6F, 0x9A, 9, 2, 2, 0, 1, 0}), built());
    // The reported length leaves out the id and length bytes: 4 bytes of OUI and type plus the
    // 5-byte capability attribute make 9.
    EXPECT_EQ(9u, out);
}

// Writers check the room the caller gave: nothing is written past it and
// the build reports the failure; the bytes before stay as written.
TEST_F(P2pIe, WritesThatWouldPassTheBufferFailTheBuild)
{
    // Each room is one byte less than the write needs: 4 for status, 9 for device id, 26 for
    // device info with a two-letter name, 6 for the element header and 8 for the action header.
    struct Case {
        uint32_t room;
        void (*write)(p2p_buf*);
    } cases[] = {
        {3, [](p2p_buf* b) { p2p_buf_add_status(b, 1); }},
        {8, [](p2p_buf* b) { p2p_buf_add_device_id(b, kAddr); }},
        {25, [](p2p_buf* b) { p2p_buf_add_device_info(b, kAddr, "ab", 2, 0, kPriType, 0, nullptr); }},
        {5, [](p2p_buf* b) { p2p_buf_add_ie_hdr(b); }},
        {7, [](p2p_buf* b) { p2p_buf_add_public_action_hdr(b, 0, 1); }},
    };
    for (const Case& c : cases) {
        // The array is larger than the room told to p2p_buf_init, so a write past that room lands
        // in the 0xA5 pattern and is seen there instead of damaging the stack.
        uint8_t guard[64];
        memset(guard, 0xA5, sizeof(guard));
        p2p_buf b;
        p2p_buf_init(&b, guard, c.room);
        c.write(&b);
        EXPECT_FALSE(p2p_buf_ok(&b)) << c.room;
        for (size_t i = c.room; i < sizeof(guard); i++)
            ASSERT_EQ(0xA5, guard[i]) << "byte " << i << " written past a room of " << c.room;
        // Later writes stay refused even when they would fit.
        p2p_buf_put_u8(&b, 1);
        EXPECT_FALSE(p2p_buf_ok(&b));
    }
    // A name longer than a WSC Device Name fails the build.
    char name[40];
    // The name has no terminating zero, so its length comes from the argument alone. The limit is
    // 32 bytes, and 33 is the first length refused.
    memset(name, 'n', sizeof(name));
    p2p_buf_add_device_info(&buf, kAddr, name, 33, 0, kPriType, 0, nullptr);
    EXPECT_FALSE(p2p_buf_ok(&buf));
    // The length is checked before the first byte goes out, so a refused name leaves no
    // half-written attribute behind.
    EXPECT_EQ(0u, p2p_buf_len(&buf));
}

TEST_F(P2pIe, NoticeOfAbsenceAttribute)
{
    ieee80211_p2p_noa_info noa{};
    noa.index = 3;
    // In memory the CTWindow sits above the opportunistic power save flag in bit 0, here 21. On
    // the air the flag is bit 7 and the window the low seven bits, so the builder must rearrange
    // them: 0x80 | 10 = 0x8A.
    noa.oppps_ctwindow = (10 << 1) | 1;
    uint8_t out[64] = {};
    // This builder takes a bare pointer and no room, so the caller has to provide enough space. It
    // returns the address just past the last byte written.
    uint8_t* end = p2p_build_noa_attr(out, &noa, 0);
    EXPECT_EQ((Bytes{0x0C, 0x02, 0x00, 3, 0x8A}), Bytes(out, end));

    noa.num_descriptors = 4;
    // The start time lies 16 below the 32-bit limit, so adding the offset 0x20 wraps: 0xFFFFFFF0 +
    // 0x20 gives 0x10.
    for (int i = 0; i < 4; i++)
        noa.descriptors[i] = {(uint8_t)(i + 1), 0x1000u + i, 0x19000u, 0xFFFFFFF0u};
    uint8_t big[80] = {};
    end = p2p_build_noa_attr(big, &noa, 0x20);
    // Four descriptors of 13 bytes plus index and CTWindow byte make a body of 54 (0x36), behind a
    // 3-byte header.
    ASSERT_EQ(3 + 54, end - big);
    EXPECT_EQ(0x36, big[1]);
    EXPECT_EQ(0x00, big[2]);
    // First descriptor: count, duration, interval, start + offset (wrapped).
    EXPECT_EQ((Bytes{1, 0x00, 0x10, 0, 0, 0x00, 0x90, 0x01, 0, 0x10, 0, 0, 0}), Bytes(big + 5, big + 18));
    // What the parser reads back is what was built.
    ieee80211_p2p_noa_info back{};
    // The parser is given the body behind the header and the number of descriptors. It restores
    // the in-memory CTWindow form, while the start time comes back with the offset already added.
    ieee80211_p2p_parse_noa(big + 3, 4, &back);
    EXPECT_EQ(noa.index, back.index);
    EXPECT_EQ(noa.oppps_ctwindow, back.oppps_ctwindow);
    EXPECT_EQ(0x1003u, back.descriptors[3].duration);
    EXPECT_EQ(0x10u, back.descriptors[3].start_time);
}

Bytes vendor(const uint8_t* oui, uint8_t type, const Bytes& body)
{
    // The length byte also covers the OUI and type, so the body may hold at most 251 bytes before
    // the cast would wrap.
    Bytes e = {0xDD, (uint8_t)(4 + body.size()), oui[0], oui[1], oui[2], type};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes joined(iebuf* b)
{
    // A null buffer becomes the single byte 0xEE, so a missing result fails the comparison instead
    // of crashing the test. The buffer stays with the caller, who frees it.
    return b ? Bytes(iebuf_head(b), iebuf_head(b) + iebuf_len(b)) : Bytes{0xEE};
}

TEST_F(P2pIe, SplitElementIsJoinedInOrderWithoutOtherKinds)
{
    const Bytes ies = cat({{0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'},
                           vendor(p2p_oui, 9, {2, 2, 0}),
                           {1, 2, 0x8C, 0x12},
                           vendor(wps_oui, 4, {0x10, 0x4A, 0, 1, 0x10}),
                           vendor(p2p_oui, 9, {1, 0x11}),
                           {50, 1, 0x6C},
                           vendor(p2p_oui, 10, {9, 9}),
                           vendor(p2p_oui, 9, {0x22})});
    // The pieces are joined as plain bytes, with no regard to where an attribute begins or ends.
    // The element of type 10 shares the P2P OUI, so matching the OUI alone would let its 9, 9 in.
    iebuf* b = p2p_vendor_ie_concat(ic(), ies.data(), (uint32_t)ies.size(), p2p_oui, 9);
    EXPECT_EQ((Bytes{2, 2, 0, 1, 0x11, 0x22}), joined(b));
    iebuf_free(b);
    iebuf* w = p2p_vendor_ie_concat(ic(), ies.data(), (uint32_t)ies.size(), wps_oui, 4);
    EXPECT_EQ((Bytes{0x10, 0x4A, 0, 1, 0x10}), joined(w));
    iebuf_free(w);
}

TEST_F(P2pIe, ElementPastTheEnd)
{
    // Before the first match: nothing.
    const Bytes before = cat({{0, 9, 'D'}, vendor(p2p_oui, 9, {1})});
    EXPECT_EQ(nullptr, p2p_vendor_ie_concat(ic(), before.data(), (uint32_t)before.size(), p2p_oui, 9));
    // After a match: joining stops there.
    Bytes after = cat({vendor(p2p_oui, 9, {1, 2}), vendor(p2p_oui, 9, {3})});
    after.back() = 0x33;
    // The second element takes the last 7 bytes: its id is at size - 7 and its length byte at size
    // - 6.
    after[after.size() - 6] = 40;   // the second element claims 40 bytes
    iebuf* b = p2p_vendor_ie_concat(ic(), after.data(), (uint32_t)after.size(), p2p_oui, 9);
    EXPECT_EQ((Bytes{1, 2}), joined(b));
    iebuf_free(b);
    // Nothing to join, or too little to hold an element.
    const Bytes none = {0, 0, 1, 1, 0x82};
    EXPECT_EQ(nullptr, p2p_vendor_ie_concat(ic(), none.data(), (uint32_t)none.size(), p2p_oui, 9));
    EXPECT_EQ(nullptr, p2p_vendor_ie_concat(ic(), none.data(), 1, p2p_oui, 9));
    // A null pointer is refused even with a length that claims data.
    EXPECT_EQ(nullptr, p2p_vendor_ie_concat(ic(), nullptr, 10, p2p_oui, 9));
}

TEST_F(P2pIe, IebufRefusesPutsBeyondItsSize)
{
    iebuf* b = iebuf_alloc(ic(), 4);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(4u, b->size);
    EXPECT_EQ(0u, iebuf_len(b));
    EXPECT_NE(nullptr, iebuf_put(b, 3));
    // A refused put leaves the length at 3, so the one byte still free can be used afterwards.
    EXPECT_EQ(nullptr, iebuf_put(b, 2));
    EXPECT_EQ(3u, iebuf_len(b));
    const uint8_t two[2] = {1, 2};
    EXPECT_EQ(-1, iebuf_put_data(b, two, 2));
    EXPECT_EQ(0, iebuf_put_data(b, two, 1));
    // Null data is accepted and adds nothing, even with a length of 9 and a buffer that is already
    // full.
    EXPECT_EQ(0, iebuf_put_data(b, nullptr, 9));
    EXPECT_EQ(4u, iebuf_len(b));
    iebuf_free(b);
    iebuf_free(nullptr);
}

// A body over 255 bytes is never cut by the one-byte length: it goes on in
// further P2P elements, split between attributes, and joining them gives
// the attributes back whole.
TEST_F(P2pIe, LongBodyContinuesInFurtherElements)
{
    // One attribute takes 3 + 17 + 4 + 16 = 40 bytes and an element has room for 255 - 4 = 251, so
    // six fit and a seventh does not. The counts give 1, 3 and 5 elements, the last with every
    // element holding six.
    for (uint32_t names : {1u, 14u, 30u}) {
        uint8_t big[2048];
        p2p_buf b;
        p2p_buf_init(&b, big, sizeof(big));
        uint8_t* len = p2p_buf_add_ie_hdr(&b);
        Bytes attrs;
        for (uint32_t i = 0; i < names; i++) {
            uint8_t* at = b.cursor;
            p2p_buf_add_device_info(&b, kAddr, "0123456789abcdef", 16, 0x0188, kPriType, 0, nullptr);
            // The attributes are copied before the length update, because that step puts further
            // element headers between them.
            attrs.insert(attrs.end(), at, b.cursor);
        }
        uint32_t out = 0;
        p2p_buf_update_ie_len(&b, len, &out);
        ASSERT_TRUE(p2p_buf_ok(&b));
        const Bytes all(big, b.cursor);
        // The reported length runs to the end of the last element and so includes the later
        // headers. For 30 attributes that is 1200 + 5 * 6 - 2 = 1228.
        EXPECT_EQ(all.size() - 2, out);
        // Every element fits its length byte and the walk ends exactly.
        size_t pos = 0, elements = 0;
        while (pos < all.size()) {
            ASSERT_LE(pos + 2, all.size());
            ASSERT_EQ(0xDD, all[pos]);
            pos += 2 + all[pos + 1];
            elements++;
        }
        EXPECT_EQ(all.size(), pos);
        EXPECT_EQ((names + 5) / 6, elements) << "six 40-byte attributes to an element";
        iebuf* j = p2p_vendor_ie_concat(ic(), all.data(), (uint32_t)all.size(), p2p_oui, 9);
        EXPECT_EQ(attrs, joined(j));
        iebuf_free(j);
    }
    // One attribute longer than an element is cut where the element ends.
    {
        uint8_t big[1024];
        uint8_t sec[8 * 40];
        memset(sec, 0x11, sizeof(sec));
        p2p_buf b;
        p2p_buf_init(&b, big, sizeof(big));
        uint8_t* len = p2p_buf_add_ie_hdr(&b);
        uint8_t* at = b.cursor;
        // This attribute is 3 + 17 + 320 + 4 + 1 = 345 bytes, more than the 251 an element can
        // carry, so there is no attribute boundary to split at. The first element is filled to 255
        // and the remaining 94 bytes go on behind a new header.
        p2p_buf_add_device_info(&b, kAddr, "n", 1, 0, kPriType, 40, sec);
        const Bytes attrs(at, b.cursor);
        // The total length is optional, and null is passed when it is not wanted.
        p2p_buf_update_ie_len(&b, len, nullptr);
        ASSERT_TRUE(p2p_buf_ok(&b));
        EXPECT_EQ(255, big[1]);
        iebuf* j = p2p_vendor_ie_concat(ic(), big, p2p_buf_len(&b), p2p_oui, 9);
        EXPECT_EQ(attrs, joined(j));
        iebuf_free(j);
    }
    // Without room for the extra headers the build fails.
    uint8_t small[300];
    p2p_buf b;
    // The writes add up to 6 + 7 * 34 + 5 + 9 + 4 + 4 = 266 bytes and fit in 270. The body then
    // needs a second 6-byte header, which makes 272, so the failure shows up only in the length
    // update. A caller therefore has to check p2p_buf_ok after that step, not before it.
    p2p_buf_init(&b, small, 270);
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    for (int i = 0; i < 7; i++)
        p2p_buf_add_device_info(&b, kAddr, "0123456789", 10, 0, kPriType, 0, nullptr);
    p2p_buf_add_capability(&b, 0, 0);
    p2p_buf_add_device_id(&b, kAddr);
    p2p_buf_add_status(&b, 0);
    p2p_buf_add_status(&b, 0);
    ASSERT_TRUE(p2p_buf_ok(&b)) << p2p_buf_len(&b);
    EXPECT_EQ(266u, p2p_buf_len(&b));
    p2p_buf_update_ie_len(&b, len, nullptr);
    EXPECT_FALSE(p2p_buf_ok(&b));
}

}  // namespace
}  // namespace umac_test
