// The vap's device-layer information bridge.
#include "umac/vap/ieee80211_vap_kel_info.h"

#include <cstring>

#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap_modules.h"

#define KEL_INFO_MSG IEEE80211_MSG_DEBUG

namespace {

// Negating the unsigned literal wraps to 0x3FFFFFF3, a positive int, so callers must test for
// non-zero and not for a negative result.
constexpr int kInvalid = -0xC000000D;
constexpr uint32_t kDeregTries = 20;

}  // namespace

// Builds the bridge but leaves iv_kel_info alone: the caller has to store the returned pointer
// there, as registration, get and set refuse while that field is null.
struct ieee80211_vap_kel_info* ieee80211_vap_kel_info_attach(wlan_if_t vap)
{
    if (vap->iv_kel_info) {
        IEEE80211_DPRINTF(vap, KEL_INFO_MSG, "%s: Error: already attached.\n", __func__);
        return nullptr;
    }
    auto* info = (ieee80211_vap_kel_info*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), sizeof(ieee80211_vap_kel_info),
                                                     kdl_os_mem_zero_cb);
    if (!info) {
        IEEE80211_DPRINTF(vap, KEL_INFO_MSG, "%s : memory alloction failed. size=%d\n", __func__,
                          (int)sizeof(ieee80211_vap_kel_info));
        return nullptr;
    }
    info->ki_vap = vap;
    kdl_os_spin_lock_init(&info->ki_lock);
    return info;
}

void ieee80211_vap_kel_info_detach(struct ieee80211_vap_kel_info* info)
{
    if (!info) {
        kel_assert_noop("%s : Not even attached.\n", __func__);
        return;
    }
    // Read before the free, because the memory context and the iv_kel_info reset below still need
    // the vap.
    wlan_if_t vap = info->ki_vap;
    // Leftover registrations are only logged. The entries live inside the bridge, so every handle
    // dies with it and modules must deregister first.
    if (info->ki_mask)
        IEEE80211_DPRINTF(vap, KEL_INFO_MSG, "%s : Warning: did not de-registered callbacks=0x%x.\n", __func__,
                          info->ki_mask);
    kdl_os_spin_lock_destroy(&info->ki_lock);
    OS_FREE(ieee80211_ic_mem(vap->iv_ic), info);
    vap->iv_kel_info = nullptr;
}

// Takes a free slot under ki_lock, then brings the device layer's registration into line with it.
// A refusal by the device layer undoes the slot, so a null return leaves count and mask as they
// were.
struct ieee80211_vap_kel_info_entry* ieee80211_vap_kel_info_reg_notify(wlan_if_t vap, uint32_t mask,
                                                                       ieee80211_vap_kel_info_cb callback,
                                                                       void* context)
{
    ieee80211_vap_kel_info* info = vap->iv_kel_info;
    if (!info) {
        kel_assert_noop("%s: Error: not attached.\n", __func__);
        return nullptr;
    }
    kdl_os_spin_lock(&info->ki_lock);
    // ki_count moves together with ke_in_use, so passing this test means the search below finds a
    // free slot and entry cannot stay null.
    if (info->ki_count >= IEEE80211_VAP_KEL_INFO_MAX) {
        IEEE80211_DPRINTF(vap, KEL_INFO_MSG, "%s: ERROR: max. number of notifies registered.\n", __func__);
        os_spin_unlock(&info->ki_lock);
        return nullptr;
    }
    ieee80211_vap_kel_info_entry* entry = nullptr;
    for (ieee80211_vap_kel_info_entry& e : info->ki_entries)
        if (!e.ke_in_use) {
            entry = &e;
            break;
        }
    entry->ke_mask = mask;
    entry->ke_callback = callback;
    entry->ke_context = context;
    entry->ke_info = info;
    entry->ke_in_use = 1;
    info->ki_count++;
    int ret = 0;
    // The first registration installs the dispatcher with the bridge as its context; later ones
    // call down only when they add bits. With ki_mask 0x3, a mask of 0x2 needs no call, while 0x4
    // updates the device layer to 0x7.
    if (info->ki_count == 1)
        ret = vap->iv_reg_vap_kel_info_notify(vap, mask, ieee80211_vap_kel_info_dispatch, info);
    else if ((info->ki_mask | mask) != info->ki_mask)
        ret = vap->iv_update_vap_kel_info_notify(vap, info->ki_mask | mask);
    if (ret != 0) {
        IEEE80211_DPRINTF(vap, KEL_INFO_MSG, "%s: ERROR: Unabled to register callback from KEL. ret=%d\n", __func__,
                          ret);
        info->ki_count--;
        std::memset(entry, 0, sizeof(*entry));
        os_spin_unlock(&info->ki_lock);
        return nullptr;
    }
    // Widened only after the device layer has agreed, so the failure path has no mask to restore.
    info->ki_mask |= mask;
    os_spin_unlock(&info->ki_lock);
    return entry;
}

// Releases the slot first and then tells the device layer, so the handle is dead even when an
// error or 1 comes back. Clearing the entry also nulls ke_info, which makes a repeated call on the
// same handle fail the first check until the slot is reused.
int ieee80211_vap_kel_info_dereg_notify(struct ieee80211_vap_kel_info_entry* entry)
{
    if (!entry || !entry->ke_info) {
        kel_assert_noop("%s: Error: not attached.\n", __func__);
        return kInvalid;
    }
    ieee80211_vap_kel_info* info = entry->ke_info;
    wlan_if_t vap = info->ki_vap;
    int result = 0;
    kdl_os_spin_lock(&info->ki_lock);
    info->ki_count--;
    std::memset(entry, 0, sizeof(*entry));
    // Rebuilt from the remaining entries because masks may share bits: dropping 0x3 beside 0x6
    // must leave 0x6, where subtracting the bits would leave 0x4.
    info->ki_mask = 0;
    for (const ieee80211_vap_kel_info_entry& e : info->ki_entries)
        if (e.ke_in_use)
            info->ki_mask |= e.ke_mask;
    if (info->ki_count) {
        int ret = vap->iv_update_vap_kel_info_notify(vap, info->ki_mask);
        if (ret != 0) {
            IEEE80211_DPRINTF(vap, KEL_INFO_MSG,
                              "%s: ERROR: Unabled to update registration callback from KEL. ret=%d\n", __func__, ret);
            result = kInvalid;
        }
    } else {
        // A return of 1 means busy and is the only result retried, up to 20 times. The 10
        // microsecond stall spins instead of sleeping, since ki_lock is held throughout.
        int ret = 1;
        for (uint32_t attempt = 1; attempt <= kDeregTries; attempt++) {
            ret = vap->iv_dereg_vap_kel_info_notify(vap);
            if (ret != 1)
                break;
            IEEE80211_DPRINTF(vap, KEL_INFO_MSG, "%s: Interface Busy. Try %d of %d\n", __func__, (int)attempt,
                              (int)kDeregTries);
            KeStallExecutionProcessor(10);
        }
        if (ret == 1)
            IEEE80211_DPRINTF(vap, KEL_INFO_MSG,
                              "%s: Error: waiting too long for iv_dereg_vap_kel_info_notify to complete.\n", __func__);
        result = ret == 0 ? 0 : ret == 1 ? 1 : kInvalid;
    }
    os_spin_unlock(&info->ki_lock);
    return result;
}

// Needs an attached bridge but takes no lock, as it touches none of the registrations. Any
// device-layer failure is folded into kInvalid, with the original status kept only in the log.
int ieee80211_vap_kel_info_get(wlan_if_t vap, uint32_t item, uint32_t* first, uint32_t* second)
{
    if (!vap->iv_kel_info) {
        kel_assert_noop("%s: Error: not attached.\n", __func__);
        return kInvalid;
    }
    int ret = vap->iv_vap_info_get(vap, item, first, second);
    if (ret != 0) {
        IEEE80211_DPRINTF(vap, KEL_INFO_MSG, "%s: Error calling iv_vap_info_get. ret=%d\n", __func__, ret);
        return kInvalid;
    }
    return 0;
}

int ieee80211_vap_kel_info_set(wlan_if_t vap, uint32_t item, uint32_t first, uint32_t second)
{
    if (!vap->iv_kel_info) {
        kel_assert_noop("%s: Error: not attached.\n", __func__);
        return kInvalid;
    }
    return vap->iv_vap_info_set(vap, item, first, second) == 0 ? 0 : kInvalid;
}

// Fans one device-layer notification out to the modules. Callbacks run with ki_lock held, so they
// must be short and must not call back into registration or deregistration.
void ieee80211_vap_kel_info_dispatch(void* bridge, uint32_t mask, uint32_t first, uint32_t second)
{
    auto* info = static_cast<ieee80211_vap_kel_info*>(bridge);
    kdl_os_spin_lock(&info->ki_lock);
    for (ieee80211_vap_kel_info_entry& e : info->ki_entries) {
        // One shared bit is enough, and the callback gets the whole mask: an entry for 0x4 is
        // called for 0x5 and sees 0x5, so it has to pick out its own bits.
        if (!e.ke_in_use || !(e.ke_mask & mask))
            continue;
        e.ke_running = 1;
        e.ke_callback(e.ke_context, mask, first, second);
        e.ke_running = 0;
    }
    os_spin_unlock(&info->ki_lock);
}
