/*
 * Builds one simulated machine around a radio record, undoes it again, and gives tests the steps
 * in between: attaching, making vaps and nodes, and reading what the recording device layer
 * received. SetUp fills the device's capability and channel tables but does not attach, so a test
 * can change the tables first. The helpers record what they create in attached_, mem_destroyed_
 * and vaps_, and TearDown relies on these to release vaps, radio, memory handle and services in
 * that order. The allocation count taken in SetUp is compared at the end, so a leftover allocation
 * fails the test that made it.
 */
#include "tests/umac/adapter/adapter_fixture.h"

#include <algorithm>
#include <cstring>

#include "tests/fakes/fake_mp_wbuf_pool.h"
#include "tests/fakes/fake_radio.h"
#include "tests/support/os_layer.h"
#include "umac/node/ieee80211_node_modules.h"

namespace adapter_test {

void AdapterTest::SetUp()
{
    PlatformTest::SetUp();
    kel_test::reset_os_layer_globals();
    kel_fake::reset_umac_services();
    kel_fake::reset_adapter_deps();
    kel_fake::reset_fake_dev();
    kel_fake::reset_frame_deps();
    kel_fake::reset_power_fake();
    kel_adapter_first_attach = 1;
    MpGlobalAdapterListInit();
    // Taken before the services, the pool and the memory handle exist, so TearDown must release
    // all of these before it compares.
    baseline_ = plat::outstanding_allocations();

    kel_test::start_adapter_services(&adapter_, &handle_storage_);
    kel_fake::wbuf_pool_setup(&adapter_, kPoolBuffers);

    bus_.MiniportAdapterHandle = &handle_storage_;
    bus_.Adapter = &adapter_;
    mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_, nullptr, nullptr, nullptr,
                                 nullptr);
    ASSERT_NE(nullptr, mem_);
    bus_.MemoryHandle = mem_;
    NdisInitializeReadWriteLock(&adapter_.PortLock);
    hw_ = std::make_unique<KEL_HW>();
    std::memset(hw_.get(), 0, sizeof(KEL_HW));
    hw_->BusInfo = &bus_;
    // The radio record is a member of hw_ and has no allocation of its own; it stays readable
    // after a detach and ends with hw_.reset().
    kr_ = &hw_->Radio;
    kr_->mem_handle = mem_;   // the hardware object's handle

    // An 802.11n chip with three chains.
    auto& t = table();
    for (uint32_t id : {12u, 13u, 26u, 30u, 31u})
        t.caps[id] = 1;
    t.caps[22] = 7;
    t.caps[23] = 7;
    t.caps[24] = 7;
    t.caps[25] = 7;
    // One frequency can have several records: 2437 is added three times with different flags,
    // which is why chan() matches both values.
    auto add = [&](uint16_t freq, uint32_t flags) {
        kel_channel c{};
        c.channel = freq;
        c.channel_flags = flags;
        c.max_reg_tx_power = 20;
        t.channels.push_back(c);
    };
    add(2412, kChan11g);
    add(2437, kChanNgHt20);
    add(2437, kChanNgHt40Plus);
    add(2437, kChanNgHt40Minus);
    add(5180, kChan11a);
    add(5180, kChanNaHt40Plus);
}

void AdapterTest::TearDown()
{
    // destroy_vap removes the entry from vaps_, which ends the loop. It calls through the radio's
    // slots, so the vaps go before the detach.
    while (!vaps_.empty())
        destroy_vap(vaps_.back());
    if (attached_)
        detach();
    plat::quiesce();
    EXPECT_EQ(0u, dev().live_nodes) << "device-layer nodes not detached";
    // A detach of a radio that held mem_ has already destroyed the handle. Tests that did not
    // attach, or attached with another handle, leave it to this call.
    if (!mem_destroyed_)
        kdl_mem_handle_destroy(mem_, nullptr);
    kel_fake::wbuf_pool_teardown();
    kel_test::stop_adapter_services(&adapter_);
    hw_.reset();
    kr_ = nullptr;
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
    kdl_os_mem_free_all();
    kel_test::reset_os_layer_globals();
    PlatformTest::TearDown();
}

NTSTATUS AdapterTest::attach()
{
    NTSTATUS status = kel_attach(kDevid, &hal_bus_, kr(), &bus_, &dev_config_, &hal_config_, &proto_);
    attached_ = status == STATUS_SUCCESS;
    return status;
}

void AdapterTest::attach_ok() { ASSERT_EQ(STATUS_SUCCESS, attach()); }

void AdapterTest::detach()
{
    // Read before kel_detach, which clears the field. TearDown needs to know whether the destroyed
    // handle was the fixture's own.
    bool ours = kr()->mem_handle == mem_;
    EXPECT_EQ(0, kel_detach(kr()));
    attached_ = false;
    mem_destroyed_ = mem_destroyed_ || ours;
}

// Flags must be equal, not just overlap. A miss records a failure and returns the first record, so
// the caller can run on to its end.
ieee80211_chan* AdapterTest::chan(uint16_t freq, uint32_t flags)
{
    for (int i = 0; i < ic()->ic_nchans; i++)
        if (ic()->ic_channels[i].ic_freq == freq && ic()->ic_channels[i].ic_flags == flags)
            return &ic()->ic_channels[i];
    ADD_FAILURE() << "no channel " << freq << "/" << std::hex << flags;
    return &ic()->ic_channels[0];
}

ieee80211_vap* AdapterTest::create_vap(uint32_t opmode, uint32_t flags, const uint8_t* mac)
{
    ieee80211_vap* vap = ic()->ic_vap_create(ic(), (int)opmode, 0, flags, mac);
    if (!vap)
        return nullptr;
    kel_fake::link_vap(ic(), vap);
    vaps_.push_back(vap);
    return vap;
}

ieee80211_node* AdapterTest::give_bss_node(ieee80211_vap* vap)
{
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, vap, vap->iv_myaddr);
    ieee80211_vap_set_bss_node(ni);
    plat::quiesce();   // the replaced BSS node's freed notice
    return ni;
}

ieee80211_node* AdapterTest::add_node(ieee80211_vap* vap, uint8_t last_byte)
{
    uint8_t mac[IEEE80211_ADDR_LEN] = {0x00, 0x11, 0x22, 0x33, 0x44, last_byte};
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, vap, mac);
    if (ni)
        ni->ni_ic = ic();
    return ni;
}

namespace {
// The adapter's vap delete, and the vaps the vap state machine freed itself
// (its last node gone in INIT).
void (*g_adapter_vap_delete)(vap_t) = nullptr;
std::vector<ieee80211_vap*> g_freed_vaps;

void recording_vap_delete(vap_t vap)
{
    g_freed_vaps.push_back(vap);
    g_adapter_vap_delete(vap);
}
}  // namespace

// Takes a vap from create_vap and removes it whether or not detaching its last node already makes
// the vap state machine delete it.
void AdapterTest::destroy_vap(ieee80211_vap* vap)
{
    vap->iv_state_flags &= ~(uint32_t)(0x10 | 0x2);
    kel_fake::unlink_vap(ic(), vap);
    g_freed_vaps.clear();
    // Wrapped once per attach: saving the recording function as the adapter's own would make it
    // call itself without end.
    if (ic()->ic_vap_delete != recording_vap_delete) {
        g_adapter_vap_delete = ic()->ic_vap_delete;
        ic()->ic_vap_delete = recording_vap_delete;
    }
    ieee80211_node_vap_detach(vap);
    plat::quiesce();   // the BSS node's freed notice reaches the vap before it goes
    // The pointer is only compared here, since the vap may be gone already; a second delete would
    // free it twice.
    if (std::find(g_freed_vaps.begin(), g_freed_vaps.end(), vap) == g_freed_vaps.end())
        ic()->ic_vap_delete(vap);
    vaps_.erase(std::find(vaps_.begin(), vaps_.end(), vap));
}

std::vector<std::vector<uint64_t>> AdapterTest::args_of(const std::string& op)
{
    std::vector<std::vector<uint64_t>> out;
    for (const auto& c : dev().only(op))
        out.push_back(c.args);
    return out;
}

void AdapterTest::enable_debug(uint32_t category)
{
    kdl_print_mask_set_bit(ic()->ic_print.mask, category, true);
}

std::vector<std::vector<uint8_t>> AdapterTest::sent_actions()
{
    std::vector<std::vector<uint8_t>> out;
    // 26 bytes are the 24-byte management header plus the category and action bytes. 0xD0 is
    // subtype 13 of type 0.
    for (const kel_fake::TxStarted& t : dev().tx) {
        if (t.bytes.size() >= 26 && t.bytes[0] == 0xD0)
            out.push_back(t.bytes);
    }
    return out;
}

}  // namespace adapter_test
