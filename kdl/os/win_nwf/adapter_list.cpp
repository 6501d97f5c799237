// The driver's global adapter list.
#include "kdl/os/win_nwf/adapter_list.h"

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"

namespace {

// Keeps a doubly linked list of adapters, threaded through a link field inside each adapter, so
// that an NDIS handle can be turned back into its adapter. Init must run before the other calls,
// since it sets up the lock they take. The lock covers the list only: lookup returns a bare
// pointer and takes no reference.
LIST_ENTRY g_adapters = {&g_adapters, &g_adapters};  // g_adapters_lock
kdl_os_spinlock g_adapters_lock;

}  // namespace

void MpGlobalAdapterListInit(void)
{
    InitializeListHead(&g_adapters);
    kdl_os_spin_lock_init(&g_adapters_lock);
}

void MpGlobalAdapterListAdd(MP_ADAPTER* adapter)
{
    InitializeListHead(&adapter->AdapterListLink);
    kdl_os_spin_lock(&g_adapters_lock);
    InsertTailList(&g_adapters, &adapter->AdapterListLink);
    os_spin_unlock(&g_adapters_lock);
}

MP_ADAPTER* MpGlobalAdapterLookup(NDIS_HANDLE ndis_handle)
{
    MP_ADAPTER* found = nullptr;
    kdl_os_spin_lock(&g_adapters_lock);
    for (PLIST_ENTRY e = g_adapters.Flink; e != &g_adapters; e = e->Flink) {
        MP_ADAPTER* adapter = CONTAINING_RECORD(e, MP_ADAPTER, AdapterListLink);
        if (adapter->MiniportAdapterHandle == ndis_handle) {
            found = adapter;
            break;
        }
    }
    os_spin_unlock(&g_adapters_lock);
    return found;
}

void MpGlobalAdapterListRemove(MP_ADAPTER* adapter)
{
    kdl_os_spin_lock(&g_adapters_lock);
    RemoveEntryList(&adapter->AdapterListLink);
    os_spin_unlock(&g_adapters_lock);
    // Linked to itself again, so a repeated remove would unlink the entry only from itself.
    InitializeListHead(&adapter->AdapterListLink);
}
