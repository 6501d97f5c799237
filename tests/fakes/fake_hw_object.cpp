/*
 * Answers the hardware-object calls from one process-wide HwObject that tests fill in beforehand.
 * OsCwmNotify is the one with a life cycle: it wraps the callback in a work item, and the work
 * routine later runs it and releases both.
 */
#include "tests/fakes/fake_hw_object.h"

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "umac/adapter/kel_adapter.h"

namespace kel_fake {

HwObject& hw_object()
{
    static HwObject h;
    return h;
}

void reset_hw_object() { hw_object() = HwObject(); }

}  // namespace kel_fake

using kel_fake::hw_object;

uint32_t HwGetNetifFlags(void*) { return hw_object().netif_flags; }

// Writes the two-word hash filter and returns the number of addresses hashed, 0 for an empty list.
uint32_t HwGetMcastFilter(void*, uint32_t filter[2])
{
    const auto& list = hw_object().mcast;
    kel_net80211_mcast_hash(reinterpret_cast<const uint8_t(*)[6]>(list.data()), (uint32_t)list.size(), filter);
    return (uint32_t)list.size();
}

uint32_t HwKeepChipAwake(void*) { return hw_object().keep_awake; }

namespace {

struct CwmWork {
    OS_CWM_CALLBACK callback;
    void* arg;
};

// Once queued, the context and the item belong to this routine, which frees both after the
// callback returns.
void cwm_work_routine(PVOID context, MP_WORKITEM* item)
{
    auto* w = static_cast<CwmWork*>(context);
    w->callback(w->arg);
    delete w;
    MpFreeWorkitem(item);
}

}  // namespace

int OsCwmNotify(void* osdev, OS_CWM_CALLBACK callback, void* arg)
{
    MP_WORKITEM* item = hw_object().no_work_item
                            ? nullptr
                            : MpAllocateWorkitem(static_cast<HW_BUS_INFO*>(osdev)->MiniportAdapterHandle);
    if (!item) {
        hw_object().refused++;
        return 1;
    }
    auto* w = new CwmWork{callback, arg};
    // A refused item never reaches the work routine, so the context and the item are both released
    // here.
    if (MpQueueWorkitem(item, cwm_work_routine, w, 0, 0) == MP_WORKITEM_REFUSED) {
        delete w;
        MpFreeWorkitem(item);
        hw_object().refused++;
        return 1;
    }
    hw_object().notifies++;
    return 0;
}
