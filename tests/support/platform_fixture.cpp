/*
 * Gives each test its own simulated world and routes the verifier's reports into the test result.
 * The sink goes in before the world is built and comes out after it is destroyed, so reports from
 * both ends are seen. While a test expects reports they are collected for it to inspect; otherwise
 * each one is a failure. The free functions wrap the kernel calls that tests need for timers,
 * threads and interrupts.
 */
#include "tests/support/platform_fixture.h"

#include <cstdlib>

#include "platform/random.h"

namespace kel_test {

void PlatformTest::SetUp()
{
    plat::clear_verifier_reports();
    // The sink holds this fixture's pointer, so TearDown must remove it before the fixture goes
    // away.
    plat::set_verifier_sink([this](const std::string& text) {
        if (expecting_)
            collected_.push_back(text);
        else
            ADD_FAILURE() << "platform verifier: " << text;
    });
    plat::WorldOptions options = world_options();
    uint64_t seed = stress_seed_from_environment();
    if (seed != 0 && allows_stress()) {
        // Set after world_options(), so the stress run overrides a fixture's own processor count
        // and seed.
        options.processors = 2;
        options.seed = seed;
    }
    world_ = std::make_unique<plat::World>(options);
    // The same random draws in every run and under every seed, named after
    // the test, so that a capture repeats when the timing does.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    plat::use_test_random(0, test ? std::string(test->test_suite_name()) + "." + test->name() : std::string());
}

NDIS_HANDLE make_timer_object(PNDIS_TIMER_FUNCTION fn, PVOID ctx, ULONG tag)
{
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.AllocationTag = tag;
    c.TimerFunction = fn;
    c.FunctionContext = ctx;
    NDIS_HANDLE t = nullptr;
    return NdisAllocateTimerObject((NDIS_HANDLE)1, &c, &t) == NDIS_STATUS_SUCCESS ? t : nullptr;
}

uint64_t stress_seed_from_environment()
{
    const char* text = std::getenv("KEL_STRESS_SEED");
    // Text that does not start with a number parses as 0, which SetUp treats like an unset
    // variable.
    return text ? std::strtoull(text, nullptr, 10) : 0;
}

void PlatformTest::TearDown()
{
    // Cleared before the world goes, so that a leak found while destroying it fails even a test
    // that was expecting reports.
    expecting_ = false;
    world_.reset();
    plat::use_system_random();
    plat::set_verifier_sink(nullptr);
}

void PlatformTest::expect_reports(bool on) { expecting_ = on; }

std::vector<std::string> PlatformTest::take_reports()
{
    std::vector<std::string> out;
    // The swap leaves the collection empty, so the next call returns just what came later.
    out.swap(collected_);
    return out;
}

bool PlatformTest::reported(const std::string& fragment)
{
    // Searches what has not been taken yet; after take_reports() the earlier texts no longer
    // match.
    for (const std::string& r : collected_)
        if (r.find(fragment) != std::string::npos)
            return true;
    return false;
}

PVOID start_system_thread(PKSTART_ROUTINE routine, PVOID context)
{
    HANDLE handle;
    if (PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context) != STATUS_SUCCESS)
        return nullptr;
    PVOID thread = nullptr;
    const NTSTATUS status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                                      nullptr);
    // The reference taken above keeps the thread object alive without the handle, which is closed
    // whether or not that succeeded.
    ZwClose(handle);
    return status == STATUS_SUCCESS ? thread : nullptr;
}

NDIS_STATUS connect_interrupt(NDIS_HANDLE adapter, NDIS_HANDLE context, MINIPORT_ISR_HANDLER isr,
                              MINIPORT_INTERRUPT_DPC_HANDLER dpc, PNDIS_HANDLE interrupt,
                              MINIPORT_MESSAGE_INTERRUPT_HANDLER message_isr)
{
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT;
    c.Header.Revision = NDIS_MINIPORT_INTERRUPT_REVISION_1;
    c.Header.Size = sizeof c;
    c.InterruptHandler = isr;
    c.InterruptDpcHandler = dpc;
    c.MessageInterruptHandler = message_isr;
    // Message-signalled support is claimed just when there is a routine to serve it; with the
    // default null argument the interrupt is line-based.
    c.MsiSupported = message_isr != nullptr;
    return NdisMRegisterInterruptEx(adapter, context, &c, interrupt);
}

}  // namespace kel_test
