// Helpers the station's connection units share (the connection engine, the
// exchanges and the scans): the clock, the connection record and its lock.
#pragma once

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"

struct ieee80211_scan_entry;

namespace sta_conn {

// System up-time, ms.
inline ULONGLONG now_ms()
{
    LARGE_INTEGER t;
    NdisGetSystemUpTimeEx(&t);
    return (ULONGLONG)t.QuadPart;
}

inline STA_CONNECTION& conn(MP_PORT* port) { return StaOf(port)->Conn; }
inline STA_CONNECT_CONTEXT* ctx(MP_PORT* port) { return StaConnectContext(port); }
inline void lock(MP_PORT* port) { kdl_os_spin_lock(&conn(port).ConnLock); }
inline void unlock(MP_PORT* port) { os_spin_unlock(&conn(port).ConnLock); }
// The BSS entry of the attempt under way (the connection holds a reference).
inline ieee80211_scan_entry* active_bss(MP_PORT* port) { return (ieee80211_scan_entry*)conn(port).CurrentBss; }
// The exchanges in flight that a reset waits for.
inline void pending_inc(MP_PORT* port) { InterlockedIncrement(&ctx(port)->PendingOperations); }
inline void pending_dec(MP_PORT* port) { InterlockedDecrement(&ctx(port)->PendingOperations); }

}  // namespace sta_conn
