// The driver's list of miniport adapters, so that timers and work items
// created with only an NDIS handle find their adapter. Every operation runs at
// PASSIVE or DISPATCH under one global spin lock.
#pragma once

#include "platform/ndis_api.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;

// Driver entry, once.
void MpGlobalAdapterListInit(void);
// Adapter allocation, before any timer or work item of the adapter exists.
void MpGlobalAdapterListAdd(MP_ADAPTER* adapter);
// The first adapter whose NDIS handle matches, or null.
MP_ADAPTER* MpGlobalAdapterLookup(NDIS_HANDLE ndis_handle);
// Adapter release.
void MpGlobalAdapterListRemove(MP_ADAPTER* adapter);
