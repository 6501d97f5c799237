// Interrupts, read-write locks, configuration space and network buffers.
#include <cstring>
#include <string>
#include <vector>

#include "platform/ndis_nbl.h"
#include "tests/support/platform_fixture.h"

namespace {

// The tests drive the simulated NDIS services through the calls a miniport driver makes, and check
// results, interrupt levels and reported misuse. Interrupt tests register a device and connect
// handlers that write into an IsrLog, then raise its interrupt at different levels. Buffer tests
// build MDL chains, move the data start back with a retreat and forward with an advance, and check
// that data and chain survive. Where misuse is the subject, expect_reports(true) has to come
// before the call that causes the report.
class NdisServicesTest : public kel_test::PlatformTest {};

NDIS_HANDLE const kAdapter = (NDIS_HANDLE)0x2000;

// Passed as the context of the handlers and of sync_fn, which append to events in the order they
// run. The claim field is what isr returns, so a test can play a device whose interrupt is not its
// own.
struct IsrLog {
    std::vector<std::string> events;
    KIRQL isr_irql = 0;
    KIRQL dpc_irql = 0;
    BOOLEAN claim = TRUE;
};

// Asks for a DPC whatever it returns, so the test with claim FALSE shows that an unclaimed
// interrupt gets no DPC even when one was requested.
BOOLEAN isr(NDIS_HANDLE ctx, PBOOLEAN queue_dpc, PULONG)
{
    auto* l = (IsrLog*)ctx;
    l->events.push_back("isr");
    l->isr_irql = KeGetCurrentIrql();
    *queue_dpc = TRUE;
    return l->claim;
}

void isr_dpc(NDIS_HANDLE ctx, PVOID, PVOID, PVOID)
{
    auto* l = (IsrLog*)ctx;
    l->events.push_back("dpc");
    l->dpc_irql = KeGetCurrentIrql();
}

// Puts the level into the text, so one comparison checks both that it ran and where: "sync at 5"
// is a run at level 5.
BOOLEAN sync_fn(NDIS_HANDLE ctx)
{
    auto* l = (IsrLog*)ctx;
    l->events.push_back("sync at " + std::to_string(KeGetCurrentIrql()));
    return TRUE;
}

// Registers both handlers with the log as their context, so the log must live until the interrupt
// is deregistered. The caller passes the returned handle to NdisMDeregisterInterruptEx; one left
// registered is reported at teardown.
NDIS_HANDLE connect(IsrLog* log)
{
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT;
    c.Header.Revision = NDIS_MINIPORT_INTERRUPT_REVISION_1;
    c.Header.Size = sizeof c;
    c.InterruptHandler = isr;
    c.InterruptDpcHandler = isr_dpc;
    NDIS_HANDLE h = nullptr;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisMRegisterInterruptEx(kAdapter, log, &c, &h));
    return h;
}

TEST_F(NdisServicesTest, InterruptRunsAtDeviceLevelThenItsDpcAtDispatch)
{
    // The last argument is the number that raise_interrupt and interrupts_delivered use to find
    // this device. No configuration space is needed here, hence the null.
    plat::register_adapter_device(kAdapter, nullptr, 7);
    IsrLog log;
    NDIS_HANDLE h = connect(&log);
    plat::raise_interrupt(7);
    EXPECT_EQ((std::vector<std::string>{"isr", "dpc"}), log.events) << "delivered at once below DISPATCH";
    EXPECT_EQ(KEL_SIM_DIRQL, log.isr_irql);
    EXPECT_EQ(DISPATCH_LEVEL, log.dpc_irql);
    EXPECT_EQ(1u, plat::interrupts_delivered(7));
    NdisMDeregisterInterruptEx(h);
}

TEST_F(NdisServicesTest, InterruptAtDispatchRunsAtOnceItsDpcWhenTheLevelDrops)
{
    plat::register_adapter_device(kAdapter, nullptr, 3);
    IsrLog log;
    NDIS_HANDLE h = connect(&log);
    KIRQL old;
    // Held at DISPATCH, the ISR can still interrupt but its DPC cannot run, which separates the
    // two steps that happen together at PASSIVE.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    plat::raise_interrupt(3);
    EXPECT_EQ((std::vector<std::string>{"isr"}), log.events) << "DISPATCH does not hold off the device level";
    KeLowerIrql(old);
    EXPECT_EQ((std::vector<std::string>{"isr", "dpc"}), log.events);
    NdisMDeregisterInterruptEx(h);
}

TEST_F(NdisServicesTest, InterruptAtTheDeviceLevelWaitsForTheLevelToDrop)
{
    plat::register_adapter_device(kAdapter, nullptr, 3);
    IsrLog log;
    NDIS_HANDLE h = connect(&log);
    KIRQL old;
    KeRaiseIrql(KEL_SIM_DIRQL, &old);
    plat::raise_interrupt(3);
    EXPECT_TRUE(log.events.empty());
    // The level comes down in two steps to show each release alone: at DISPATCH the pending ISR
    // runs, and only the drop to the old level lets its DPC follow.
    KeLowerIrql(DISPATCH_LEVEL);
    EXPECT_EQ((std::vector<std::string>{"isr"}), log.events);
    KeLowerIrql(old);
    EXPECT_EQ((std::vector<std::string>{"isr", "dpc"}), log.events);
    NdisMDeregisterInterruptEx(h);
}

TEST_F(NdisServicesTest, UnclaimedInterruptQueuesNoDpcAndSynchronizeRunsAtDeviceLevel)
{
    plat::register_adapter_device(kAdapter, nullptr, 3);
    IsrLog log;
    log.claim = FALSE;
    NDIS_HANDLE h = connect(&log);
    plat::raise_interrupt(3);
    EXPECT_EQ((std::vector<std::string>{"isr"}), log.events);
    // Runs sync_fn on this thread at the interrupt's level and hands back its result; the level is
    // PASSIVE again afterwards.
    EXPECT_TRUE(NdisMSynchronizeWithInterruptEx(h, 0, sync_fn, &log));
    EXPECT_EQ("sync at 5", log.events.back());
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    NdisMDeregisterInterruptEx(h);
}

TEST_F(NdisServicesTest, InterruptNotDeregisteredIsReportedAtTeardown)
{
    plat::register_adapter_device(kAdapter, nullptr, 3);
    IsrLog log;
    connect(&log);
    expect_reports(true);
    // Tears the platform down inside the test, while the reports can still be checked.
    world_.reset();
    EXPECT_TRUE(reported("tag NdIn"));
}

// A 256-byte configuration space held in memory. Accesses are cut at the end and return the bytes
// moved: 4 bytes at offset 254 move 2, and an offset of 256 or more moves none. The offset check
// comes first because 256 - off would otherwise wrap to a huge count.
class FakeConfig : public plat::ConfigSpace {
public:
    uint8_t bytes[256] = {0x45, 0x4B, 0x30, 0x00};
    uint32_t config_read(uint32_t off, void* buf, uint32_t len) override
    {
        if (off >= 256)
            return 0;
        uint32_t n = std::min<uint32_t>(len, 256 - off);
        std::memcpy(buf, bytes + off, n);
        return n;
    }
    uint32_t config_write(uint32_t off, const void* buf, uint32_t len) override
    {
        if (off >= 256)
            return 0;
        uint32_t n = std::min<uint32_t>(len, 256 - off);
        std::memcpy(bytes + off, buf, n);
        return n;
    }
};

TEST_F(NdisServicesTest, BusDataReachesTheAdaptersConfigurationSpace)
{
    FakeConfig cfg;
    plat::register_adapter_device(kAdapter, &cfg, 1);
    ULONG id = 0;
    EXPECT_EQ(4u, NdisMGetBusData(kAdapter, PCI_WHICHSPACE_CONFIG, 0, &id, 4));
    // The bytes 45 4B 30 00 read as a little-endian number give 0x00304B45.
    EXPECT_EQ(0x00304B45u, id);
    USHORT v = 0x1234;
    EXPECT_EQ(2u, NdisMSetBusData(kAdapter, PCI_WHICHSPACE_CONFIG, 0x40, &v, 2));
    // Little-endian too: the low byte of 0x1234 lands at the lower offset.
    EXPECT_EQ(0x34, cfg.bytes[0x40]);
    EXPECT_EQ(0u, NdisMGetBusData((NDIS_HANDLE)0x9999, PCI_WHICHSPACE_CONFIG, 0, &id, 4)) << "unknown adapter";
}

TEST_F(NdisServicesTest, ReadWriteLockRaisesToDispatchAndCatchesWriteUnderRead)
{
    NDIS_RW_LOCK lock;
    NdisInitializeReadWriteLock(&lock);
    // Each acquisition needs its own LOCK_STATE. Here a is taken at PASSIVE and b at DISPATCH, so
    // releasing b first stays at DISPATCH and releasing a returns to PASSIVE.
    LOCK_STATE a, b;
    NdisAcquireReadWriteLock(&lock, FALSE, &a);
    NdisAcquireReadWriteLock(&lock, FALSE, &b);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    NdisReleaseReadWriteLock(&lock, &b);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    NdisReleaseReadWriteLock(&lock, &a);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    expect_reports(true);
    NdisAcquireReadWriteLock(&lock, FALSE, &a);
    // The write request is reported but still returns, so both states are released below.
    NdisAcquireReadWriteLock(&lock, TRUE, &b);
    EXPECT_TRUE(reported("write requested while the lock is held for reading"));
    NdisReleaseReadWriteLock(&lock, &b);
    NdisReleaseReadWriteLock(&lock, &a);
}

// Sets no DataSize, so lists from this pool get a NET_BUFFER but no data space, and the caller
// supplies the MDL chain. The caller frees the pool after its lists.
NDIS_HANDLE make_pool()
{
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = KEL_POOL_TAG("NblP");
    return NdisAllocateNetBufferListPool(kAdapter, &p);
}

TEST_F(NdisServicesTest, ListOfAPoolWithADataSizeHasItsDataSpaceUnused)
{
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    p.fAllocateNetBuffer = TRUE;
    p.ContextSize = 48;
    p.DataSize = 1616;
    p.PoolTag = KEL_POOL_TAG("NblD");
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(kAdapter, &p);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(pool, 48, 0);
    ASSERT_NE(nullptr, nbl);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    ASSERT_NE(nullptr, nb);
    EXPECT_EQ(0u, NET_BUFFER_DATA_LENGTH(nb));
    // The data start sits at the very end of the unused space, so all 1616 bytes are room for a
    // retreat. Going back 1604 leaves 1616 - 1604 = 12.
    EXPECT_EQ(1616u, NET_BUFFER_DATA_OFFSET(nb));
    EXPECT_EQ(48u, nbl->ContextSize);
    // A retreat stays inside the data space: no MDL of its own.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisRetreatNetBufferDataStart(nb, 1604, 0, nullptr));
    EXPECT_EQ(12u, NET_BUFFER_DATA_OFFSET(nb));
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), NET_BUFFER_CURRENT_MDL(nb));
    auto* va = (uint8_t*)MmGetSystemAddressForMdlSafe(NET_BUFFER_CURRENT_MDL(nb), 16);
    ASSERT_NE(nullptr, va);
    // Fills exactly what the retreat opened: 12 + 1604 = 1616, the end of the data space.
    std::memset(va + NET_BUFFER_CURRENT_MDL_OFFSET(nb), 0x77, 1604);
    NdisAdvanceNetBufferDataStart(nb, 1604, TRUE, nullptr);
    EXPECT_EQ(1616u, NET_BUFFER_DATA_OFFSET(nb));
    NdisFreeNetBufferList(nbl);
    NdisFreeNetBufferListPool(pool);
}

TEST_F(NdisServicesTest, RetreatWithinBackfillAndAdvanceBack)
{
    NDIS_HANDLE pool = make_pool();
    uint8_t buf[100] = {};
    PMDL m = NdisAllocateMdl(kAdapter, buf, 100);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m, 40, 60);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    EXPECT_EQ(40u, NET_BUFFER_CURRENT_MDL_OFFSET(nb));
    // There are 40 bytes before the data, so 24 fit: the offset falls to 40 - 24 = 16 and the
    // length grows to 60 + 24 = 84.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisRetreatNetBufferDataStart(nb, 24, 0, nullptr));
    EXPECT_EQ(16u, NET_BUFFER_DATA_OFFSET(nb));
    EXPECT_EQ(84u, NET_BUFFER_DATA_LENGTH(nb));
    EXPECT_EQ(m, NET_BUFFER_CURRENT_MDL(nb));
    NdisAdvanceNetBufferDataStart(nb, 24, TRUE, nullptr);
    EXPECT_EQ(40u, NET_BUFFER_DATA_OFFSET(nb));
    EXPECT_EQ(60u, NET_BUFFER_DATA_LENGTH(nb));
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(m);
    NdisFreeNetBufferListPool(pool);
}

TEST_F(NdisServicesTest, RetreatPastTheStartPutsAnMdlInFrontAndAdvanceRemovesIt)
{
    NDIS_HANDLE pool = make_pool();
    uint8_t buf[64];
    for (int i = 0; i < 64; i++)
        buf[i] = (uint8_t)i;
    PMDL m = NdisAllocateMdl(kAdapter, buf, 64);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m, 4, 60);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    // Only 4 bytes lie before the data, too few for 10. The new MDL in front holds all 10 bytes
    // instead of sharing them with those 4, and m now starts at the old data, where buf[4] is 4.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisRetreatNetBufferDataStart(nb, 10, 0, nullptr));
    EXPECT_NE(m, NET_BUFFER_FIRST_MDL(nb));
    EXPECT_EQ(70u, NET_BUFFER_DATA_LENGTH(nb));
    EXPECT_EQ(10u, NET_BUFFER_FIRST_MDL(nb)->ByteCount);
    EXPECT_EQ(4, *(uint8_t*)MmGetSystemAddressForMdlSafe(m, 0)) << "the old data still follows directly";
    // Taking back the same 10 bytes with TRUE removes the added MDL and gives m its first 4 bytes
    // back, as the start address and count below show.
    NdisAdvanceNetBufferDataStart(nb, 10, TRUE, nullptr);
    EXPECT_EQ(m, NET_BUFFER_FIRST_MDL(nb));
    EXPECT_EQ(4u, NET_BUFFER_DATA_OFFSET(nb));
    EXPECT_EQ(64u, m->ByteCount);
    EXPECT_EQ(buf, MmGetSystemAddressForMdlSafe(m, 0));
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(m);
    NdisFreeNetBufferListPool(pool);
}

// Segments filled with one ramp, their MDLs chained, and the NET_BUFFER
// over them; bytes() reads the data as a consumer would, from the current
// MDL and offset, and checks that the offset and data start agree.
struct Chain {
    // Growing the outer vector moves the inner ones but leaves their heap buffers in place, so the
    // addresses already given to MDLs stay valid.
    std::vector<std::vector<uint8_t>> storage;
    std::vector<PMDL> mdls;
    NDIS_HANDLE pool = nullptr;
    PNET_BUFFER_LIST nbl = nullptr;

    Chain(const std::vector<ULONG>& sizes, ULONG offset, ULONG length)
    {
        // Runs on across segments, so a byte's value is its position in the chain: in {20, 80} the
        // second segment starts with 20. It would wrap after 255.
        uint8_t v = 0;
        for (ULONG size : sizes) {
            storage.emplace_back(size);
            for (uint8_t& b : storage.back())
                b = v++;
            mdls.push_back(NdisAllocateMdl(kAdapter, storage.back().data(), size));
            if (mdls.size() > 1)
                mdls[mdls.size() - 2]->Next = mdls.back();
        }
        pool = make_pool();
        nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdls[0], offset, length);
    }
    ~Chain()
    {
        // The list goes first because it still refers to the MDLs, and the pool last because the
        // list came from it. A retreat MDL left in the chain is not in mdls and is not freed here.
        NdisFreeNetBufferList(nbl);
        for (PMDL m : mdls)
            NdisFreeMdl(m);
        NdisFreeNetBufferListPool(pool);
    }
    PNET_BUFFER nb() { return NET_BUFFER_LIST_FIRST_NB(nbl); }

    std::vector<uint8_t> bytes()
    {
        PNET_BUFFER b = nb();
        ULONG before = 0;
        // Adds up the MDLs ahead of the current one. With {20, 80} and offset 30 that is 20, and
        // the current offset of 10 makes up the rest.
        for (PMDL m = b->MdlChain; m && m != b->CurrentMdl; m = m->Next)
            before += m->ByteCount;
        EXPECT_EQ(b->DataOffset, before + b->CurrentMdlOffset) << "current MDL and offset match the data offset";
        std::vector<uint8_t> out;
        ULONG off = b->CurrentMdlOffset;
        // The offset applies to the current MDL alone; later ones are read from their first byte.
        // The length bound stops the walk when the chain holds more than the data.
        for (PMDL m = b->CurrentMdl; m && out.size() < b->DataLength; m = m->Next, off = 0) {
            EXPECT_LE(off, m->ByteCount);
            auto* va = (uint8_t*)MmGetSystemAddressForMdlSafe(m, 0);
            for (ULONG i = off; i < m->ByteCount && out.size() < b->DataLength; i++)
                out.push_back(va[i]);
        }
        EXPECT_EQ(b->DataLength, out.size()) << "the chain holds the whole data";
        return out;
    }
};

// The values a Chain segment holds, for comparison: first 0 and n 64 give 0 to 63.
std::vector<uint8_t> ramp_from(uint8_t first, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(first + i);
    return v;
}

struct RetreatCase {
    const char* desc;
    std::vector<ULONG> segments;
    ULONG offset;
    ULONG length;
    std::vector<ULONG> retreats;  // applied in order, then advanced back at once
    ULONG new_mdls;               // MDLs the retreats allocate
};

// What decides is the room before the data in its own MDL, not in the chain. With {20, 80} and
// offset 30 that room is 10, so a retreat of 16 needs a new MDL although 30 bytes lie ahead. In
// the last case 6 fits and leaves 4, so the following 8 does not. A new MDL without backfill is
// full at once, which is why {10, 6} past an offset of 4 adds two.
const RetreatCase kRetreatCases[] = {
    {"within the first MDL", {100}, 40, 60, {24}, 0},
    {"within the MDL holding the data start", {20, 80}, 30, 70, {10}, 0},
    {"data start past the first MDL, not enough room in its MDL", {20, 80}, 30, 70, {16}, 1},
    {"data start at the start of its MDL", {20, 80}, 20, 80, {4}, 1},
    {"twice past the start", {50}, 4, 46, {10, 6}, 2},
    {"room, then none", {20, 80}, 30, 70, {6, 8}, 1},
};

// GoogleTest finds this by name and prints the description when a case fails.
void PrintTo(const RetreatCase& c, std::ostream* os) { *os << c.desc; }

class RetreatTest : public NdisServicesTest, public ::testing::WithParamInterface<RetreatCase> {};

TEST_P(RetreatTest, RetreatKeepsTheDataWholeAndAdvanceRestoresTheChain)
{
    const RetreatCase& c = GetParam();
    Chain ch(c.segments, c.offset, c.length);
    const std::vector<uint8_t> original = ch.bytes();
    std::vector<ULONG> counts;
    // Kept because a retreat that adds an MDL changes where the old one starts; the advance has to
    // restore these counts.
    for (PMDL m : ch.mdls)
        counts.push_back(m->ByteCount);

    ULONG total = 0;
    for (ULONG delta : c.retreats) {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisRetreatNetBufferDataStart(ch.nb(), delta, 0, nullptr));
        total += delta;
        auto* front = (uint8_t*)MmGetSystemAddressForMdlSafe(ch.nb()->CurrentMdl, 0) + ch.nb()->CurrentMdlOffset;
        // Overwrites the room just gained. If it overlapped the old data, the comparison below
        // would fail.
        std::memset(front, 0xEE, delta);
        std::vector<uint8_t> now = ch.bytes();
        ASSERT_EQ(c.length + total, now.size());
        EXPECT_EQ(original, std::vector<uint8_t>(now.begin() + total, now.end())) << "the old data follows directly";
    }
    ULONG chain_mdls = 0;
    for (PMDL m = ch.nb()->MdlChain; m; m = m->Next)
        chain_mdls++;
    EXPECT_EQ(c.segments.size() + c.new_mdls, chain_mdls);

    // One advance over the sum has to undo all the retreats, for {10, 6} dropping two MDLs with 16
    // bytes.
    NdisAdvanceNetBufferDataStart(ch.nb(), total, TRUE, nullptr);
    EXPECT_EQ(ch.mdls[0], ch.nb()->MdlChain);
    EXPECT_EQ(c.offset, ch.nb()->DataOffset);
    EXPECT_EQ(c.length, ch.nb()->DataLength);
    for (size_t i = 0; i < ch.mdls.size(); i++) {
        EXPECT_EQ(counts[i], ch.mdls[i]->ByteCount) << "MDL " << i;
        EXPECT_EQ(ch.storage[i].data(), MmGetSystemAddressForMdlSafe(ch.mdls[i], 0)) << "MDL " << i;
    }
    EXPECT_EQ(original, ch.bytes());
}

// Test names allow no spaces or commas, so the index is used in place of the description.
INSTANTIATE_TEST_SUITE_P(Cases, RetreatTest, ::testing::ValuesIn(kRetreatCases),
                         [](const ::testing::TestParamInfo<RetreatCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(NdisServicesTest, RetreatMdlWithBackfillStartsTheDataPastTheBackfill)
{
    Chain ch({64}, 0, 64);
    // Asks for 8 bytes plus 16 of backfill: the new MDL has 24 bytes and the data starts at 16 in
    // it.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisRetreatNetBufferDataStart(ch.nb(), 8, 16, nullptr));
    EXPECT_EQ(24u, ch.nb()->MdlChain->ByteCount);
    EXPECT_EQ(16u, ch.nb()->CurrentMdlOffset);
    EXPECT_EQ(16u, ch.nb()->DataOffset);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisRetreatNetBufferDataStart(ch.nb(), 16, 0, nullptr)) << "into the backfill";
    EXPECT_EQ(0u, ch.nb()->CurrentMdlOffset);
    const std::vector<uint8_t> now = ch.bytes();
    // The two retreats put 8 + 16 = 24 bytes before the ramp.
    EXPECT_EQ(ramp_from(0, 64), std::vector<uint8_t>(now.begin() + 24, now.end()));
    NdisAdvanceNetBufferDataStart(ch.nb(), 24, TRUE, nullptr);
    EXPECT_EQ(ch.mdls[0], ch.nb()->MdlChain);
    EXPECT_EQ(0u, ch.nb()->DataOffset);
}

TEST_F(NdisServicesTest, FreeingAListWithARetreatMdlLeftIsReported)
{
    expect_reports(true);
    PMDL retreat = nullptr;
    {
        Chain ch({32}, 0, 32);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisRetreatNetBufferDataStart(ch.nb(), 4, 0, nullptr));
        retreat = ch.nb()->MdlChain;
        // FALSE moves the data start forward but leaves the emptied MDL at the head of the chain.
        NdisAdvanceNetBufferDataStart(ch.nb(), 4, FALSE, nullptr);
        EXPECT_EQ(retreat, ch.nb()->MdlChain) << "kept without free_mdl";
    }
    EXPECT_TRUE(reported("a retreat MDL was never advanced away"));
    // Freeing the list reported this MDL without releasing it, so the test does.
    ExFreePool(retreat);
}

TEST_F(NdisServicesTest, MdlMappingFailureCanBeInjected)
{
    uint8_t buf[8];
    PMDL m = NdisAllocateMdl(kAdapter, buf, 8);
    // Counts mappings from here on: the second fails, and the third works again.
    plat::fail_nth_mdl_mapping(2);
    EXPECT_EQ(buf, MmGetSystemAddressForMdlSafe(m, 0));
    EXPECT_EQ(nullptr, MmGetSystemAddressForMdlSafe(m, 0));
    EXPECT_EQ(buf, MmGetSystemAddressForMdlSafe(m, 0));
    NdisFreeMdl(m);
}

TEST_F(NdisServicesTest, LookasideEntriesAreCountedAndLeaksReported)
{
    NPAGED_LOOKASIDE_LIST l;
    NdisInitializeNPagedLookasideList(&l, nullptr, nullptr, 0, 32, KEL_POOL_TAG("LkAs"), 0);
    void* a = NdisAllocateFromNPagedLookasideList(&l);
    void* b = NdisAllocateFromNPagedLookasideList(&l);
    EXPECT_EQ(2u, plat::outstanding_allocations_with_tag(KEL_POOL_TAG("LkAs")));
    NdisFreeToNPagedLookasideList(&l, a);
    expect_reports(true);
    // One of the two entries is still out, which is what the deletion reports.
    NdisDeleteNPagedLookasideList(&l);
    EXPECT_TRUE(reported("entries are still allocated"));
    // The list is gone by now, so the entry goes straight back to the pool.
    ExFreePool(b);
}

}  // namespace
