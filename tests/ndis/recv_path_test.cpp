// The receive path and its buffers: the filter, context low water, closed
// receive, metadata, ageing, shared blocks and the set-up retries.
#include <gtest/gtest.h>

#include "ndis/kel_hw.h"
#include "ndis/mp_oids.h"
#include "platform/sim_control.h"
#include "tests/ndis/data_path_fixture.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {
namespace {

// Frames enter through the table's on_rx_tasklet hook, which runs inside the receive pass that
// pass() starts. PortRxIndicate takes them there, and the same pass hands them to the host, whose
// record the tests read through path().indications(). Settings such as the buffer count have to be
// in place before up(), because the engine uses them while it initialises.
class RecvPath : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        table().rx_buffer_size = 2048;
    }
    // The receive buffer count the engine starts with.
    void receive_buffers(ULONG n)
    {
        // The count is written at the moment the engine calls StaAdhocInitialize, when the adapter
        // context already exists. The hook must therefore be installed before up(); installed
        // later, it would miss the call.
        mp().on_call = [n, this](const std::string& name) {
            if (name == "StaAdhocInitialize")
                static_cast<MP_ADAPTER*>(adapter_->context())->Recv.BufferCount = n;
        };
    }
    const uint8_t* own_address() { return wlan_vap_get_macaddr(port0()->Vap); }
    std::vector<uint8_t> to_me(uint8_t type = 0x08, uint8_t subtype = 0)
    {
        // The frame control byte and address 1, which sits at offset 4 in an 802.11 header, are
        // overwritten, so the frame is addressed to this port's own MAC address. The remaining
        // bytes stay as data_frame built them.
        std::vector<uint8_t> f = data_frame(0x02, 0x0800, {0x45, 0, 0, 0});
        f[0] = (uint8_t)(type | subtype);
        std::memcpy(&f[4], own_address(), 6);
        return f;
    }
    // Delivers the frames through the port's receive entry from the device
    // layer's receive processing, in one receive pass.
    void receive(const std::vector<std::vector<uint8_t>>& frames, ieee80211_rx_status rs = {})
    {
        // The lambda captures frames and rs by reference, so it may run only while this call is
        // active. Each delivery builds a new buffer with rx_frame, and all frames share one status
        // record.
        table().on_rx_tasklet = [&] {
            for (const auto& f : frames)
                PortRxIndicate(port0(), rx_frame(f), &rs);
        };
        pass();
        // Clearing the hook stops a later pass from delivering the same frames again through
        // references that are no longer valid.
        table().on_rx_tasklet = nullptr;
    }
    void pass()
    {
        KIRQL old;
        // The receive handler is run at DISPATCH_LEVEL, the level a DPC has, which is why
        // indications are expected to carry NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        MpHandleReceive(a_);
        KeLowerIrql(old);
    }
};

/* ---- filter --------------------------------------------------------------------------------------- */

struct FilterCase {
    const char* desc;
    uint8_t fc0;
    int address;        // 0 own, 1 broadcast, 2 group, 3 other
    ULONG filter;
    bool accepted;
};

class RecvFilter : public RecvPath, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(RecvFilter, ThePortsPacketFilterDecides)
{
    up();
    const FilterCase& c = GetParam();
    std::vector<uint8_t> f = to_me();
    // The case replaces the whole first frame control byte, so type and subtype both come from the
    // table: 0x80 is a beacon, 0x08 is data and 0x88 is QoS data.
    f[0] = c.fc0;
    static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    static const uint8_t other[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    // The broadcast address also has the group bit set, so the table needs separate broadcast and
    // group rows to show that the filter tells the two apart. The address under other is unicast
    // but not this port's.
    const uint8_t* a1 = c.address == 1 ? bcast : c.address == 2 ? group : c.address == 3 ? other : own_address();
    std::memcpy(&f[4], a1, 6);
    port0()->OperationMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    port0()->PacketFilter = c.filter;
    wbuf* b = rx_frame(f);
    EXPECT_EQ(c.accepted, MpRecvFilterAccepts(port0(), b) != FALSE);
    // Only the filter's verdict was asked for and the frame was not queued, so the test still owns
    // the buffer and has to free it.
    MpWbufFree(b);
}

// Filter bits for data are 0x1 directed, 0x2 multicast, 0x4 all multicast and 0x8 broadcast. A
// broadcast frame with 0x2 | 0x4 is refused although its address is a group address, while 0x8
// alone admits it. With 0x40000 a beacon passes but a probe request does not on an extensible
// station; the probe request needs 0x200000.
const FilterCase kFilterCases[] = {
    {"probe request, extensible station", 0x40, 1, 0x40000, false},
    {"probe request, promiscuous management", 0x40, 1, 0x200000, true},
    {"beacon, broadcast management", 0x80, 1, 0x40000, true},
    {"directed management", 0xD0, 0, 0x20000, true},
    {"broadcast data needs 0x8", 0x08, 1, 0x2 | 0x4, false},
    {"broadcast data with 0x8", 0x08, 1, 0x8, true},
    {"group data with multicast", 0x08, 2, 0x2, true},
    {"group data with all multicast", 0x88, 2, 0x4, true},
    {"group data without", 0x08, 2, 0x1 | 0x8, false},
    {"directed data", 0x08, 0, 0x1, true},
    {"data for another", 0x08, 3, 0x1, false},
    {"directed control", 0xB4, 0, 0x800000, true},
    {"reserved type", 0x0C, 0, 0xFFFFFFFF, false},
};
INSTANTIATE_TEST_SUITE_P(Table, RecvFilter, ::testing::ValuesIn(kFilterCases));

/* ---- queueing and indication ------------------------------------------------------------------------ */

TEST_F(RecvPath, BelowThirtyTwoFreeContextsFramesAreIndicatedForImmediateReturn)
{
    receive_buffers(40);
    up();
    port0()->PacketFilter = 0x1;
    ASSERT_EQ(40, a_->Recv.FreeContexts);
    // All nine frames go through one pass and none is returned in between. Starting from 40, the
    // first eight leave 39 down to 32 contexts free, and the ninth leaves 31, which is below the
    // limit of 32.
    receive(std::vector<std::vector<uint8_t>>(9, to_me()));
    ASSERT_EQ(9u, path().indications().size());
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL, path().indications()[i].flags) << i << ": 32 or more free";
    EXPECT_EQ(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES, path().indications()[8].flags)
        << "31 free";
    // The ninth frame carried the RESOURCES flag, so its buffer goes back when the indication call
    // returns. Only the first eight remain with the host.
    EXPECT_EQ(8u, path().held_indications());
    EXPECT_EQ(32, a_->Recv.FreeContexts) << "the low-resources one came back at once";
    EXPECT_EQ(2u, path().indication_calls()) << "one call per queue";
    path().return_indications(SIZE_MAX, true);
    EXPECT_EQ(40, a_->Recv.FreeContexts);
    EXPECT_EQ(40u, dev().rx_free.size()) << "every buffer back with the device";
}

// The host's record of indications, cleared, lends its byte buffers to the
// next ones: each still holds exactly its own frame's bytes, shorter after
// longer; a record with an indication still held is not cleared.
TEST_F(RecvPath, AClearedIndicationRecordsBuffersCarryOnlyTheNextFramesBytes)
{
    up();
    port0()->PacketFilter = 0x1;
    // The payload is appended behind the same header, so frames differ only in length and fill
    // byte, and stale bytes from another round would be recognisable by their value.
    auto with_payload = [this](size_t n, uint8_t fill) {
        std::vector<uint8_t> f = to_me();
        f.insert(f.end(), n, fill);
        return f;
    };
    const std::vector<std::vector<uint8_t>> shorter = {with_payload(3, 0x11), with_payload(40, 0x22)};
    const std::vector<std::vector<uint8_t>> longer = {with_payload(900, 0xEE), with_payload(1200, 0xDD)};
    auto datas = [this] {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& r : path().indications())
            out.push_back(r.data);
        return out;
    };
    receive(shorter);
    const auto fresh = datas();
    ASSERT_EQ(2u, fresh.size());
    // The long round leaves up to 1200 payload bytes in the reused buffers, and the short round
    // that follows must show none of them. Its record is compared with the one taken before any
    // reuse.
    for (const auto& round : {longer, shorter}) {
        // Returning comes before clearing because a record with indications still held is refused,
        // as the end of this test shows.
        path().return_indications();
        path().clear_indications();
        EXPECT_TRUE(path().indications().empty());
        receive(round);
    }
    EXPECT_EQ(fresh, datas());

    // From here a complaint is the expected outcome, so reports are collected instead of counting
    // against the test until the setting is switched back.
    expect_reports(true);
    EXPECT_EQ(2u, path().held_indications());
    path().clear_indications();
    EXPECT_TRUE(reported("still held"));
    EXPECT_EQ(2u, path().indications().size());
    expect_reports(false);
}

TEST_F(RecvPath, AFrameQueuedWhileReceiveIsClosedIsReturnedNotIndicated)
{
    up();
    port0()->PacketFilter = 0x1;
    const LONG free_before = a_->Recv.FreeContexts;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ieee80211_rx_status rs{};
    // Calling the queue function directly leaves the frame waiting, because no receive pass
    // follows to indicate it. Zero is the result for a frame that was taken.
    EXPECT_EQ(0, MpRecvQueueFrame(port0(), rx_frame(to_me()), &rs));
    KeLowerIrql(old);
    // The pause completes at once although a frame is still queued: a queued frame has not been
    // given to the host, so it does not hold the pause back.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, path().pause());
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    MpIndicateReceiveQueues(a_, TRUE);
    KeLowerIrql(old);
    EXPECT_TRUE(path().indications().empty());
    // The context must be free again even though the host never saw the frame; otherwise each
    // pause with queued frames would shrink the pool.
    EXPECT_EQ(free_before, a_->Recv.FreeContexts);
    EXPECT_EQ(0, a_->RecvIndicationCount);
}

TEST_F(RecvPath, TheReceiveContextCarriesTheMetadata)
{
    up();
    port0()->PacketFilter = 0x1;
    // Mapping mode 3 to a different number, 2, shows that uPhyId comes from this table and is not
    // a copy of rs_phymode.
    a_->PhyOfPhyMode[3] = 2;
    ieee80211_rx_status rs{};
    rs.rs_abs_rssi = -57;
    rs.rs_ratekbps = 54000;
    rs.rs_phymode = 3;
    rs.rs_freq = 5180;
    // The hook is written out here because receive() offers no access to the buffer, and the QoS
    // flag and priority have to be set before PortRxIndicate sees it.
    table().on_rx_tasklet = [&] {
        wbuf* b = rx_frame(to_me());
        b->flags |= WBUF_FLAG_QOS;
        b->priority = 0xD;
        PortRxIndicate(port0(), b, &rs);
    };
    pass();
    ASSERT_EQ(1u, path().indications().size());
    const auto& ind = path().indications()[0];
    EXPECT_EQ(to_me(), ind.data);
    EXPECT_EQ(NDIS_OBJECT_TYPE_DEFAULT, ind.context.Header.Type);
    EXPECT_EQ(1, ind.context.Header.Revision);
    EXPECT_EQ(48, ind.context.Header.Size);
    EXPECT_EQ(2u, ind.context.uPhyId);
    EXPECT_EQ(-57, ind.context.lRSSI);
    // 54000 kbps divided by 500 gives 108.
    EXPECT_EQ(108, ind.context.ucDataRate) << "units of 500 kbps";
    EXPECT_EQ(5180u, ind.context.uChCenterFrequency);
    EXPECT_EQ(1, ind.context.usNumberOfMPDUsReceived);
    // The priority 0xD is 1101 in binary; AND 7 leaves 101, which is 5, and it is then shifted to
    // bit 16.
    EXPECT_EQ((uintptr_t)5 << 16, ind.ieee8021q) << "WMMInfo bits 16-19: priority AND 7";
}

struct RssiCase {
    int32_t in;
    LONG out;
    int32_t phymode;
    ULONG phy;
};

class RecvMetadata : public RecvPath, public ::testing::WithParamInterface<RssiCase> {};

TEST_P(RecvMetadata, RssiIsClampedAndAnUnknownPhyModeReadsPhyZero)
{
    up();
    port0()->PacketFilter = 0x1;
    // Every entry is one more than its index and so never zero. A PHY id of 0 can then only come
    // from the handling of an unknown mode.
    for (ULONG i = 0; i < MP_MAX_PHYS; i++)
        a_->PhyOfPhyMode[i] = i + 1;
    ieee80211_rx_status rs{};
    rs.rs_abs_rssi = GetParam().in;
    // The cast turns -1 into 0xFFFFFFFF, so that row tests a very large unsigned mode.
    rs.rs_phymode = (uint32_t)GetParam().phymode;
    receive({to_me()}, rs);
    ASSERT_EQ(1u, path().indications().size());
    EXPECT_EQ(GetParam().out, path().indications()[0].context.lRSSI);
    EXPECT_EQ(GetParam().phy, path().indications()[0].context.uPhyId);
}

// RSSI is held between -200 and -10: -300 becomes -200, while -3 and 20 both become -10. Modes 0
// to 14 are looked up, so 14 gives 15; mode 15 and the wrapped -1 give 0.
const RssiCase kRssiCases[] = {
    {-300, -200, 0, 1}, {-200, -200, 14, 15}, {-10, -10, 2, 3}, {-3, -10, 15, 0}, {20, -10, -1, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, RecvMetadata, ::testing::ValuesIn(kRssiCases));

TEST_F(RecvPath, ReassemblyAgeingRunsOnEvery251stPass)
{
    up();
    for (int i = 0; i < 250; i++)
        pass();
    EXPECT_TRUE(vs().defrag_ages.empty());
    pass();
    EXPECT_EQ((std::vector<uint32_t>{512}), vs().defrag_ages) << "the 251st pass, with the port's age limit";
    // The count starts again after each ageing: passes 252 to 501 do nothing and pass 502 ages a
    // second time.
    for (int i = 0; i < 250; i++)
        pass();
    EXPECT_EQ(1u, vs().defrag_ages.size());
    pass();
    EXPECT_EQ(2u, vs().defrag_ages.size());
}

TEST_F(RecvPath, ASecondPassAtOnceReturnsWithoutWork)
{
    up();
    // The nested call happens while the outer pass is still inside the device's receive
    // processing. If it reached the device too, it would run this hook again and recurse without
    // end.
    table().on_rx_tasklet = [&] { pass(); };
    pass();
    EXPECT_EQ(1u, dev().count("rx_tasklet")) << "the nested pass did not reach the device";
}

/* ---- buffers and set-up -------------------------------------------------------------------------------- */

TEST_F(RecvPath, SixHundredBuffersTakeThirtyThreeBlocksAndTheRestTheirOwnMemory)
{
    receive_buffers(600);
    up();
    ULONG blocks = 0;
    for (const auto& b : a_->Recv.Blocks)
        blocks += b.Address != nullptr;
    // A block holds 16 buffers, so 33 blocks supply 33 * 16 = 528. The other 72 of the 600 are
    // allocated separately and have FromSharedBlock at 0.
    EXPECT_EQ(33u, blocks);
    ULONG shared = 0;
    for (wbuf* b : dev().rx_buffers)
        shared += static_cast<MP_RX_BUFFER*>(b->owner)->FromSharedBlock;
    EXPECT_EQ(528u, shared);
    EXPECT_EQ(600u, dev().rx_buffers.size());
}

TEST_F(RecvPath, AFreedSlotReturnsToItsBlock)
{
    // Sixteen buffers fill exactly one block, so no slot is free until the test frees one.
    receive_buffers(16);
    up();
    EXPECT_EQ(0, a_->Recv.FreeSlots);
    wbuf* b = dev().rx_buffers.back();
    dev().rx_buffers.pop_back();
    // The buffer is taken out of both device lists before it is freed, so neither keeps a pointer
    // to released memory.
    dev().rx_free.erase(std::find(dev().rx_free.begin(), dev().rx_free.end(), b));
    MpFreeRxBuffer(a_, b);
    EXPECT_EQ(1, a_->Recv.FreeSlots) << "a reset's reallocation finds it again";
    wbuf* again = MpAllocRxBuffer(a_, 2048);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(1, static_cast<MP_RX_BUFFER*>(again->owner)->FromSharedBlock);
    dev().rx_buffers.push_back(again);
}

/* ---- filter masks ------------------------------------------------------------------------------------ */

TEST_F(RecvPath, ThePromiscuousSwitchReachesTheDeviceFilterAndKeepsTheOtherBits)
{
    up();
    port0()->PacketFilter = 0x9;
    MpSetPortFlag20(port0(), TRUE);
    EXPECT_EQ(0x29u, port0()->PacketFilter);
    // Bit 0x2 of the device's flags follows the port's promiscuous bit 0x20, while 0x1 is there in
    // both states.
    EXPECT_EQ(0x3u, HwGetRxFilterFlags(a_->Hw)) << "the device sees a promiscuous port";
    MpSetPortFlag20(port0(), FALSE);
    EXPECT_EQ(0x9u, port0()->PacketFilter);
    EXPECT_EQ(0x1u, HwGetRxFilterFlags(a_->Hw));
}

struct MaskCase {
    const char* desc;
    ULONG filter;
    bool promiscuous, all_multicast;
};

class FilterMasks : public RecvPath, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(FilterMasks, ThePortsBitFollowsItsFilterGroups)
{
    up();
    const MaskCase& c = GetParam();
    MP_PORT* port = port0();
    a_->PromiscuousPorts = a_->AllMulticastPorts = 0x4;   // another port's bit stays
    // Both groups are switched on first, so the port's bit is set in both masks. The rows that
    // expect false then prove that the second update clears a bit, not merely that it leaves it
    // unset.
    port->PacketFilter = 0x20 | 0x4;
    MpUpdatePortFilterMasks(port);
    port->PacketFilter = c.filter;
    MpUpdatePortFilterMasks(port);
    const ULONG bit = 1u << port->PortIndex;
    // Both masks start at 0x4, so a result of exactly 0x4 means this port's bit is gone and the
    // other port's bit survived.
    EXPECT_EQ(c.promiscuous ? (0x4u | bit) : 0x4u, a_->PromiscuousPorts);
    EXPECT_EQ(c.all_multicast ? (0x4u | bit) : 0x4u, a_->AllMulticastPorts);
}

const MaskCase kMaskCases[] = {
    {"directed and broadcast only", 0x9, false, false},
    {"promiscuous", 0x20, true, false},
    {"promiscuous management", 0x00200000, true, false},
    {"promiscuous control", 0x02000000, true, false},
    {"all multicast", 0x4, false, true},
    {"all multicast management", 0x00100000, false, true},
    {"both groups", 0x02100000, true, true},
};
INSTANTIATE_TEST_SUITE_P(Table, FilterMasks, ::testing::ValuesIn(kMaskCases));

struct RxInitCase {
    const char* desc;
    std::set<uint32_t> failing;
    NDIS_STATUS result;
    ULONG count;
};

class RecvSetup : public RecvPath, public ::testing::WithParamInterface<RxInitCase> {};

TEST_P(RecvSetup, NoResourcesHalvesTheBuffersWhileAtLeast64)
{
    table().rx_init_fail_counts = GetParam().failing;
    // The adapter is loaded, added and initialised step by step because one row expects
    // initialisation to fail and the status has to be compared.
    ASSERT_EQ(STATUS_SUCCESS, load());
    add();
    EXPECT_EQ(GetParam().result, host_->initialize(adapter_));
    std::vector<uint64_t> asked;
    for (const auto& call : dev().calls)
        if (call.op == "rx_init")
            asked.push_back(call.args[0]);
    // Both rows ask for the same sizes: 64 is still tried after 128 fails, but a failure at 64
    // ends the attempts and 32 is never asked for.
    EXPECT_EQ((std::vector<uint64_t>{512, 256, 128, 64}), asked);
    if (GetParam().result == NDIS_STATUS_SUCCESS) {
        a_ = adapter_of(adapter_);
        EXPECT_EQ(GetParam().count, a_->Recv.BufferCount);
        EXPECT_EQ((LONG)GetParam().count, a_->Recv.FreeContexts) << "one context per buffer, none left over";
        a_ = nullptr;
    }
}

const RxInitCase kRxInitCases[] = {
    {"fits at 64", {512, 256, 128}, NDIS_STATUS_SUCCESS, 64},
    {"never fits", {512, 256, 128, 64}, NDIS_STATUS_RESOURCES, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, RecvSetup, ::testing::ValuesIn(kRxInitCases));

}  // namespace
}  // namespace ndis_test
