/*
 * Builds command packets as byte vectors and runs a PAL object over a fake host and adapter. SetUp
 * resets the global state before it starts the adapter services; start_pal then creates the
 * object, and make_ready injects a report and runs cycles until the state is READY. Tests drive
 * the object through queued messages, and TearDown frees it before stopping the services it runs
 * on.
 */
#include "tests/pal/pal_fixture.h"

#include "tests/support/os_layer.h"

namespace pal_test {

Bytes cmd(uint16_t opcode, Bytes params)
{
    // The opcode goes low byte first, and the single length byte limits params to 255 bytes.
    Bytes p = {(uint8_t)opcode, (uint8_t)(opcode >> 8), (uint8_t)params.size()};
    p.insert(p.end(), params.begin(), params.end());
    return p;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes tlv(uint8_t type, Bytes value)
{
    // Here the length takes two bytes, low first: 300 is written as 0x2C 0x01.
    Bytes t = {type, (uint8_t)value.size(), (uint8_t)(value.size() >> 8)};
    t.insert(t.end(), value.begin(), value.end());
    return t;
}

void PalTest::SetUp()
{
    PlatformTest::SetUp();
    kel_test::reset_os_layer_globals();
    MpGlobalAdapterListInit();
    kel_fake::reset_pal_fake();
    kel_fake::attach_bt_host();
    bus_.MiniportAdapterHandle = &handle_storage_;
    bus_.Adapter = &adapter_;
    kdl_mem_framework_init(kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_, nullptr, nullptr, nullptr);
    kel_test::start_adapter_services(&adapter_, &handle_storage_);
    services_ = true;
    hw_.reset(new KEL_HW{});
    hw_->BusInfo = &bus_;
    // Taken after the services have started, so the baselines already include what those hold.
    base_threads_ = plat::live_threads();
    base_allocations_ = plat::outstanding_allocations();
}

void PalTest::TearDown()
{
    if (pal_)
        free_pal();
    if (services_)
        kel_test::stop_adapter_services(&adapter_);
    if (plat::outstanding_allocations() != 0)
        ADD_FAILURE() << "still allocated at the end of the test:\n" << plat::leak_report();
    kdl_os_mem_free_all();
    kel_fake::reset_pal_fake();
    kel_test::reset_os_layer_globals();
    PlatformTest::TearDown();
}

NTSTATUS PalTest::start_pal()
{
    PVOID object = nullptr;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PalAllocate(&handle_storage_, &object));
    // Stored before PalInitialize runs, so TearDown frees the object even when initialisation
    // fails.
    pal_ = (PAL_OBJECT*)object;
    if (!pal_)
        return STATUS_UNSUCCESSFUL;
    return PalInitialize(pal_, hw_.get(), &adapter_, nullptr, 0);
}

void PalTest::make_ready()
{
    static const uint8_t kLocal[6] = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x01};
    ASSERT_EQ(0, kel_fake::inject_report(ctx(), 0, false, 100, kLocal));
    // The limit of 40 cycles turns a state that never arrives into a failed assertion instead of a
    // hang.
    for (int i = 0; i < 40 && ctx()->state != PAL_STATE_READY; i++)
        cycles(1);
    ASSERT_EQ((LONG)PAL_STATE_READY, ctx()->state);
}

void PalTest::start_ready()
{
    ASSERT_EQ(0, start_pal());
    make_ready();
    // Drops the events of the start-up, so a test sees only those it causes.
    fake().events.clear();
}

void PalTest::free_pal()
{
    PalFree(pal_);
    kdl_os_mem_free_tracked(pal_);
    pal_ = nullptr;
}

uint8_t PalTest::command(std::vector<uint8_t> packet)
{
    return PalQueueMessage(ctx(), PAL_MSG_HCI_COMMAND, 0, packet.data(), (uint32_t)packet.size());
}

uint8_t PalTest::control(uint32_t code, uint8_t argument)
{
    return PalQueueMessage(ctx(), PAL_MSG_CONTROL, code, &argument, 1);
}

}  // namespace pal_test
