// The operating system's access-point OIDs through the host: the start
// request, the WPS switch, the peer disassociation, the additional
// elements, the BSS list, and the port's link speeds and port state.
#include "tests/ndis/ap_fixture.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/p2p/port_roles.h"

namespace ndis_test {
namespace {

constexpr NDIS_STATUS kShort = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS kMalformed = (NDIS_STATUS)0xC0010015;
constexpr NDIS_STATUS kWrongState = (NDIS_STATUS)0xC0000184;

class ApOidEntry : public ApTest {
protected:
    // Sends the set request through the host to the port's own number. An empty vector goes down
    // as a null buffer of length 0. The byte counts are copied out whatever the status, so a test
    // can also check what a refused request reported.
    NDIS_STATUS set_on(MP_PORT* p, ULONG oid, std::vector<uint8_t>& b, ULONG* read = nullptr, ULONG* needed = nullptr)
    {
        NDIS_OID_REQUEST r = set(oid, b.empty() ? nullptr : b.data(), (ULONG)b.size(), p->PortNumber);
        const NDIS_STATUS s = host_->oid_request(adapter_, &r);
        if (read)
            *read = r.DATA.SET_INFORMATION.BytesRead;
        if (needed)
            *needed = r.DATA.SET_INFORMATION.BytesNeeded;
        return s;
    }
    // A zeroed buffer whose first four bytes are 0x80, 1 and the declared size, low byte first.
    // The declared size is independent of the real one, so a case can make the two disagree; size
    // must be at least 4.
    static std::vector<uint8_t> header(size_t size, USHORT declared)
    {
        std::vector<uint8_t> b(size, 0);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = (uint8_t)declared;
        b[3] = (uint8_t)(declared >> 8);
        return b;
    }
    // Writes four bytes in host order without a bounds check: at + 4 must not exceed the buffer's
    // size.
    static void put32(std::vector<uint8_t>& b, size_t at, ULONG v) { std::memcpy(&b[at], &v, 4); }
};

TEST_F(ApOidEntry, AStartIsRefusedWithTheRadioOffOrThePortNotIdle)
{
    MP_PORT* p = start_ap_port();
    set_ssid(p);
    std::vector<uint8_t> none;
    // The flag goes in as the second argument to be set and as the third, below, to be cleared.
    // The refused start has to leave the port idle, or the later start on the same port would fail
    // for the wrong reason.
    MpAtomicModifyFlags(a_, MP_ADAPTER_RADIO_OFF, 0);
    EXPECT_EQ((NDIS_STATUS)0xC0232002, set_on(p, OID_DOT11_START_AP_REQUEST, none));
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RADIO_OFF);
    EXPECT_EQ(AP_STATE_IDLE, ApPortGetState(p));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_on(p, OID_DOT11_START_AP_REQUEST, none));
    plat::run_for_ms(100);
    EXPECT_EQ(AP_STATE_STARTED, ApPortGetState(p));
    EXPECT_EQ(kWrongState, set_on(p, OID_DOT11_START_AP_REQUEST, none)) << "already running";
    drop_port(p);
}

TEST_F(ApOidEntry, AStartOfAnIdleSoftApTakesTheDefaultChannel)
{
    // Replaces the default of 11 that SetUp stored. Since the vap is put on 11 as well, a 6 in the
    // indication can only come from the default being taken at the start.
    set_default(6, 8);
    MP_PORT* p = start_ap_port();
    set_ssid(p);
    restore_chan(p);   // channel 11 until the start
    // Drops what creating the port indicated, so that entry 0 below is the first indication of the
    // start itself.
    host_adapter().clear_indications();
    std::vector<uint8_t> none;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_on(p, OID_DOT11_START_AP_REQUEST, none));
    plat::run_for_ms(100);
    ASSERT_FALSE(host_adapter().indications().empty());
    const auto& adopted = host_adapter().indications()[0];
    ASSERT_EQ(NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED, adopted.code);
    EXPECT_EQ(6u, u32(adopted.buffer, 8));
    drop_port(p);
}

TEST_F(ApOidEntry, TheWpsSwitchIsTheVapsParameter)
{
    MP_PORT* p = start_ap_port();
    std::vector<uint8_t> b = {1};
    ULONG read = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_on(p, OID_DOT11_WPS_ENABLED, b, &read));
    EXPECT_EQ(1u, read);
    EXPECT_EQ(1u, wlan_vap_param_get(p->Vap, 15));
    // Switching off on the same port after the 1 was read back shows a real change, not just an
    // initial 0.
    b[0] = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_on(p, OID_DOT11_WPS_ENABLED, b));
    EXPECT_EQ(0u, wlan_vap_param_get(p->Vap, 15));
    drop_port(p);
}

struct DisassociateCase {
    const char* desc;
    bool running;
    size_t length;
    NDIS_STATUS status;
    ULONG read;
    ULONG needed;
};

class DisassociatePeerOid : public ApOidEntry, public ::testing::WithParamInterface<DisassociateCase> {};

TEST_P(DisassociatePeerOid, OnlyARunningPortWithAWholeRecord)
{
    const DisassociateCase& c = GetParam();
    MP_PORT* p = c.running ? start_running_ap() : start_ap_port();
    // Built with at least 12 bytes so that filling the address at 4 to 9 stays in bounds, and only
    // then cut to the case's length. The 11-byte case thus still declares 12 in its header.
    std::vector<uint8_t> b = header(std::max<size_t>(c.length, 12), 12);
    std::memset(&b[4], 0xFF, 6);
    b.resize(c.length);
    ULONG read = 0, needed = 0;
    EXPECT_EQ(c.status, set_on(p, OID_DOT11_DISASSOCIATE_PEER_REQUEST, b, &read, &needed));
    EXPECT_EQ(c.read, read);
    EXPECT_EQ(c.needed, needed);
    drop_port(p);
}

const DisassociateCase kDisassociateCases[] = {
    {"running, every station", true, 12, NDIS_STATUS_SUCCESS, 12, 0},
    {"idle", false, 12, kWrongState, 0, 0},
    {"running, 11 bytes: the permission gate", true, 11, NDIS_STATUS_INVALID_LENGTH, 0, 12},
};
INSTANTIATE_TEST_SUITE_P(Table, DisassociatePeerOid, ::testing::ValuesIn(kDisassociateCases));

struct AdditionalIeCase {
    const char* desc;
    USHORT declared;      // the header's size
    ULONG beacon_offset;
    ULONG beacon_length;
    size_t length;        // of the buffer
    NDIS_STATUS status;
    ULONG read;
    ULONG needed;
};

class AdditionalIeOid : public ApOidEntry, public ::testing::WithParamInterface<AdditionalIeCase> {};

TEST_P(AdditionalIeOid, HeaderBlobsAndTheBeaconElements)
{
    const AdditionalIeCase& c = GetParam();
    MP_PORT* p = start_ap_port();
    // At least 32 bytes while the fields and elements are written; the resize below makes the
    // length the case asks for.
    std::vector<uint8_t> b = header(std::max<size_t>(c.length, 32), c.declared);
    put32(b, 4, c.beacon_offset);
    put32(b, 8, c.beacon_length);
    // Id, length 3 and three bytes of content: 5 bytes, the beacon_length of the cases.
    const uint8_t ie[] = {0xDD, 3, 0x00, 0x50, 0xF2};
    // Skips the copy for the wrapping case, whose offset of 0xFFFFFFF0 lies far outside the
    // buffer.
    if (c.beacon_offset + sizeof ie <= b.size())
        std::memcpy(&b[c.beacon_offset], ie, sizeof ie);
    b.resize(c.length);
    ULONG read = 0, needed = 0;
    EXPECT_EQ(c.status, set_on(p, OID_DOT11_ADDITIONAL_IE, b, &read, &needed));
    EXPECT_EQ(c.read, read);
    EXPECT_EQ(c.needed, needed);
    uint8_t got[16] = {};
    uint32_t got_length = 0;
    // Read back after refusals too: a length of 0 proves that a rejected request left no elements
    // on the vap.
    ASSERT_EQ(0, wlan_mlme_get_appie(p->Vap, 1, got, &got_length, sizeof got));
    if (c.status == NDIS_STATUS_SUCCESS) {
        ASSERT_EQ(sizeof ie, got_length);
        EXPECT_EQ(0, std::memcmp(ie, got, sizeof ie));
    } else {
        EXPECT_EQ(0u, got_length) << "nothing set";
    }
    drop_port(p);
}

// Elements at 20 with length 5 end at 25, so 25 bytes just fit and 24 are refused with 25 needed.
// In the last row 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which a plain end check against 25
// would let through.
const AdditionalIeCase kAdditionalIeCases[] = {
    {"beacon elements after the header", 20, 20, 5, 25, NDIS_STATUS_SUCCESS, 25, 0},
    {"header size 16", 16, 20, 5, 25, kMalformed, 0, 0},
    {"elements past the buffer", 20, 20, 5, 24, kShort, 0, 25},
    {"offset and length wrapping", 20, 0xFFFFFFF0u, 0x20, 25, kMalformed, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, AdditionalIeOid, ::testing::ValuesIn(kAdditionalIeCases));

TEST_F(ApOidEntry, TheBssListMethodKeepsItsHeaderAndStartsWithTheOwnBss)
{
    MP_PORT* p = start_running_ap();
    // The 0xEE fill means that the header and lengths checked below must have been written by the
    // call.
    std::vector<uint8_t> b(400, 0xEE);
    NDIS_OID_REQUEST r = method(OID_DOT11_ENUM_BSS_LIST, b.data(), 0, (ULONG)b.size(), p->PortNumber);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, host_->oid_request(adapter_, &r));
    EXPECT_EQ(0x80, b[0]);
    EXPECT_EQ(1, b[1]);
    EXPECT_EQ(16, b[2] | b[3] << 8);
    EXPECT_EQ(64u, u32(b, 4));
    // The 64 bytes counted at offset 4 plus the 12 in front of them; the first entry therefore
    // starts at 12 and has its address 16 bytes further in.
    EXPECT_EQ(76u, r.DATA.METHOD_INFORMATION.BytesWritten);
    EXPECT_EQ(0, std::memcmp(b.data() + 12 + 16, wlan_vap_get_macaddr(p->Vap), 6));
    drop_port(p);
}

TEST_F(ApOidEntry, LinkSpeedsAndThePortStateOfAnAccessPoint)
{
    MP_PORT* p = start_running_ap();
    // Rates in kbit/s, one on each side of 1000, to reach both link speed forms: 500 stays in
    // kbit/s with the top bit set as a mark, 54000 becomes 54.
    table().node_rates = {{3, 500}, {2, 54000}};
    EXPECT_EQ(0x80000000u | 500, PortGetRxLinkSpeed(p)) << "under 1 Mbit/s in kbit/s";
    EXPECT_EQ(54u, PortGetTxLinkSpeed(p)) << "Mbit/s";
    std::vector<uint8_t> b(48, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 48;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApQueryPortState(p, b.data()));
    EXPECT_EQ(0x80, b[0]) << "the header kept";
    EXPECT_EQ(0u, u32(b, 4)) << "no station";
    ULONG64 tx = 0, rx = 0;
    std::memcpy(&tx, &b[8], 8);
    std::memcpy(&rx, &b[16], 8);
    // The port state carries both rates in kbit/s, so 54000 is not reduced to 54 and 500 comes
    // without the top bit.
    EXPECT_EQ(54000u, tx);
    EXPECT_EQ(500u, rx) << "the flag is not multiplied in";
    table().node_rates.clear();
    drop_port(p);
}

}  // namespace
}  // namespace ndis_test
