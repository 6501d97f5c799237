// P2P and WSC parsing: attribute rules as raw rows, the Device Info name,
// the wildcard SSID and rates, the WSC length rules, action-frame
// classification, the dialog-token tracker on the virtual clock, the
// Channel List and Group ID bodies and the Status rewrite.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/umac_fixture.h"
#include "umac/p2p/ieee80211_p2p_parse.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes p2p_ie(const Bytes& attrs)
{
    // The length byte counts OUI, type and attributes, so attrs may be at most 251 bytes long
    // before the cast wraps.
    Bytes e = {0xDD, (uint8_t)(4 + attrs.size()), 0x50, 0x6F, 0x9A, 9};
    e.insert(e.end(), attrs.begin(), attrs.end());
    return e;
}

Bytes wsc_ie(const Bytes& attrs)
{
    Bytes e = {0xDD, (uint8_t)(4 + attrs.size()), 0x00, 0x50, 0xF2, 4};
    e.insert(e.end(), attrs.begin(), attrs.end());
    return e;
}

Bytes attr(uint8_t id, const Bytes& body)
{
    // P2P attributes carry a one-byte id and a length with the low byte first.
    Bytes a = {id, (uint8_t)body.size(), (uint8_t)(body.size() >> 8)};
    a.insert(a.end(), body.begin(), body.end());
    return a;
}

Bytes wattr(uint16_t type, const Bytes& body)
{
    // WSC attributes differ from P2P ones in both fields: the type takes two bytes, and type and
    // length go high byte first.
    Bytes a = {(uint8_t)(type >> 8), (uint8_t)type, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    a.insert(a.end(), body.begin(), body.end());
    return a;
}

// Fills with v, so despite the name it also makes the long runs of 'n' used as device names.
Bytes zeros(size_t n, uint8_t v = 0) { return Bytes(n, v); }

Bytes cat2(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes device_info(const Bytes& name, uint8_t sec = 0, int name_type = 0x1011)
{
    // The 17 fixed bytes are address (6), config methods (2), primary type (8) and the secondary
    // type count, which is the last of them. The rows that cut or patch a body rely on this:
    // secondary types start at 17 and take 8 bytes each, and the name header is the 4 bytes behind
    // them. sec and name_type let a row ask for a body the parser should refuse.
    Bytes b = {2, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01, 0x88, 0, 7, 0, 0x50, 0xF2, 4, 0, 1, sec};
    for (int i = 0; i < sec; i++) {
        const Bytes t = {0, (uint8_t)(i + 1), 0, 0x50, 0xF2, 4, 0, 1};
        b.insert(b.end(), t.begin(), t.end());
    }
    b.push_back((uint8_t)(name_type >> 8));
    b.push_back((uint8_t)name_type);
    b.push_back(0);
    b.push_back((uint8_t)name.size());
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

class P2pParse : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_HOSTAP);
        enable_debug(IEEE80211_MSG_P2P);
    }
    // Parses one set of elements into msg. Pointers that msg keeps into the joined attributes are
    // good until the next call, which frees them. A pointer into the frame itself, such as ssid,
    // is good only as long as the caller's vector.
    int parse(const Bytes& ies)
    {
        // Freeing has to come before the memset, which would otherwise wipe the pointers to the
        // joined buffers and leak them. On the first call msg is all zero, so freeing must cope
        // with an empty message as well.
        p2p_free_parsed_ies(&msg);
        memset(&msg, 0, sizeof(msg));
        return ieee80211_p2p_parse_ies(ic(), vap, ies.data(), (uint32_t)ies.size(), &msg);
    }
    void TearDown() override
    {
        // The last message still holds its buffers here, and they are released before the base
        // fixture is torn down.
        p2p_free_parsed_ies(&msg);
        UmacTest::TearDown();
    }
    ieee80211_vap* vap = nullptr;
    ieee80211_p2p_parsed_msg msg{};
};

struct AttrRow {
    const char* what;
    // Raw attribute bytes without the element around them, so that a row can hold a cut header or
    // a length that lies.
    Bytes attrs;
    int rc;
};

TEST_F(P2pParse, AttributeRules)
{
    // The accepted sizes follow from the bodies. Notice of Absence is 2 bytes plus 13 for each
    // descriptor, so 2, 15 and 54 pass, 10 is no such size, and 67 would be a fifth descriptor.
    // Group ID is a 6-byte address with an SSID of up to 32, giving 6 to 38. A channel attribute
    // is either empty or has its 5 bytes. The cut Device Info bodies claim three secondary types
    // (24 bytes) with 16 present, or leave 3 bytes for the 4-byte name header.
    const AttrRow rows[] = {
        {"listen channel 0", attr(6, {}), 0},
        {"listen channel 3", attr(6, {'X', 'X', 4}), -1},
        {"listen channel 5", attr(6, {'X', 'X', 4, 81, 6}), 0},
        {"operating channel 0", attr(17, {}), 0},
        {"operating channel 3", attr(17, {'X', 'X', 4}), -1},
        {"noa 2", attr(12, {1, 0}), 0},
        {"noa 54", attr(12, zeros(54)), 0},
        {"noa 10", attr(12, zeros(10)), -1},
        {"noa 67", attr(12, zeros(67)), -1},
        {"noa 1", attr(12, {1}), -1},
        {"group id 6", attr(15, zeros(6)), 0},
        {"group id 38", attr(15, zeros(38)), 0},
        {"group id 39", attr(15, zeros(39)), -1},
        {"group id 5", attr(15, zeros(5)), -1},
        {"status 0", attr(0, {}), -1},
        {"capability 1", attr(2, {1}), -1},
        {"device id 5", attr(3, zeros(5)), -1},
        {"intent 0", attr(4, {}), -1},
        {"config timeout 1", attr(5, {1}), -1},
        {"intended 5", attr(9, zeros(5)), -1},
        {"channel list 2", attr(11, {'X', 'X'}), -1},
        {"invitation 0", attr(18, {}), -1},
        {"group info any", attr(14, {}), 0},
        {"unknown skipped", attr(19, {1, 2, 3}), 0},
        {"header cut", {2, 2}, -1},
        {"body past the end", {2, 9, 0, 1, 1}, -1},
        {"device info 16", attr(13, zeros(16)), -1},
        {"device info secondary types past the end", [] { Bytes d = device_info({}, 3); d.resize(17 + 16); return attr(13, d); }(), -1},
        {"device info no room for the name header", [] { Bytes d = device_info({}, 1); d.resize(17 + 8 + 3); return attr(13, d); }(), -1},
        {"device info name type wrong", attr(13, device_info({'a'}, 0, 0x1012)), -1},
        {"device info name past the end", [] { Bytes d = device_info({'a'}); d[d.size() - 2] = 2; return attr(13, d); }(), -1},
        {"device info name 33", attr(13, device_info(zeros(33, 'n'))), -1},
        {"device info name 32", attr(13, device_info(zeros(32, 'n'))), 0},
        // The shortest accepted body of each attribute, one below refused above.
        {"status 1", attr(0, {0}), 0},
        {"capability 2", attr(2, {1, 0}), 0},
        {"device id 6", attr(3, zeros(6)), 0},
        {"intent 1", attr(4, {7}), 0},
        {"config timeout 2", attr(5, {1, 1}), 0},
        {"listen channel 4", attr(6, {'X', 'X', 4, 81}), -1},
        {"operating channel 4", attr(17, {'X', 'X', 4, 81}), -1},
        {"operating channel 5", attr(17, {'X', 'X', 4, 81, 6}), 0},
        {"intended 6", attr(9, zeros(6)), 0},
        {"channel list 3", attr(11, {'X', 'X', 4}), 0},
        {"invitation 1", attr(18, {1}), 0},
        {"noa 15", attr(12, zeros(15)), 0},
        {"device info without a name", attr(13, device_info({})), 0},
    };
    for (const AttrRow& r : rows) {
        EXPECT_EQ(r.rc, parse(p2p_ie(r.attrs))) << r.what;
        if (r.rc != 0) {
            // Callers may drop a refused message without freeing it, and the free at the next
            // parse must not meet a stale pointer.
            EXPECT_EQ(nullptr, msg.p2p_attributes) << "a rejection frees the attributes: " << r.what;
        }
    }
}

TEST_F(P2pParse, StoredFieldsPointIntoTheJoinedAttributes)
{
    // An empty channel attribute is valid but leaves its pointer null, so a reader of msg must
    // test the pointer even after a successful parse.
    ASSERT_EQ(0, parse(p2p_ie(attr(6, {}))));
    EXPECT_EQ(nullptr, msg.listen_channel);
    ASSERT_EQ(0, parse(p2p_ie(attr(17, {}))));
    EXPECT_EQ(nullptr, msg.operating_channel);
    ASSERT_EQ(0, parse(p2p_ie(attr(12, {5, 0x81}))));
    // A count of 0 does not mean the attribute is missing: noa is still set and gives the index
    // and CTWindow byte. With 54 bytes the count is (54 - 2) / 13 = 4.
    EXPECT_EQ(0, msg.noa_count);
    ASSERT_NE(nullptr, msg.noa);
    EXPECT_EQ(5, msg.noa[0]);
    ASSERT_EQ(0, parse(p2p_ie(attr(12, zeros(54)))));
    EXPECT_EQ(4, msg.noa_count);

    // Split over two elements, a later attribute replacing an earlier one.
    Bytes ies = p2p_ie(attr(0, {1}));
    Bytes second = p2p_ie(attr(0, {9}));
    ies.insert(ies.end(), {1, 1, 0x82});
    ies.insert(ies.end(), second.begin(), second.end());
    ASSERT_EQ(0, parse(ies));
    ASSERT_NE(nullptr, msg.status);
    EXPECT_EQ(9, *msg.status);
    // status points into the joined copy and not into ies, so it becomes invalid when
    // p2p_attributes is freed.
    EXPECT_GE(msg.status, iebuf_head(msg.p2p_attributes));
    EXPECT_LT(msg.status, iebuf_head(msg.p2p_attributes) + iebuf_len(msg.p2p_attributes));

    ASSERT_EQ(0, parse(p2p_ie(attr(11, {'X', 'X', 4, 81, 1, 6}))));
    // The stored length covers the whole body, including the 3 country bytes in front of the class
    // entries.
    EXPECT_EQ(6, msg.channel_list_len);
    ASSERT_EQ(0, parse(p2p_ie(attr(15, zeros(38)))));
    EXPECT_EQ(38u, msg.group_id_len);
}

TEST_F(P2pParse, DeviceInfoName)
{
    // Replacement works byte by byte, so the two-byte sequence C3 A9 turns into two underscores.
    // The space, 0x20, is the first value above the control characters and is kept. A name of 32
    // bytes still gets its terminating zero, so device_name has to hold 33.
    struct Row {
        const char* what;
        Bytes name;
        const char* expect;
    } rows[] = {
        {"32 bytes terminated", zeros(32, 'n'), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
        {"0xC3 replaced", {'a', 0xC3, 0xA9, 'b'}, "a__b"},
        {"control characters replaced", {'a', 0x07, 0x1F, 0x20}, "a__ "},
        {"byte 0 shortens", {'a', 'b', 0, 'c'}, "ab"},
        {"empty", {}, ""},
    };
    for (const Row& r : rows) {
        // Two secondary types stand before the name here, so the parser has to step over 16 bytes
        // to find it.
        ASSERT_EQ(0, parse(p2p_ie(attr(13, device_info(r.name, 2))))) << r.what;
        EXPECT_STREQ(r.expect, msg.device_name) << r.what;
        EXPECT_EQ(2, msg.num_sec_dev_types) << r.what;
        EXPECT_EQ(0x0188, msg.config_methods);
        ASSERT_NE(nullptr, msg.p2p_device_addr);
        EXPECT_EQ(0xAA, msg.p2p_device_addr[1]);
        EXPECT_EQ(7, msg.pri_dev_type[1]);
    }
}

TEST_F(P2pParse, WildcardSsidAndRates)
{
    // The flag is set for the seven bytes "DIRECT-" alone. A longer name with that prefix is a
    // specific group, a shorter one is no match, and an empty SSID, though a wildcard elsewhere in
    // 802.11, does not count as the P2P one.
    struct Row {
        Bytes ssid;
        uint8_t flag;
    } rows[] = {
        {{0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'}, 1},
        {{0, 9, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'a', 'b'}, 0},
        {{0, 6, 'D', 'I', 'R', 'E', 'C', 'T'}, 0},
        {{0, 0}, 0},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(0, parse(r.ssid));
        EXPECT_EQ(r.flag, msg.flags & P2P_PARSED_WILDCARD_SSID) << (int)r.ssid[1];
        // The pointer is to the element's id byte, so the length is at ssid[1] and the name starts
        // at ssid[2].
        EXPECT_EQ(r.ssid.data(), msg.ssid) << "ssid points into the frame";
    }
    // 40 rates in two elements: the first 36 kept, basic bits cleared.
    Bytes ies = {1, 8};
    for (int i = 0; i < 8; i++)
        ies.push_back((uint8_t)(0x80 | (2 + i)));
    ies.insert(ies.end(), {50, 32});
    for (int i = 0; i < 32; i++)
        ies.push_back((uint8_t)(20 + i));
    ASSERT_EQ(0, parse(ies));
    ASSERT_EQ(36, msg.rates[0]);
    EXPECT_EQ(2, msg.rates[1]);
    EXPECT_EQ(20 + 27, msg.rates[36]);
    // Only the basic-rate bit goes: 54 Mbit/s keeps bit 6.
    ASSERT_EQ(0, parse({1, 2, 0x8C, 0xEC}));
    EXPECT_EQ((Bytes{2, 0x0C, 0x6C}), Bytes(msg.rates, msg.rates + 3));
}

TEST_F(P2pParse, WscAttributes)
{
    const Bytes req_type = {0, 7, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, parse(wsc_ie(wattr(0x1008, {0x01, 0x88}))));
    EXPECT_EQ(0x0188, msg.wps_config_methods);
    ASSERT_EQ(0, parse(wsc_ie(cat2(wattr(0x1041, {1}), wattr(0x106A, req_type)))));
    // Presence is recorded apart from the value, because a value of 0 could otherwise not be told
    // from an attribute that was not sent.
    EXPECT_EQ(1u, msg.wps_sel_reg_present);
    EXPECT_EQ(1, msg.wps_selected_registrar);
    EXPECT_EQ(req_type, Bytes(msg.wps_req_dev_type, msg.wps_req_dev_type + 8));

    // Attributes with a fixed size are refused when the length differs, while the vendor extension
    // and an unknown type pass with 3 bytes. Leftover bytes too few for the 4-byte header are an
    // error and not ignored padding, as is a claimed body of 5 with 1 byte present.
    struct Row {
        const char* what;
        Bytes attrs;
        int rc;
    } rows[] = {
        {"config methods 3", wattr(0x1008, {1, 2, 3}), -1},
        {"version 2", wattr(0x104A, {0x10, 0}), -1},
        {"uuid 15", wattr(0x1047, zeros(15)), -1},
        {"mac 6", wattr(0x1020, zeros(6)), 0},
        {"oob password 54", wattr(0x102C, zeros(54)), 0},
        {"vendor extension any", wattr(0x1049, zeros(3)), 0},
        {"unknown any", wattr(0x1999, zeros(3)), 0},
        {"3 bytes left", {0x10, 0x4A, 0}, -1},
        {"attribute past the end", {0x10, 0x4A, 0, 5, 1}, -1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.rc, parse(wsc_ie(r.attrs))) << r.what;

    // Every fixed-size attribute: its size accepted, one more or one less
    // refused.
    const struct {
        uint16_t size;
        std::vector<uint16_t> types;
    } fixed[] = {
        {1, {0x100D, 0x1022, 0x1026, 0x1028, 0x103A, 0x103B, 0x103C, 0x1041, 0x1044, 0x104A, 0x1057, 0x1061, 0x1062}},
        {2, {0x1002, 0x1003, 0x1004, 0x1008, 0x1009, 0x100F, 0x1010, 0x1012, 0x1053}},
        {4, {0x102D}},
        {6, {0x1020}},
        {8, {0x1005, 0x101E, 0x1054, 0x106A}},
        {16, {0x1016, 0x1017, 0x101A, 0x1039, 0x103F, 0x1040, 0x1047, 0x1048}},
        {32, {0x1014, 0x1015, 0x103D, 0x103E}},
        {54, {0x102C}},
    };
    // Three lengths are tried for each type. For the one-byte attributes the short case is an
    // empty body, which must be refused too, or the parser would take a value from the bytes
    // behind it.
    for (const auto& f : fixed) {
        for (const uint16_t type : f.types) {
            EXPECT_EQ(0, parse(wsc_ie(wattr(type, zeros(f.size))))) << std::hex << type;
            EXPECT_EQ(-1, parse(wsc_ie(wattr(type, zeros(f.size + 1u))))) << std::hex << type;
            EXPECT_EQ(-1, parse(wsc_ie(wattr(type, zeros(f.size - 1u))))) << std::hex << type;
        }
    }

    // Eleven credentials: the eleventh is skipped, not rejected.
    struct wps_parse_attr a {};
    // Each credential takes 6 bytes, a 4-byte header and a body whose first byte is its number.
    // wps_parse_msg is called directly because the test looks at the credential table in its
    // result.
    iebuf* b = iebuf_alloc(ic(), 11 * 6);
    for (int i = 0; i < 11; i++) {
        const Bytes c = wattr(0x100E, {(uint8_t)i, 0});
        iebuf_put_data(b, c.data(), c.size());
    }
    EXPECT_EQ(0, wps_parse_msg(vap, b, &a));
    EXPECT_EQ(10u, a.num_cred);
    // The tenth entry still holds number 9, so the table keeps the first ten and the eleventh does
    // not overwrite the last slot.
    EXPECT_EQ(9, a.cred[9][0]);
    iebuf_free(b);
}

TEST_F(P2pParse, PublicActionBodyStartsAtTheDialogToken)
{
    const Bytes body = cat2({0x42}, p2p_ie(attr(0, {3})));
    ieee80211_p2p_parsed_msg m;
    // The message starts out as garbage, so the parser itself must clear it. If it did not, the
    // fields that no attribute sets would keep their 0xFF bytes, and p2p_free_parsed_ies could be
    // given wild pointers.
    memset(&m, 0xFF, sizeof(m));
    ASSERT_EQ(0, ieee80211_p2p_parse(ic(), vap, body.data(), (uint32_t)body.size(), &m));
    EXPECT_EQ(0x42, m.dialog_token);
    EXPECT_EQ(3, *m.status);
    p2p_free_parsed_ies(&m);
    // With no bytes at all there is no dialog token to read, so the body is refused.
    EXPECT_EQ(-1, ieee80211_p2p_parse(ic(), vap, body.data(), 0, &m));
}

Bytes action_frame(uint8_t category, uint8_t action, uint8_t oui_type, uint8_t subtype, uint8_t token,
                   const uint8_t* sa, bool retry = false, uint16_t seq = 0x10)
{
    // Builds the 24-byte management header and 8 bytes of body. The sender address is at offset
    // 10, the category at 24 and the dialog token last, at 31. A frame one byte shorter thus has
    // everything but the token.
    Bytes f = {0xD0, (uint8_t)(retry ? 0x08 : 0), 0, 0, 2, 0, 0, 0, 0, 1};
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), {2, 0, 0, 0, 0, 1, (uint8_t)seq, (uint8_t)(seq >> 8)});
    f.insert(f.end(), {category, action, 0x50, 0x6F, 0x9A, oui_type, subtype, token});
    return f;
}

const uint8_t kPeer[6] = {0x02, 0x77, 0, 0, 0, 1};

TEST_F(P2pParse, ActionFrameClassification)
{
    // Both start as 0xFF, a value the frame does not contain in those places, so the checks show
    // that the parser wrote them.
    uint8_t subtype = 0xFF, token = 0xFF;
    Bytes f = action_frame(4, 9, 9, P2P_PROV_DISC_REQ, 0x33, kPeer);
    EXPECT_EQ(1, ieee80211_parse_p2p_action_frame_type_and_dialog_token(vap, f.data(), (uint32_t)f.size(), &subtype,
                                                                        &token));
    EXPECT_EQ(P2P_PROV_DISC_REQ, subtype);
    EXPECT_EQ(0x33, token);
    EXPECT_EQ(0, ieee80211_parse_p2p_action_frame_type_and_dialog_token(vap, f.data(), (uint32_t)f.size() - 1,
                                                                        &subtype, &token));
    // Each frame differs from the good one in one of the fields that decide: category, action or
    // OUI type.
    for (Bytes bad : {action_frame(3, 9, 9, 0, 1, kPeer), action_frame(4, 8, 9, 0, 1, kPeer),
                      action_frame(4, 9, 10, 0, 1, kPeer)})
        EXPECT_EQ(0, ieee80211_parse_p2p_action_frame_type_and_dialog_token(vap, bad.data(), (uint32_t)bad.size(),
                                                                            &subtype, &token));

    // P2P action: category 127, OUI, type, subtype 0-3, token, body.
    Bytes a = {0xD0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 2, 0x77, 0, 0, 0, 1, 2, 0, 0, 0, 0, 1, 0, 0,
               127, 0x50, 0x6F, 0x9A, 9, 1, 0x21, 0xAB, 0xCD};
    const uint8_t* body = nullptr;
    uint32_t blen = 0;
    EXPECT_EQ(1, ieee80211_parse_p2p_vender_specific_action_frame(vap, a.data(), (uint32_t)a.size(), &subtype, &body,
                                                                  &blen, &token));
    EXPECT_EQ(1, subtype);
    EXPECT_EQ(0x21, token);
    // The header takes 24 bytes, then category, OUI, type, subtype and token take 7, so the body
    // starts at 31 and is the last 2 of 33 bytes. It points into the frame and is not a copy.
    EXPECT_EQ(a.data() + 31, body);
    EXPECT_EQ(2u, blen);
    // Offset 29 is the subtype, and 4 is the first value above the accepted range of 0 to 3.
    a[29] = 4;
    EXPECT_EQ(0, ieee80211_parse_p2p_vender_specific_action_frame(vap, a.data(), (uint32_t)a.size(), &subtype, &body,
                                                                  &blen, &token));
    EXPECT_EQ(0, ieee80211_parse_p2p_vender_specific_action_frame(vap, a.data(), 30, &subtype, &body, &blen, &token));
}

TEST_F(P2pParse, DialogTokenTrackerDropsRetransmissionsWithinFourSeconds)
{
    ieee80211_p2p_dialog_tracker t{};
    const Bytes f = action_frame(4, 9, 9, P2P_GO_NEG_REQ, 0, kPeer);
    // The tracker starts zeroed, so an unused entry also has token 0. It must not be taken for a
    // match, or the first frame with token 0 would be dropped as a retransmission.
    EXPECT_EQ(1, ieee80211_check_p2p_dialog_token(vap, &t, f.data(), P2P_GO_NEG_REQ, 0)) << "a fresh sender's token 0";
    plat::run_for_ms(1000);
    EXPECT_EQ(0, ieee80211_check_p2p_dialog_token(vap, &t, f.data(), P2P_GO_NEG_REQ, 0));
    // An entry is matched on sender, subtype and token together, so a response with the token of
    // the request before it is not dropped.
    EXPECT_EQ(1, ieee80211_check_p2p_dialog_token(vap, &t, f.data(), P2P_GO_NEG_RESP, 0)) << "another subtype";
    EXPECT_EQ(1, ieee80211_check_p2p_dialog_token(vap, &t, f.data(), P2P_GO_NEG_REQ, 1)) << "a new token";
    plat::run_for_ms(4000);
    // The limit is inclusive: at an age of exactly 4000 ms the frame is still a repeat.
    EXPECT_EQ(0, ieee80211_check_p2p_dialog_token(vap, &t, f.data(), P2P_GO_NEG_REQ, 1)) << "4000 ms on: known";
    plat::run_for_ms(1);
    // One millisecond later the entry is 4001 ms old and the frame is accepted. The repeat just
    // dropped did not renew the time. If it had, the entry would be 1 ms old now and a steady
    // sender could be shut out for good.
    EXPECT_EQ(1, ieee80211_check_p2p_dialog_token(vap, &t, f.data(), P2P_GO_NEG_REQ, 1)) << "after 4 s";
    // A full tracker accepts without recording.
    for (int i = 0; i < P2P_DIALOG_TRACKER_ENTRIES; i++) {
        uint8_t sa[6] = {0x02, 0x10, 0, 0, 0, (uint8_t)i};
        const Bytes g = action_frame(4, 9, 9, 0, 5, sa);
        ieee80211_check_p2p_dialog_token(vap, &t, g.data(), 0, 5);
    }
    for (int i = 0; i < P2P_DIALOG_TRACKER_ENTRIES - 1; i++) {
        uint8_t sa[6] = {0x02, 0x10, 0, 0, 0, (uint8_t)i};
        const Bytes g = action_frame(4, 9, 9, 0, 5, sa);
        EXPECT_EQ(0, ieee80211_check_p2p_dialog_token(vap, &t, g.data(), 0, 5)) << "exactly full: known " << i;
    }
    uint8_t extra[6] = {0x02, 0x20, 0, 0, 0, 1};
    const Bytes g = action_frame(4, 9, 9, 0, 5, extra);
    EXPECT_EQ(1, ieee80211_check_p2p_dialog_token(vap, &t, g.data(), 0, 5));
    // The same frame is accepted a second time. A full tracker lets repeats through and does not
    // push out a live entry or refuse a new sender.
    EXPECT_EQ(1, ieee80211_check_p2p_dialog_token(vap, &t, g.data(), 0, 5));
}

TEST_F(P2pParse, ChannelListBody)
{
    p2p_chan_list l;
    uint8_t country[3] = {};
    // Behind the 3 country bytes come the classes, each a number, a channel count and its
    // channels. The body holds class 81 with three channels, class 115 with one, and class 124
    // with none.
    const Bytes body = {'X', 'X', 4, 81, 3, 1, 6, 11, 115, 1, 36, 124, 0};
    ASSERT_EQ(0, wlan_p2p_parse_channel_list(vap, body.data(), (uint32_t)body.size(), &l, country));
    EXPECT_EQ(Bytes({'X', 'X', 4}), Bytes(country, country + 3));
    ASSERT_EQ(2u, l.num_classes) << "a trailing two-byte class is not recorded";
    EXPECT_EQ(3, l.classes[0].num_channels);
    EXPECT_EQ(36, l.classes[1].channel[0]);
    // Two bytes cannot hold the country string, the one part of the body that is required.
    EXPECT_EQ(-1, wlan_p2p_parse_channel_list(vap, body.data(), 2, &l, country));
    ASSERT_EQ(0, wlan_p2p_parse_channel_list(vap, body.data(), 3, &l, country)) << "the country alone";
    EXPECT_EQ(0u, l.num_classes);
    // The class claims 4 channels with 3 bytes left. This is refused, unlike too many channels or
    // classes, which are cut down.
    const Bytes over = {'X', 'X', 4, 81, 4, 1, 6, 11};
    EXPECT_EQ(-1, wlan_p2p_parse_channel_list(vap, over.data(), (uint32_t)over.size(), &l, country));
    // 25 channels in a class keep the first 20; eleven classes keep ten.
    Bytes many = {'X', 'X', 4, 81, 25};
    for (int i = 0; i < 25; i++)
        many.push_back((uint8_t)(i + 1));
    for (int c = 0; c < 10; c++)
        many.insert(many.end(), {115, 1, 36});
    ASSERT_EQ(0, wlan_p2p_parse_channel_list(vap, many.data(), (uint32_t)many.size(), &l, country));
    // Dropping channels 21 to 25 must not disturb the walk, which has to step over all 25 to find
    // the next class. The body has 1 + 10 classes, and the last one is left out without an error.
    EXPECT_EQ(10u, l.num_classes);
    EXPECT_EQ(20, l.classes[0].num_channels);
    EXPECT_EQ(20, l.classes[0].channel[19]);
}

TEST_F(P2pParse, GroupIdBody)
{
    uint8_t addr[6] = {};
    // Pointer and length start with values that are wrong for this body, so the test sees that a
    // Group ID without an SSID sets them to null and 0 instead of leaving them as they were.
    const uint8_t* ssid = reinterpret_cast<const uint8_t*>(1);
    uint32_t n = 99;
    const Bytes only = {2, 1, 2, 3, 4, 5};
    ASSERT_EQ(0, wlan_p2p_parse_group_id(vap, only.data(), 6, addr, &ssid, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, ssid);
    const Bytes with = {2, 1, 2, 3, 4, 5, 'D', 'I'};
    ASSERT_EQ(0, wlan_p2p_parse_group_id(vap, with.data(), 8, addr, &ssid, &n));
    EXPECT_EQ(2u, n);
    // The SSID pointer leads into the caller's body, so it is good only as long as that buffer.
    // There is no terminating zero, and the length must be used with it.
    EXPECT_EQ(with.data() + 6, ssid);
    EXPECT_EQ(-1, wlan_p2p_parse_group_id(vap, with.data(), 5, addr, &ssid, &n));
}

TEST_F(P2pParse, StatusRewrite)
{
    // An empty SSID element and a Capability attribute come first, so the rewrite has to step over
    // both. The Status value is the last byte, which is why back() shows the change.
    Bytes ies = cat2({0, 0}, p2p_ie(cat2(attr(2, {1, 0}), attr(0, {3}))));
    ASSERT_EQ(1, ieee80211_p2p_hack_p2p_ie_status_code(ic(), vap, ies.data(), (uint32_t)ies.size(), 7));
    EXPECT_EQ(7, ies.back());
    // No Status attribute: nothing changes, even with a 0 byte behind the element.
    Bytes none = cat2(p2p_ie(attr(2, {1, 0})), {0, 1, 0});
    const Bytes before = none;
    EXPECT_EQ(0, ieee80211_p2p_hack_p2p_ie_status_code(ic(), vap, none.data(), (uint32_t)none.size(), 7));
    EXPECT_EQ(before, none);
    // A P2P element running past the end is not walked, its Status left alone.
    Bytes cut = p2p_ie(attr(0, {3}));
    // The element really holds 8 bytes behind its length byte but now claims 20, more than the
    // frame has.
    cut[1] = 20;
    const Bytes cut_before = cut;
    EXPECT_EQ(0, ieee80211_p2p_hack_p2p_ie_status_code(ic(), vap, cut.data(), (uint32_t)cut.size(), 7));
    EXPECT_EQ(cut_before, cut);
}

}  // namespace
}  // namespace umac_test
