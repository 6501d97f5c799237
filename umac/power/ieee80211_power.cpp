// The vap's power companions: the per-vap record with its network-sleep
// count, the station's power-save and SM power-save objects, the access
// point's TIM bitmap, and the U-APSD settings.
#include "umac/power/ieee80211_power.h"

#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/vap/ieee80211_vap.h"

// Sets up and tears down a vap's power state and serves the calls that change it in between.
// Attach allocates the record first, then the objects the operating mode needs, then registers for
// vap events; detach undoes this with the record last. Network sleep is a count shared by its
// users under the record's lock, and only its moves between 0 and 1 are announced as vap events.
// The TIM functions keep one bit per association id under the vap's own lock, while the U-APSD
// settings are plain vap fields accessed without a lock.
#define POWER_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_POWER, __VA_ARGS__)

#define IEEE80211_WMM_QOSINFO_UAPSD_MASK 0x0F
#define IEEE80211_WMM_QOSINFO_MAXSP_SHIFT 5
#define IEEE80211_WMM_QOSINFO_MAXSP_MASK 0x60

static struct ieee80211_sta_power* sta_power_of(wlan_if_t vap)
{
    return (struct ieee80211_sta_power*)vap->iv_pwrsave_sta;
}

/* ---- creation and deletion ------------------------------------------------------------------- */

void ieee80211_power_vattach(wlan_if_t vap, int flag, uint16_t sleep_max, uint16_t sleep, uint16_t sleep_perf,
                             uint32_t awake_max, uint32_t awake, uint32_t awake_perf, uint8_t smps, uint8_t pspoll)
{
    auto* rec = (struct ieee80211_power*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), sizeof(struct ieee80211_power),
                                                   nullptr);
    // Without the record nothing else is attached: no mode objects, no TIM bitmap and no event
    // handler. The caller gets no error, and the network-sleep calls then return IEEE80211_E_INVAL
    // for a vap whose iv_power is null.
    if (!rec)
        return;
    memset(rec, 0, sizeof(*rec));
    kdl_os_spin_lock_init(&rec->ip_lock);
    // Published before the station objects are created, because the station machine counts its
    // network sleep through this record.
    vap->iv_power = rec;

    if (vap->iv_opmode == IEEE80211_M_STA) {
        vap->iv_pwrsave_sta = ieee80211_sta_power_vattach(vap, flag, sleep_max, sleep, sleep_perf, awake_max, awake,
                                                          awake_perf, pspoll);
        vap->iv_pwrsave_smps = ieee80211_pwrsave_smps_attach(vap, smps);
    } else if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
        ieee80211_ap_power_vattach(vap);
        vap->iv_pwrsave_sta = nullptr;
        vap->iv_pwrsave_smps = nullptr;
    } else {
        vap->iv_pwrsave_sta = nullptr;
        vap->iv_pwrsave_smps = nullptr;
    }
    if (ieee80211_vap_register_event_handler(vap, ieee80211_power_vap_event_handler, nullptr) != 0)
        POWER_DPRINTF(vap, "%s: vap event table full\n", __func__);
}

void ieee80211_power_vdetach(wlan_if_t vap)
{
    // Unregistered before the objects go, since the handler uses both the record and the station
    // object.
    ieee80211_vap_unregister_event_handler(vap, ieee80211_power_vap_event_handler, nullptr);
    if (vap->iv_opmode == IEEE80211_M_STA) {
        ieee80211_sta_power_vdetach(sta_power_of(vap));
        vap->iv_pwrsave_sta = nullptr;
        ieee80211_pwrsave_smps_detach(vap->iv_pwrsave_smps);
        vap->iv_pwrsave_smps = nullptr;
    } else if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
        ieee80211_ap_power_vdetach(vap);
    }
    /* Last: the station machine enters and leaves network sleep until its
       object is gone. */
    struct ieee80211_power* rec = vap->iv_power;
    // Cleared before the free, so that a later enter or exit finds null and is refused.
    vap->iv_power = nullptr;
    if (rec) {
        kdl_os_spin_lock_destroy(&rec->ip_lock);
        OS_FREE(ieee80211_ic_mem(vap->iv_ic), rec);
    }
}

void ieee80211_power_vap_event_handler(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg)
{
    (void)arg;
    struct ieee80211_power* rec = vap->iv_power;
    if (rec && (event->type == 1 || event->type == 4)) {
        /* Its users drop their hold flags on the same events. */
        kdl_os_spin_lock(&rec->ip_lock);
        // The count drops to 0 without an NWSLEEP_EXIT event. A late exit from a user then finds
        // 0, changes nothing and still returns 0.
        rec->ip_nwsleep_count = 0;
        os_spin_unlock(&rec->ip_lock);
    }
    // Null on access point and other non-station vaps, where the event ends here.
    if (sta_power_of(vap))
        ieee80211_sta_power_vap_event_handler(sta_power_of(vap), event);
}

/* ---- network sleep ---------------------------------------------------------------------------- */

static void deliver(wlan_if_t vap, uint32_t type)
{
    struct ieee80211_vap_event ev = {type};
    ieee80211_vap_notify_event_handlers(vap, &ev);
}

/* The vap's power record with its lock taken, or null (nothing held) when
   the vap has no record or is not ready. */
static struct ieee80211_power* lock_ready(wlan_if_t vap)
{
    // On a non-null return the caller owns ip_lock and must release it on every path.
    struct ieee80211_power* rec = vap->iv_power;
    if (!rec)
        return nullptr;
    kdl_os_spin_lock(&rec->ip_lock);
    if (!ieee80211_vap_is_ready(vap)) {
        os_spin_unlock(&rec->ip_lock);
        return nullptr;
    }
    return rec;
}

int ieee80211_power_enter_nwsleep(wlan_if_t vap)
{
    struct ieee80211_power* rec = lock_ready(vap);
    if (!rec)
        return IEEE80211_E_INVAL;
    // Tested before the count is raised, so a refused caller holds no share of it and owes no
    // exit.
    if (vap->iv_state == 5 && vap->iv_opmode == IEEE80211_M_STA && !vap->iv_4way_done &&
        vap->iv_ic->ic_ps_nwsleep_after_4way) {
        os_spin_unlock(&rec->ip_lock);
        POWER_DPRINTF(vap, "%s Do NOT enter nw sleep when 4-way HS is not done\n", __func__);
        return IEEE80211_E_INVAL;
    }
    // With two users the count goes 0, 1, 2 and only the first enter announces; on the way back 2,
    // 1, 0 only the last exit does. The result is kept in a local because the event is delivered
    // after the unlock, leaving handlers free to take ip_lock themselves.
    bool first = ++rec->ip_nwsleep_count == 1;
    os_spin_unlock(&rec->ip_lock);
    if (first)
        deliver(vap, IEEE80211_VAP_EVENT_NWSLEEP_ENTER);
    return 0;
}

int ieee80211_power_exit_nwsleep(wlan_if_t vap)
{
    struct ieee80211_power* rec = lock_ready(vap);
    if (!rec)
        return IEEE80211_E_INVAL;
    bool last = false;
    // The check for 0 keeps an unmatched exit from wrapping the 8-bit count to 255.
    if (rec->ip_nwsleep_count > 0)
        last = --rec->ip_nwsleep_count == 0;
    os_spin_unlock(&rec->ip_lock);
    if (last)
        deliver(vap, IEEE80211_VAP_EVENT_NWSLEEP_EXIT);
    return 0;
}

/* ---- access point TIM ------------------------------------------------------------------------- */

void ieee80211_ap_power_vattach(wlan_if_t vap)
{
    vap->iv_set_tim = ieee80211_ap_power_set_tim;
    // A bitmap that is already there is kept with its bits and length.
    if (vap->iv_tim_bitmap)
        return;
    // Rounded up to whole bytes: a maximum of 33 gives 40 / 8 = 5 bytes. A maximum of 0 allocates
    // nothing and takes the failure path below.
    vap->iv_tim_len = (uint16_t)((vap->iv_max_aid + 7) / 8);
    if (vap->iv_tim_len)
        vap->iv_tim_bitmap = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), vap->iv_tim_len, nullptr);
    if (!vap->iv_tim_bitmap) {
        // Length 0 goes with a null bitmap, and set_tim tests both before touching a byte.
        vap->iv_tim_len = 0;
        kel_assert_noop("%s: no memory for TIM bitmap!\n", __func__);
        return;
    }
    memset(vap->iv_tim_bitmap, 0, vap->iv_tim_len);
}

void ieee80211_ap_power_vdetach(wlan_if_t vap)
{
    if (vap->iv_tim_bitmap)
        OS_FREE(ieee80211_ic_mem(vap->iv_ic), vap->iv_tim_bitmap);
    vap->iv_tim_bitmap = nullptr;
    vap->iv_tim_len = 0;
    vap->iv_ps_sta = 0;
}

void ieee80211_ap_power_set_tim(struct ieee80211_node* ni, int set)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    if (vap->iv_opmode != IEEE80211_M_HOSTAP && vap->iv_opmode != IEEE80211_M_IBSS)
        kel_assert_noop("operating mode %u", (unsigned)vap->iv_opmode);
    uint16_t aid = IEEE80211_NODE_AID(ni);
    // Valid ids run from 0 to iv_max_aid - 1; with a maximum of 33, id 32 falls in byte 4, the
    // last of five.
    if (aid >= vap->iv_max_aid) {
        kel_assert_noop("bogus aid %u, max %u", (unsigned)aid, (unsigned)vap->iv_max_aid);
        return;
    }
    /* A bitmap whose allocation failed has no byte for any station. */
    uint32_t byte = aid / 8u;
    if (byte >= vap->iv_tim_len || !vap->iv_tim_bitmap)
        return;
    // Association id 13, for example, is byte 1, bit 5, mask 0x20.
    uint8_t mask = (uint8_t)(1u << (aid % 8u));
    /* Nodes of the vap set and clear their bits from any context at once. */
    kdl_os_spin_lock(&vap->iv_lock);
    bool is_set = (vap->iv_tim_bitmap[byte] & mask) != 0;
    // Only a real change of the bit moves iv_ps_pending and raises the TIM-changed flag. Setting a
    // bit twice counts once, and clearing a clear bit cannot take the counter below its true
    // value.
    if (is_set != (set != 0)) {
        if (set) {
            vap->iv_tim_bitmap[byte] |= mask;
            vap->iv_ps_pending++;
        } else {
            vap->iv_tim_bitmap[byte] &= (uint8_t)~mask;
            vap->iv_ps_pending--;
        }
        ieee80211_vap_flags_set(vap, IEEE80211_F_TIM_CHANGED);
    }
    os_spin_unlock(&vap->iv_lock);
}

/* ---- U-APSD ------------------------------------------------------------------------------------ */

uint8_t ieee80211_get_uapsd_flags(wlan_if_t vap) { return vap->iv_uapsd; }

void ieee80211_set_uapsd_flags(wlan_if_t vap, uint8_t flags)
{
    // The whole byte is replaced, so 0x4F becomes 0x0F. A caller that wants both settings must set
    // the flags first and the Max SP length afterwards.
    vap->iv_uapsd = (uint8_t)(flags & IEEE80211_WMM_QOSINFO_UAPSD_MASK);
}

int ieee80211_set_uapsd_maxsp_length(wlan_if_t vap, uint8_t frames)
{
    if (frames > 6 || (frames & 1))
        return IEEE80211_E_INVAL;
    uint8_t code = (uint8_t)(frames / 2);
    // Only bits 5 and 6 change. With flags 0x0F, 4 frames give code 2, shifted to 0x40, and the
    // byte becomes 0x4F.
    vap->iv_uapsd = (uint8_t)((vap->iv_uapsd & ~IEEE80211_WMM_QOSINFO_MAXSP_MASK) |
                              (code << IEEE80211_WMM_QOSINFO_MAXSP_SHIFT));
    return 0;
}

// Kept in a field of its own: neither this value nor its setter touches the Max SP bits in
// iv_uapsd.
uint8_t ieee80211_get_uapsd_maxsp(wlan_if_t vap) { return vap->iv_uapsd_maxsp; }
void ieee80211_set_uapsd_maxsp(wlan_if_t vap, uint8_t maxsp) { vap->iv_uapsd_maxsp = maxsp; }
