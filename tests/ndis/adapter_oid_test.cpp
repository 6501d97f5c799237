// The adapter-level OIDs through the host as the OS issues them: virtual
// MACs created and deleted with their NDIS ports, the request checks, the
// interface addresses of the Wi-Fi Direct roles, the PAL's BT-AMP port and
// the port array's removal.
#include <cstring>
#include <vector>

#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_ids.h"
#include "tests/ndis/oid_fixture.h"

namespace ndis_test {
namespace {

constexpr NDIS_STATUS kNotSupported = (NDIS_STATUS)0xC00000BB;
constexpr NDIS_STATUS kInvalidLength = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;

class AdapterOids : public OidTest {
protected:
    // CREATE_MAC with the operation-mode mask; the status, the MAC info out.
    NDIS_STATUS create(ULONG mask, std::vector<uint8_t>* info = nullptr)
    {
        std::vector<uint8_t> b(16, 0);
        b[0] = 0x80, b[1] = 1, b[2] = 8;
        Dot11PutU32(b.data(), 4, mask);
        NDIS_OID_REQUEST r = method(OID_DOT11_CREATE_MAC, b.data(), 8, 16);
        const NDIS_STATUS s = host_->oid_request(adapter_, &r);
        if (info)
            *info = b;
        return s;
    }
    NDIS_STATUS remove(ULONG number, ULONG length = 16)
    {
        std::vector<uint8_t> b(16, 0);
        Dot11PutU32(b.data(), 4, number);
        NDIS_OID_REQUEST r = set(OID_DOT11_DELETE_MAC, b.data(), length);
        return host_->oid_request(adapter_, &r);
    }
};

TEST_F(AdapterOids, ACreatedMacGetsAnNdisPortActivatedAfterCompletionAndDeleteFreesIt)
{
    std::vector<uint8_t> info;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, create(0, &info));
    const ULONG number = Dot11U32(info.data(), 4);
    EXPECT_EQ(1u, number);
    ASSERT_EQ(2u, a_->NumberOfPorts);
    MP_PORT* p = a_->PortList[1];
    EXPECT_EQ(number, p->PortNumber);
    EXPECT_EQ(1u, p->PortIndex);
    EXPECT_EQ(0, std::memcmp(info.data() + 8, p->MacAddress, 6));
    EXPECT_NE(0, std::memcmp(a_->PortList[0]->MacAddress, p->MacAddress, 6)) << "its own radio address";
    ASSERT_EQ(1u, adapter_->ndis_ports().size());
    EXPECT_TRUE(adapter_->ndis_ports().at(1)) << "activated";
    ASSERT_EQ(1u, adapter_->port_events().size());
    EXPECT_EQ(10u, adapter_->port_events()[0].event);

    EXPECT_EQ(NDIS_STATUS_SUCCESS, remove(number));
    EXPECT_EQ(1u, a_->NumberOfPorts);
    EXPECT_TRUE(adapter_->ndis_ports().empty()) << "deactivated and freed";
    ASSERT_EQ(2u, adapter_->port_events().size());
    EXPECT_EQ(11u, adapter_->port_events()[1].event);
    EXPECT_EQ(std::vector<ULONG>{1}, adapter_->port_events()[1].ports);
}

TEST_F(AdapterOids, RequestChecks)
{
    std::vector<uint8_t> b(16, 0);
    NDIS_OID_REQUEST as_set = set(OID_DOT11_CREATE_MAC, b.data(), 16);
    EXPECT_EQ(kNotSupported, MPOidRequest(a_, &as_set));
    NDIS_OID_REQUEST short_out = method(OID_DOT11_CREATE_MAC, b.data(), 0, 15);
    EXPECT_EQ(kInvalidLength, MPOidRequest(a_, &short_out));
    EXPECT_EQ(16u, short_out.DATA.METHOD_INFORMATION.BytesNeeded);
    NDIS_OID_REQUEST short_in = method(OID_DOT11_CREATE_MAC, b.data(), 7, 16);
    EXPECT_EQ(kInvalidLength, MPOidRequest(a_, &short_in));
    EXPECT_EQ(8u, short_in.DATA.METHOD_INFORMATION.BytesNeeded);
    for (ULONG number : {0u, 7u, 0xFFFFFFFFu}) {
        Dot11PutU32(b.data(), 4, number);
        NDIS_OID_REQUEST del = set(OID_DOT11_DELETE_MAC, b.data(), 16);
        EXPECT_EQ(kInvalidData, MPOidRequest(a_, &del)) << number;
    }
    EXPECT_EQ(kInvalidLength, remove(1, 15));
    // A listed number that names no port: nothing at NDIS is touched.
    EXPECT_EQ(kInvalidData, remove(3));
    EXPECT_TRUE(adapter_->port_events().empty());
    EXPECT_EQ(0u, adapter_->ports_freed());
}

TEST_F(AdapterOids, ASeventhPortIsRefusedBeforeAnyWork)
{
    // The Wi-Fi Direct attributes hold three of the radio's addresses for
    // their ports: given back, the pool has room for five station ports.
    HwFreeMacAddress(a_->Hw, a_->WfdDeviceAddress);
    HwFreeMacAddress(a_->Hw, a_->WfdInterfaceAddress[0]);
    HwFreeMacAddress(a_->Hw, a_->WfdInterfaceAddress[1]);
    for (int i = 1; i < 6; i++)
        ASSERT_EQ(NDIS_STATUS_SUCCESS, create(0)) << i;
    ASSERT_EQ(6u, a_->NumberOfPorts);
    std::vector<uint8_t> b(16, 0);
    NDIS_OID_REQUEST r = method(OID_DOT11_CREATE_MAC, b.data(), 0, 16);
    EXPECT_EQ(kNotSupported, MPOidRequest(a_, &r));
    EXPECT_EQ(5u, adapter_->ports_allocated());

    // Removing slot 1 of the ports moves the later ones down.
    MP_PORT* second = a_->PortList[2];
    EXPECT_EQ(NDIS_STATUS_SUCCESS, remove(a_->PortList[1]->PortNumber));
    EXPECT_EQ(second, a_->PortList[1]);
    EXPECT_EQ(1u, second->PortIndex);
    EXPECT_EQ(nullptr, a_->PortList[5]);
    while (a_->NumberOfPorts > 1)
        ASSERT_EQ(NDIS_STATUS_SUCCESS, remove(a_->PortList[a_->NumberOfPorts - 1]->PortNumber));
}

// On NDIS 6.30 a group owner or client takes the first free interface
// address; a third while both are in use fails and takes nothing; delete
// gives the address back.
TEST_F(AdapterOids, RolesTakeTheInterfaceAddressesInOrder)
{
    host_->set_ndis_version(0x6001E);
    // As the Wi-Fi Direct device takes them: from the radio.
    UCHAR first[6], second[6];
    ASSERT_EQ(NDIS_STATUS_SUCCESS, HwAllocMacAddress(a_->Hw, first));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, HwAllocMacAddress(a_->Hw, second));
    std::memcpy(a_->WfdInterfaceAddress[0], first, 6);
    std::memcpy(a_->WfdInterfaceAddress[1], second, 6);
    std::vector<uint8_t> info;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, create(0x20, &info));
    EXPECT_EQ(0, std::memcmp(first, a_->PortList[1]->CreationAddress, 6));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, create(0x40));
    EXPECT_EQ(0, std::memcmp(second, a_->PortList[2]->CreationAddress, 6));
    EXPECT_EQ(3, a_->WfdInterfaceInUse);
    EXPECT_EQ((NDIS_STATUS)0xC0000001, create(0x20));
    EXPECT_EQ(3u, a_->NumberOfPorts);
    EXPECT_EQ(2u, adapter_->ndis_ports().size()) << "the failed create's NDIS port never came";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, remove(Dot11U32(info.data(), 4)));
    EXPECT_EQ(2, a_->WfdInterfaceInUse) << "the first given back";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, remove(a_->PortList[1]->PortNumber));
    EXPECT_EQ(0, a_->WfdInterfaceInUse);
    HwFreeMacAddress(a_->Hw, first);
    HwFreeMacAddress(a_->Hw, second);
}

// The PAL's 0xFF800001 with kind 255 (the driver's own request): a BT-AMP
// port numbered 100 on a radio address, no NDIS port, completed through the
// PAL's callback.
TEST_F(AdapterOids, ThePalsAmpPortIsNumbered100WithoutAnNdisPort)
{
    static std::vector<std::pair<PNDIS_OID_REQUEST, NDIS_STATUS>> completions;
    completions.clear();
    MpPalCallbacks(a_)->OidCompleteCallback = [](PNDIS_OID_REQUEST r, NDIS_STATUS s, MP_ADAPTER*) {
        completions.push_back({r, s});
    };
    std::vector<uint8_t> b(16, 0);
    Dot11PutU32(b.data(), 0, 255);
    NDIS_OID_REQUEST r = method(OID_KEL_AMP_CREATE_MAC, b.data(), 4, 16);
    ASSERT_EQ(NDIS_STATUS_PENDING, MpIssueInternalOidRequest(a_, &r));
    plat::run_for_ms(10);
    ASSERT_EQ(1u, completions.size());
    EXPECT_EQ(&r, completions[0].first);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, completions[0].second);
    EXPECT_EQ(100u, Dot11U32(b.data(), 4));
    ASSERT_EQ(2u, a_->NumberOfPorts);
    EXPECT_EQ(MP_PORT_TYPE_AMP, a_->PortList[1]->PortType);
    EXPECT_EQ(0u, adapter_->ports_allocated());
    EXPECT_TRUE(adapter_->port_events().empty());

    NDIS_OID_REQUEST d = set(OID_KEL_AMP_DELETE_MAC, b.data(), 16);
    ASSERT_EQ(NDIS_STATUS_PENDING, MpIssueInternalOidRequest(a_, &d));
    plat::run_for_ms(10);
    ASSERT_EQ(2u, completions.size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, completions[1].second);
    EXPECT_EQ(1u, a_->NumberOfPorts);
    EXPECT_TRUE(adapter_->port_events().empty());
    EXPECT_EQ(0u, adapter_->ports_freed());
    MpPalCallbacks(a_)->OidCompleteCallback = nullptr;
}

}  // namespace
}  // namespace ndis_test
