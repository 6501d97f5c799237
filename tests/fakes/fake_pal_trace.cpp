// The PAL's link events and reports recorded on their way in (fake_pal.h),
// the real machine running behind them: the trace point and the report
// entry wrapped at link time; and the transport's registration steps.
#include "platform/sim_control.h"
#include "tests/fakes/fake_pal.h"

using kel_fake::pal_fake;

// With the linker's wrap option, calls to the mangled name land in the __wrap_ function and
// __real_ reaches the original. The names encode the parameter types, so changing a signature
// means changing both names here.
extern "C" uint32_t __real__Z15pal_80211_eventP11PAL_CONTEXTjPKh(PAL_CONTEXT* context, uint32_t code,
                                                                   const uint8_t* record);

extern "C" void __wrap__Z12pal_sm_traceP13PAL_PHYS_LINKt(PAL_PHYS_LINK* link, uint16_t event)
{
    std::function<void(PAL_PHYS_LINK*, uint16_t)> hook;
    {
        std::lock_guard<std::mutex> g(pal_fake().lock);
        pal_fake().link_events.emplace_back(link->handle, event);
        // Copied out so that the hook runs without the lock and may itself inject reports or read
        // counts.
        hook = pal_fake().on_link_event;
    }
    if (hook)
        hook(link, event);
}

extern "C" uint32_t __wrap__Z15pal_80211_eventP11PAL_CONTEXTjPKh(PAL_CONTEXT* context, uint32_t code,
                                                                   const uint8_t* record)
{
    {
        std::lock_guard<std::mutex> g(pal_fake().lock);
        pal_fake().reports.push_back(code);
        // A null record adds no entry here, so report_records lines up with reports and
        // report_times only while each report carries one.
        if (record)
            pal_fake().report_records.emplace_back(record, record + PAL_80211_EVENT_SIZE);
        pal_fake().report_times.push_back(plat::now_ms());
    }
    return __real__Z15pal_80211_eventP11PAL_CONTEXTjPKh(context, code, record);
}

extern "C" void __real__Z17Amp11BtReregisterP11PAL_CONTEXT(PAL_CONTEXT* context);
extern "C" BOOLEAN __real__Z17Amp11BtDeregisterP11PAL_CONTEXT(PAL_CONTEXT* context);

extern "C" void __wrap__Z17Amp11BtReregisterP11PAL_CONTEXT(PAL_CONTEXT* context)
{
    {
        std::lock_guard<std::mutex> g(pal_fake().lock);
        pal_fake().transport_reregisters++;
    }
    __real__Z17Amp11BtReregisterP11PAL_CONTEXT(context);
}

// The real deregistration runs even when a failure is scripted; only the answer is overridden with
// TRUE. Without the script, the real result passes through.
extern "C" BOOLEAN __wrap__Z17Amp11BtDeregisterP11PAL_CONTEXT(PAL_CONTEXT* context)
{
    bool fails;
    {
        std::lock_guard<std::mutex> g(pal_fake().lock);
        pal_fake().transport_deregisters++;
        fails = pal_fake().deregister_fails;
    }
    BOOLEAN failed = __real__Z17Amp11BtDeregisterP11PAL_CONTEXT(context);
    return fails ? TRUE : failed;
}
