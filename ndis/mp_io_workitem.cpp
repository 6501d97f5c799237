// A call deferred to PASSIVE on an NDIS I/O work item, for the lower layers
// (the channel-width manager's events).
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_glue.h"

namespace {

constexpr ULONG kTagMwcm = KEL_POOL_TAG("MWCM");

struct MP_IO_WORK_RECORD {
    MP_IO_WORK_FUNCTION Function;
    void* Context;
};
static_assert(sizeof(MP_IO_WORK_RECORD) == 16, "a 16-byte record");

}  // namespace

int MpQueueIoWorkItem(MP_ADAPTER* adapter, MP_IO_WORK_FUNCTION function, void* context)
{
    NDIS_HANDLE handle = adapter->MiniportAdapterHandle;
    auto* record = (MP_IO_WORK_RECORD*)NdisAllocateMemoryWithTagPriority(handle, sizeof(MP_IO_WORK_RECORD), kTagMwcm,
                                                                         NormalPoolPriority);
    if (!record)
        return 1;
    NDIS_HANDLE work_item = NdisAllocateIoWorkItem(handle);
    if (!work_item) {
        // Not queued: the caller keeps (and frees) its context.
        NdisFreeMemory(record, sizeof(MP_IO_WORK_RECORD), 0);
        return 1;
    }
    record->Function = function;
    record->Context = context;
    NdisQueueIoWorkItem(work_item, MpIoWorkItemRoutine, record);
    return 0;
}

void MpIoWorkItemRoutine(PVOID context, NDIS_HANDLE work_item)
{
    auto* record = (MP_IO_WORK_RECORD*)context;
    record->Function(record->Context);
    NdisFreeMemory(record, sizeof(MP_IO_WORK_RECORD), 0);
    NdisFreeIoWorkItem(work_item);
}

int OsCwmNotify(void* osdev, OS_CWM_CALLBACK callback, void* arg)
{
    return MpQueueIoWorkItem(static_cast<HW_BUS_INFO*>(osdev)->Adapter, callback, arg);
}
