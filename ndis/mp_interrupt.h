// The miniport's interrupt services that the lower layers reach.
#pragma once

#include "platform/ndis_api.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;

// The adapter's NDIS interrupt handle; null before the interrupt is
// registered. The hardware layer runs serialised register accesses under it.
// Any level; no failure.
NDIS_HANDLE MpGetInterruptHandle(MP_ADAPTER* adapter);
