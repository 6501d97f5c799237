// Interrupts, read-write locks, configuration space and network buffers.
#include <cstring>
#include <vector>

#include "platform/ndis_nbl.h"
#include "tests/support/platform_fixture.h"

namespace {

class NdisServicesTest : public kel_test::PlatformTest {};

NDIS_HANDLE const kAdapter = (NDIS_HANDLE)0x2000;

struct IsrLog {
    std::vector<std::string> events;
    KIRQL isr_irql = 0;
    KIRQL dpc_irql = 0;
    BOOLEAN claim = TRUE;
};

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

BOOLEAN sync_fn(NDIS_HANDLE ctx)
{
    auto* l = (IsrLog*)ctx;
    l->events.push_back("sync at " + std::to_string(KeGetCurrentIrql()));
    return TRUE;
}

NDIS_HANDLE connect(IsrLog* log)
{
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT;
    c.Header.Revision = NDIS_MINIPORT_INTERRUPT_REVISION_1;
    c.InterruptHandler = isr;
    c.InterruptDpcHandler = isr_dpc;
    c.InterruptType = NDIS_CONNECT_LINE_BASED;
    NDIS_HANDLE h = nullptr;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisMRegisterInterruptEx(kAdapter, log, &c, &h));
    return h;
}

TEST_F(NdisServicesTest, InterruptRunsAtDeviceLevelThenItsDpcAtDispatch)
{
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
    world_.reset();
    EXPECT_TRUE(reported("tag NdIn"));
}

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
    EXPECT_EQ(0x00304B45u, id);
    USHORT v = 0x1234;
    EXPECT_EQ(2u, NdisMSetBusData(kAdapter, PCI_WHICHSPACE_CONFIG, 0x40, &v, 2));
    EXPECT_EQ(0x34, cfg.bytes[0x40]);
    EXPECT_EQ(0u, NdisMGetBusData((NDIS_HANDLE)0x9999, PCI_WHICHSPACE_CONFIG, 0, &id, 4)) << "unknown adapter";
}

TEST_F(NdisServicesTest, ReadWriteLockRaisesToDispatchAndCatchesWriteUnderRead)
{
    NDIS_RW_LOCK lock;
    NdisInitializeReadWriteLock(&lock);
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
    NdisAcquireReadWriteLock(&lock, TRUE, &b);
    EXPECT_TRUE(reported("write requested while the lock is held for reading"));
    NdisReleaseReadWriteLock(&lock, &b);
    NdisReleaseReadWriteLock(&lock, &a);
}

NDIS_HANDLE make_pool()
{
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = KEL_POOL_TAG("NblP");
    return NdisAllocateNetBufferListPool(kAdapter, &p);
}

TEST_F(NdisServicesTest, RetreatWithinBackfillAndAdvanceBack)
{
    NDIS_HANDLE pool = make_pool();
    uint8_t buf[100] = {};
    PMDL m = NdisAllocateMdl(kAdapter, buf, 100);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m, 40, 60);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    EXPECT_EQ(40u, NET_BUFFER_CURRENT_MDL_OFFSET(nb));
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
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisRetreatNetBufferDataStart(nb, 10, 0, nullptr));
    EXPECT_NE(m, NET_BUFFER_FIRST_MDL(nb));
    EXPECT_EQ(70u, NET_BUFFER_DATA_LENGTH(nb));
    EXPECT_EQ(10u, NET_BUFFER_FIRST_MDL(nb)->ByteCount);
    EXPECT_EQ(4, *(uint8_t*)MmGetSystemAddressForMdlSafe(m, 0)) << "the old data still follows directly";
    NdisAdvanceNetBufferDataStart(nb, 10, TRUE, nullptr);
    EXPECT_EQ(m, NET_BUFFER_FIRST_MDL(nb));
    EXPECT_EQ(4u, NET_BUFFER_DATA_OFFSET(nb));
    EXPECT_EQ(64u, m->ByteCount);
    EXPECT_EQ(buf, MmGetSystemAddressForMdlSafe(m, 0));
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(m);
    NdisFreeNetBufferListPool(pool);
}

TEST_F(NdisServicesTest, MdlMappingFailureCanBeInjected)
{
    uint8_t buf[8];
    PMDL m = NdisAllocateMdl(kAdapter, buf, 8);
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
    NdisDeleteNPagedLookasideList(&l);
    EXPECT_TRUE(reported("entries are still allocated"));
    ExFreePool(b);
}

}  // namespace
