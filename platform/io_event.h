// Named kernel events (wdm.h's IoCreateSynchronizationEvent): the event of a
// name in the global name space, created signalled the first time and opened
// by every later call; *handle gets a handle of the caller's own, closed with
// ZwClose. Null on failure. PASSIVE.
#pragma once

#include "platform/kernel_api.h"

PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING name, PHANDLE handle);
