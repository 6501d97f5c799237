// The Wi-Fi Direct attributes of the adapter's registration and the
// configuration OIDs of the Wi-Fi Direct ports through the miniport's OID
// entry: capabilities, device information and types, secondary types, the
// additional elements with the adapter's vendor elements over every
// Wi-Fi Direct port, the group owner's desired group and the peer-element
// query.
#include <cstring>
#include <vector>

#include "ndis/extap/ap_main.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/p2p/wfd_attributes.h"
#include "tests/ndis/wfd_fixture.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_prot_go.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

/* ---- attributes ---- */

class WfdAttributes : public MiniportTest {};

// Compares the captured block as raw bytes at fixed offsets, so a field that moves or changes
// width fails here even if driver and test agree on a struct.
TEST_F(WfdAttributes, UnderNdis630TheBlockCarriesThreeAllocatedAddresses)
{
    host_->set_ndis_version(kNdis630);
    MP_ADAPTER* a = bring_up();
    const auto native = adapter_->attributes_of(0xA1);
    ASSERT_EQ(1u, native.size());
    const std::vector<uint8_t>& w = native[0].wfd;
    ASSERT_EQ(72u, w.size());
    // The header is type 0x80, revision 1 and a 16-bit size, low byte first: 72 becomes 72, 0, and
    // must match the block length checked just before.
    EXPECT_EQ((std::vector<uint8_t>{0x80, 1, 72, 0}), std::vector<uint8_t>(w.begin(), w.begin() + 4));
    struct Field {
        const char* name;
        size_t at;
        uint32_t value;
    };
    const Field fields[] = {
        {"concurrent group owners", 4, 1}, {"concurrent clients", 8, 2},   {"WPS versions", 12, 2},
        {"secondary types", 20, 0},         {"interface addresses", 32, 2}, {"country strings", 48, 0},
        {"discovery filters", 64, 2},       {"client table", 68, 128},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.value, wfd_get32(w, f.at)) << f.name;
    // Three one-byte flags in bytes 16 to 18, between the 32-bit fields at 12 and 20; byte 19 is
    // not checked.
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 1}), std::vector<uint8_t>(w.begin() + 16, w.begin() + 19));
    EXPECT_EQ(0, std::memcmp(w.data() + 24, a->WfdDeviceAddress, 6));
    // Two 6-byte addresses back to back, 2 * 6 = 12, which agrees with the count of 2 at offset
    // 32.
    ASSERT_EQ(12u, native[0].wfd_interfaces.size());
    EXPECT_EQ(0, std::memcmp(native[0].wfd_interfaces.data(), a->WfdInterfaceAddress[0], 6));
    EXPECT_EQ(0, std::memcmp(native[0].wfd_interfaces.data() + 6, a->WfdInterfaceAddress[1], 6));
    // The comparisons above would also hold if both sides were all zeros, so these checks show
    // that addresses were really handed out and differ.
    static const UCHAR zero[6] = {};
    EXPECT_NE(0, std::memcmp(a->WfdDeviceAddress, zero, 6));
    EXPECT_NE(0, std::memcmp(a->WfdDeviceAddress, a->WfdInterfaceAddress[0], 6));
    EXPECT_NE(0, std::memcmp(a->WfdInterfaceAddress[0], a->WfdInterfaceAddress[1], 6));
    // Taken from the adapter's pool: the next address is another.
    UCHAR next[6];
    ASSERT_EQ(NDIS_STATUS_SUCCESS, HwAllocMacAddress(a->Hw, next));
    for (const UCHAR* taken : {a->WfdDeviceAddress, a->WfdInterfaceAddress[0], a->WfdInterfaceAddress[1]})
        EXPECT_NE(0, std::memcmp(next, taken, 6));
    // The seventh-byte-free copy in next belongs to the test, so it goes back to the pool here.
    HwFreeMacAddress(a->Hw, next);
}

TEST_F(WfdAttributes, ARadioWithoutWiFiDirectAddsNoBlock)
{
    host_->set_ndis_version(kNdis630);
    MP_ADAPTER* a = bring_up();
    ieee80211_radio* ic = &a->Hw->Radio.radio;
    // The parameter is cleared only after a normal bring-up and set again before the expectations,
    // so only the direct call below sees a radio without Wi-Fi Direct.
    wlan_set_device_param(ic, IEEE80211_DEVICE_P2P_ENABLE, 0);
    // Starts zeroed, so the null pointer and the zero capability afterwards mean the builder added
    // nothing, although it still reports success.
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attributes{};
    EXPECT_EQ(NDIS_STATUS_SUCCESS, WfdBuildAttributes(a, &attributes));
    wlan_set_device_param(ic, IEEE80211_DEVICE_P2P_ENABLE, 1);
    EXPECT_EQ(nullptr, attributes.WFDAttributes);
    EXPECT_EQ(0u, attributes.OpModeCapability);
}

/* ---- the configuration OIDs ---- */

class WfdSettings : public WfdPortTest {
protected:
    // The request lives in a member so that a test can read BytesRead after the call. It points
    // into b, and the length sent is b's real size, whatever the record's header declares.
    NDIS_STATUS send(ULONG oid, std::vector<UCHAR>& b, ULONG port_number)
    {
        request_ = set(oid, b.data(), (ULONG)b.size(), port_number);
        return MPOidRequest(a_, &request_);
    }
    // length is the size of the buffer and size is what the header declares, low byte first in
    // bytes 2 and 3. The two may differ: record(60, 56) has four bytes beyond its declared end.
    // length must be at least 4.
    static std::vector<UCHAR> record(ULONG length, USHORT size)
    {
        std::vector<UCHAR> b(length, 0);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = (UCHAR)size;
        b[3] = (UCHAR)(size >> 8);
        return b;
    }
    // A started group-owner port in the adapter's list.
    MP_PORT* group_owner()
    {
        MP_PORT* p = add_port(MP_PORT_TYPE_WFD_GO);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value; a caller therefore goes on even when this fails.
        EXPECT_NE(nullptr, ApOf(p)->GroupOwner);
        return p;
    }
    // Returns the elements stored for one frame type. As the tests below use them, slot 0 is the
    // probe request, 1 the beacon, 2 the probe response and 4 the association response. The
    // getter's status is dropped: if it leaves n at 0, the result is an empty vector.
    static std::vector<uint8_t> appie(ieee80211_vap* vap, uint32_t slot)
    {
        std::vector<uint8_t> b(512, 0);
        uint32_t n = 0;
        wlan_mlme_get_appie(vap, slot, b.data(), &n, (uint32_t)b.size());
        b.resize(n);
        return b;
    }
};

struct CapabilityCase {
    const char* desc;
    ULONG oid;
    std::vector<UCHAR> booleans;  // from byte 4
    // Both bitmaps are compared in each row; the one that the OID does not concern is expected to
    // stay 0.
    uint8_t device_capab, group_capab;
};

class Capability : public WfdSettings, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(Capability, TheBooleansBecomeTheBitmapsTheDeviceAdvertises)
{
    const CapabilityCase& c = GetParam();
    MP_PORT* p = device();
    std::vector<UCHAR> b = record(16, 16);
    // The booleans fill the bytes from 4 up and must end before the 32-bit word at 12, so a row
    // can hold at most eight.
    std::copy(c.booleans.begin(), c.booleans.end(), b.begin() + 4);
    wfd_put32(b, 12, 3);   // WPS versions / group limit
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(c.oid, b, p->PortNumber));
    EXPECT_EQ(16u, request_.DATA.SET_INFORMATION.BytesRead);
    EXPECT_EQ(c.device_capab, prot(p)->dev_capab);
    EXPECT_EQ(c.group_capab, prot(p)->group_capab);
    // The same word at offset 12 lands in a different field for each OID: the WPS versions for the
    // device, the group limit for the group owner.
    if (c.oid == OID_DOT11_WFD_DEVICE_CAPABILITY) {
        EXPECT_EQ(3, prot(p)->wps_versions);
    } else {
        EXPECT_EQ(3, prot(p)->max_group_count);
    }
}

// The device's six booleans map straight to bits 0 to 5: the second gives 0x02, the sixth 0x20,
// all of them 0x3F. The group owner's five do not: the first gives 0x02, the fifth 0x40, and all
// five 0x7A, which leaves bits 0 and 2 clear. In the last row byte 9 holds 0xFF and the result is
// still 0x02.
const CapabilityCase kCapabilityCases[] = {
    {"device: all six", OID_DOT11_WFD_DEVICE_CAPABILITY, {1, 1, 1, 1, 1, 1}, 0x3F, 0},
    {"device: client discoverability", OID_DOT11_WFD_DEVICE_CAPABILITY, {0, 1, 0, 0, 0, 0}, 0x02, 0},
    {"device: invitation", OID_DOT11_WFD_DEVICE_CAPABILITY, {0, 0, 0, 0, 0, 1}, 0x20, 0},
    {"group owner: all five", OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, {1, 1, 1, 1, 1}, 0, 0x7A},
    {"group owner: persistent group", OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, {1, 0, 0, 0, 0}, 0, 0x02},
    {"group owner: group formation", OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, {0, 0, 0, 0, 1}, 0, 0x40},
    {"group owner: the byte after the five is padding", OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, {1, 0, 0, 0, 0, 0xFF},
     0, 0x02},
};
INSTANTIATE_TEST_SUITE_P(Table, Capability, ::testing::ValuesIn(kCapabilityCases));

TEST_F(WfdSettings, ASettingForAPortWithoutTheObjectFails)
{
    // The setters are called directly with records whose lengths match their headers, so the
    // failure comes from the port and not from the length or the OID entry.
    std::vector<UCHAR> b = record(16, 16);
    EXPECT_EQ(NDIS_STATUS_FAILURE, WfdSetDeviceCapability(port_, b.data(), 16));
    EXPECT_EQ(NDIS_STATUS_FAILURE, WfdSetGroupOwnerCapability(port_, b.data(), 16));
    std::vector<UCHAR> info = record(56, 56);
    EXPECT_EQ(NDIS_STATUS_FAILURE, WfdSetDeviceInfo(port_, info.data(), 56));
}

struct TypeCase {
    const char* desc;
    uint16_t category, sub_category;
    std::vector<UCHAR> oui;
    std::vector<UCHAR> stored;
};

class DeviceType : public WfdSettings, public ::testing::WithParamInterface<TypeCase> {};

// The record holds category, sub-category and then four OUI bytes; the stored form is category,
// OUI, sub-category, with both numbers high byte first.
TEST_P(DeviceType, IsStoredInWpsOrder)
{
    const TypeCase& c = GetParam();
    MP_PORT* p = device();
    std::vector<UCHAR> b = record(56, 56);
    // Low byte first in the record: 0x88, 0x01 is read back as 0x0188 below.
    b[10] = 0x88;   // configuration methods 0x0188
    b[11] = 0x01;
    std::memcpy(b.data() + 12, &c.category, 2);
    std::memcpy(b.data() + 14, &c.sub_category, 2);
    std::copy(c.oui.begin(), c.oui.end(), b.begin() + 16);
    const char name[] = "kel-p2p";
    // The name's length is at 20 and its bytes start at 24. Only seven bytes are copied, so the
    // terminating zero is neither counted nor sent.
    wfd_put32(b, 20, 7);
    std::memcpy(b.data() + 24, name, 7);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_DEVICE_INFO, b, p->PortNumber));
    EXPECT_EQ(c.stored, std::vector<UCHAR>(prot(p)->pri_dev_type, prot(p)->pri_dev_type + 8));
    EXPECT_EQ(0x0188, prot(p)->config_methods);
    EXPECT_EQ(7, prot(p)->device_name_len);
    EXPECT_EQ(0, std::memcmp(prot(p)->device_name, name, 7));
}

// The second row has a different value in each byte, so a missed swap shows: 0x0102 lies in the
// record as 02 01 and must be stored as 01 02, while the four OUI bytes keep their order.
const TypeCase kTypeCases[] = {
    {"display", 0x000A, 0x0005, {0x00, 0x50, 0xF2, 0x04}, {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05}},
    {"both bytes used", 0x0102, 0x0304, {0xAA, 0xBB, 0xCC, 0xDD}, {0x01, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x03, 0x04}},
};
INSTANTIATE_TEST_SUITE_P(Table, DeviceType, ::testing::ValuesIn(kTypeCases));

TEST_F(WfdSettings, ANameOf32BytesIsTakenAndOneOver32Refused)
{
    const struct {
        ULONG length;
        NDIS_STATUS status;
        int stored;
    } rows[] = {{33, NDIS_STATUS_INVALID_DATA, 0}, {32, NDIS_STATUS_SUCCESS, 32}};
    MP_PORT* p = device();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        // The buffer is 60 bytes though the header says 56. A 33-byte name would end at 24 + 33 =
        // 57, inside the buffer, so the refusal is due to the 32-byte limit and not to a short
        // buffer.
        std::vector<UCHAR> b = record(60, 56);
        wfd_put32(b, 20, r.length);
        std::memset(b.data() + 24, 'n', 32);
        EXPECT_EQ(r.status, send(OID_DOT11_WFD_DEVICE_INFO, b, p->PortNumber));
        EXPECT_EQ(r.stored, prot(p)->device_name_len);
    }
}

TEST_F(WfdSettings, SecondaryTypesAreConvertedAndAnEmptyListKeepsThePrevious)
{
    MP_PORT* p = device();
    std::vector<UCHAR> b = record(28, 12);
    // Both count words are 2, and 12 + 2 * 8 = 28 is the buffer's length.
    wfd_put32(b, 4, 2);
    wfd_put32(b, 8, 2);
    // Each entry is category, sub-category, OUI, with the numbers low byte first. The first one,
    // 01 00 02 00 00 50 F2 04, is expected back as 00 01 00 50 F2 04 00 02.
    const UCHAR first[8] = {0x01, 0x00, 0x02, 0x00, 0x00, 0x50, 0xF2, 0x04};
    const UCHAR second[8] = {0x07, 0x00, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x04};
    std::memcpy(b.data() + 12, first, 8);
    std::memcpy(b.data() + 20, second, 8);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST, b, p->PortNumber));
    ASSERT_EQ(2, prot(p)->num_sec_dev_types);
    EXPECT_EQ((std::vector<UCHAR>{0, 1, 0, 0x50, 0xF2, 4, 0, 2, 0, 7, 0, 0x50, 0xF2, 4, 0, 1}),
              std::vector<UCHAR>(prot(p)->sec_dev_types, prot(p)->sec_dev_types + 16));
    // Both counts are zero here. The OID succeeds, but it does not clear the list, so an empty
    // list cannot be used to remove types.
    std::vector<UCHAR> none = record(12, 12);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST, none, p->PortNumber));
    EXPECT_EQ(2, prot(p)->num_sec_dev_types) << "the previous list stays";
}

/* ---- additional elements ---- */

// {beacon, probe response, default request} elements of an additional-IE
// record.
std::vector<UCHAR> additional(const std::vector<UCHAR>& beacon, const std::vector<UCHAR>& response,
                              const std::vector<UCHAR>& request)
{
    // The fixed part is a 4-byte header and three pairs of offset and length, 4 + 3 * 8 = 28.
    // Offsets count from the start of the record: three parts of five bytes lie at 28, 33 and 38,
    // and the record is 43 bytes long.
    std::vector<UCHAR> b(28, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 28;
    ULONG at = 28;
    ULONG field = 4;
    for (const auto* part : {&beacon, &response, &request}) {
        // An empty part gets offset 0 as well as length 0; at would otherwise point at the next
        // part's data or at the end of the buffer.
        wfd_put32(b, field, part->empty() ? 0 : at);
        wfd_put32(b, field + 4, (ULONG)part->size());
        b.insert(b.end(), part->begin(), part->end());
        at += (ULONG)part->size();
        field += 8;
    }
    return b;
}

// Vendor elements, id 0xDD with three bytes of content. The last two bytes differ between the
// three lists, so elements put on the wrong frame type are noticed.
const std::vector<UCHAR> kBeaconIes = {0xDD, 3, 0x00, 0x11, 0x11};
const std::vector<UCHAR> kResponseIes = {0xDD, 3, 0x00, 0x22, 0x22};
const std::vector<UCHAR> kRequestIes = {0xDD, 3, 0x00, 0x33, 0x33};

TEST_F(WfdSettings, AdditionalElementsReachEveryWiFiDirectPortByItsType)
{
    MP_PORT* device_port = device();
    MP_PORT* go = group_owner();
    std::vector<UCHAR> b = additional(kBeaconIes, kResponseIes, kRequestIes);
    // The request names the device port only, yet the group owner's vap is checked below as well:
    // one setting is spread over the Wi-Fi Direct ports.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_ADDITIONAL_IE, b, device_port->PortNumber));
    EXPECT_EQ(b.size(), request_.DATA.SET_INFORMATION.BytesRead);
    plat::run_for_ms(1);   // the device's request elements go through its machine
    ASSERT_NE(nullptr, prot(device_port)->probe_req_ie);
    EXPECT_EQ(kRequestIes, std::vector<UCHAR>(prot(device_port)->probe_req_ie,
                                              prot(device_port)->probe_req_ie + prot(device_port)->probe_req_ie_len));
    EXPECT_EQ(kResponseIes, appie(device_port->Vap, 2)) << "the device's probe responses";
    EXPECT_TRUE(appie(device_port->Vap, 1).empty()) << "a device port sends no beacons";
    EXPECT_EQ(kBeaconIes, appie(go->Vap, 1));
    EXPECT_EQ(kBeaconIes, appie(go->Vap, 4)) << "association responses carry the beacon elements";
    EXPECT_EQ(kResponseIes, appie(go->Vap, 2));
    EXPECT_EQ(kRequestIes, appie(go->Vap, 0));
}

TEST_F(WfdSettings, VendorElementsOfTheFrameMaskAreAppended)
{
    MP_PORT* go = group_owner();
    // Records {word, mask, word, length} and data: beacon+probe request, then association response.
    std::vector<UCHAR> blob = {0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xDD, 1, 0xA1,
                               0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xDD, 1, 0xB2};
    ULONG w = 0, n = 0;
    // Despite its name the call stores the blob in the adapter, where the next test edits it as
    // WfdExtraIe. It must come before the OID, whose handling merges the stored records.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpQueryPrivateFFA50031(port_, blob.data(), (ULONG)blob.size(), &w, &n));
    a_->WfdExtraIeSwitch = 1;
    std::vector<UCHAR> b = additional(kBeaconIes, kResponseIes, kRequestIes);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_ADDITIONAL_IE, b, go->PortNumber));
    auto with = [](std::vector<UCHAR> v, std::vector<UCHAR> extra) {
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    // The mask's bit numbers match the slots: 0x03 has bits 0 and 1, so A1 goes to the probe
    // request and the beacon; 0x10 is bit 4, so B2 goes to the association response. No record has
    // bit 2, so the probe response keeps the OID's elements alone. Vendor elements follow those of
    // the OID.
    EXPECT_EQ(with(kBeaconIes, {0xDD, 1, 0xA1}), appie(go->Vap, 1));
    EXPECT_EQ(with(kBeaconIes, {0xDD, 1, 0xB2}), appie(go->Vap, 4));
    EXPECT_EQ(kResponseIes, appie(go->Vap, 2));
    EXPECT_EQ(with(kRequestIes, {0xDD, 1, 0xA1}), appie(go->Vap, 0));
    a_->WfdExtraIeSwitch = 0;
    // The OID is sent again because the merge takes place when it is set; the vap still holds the
    // merged elements until then.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_ADDITIONAL_IE, b, go->PortNumber));
    EXPECT_EQ(kBeaconIes, appie(go->Vap, 1)) << "the switch off: the OID's elements alone";
}

TEST_F(WfdSettings, AVendorRecordRunningPastTheBlobEndsTheWalk)
{
    MP_PORT* go = group_owner();
    std::vector<UCHAR> blob = {0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xDD, 1, 0xA1,
                               0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xDD, 1, 0xB2};
    // The adapter's block as a later change left it: the second record claims more than is there.
    ULONG w = 0, n = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpQueryPrivateFFA50031(port_, blob.data(), (ULONG)blob.size(), &w, &n));
    // The first record takes 16 + 3 = 19 bytes, so the second starts at 19 and the low byte of its
    // length word is at 19 + 12 = 31.
    a_->WfdExtraIe[16 + 3 + 12] = 10;   // 3 bytes are there
    a_->WfdExtraIeSwitch = 1;
    std::vector<UCHAR> b = additional(kBeaconIes, {}, {});
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_ADDITIONAL_IE, b, go->PortNumber));
    // The record before the bad one is still appended and the OID succeeds; only the record that
    // overruns the block is left out.
    std::vector<UCHAR> expected = kBeaconIes;
    expected.insert(expected.end(), {0xDD, 1, 0xA1});
    EXPECT_EQ(expected, appie(go->Vap, 1));
    a_->WfdExtraIeSwitch = 0;
}

// The 20-byte form puts the response elements on the vap of a group-owner
// port; the 28-byte form hands them to the group owner, which keeps the P2P
// element itself.
TEST_F(WfdSettings, TheShortAdditionalElementFormsSplitByPortType)
{
    MP_PORT* go = group_owner();
    const std::vector<uint8_t> beacon = {0xDD, 1, 0xB1};
    // The bytes 50 6F 9A 09 mark the element as Wi-Fi P2P, which is what the two forms treat
    // differently; the beacon's element has no such mark.
    const std::vector<uint8_t> p2p = {0xDD, 4, 0x50, 0x6F, 0x9A, 0x09};
    std::vector<UCHAR> b(28, 0);
    ULONG field = 4;
    // The P2P element goes in twice, as the second and the third part. The offsets are 28, 31 and
    // 37, and the buffer ends at 43.
    for (const auto* part : {&beacon, &p2p, &p2p}) {
        wfd_put32(b, field, (ULONG)b.size());
        wfd_put32(b, field + 4, (ULONG)part->size());
        b.insert(b.end(), part->begin(), part->end());
        field += 8;
    }
    // The 20 bytes cover the header and the first two pairs, 4 + 2 * 8. The elements start at 28,
    // beyond that length, so here it describes the fixed part and not the whole buffer.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, GoSetAdditionalIe(go, b.data(), 20, nullptr, nullptr));
    EXPECT_EQ(beacon, appie(go->Vap, 1));
    EXPECT_EQ(p2p, appie(go->Vap, 2));
    // Empties the beacon slot, so that finding the element there again proves the second call put
    // it there.
    wlan_mlme_set_appie(go->Vap, 1, nullptr, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, GoSetAdditionalIeEx(go, b.data(), (ULONG)b.size(), nullptr, nullptr));
    EXPECT_EQ(beacon, appie(go->Vap, 1));
    EXPECT_TRUE(appie(go->Vap, 2).empty()) << "the group owner keeps its P2P element";
    EXPECT_TRUE(appie(go->Vap, 4).empty());
}

TEST_F(WfdSettings, NoMemoryForTheMergedElementsIsResources)
{
    MP_PORT* go = group_owner();
    std::vector<UCHAR> b = additional(kBeaconIes, kResponseIes, kRequestIes);
    // Armed just before a direct call to the setter, so that the OID entry cannot use up the
    // failing allocation. The 0 below switches the failure off again before the fixture is taken
    // down.
    plat::fail_nth_allocation(1);
    EXPECT_EQ(NDIS_STATUS_RESOURCES, WfdSetAdditionalIe(go, b.data()));
    plat::fail_nth_allocation(0);
}

/* ---- the desired group ---- */

TEST_F(WfdSettings, AGroupOwnersDesiredGroupIsItsDeviceAddressAndOnlySsid)
{
    MP_PORT* go = group_owner();
    // The group id has no header: the address at 0, two bytes of padding, the SSID's length at 8
    // and 32 bytes for the SSID at 12, which makes 44.
    std::vector<UCHAR> b(44, 0);
    const UCHAR address[6] = {0x02, 0x4B, 0x45, 0x4C, 0, 9};
    std::memcpy(b.data(), address, 6);
    wfd_put32(b, 8, 9);
    std::memcpy(b.data() + 12, "DIRECT-kl", 9);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_DESIRED_GROUP_ID, b, go->PortNumber));
    EXPECT_EQ(44u, request_.DATA.SET_INFORMATION.BytesRead);
    EXPECT_EQ(1u, go->Vap->iv_des_nssid);
    EXPECT_EQ(9u, go->Vap->iv_des_ssid[0].len);
    EXPECT_EQ(0, std::memcmp(go->Vap->iv_des_ssid[0].ssid, "DIRECT-kl", 9));
    EXPECT_EQ(0, std::memcmp(ApOf(go)->GroupOwner->prot_go->dev_addr, address, 6));
    EXPECT_EQ(NDIS_STATUS_FAILURE, WfdSetDesiredGroupId(port_, b.data())) << "a station port has no group";
}

TEST_F(WfdSettings, AClientsDesiredGroupReachesItsProtocolAs44Bytes)
{
    MP_PORT* client = add_port(MP_PORT_TYPE_WFD_CLIENT);
    // The port's protocol object comes back untyped; the cast holds only because the port was
    // added as a client.
    auto* object = (ieee80211_p2p_client*)P2pPortProtocolObject(client);
    ASSERT_NE(nullptr, object);
    ASSERT_NE(nullptr, object->prot_client);
    std::vector<UCHAR> b(44, 0);
    const UCHAR address[6] = {0x02, 0x4B, 0x45, 0x4C, 0, 7};
    std::memcpy(b.data(), address, 6);
    wfd_put32(b, 8, 9);
    std::memcpy(b.data() + 12, "DIRECT-kc", 9);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_DESIRED_GROUP_ID, b, client->PortNumber));
    plat::run_for_ms(1);   // the client protocol takes it in its machine
    // A reference into the protocol object, not a copy, so the later checks through g see what the
    // following requests left there.
    const p2p_client_group_id& g = object->prot_client->group_id;
    EXPECT_EQ(0, std::memcmp(g.dev_addr, address, 6));
    EXPECT_EQ(9u, g.ssid.len);
    EXPECT_EQ(0, std::memcmp(g.ssid.ssid, "DIRECT-kc", 9));
    // 32 is the longest SSID that fits, as 12 + 32 fills all 44 bytes; 33 would run past the end
    // of the buffer.
    wfd_put32(b, 8, 32);
    std::memset(b.data() + 12, 's', 32);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_DESIRED_GROUP_ID, b, client->PortNumber)) << "32 bytes";
    plat::run_for_ms(1);
    EXPECT_EQ(32u, g.ssid.len);
    wfd_put32(b, 8, 33);
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, send(OID_DOT11_WFD_DESIRED_GROUP_ID, b, client->PortNumber))
        << "an SSID over 32 bytes";
    EXPECT_EQ(32u, g.ssid.len);
}

/* ---- a peer's stored elements ---- */

struct PeerCase {
    const char* desc;
    uint8_t last;                 // the queried peer's last address byte
    UCHAR selector;
    // 0 stands for the exact size needed, the elements' length plus 15, which the test can only
    // work out once the peer is in the table.
    ULONG length;
    NDIS_STATUS status;
    bool found;
    // Whether all the elements found fit in the room; where nothing is found it is true, as
    // nothing is cut off.
    bool whole;
};

class PeerIe : public WfdSettings, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerIe, TheDevicePortsTableAnswersWithTheSizeNeeded)
{
    const PeerCase& c = GetParam();
    MP_PORT* p = device();
    ieee80211_scan_entry* se = peer(p, 5, 0, true);
    ASSERT_NE(nullptr, se);
    uint16_t beacon = 0, response = 0;
    // The expected lengths are read from the scan entry itself, with 0x80 for the beacon and 0x50
    // for the probe response, so they follow whatever elements the fixture gives the peer.
    wlan_scan_specific_frame_ie_len(se, 0x80, &beacon);
    wlan_scan_specific_frame_ie_len(se, 0x50, &response);
    const ULONG found = c.found ? (c.selector ? beacon : response) : 0;
    const ULONG length = c.length ? c.length : found + 15;
    // Filled with 0xEE so that a length word the query fails to write is not mistaken for a zero.
    std::vector<UCHAR> b(length, 0xEE);
    const UCHAR address[6] = {0x0A, 0x4B, 0x45, 0, 0, c.last};
    std::memcpy(b.data(), address, 6);
    b[6] = c.selector;
    // Sent to port_ and not to the device port p: the query looks for the device port itself.
    request_ = query(OID_KEL_WFD_PEER, b.data(), length, port_->PortNumber);
    EXPECT_EQ(c.status, MPOidRequest(a_, &request_));
    if (c.status != NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(16u, request_.DATA.QUERY_INFORMATION.BytesNeeded) << "the address, selector and room words";
        EXPECT_EQ(0u, request_.DATA.QUERY_INFORMATION.BytesWritten);
        return;
    }
    // The room is the buffer's length less 15: 20 bytes leave 5 and 16 leave 1. When that is too
    // little the query still succeeds with a part, and BytesNeeded gives the full size to ask for
    // next time.
    const ULONG copied = c.whole ? found : length - 15;
    EXPECT_EQ(length - 15, (ULONG)(b[8] | b[9] << 8)) << "the room";
    EXPECT_EQ(found, (ULONG)(b[10] | b[11] << 8));
    EXPECT_EQ(copied, (ULONG)(b[12] | b[13] << 8));
    EXPECT_EQ(copied + 15, request_.DATA.QUERY_INFORMATION.BytesWritten);
    EXPECT_EQ(found + 15, request_.DATA.QUERY_INFORMATION.BytesNeeded);
}

// An unknown peer is no error: found and copied are 0 and both byte counts are 15. Only a buffer
// under 16 bytes is refused.
const PeerCase kPeerCases[] = {
    {"beacon elements", 5, 1, 0, NDIS_STATUS_SUCCESS, true, true},
    {"probe-response elements", 5, 0, 0, NDIS_STATUS_SUCCESS, true, true},
    {"a part where the room is short", 5, 1, 20, NDIS_STATUS_SUCCESS, true, false},
    {"unknown peer", 6, 1, 64, NDIS_STATUS_SUCCESS, false, true},
    {"16 bytes: one byte of room", 5, 1, 16, NDIS_STATUS_SUCCESS, true, false},
    {"15 bytes", 5, 1, 15, NDIS_STATUS_INVALID_LENGTH, false, true},
};
INSTANTIATE_TEST_SUITE_P(Table, PeerIe, ::testing::ValuesIn(kPeerCases));

// The query reads the device port in the last of positions 1-5; without
// one it is refused.
TEST_F(WfdSettings, ThePeerQueryFindsTheDevicePortInPositionFiveAndRefusesWithoutOne)
{
    std::vector<UCHAR> b(64, 0);
    b[0] = 0x0A;
    b[6] = 1;
    ULONG found = 9, copied = 9;
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, WfdQueryPeerIe(a_, b.data(), (ULONG)b.size(), &found, &copied));
    MP_PORT* p = device();
    ASSERT_EQ(p, a_->PortList[1]);
    // The port is moved by hand from position 1 to 5, the last one searched, and put back at the
    // end so that the list is as the fixture built it.
    a_->PortList[1] = nullptr;
    a_->PortList[5] = p;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, WfdQueryPeerIe(a_, b.data(), (ULONG)b.size(), &found, &copied));
    EXPECT_EQ(64u - 15, (ULONG)(b[8] | b[9] << 8)) << "the room set";
    a_->PortList[5] = nullptr;
    a_->PortList[1] = p;
}

TEST_F(WfdSettings, ThePeerQueryReadsTheFirstDevicePort)
{
    MP_PORT* first = device();
    // A second device port for which no peer is entered. Were it the one read, the count found
    // would be 0 and the last check would fail.
    device();
    ASSERT_NE(nullptr, peer(first, 5, 0, true));
    std::vector<UCHAR> b(512, 0);
    const UCHAR address[6] = {0x0A, 0x4B, 0x45, 0, 0, 5};
    std::memcpy(b.data(), address, 6);
    b[6] = 1;
    ULONG found = 0, copied = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, WfdQueryPeerIe(a_, b.data(), (ULONG)b.size(), &found, &copied));
    EXPECT_NE(0u, found) << "the peer the first device port heard";
}

}  // namespace
}  // namespace ndis_test
