// The adapter's vaps: the per-vap record around the protocol vap, its MAC
// address slot and device-layer vap, the 22 per-vap methods, the radio's pool
// of addresses, and the radio's operating mode as vaps come up and go down.
#include <cstring>

#include "umac/adapter/kel_adapter_internal.h"
#include "umac/adapter/kel_cwm.h"
#include "umac/adapter/kel_key.h"
#include "umac/proto/ieee80211_proto.h"

// Turns vap requests of the protocol layer into device-layer calls and keeps the radio-wide state
// that depends on which vaps run. Creation picks an address slot, which doubles as the interface
// id, attaches the device vap, fills the protocol fields and installs the per-vap methods;
// deletion unwinds this and frees the record. The up, join, listen and down methods then recount
// the running vaps to choose the radio's operating mode, and all but listen also choose the
// coexistence mode. Shared state is the vap list, walked under ic_lock, the reserved-slot mask
// macaddr_pool, and the beacon resync flag in the radio's flags.
#define VAP_PRINT(ic, ...) IEEE80211_IC_DPRINTF((ic), IEEE80211_MSG_DEBUG, __VA_ARGS__)

static kel_net80211_radio* kr_of(ieee80211_vap* vap) { return KEL_RADIO(vap->iv_ic); }

/* ---- address slots --------------------------------------------------------------- */

uint32_t kel_macaddr_slot(const uint8_t* mac)
{
    // Reads the slot from the first octet: without bit 0x02 it is slot 0, the permanent address;
    // otherwise bits 4 to 6 plus one, giving 1 to 8. For example 0x22 has the bit set and 2 in the
    // upper bits, so it is slot 3. Bit 7 is ignored.
    return (mac[0] & 0x02) ? ((mac[0] >> 4) & 0x7) + 1 : 0;
}

void kel_macaddr_of_slot(const uint8_t* permanent, uint32_t slot, uint8_t* out)
{
    // Inverse of kel_macaddr_slot. With a permanent first octet of 0x00, slot 3 gives 0x00 | 0x02
    // | (2 << 4) = 0x22, and the other five octets stay those of the permanent address. The upper
    // half of the first octet is replaced, so permanent addresses that differ only there would
    // share their slot addresses.
    ieee80211_addr_copy(out, permanent);
    if (slot != 0)
        out[0] = (uint8_t)((permanent[0] & 0x0F) | 0x02 | ((slot - 1) << 4));
}

/* Slots of the existing vaps and the reserved ones; the vap count. */
static uint32_t used_slots(ieee80211_radio* ic, uint32_t* count)
{
    // One bit per slot. Slots run to 8, so the mask needs nine bits and does not fit a byte.
    uint32_t mask = 0, n = 0;
    kdl_os_spin_lock(&ic->ic_lock);
    for (ieee80211_vap* v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next) {
        mask |= 1u << kel_macaddr_slot(v->iv_myaddr);
        n++;
    }
    os_spin_unlock(&ic->ic_lock);
    if (count)
        *count = n;
    // An address may be reserved by kel_vap_alloc_macaddr before a vap carries it, so the vap list
    // alone would show its slot as free.
    return mask | KEL_RADIO(ic)->macaddr_pool;
}

static uint32_t lowest_free_slot(uint32_t mask)
{
    uint32_t slot = 0;
    // The search covers slots 0 to 7; the result 8 means that none of them is free, so a caller
    // has to compare before it uses the value. A mask of 0x0B (slots 0, 1 and 3 taken) gives 2.
    while (slot < 8 && (mask & (1u << slot)))
        slot++;
    return slot;
}

// Reserves a slot and writes its address back through mac. An all-zero mac asks for the lowest
// free slot, any other value asks for exactly that address. Returns 0, or -1 with neither the pool
// nor mac changed.
int kel_vap_alloc_macaddr(ieee80211_radio* ic, uint8_t* mac)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    static const uint8_t zero[IEEE80211_ADDR_LEN] = {};
    uint32_t mask = used_slots(ic, nullptr);
    uint32_t slot;

    if (!ieee80211_addr_eq(mac, zero)) {
        const uint8_t* perm = ic->ic_my_hwaddr;
        // A requested address may differ from the permanent one only in the slot bits and in bit
        // 0x02, which must be set. With a permanent first octet of 0x04 the low half has to be 6,
        // so 0x16 is accepted as slot 2 and 0x14 is refused.
        if (std::memcmp(mac + 1, perm + 1, IEEE80211_ADDR_LEN - 1) != 0 ||
            (mac[0] & 0x0F) != ((perm[0] & 0x0F) | 0x02)) {
            VAP_PRINT(ic, "%s Invalid mac address requested %s  \n", __func__, ieee80211_mac_to_text(mac).text);
            return -1;
        }
        slot = kel_macaddr_slot(mac);
        if (mask & (1u << slot)) {
            VAP_PRINT(ic, "%s: mac address already allocated %s \n", __func__, ieee80211_mac_to_text(mac).text);
            return -1;
        }
    } else {
        slot = lowest_free_slot(mask);
        if (slot == 8) {
            VAP_PRINT(ic, "%s No more free slots left \n", __func__);
            return -1;
        }
    }
    // The bit stays set until kel_vap_free_macaddr clears it; creating or deleting a vap does not
    // touch the pool.
    kr->macaddr_pool |= 1u << slot;
    // Rewrites a requested address as well, which normalises bit 7: a request of 0x96 is slot 2
    // and comes back as 0x16 for a permanent octet of 0x04. kel_vap_create later compares against
    // this exact form.
    kel_macaddr_of_slot(ic->ic_my_hwaddr, slot, mac);
    return 0;
}

int kel_vap_free_macaddr(ieee80211_radio* ic, const uint8_t* mac)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    uint32_t slot = kel_macaddr_slot(mac);
    // Slot 1 is never given back here, even when its pool bit is set.
    if (slot == 1) {
        VAP_PRINT(ic, "%s P2P device mac address \n", __func__);
        return -1;
    }
    // Only a reserved slot can be freed. A second call for the same address finds the bit clear
    // and returns -1.
    if (kr->macaddr_pool & (1u << slot)) {
        kr->macaddr_pool &= ~(1u << slot);
        return 0;
    }
    VAP_PRINT(ic, "%s not a pre allocated mac address \n", __func__);
    return -1;
}

/* ---- operating mode of the radio ----------------------------------------------------- */

struct opmode_counts {
    // Tallies of running vaps. sta_nobeacon holds stations created with flag 0x2, and sta the
    // other stations. flagged holds HOSTAP and BTAMP vaps with the station-opmode option; these
    // are left out of ap. btamp is a subset of ap, not a separate group.
    uint32_t ibss, sta, sta_nobeacon, ap, btamp, flagged;
};

static opmode_counts count_running(ieee80211_vap* vap, int count_this_vap)
{
    ieee80211_radio* ic = vap->iv_ic;
    opmode_counts c{};
    VAP_PRINT(ic, "%s: active state %d\n", __func__, count_this_vap);
    kdl_os_spin_lock(&ic->ic_lock);
    for (ieee80211_vap* v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next) {
        // The vap being changed is judged by the caller's word, not by its own state, because the
        // count is taken in the middle of its transition: up, join and listen pass 1, down passes
        // 0.
        bool running = v == vap ? count_this_vap != 0 : ieee80211_vap_started(v) != 0;
        if (!running)
            continue;
        switch (v->iv_opmode) {
        case IEEE80211_M_IBSS:
            c.ibss++;
            break;
        case IEEE80211_M_STA:
            if (v->iv_create_flags & 0x2)
                c.sta_nobeacon++;
            else
                c.sta++;
            break;
        case IEEE80211_M_HOSTAP:
        case IEEE80211_M_BTAMP:
            if (v->iv_options & IEEE80211_VOPT_STA_OPMODE) {
                c.flagged++;
            } else {
                c.ap++;
                if (v->iv_opmode == IEEE80211_M_BTAMP)
                    c.btamp++;
            }
            break;
        default:
            // Leaves the switch and goes on with the next vap, so monitor and WDS vaps are counted
            // nowhere and skip the trace below.
            continue;
        }
        VAP_PRINT(ic, "%s: vap %p tmpvap %p opmode %d\n", __func__, (void*)vap, (void*)v, v->iv_opmode);
    }
    os_spin_unlock(&ic->ic_lock);
    return c;
}

uint32_t kel_new_opmode(ieee80211_vap* vap, int count_this_vap)
{
    // Picks the mode by priority: IBSS, then station, then HOSTAP for access points and no-beacon
    // stations. One ordinary station therefore puts the radio in station mode even beside several
    // access points.
    opmode_counts c = count_running(vap, count_this_vap);
    VAP_PRINT(vap->iv_ic, "%s: ibss %d, ap %d, sta %d sta_nobeacon %d \n", __func__, c.ibss, c.ap, c.sta,
              c.sta_nobeacon);
    if (c.ibss)
        return IEEE80211_M_IBSS;
    if (c.sta)
        return IEEE80211_M_STA;
    if (c.ap || c.sta_nobeacon)
        return IEEE80211_M_HOSTAP;
    // Reached when only flagged access points run, or nothing that is counted; the flagged ones
    // make the radio act as a station. With no count at all the vap's own mode is used.
    if (vap->iv_opmode != IEEE80211_M_MONITOR && c.flagged)
        return IEEE80211_M_STA;
    return vap->iv_opmode;
}

void kel_bt_coex_opmode(ieee80211_vap* vap, int count_this_vap)
{
    ieee80211_radio* ic = vap->iv_ic;
    // Same counts as kel_new_opmode but a different ranking: BTAMP is reported as itself, and a
    // flagged access point counts as HOSTAP. A single flagged vap thus gives station as radio mode
    // and HOSTAP here. When nothing counts, the previous value is kept.
    opmode_counts c = count_running(vap, count_this_vap);
    VAP_PRINT(ic, "%s: ibss %d, btamp %d, ap %d, sta %d sta_nobeacon %d \n", __func__, c.ibss, c.btamp, c.ap, c.sta,
              c.sta_nobeacon);
    if (c.ibss)
        ic->ic_coex_opmode = IEEE80211_M_IBSS;
    else if (c.sta)
        ic->ic_coex_opmode = IEEE80211_M_STA;
    else if (c.btamp)
        ic->ic_coex_opmode = IEEE80211_M_BTAMP;
    else if (c.ap || c.flagged || c.sta_nobeacon)
        ic->ic_coex_opmode = IEEE80211_M_HOSTAP;
}

static void switch_opmode(kel_net80211_radio* kr, ieee80211_vap* vap)
{
    // Counts the vap as running, so this helper serves up, join and listen. kel_net80211_vap_down
    // has to recompute the mode itself with a count of 0.
    kr->radio.ic_opmode = kel_new_opmode(vap, 1);
    KEL_DEV_CALL(kr, switch_opmode, STATUS_UNSUCCESSFUL, kr->radio.ic_opmode);
}

/* ---- vap state methods ------------------------------------------------------------------- */

/* Whether another vap is ready (or started) in one of the modes (0: any). */
static bool other_vap(ieee80211_vap* vap, bool want_ready, uint32_t mode_a, uint32_t mode_b)
{
    ieee80211_radio* ic = vap->iv_ic;
    bool found = false;
    kdl_os_spin_lock(&ic->ic_lock);
    for (ieee80211_vap* v = ic->ic_vaps.tqh_first; v && !found; v = v->iv_list.tqe_next) {
        // The vap itself is skipped, so the answer concerns the others only, and so are deleted
        // vaps that are still on the list.
        if (v == vap || ieee80211_vap_is_deleted(v))
            continue;
        bool state = want_ready ? ieee80211_vap_is_ready(v) != 0 : ieee80211_vap_started(v) != 0;
        // With IEEE80211_M_ANY as mode_a the second mode has no effect.
        bool mode = mode_a == IEEE80211_M_ANY || v->iv_opmode == mode_a || v->iv_opmode == mode_b;
        found = state && mode;
    }
    os_spin_unlock(&ic->ic_lock);
    return found;
}

static void set_swretry(kel_net80211_radio* kr, ieee80211_node* ni, uint32_t on)
{
    // A vap may have no BSS node; the callers rely on this test and pass iv_bss unchecked.
    if (ni)
        KEL_DEV_CALL_VOID(kr, set_swretrystate, kel_an_of(ni), on);
}

static int kel_net80211_vap_up(ieee80211_vap* vap)
{
    kel_net80211_radio* kr = kr_of(vap);
    ieee80211_node* bss = vap->iv_bss;
    bool other_ap_ready = other_vap(vap, true, IEEE80211_M_HOSTAP, IEEE80211_M_BTAMP);

    kel_cwm_vap_post_set_channel(vap);
    bool btamp = vap->iv_opmode == IEEE80211_M_BTAMP;
    // True when exactly one holds: this vap is BTAMP, or another BTAMP vap is started. The WME
    // parameters are set up again in these two mixed cases and left alone when both or neither
    // apply.
    if (btamp != other_vap(vap, false, IEEE80211_M_BTAMP, IEEE80211_M_BTAMP))
        ieee80211_wme_init_params(vap);
    // Switched off first for every mode; only the station branch below may switch it on again,
    // after the station key is set up.
    set_swretry(kr, bss, 0);

    uint32_t flags = 0;
    uint16_t aid = 0;
    switch (vap->iv_opmode) {
    case IEEE80211_M_STA:
        // Only a station hands over an association id; the other modes leave it at 0.
        aid = bss ? bss->ni_associd : 0;
        kr->flags |= KEL_NET80211_F_BCN_RESYNC;
        flags |= 0x20;
        if (bss && (bss->ni_capinfo & 0x1))
            flags |= 0x40;
        if (bss && (bss->ni_flags & IEEE80211_NODE_HT))
            flags |= 0x4;
        if (kel_dev_cap(kr, 20) && bss) {
            kel_node_setup_station_key(bss);
            set_swretry(kr, bss, 1);
        }
        break;
    case IEEE80211_M_IBSS:
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP:
        if (vap->iv_caps & 0x1)
            flags |= 0x40;
        if (vap->iv_options & IEEE80211_VOPT_KEY_BSSID)
            flags |= 0x8;
        // Flag 0x10 marks the first access point: no other HOSTAP or BTAMP vap was ready when this
        // method began. Flag 0x2 is added only if this vap is not ready yet either, so bringing up
        // a ready vap again leaves it out.
        if (!other_ap_ready) {
            flags |= 0x10;
            if (!ieee80211_vap_is_ready(vap))
                flags |= 0x2;
        }
        // A non-zero timestamp in the BSS node asks for a resync and sets flag 0x20. Without one
        // an IBSS still asks for the resync but without 0x20, and an access point clears the
        // request, which lets kel_net80211_vap_beacon_sync go through.
        if (bss && bss->ni_tstamp != 0) {
            kr->flags |= KEL_NET80211_F_BCN_RESYNC;
            flags |= 0x20;
        } else if (vap->iv_opmode == IEEE80211_M_IBSS) {
            kr->flags |= KEL_NET80211_F_BCN_RESYNC;
        } else {
            kr->flags &= ~KEL_NET80211_F_BCN_RESYNC;
        }
        break;
    default:
        break;
    }

    // The radio mode is sent to the device before vap_up, so the device sees the new mode when the
    // vap comes up; join and listen keep the same order.
    switch_opmode(kr, vap);
    kel_bt_coex_opmode(vap, 1);
    static const uint8_t none[IEEE80211_ADDR_LEN] = {};
    /* The whole association id: the device keeps the AID bits itself. */
    KEL_DEV_CALL(kr, vap_up, STATUS_UNSUCCESSFUL, kel_if_id_of(vap), bss ? bss->ni_bssid : none, (uint32_t)aid,
                 flags);
    return 0;
}

static int kel_net80211_vap_join(ieee80211_vap* vap)
{
    kel_net80211_radio* kr = kr_of(vap);
    ieee80211_node* bss = vap->iv_bss;
    // Other modes have no join step in the device, so this counts as success and leaves the radio
    // mode untouched.
    if (vap->iv_opmode != IEEE80211_M_STA && vap->iv_opmode != IEEE80211_M_IBSS) {
        VAP_PRINT(vap->iv_ic, "%s: remaining join operation is only for STA/IBSS mode\n", __func__);
        return 0;
    }
    bool other_started = other_vap(vap, false, IEEE80211_M_ANY, IEEE80211_M_ANY);
    kel_cwm_vap_join(vap);
    set_swretry(kr, bss, 0);
    switch_opmode(kr, vap);
    kel_bt_coex_opmode(vap, 1);
    // Flag 0x2 goes to the device only when no other vap is started, whatever its mode.
    uint32_t flags = other_started ? 0 : 0x2;
    if (bss && (bss->ni_flags & IEEE80211_NODE_HT))
        flags |= 0x4;
    // The record lives on this stack frame, so the pointer is good only for the length of the
    // call.
    kel_bt_coex_vap_event record = {0, kel_if_id_of(vap)};
    KEL_DEV_CALL(kr, bt_coex_event, 0u, KEL_BT_COEX_EVENT_VAP_JOIN, &record);
    static const uint8_t none[IEEE80211_ADDR_LEN] = {};
    return (int)KEL_DEV_CALL(kr, vap_join, STATUS_UNSUCCESSFUL, kel_if_id_of(vap), bss ? bss->ni_bssid : none, flags);
}

static int kel_net80211_vap_listen(ieee80211_vap* vap)
{
    kel_net80211_radio* kr = kr_of(vap);
    // Another started vap keeps the radio as it is: neither the mode nor the device is touched,
    // and the result is 0.
    if (other_vap(vap, false, IEEE80211_M_ANY, IEEE80211_M_ANY))
        return 0;
    switch_opmode(kr, vap);
    return (int)KEL_DEV_CALL(kr, vap_listen, STATUS_UNSUCCESSFUL, kel_if_id_of(vap));
}

// First ready vap found of each kind; a null member means that there is none.
struct wme_pick {
    ieee80211_vap* btamp;
    ieee80211_vap* sta;
    ieee80211_vap* ap;
};

static void pick_wme_vap(void* arg, ieee80211_vap* v, int)
{
    auto* p = static_cast<wme_pick*>(arg);
    if (!ieee80211_vap_is_ready(v))
        return;
    // A vap of another mode gets a null slot and is passed over; a slot already filled keeps its
    // first vap.
    ieee80211_vap** slot = v->iv_opmode == IEEE80211_M_BTAMP ? &p->btamp
                           : v->iv_opmode == IEEE80211_M_STA  ? &p->sta
                           : v->iv_opmode == IEEE80211_M_HOSTAP ? &p->ap
                                                                : nullptr;
    if (slot && !*slot)
        *slot = v;
}

static int kel_net80211_vap_down(ieee80211_vap* vap)
{
    kel_net80211_radio* kr = kr_of(vap);
    ieee80211_radio* ic = &kr->radio;
    uint32_t mode = vap->iv_opmode;
    // Saved before the recount below so that a change of the radio mode can be recognised at the
    // end.
    uint32_t old_opmode = ic->ic_opmode;

    kel_cwm_vap_notify(vap);
    wme_pick pick{};
    wlan_for_each_vap(ic, pick_wme_vap, &pick);
    // One vap supplies the radio's WME parameters: BTAMP before station before access point.
    ieee80211_vap* wme_vap = pick.btamp ? pick.btamp : pick.sta ? pick.sta : pick.ap;
    if (wme_vap)
        ieee80211_wme_init_params(wme_vap);

    bool all_down = !other_vap(vap, false, IEEE80211_M_ANY, IEEE80211_M_ANY);
    NTSTATUS r = KEL_DEV_CALL(kr, vap_down, STATUS_UNSUCCESSFUL, kel_if_id_of(vap), all_down ? 1u : 0u);
    // With other vaps still started the mode is recomputed without this one. When the last vap
    // goes down, ic_opmode keeps its old value.
    if (!all_down) {
        ic->ic_opmode = kel_new_opmode(vap, 0);
        KEL_DEV_CALL(kr, switch_opmode, STATUS_UNSUCCESSFUL, ic->ic_opmode);
    }
    kel_bt_coex_opmode(vap, 0);
    // A resync is requested when a station went down, or when the departure turned the radio to
    // station mode, as when an IBSS vap stops beside a running station.
    if (mode == IEEE80211_M_STA || (ic->ic_opmode != old_opmode && ic->ic_opmode == IEEE80211_M_STA))
        kr->flags |= KEL_NET80211_F_BCN_RESYNC;
    return (int)r;
}

static int kel_net80211_vap_stopping(ieee80211_vap* vap)
{
    kel_net80211_radio* kr = kr_of(vap);
    set_swretry(kr, vap->iv_bss, 0);
    return (int)KEL_DEV_CALL(kr, vap_stopping, STATUS_UNSUCCESSFUL, kel_if_id_of(vap));
}

static void kel_net80211_vap_beacon_sync(ieee80211_vap* vap)
{
    kel_net80211_radio* kr = kr_of(vap);
    // Skipped while a resync is pending, so that flag must be cleared before beacon sync reaches
    // the device.
    if (ieee80211_vap_is_ready(vap) && !(kr->flags & KEL_NET80211_F_BCN_RESYNC))
        KEL_DEV_CALL_VOID(kr, beacon_sync, kel_if_id_of(vap));
}

static void kel_net80211_rx_node_set_txpower(ieee80211_vap* vap, uint16_t value, const uint8_t* frame)
{
    ieee80211_node* ni = ieee80211_node_lookup_rx(vap->iv_ic, frame);
    if (!ni)
        return;
    ni->ni_txpower = value;
    // The lookup hands back a referenced node; without this release the node could never be freed.
    ieee80211_node_unref(ni);
}

static int kel_net80211_reg_vap_info_notify(ieee80211_vap* vap, uint32_t mask, ieee80211_vap_kel_info_cb cb,
                                            void* context)
{
    return (int)KEL_DEV_CALL(kr_of(vap), reg_vap_info_notify, STATUS_UNSUCCESSFUL, kel_if_id_of(vap), mask, cb,
                             context);
}

static int kel_net80211_update_vap_info_notify(ieee80211_vap* vap, uint32_t mask)
{
    return (int)KEL_DEV_CALL(kr_of(vap), vap_info_update_notify, STATUS_UNSUCCESSFUL, kel_if_id_of(vap), mask);
}

static int kel_net80211_dereg_vap_info_notify(ieee80211_vap* vap)
{
    return (int)KEL_DEV_CALL(kr_of(vap), dereg_vap_info_notify, STATUS_UNSUCCESSFUL, kel_if_id_of(vap));
}

static int kel_net80211_vap_info_get(ieee80211_vap* vap, uint32_t type, uint32_t* a, uint32_t*)
{
    return (int)KEL_DEV_CALL(kr_of(vap), vap_info_get, STATUS_UNSUCCESSFUL, kel_if_id_of(vap), type, a);
}

static int kel_net80211_vap_info_set(ieee80211_vap* vap, uint32_t type, uint32_t a, uint32_t)
{
    // Passes the address of the by-value parameter, which ends with this call. The fourth argument
    // is unused, as it is in kel_net80211_vap_info_get.
    return (int)KEL_DEV_CALL(kr_of(vap), vap_info_set, STATUS_UNSUCCESSFUL, kel_if_id_of(vap), type, &a);
}

static int kel_net80211_smartant_train_control(ieee80211_vap* vap, uint32_t kind)
{
    // Kind 2 passes 1 to the device and kind 3 passes 0; other kinds are ignored and still return
    // 0.
    if (kind == 2)
        KEL_DEV_CALL_VOID(kr_of(vap), smartant_train, 1);
    else if (kind == 3)
        KEL_DEV_CALL_VOID(kr_of(vap), smartant_train, 0);
    return 0;
}

static int kel_net80211_wow_get_gtk_info(ieee80211_vap* vap, void* record)
{
    return (int)KEL_DEV_CALL(kr_of(vap), wow_get_gtk_info, 0u, record);
}

static int kel_net80211_wow_get_info(ieee80211_vap* vap, uint32_t type, void* out)
{
    return (int)KEL_DEV_CALL(kr_of(vap), wow_get_info_by_type, 0u, out, type);
}

static void kel_net80211_node_set_tid_pair(ieee80211_vap* vap, ieee80211_node* ni, uint16_t a, uint16_t b)
{
    KEL_DEV_CALL(kr_of(vap), wow_set_tid_pair, 0u, kel_an_of(ni), a, b);
}

// Called once per vap from kel_vap_create, after the device vap is attached and the fields are
// initialised. The key methods come from the key module.
static void fill_vap_methods(ieee80211_vap* vap)
{
    vap->iv_vap_up = kel_net80211_vap_up;
    vap->iv_vap_join = kel_net80211_vap_join;
    vap->iv_vap_down = kel_net80211_vap_down;
    vap->iv_vap_listen = kel_net80211_vap_listen;
    vap->iv_vap_stopping = kel_net80211_vap_stopping;
    vap->iv_beacon_sync = kel_net80211_vap_beacon_sync;
    vap->iv_key_alloc = kel_key_alloc;
    vap->iv_key_delete = kel_key_delete;
    vap->iv_key_bind_node = kel_key_bind_node;
    vap->iv_key_set = kel_key_set;
    vap->iv_key_update_begin = kel_key_update_begin;
    vap->iv_key_update_end = kel_key_update_end;
    vap->iv_rx_node_set_txpower = kel_net80211_rx_node_set_txpower;
    vap->iv_reg_vap_kel_info_notify = kel_net80211_reg_vap_info_notify;
    vap->iv_update_vap_kel_info_notify = kel_net80211_update_vap_info_notify;
    vap->iv_dereg_vap_kel_info_notify = kel_net80211_dereg_vap_info_notify;
    vap->iv_vap_info_get = kel_net80211_vap_info_get;
    vap->iv_vap_info_set = kel_net80211_vap_info_set;
    vap->iv_smartant_train_control = kel_net80211_smartant_train_control;
    vap->iv_wow_get_gtk_info = kel_net80211_wow_get_gtk_info;
    vap->iv_wow_get_info = kel_net80211_wow_get_info;
    vap->iv_node_set_tid_pair = kel_net80211_node_set_tid_pair;
}

/* ---- creation and deletion ---------------------------------------------------------------- */

struct vap_modes {
    // device_mode is the code passed to the device layer, radio_mode the mode the radio takes if
    // this is its first vap.
    uint32_t device_mode;
    uint32_t radio_mode;
    uint32_t no_beacon;
};

// Translates an operating mode and returns false, with *m unset, for an unsupported one. HOSTAP
// and BTAMP share device mode 6. A station with create flag 0x2 stays device mode 1 but puts the
// radio in HOSTAP mode with no_beacon set.
static bool modes_of(int opmode, uint32_t flags, vap_modes* m)
{
    switch (opmode) {
    case IEEE80211_M_IBSS: *m = {0, 0, 0}; return true;
    case IEEE80211_M_STA:
        *m = (flags & 0x2) ? vap_modes{1, IEEE80211_M_HOSTAP, 1} : vap_modes{1, IEEE80211_M_STA, 0};
        return true;
    case IEEE80211_M_WDS: *m = {2, IEEE80211_M_HOSTAP, 0}; return true;
    case IEEE80211_M_HOSTAP: *m = {6, IEEE80211_M_HOSTAP, 0}; return true;
    case IEEE80211_M_MONITOR: *m = {8, IEEE80211_M_MONITOR, 0}; return true;
    case IEEE80211_M_BTAMP: *m = {6, IEEE80211_M_HOSTAP, 0}; return true;
    default: return false;
    }
}

ieee80211_vap* kel_vap_create(ieee80211_radio* ic, int opmode, int p2p_kind, uint32_t flags, const uint8_t* mac)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    uint32_t count = 0;
    VAP_PRINT(ic, "%s : enter., opmode=%x, flags=0x%x\n", __func__, opmode, flags);
    uint32_t mask = used_slots(ic, &count);

    vap_modes modes;
    if (!modes_of(opmode, flags, &modes))
        return nullptr;

    uint32_t slot = 0;
    if (flags & IEEE80211_CLONE_IFID1) {
        slot = 1;
    } else if ((flags & IEEE80211_CLONE_MACADDR) && count > 0 && opmode != IEEE80211_M_WDS && kel_dev_cap(kr, 7)) {
        if (count > 8)
            VAP_PRINT(ic, "too many virtual ap's: %d", count);
        slot = lowest_free_slot(mask);
    }
    // Without the CLONE_MACADDR flag the caller's address decides, and this replaces any slot
    // chosen above. It must have been reserved with kel_vap_alloc_macaddr first.
    if (!(flags & IEEE80211_CLONE_MACADDR)) {
        if (!mac)
            return nullptr;
        slot = kel_macaddr_slot(mac);
        if (!(kr->macaddr_pool & (1u << slot))) {
            VAP_PRINT(ic, "%s: the vap mac address was not pre allocated \n", __func__);
            return nullptr;
        }
        uint8_t expect[IEEE80211_ADDR_LEN];
        kel_macaddr_of_slot(ic->ic_my_hwaddr, slot, expect);
        // The slot is read from only four bits of the first octet, so the whole address is
        // compared with the one the slot stands for. This catches a foreign address whose slot
        // bits happen to match a reserved slot.
        if (!ieee80211_addr_eq(mac, expect)) {
            VAP_PRINT(ic, "%s: invalid (not locally administered) mac address was passed\n", __func__);
            return nullptr;
        }
    }

    auto* kv = (kel_net80211_vap*)OS_MALLOC(ieee80211_ic_mem(ic), sizeof(kel_net80211_vap), kdl_os_mem_zero_cb);
    if (!kv) {
        VAP_PRINT(ic, "Can't allocate memory for kel_vap.\n");
        return nullptr;
    }
    kv->radio = kr;
    kv->if_id = slot;
    ieee80211_vap* vap = &kv->vap;

    VAP_PRINT(ic, " add an interface for kel_dev opmode %d ic_opmode %d .\n", modes.device_mode, ic->ic_opmode);
    // Only the first vap sets the radio mode. Later ones attach under the current mode, which
    // changes when a vap comes up.
    uint32_t radio_mode = count > 0 ? ic->ic_opmode : modes.radio_mode;
    if (KEL_DEV_CALL(kr, vap_attach, STATUS_UNSUCCESSFUL, slot, kv, radio_mode, modes.device_mode, modes.no_beacon) !=
        STATUS_SUCCESS) {
        VAP_PRINT(ic, "Unable to add an interface for kel_dev.\n");
        // Nothing is attached yet, so freeing the record is the whole undo. Later failures have to
        // go through kel_vap_delete.
        OS_FREE(ieee80211_ic_mem(ic), kv);
        return nullptr;
    }
    kel_bt_coex_vap_event coex = {(uint64_t)opmode, slot};
    KEL_DEV_CALL(kr, bt_coex_event, 0u, KEL_BT_COEX_EVENT_VAP_CREATE, &coex);

    const bool fields = ieee80211_vap_init_fields(ic, vap, (uint32_t)opmode, (uint32_t)p2p_kind, flags) != 0;
    uint8_t record[12];
    kel_vap_config_record(vap, record);
    KEL_DEV_CALL(kr, vap_config, STATUS_UNSUCCESSFUL, slot, record);
    // Same formula as kel_macaddr_of_slot, applied in place to the address left by
    // ieee80211_vap_init_fields.
    if (slot != 0)
        vap->iv_myaddr[0] = (uint8_t)((vap->iv_myaddr[0] & 0x0F) | 0x02 | ((slot - 1) << 4));

    fill_vap_methods(vap);
    vap->iv_unit = slot;
    vap->iv_print.name = "IEEE80211";
    vap->iv_print.level = 32;
    vap->iv_print.category_names = ic->ic_print.category_names;
    std::memset(vap->iv_print.mask, 0, sizeof(vap->iv_print.mask));
    kdl_print_mask_set_bit(vap->iv_print.mask, IEEE80211_MSG_ANY, true);
    kdl_print_module_register(nullptr, &vap->iv_print);
    /* The BSS node only for a vap whose modules are all there: the undo
       below frees a vap that never had one. */
    const int32_t late = fields ? ieee80211_vap_attach_late(vap) : KEL_STATUS_INSUFFICIENT_RESOURCES;
    // Counted before the failure test below because kel_vap_delete takes the station off again;
    // counting later would leave the number one too low after an undo.
    if (opmode == IEEE80211_M_STA)
        kr->sta_vap_count++;
    if (late != KEL_STATUS_SUCCESS || !fields) {
        /* Without its BSS node the vap never sees its last node go, so its
           deletion would never end; without a module it would not work:
           undo the creation instead. */
        VAP_PRINT(ic, "%s: the vap's BSS node or a module could not be set up.\n", __func__);
        ieee80211_vap_set_deleted(vap);
        kel_vap_delete(vap);
        return nullptr;
    }

    // Stored only on success, so a failed creation leaves the radio mode as it was.
    ic->ic_opmode = radio_mode;
    VAP_PRINT(ic, "%s : exit. vap=0x%p is created.\n", __func__, (void*)vap);
    return vap;
}

void kel_vap_delete(ieee80211_vap* vap)
{
    ieee80211_radio* ic = vap->iv_ic;
    kel_net80211_radio* kr = KEL_RADIO(ic);
    if (ieee80211_vap_started(vap))
        kel_assert_noop("vap not stopped");
    VAP_PRINT(ic, "%s : enter. vap=0x%p\n", __func__, (void*)vap);
    // The interface id is read from the vap, so the device vap goes first, while the record still
    // exists.
    if (KEL_DEV_CALL(kr, vap_detach, STATUS_UNSUCCESSFUL, kel_if_id_of(vap)) != STATUS_SUCCESS)
        kel_assert_noop("invalid interface id");
    if (vap->iv_opmode == IEEE80211_M_STA)
        kr->sta_vap_count--;
    ieee80211_vap_detach_all(vap);
    // iv_print lies inside the vap, so it has to leave the print registry before the memory is
    // freed.
    kdl_print_module_unregister(nullptr, &vap->iv_print);
    // The vap is embedded in the larger adapter record; KEL_VAP leads back to the block that was
    // allocated.
    OS_FREE(ieee80211_ic_mem(ic), KEL_VAP(vap));
}
