// Packet buffers over the fake send and receive engines: allocation by kind,
// the per-kind methods and their bounds, clones, copies, trims and release.
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"
#include "tests/kdl/os/win_nwf/kdl_fixture.h"

namespace {

using kdl_test::KdlTest;
using kel_fake::wbuf_pool;

// Small enough for a test to drain the pool. Tests compare the free list with this number to see
// that a buffer went back.
constexpr size_t kPoolEntries = 4;

std::vector<uint8_t> bytes_of(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Counts up from first and wraps from 255 to 0, so a byte's value tells where it came from in the
// source.
std::vector<uint8_t> ramp(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

using kel_fake::StackFrame;
using kel_fake::free_stack_frame;

// Joins a real adapter record to a fake buffer pool. Tests drive the Mp functions and the per-kind
// method tables, then read what the pool recorded: allocations, recycles, completions and transmit
// starts. osdev() leads to the adapter through the bus handles set in SetUp, so these must be in
// place before a buffer is allocated.
class WbufTest : public KdlTest {
protected:
    void SetUp() override
    {
        KdlTest::SetUp();
        MP_ADAPTER* a = &main_.adapter;
        a->MiniportAdapterHandle = main_.handle();
        // Points at a plain int. The tests compare this pointer with the one handed over on
        // requeue and do not read through it.
        a->Hw = (KEL_HW*)&fake_hw_;
        main_.bus.MiniportAdapterHandle = main_.handle();
        main_.bus.Adapter = a;
        kel_fake::wbuf_pool_setup(a, kPoolEntries);
    }
    void TearDown() override
    {
        // The pool is taken down while the adapter it was set up with still exists, so it goes
        // before the base fixture.
        kel_fake::wbuf_pool_teardown();
        KdlTest::TearDown();
    }

    void* osdev() { return main_.osdev(); }

    // Segments of the given sizes filled with one ramp; the frame starts
    // data_offset bytes into the chain and runs data_length bytes.
    StackFrame make_stack_frame(const std::vector<ULONG>& segments, ULONG data_offset, ULONG data_length)
    {
        std::vector<std::vector<uint8_t>> bytes;
        uint8_t value = 0;
        for (ULONG size : segments) {
            bytes.push_back(ramp(size, value));
            // Carries the ramp on into the next segment: sizes 20, 30 and 50 start at 0, 20 and
            // 50, so with data_offset 5 the frame's first byte is 5.
            value = (uint8_t)(value + size);
        }
        return kel_fake::make_stack_frame(&main_.adapter, std::move(bytes), data_offset, data_length);
    }

    // Kind-4 buffer holding the bytes.
    wbuf* rx_copy_with(const std::vector<uint8_t>& bytes)
    {
        wbuf* b = MpWbufAlloc(osdev(), WBUF_RX_COPY, (uint32_t)bytes.size());
        EXPECT_NE(nullptr, b);
        // For the receive kinds set_pktlen sets the frame length. For WBUF_TX_NBL the same call
        // reserves room at the front and leaves the length at 0.
        EXPECT_EQ(0, b->methods->set_pktlen(b, (uint16_t)bytes.size()));
        std::memcpy(b->data, bytes.data(), bytes.size());
        return b;
    }

    // Pool buffer holding the bytes after its headroom.
    wbuf* mgmt_with(const std::vector<uint8_t>& bytes)
    {
        // The size argument has no effect on pool kinds. The copy below is unchecked, so bytes
        // must fit in the 2500 - 64 = 2436 bytes after the headroom.
        wbuf* b = MpWbufAlloc(osdev(), WBUF_TX_MGMT, 2500);
        EXPECT_NE(nullptr, b);
        std::memcpy(b->data, bytes.data(), bytes.size());
        b->pktlen = (uint16_t)bytes.size();
        return b;
    }

    // Freed WBUF_RX buffers collect in the fake's requeued list. Completing them releases them for
    // good, and clearing the list keeps no pointers to freed buffers.
    void free_requeued()
    {
        for (wbuf* b : wbuf_pool().requeued)
            MpWbufComplete(osdev(), b);
        wbuf_pool().requeued.clear();
    }

    int fake_hw_ = 0;
};

// ---- allocation ---------------------------------------------------------------------

class WbufNoBufferKindTest : public WbufTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WbufNoBufferKindTest, AllocatesNothing)
{
    const size_t before = plat::outstanding_allocations();
    EXPECT_EQ(nullptr, MpWbufAlloc(osdev(), GetParam(), 100));
    EXPECT_EQ(0, wbuf_pool().pool_pops);
    EXPECT_TRUE(wbuf_pool().rx_alloc_sizes.empty());
    EXPECT_TRUE(wbuf_pool().tx_alloc_sizes.empty());
    EXPECT_EQ(before, plat::outstanding_allocations());
}

// 0 is the kind of frames that arrive from the stack and are not allocated here, 6 has no method
// table, 8 lies just past the last kind, and the last value is the largest possible.
INSTANTIATE_TEST_SUITE_P(Kinds, WbufNoBufferKindTest, ::testing::Values(0u, 6u, 8u, 0xFFFFFFFFu));

class WbufPoolKindTest : public WbufTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WbufPoolKindTest, TakesAPoolEntryWithDataAfterTheHeadroomAndKindOne)
{
    wbuf* b = MpWbufAlloc(osdev(), GetParam(), 16);
    ASSERT_NE(nullptr, b);
    auto* entry = (MP_TX_BUFFER*)b->owner;
    EXPECT_EQ(&entry->Wbuf, b);
    EXPECT_EQ(entry->DmaArea, b->buf_start);
    EXPECT_EQ(b->buf_start + WBUF_POOL_HEADROOM, b->data);
    EXPECT_EQ(MP_TX_BUFFER_SIZE, b->buf_size) << "the size asked for is ignored";
    // Whatever pool kind was asked for, the buffer reports WBUF_TX_MGMT, so code that looks at
    // kind treats the pool kinds alike. The method table is what still tells them apart.
    EXPECT_EQ((uint32_t)WBUF_TX_MGMT, b->kind);
    wbuf probe{};
    // Binds a second wbuf to the same entry just to learn which table belongs to the asked kind.
    MpWbufInit(&probe, GetParam(), 0, entry);
    EXPECT_EQ(probe.methods, b->methods) << "the asked kind's table";
    EXPECT_EQ(kPoolEntries - 1, wbuf_pool().free_entries.size());

    MpWbufComplete(osdev(), b);  // kind 1: released back to the pool
    EXPECT_EQ(kPoolEntries, wbuf_pool().free_entries.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, WbufPoolKindTest, ::testing::Values(1u, 2u, 7u));

TEST_F(WbufTest, PoolKindsHaveATableEachAndKindSixNone)
{
    wbuf a{}, b{}, c{}, six{};
    MP_TX_BUFFER* e = wbuf_pool().entries[0];
    MpWbufInit(&a, WBUF_TX_MGMT, 0, e);
    MpWbufInit(&b, WBUF_TX_BEACON, 0, e);
    MpWbufInit(&c, WBUF_TX_INTERNAL, 0, e);
    MpWbufInit(&six, 6, 0, nullptr);
    EXPECT_NE(a.methods, b.methods);
    EXPECT_NE(b.methods, c.methods);
    EXPECT_EQ(nullptr, six.methods);
    MpWbufFree(&six);  // no table: nothing happens
}

TEST_F(WbufTest, EmptyPoolGivesNoBuffer)
{
    std::vector<wbuf*> taken;
    for (size_t i = 0; i < kPoolEntries; i++)
        taken.push_back(MpWbufAlloc(osdev(), WBUF_TX_MGMT, 0));
    // Asks for another pool kind than the four taken, which shows that the kinds draw on one
    // shared pool.
    EXPECT_EQ(nullptr, MpWbufAlloc(osdev(), WBUF_TX_BEACON, 0));
    for (wbuf* b : taken)
        MpWbufFree(b);
    EXPECT_EQ(kPoolEntries, wbuf_pool().free_entries.size());
}

TEST_F(WbufTest, EngineKindsAreBoundToTheirRecords)
{
    // The engine kinds differ in who releases them. MpWbufComplete frees a WBUF_RX buffer, but
    // leaves WBUF_TX_NBL alone, so that frame still needs MpWbufFree.
    wbuf* rx = MpAllocRxBuffer(&main_.adapter, 1000);  // what MpWbufAlloc(3) returns
    ASSERT_NE(nullptr, rx);
    auto* rec = (MP_RX_BUFFER*)rx->owner;
    EXPECT_EQ((uint32_t)WBUF_RX, rx->kind);
    EXPECT_EQ(rec->DataAddress, rx->buf_start);
    EXPECT_EQ(1000, rx->buf_size);
    // Despite its name, buf_len holds the low 32 bits of the buffer's bus address here; the size
    // is in buf_size.
    EXPECT_EQ((uint32_t)rec->DataPhysical, rx->buf_len);
    EXPECT_EQ((uint32_t)rec->DataPhysical, rx->methods->map_single(osdev(), rx, 1, nullptr))
        << "the receive path maps to the buffer's bus address";
    MpWbufComplete(osdev(), rx);  // kind 3: the receive buffer is freed
    EXPECT_EQ(1u, wbuf_pool().rx_frees.size());

    wbuf* copy = MpWbufAlloc(osdev(), WBUF_RX_COPY, 300);
    wbuf* frame = MpWbufAlloc(osdev(), WBUF_TX_NBL, 164);
    ASSERT_NE(nullptr, copy);
    ASSERT_NE(nullptr, frame);
    // Kinds WBUF_RX and WBUF_RX_COPY share the receive allocator, so both sizes show up in the
    // same list.
    EXPECT_EQ((std::vector<ULONG>{1000, 300}), wbuf_pool().rx_alloc_sizes);
    EXPECT_EQ((std::vector<ULONG>{164}), wbuf_pool().tx_alloc_sizes);
    EXPECT_EQ(((MP_TX_DESC*)frame->owner)->DataBuffer, frame->buf_start);
    MpWbufComplete(osdev(), frame);  // other kinds: nothing
    EXPECT_TRUE(wbuf_pool().desc_recycles.empty());
    MpWbufFree(frame);
    MpWbufFree(copy);
    EXPECT_EQ(1u, wbuf_pool().desc_recycles.size());
    EXPECT_EQ(1u, wbuf_pool().rx_recycles.size());
}

// ---- bounds -------------------------------------------------------------------------

struct BoundCase {
    const char* desc;
    uint32_t kind;
    uint16_t initial_length;  // frame set up before the operation
    // Wraps the differing results of the methods, a pointer from push and pull and a 0 status from
    // the others, into one yes or no.
    std::function<bool(wbuf*)> op;  // true when the operation went through
    bool accepted;
};

class WbufBoundTest : public WbufTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(WbufBoundTest, OperationsStayInsideTheBuffer)
{
    const BoundCase& c = GetParam();
    wbuf* b = MpWbufAlloc(osdev(), c.kind, 200);
    ASSERT_NE(nullptr, b);
    // Each kind reaches its starting length in its own way. For a frame, 64 bytes are reserved and
    // initial_length of them are then prepended: with 24, data starts at 40 and 40 bytes of
    // reserve remain.
    if (c.kind == WBUF_TX_NBL) {
        ASSERT_EQ(0, b->methods->set_pktlen(b, 64));
        ASSERT_NE(nullptr, b->methods->push(b, c.initial_length));
    } else if (c.kind == WBUF_RX_COPY) {
        ASSERT_EQ(0, b->methods->set_pktlen(b, c.initial_length));
    } else {
        b->pktlen = c.initial_length;
    }
    // Taken after the setup, so a refused operation can be shown to have left both the start and
    // the length alone.
    const uint8_t* data = b->data;
    const uint16_t length = b->pktlen;
    EXPECT_EQ(c.accepted, c.op(b)) << c.desc;
    if (!c.accepted) {
        EXPECT_EQ(data, b->data) << c.desc << ": refused, nothing changed";
        EXPECT_EQ(length, b->pktlen) << c.desc;
    }
    MpWbufFree(b);
}

// Pairs of cases sit on either side of a limit. A pool frame of 10 bytes can grow by 2500 - 64 -
// 10 = 2426 but not by 2427. A frame buffer of 200 with data at 40 and 24 bytes used has 136 left,
// so 137 is refused.
INSTANTIATE_TEST_SUITE_P(
    Bounds, WbufBoundTest,
    ::testing::Values(
        BoundCase{"pool: prepend all the headroom", WBUF_TX_MGMT, 10,
                  [](wbuf* b) { return b->methods->push(b, 64) != nullptr; }, true},
        BoundCase{"pool: prepend beyond the headroom", WBUF_TX_MGMT, 10,
                  [](wbuf* b) { return b->methods->push(b, 65) != nullptr; }, false},
        BoundCase{"pool: trim the whole frame", WBUF_TX_MGMT, 10,
                  [](wbuf* b) { return b->methods->trim_tail(b, 10) == 0; }, true},
        BoundCase{"pool: trim beyond the length", WBUF_TX_MGMT, 10,
                  [](wbuf* b) { return b->methods->trim_tail(b, 11) == 0; }, false},
        BoundCase{"pool: extend to the end", WBUF_TX_MGMT, 10,
                  [](wbuf* b) { return b->methods->extend_tail(b, 2500 - 64 - 10) == 0; }, true},
        BoundCase{"pool: extend beyond the end", WBUF_TX_MGMT, 10,
                  [](wbuf* b) { return b->methods->extend_tail(b, 2500 - 64 - 9) == 0; }, false},
        BoundCase{"receive: strip the whole frame", WBUF_RX_COPY, 50,
                  [](wbuf* b) { return b->methods->pull(b, 50) != nullptr; }, true},
        BoundCase{"receive: strip beyond the length", WBUF_RX_COPY, 50,
                  [](wbuf* b) { return b->methods->pull(b, 51) != nullptr; }, false},
        BoundCase{"receive: trim beyond the length", WBUF_RX_COPY, 50,
                  [](wbuf* b) { return b->methods->trim_tail(b, 51) == 0; }, false},
        BoundCase{"receive: length beyond the buffer", WBUF_RX_COPY, 50,
                  [](wbuf* b) { return b->methods->set_pktlen(b, 201) == 0; }, false},
        BoundCase{"frame: prepend the rest of the reserve", WBUF_TX_NBL, 24,
                  [](wbuf* b) { return b->methods->push(b, 40) != nullptr; }, true},
        BoundCase{"frame: prepend beyond the reserve", WBUF_TX_NBL, 24,
                  [](wbuf* b) { return b->methods->push(b, 41) != nullptr; }, false},
        BoundCase{"frame: extend beyond the buffer", WBUF_TX_NBL, 24,
                  [](wbuf* b) { return b->methods->extend_tail(b, 200 - 40 - 24 + 1) == 0; }, false},
        BoundCase{"frame: reserve beyond the buffer", WBUF_TX_NBL, 24,
                  [](wbuf* b) { return b->methods->set_pktlen(b, 201) == 0; }, false}));

// ---- kind 5: the NDIS layer's own frames ----------------------------------------------

TEST_F(WbufTest, FrameBufferKeepsMdlAndNetBufferInStepWithData)
{
    wbuf* b = MpWbufAlloc(osdev(), WBUF_TX_NBL, 164);
    ASSERT_NE(nullptr, b);
    auto* d = (MP_TX_DESC*)b->owner;
    PMDL mdl = d->DataMdl;
    PNET_BUFFER nb = d->Nbl->FirstNetBuffer;

    // Reserves 64 bytes for headers to be prepended later: data moves to offset 64 while the
    // length and the MDL's byte count are 0.
    ASSERT_EQ(0, b->methods->set_pktlen(b, 64));
    EXPECT_EQ(b->buf_start + 64, b->data);
    EXPECT_EQ(0, b->pktlen);
    EXPECT_EQ(0u, mdl->ByteCount);
    EXPECT_EQ(d->MdlByteOffset + 64, mdl->ByteOffset);
    EXPECT_EQ((PUCHAR)mdl->StartVa + d->MdlByteOffset + 64, mdl->MappedSystemVa);

    const std::vector<uint8_t> frame = ramp(24, 0x40);
    // Eats into the reserve from behind, so the frame now starts at 64 - 24 = 40. The MDL's offset
    // and mapped address must move along, or NDIS would send from the old start.
    uint8_t* p = b->methods->push(b, 24);
    ASSERT_EQ(b->buf_start + 40, p);
    std::memcpy(p, frame.data(), frame.size());
    EXPECT_EQ(24u, mdl->ByteCount);
    EXPECT_EQ(d->MdlByteOffset + 40, mdl->ByteOffset);
    EXPECT_EQ((PUCHAR)p, mdl->MappedSystemVa);
    EXPECT_EQ(24u, nb->DataLength);

    // Grows the frame at the end from 24 to 30 bytes. MDL and NET_BUFFER have to follow, since
    // both carry a length of their own.
    ASSERT_EQ(0, b->methods->extend_tail(b, 6));
    EXPECT_EQ(30, b->pktlen);
    EXPECT_EQ(30u, mdl->ByteCount);
    EXPECT_EQ(30u, nb->DataLength);

    std::vector<uint8_t> out(64, 0xEE);
    EXPECT_EQ(24u, b->methods->copy_out(b, 0, 24, out.data())) << "read through the NET_BUFFER";
    EXPECT_EQ(frame, bytes_of(out.data(), 24));

    MpWbufFree(b);
    ASSERT_EQ(1u, wbuf_pool().desc_recycles.size());
    EXPECT_EQ(d, wbuf_pool().desc_recycles[0]);
}

TEST_F(WbufTest, WmmInfoIsStoredMaskedIntoItsFieldOnly)
{
    wbuf* b = MpWbufAlloc(osdev(), WBUF_TX_NBL, 64);
    ASSERT_NE(nullptr, b);
    PNET_BUFFER_LIST nbl = ((MP_TX_DESC*)b->owner)->Nbl;
    // The low digit 5 holds the priority, the next three, ABC, the VLAN id, and the digit above
    // them the WMM info. The bits beyond are set so that a write spilling out of its field would
    // show.
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = (PVOID)(uintptr_t)0xFFF0ABC5;
    EXPECT_EQ(5u, MpWbufGetUserPriority(b));
    EXPECT_EQ(0xABCu, MpWbufGetVlanId(b));
    EXPECT_EQ(0u, MpWbufGetWmmInfo(b));
    // 9 does not fit the mask and is stored as 1. The word goes from FFF0ABC5 to FFF1ABC5, with
    // the other fields unchanged.
    MpWbufSetWmmInfo(b, 9);
    EXPECT_EQ((uintptr_t)0xFFF1ABC5, (uintptr_t)NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo));
    EXPECT_EQ(1u, MpWbufGetWmmInfo(b));
    MpWbufFree(b);

    wbuf* flat = MpWbufAlloc(osdev(), WBUF_TX_MGMT, 0);
    MpWbufSetWmmInfo(flat, 3);  // no NBL behind it: nothing to do
    EXPECT_EQ(0u, MpWbufGetWmmInfo(flat));
    MpWbufFree(flat);
}

// ---- trim and untrim --------------------------------------------------------------------

TEST_F(WbufTest, TrimThenUntrimRestoresLengthMdlByteCountAndDataLength)
{
    wbuf* b = MpWbufAlloc(osdev(), WBUF_TX_NBL, 200);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(0, b->methods->set_pktlen(b, 64));
    // Prepends 60 of the 64 reserved bytes, which gives a 60-byte frame for the trim to shorten to
    // 56.
    ASSERT_NE(nullptr, b->methods->push(b, 60));
    PNET_BUFFER nb = ((MP_TX_DESC*)b->owner)->Nbl->FirstNetBuffer;

    // Without the trimmed flag an untrim must do nothing, otherwise it would add four bytes the
    // frame never had.
    MpWbufUntrimTail(b);  // nothing was trimmed
    EXPECT_EQ(60, b->pktlen);
    EXPECT_EQ(60u, nb->CurrentMdl->ByteCount);

    ASSERT_EQ(0, MpWbufTrimTail(b));
    EXPECT_EQ(56, b->pktlen);
    // This flag is what a later untrim goes by. It records one trim of four bytes and not how many
    // there were, hence the refusal of a second.
    EXPECT_TRUE(b->flags & WBUF_FLAG_TAIL_TRIMMED);
    EXPECT_EQ(56u, nb->CurrentMdl->ByteCount);
    EXPECT_EQ(56u, nb->DataLength);
    EXPECT_NE(0, MpWbufTrimTail(b)) << "a second trim would be lost on untrim";

    MpWbufUntrimTail(b);
    EXPECT_EQ(60, b->pktlen);
    EXPECT_FALSE(b->flags & WBUF_FLAG_TAIL_TRIMMED);
    EXPECT_EQ(60u, nb->CurrentMdl->ByteCount);
    EXPECT_EQ(60u, nb->DataLength);
    MpWbufFree(b);
}

// A prepend between trim and untrim puts a new MDL in front: the four bytes
// go back to the MDL they were taken from, and the frame reads whole.
TEST_F(WbufTest, UntrimAfterAPrependPastTheStartRestoresTheTrimmedMdl)
{
    // Offset 0 leaves no room before the data, so the prepend below cannot move the start back and
    // needs an MDL of its own.
    StackFrame f = make_stack_frame({50}, 0, 50);
    wbuf* b = f.buf();
    ASSERT_EQ(0, MpWbufTrimTail(b));
    EXPECT_EQ(46u, f.mdls[0]->ByteCount);
    uint8_t* p = b->methods->push(b, 24);
    ASSERT_NE(nullptr, p);
    PMDL front = f.nb()->MdlChain;
    ASSERT_NE(f.mdls[0], front) << "NDIS put a new MDL in front";
    std::memset(p, 0xAB, 24);

    // The trimmed MDL is no longer first in the chain. Giving the four bytes to the front MDL
    // would make it 28 long and put bytes that are not part of the frame into its middle.
    MpWbufUntrimTail(b);
    EXPECT_EQ(24u, front->ByteCount) << "the new MDL keeps its size";
    EXPECT_EQ(50u, f.mdls[0]->ByteCount);
    // 50 - 4 trimmed + 24 prepended + 4 given back = 74.
    EXPECT_EQ(74, b->pktlen);
    EXPECT_EQ(74u, f.nb()->DataLength);
    std::vector<uint8_t> out(74);
    EXPECT_EQ(74u, b->methods->copy_out(b, 0, 74, out.data()));
    EXPECT_EQ(std::vector<uint8_t>(24, 0xAB), bytes_of(out.data(), 24));
    EXPECT_EQ(ramp(50, 0), bytes_of(out.data() + 24, 50));

    MpWbufRelease(b);
    EXPECT_EQ(f.mdls[0], f.nb()->MdlChain);
    EXPECT_EQ(50u, f.nb()->DataLength);
    free_stack_frame(f);
}

TEST_F(WbufTest, TrimOfReceiveBufferFollowsItsMdlAndFewerThanFourBytesAreRefused)
{
    wbuf* b = MpWbufAlloc(osdev(), WBUF_RX, 100);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(0, b->methods->set_pktlen(b, 70));
    auto* rec = (MP_RX_BUFFER*)b->owner;
    // For receive buffers the trim has to reach the record's MDL and NET_BUFFER too: 70 becomes 66
    // in both.
    ASSERT_EQ(0, MpWbufTrimTail(b));
    EXPECT_EQ(66u, rec->DataMdl->ByteCount);
    EXPECT_EQ(66u, rec->NetBuffer->DataLength);
    MpWbufUntrimTail(b);
    EXPECT_EQ(70u, rec->DataMdl->ByteCount);

    // Three bytes cannot give up four. The refusal must come before the length is changed, since 3
    // - 4 would wrap in a 16-bit field.
    ASSERT_EQ(0, b->methods->set_pktlen(b, 3));
    EXPECT_NE(0, MpWbufTrimTail(b));
    EXPECT_EQ(3, b->pktlen);
    EXPECT_FALSE(b->flags & WBUF_FLAG_TAIL_TRIMMED);
    MpWbufComplete(osdev(), b);
}

// ---- receive buffers -----------------------------------------------------------------

TEST_F(WbufTest, StripFromTheFrontMovesTheMdlWithTheData)
{
    wbuf* b = MpWbufAlloc(osdev(), WBUF_RX, 100);
    ASSERT_NE(nullptr, b);
    auto* rec = (MP_RX_BUFFER*)b->owner;
    ASSERT_EQ(0, b->methods->set_pktlen(b, 80));
    EXPECT_EQ(b->buf_start, b->data);
    EXPECT_EQ(80u, rec->DataMdl->ByteCount);
    // Stripping 30 of 80 bytes moves data forward and leaves 50. The MDL's offset, count and
    // mapped address follow, so what is handed on starts at the new front.
    uint8_t* p = b->methods->pull(b, 30);
    EXPECT_EQ(b->buf_start + 30, p);
    EXPECT_EQ(50, b->pktlen);
    EXPECT_EQ(rec->MdlByteOffset + 30, rec->DataMdl->ByteOffset);
    EXPECT_EQ(50u, rec->DataMdl->ByteCount);
    EXPECT_EQ((PVOID)p, rec->DataMdl->MappedSystemVa);
    ASSERT_EQ(0, b->methods->trim_tail(b, 4));
    EXPECT_EQ(46u, rec->DataMdl->ByteCount);
    MpWbufComplete(osdev(), b);
}

TEST_F(WbufTest, ReleasingAReceiveChainHandsEveryBufferBackResetAndCleared)
{
    wbuf* first = MpWbufAlloc(osdev(), WBUF_RX, 100);
    wbuf* second = MpWbufAlloc(osdev(), WBUF_RX, 100);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    auto* r1 = (MP_RX_BUFFER*)first->owner;
    auto* r2 = (MP_RX_BUFFER*)second->owner;
    ASSERT_EQ(0, first->methods->set_pktlen(first, 60));
    ASSERT_EQ(0, second->methods->set_pktlen(second, 40));
    // Moves the first MDL off its original offset, so that the reset checked below has something
    // to undo.
    ASSERT_NE(nullptr, first->methods->pull(first, 10));
    // Links the wbufs and their MDLs in one step; both links have to be cut again when the chain
    // is released.
    first->methods->append(first, second);
    EXPECT_EQ(second, first->next);
    EXPECT_EQ(r2->DataMdl, r1->DataMdl->Next) << "the MDLs are chained too";
    first->flags = 0x4;
    first->priority = 5;

    // Freeing the head releases the whole chain in order. Each buffer is requeued to the adapter's
    // Hw on its own.
    MpWbufFree(first);
    ASSERT_EQ((std::vector<wbuf*>{first, second}), wbuf_pool().requeued);
    EXPECT_EQ((std::vector<KEL_HW*>{main_.adapter.Hw, main_.adapter.Hw}), wbuf_pool().requeue_hw);
    // A reused buffer must start fresh: a leftover next or MDL link would drag an old neighbour
    // into a new frame, and an unreset MDL would describe too small an area.
    for (MP_RX_BUFFER* r : {r1, r2}) {
        EXPECT_EQ(nullptr, r->Wbuf.next);
        EXPECT_EQ(nullptr, r->Wbuf.data);
        EXPECT_EQ(0, r->Wbuf.pktlen);
        EXPECT_EQ(0u, r->Wbuf.flags);
        EXPECT_EQ(0u, r->Wbuf.priority);
        EXPECT_EQ(nullptr, r->DataMdl->Next);
        EXPECT_EQ(r->MdlByteOffset, r->DataMdl->ByteOffset);
        EXPECT_EQ(r->MdlByteCount, r->DataMdl->ByteCount);
    }
    EXPECT_TRUE(wbuf_pool().rx_frees.empty()) << "ring buffers are reused, not freed";
    free_requeued();
}

TEST_F(WbufTest, FreeingACopyChainReturnsEveryBufferToTheReceiveLists)
{
    wbuf* a = rx_copy_with(ramp(10, 0));
    wbuf* b = rx_copy_with(ramp(10, 10));
    a->methods->append(a, b);
    // Were b linked behind itself, b->next would be b and a walk over the chain would not end.
    a->methods->append(a, b);  // already in the chain: no loop is made
    EXPECT_EQ(nullptr, b->next);
    MpWbufFree(a);
    EXPECT_EQ((std::vector<wbuf*>{a, b}), wbuf_pool().rx_recycles);
}

// ---- copies and clones -----------------------------------------------------------------

TEST_F(WbufTest, ChainCopyReadsAcrossBuffersFromAnOffset)
{
    wbuf* a = rx_copy_with(ramp(10, 0));
    wbuf* b = rx_copy_with(ramp(6, 10));
    wbuf* c = rx_copy_with(ramp(4, 16));
    a->methods->append(a, b);
    // Called on the head again: append looks for the end of the chain, so c lands behind b.
    a->methods->append(a, c);

    std::vector<uint8_t> out(32, 0xEE);
    // The chain holds 10 + 6 + 4 = 20 bytes. From offset 4, the first buffer gives 6 and the
    // second 6, so the read ends exactly where the third begins.
    EXPECT_EQ(12u, a->methods->copy_out(a, 4, 12, out.data()));
    EXPECT_EQ(ramp(12, 4), bytes_of(out.data(), 12));
    // Offset 16 is the start of the third buffer, which has 4 bytes, so 30 asked for gives 4.
    EXPECT_EQ(4u, a->methods->copy_out(a, 16, 30, out.data())) << "stops at the end of the chain";
    EXPECT_EQ(ramp(4, 16), bytes_of(out.data(), 4));
    EXPECT_EQ(0u, a->methods->copy_out(a, 20, 5, out.data())) << "offset at the end";
    MpWbufFree(a);
}

TEST_F(WbufTest, CopyOfAChainCopiesUpToThePacketLengthOfTheFirst)
{
    wbuf* a = rx_copy_with(ramp(10, 0));
    wbuf* b = rx_copy_with(ramp(6, 10));
    a->methods->append(a, b);
    // Set by hand to less than the 16 bytes chained. A receive copy takes its size from the first
    // buffer's pktlen, not from the sum of the chain.
    a->pktlen = 8;  // the first buffer's length bounds the copy

    wbuf* copy = MpWbufCopy(osdev(), a);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ((uint32_t)WBUF_RX_COPY, copy->kind);
    EXPECT_EQ(8, copy->pktlen);
    EXPECT_EQ(ramp(8, 0), bytes_of(copy->data, 8));
    MpWbufFree(copy);
    MpWbufFree(a);
}

// The MDL chain may hold more than the frame (a trailing slack the stack
// left): a copy ends with the NET_BUFFER's data.
TEST_F(WbufTest, StackFrameCopyStopsAtTheDataLengthNotTheChain)
{
    // The segments make 100 bytes, but the frame covers 5 to 44 and ends inside the second MDL,
    // leaving 55 bytes that a copy must not touch.
    StackFrame f = make_stack_frame({20, 30, 50}, 5, 40);
    wbuf* b = f.buf();
    std::vector<uint8_t> out(100, 0xEE);
    EXPECT_EQ(40u, b->methods->copy_out(b, 0, 100, out.data()));
    EXPECT_EQ(ramp(40, 5), bytes_of(out.data(), 40));
    EXPECT_EQ(std::vector<uint8_t>(60, 0xEE), bytes_of(out.data() + 40, 60)) << "nothing past the data";
    EXPECT_EQ(10u, b->methods->copy_out(b, 30, 100, out.data()));
    EXPECT_EQ(0u, b->methods->copy_out(b, 40, 1, out.data())) << "offset at the end of the data";
    MpWbufRelease(b);
    free_stack_frame(f);
}

TEST_F(WbufTest, CopyOfAStackFrameReadsEveryMdl)
{
    // The frame takes 15 bytes from the first MDL, 30 from the second and 45 from the third, 90
    // together, so a skipped or misread MDL shows in the ramp.
    StackFrame f = make_stack_frame({20, 30, 50}, 5, 90);
    wbuf* copy = MpWbufCopy(osdev(), f.buf());
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(90, copy->pktlen);
    EXPECT_EQ(ramp(90, 5), bytes_of(copy->data, 90));
    MpWbufFree(copy);

    // A copy that cannot read the whole frame is given up, not returned short. The new buffer goes
    // back, making two recycles with the one freed above.
    plat::fail_nth_mdl_mapping(2);  // the second MDL cannot be mapped: short copy
    EXPECT_EQ(nullptr, MpWbufCopy(osdev(), f.buf()));
    EXPECT_EQ(2u, wbuf_pool().rx_recycles.size()) << "the short copy's buffer went back";
    MpWbufRelease(f.buf());
    free_stack_frame(f);
}

TEST_F(WbufTest, ReleasedCloneReleasesItsSourceWithTheCompletionStatus)
{
    StackFrame f = make_stack_frame({40}, 0, 40);
    wbuf* clone = MpWbufClone(osdev(), f.buf());
    ASSERT_NE(nullptr, clone);
    // The clone is a flat pool copy that holds on to its source. Releasing the clone releases the
    // source too, so the test does not release f.buf() itself.
    EXPECT_EQ(f.buf(), clone->parent);
    EXPECT_EQ(40, clone->pktlen);
    EXPECT_EQ(ramp(40, 0), bytes_of(clone->data, 40));
    EXPECT_EQ(kPoolEntries - 1, wbuf_pool().free_entries.size());

    MP_TX_DESC* desc = f.desc;
    // The status set on the clone is passed on to the source, so the stack hears the result of the
    // buffer that was really sent.
    clone->status = 1;  // not sent
    MpWbufRelease(clone);
    ASSERT_EQ(1u, wbuf_pool().completions.size());
    EXPECT_EQ(desc, wbuf_pool().completions[0].desc);
    EXPECT_EQ(1u, wbuf_pool().completions[0].status);
    EXPECT_EQ((std::vector<MP_TX_DESC*>{desc}), wbuf_pool().desc_frees);
    EXPECT_EQ(kPoolEntries, wbuf_pool().free_entries.size());
    // The pool entry outlives the release, so its cleared parent can be read here. A stale parent
    // would release the source a second time on reuse.
    EXPECT_EQ(nullptr, clone->parent);
    free_stack_frame(f);
}

TEST_F(WbufTest, CloneThatDoesNotFitOrCannotBeReadIsRefused)
{
    wbuf* big = MpWbufAlloc(osdev(), WBUF_RX_COPY, 3000);
    ASSERT_NE(nullptr, big);
    // One byte more than the 2500 - 64 = 2436 that a pool buffer holds after its headroom.
    ASSERT_EQ(0, big->methods->set_pktlen(big, 2500 - 64 + 1));
    EXPECT_EQ(nullptr, MpWbufClone(osdev(), big));
    EXPECT_EQ(kPoolEntries, wbuf_pool().free_entries.size()) << "the new buffer went back";
    MpWbufFree(big);

    StackFrame f = make_stack_frame({40}, 0, 40);
    plat::fail_mdl_mappings(true);
    // A refused clone does not take over its source, which stays with the caller and is released
    // below.
    EXPECT_EQ(nullptr, MpWbufClone(osdev(), f.buf()));
    plat::fail_mdl_mappings(false);
    EXPECT_EQ(kPoolEntries, wbuf_pool().free_entries.size());
    MpWbufRelease(f.buf());
    free_stack_frame(f);
}

// ---- kind 0: the stack's NBL ---------------------------------------------------------------

TEST_F(WbufTest, PrependRetreatsTheStackDataStartAndReleaseGivesItBack)
{
    // 32 bytes lie unused before the data, and 32 + 68 = 100, so the data ends with the chain. The
    // prepend and the trailer below need one of these each.
    StackFrame f = make_stack_frame({100}, 32, 68);
    wbuf* b = f.buf();
    PNET_BUFFER nb = f.nb();
    // There is room in front, so the start just moves back from 32 to 8 and the length grows from
    // 68 to 92. No new MDL is needed.
    uint8_t* p = b->methods->push(b, 24);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(f.storage[0].data() + 8, p);
    EXPECT_EQ(92, b->pktlen);
    EXPECT_EQ(8u, nb->DataOffset);
    EXPECT_EQ(92u, nb->DataLength);
    EXPECT_NE(nullptr, nb->MiniportReserved[0]) << "the retreat is remembered";

    // The trailer gets an MDL of its own behind the chain, as the stack's last MDL is full.
    ASSERT_EQ(0, b->methods->extend_tail(b, 8)) << "trailer behind the chain";
    EXPECT_EQ(100u, nb->DataLength);
    EXPECT_EQ(100, b->pktlen);
    ASSERT_NE(nullptr, f.mdls[0]->Next);
    EXPECT_EQ(8u, f.mdls[0]->Next->ByteCount);
    EXPECT_NE(0, b->methods->extend_tail(b, 8)) << "one trailer only";

    b->status = 0;
    // The stack must get its NBL back as it was, so the trailer and the retreat are undone before
    // the completion. The fake notes offset and length at that moment to prove the order.
    MpWbufRelease(b);
    ASSERT_EQ(1u, wbuf_pool().completions.size());
    const kel_fake::CompletedDesc& c = wbuf_pool().completions[0];
    EXPECT_EQ(32u, c.nb_data_offset) << "restored before completion";
    EXPECT_EQ(68u, c.nb_data_length);
    EXPECT_EQ(nullptr, c.nb_reserved0);
    EXPECT_EQ(nullptr, f.mdls[0]->Next) << "the trailer MDL is gone";
    // Both lists of helper blocks must be back to 0 outstanding, or each sent frame would leak
    // some.
    EXPECT_EQ(0, wbuf_pool().adjust16.Outstanding);
    EXPECT_EQ(0, wbuf_pool().adjust8.Outstanding);
    EXPECT_EQ(1u, wbuf_pool().desc_frees.size());
    free_stack_frame(f);
}

TEST_F(WbufTest, PrependPastTheStartOfTheStackBufferIsUndoneOnRelease)
{
    // The data starts at the very first byte of the buffer, so NDIS has to put a new MDL in front
    // for the 16 bytes.
    StackFrame f = make_stack_frame({50}, 0, 50);
    wbuf* b = f.buf();
    uint8_t* p = b->methods->push(b, 16);
    ASSERT_NE(nullptr, p);
    EXPECT_NE(f.mdls[0], f.nb()->MdlChain) << "NDIS put a new MDL in front";
    std::memset(p, 0xAB, 16);
    std::vector<uint8_t> out(66);
    EXPECT_EQ(66u, b->methods->copy_out(b, 0, 66, out.data()));
    EXPECT_EQ(std::vector<uint8_t>(16, 0xAB), bytes_of(out.data(), 16));
    EXPECT_EQ(ramp(50, 0), bytes_of(out.data() + 16, 50));
    // The first 16 bytes are in the new MDL, so offset 20 is byte 20 - 16 = 4 of the old one,
    // whose ramp value is 4.
    uint8_t* at = MpWbufOffsetPtr(b, 20);
    ASSERT_NE(nullptr, at);
    EXPECT_EQ(4, *at) << "offsets count from the new start, across MDLs";

    MpWbufRelease(b);
    EXPECT_EQ(f.mdls[0], f.nb()->MdlChain);
    EXPECT_EQ(0u, f.nb()->DataOffset);
    EXPECT_EQ(50u, f.nb()->DataLength);
    free_stack_frame(f);
}

TEST_F(WbufTest, StackFramePrependThatCannotBeMappedChangesNothing)
{
    StackFrame f = make_stack_frame({100}, 32, 60);
    wbuf* b = f.buf();
    // The prepend moves the start and then has to map it. When the mapping fails, the NET_BUFFER
    // must be put back, with no retreat remembered and no helper block kept.
    plat::fail_nth_mdl_mapping(1);
    EXPECT_EQ(nullptr, b->methods->push(b, 24));
    EXPECT_EQ(32u, f.nb()->DataOffset);
    EXPECT_EQ(60u, f.nb()->DataLength);
    EXPECT_EQ(60, b->pktlen);
    EXPECT_EQ(nullptr, f.nb()->MiniportReserved[0]);
    EXPECT_EQ(0, wbuf_pool().adjust16.Outstanding);
    MpWbufRelease(b);
    free_stack_frame(f);
}

TEST_F(WbufTest, TrailerNeedsAPrependAndAChainEndingWithTheData)
{
    StackFrame plain = make_stack_frame({100}, 0, 100);
    EXPECT_NE(0, plain.buf()->methods->extend_tail(plain.buf(), 8)) << "no prior prepend";
    MpWbufRelease(plain.buf());
    free_stack_frame(plain);

    StackFrame slack = make_stack_frame({100}, 32, 50);  // 18 unused bytes after the data
    // A prepend comes first so that the trailer is refused because of the slack and not for want
    // of a prepend.
    ASSERT_NE(nullptr, slack.buf()->methods->push(slack.buf(), 8));
    EXPECT_NE(0, slack.buf()->methods->extend_tail(slack.buf(), 8)) << "the trailer would not follow the frame";
    EXPECT_EQ(58u, slack.nb()->DataLength);
    MpWbufRelease(slack.buf());
    free_stack_frame(slack);
}

TEST_F(WbufTest, OffsetPointerWalksTheMdlsAndRefusesOffsetsPastTheFrame)
{
    StackFrame f = make_stack_frame({20, 30, 50}, 5, 90);
    wbuf* b = f.buf();
    ASSERT_NE(nullptr, MpWbufOffsetPtr(b, 0));
    EXPECT_EQ(5, *MpWbufOffsetPtr(b, 0));
    // Frame offset 25 is chain offset 30. The first MDL holds 20 of these, which leaves byte 10 of
    // the second.
    EXPECT_EQ(f.storage[1].data() + 10, MpWbufOffsetPtr(b, 25));
    // The frame's last byte: 89 + 5 = 94, less 20 and 30, is byte 44 of the third MDL.
    EXPECT_EQ(f.storage[2].data() + 44, MpWbufOffsetPtr(b, 89));
    // The chain has five more bytes here, but the limit is the frame's length, not the memory
    // behind it.
    EXPECT_EQ(nullptr, MpWbufOffsetPtr(b, 90));
    plat::fail_nth_mdl_mapping(2);
    EXPECT_EQ(nullptr, MpWbufOffsetPtr(b, 25));
    MpWbufRelease(b);
    free_stack_frame(f);

    wbuf* flat = mgmt_with(ramp(30, 0));
    EXPECT_EQ(flat->data + 29, MpWbufOffsetPtr(flat, 29));
    EXPECT_EQ(nullptr, MpWbufOffsetPtr(flat, 30));
    MpWbufFree(flat);
}

// ---- pool buffers ---------------------------------------------------------------------------

TEST_F(WbufTest, FlatTransmitMappingHandsOneFragmentToTheTransmitStartAtDispatch)
{
    wbuf* b = mgmt_with(ramp(30, 0));
    // Uses 4 of the 64 headroom bytes, so the data starts at 60 and is 34 long. The bus address
    // handed to the hardware must move back by the same amount.
    ASSERT_NE(nullptr, b->methods->push(b, 4));
    auto* entry = (MP_TX_BUFFER*)b->owner;
    int tx_arg = 0;
    // A failing result, to show that map_tx passes on what the transmit start returned.
    wbuf_pool().tx_start_result = NDIS_STATUS_RESOURCES;
    EXPECT_EQ(NDIS_STATUS_RESOURCES, b->methods->map_tx(osdev(), b, 0, &tx_arg));
    ASSERT_EQ(1u, wbuf_pool().tx_starts.size());
    const kel_fake::TxStart& s = wbuf_pool().tx_starts[0];
    EXPECT_EQ(b, s.buf);
    EXPECT_EQ(&tx_arg, s.arg);
    // The caller is at PASSIVE_LEVEL, so map_tx raises the level around the call and must lower it
    // again afterwards.
    EXPECT_EQ(DISPATCH_LEVEL, s.irql);
    ASSERT_EQ(1u, s.fragments.size());
    EXPECT_EQ(entry->DmaAreaPhysical + 60, s.fragments[0].PhysicalAddress) << "bus address of the data";
    EXPECT_EQ(34u, s.fragments[0].Length);
    EXPECT_EQ((uint32_t)(entry->DmaAreaPhysical + 60), b->buf_len);
    EXPECT_EQ(b->buf_len, b->methods->map_single(osdev(), b, 0, nullptr));
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    MpWbufFree(b);
}

TEST_F(WbufTest, RecycledPoolBufferKeepsOnlyItsLongLivedFlags)
{
    wbuf* b = mgmt_with(ramp(10, 0));
    // Sets every flag so that the check shows both sides: the recycle flags are cleared and the
    // others, 0x2000 among them, survive.
    b->flags = 0xFFFFFFFF;
    b->priority = 3;
    b->status = 1;
    b->node = &fake_hw_;
    b->extra[0] = 1;
    b->extra[1] = 2;
    MpWbufFree(b);
    EXPECT_EQ(0xFFFFFFFF & ~WBUF_RECYCLE_FLAGS, b->flags);
    EXPECT_TRUE(b->flags & 0x2000);
    EXPECT_EQ(nullptr, b->data);
    EXPECT_EQ(0, b->pktlen);
    EXPECT_EQ(0u, b->priority);
    EXPECT_EQ(0u, b->status);
    EXPECT_EQ(nullptr, b->node);
    EXPECT_EQ(0u, b->extra[0] | b->extra[1]);
}

TEST_F(WbufTest, ClearResetsTheFrameStateAndKeepsTheBinding)
{
    wbuf* b = mgmt_with(ramp(10, 0));
    const wbuf_methods* methods = b->methods;
    uint8_t* start = b->buf_start;
    wbuf other{};
    // next and parent point to the same local so that the difference shows: MpWbufClear drops the
    // parent but keeps the chain link.
    b->next = &other;
    b->parent = &other;
    b->flags = 0xFFFFFFFF;
    b->status = 7;
    b->extra[0] = 9;
    MpWbufClear(b);
    EXPECT_EQ(nullptr, b->data);
    EXPECT_EQ(nullptr, b->parent);
    EXPECT_EQ(0xFFFFFFFF & ~WBUF_CLEAR_FLAGS, b->flags);
    EXPECT_EQ(0u, b->status);
    EXPECT_EQ(0u, b->extra[0]);
    EXPECT_EQ(&other, b->next);
    EXPECT_EQ(methods, b->methods);
    EXPECT_EQ(start, b->buf_start);
    EXPECT_EQ((uint32_t)WBUF_TX_MGMT, b->kind);
    // Unlinks the local wbuf before the free, because it is not a pool buffer and must not be
    // released with b.
    b->next = nullptr;
    MpWbufFree(b);
}

TEST_F(WbufTest, PostTransmitHookFillsTheCopyTargetOnlyWhenAsked)
{
    wbuf* b = mgmt_with(ramp(40, 0));
    std::vector<uint8_t> target(WBUF_COPY_TARGET_BYTES, 0xEE);
    b->copy_target = target.data();
    // A target alone is not enough. The hook copies when the flag is set as well, so the bytes
    // stay 0xEE here.
    b->methods->post_tx(osdev(), b);
    EXPECT_EQ(std::vector<uint8_t>(32, 0xEE), target) << "flag 0x1000 clear";
    b->flags |= WBUF_FLAG_COPY_TARGET;
    b->methods->post_tx(osdev(), b);
    // The copy is the smaller of the target's 32 bytes and the frame's length: 32 of 40 here, 10
    // of 10 for the shorter frame below.
    EXPECT_EQ(ramp(32, 0), target);
    MpWbufFree(b);

    wbuf* shorter = mgmt_with(ramp(10, 100));
    std::vector<uint8_t> t2(WBUF_COPY_TARGET_BYTES, 0xEE);
    shorter->copy_target = t2.data();
    shorter->flags |= WBUF_FLAG_COPY_TARGET;
    shorter->methods->post_tx(osdev(), shorter);
    EXPECT_EQ(ramp(10, 100), bytes_of(t2.data(), 10));
    EXPECT_EQ(0xEE, t2[10]) << "nothing past the frame";
    MpWbufFree(shorter);
}

}  // namespace
