// Status indications (the port indication and its role offers, the link
// state, the vendor payloads with their buffers) and the station port: its
// creation unwinding, its indication routine, MIC failures, BSS type and
// operation mode.
#include "include/kel_vendor.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_vsta.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/ndis/ccx_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {
namespace {


// Copies the bytes out with memcpy, so the offset need not be aligned. There is no bounds check:
// off + 4 must lie within the buffer, so callers check the record's size first or know it.
ULONG u32_at(const std::vector<uint8_t>& b, size_t off)
{
    ULONG v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

/* ---- vendor payloads -------------------------------------------------------------------------- */

struct PayloadCase {
    const char* desc;
    bool rrm;
    // Must be at least 1, because the test looks for the 0x5C fill in the last data byte.
    ULONG length;
    uint64_t allocations;   // made by the indication
};

class VendorPayload : public OidTest, public ::testing::WithParamInterface<PayloadCase> {};

// The expected record is a 16-byte head, the data and four zero bytes, hence length + 20. The head
// holds a length word at 0, the OUI at 4, a kind byte at 7, an id at 8 and the data length at 12.
TEST_P(VendorPayload, SmallPayloadsUseNoAllocationAndTheTailIsZero)
{
    const PayloadCase& c = GetParam();
    std::vector<UCHAR> data(c.length, 0x5C);
    // Dirties the adapter's buffer first. Without this, a tail the indication forgot to clear
    // could read as zero by luck and the last check would prove nothing.
    std::memset(a_->IndicationBuffer, 0xEE, MP_INDICATION_BUFFER_SIZE);
    adapter_->clear_indications();
    // Sampled after the test's own data is built, so the difference covers the indication call
    // alone.
    const uint64_t before = plat::allocation_count();
    if (c.rrm)
        MpIndicateRrmReport(port_, 0x77, (PVOID)0x99, data.data(), c.length);
    else
        MpIndicatePrivateStatus(a_->Hw->BusInfo, data.data(), c.length);
    EXPECT_EQ(c.allocations, plat::allocation_count() - before);

    // ASSERT rather than EXPECT, because the next line indexes the first record.
    ASSERT_EQ(1u, adapter_->indications().size());
    const host::StatusRecord& r = adapter_->indications()[0];
    EXPECT_EQ((NDIS_STATUS)0x40010012, r.code);
    EXPECT_EQ(c.length + 20, r.size);
    EXPECT_EQ(c.rrm ? (PVOID)0x99 : nullptr, r.request_id);
    // The first word counts the bytes that follow the first eight. For 4076 data bytes the record
    // is 4096 bytes and the word is 4088.
    EXPECT_EQ(c.length + 12, u32_at(r.buffer, 0));
    EXPECT_EQ(0, std::memcmp(KEL_OUI, r.buffer.data() + 4, 3));
    EXPECT_EQ(c.rrm ? 5 : 1, r.buffer[7]);
    // A report carries the id its caller passed, here 0x77, while a private status has a fixed id
    // of its own.
    EXPECT_EQ(c.rrm ? 0x77u : 0x10000002u, u32_at(r.buffer, 8));
    EXPECT_EQ(c.length, u32_at(r.buffer, 12));
    EXPECT_EQ(0x5C, r.buffer[16 + c.length - 1]);
    EXPECT_EQ(0u, u32_at(r.buffer, 16 + c.length)) << "nothing stale behind the data";
}

// Two pairs, one on each side of a size limit. With the 20 bytes of framing, 4076 gives a
// 4096-byte record and 1004 a 1024-byte one; one more data byte forces an allocation.
const PayloadCase kPayloadCases[] = {
    {"private status in the adapter buffer", false, 4076, 0},
    {"private status allocated", false, 4077, 1},
    {"report on the stack", true, 1004, 0},
    {"report allocated", true, 1005, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, VendorPayload, ::testing::ValuesIn(kPayloadCases));

TEST_F(OidTest, ThePrivateStatusAllocationIsTaggedAndAFailureDropsIt)
{
    // 5000 bytes is above the 4076 that fit the adapter's buffer, so this indication has to
    // allocate.
    std::vector<UCHAR> data(5000);
    adapter_->clear_indications();
    // Failing this one tag is enough to lose the indication, which shows that the allocation
    // carries it.
    plat::fail_allocations_with_tag(KEL_POOL_TAG("KelM"), true);
    MpIndicatePrivateStatus(a_->Hw->BusInfo, data.data(), 5000);
    plat::clear_failure_injection();
    EXPECT_TRUE(adapter_->indications().empty());
    // An indication without data is the smallest record: 16 bytes of head plus the four-byte tail
    // gives 20, and the length word is 20 - 8 = 12. Nothing was recorded before it, so the single
    // record is this one.
    MpIndicateVendorScanComplete(a_);
    ASSERT_EQ(1u, adapter_->indications().size());
    const auto& r = adapter_->indications()[0];
    EXPECT_EQ(20u, r.size);
    EXPECT_EQ(12u, u32_at(r.buffer, 0));
    EXPECT_EQ(0x10000003u, u32_at(r.buffer, 8));
    EXPECT_EQ(0u, u32_at(r.buffer, 12));
}

TEST_F(OidTest, TheLinkStateIsIndicatedAsAConnectedFullDuplexRecord)
{
    adapter_->clear_indications();
    port_->PortNumber = 0;
    // The two speeds differ, so the check at offset 16 shows that the first argument became the
    // transmit speed.
    MpIndicateLinkState(port_, 54000000, 130000000);
    ASSERT_EQ(1u, adapter_->indications().size());
    const auto& r = adapter_->indications()[0];
    EXPECT_EQ((NDIS_STATUS)0x40010017, r.code);
    EXPECT_EQ(40u, r.size);
    ASSERT_EQ(40u, r.buffer.size());
    EXPECT_EQ(0x80, r.buffer[0]);
    EXPECT_EQ(1, r.buffer[1]);
    EXPECT_EQ(40, r.buffer[2]);
    // In NDIS's numbering 1 is the connected media state and 2 is full duplex. The 64-bit speeds
    // need 8-byte alignment, so they start at 16 and not at 12.
    EXPECT_EQ(1u, u32_at(r.buffer, 4));
    EXPECT_EQ(2u, u32_at(r.buffer, 8));
    ULONG64 xmit = 0;
    std::memcpy(&xmit, r.buffer.data() + 16, 8);
    EXPECT_EQ(54000000u, xmit);
}

TEST_F(OidTest, AnIndicationARoleTakesNeverReachesTheHost)
{
    // The virtual station takes the port's indications; the AP role only
    // copies them to its companion.
    a_->FeatureF5 = 1;
    // Set before the port is created, since the creation is expected to give the new port its
    // SoftApRole, as asserted below.
    InterlockedExchange(&a_->SoftApRequest, 1);
    MP_PORT* ap = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AP, &ap));
    ASSERT_EQ(1u, ap->SoftApRole);
    // A number unlike the default port's, so the port recorded with the indication can be told
    // apart.
    ap->PortNumber = 2;
    ULONG word = 1;
    adapter_->clear_indications();
    // With both roles in force the status is wrapped twice as a vendor payload, 0x40010012, and
    // its own code 0x40010017 does not appear.
    ap->VirtualStation = 1;
    MpIndicateStatus(ap, 0x40010017, nullptr, &word, 4);
    std::vector<NDIS_STATUS> codes;
    for (const auto& r : adapter_->indications())
        codes.push_back(r.code);
    EXPECT_EQ((std::vector<NDIS_STATUS>{0x40010012, 0x40010012}), codes) << "two copies, the link state itself never";
    adapter_->clear_indications();
    // With the AP role alone, the status itself still goes out as the second record, after the
    // companion's copy, and under the port's own number.
    ap->VirtualStation = 0;
    MpIndicateStatus(ap, 0x40010017, nullptr, &word, 4);
    ASSERT_EQ(2u, adapter_->indications().size());
    EXPECT_EQ(0x40010017, adapter_->indications()[1].code);
    EXPECT_EQ(2u, adapter_->indications()[1].port);
    drop_port(ap);
    a_->FeatureF5 = 0;
}

/* ---- the station port ------------------------------------------------------------------------------- */

struct CreateCase {
    const char* desc;
    ULONG tag;              // the pool tag whose first allocation fails
    NDIS_STATUS status;
    bool virtual_station;
};

class StationCreation : public OidTest, public ::testing::WithParamInterface<CreateCase> {};

// Fails the first allocation with the case's tag and expects the creation to return the case's
// status, a null port and no memory left behind.
TEST_P(StationCreation, EachStepFailingUnwindsToNothing)
{
    const CreateCase& c = GetParam();
    // The feature switch makes the creation go through the virtual station step, without which the
    // tagged allocation would not be reached.
    a_->FeatureF5 = c.virtual_station ? 1 : 0;
    const size_t before = plat::outstanding_allocations();
    // A non-null start value, so the null check below proves that a failed creation overwrites the
    // caller's pointer.
    MP_PORT* p = (MP_PORT*)0x1;
    plat::fail_nth_allocation_with_tag(c.tag, 1);
    EXPECT_EQ(c.status, new_port(MP_PORT_TYPE_STA, &p));
    plat::clear_failure_injection();
    EXPECT_EQ(nullptr, p);
    // Gives deferred work time to run before the outstanding allocations are compared, so a late
    // free is not taken for a leak.
    plat::run_for_ms(10);
    EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
    a_->FeatureF5 = 0;
}

const CreateCase kCreateCases[] = {
    {"virtual station", KEL_POOL_TAG("P2pV"), (NDIS_STATUS)0xC000009A, true},
};
INSTANTIATE_TEST_SUITE_P(Table, StationCreation, ::testing::ValuesIn(kCreateCases));

// Fails the n-th allocation with the station's tag, for n = 1, 2 and so on. Once n is larger than
// the number of such allocations nothing fails, the creation succeeds and the loop ends. With
// three allocations, n = 1 to 3 would fail and n = 4 succeed.
TEST_F(OidTest, EveryStationBlockThatCannotBeAllocatedFailsTheCreationAndUnwinds)
{
    // The port object, the CCX state object and the station's other blocks
    // share the station's tag: each fails in turn until the creation succeeds.
    int failed = 0;
    // The upper bound keeps the loop finite should the creation keep failing.
    for (uint64_t n = 1; n < 32; n++) {
        // Taken afresh in every round, so a leak is reported for the allocation that caused it.
        const size_t before = plat::outstanding_allocations();
        plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("RtlS"), n);
        MP_PORT* p = nullptr;
        const NDIS_STATUS s = new_port(MP_PORT_TYPE_STA, &p);
        // Cleared before the result is looked at. In the successful round the injected failure was
        // never used up and would otherwise stay armed while the port is dropped.
        plat::clear_failure_injection();
        if (s == NDIS_STATUS_SUCCESS) {
            EXPECT_NE(nullptr, StaOf(p)->CcxState);
            drop_port(p);
            break;
        }
        failed++;
        EXPECT_EQ(NDIS_STATUS_RESOURCES, s) << "allocation " << n;
        EXPECT_EQ(nullptr, p);
        plat::run_for_ms(10);
        EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
    }
    EXPECT_GE(failed, 2) << "the port object and the CCX state object at least";
}

// Does nothing when called; it is there to occupy handler slots. The argument registered with it
// tells one registration from another.
void nop_scan_handler(wlan_if_t, ieee80211_scan_event*, void*) {}

TEST_F(OidTest, AFullScanHandlerTableFailsTheCreationAndUnwinds)
{
    // Fill the scanner's handler slots through the default port's vap.
    int filled = 0;
    // The argument runs from 1 upwards, so every registration is distinct. The attempt that is
    // refused is not counted, so filled is the number of slots held and the cleanup below removes
    // arguments 1 to filled.
    while (wlan_scan_register_event_handler(port_->Vap, nop_scan_handler, (void*)(uintptr_t)(filled + 1)) == 0)
        filled++;
    ASSERT_GT(filled, 0);
    // Measured after the slots are filled, so whatever the registrations hold is part of the
    // baseline.
    const size_t before = plat::outstanding_allocations();
    MP_PORT* p = nullptr;
    // A general failure and not the resources status, since here a table is full and no allocation
    // was made to fail.
    EXPECT_EQ(NDIS_STATUS_FAILURE, new_port(MP_PORT_TYPE_STA, &p));
    EXPECT_EQ(nullptr, p);
    plat::run_for_ms(10);
    EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
    for (int i = 0; i < filled; i++)
        wlan_scan_unregister_event_handler(port_->Vap, nop_scan_handler, (void*)(uintptr_t)(i + 1));
}

TEST_F(OidTest, AVapThatCannotBeCreatedFailsWithNoResources)
{
    const size_t before = plat::outstanding_allocations();
    // Fails every allocation with this tag, unlike the cases above that fail a single one, so the
    // creation cannot get past it.
    plat::fail_allocations_with_tag(KEL_POOL_TAG("KelH"), true);
    MP_PORT* p = nullptr;
    EXPECT_EQ(NDIS_STATUS_RESOURCES, new_port(MP_PORT_TYPE_STA, &p));
    plat::clear_failure_injection();
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
}

// The station's association-start record: NDIS's 56 bytes and IHV data.
struct AssociationStart {
    // The header's 4 bytes and the body's 52 make the 56 that NDIS knows; with the 40 bytes behind
    // them the whole is 96.
    NDIS_OBJECT_HEADER Header;
    UCHAR Body[52];
    UCHAR Ihv[40];
};

TEST_F(OidTest, AnAssociationStartIsIndicatedAt56AndTheCallersSizeRestored)
{
    AssociationStart start{};
    // The header claims all 96 bytes. The indication has to lower this to 56 for NDIS and put it
    // back afterwards, because the structure belongs to the caller.
    start.Header = {0x80, 1, (USHORT)sizeof start};
    port_->PortNumber = 0;
    StaCcxSetEnabled(port_, 1);
    adapter_->clear_indications();
    StaIndicateStatus(port_, 0x40030002, (PVOID)0x5, &start, sizeof start);
    // Switched off before the first ASSERT, which would leave the test early and skip it.
    StaCcxSetEnabled(port_, 0);
    ASSERT_EQ(2u, adapter_->indications().size()) << "the indication and its CCX mirror";
    const auto& r = adapter_->indications()[0];
    EXPECT_EQ(56u, r.size);
    // The size is a 16-bit field stored low byte first, hence the two bytes put together.
    EXPECT_EQ(56, r.buffer[2] | r.buffer[3] << 8) << "the record's own header said 56 then";
    EXPECT_EQ(sizeof start, start.Header.Size) << "restored";
    const auto mirrored = ccx_reports(adapter_->indications());
    ASSERT_EQ(1u, mirrored.size());
    EXPECT_EQ(0x40030002u, mirrored[0].type);
    EXPECT_EQ(sizeof start, mirrored[0].data.size()) << "the mirrors see the caller's size";
}

TEST_F(OidTest, WithAVirtualStationNothingReachesNdisButTheRelayAndTheMirrors)
{
    a_->FeatureF5 = 1;
    // The companion has to exist before the flag sends indications to it; the end of the test goes
    // the other way, clearing the flag before freeing it.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, P2pVstaAllocate(port_));
    port_->VirtualStation = 1;
    StaCcxSetEnabled(port_, 1);
    ULONG word = 0;
    adapter_->clear_indications();
    StaIndicateStatus(port_, 0x40030009, nullptr, &word, 4);
    StaCcxSetEnabled(port_, 0);
    const auto mirrored = ccx_reports(adapter_->indications());
    ASSERT_EQ(2u, adapter_->indications().size()) << "the companion's relay and the CCX mirror";
    const auto& relay = adapter_->indications()[0].buffer;
    // 24 is the 20 bytes of vendor framing plus the 4-byte word, and the id at offset 8 is the
    // relayed status code.
    ASSERT_EQ(24u, relay.size());
    // The cast on the top byte keeps the shift by 24 out of int's sign bit.
    EXPECT_EQ(0x40030009u, relay[8] | relay[9] << 8 | relay[10] << 16 | (ULONG)relay[11] << 24);
    ASSERT_EQ(1u, mirrored.size());
    EXPECT_EQ(0x40030009u, mirrored[0].type);
    port_->VirtualStation = 0;
    P2pVstaFree(port_);
    a_->FeatureF5 = 0;
}

// One key index and what the record must say of it: whether it was a default key, and the index
// reported.
struct MicCase {
    ULONG key;
    UCHAR default_key;
    ULONG index;
};

class MicFailure : public OidTest, public ::testing::WithParamInterface<MicCase> {};

TEST_P(MicFailure, IsIndicatedWithThePeerAndTheKeyKind)
{
    const MicCase& c = GetParam();
    UCHAR header[24] = {};
    const UCHAR peer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Offset 10 in an 802.11 header is the second address, the transmitter: two bytes of frame
    // control, two of duration and the six of the first address come before it.
    std::memcpy(header + 10, peer, 6);
    adapter_->clear_indications();
    StaOnMicFailure(port_, header, c.key);
    ASSERT_EQ(1u, adapter_->indications().size());
    const auto& r = adapter_->indications()[0];
    EXPECT_EQ((NDIS_STATUS)0x40030009, r.code);
    ASSERT_EQ(20u, r.size);
    EXPECT_EQ(0x80, r.buffer[0]);
    EXPECT_EQ(1, r.buffer[1]);
    EXPECT_EQ(20, r.buffer[2]);
    // The flag is one byte at 4, the index follows at the next aligned offset 8 and the peer at
    // 12. Key 2 gives flag 1 and index 2; key 9 gives flag 0 and index 0.
    EXPECT_EQ(c.default_key, r.buffer[4]);
    EXPECT_EQ(c.index, u32_at(r.buffer, 8));
    EXPECT_EQ(0, std::memcmp(peer, r.buffer.data() + 12, 6));
}

// Indices 0 to 3 are the 802.11 default keys. 4 is the first beyond them and is reported as a
// non-default key with index 0, as is 9.
const MicCase kMicCases[] = {{4, 0, 0}, {9, 0, 0}, {2, 1, 2}, {0, 1, 0}};
INSTANTIATE_TEST_SUITE_P(Table, MicFailure, ::testing::ValuesIn(kMicCases));

TEST_F(OidTest, BssTypeTwoAndBackRecreatesTheVapTwiceWithTheSsid)
{
    STA_PORT* sta = StaOf(port_);
    // Set in the port's configuration and not on the vap, because the vap is replaced and the new
    // one must take the SSID from there.
    sta->Config.DesiredSsidLength = 4;
    std::memcpy(sta->Config.DesiredSsid, "kel1", 4);
    ieee80211_vap* first = port_->Vap;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaApplyBssType(port_, STA_BSS_TYPE_INDEPENDENT));
    EXPECT_EQ((uint32_t)STA_VAP_MODE_IBSS, wlan_vap_get_opmode(port_->Vap));
    EXPECT_NE(first, port_->Vap);
    // The change back builds another vap. The checks that follow look at this last one: its SSID,
    // its link back to the port and its parameters.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaApplyBssType(port_, STA_BSS_TYPE_INFRASTRUCTURE));
    EXPECT_EQ((uint32_t)STA_VAP_MODE_STA, wlan_vap_get_opmode(port_->Vap));
    ASSERT_EQ(1u, port_->Vap->iv_des_nssid) << "each new vap gets the SSID";
    EXPECT_EQ(std::string("kel1"), std::string((const char*)port_->Vap->iv_des_ssid[0].ssid, 4));
    EXPECT_EQ(port_, ieee80211_vap_os_port(port_->Vap));
    for (uint32_t id : {22u, 23u})
        EXPECT_EQ(1u, wlan_vap_param_get(port_->Vap, id)) << "each new vap gets parameter " << id;
    // The same type again leaves the vap.
    ieee80211_vap* now = port_->Vap;
    // On a vap already in station mode, STA_BSS_TYPE_ANY asks for no other mode, so the pointer
    // must stay the same.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaApplyBssType(port_, STA_BSS_TYPE_ANY));
    EXPECT_EQ(now, port_->Vap);
}

TEST_F(OidTest, ABssTypeChangeOnAnotherPortLeavesTheScanTableReservation)
{
    ieee80211_radio* ic = (ieee80211_radio*)port_->DeviceHandle;
    // Turns the reservation option on, as a 32-bit 1 stored low byte first. Without it neither
    // port number would show a reservation.
    std::memcpy(MpGetRegistryGroup(a_, 2) + MP_G2_RESERVE_SCAN_TABLE, "\x01\0\0\0", 4);
    // What the radio's reservation value is when the old vap goes.
    std::vector<uint32_t> at_delete;
    // Samples the radio's value at the moment the old vap is stopped, since it may differ again by
    // the time the call returns. The lambda refers to locals of this test, so it must be removed
    // before they go out of scope.
    kel_fake::umac_services().on_stop_bss = [&](wlan_if_t, uint32_t) { at_delete.push_back(ic->ic_keep_scan_table); };
    ic->ic_keep_scan_table = 0;
    // The same change is made under port number 4 and then under 0. The samples 0 and 1 show that
    // the reservation is made for port number 0 and not for the other.
    port_->PortNumber = 4;
    StaApplyBssType(port_, STA_BSS_TYPE_INDEPENDENT);
    port_->PortNumber = 0;
    StaApplyBssType(port_, STA_BSS_TYPE_INFRASTRUCTURE);
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), at_delete);
    kel_fake::umac_services().on_stop_bss = nullptr;
    ic->ic_keep_scan_table = 0;
}

TEST_F(OidTest, AnOperationModeOtherThanStationOrMonitorIsNotAccepted)
{
    ieee80211_vap* vap = port_->Vap;
    // The first field is reserved; the mode is the second, 16 here.
    DOT11_CURRENT_OPERATION_MODE mode{0, 16};
    EXPECT_EQ((NDIS_STATUS)0x00010003, StaSetOperationMode(port_, &mode));
    EXPECT_EQ(vap, port_->Vap);
    // The refusal comes before any side effect: neither are the scans stopped nor is the vap
    // replaced.
    EXPECT_EQ(0u, mp().count("StaStopScans"));
    // 4 is the extensible station mode of Native Wi-Fi.
    mode.uCurrentOpMode = 4;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaSetOperationMode(port_, &mode));
    EXPECT_EQ(vap, port_->Vap) << "already a station vap";
}

TEST_F(OidTest, ResetStartTellsTheAccessPointUnlessTheRadioWasSwitchedOffByRequest)
{
    const uint8_t ap[6] = {0x0A, 0x4B, 0x45, 0, 0, 0x77};
    std::vector<size_t> deauths;
    // Runs the same reset with the radio on and then switched off by request; the expected
    // deauthentication counts are 1 and 0 in that order.
    for (ULONG off_by_request : {0u, 1u}) {
        kel_fake::FakeScanEntry entry = kel_fake::make_scan_entry(ap, nullptr, {'k'});
        ieee80211_scan_entry* se = entry.get();
        // The count before the connection takes its reference. The reset must give back exactly
        // that one, so the count ends here again.
        const uint8_t refs = ieee80211_scan_entry_reference_count(se);
        // An association that completed.
        wlan_scan_entry_reference_inc(se, __func__, __LINE__);
        STA_PORT* sta = StaOf(port_);
        // The connection is put together by hand, and CurrentBss owns the reference taken above.
        sta->Conn.CurrentBss = se;
        sta->Conn.ConnState = STA_CONN_STATE_CONNECTED;
        sta->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
        kel_fake::umac_services().deauths.clear();
        port_->RadioOffByRequest = off_by_request;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, PortResetStart(port_, 0));
        EXPECT_EQ(NDIS_STATUS_SUCCESS, PortResetEnd(port_, 0));
        // Cleared so that the second pass's setting does not outlive the test's use of the port.
        port_->RadioOffByRequest = 0;
        deauths.push_back(kel_fake::umac_services().deauths.size());
        EXPECT_EQ(nullptr, sta->Conn.CurrentBss);
        EXPECT_EQ(refs, ieee80211_scan_entry_reference_count(se));
    }
    EXPECT_EQ((std::vector<size_t>{1, 0}), deauths);
}

}  // namespace
}  // namespace ndis_test
