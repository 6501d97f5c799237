/*
 * Puts a simulated machine around each device-layer test and takes it away again. SetUp resets the
 * fakes, wires one adapter record to its PCI device and allocator, gives the next chip its default
 * capabilities and notes how many allocations are outstanding. A test may then add capabilities,
 * services or an interrupt, all before attach, and drive the device through sc and its operations.
 * TearDown frees the device if the test has not, and compares the allocation count with the noted
 * one before it dismantles the rest.
 */
#include "tests/lmac/lmac_fixture.h"

#include <cstring>

#include "ndis/mp_interrupt.h"
#include "tests/support/os_layer.h"
#include "tests/fakes/fake_mp_interrupt.h"

namespace lmac_test {

namespace {

// Returning FALSE disowns the interrupt, and the cleared flag keeps NDIS from queueing the DPC.
BOOLEAN isr(NDIS_HANDLE, PBOOLEAN queue_dpc, PULONG)
{
    *queue_dpc = FALSE;
    return FALSE;
}

void dpc(NDIS_HANDLE, PVOID, PVOID, PVOID) {}

}  // namespace

void LmacTest::SetUp()
{
    PlatformTest::SetUp();
    kel_test::reset_os_layer_globals();
    kel_fake::reset_fake_hal();
    kel_fake::reset_callbacks();
    kel_fake::reset_services();
    kel_fake::reset_interrupt_handle();
    kel_pktlog_hook_table = nullptr;
    kel_pktlog_rate_hook_table = nullptr;
    kel_hal_set_ani_notify_hook(nullptr);

    adapter_.MiniportAdapterHandle = &handle_storage_;
    osdev_.MiniportAdapterHandle = &handle_storage_;
    osdev_.Adapter = &adapter_;
    osdev_.CacheLineSize = 16;
    plat::register_adapter_device(&handle_storage_, &pci_, kInterruptLine);
    mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &osdev_, nullptr, nullptr, nullptr,
                                 nullptr);
    ASSERT_NE(nullptr, mem_);
    osdev_.MemoryHandle = mem_;

    config_.wmode_sel = KH_MODE_ALL;
    config_.wmode_sel_ht = KH_MODE_ALL;
    // A chip of the kr7300 kind: 802.11n with its chains.
    cap(30);
    // Mask 7 has three chains, for transmit (33) and receive (34); tests that want fewer overwrite
    // these entries.
    cap(33, 0, 7);
    cap(34, 0, 7);
    baseline_ = plat::outstanding_allocations();
}

void LmacTest::TearDown()
{
    if (sc)
        free_dev();
    // The leak check runs while services and interrupt are still up, because the baseline was
    // taken again with them in place.
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
    EXPECT_EQ(0u, kel_fake::fake_hal().live) << "hardware-layer handles not detached";
    if (services_)
        kel_test::stop_adapter_services(&adapter_);
    services_ = false;
    if (interrupt_)
        NdisMDeregisterInterruptEx(interrupt_);
    interrupt_ = nullptr;
    kdl_mem_handle_destroy(mem_, nullptr);
    plat::unregister_adapter_device(&handle_storage_);
    kdl_os_mem_free_all();
    kel_test::reset_os_layer_globals();
    kel_fake::reset_interrupt_handle();
    kel_pktlog_hook_table = nullptr;
    kel_pktlog_rate_hook_table = nullptr;
    kel_hal_set_ani_notify_hook(nullptr);
    PlatformTest::TearDown();
}

NTSTATUS LmacTest::attach(uint16_t devid)
{
    return kel_dev_attach(devid, &bus_, &upper_, kel_fake::recording_callbacks(), &osdev_, &sc, &ops, mem_,
                          &config_, &hal_config_);
}

void LmacTest::attach_ok(uint16_t devid)
{
    ASSERT_EQ(STATUS_SUCCESS, attach(devid));
    ASSERT_NE(nullptr, sc);
}

void LmacTest::free_dev()
{
    kel_dev_free(sc);
    // Cleared so that TearDown does not free the device a second time after a test has freed it.
    sc = nullptr;
    ops = nullptr;
}

NTSTATUS LmacTest::open(uint16_t freq, uint32_t flags, uint32_t init_hold)
{
    kel_channel chan{};
    chan.channel = freq;
    chan.channel_flags = flags;
    return sc->sc_ops.open(sc, &chan, init_hold);
}

namespace {
// The cast works because base is the first member of RecordingScheme, so bt->scheme must point
// into one. The call is recorded before the action runs, so the action already sees it in the
// list.
int scheme_call(kel_dev* sc, kel_bt_coex_info* bt, const char* what)
{
    RecordingScheme* r = (RecordingScheme*)bt->scheme;
    r->calls.push_back(what);
    if (r->action)
        r->action(sc, what);
    return 0;
}
}  // namespace

RecordingScheme::RecordingScheme(uint32_t type)
{
    base.type = type;
    base.init = [](kel_dev* sc, kel_bt_coex_info* bt) { return scheme_call(sc, bt, "init"); };
    base.pause = [](kel_dev* sc, kel_bt_coex_info* bt) { return scheme_call(sc, bt, "pause"); };
    base.resume = [](kel_dev* sc, kel_bt_coex_info* bt) { return scheme_call(sc, bt, "resume"); };
    base.free = [](kel_dev* sc, kel_bt_coex_info* bt) { return scheme_call(sc, bt, "free"); };
}

void LmacTest::coex_wiring(uint8_t wiring)
{
    config_.btcoex_enable = wiring;
    cap(60);
}

void LmacTest::cap(uint32_t id, uint32_t sub_id, uint32_t value, uint32_t status)
{
    // The table entry holds the status first and the value second, the reverse of the parameter
    // order.
    next_chip().caps[{id, sub_id}] = {status, value};
}

void LmacTest::live_cap(uint32_t id, uint32_t sub_id, uint32_t value, uint32_t status)
{
    hal_chip().caps[{id, sub_id}] = {status, value};
}

void LmacTest::start_services()
{
    kel_test::start_adapter_services(&adapter_, &handle_storage_);
    services_ = true;
    // Taken again so that the services' own allocations do not count as leaks. Called after
    // attach, it would include the device's memory and TearDown's comparison would fail.
    baseline_ = plat::outstanding_allocations();
}

void LmacTest::connect_interrupt()
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, kel_test::connect_interrupt(&handle_storage_, &adapter_, isr, dpc, &interrupt_));
    kel_fake::set_interrupt_handle(interrupt_);
    baseline_ = plat::outstanding_allocations();
}

bool LmacTest::print_module_registered(const kdl_print_module* module)
{
    for (kdl_print_module* m = kdl_print_default_registry.first; m; m = m->next)
        if (m == module)
            return true;
    return false;
}

}  // namespace lmac_test
