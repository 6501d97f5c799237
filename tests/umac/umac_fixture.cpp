/*
 * Builds a simulated machine, adapter, bus record and fake radio for a test and takes them apart
 * again, failing the test when memory is still allocated. Both ways of making a vap go through
 * new_vap, which initialises it against the radio and records it in vaps_; TearDown drains that
 * list through destroy_vap before it detaches the radio. Queued work is run with plat::quiesce
 * before steps that free what the work may still reach.
 */
#include "tests/umac/umac_fixture.h"

#include "tests/fakes/fake_mp_wbuf_pool.h"

#include "umac/node/ieee80211_node_modules.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"

#include <algorithm>
#include <cstring>

namespace umac_test {

int CountedFrame::frees = 0;

CountedFrame::CountedFrame()
{
    // One table serves all frames and outlives them. The release lambda captures nothing, so it
    // converts to a plain function pointer, and it can count because frees is static.
    static const wbuf_methods methods = [] {
        wbuf_methods m{};
        m.free = [](wbuf*) { frees++; };
        return m;
    }();
    // A new frame restarts the shared count, so construct all frames of a test before the first
    // release that should be counted.
    frees = 0;
    buf.methods = &methods;
}

constexpr size_t kMgmtPoolBuffers = 32;

void UmacTest::SetUp()
{
    PlatformTest::SetUp();
    kel_fake::reset_umac_services();
    kel_fake::reset_ciphers();
    kel_fake::reset_key_slots();
    kel_fake::reset_power_fake();
    MpGlobalAdapterListInit();

    adapter_.MiniportAdapterHandle = &handle_storage_;
    MpGlobalAdapterListAdd(&adapter_);
    KeInitializeMutex(&adapter_.AdapterMutex, 0);
    KeInitializeMutex(&adapter_.SecondMutex, 0);
    kdl_os_spin_lock_init(&adapter_.TimerLock);
    ASSERT_EQ(STATUS_SUCCESS, MpTimerThreadInit(&adapter_));
    ASSERT_EQ(STATUS_SUCCESS, MpWorkerThreadInit(&adapter_));   // deferred calls

    bus_.MiniportAdapterHandle = &handle_storage_;
    bus_.Adapter = &adapter_;
    bus_.MemoryHandle = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_, nullptr,
                                              nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, bus_.MemoryHandle);
    kel_fake::wbuf_pool_setup(&adapter_, kMgmtPoolBuffers);   // management frames

    radio_ = std::make_unique<kel_fake::FakeRadio>();
    kel_fake::init_radio(ic(), &bus_);
    // The radio's creation request comes back to this fixture. A test may empty the slot to play
    // an adapter that refuses.
    radio_->vap_create = [this](ieee80211_radio*, int opmode, int, uint32_t flags, const uint8_t*) {
        return adapter_vap_create((uint32_t)opmode, flags);
    };
}

void UmacTest::TearDown()
{
    // destroy_vap erases the entry it is given, which is what ends this loop. Taking the last
    // entry removes the newest vap first.
    while (!vaps_.empty())
        destroy_vap(&vaps_.back()->vap);
    if (attached_)
        ieee80211_ic_detach(ic());
    plat::quiesce();   // deferred calls still queued
    radio_.reset();
    kel_fake::wbuf_pool_teardown();
    kdl_mem_handle_destroy(bus_.MemoryHandle, nullptr);
    MpTimerThreadShutdown(&adapter_);
    MpWorkerThreadShutdown(&adapter_);
    MpGlobalAdapterListRemove(&adapter_);
    // Checked before the free-all below, which would otherwise hide a leak.
    if (plat::outstanding_allocations() != 0)
        ADD_FAILURE() << "still allocated at the end of the test:\n" << plat::leak_report();
    kdl_os_mem_free_all();
    PlatformTest::TearDown();
}

void UmacTest::enable_debug(uint32_t category)
{
    // Kept for new_vap, which applies it to vaps made later. The initial 64 fails its range test
    // and so means no category.
    debug_category_ = category;
    kdl_print_mask_set_bit(ic()->ic_print.mask, category, true);
    for (TestVap* v : vaps_)
        kdl_print_mask_set_bit(v->vap.iv_print.mask, category, true);
}

int UmacTest::resmgr_handlers(const void* context)
{
    ieee80211_resmgr* rm = ic()->ic_resmgr;
    int n = 0;
    // A null manager ends the loop at once and gives 0. Each slot adds 0 or 1, the value of the
    // whole condition.
    for (int i = 0; rm && i < IEEE80211_RESMGR_MAX_NOTIFY; i++)
        n += rm->rm_notify[i] != nullptr && (!context || rm->rm_notify_ctx[i] == context);
    return n;
}

void UmacTest::attach()
{
    // A failed assertion returns from here, so attached_ stays false and TearDown skips the
    // detach.
    ASSERT_EQ(0, ieee80211_ic_attach(ic(), &config));
    attached_ = true;
}

ieee80211_vap* UmacTest::new_vap(uint32_t opmode, uint32_t flags)
{
    TestVap* tv = new TestVap();
    std::memset(tv, 0, sizeof(*tv));
    ieee80211_vap* vap = &tv->vap;
    vap->iv_unit = (uint32_t)vaps_.size();
    if (debug_category_ < 64)
        kdl_print_mask_set_bit(vap->iv_print.mask, debug_category_, true);
    if (ieee80211_vap_init_fields(ic(), vap, opmode, 0, flags) != 1) {
        // A module could not be attached: undone as the adapter's creation does.
        ieee80211_vap_set_deleted(vap);
        ieee80211_vap_detach_all(vap);
        delete tv;
        return nullptr;
    }
    vap->iv_smartant_train_control = kel_fake::record_state_event;
    // From here the list owns the record; the failure path above frees it itself because it was
    // never listed.
    vaps_.push_back(tv);
    return vap;
}

ieee80211_vap* UmacTest::adapter_vap_create(uint32_t opmode, uint32_t flags)
{
    ieee80211_vap* vap = new_vap(opmode, flags);
    if (vap)
        ieee80211_vap_attach_late(vap);
    return vap;
}

ieee80211_vap* UmacTest::create_vap(uint32_t opmode, uint32_t flags)
{
    ieee80211_vap* vap = new_vap(opmode, flags);
    // ASSERT cannot be used in a function that returns a value, hence the separate null return.
    EXPECT_NE(nullptr, vap) << "a module could not be attached";
    if (!vap)
        return nullptr;
    kel_fake::link_vap(ic(), vap);
    ieee80211_vap_attach_late(vap);
    return vap;
}

ieee80211_node* UmacTest::give_bss_node(ieee80211_vap* vap)
{
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, vap, vap->iv_myaddr);
    ieee80211_vap_set_bss_node(ni);
    plat::quiesce();   // the replaced BSS node's freed notice
    return ni;
}

void UmacTest::destroy_vap(ieee80211_vap* vap)
{
    ieee80211_node_vap_detach(vap);
    plat::quiesce();   // the BSS node's freed notice reaches the vap before it goes
    kel_fake::unlink_vap(ic(), vap);

    ieee80211_vap_detach_all(vap);
    auto it = std::find_if(vaps_.begin(), vaps_.end(), [vap](TestVap* t) { return &t->vap == vap; });
    if (it != vaps_.end()) {
        delete *it;
        vaps_.erase(it);
    }
}

std::vector<std::pair<ieee80211_vap*, uint32_t>> UmacTest::csa_announcements()
{
    static const uint8_t kCsa[] = {0, 4, 37, 3, 1};
    std::vector<std::pair<ieee80211_vap*, uint32_t>> out;
    for (const kel_fake::MgtFrame& f : fake().mgt_frames) {
        // The pattern covers bytes 24 to 28 and byte 29 is the channel number returned, so the
        // length test must come first to keep these reads inside the frame.
        if (f.bytes.size() < 31 || f.bytes[0] != 0xD0 || memcmp(&f.bytes[24], kCsa, sizeof(kCsa)) != 0)
            continue;
        out.emplace_back(f.node ? f.node->ni_vap : nullptr, f.bytes[29]);
    }
    return out;
}

}  // namespace umac_test
