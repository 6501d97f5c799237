/*
 * Reports a beacon miss to the station MLME when a per-vap timer runs out. Starting the timer arms
 * it with the current period, and that period follows the power-save events: a base value while
 * awake, a longer one while asleep. Scan events and named users hold the timer off through one bit
 * each in a shared disable bitmap, and the release that clears the last bit arms it again. The
 * bits are changed under the vap's iv_lock. Attach has to run first, since it creates the timer,
 * computes the base period and registers both event handlers; detach undoes this.
 */
#include "umac/mlme/ieee80211_mlme_sta_swbmiss.h"

#include "umac/power/ieee80211_power.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

#define SWBMISS_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)
// Slot reserved for the scan handler below. The allocator starts its search at 1 and the free call
// refuses this index, so no other user can take or release it.
#define SWBMISS_SCANNER_INDEX 0

static void mlme_sta_swbmiss_timer_handler(PVOID, PVOID context, PVOID, PVOID)
{
    // The context is the vap given at timer creation. Passing it as the origin too marks the miss
    // as a software one.
    wlan_if_t vap = (wlan_if_t)context;
    SWBMISS_DPRINTF(vap, "%s: SW Beacon miss!!\n", __func__);
    ieee80211_vap_iter_beacon_miss(vap, vap);
}

static void swbmiss_copy_name(char* dst, const char* name)
{
    // Copies at most 15 characters and then the terminator, so a longer name is cut. A null name
    // leaves an empty string.
    uint32_t i = 0;
    for (; name && name[i] && i < IEEE80211_SWBMISS_NAME_LEN - 1; i++)
        dst[i] = name[i];
    dst[i] = '\0';
}

/* The index of a valid id, else -1 with the reason logged. */
static int swbmiss_index(wlan_if_t vap, uint32_t id, const char* fn)
{
    // The subtraction is unsigned, so an id below the base wraps to a huge offset and fails the
    // first test; the 0 of a failed allocation is refused this way. 0x0ABCDE02 gives index 2,
    // while 0x0ABCDE04 passes the first test and fails the second.
    uint32_t offset = id - IEEE80211_SWBMISS_ID_BASE;
    if (offset >= 256) {
        SWBMISS_DPRINTF(vap, "%s: invalid id 0x%x \n", fn, id);
        return -1;
    }
    if (offset >= IEEE80211_SWBMISS_MAX_IDS) {
        SWBMISS_DPRINTF(vap, "%s: id out of range 0x%x \n", fn, id);
        return -1;
    }
    return (int)offset;
}

// Takes no lock itself, because the enable path calls it with iv_lock already held. A refused
// start is silent and leaves the stored period untouched for the next attempt.
void mlme_sta_swbmiss_timer_start(wlan_if_t vap)
{
    struct ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
    struct ieee80211_radio* ic = vap->iv_ic;
    if (!sb || (ic->ic_get_hwbeaconproc_active && ic->ic_get_hwbeaconproc_active(ic)))
        return;
    if (!(vap->iv_state_flags & IEEE80211_VAP_SWBMISS) || sb->im_swbmiss_disable_bitmap)
        return;
    MpTimerSet(&sb->im_swbmiss_timer, (uint32_t)sb->im_swbmiss_period);
}

// Cancels the pending expiry but sets no disable bit, so the next start may arm the timer again.
void mlme_sta_swbmiss_timer_stop(wlan_if_t vap)
{
    struct ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
    if (sb)
        MpTimerCancel(&sb->im_swbmiss_timer);
}

static void mlme_sta_scan_event_handler(wlan_if_t vap, struct ieee80211_scan_event* event, void*)
{
    // While the radio is on a foreign channel the BSS's beacons cannot be heard, and a running
    // timer would report a false miss. Returning home or completing the scan releases the hold;
    // getting both events does no harm, since the second finds the bit already clear.
    if (!ieee80211_vap_is_ready(vap))
        return;
    const uint32_t scanner = IEEE80211_SWBMISS_ID_BASE + SWBMISS_SCANNER_INDEX;
    if (event->type == IEEE80211_SCAN_COMPLETED || event->type == IEEE80211_SCAN_HOME_CHANNEL)
        mlme_sta_swbmiss_timer_enable(vap, scanner);
    else if (event->type == IEEE80211_SCAN_FOREIGN_CHANNEL)
        mlme_sta_swbmiss_timer_disable(vap, scanner);
}

static void mlme_sta_swbmiss_power_handler(struct ieee80211_sta_power* pwr, struct ieee80211_sta_power_event* ev,
                                           void* arg)
{
    wlan_if_t vap = (wlan_if_t)arg;
    struct ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
    if (!sb)
        return;
    int32_t candidate;
    if (ev->type == POWER_STA_SLEEP) {
        uint32_t mode = ieee80211_sta_power_get_mode(pwr);
        if (mode != sb->im_swbmiss_ps_mode) {
            sb->im_swbmiss_ps_mode = mode;
            // A sleeping station may skip beacons for a whole listen interval, so the period grows
            // with it: a base of 102 ms and an ic_lintval of 3 give 306 ms.
            if (mode)
                sb->im_swbmiss_ps_period = sb->im_swbmiss_base_period * (int32_t)vap->iv_ic->ic_lintval;
            else
                sb->im_swbmiss_period = sb->im_swbmiss_base_period;
        }
        candidate = sb->im_swbmiss_ps_period;
    } else if (ev->type == POWER_STA_AWAKE) {
        candidate = sb->im_swbmiss_base_period;
    } else {
        return;
    }
    // An unchanged period leaves the running timer alone. A new one is stored even if the start is
    // then refused, so it takes effect when the last hold is released.
    if (candidate != sb->im_swbmiss_period) {
        sb->im_swbmiss_period = candidate;
        mlme_sta_swbmiss_timer_start(vap);
    }
}

int mlme_sta_swbmiss_timer_attach(wlan_if_t vap)
{
    struct ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
    struct ieee80211_radio* ic = vap->iv_ic;
    if (!sb)
        return IEEE80211_E_INVAL;
    // Created before the handlers are registered, because both can lead to arming it.
    MpTimerCreateCtx(ic->ic_osdev, &sb->im_swbmiss_timer, mlme_sta_swbmiss_timer_handler, vap);
    // Converts time units of 1024 microseconds to milliseconds, rounding down: 100 becomes 102400
    // / 1000 = 102.
    sb->im_swbmiss_base_period = (int32_t)((uint32_t)ic->ic_listen_time * 1024u / 1000u);
    sb->im_swbmiss_period = sb->im_swbmiss_base_period;
    // A failed registration is logged and does not fail the attach.
    int rc = wlan_scan_register_event_handler(vap, mlme_sta_scan_event_handler, nullptr);
    if (rc != 0)
        SWBMISS_DPRINTF(vap, "%s: wlan_scan_register_event_handler() failed handler=%p,%p rc=%08X\n", __func__,
                        (void*)mlme_sta_scan_event_handler, (void*)nullptr, (unsigned)rc);
    // Without a power-save object no sleep or awake events arrive and the period stays at the base
    // value.
    if (vap->iv_pwrsave_sta)
        ieee80211_sta_power_register_notify((struct ieee80211_sta_power*)vap->iv_pwrsave_sta,
                                            mlme_sta_swbmiss_power_handler, vap);
    swbmiss_copy_name(sb->im_swbmiss_id_names[SWBMISS_SCANNER_INDEX], "SCANNER");
    sb->im_swbmiss_id_bitmap |= 1u << SWBMISS_SCANNER_INDEX;
    return 0;
}

void mlme_sta_swbmiss_timer_detach(wlan_if_t vap)
{
    struct ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
    if (!sb)
        return;
    MpTimerCancel(&sb->im_swbmiss_timer);
    int rc = wlan_scan_unregister_event_handler(vap, mlme_sta_scan_event_handler, nullptr);
    if (rc != 0)
        SWBMISS_DPRINTF(vap, "%s: wlan_scan_unregister_event_handler() failed handler=%p,%p rc=%08X\n", __func__,
                        (void*)mlme_sta_scan_event_handler, (void*)nullptr, (unsigned)rc);
    if (vap->iv_pwrsave_sta)
        ieee80211_sta_power_unregister_notify((struct ieee80211_sta_power*)vap->iv_pwrsave_sta,
                                              mlme_sta_swbmiss_power_handler, vap);
    // Freed after both handlers are unregistered, as either of them could still arm it.
    MpTimerFree(&sb->im_swbmiss_timer);
    if (sb->im_swbmiss_disable_bitmap)
        SWBMISS_DPRINTF(vap, "%s:disable bitmap is 0x%x \n", __func__, sb->im_swbmiss_disable_bitmap);
    // Only logs the ids still marked. The scanner's bit is set at attach and cannot be freed, so
    // its slot is listed as well.
    for (int i = 0; i < IEEE80211_SWBMISS_MAX_IDS; i++) {
        if (sb->im_swbmiss_id_bitmap & (1u << i))
            SWBMISS_DPRINTF(vap, "%s:id %d name (%s) is still allocated \n", __func__, i,
                            sb->im_swbmiss_id_names[i]);
    }
}

uint32_t mlme_sta_swbmiss_timer_alloc_id(wlan_if_t vap, const char* name)
{
    struct ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
    if (!sb)
        return 0;
    uint32_t id = 0;
    kdl_os_spin_lock(&vap->iv_lock);
    // Finding and claiming the slot happen under one hold of iv_lock, so two callers cannot get
    // the same id. The lowest free index is taken: with a bitmap of 0x3 the result is index 2, id
    // 0x0ABCDE02.
    for (int i = 1; i < IEEE80211_SWBMISS_MAX_IDS; i++) {
        if (!(sb->im_swbmiss_id_bitmap & (1u << i))) {
            sb->im_swbmiss_id_bitmap |= 1u << i;
            swbmiss_copy_name(sb->im_swbmiss_id_names[i], name);
            id = IEEE80211_SWBMISS_ID_BASE + (uint32_t)i;
            break;
        }
    }
    os_spin_unlock(&vap->iv_lock);
    return id;
}

int32_t mlme_sta_swbmiss_timer_free_id(wlan_if_t vap, uint32_t id)
{
    struct ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
    int index = swbmiss_index(vap, id, __func__);
    if (!sb || index < 0)
        return IEEE80211_E_INVAL;
    // The scanner's slot lasts as long as the timer block is attached, so its id is refused
    // although it is otherwise valid.
    if (index == SWBMISS_SCANNER_INDEX) {
        SWBMISS_DPRINTF(vap, "%s: id out of range 0x%x \n", __func__, id);
        return IEEE80211_E_INVAL;
    }
    kdl_os_spin_lock(&vap->iv_lock);
    // The disable bitmap is not touched here; a user who holds the timer off has to enable it
    // before giving the id back.
    sb->im_swbmiss_id_bitmap &= ~(1u << index);
    sb->im_swbmiss_id_names[index][0] = '\0';
    os_spin_unlock(&vap->iv_lock);
    return 0;
}

int32_t mlme_sta_swbmiss_timer_disable(wlan_if_t vap, uint32_t id)
{
    struct ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
    int index = swbmiss_index(vap, id, __func__);
    if (!sb || index < 0)
        return IEEE80211_E_INVAL;
    kdl_os_spin_lock(&vap->iv_lock);
    if (!(sb->im_swbmiss_disable_bitmap & (1u << index))) {
        // Only the step from no holder to the first cancels the timer. If the scanner disables
        // (mask 0x1) and then index 2 does (mask 0x5), the second finds it already stopped.
        uint32_t before = sb->im_swbmiss_disable_bitmap;
        sb->im_swbmiss_disable_bitmap |= 1u << index;
        SWBMISS_DPRINTF(vap, "%s: swbmiss disabled by %s curmask 0x%x  \n", __func__,
                        sb->im_swbmiss_id_names[index], sb->im_swbmiss_disable_bitmap);
        if (!before)
            MpTimerCancel(&sb->im_swbmiss_timer);
    }
    os_spin_unlock(&vap->iv_lock);
    return 0;
}

int32_t mlme_sta_swbmiss_timer_enable(wlan_if_t vap, uint32_t id)
{
    struct ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
    int index = swbmiss_index(vap, id, __func__);
    if (!sb || index < 0)
        return IEEE80211_E_INVAL;
    kdl_os_spin_lock(&vap->iv_lock);
    if (sb->im_swbmiss_disable_bitmap & (1u << index)) {
        sb->im_swbmiss_disable_bitmap &= ~(1u << index);
        SWBMISS_DPRINTF(vap, "%s: swbmiss enabled by %s curmask 0x%x  \n", __func__,
                        sb->im_swbmiss_id_names[index], sb->im_swbmiss_disable_bitmap);
        // The last holder to let go restarts a full period. From mask 0x5, the scanner's enable
        // leaves 0x4 and nothing starts; index 2 then brings it to 0 and the timer is armed, still
        // under iv_lock.
        if (!sb->im_swbmiss_disable_bitmap)
            mlme_sta_swbmiss_timer_start(vap);
    }
    os_spin_unlock(&vap->iv_lock);
    return 0;
}

void mlme_sta_swbmiss_timer_print_status(wlan_if_t vap)
{
    struct ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
    if (!sb)
        return;
    SWBMISS_DPRINTF(vap, "%s: swbmiss disable_bitmap 0x%x  \n", __func__, sb->im_swbmiss_disable_bitmap);
    for (int i = 0; i < IEEE80211_SWBMISS_MAX_IDS; i++) {
        // Unclaimed slots are skipped, so a line is printed just for ids in use.
        if (sb->im_swbmiss_id_bitmap & (1u << i))
            SWBMISS_DPRINTF(vap, "%s: swbmiss %s by '%s' \n", __func__,
                            (sb->im_swbmiss_disable_bitmap & (1u << i)) ? "disabled" : "enabled",
                            sb->im_swbmiss_id_names[i]);
    }
}

// The four wlan_ functions forward their arguments unchanged, so ids and error codes are
// interchangeable with those of the mlme_ functions.
uint32_t wlan_mlme_sta_swbmiss_timer_alloc_id(wlan_if_t vap, const char* name)
{
    return mlme_sta_swbmiss_timer_alloc_id(vap, name);
}
int32_t wlan_mlme_sta_swbmiss_timer_free_id(wlan_if_t vap, uint32_t id)
{
    return mlme_sta_swbmiss_timer_free_id(vap, id);
}
int32_t wlan_mlme_sta_swbmiss_timer_disable(wlan_if_t vap, uint32_t id)
{
    return mlme_sta_swbmiss_timer_disable(vap, id);
}
int32_t wlan_mlme_sta_swbmiss_timer_enable(wlan_if_t vap, uint32_t id)
{
    return mlme_sta_swbmiss_timer_enable(vap, id);
}
