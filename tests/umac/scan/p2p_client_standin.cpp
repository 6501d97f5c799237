// The client object's handler slots and desired SSID as the client keeps
// them (under its lock, released around each handler), for the protocol
// module's tests while the client's own unit is not linked with them.
#include "kdl/os/win_nwf/kdl_os.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// The caller must hold c->lock. A slot goes only when both fn and arg match, so one function
// registered with two arguments keeps its other slot. The mask is rebuilt from the slots that
// remain: with masks 0x10 and 0x30, removing the second leaves 0x10.
int unregister_locked(ieee80211_p2p_client* c, ieee80211_p2p_client_event_handler fn, void* arg)
{
    int rc = (int)P2P_CLIENT_NOT_REGISTERED;
    uint32_t mask = 0;
    for (auto& s : c->handlers) {
        if (s.fn == fn && s.arg == arg) {
            s = {};
            rc = 0;
        }
        // A slot cleared just above adds zero here, so its bits survive only if another handler
        // wants them.
        mask |= s.mask;
    }
    c->handler_mask = mask;
    return rc;
}

}  // namespace

__attribute__((weak)) int ieee80211_p2p_client_register_event_handler(ieee80211_p2p_client* c,
                                                                      ieee80211_p2p_client_event_handler fn, void* arg,
                                                                      uint32_t mask)
{
    if (!c)
        return (int)P2P_CLIENT_INVALID_PARAM;
    kdl_os_spin_lock(&c->lock);
    // Dropping the same fn and arg first keeps a pair to one slot, with the new mask replacing the
    // old. A pair that was not registered is the normal case, so the result is ignored.
    unregister_locked(c, fn, arg);
    int rc = (int)P2P_CLIENT_NO_SLOT;
    for (auto& s : c->handlers) {
        if (!s.fn) {
            s = {fn, arg, mask};
            c->handler_mask = c->handler_mask | mask;
            rc = 0;
            break;
        }
    }
    os_spin_unlock(&c->lock);
    return rc;
}

__attribute__((weak)) int ieee80211_p2p_client_unregister_event_handler(ieee80211_p2p_client* c,
                                                                        ieee80211_p2p_client_event_handler fn,
                                                                        void* arg)
{
    if (!c)
        return (int)P2P_CLIENT_INVALID_PARAM;
    kdl_os_spin_lock(&c->lock);
    const int rc = unregister_locked(c, fn, arg);
    os_spin_unlock(&c->lock);
    return rc;
}

__attribute__((weak)) void ieee80211_p2p_client_notify_handlers(ieee80211_p2p_client* c,
                                                                const ieee80211_p2p_client_event* ev)
{
    kdl_os_spin_lock(&c->lock);
    for (auto& s : c->handlers) {
        if (!s.fn || !(s.mask & ev->type))
            continue;
        // The slot is copied because the handler runs without the lock and may itself register or
        // unregister, which rewrites the slots.
        const ieee80211_p2p_client_handler_slot slot = s;
        os_spin_unlock(&c->lock);
        slot.fn(c, ev, slot.arg);
        kdl_os_spin_lock(&c->lock);
    }
    os_spin_unlock(&c->lock);
}

__attribute__((weak)) int wlan_p2p_client_set_desired_ssid(ieee80211_p2p_client* c, const wlan_ssid_entry* ssid)
{
    if (wlan_set_desired_ssidlist(c->vap, 1, ssid) != 0)
        return (int)0xC000000D;
    // Stored only after the vap took the list, so a failure leaves the old SSID.
    c->desired_ssid = *ssid;
    return 0;
}
