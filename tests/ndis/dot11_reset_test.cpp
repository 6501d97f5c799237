// The 802.11 reset of a port and the software radio switch: the request
// checks, the reset's work item with its confirmation, flags and address
// step, and the PHY-state work item taking the radio off and on with the PHY
// state indicated on every port.
#include <cstring>
#include <vector>

#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_registry.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace ndis_test {
namespace {

constexpr NDIS_STATUS kInvalidLength = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;
constexpr NDIS_STATUS kNoResources = (NDIS_STATUS)0xC000009A;
constexpr NDIS_STATUS kPhyStateChanged = (NDIS_STATUS)0x4003000B;
constexpr ULONG kWorkItemTag = KEL_POOL_TAG("Qwit");

std::vector<uint8_t> reset_request(ULONG type, std::vector<uint8_t> address = {0, 0, 0, 0, 0, 0}, bool mib = false)
{
    std::vector<uint8_t> b(16, 0);
    Dot11PutU32(b.data(), 0, type);
    std::memcpy(b.data() + 4, address.data(), 6);
    b[10] = mib ? 1 : 0;
    return b;
}

class Dot11Reset : public OidTest {
protected:
    // The reset through the host; the request's status, the buffer back.
    NDIS_STATUS reset(std::vector<uint8_t>& b, ULONG port_number = 0)
    {
        NDIS_OID_REQUEST r = method(OID_DOT11_RESET_REQUEST, b.data(), 12, 8, port_number);
        return host_->oid_request(adapter_, &r);
    }
    NDIS_STATUS radio(UCHAR state)
    {
        NDIS_OID_REQUEST r = set(OID_DOT11_NIC_POWER_STATE, &state, 1);
        return host_->oid_request(adapter_, &r);
    }
    // PHY-state indications per port number, in order.
    std::vector<ULONG> phy_indications()
    {
        std::vector<ULONG> ports;
        for (const auto& i : adapter_->indications())
            if (i.code == kPhyStateChanged)
                ports.push_back(i.port);
        return ports;
    }
    void keep_link(bool on)
    {
        UCHAR* g4 = MpGetRegistryGroup(a_, 4);
        g4[MP_G4_KEEP_LINK_WAKE] = g4[MP_G4_KEEP_LINK_PME] = on ? 1 : 0;
        a_->KeepLinkWord = on ? 1 : 0;
        StaOf(port_)->Conn.ConnState = on ? STA_CONN_STATE_CONNECTED : 0;
        StaOf(port_)->Conn.AssocState = on ? STA_ASSOC_STATE_ASSOCIATED : 0;
    }
};

/* ---- the request checks ------------------------------------------------------------------------- */

struct CheckCase {
    const char* desc;
    MP_PORT_TYPE port_type;
    ULONG input, output;
    ULONG type;
    NDIS_STATUS status;
    ULONG needed;
};

class ResetChecks : public Dot11Reset, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ResetChecks, RefusedBeforeAnyWorkOrQueued)
{
    const CheckCase& c = GetParam();
    MP_PORT* p = port_;
    if (c.port_type != MP_PORT_TYPE_STA) {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(c.port_type, &p));
    }
    std::vector<uint8_t> b = reset_request(c.type);
    ULONG written = 9, read = 9, needed = 9;
    EXPECT_EQ(c.status, MpMethodOidDispatch(p, OID_DOT11_RESET_REQUEST, b.data(), c.input, c.output, 0, &written,
                                            &read, &needed));
    EXPECT_EQ(c.needed, needed);
    plat::pump();
    EXPECT_EQ(c.status == NDIS_STATUS_PENDING ? 1u : 0u, dev().count("reset_start"));
    EXPECT_FALSE(a_->Flags & MP_ADAPTER_DOT11_RESET);
    if (p != port_)
        drop_port(p);
}

const CheckCase kCheckCases[] = {
    {"output 7 and input 4: the output first", MP_PORT_TYPE_STA, 4, 7, 1, kInvalidLength, 8},
    {"input 11", MP_PORT_TYPE_STA, 11, 8, 1, kInvalidLength, 12},
    {"type 0", MP_PORT_TYPE_STA, 12, 8, 0, kInvalidData, 0},
    {"type 4", MP_PORT_TYPE_STA, 12, 8, 4, kInvalidData, 0},
    {"PHY reset of a group owner", MP_PORT_TYPE_WFD_GO, 12, 8, 1, kInvalidData, 0},
    {"PHY reset of an access point", MP_PORT_TYPE_AP, 12, 8, 1, kInvalidData, 0},
    {"MAC reset of a group owner", MP_PORT_TYPE_WFD_GO, 12, 8, 2, NDIS_STATUS_PENDING, 0},
    {"PHY reset of a station", MP_PORT_TYPE_STA, 12, 8, 1, NDIS_STATUS_PENDING, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, ResetChecks, ::testing::ValuesIn(kCheckCases));

/* ---- the reset's work item ------------------------------------------------------------------------ */

struct OutcomeCase {
    const char* desc;
    NTSTATUS reset_end;
    bool flags_cleared;
};

class ResetOutcome : public Dot11Reset, public ::testing::WithParamInterface<OutcomeCase> {};

// The request completes with 0 whatever the hardware reset gave; the result
// travels in the confirmation, and only a good one clears the failure flags.
TEST_P(ResetOutcome, CompletesWithZeroAndTheResultInTheConfirmation)
{
    const OutcomeCase& c = GetParam();
    table().reset_end_answer = c.reset_end;
    MpAtomicModifyFlags(a_, MP_ADAPTER_DEVICE_FAILED | MP_ADAPTER_HARDWARE_FAILURE, 0);
    port_->PortState = MP_PORT_STATE_OP;
    wlan_vap_param_set(port_->Vap, 18, 1);
    const LONG pauses = a_->PauseCount;
    std::vector<uint8_t> b = reset_request(3);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, reset(b));
    EXPECT_EQ(1u, adapter_->oid_completions()) << "completed by the work item";
    EXPECT_EQ(4u, Dot11U32(b.data(), 0));
    EXPECT_EQ((ULONG)c.reset_end, Dot11U32(b.data(), 4));
    const LONG failed = MP_ADAPTER_DEVICE_FAILED | MP_ADAPTER_HARDWARE_FAILURE;
    EXPECT_EQ(c.flags_cleared ? 0 : failed, a_->Flags & failed);
    EXPECT_FALSE(a_->Flags & MP_ADAPTER_DOT11_RESET);
    EXPECT_EQ(MP_PORT_STATE_INIT, port_->PortState);
    EXPECT_EQ(0u, wlan_vap_param_get(port_->Vap, 18)) << "safe mode off";
    EXPECT_EQ(pauses, a_->PauseCount) << "the data path as it was";
    EXPECT_EQ(1u, dev().count("reset_start"));
    MpAtomicModifyFlags(a_, 0, failed);
}

const OutcomeCase kOutcomeCases[] = {
    {"success", STATUS_SUCCESS, true},
    {"soft errors count as success", (NTSTATUS)0x80010003, true},
    {"failure", STATUS_UNSUCCESSFUL, false},
};
INSTANTIATE_TEST_SUITE_P(Table, ResetOutcome, ::testing::ValuesIn(kOutcomeCases));

// A locally administered new address goes into the hardware reset of a MAC
// reset; a globally administered one keeps the radio's address there, and
// the port takes either afterwards.
TEST_F(Dot11Reset, TheNewAddressReachesTheHardwareOnlyWhenLocallyAdministered)
{
    UCHAR radio[6];
    ieee80211_radio* ic = &a_->Hw->Radio.radio;
    std::memcpy(radio, ic->ic_myaddr, 6);
    std::vector<uint8_t> global = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<uint8_t> b = reset_request(3, global);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, reset(b));
    EXPECT_EQ(0, std::memcmp(ic->ic_myaddr, radio, 6)) << "the radio keeps its address";
    EXPECT_EQ(0, std::memcmp(port_->MacAddress, global.data(), 6)) << "the port takes it";

    std::vector<uint8_t> local = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
    b = reset_request(3, local);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, reset(b));
    EXPECT_EQ(0, std::memcmp(ic->ic_myaddr, local.data(), 6)) << "the radio takes it";
    EXPECT_EQ(0, std::memcmp(port_->MacAddress, local.data(), 6));

    // A PHY reset changes no address; a default-MIB MAC reset re-reads the vap's.
    std::vector<uint8_t> other = {0x02, 0x99, 0x22, 0x33, 0x44, 0x66};
    b = reset_request(1, other);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, reset(b));
    EXPECT_EQ(0, std::memcmp(port_->MacAddress, local.data(), 6));
    std::memset(port_->MacAddress, 0, 6);
    b = reset_request(2, {0, 0, 0, 0, 0, 0}, true);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, reset(b));
    EXPECT_EQ(0, std::memcmp(port_->MacAddress, wlan_vap_get_macaddr(port_->Vap), 6));
}

// A connected station kept for a wake-up is not reset; the confirmation it
// reports is written.
TEST_F(Dot11Reset, AKeptLinkAnswersAtOnceWithTheConfirmationWritten)
{
    keep_link(true);
    std::vector<uint8_t> b = reset_request(3);
    Dot11PutU32(b.data(), 4, 0xAAAAAAAA);
    NDIS_OID_REQUEST r = method(OID_DOT11_RESET_REQUEST, b.data(), 12, 8);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, host_->oid_request(adapter_, &r));
    EXPECT_EQ(0u, adapter_->oid_completions()) << "answered in the call";
    EXPECT_EQ(8u, r.DATA.METHOD_INFORMATION.BytesWritten);
    EXPECT_EQ(4u, Dot11U32(b.data(), 0));
    EXPECT_EQ(0u, Dot11U32(b.data(), 4));
    plat::pump();
    EXPECT_EQ(0u, dev().count("reset_start"));
    keep_link(false);
}

/* ---- the software radio switch ------------------------------------------------------------------------ */

// Off: the ports reset for the radio, the radio disabled, the request
// completed and the PHY state indicated on every port; on again: enabled.
TEST_F(Dot11Reset, TheRadioGoesOffAndOnOnTheWorkItemWithThePhyStateOnEveryPort)
{
    // A second port as the OS makes one: a virtual MAC.
    std::vector<uint8_t> info(16, 0);
    info[0] = 0x80, info[1] = 1, info[2] = 8;
    NDIS_OID_REQUEST create = method(OID_DOT11_CREATE_MAC, info.data(), 8, 16);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, host_->oid_request(adapter_, &create));
    ASSERT_EQ(2u, a_->NumberOfPorts);
    adapter_->clear_indications();
    const unsigned completions = adapter_->oid_completions();
    const LONG pauses = a_->PauseCount;

    EXPECT_EQ(NDIS_STATUS_SUCCESS, radio(0));
    EXPECT_EQ(completions + 1, adapter_->oid_completions());
    EXPECT_TRUE(a_->Flags & MP_ADAPTER_RADIO_OFF);
    EXPECT_EQ(1u, dev().count("radio_disable"));
    EXPECT_EQ(0u, table().sw_phystate);
    EXPECT_EQ(0u, a_->CurrentSwPhyState);
    EXPECT_EQ(nullptr, a_->PendingPhyStateRequest);
    EXPECT_EQ((std::vector<ULONG>{0, 1}), phy_indications());
    EXPECT_EQ(pauses, a_->PauseCount);
    EXPECT_EQ(0u, adapter_->parameter(u"radioEnable")->integer) << "kept for the next load";

    adapter_->clear_indications();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, radio(1));
    EXPECT_FALSE(a_->Flags & MP_ADAPTER_RADIO_OFF);
    EXPECT_EQ(1u, dev().count("radio_enable"));
    EXPECT_EQ(1u, table().sw_phystate);
    EXPECT_EQ((std::vector<ULONG>{0, 1}), phy_indications());

    std::vector<uint8_t> gone(16, 0);
    Dot11PutU32(gone.data(), 4, 1);
    NDIS_OID_REQUEST remove = set(OID_DOT11_DELETE_MAC, gone.data(), 16);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, host_->oid_request(adapter_, &remove));
}

// The state already in force: success and nothing written; with the
// hardware switch off the software state is set at once.
TEST_F(Dot11Reset, TheStateInForceOrAnOffHardwareSwitchAnswerAtOnce)
{
    const unsigned writes = adapter_->parameter_writes();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, radio(1));
    EXPECT_EQ(writes, adapter_->parameter_writes()) << "no registry write";
    EXPECT_TRUE(phy_indications().empty());

    table().hw_phystate = 0;
    adapter_->clear_indications();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, radio(0));
    EXPECT_EQ(0u, adapter_->oid_completions()) << "answered in the call";
    EXPECT_EQ(0u, table().sw_phystate);
    EXPECT_EQ(0u, dev().count("radio_disable"));
    EXPECT_EQ(std::vector<ULONG>{0}, phy_indications());
}

// Without a work item nothing would complete a pended request: it fails at
// once and nothing stays marked.
TEST_F(Dot11Reset, WithoutAWorkItemTheSwitchFailsAndNothingStaysPending)
{
    plat::fail_allocations_with_tag(kWorkItemTag, true);
    EXPECT_EQ(kNoResources, radio(0));
    plat::fail_allocations_with_tag(kWorkItemTag, false);
    EXPECT_EQ(0u, a_->PhyStateRequestPending);
    EXPECT_EQ(nullptr, a_->PendingPhyStateRequest);
    EXPECT_EQ(nullptr, port_->CurrentOidRequest);
    EXPECT_EQ(1u, table().sw_phystate);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, radio(0)) << "a later request works";
    EXPECT_EQ(0u, table().sw_phystate);
}

// A radio already off (the flag set) is not taken down again: the work item
// only sets the software state, completes and indicates.
TEST_F(Dot11Reset, ARadioAlreadyOffOnlyTakesTheSoftwareState)
{
    MpAtomicModifyFlags(a_, MP_ADAPTER_RADIO_OFF, 0);
    adapter_->clear_indications();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, radio(0));
    EXPECT_EQ(1u, adapter_->oid_completions());
    EXPECT_EQ(0u, dev().count("radio_disable"));
    EXPECT_EQ(0u, table().sw_phystate);
    EXPECT_EQ(std::vector<ULONG>{0}, phy_indications());
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RADIO_OFF);
}

}  // namespace
}  // namespace ndis_test
