// Bluetooth profile tracking: the agent's ACL and SCO links and their
// table, the links the Bluetooth controller reports over the message
// interface, the active-profile mask with the ACK-power reasons it drives,
// the slave-PAN flag and the priority levels handed to the MCI hardware.
#include "lmac/kel_dev.h"
#include "lmac/kel_dev_core.h"
#include "platform/shared_field.h"

namespace {

// An eighth ACL link is not counted: the event path leaves the count at 7 and the MCI path refuses
// the link. The scheme rows for connected links run from 0 to 7 ACL links to match.
constexpr uint32_t kMaxAcl = 7;
// Levels are packed one per byte by kel_bt_coex_update_bt_priority, so they must stay below 255,
// which it uses as its nothing-found mark. SCO has no constant here because its level comes from
// sc_mci.sco_priority.
constexpr uint8_t kLevelAcl = 50, kLevelA2dp = 90, kLevelHid = 94, kLevelPan = 52;
// The test is strictly greater than, so ACL (50) and PAN (52) never become the middle level, while
// A2DP (90) and HID (94) can.
constexpr uint8_t kMiddleAbove = 60;

bool has_mci(kel_dev* sc) { return kel_dev_hal_cap(sc->sc_hal, 118); }
// Gate for the event handlers below: without this flag they release the lock and leave the link
// state as it was.
bool agent(const kel_bt_coex_info* bt) { return (kel_bt_get(&bt->flags) & btCoexAgent) != 0; }
bool any_link(const kel_bt_coex_info* bt) { return kel_bt_coex_acl_count(bt) || (kel_bt_get(&bt->flags) & KEL_BTF_SCO); }

// The count is a bit field inside bt->flags, next to the SCO and reason bits, so it is replaced
// under its mask. The range of n is not checked here; callers keep it within kMaxAcl.
void set_acl_count(kel_bt_coex_info* bt, uint32_t n)
{
    KEL_SHARED_ACCESS(bt->flags);
    kel_bt_replace(&bt->flags, KEL_BTF_ACL_MASK, n << KEL_BTF_ACL_SHIFT);
}

// A HAL without the hook yields 0 and leaves arg untouched, so a caller cannot tell a missing hook
// from an answer of 0.
uint32_t mci_state(kel_dev* sc, uint32_t op, uint32_t* arg)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_mci_state ? kh->kh_mci_state(kh, op, arg) : 0;
}

// True when A2DP is active on the one counted ACL link and no SCO link exists.
// kel_bt_coex_switch_scheme tests the same condition before it takes the configured value as the
// duty cycle, so the two must be changed together.
bool enhance_a2dp_alone(kel_dev* sc)
{
    const kel_bt_coex_info* bt = &sc->sc_btinfo;
    return sc->sc_config.btcoex.enhance_a2dp && (bt->activeProfile & KEL_BT_PROFILE_A2DP) &&
           kel_bt_coex_acl_count(bt) == 1 && !(kel_bt_get(&bt->flags) & KEL_BTF_SCO);
}

// The peak detector follows the profiles; the change wakes the chip, so it
// goes outside bt_lock.
void peakdet_update_locked(kel_dev* sc)
{
    // bt_lock must be held on entry and is held again on return, but it is open in between.
    // Callers must not rely on link state they read before this call.
    if (const uint32_t change = kel_bt_coex_peakdet_cfg_update(sc)) {
        os_spin_unlock(&sc->sc_btinfo.bt_lock);
        kel_bt_coex_set_peakdet(sc, change);
        kdl_os_spin_lock(&sc->sc_btinfo.bt_lock);
    }
}

// Counts entries up to the first handle of -1. This is right only while the table has no gaps,
// which kel_bt_coex_bt_mci_profile_delete ensures by moving later entries down.
uint32_t used_mci_profiles(const kel_bt_coex_info* bt)
{
    uint32_t n = 0;
    while (n < KEL_BT_COEX_MCI_PROFILES && bt->mci_profile[n].handle != -1)
        n++;
    return n;
}

// Turns the message's type number into the profile bit used in activeProfile and in the MCI table.
// Numbers without a case of their own, 0 and 1 included, count as plain ACL.
uint32_t mci_type_of(uint32_t message_type)
{
    switch (message_type) {
    case 5: return KEL_BT_PROFILE_SCO;
    case 2: return KEL_BT_PROFILE_A2DP;
    case 3: return KEL_BT_PROFILE_HID;
    case 4: return KEL_BT_PROFILE_PAN;
    default: return KEL_BT_PROFILE_ACL;
    }
}

}  // namespace

// Takes bt_lock itself, then updates the ACL count, the SCO flag and the handle table, derives
// bt_state from them and lets the scheme follow. State 0 means connected; other values are handled
// as a disconnect.
void kel_bt_coex_bt_profile(kel_dev* sc, const kel_bt_coex_profile_event* p)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (!agent(bt)) {
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    kel_debug_print(sc, KEL_DBG_STATE, "%s: profile type = %d, state = %d, role = %d\n", __func__, (int)p->type,
                    (int)p->state, (int)p->role);
    kel_debug_print(sc, KEL_DBG_STATE, "%s: Current ACL:%d, SCO:%d\n", __func__, (int)kel_bt_coex_acl_count(bt),
                    (kel_bt_get(&bt->flags) & KEL_BTF_SCO) ? 1 : 0);
    KEL_SHARED_ACCESS(bt->flags);
    uint32_t acl = kel_bt_coex_acl_count(bt);
    const bool connected = p->state == 0;
    if (p->type == 0 && connected) {
        // At the limit only the count stays put: the handle is still offered to the table below,
        // which has its own size limit.
        if (acl >= kMaxAcl)
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Too many ACL profiles\n", __func__);
        else
            set_acl_count(bt, ++acl);
        // A link with edr 0 is remembered as the BDR device. While btBDRHandle is nonzero,
        // kel_bt_coex_switch_scheme may add 20 points to the Bluetooth duty cycle.
        if (p->edr == 0)
            bt->btBDRHandle = p->handle;
        kel_bt_coex_bt_profile_add(sc, p);
    } else if (p->type == 1 && connected) {
        if (kel_bt_get(&bt->flags) & KEL_BTF_SCO) {
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Too many SCO profiles\n", __func__);
        } else {
            kel_bt_set(&bt->flags, KEL_BTF_SCO);
            // The reason bit is tested first so that the ACK-power request is made only when the
            // bit does not yet agree with the link state.
            if (!(kel_bt_get(&bt->flags) & KEL_BT_REASON_SCO))
                kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_SCO_SET);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Remove one ACL profile is there is any %d\n", __func__, (int)acl);
            // A SCO link takes the place of one ACL link in the count. With one ACL link up, a SCO
            // connect moves the state from ACL 1, SCO 0 to ACL 0, SCO 1, and the disconnect below
            // moves it back.
            if (acl)
                set_acl_count(bt, --acl);
        }
    } else if (p->type == 0) {
        if (acl)
            set_acl_count(bt, --acl);
        else
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Number of ACL profiles mismatch.\n", __func__);
        // Forgetting the handle ends the BDR addition to the duty cycle from the next scheme start
        // on.
        if (p->handle == bt->btBDRHandle)
            bt->btBDRHandle = 0;
        kel_bt_coex_bt_profile_delete(sc, p);
    } else if (p->type == 1) {
        if (kel_bt_get(&bt->flags) & KEL_BTF_SCO) {
            kel_bt_clear(&bt->flags, KEL_BTF_SCO);
            if (kel_bt_get(&bt->flags) & KEL_BT_REASON_SCO)
                kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_SCO_CLEAR);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Add one ACL profile back %d\n", __func__, (int)acl);
            if (acl < kMaxAcl)
                set_acl_count(bt, ++acl);
        } else {
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Number of SCO profiles mismatch.\n", __func__);
        }
    }
    kel_debug_print(sc, KEL_DBG_STATE, "%s: ACL = %d, SCO = %d\n", __func__, (int)kel_bt_coex_acl_count(bt),
                    (kel_bt_get(&bt->flags) & KEL_BTF_SCO) ? 1 : 0);
    // Here a link outranks pending management work, so KEL_BT_MGT is reached only with no link
    // left. The state must be settled before the scheme switch, which picks its row by it.
    if (any_link(bt))
        bt->bt_state = KEL_BT_ON;
    else
        bt->bt_state = bt->mgtPending ? KEL_BT_MGT : KEL_BT_IDLE;
    kel_bt_coex_switch_scheme(sc, 0);
    os_spin_unlock(&bt->bt_lock);
}

// Expects bt_lock to be held. Entries are packed from the front with -1 marking the first free
// slot, so the scan can stop there. A known handle keeps its entry unchanged, and a new handle is
// dropped silently when the table is full.
void kel_bt_coex_bt_profile_add(kel_dev* sc, const kel_bt_coex_profile_event* p)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    for (kel_bt_coex_acl_profile& e : bt->acl_profile) {
        if (e.handle == (int32_t)p->handle)
            return;
        if (e.handle == -1) {
            e.handle = (int32_t)p->handle;
            e.role = (int32_t)p->role;
            // Placeholder until kel_bt_coex_bt_profile_type_update delivers the real type. Adding
            // does not rebuild activeProfile; that type event does.
            e.type = 1;
            kel_debug_print(sc, KEL_DBG_STATE, "%s: the ACL connection handler is %d\n", __func__, (int)p->handle);
            return;
        }
    }
}

// Expects bt_lock to be held. Whether or not the handle is found, it ends by rebuilding the
// active-profile mask, so the disconnect path needs no call of its own.
void kel_bt_coex_bt_profile_delete(kel_dev* sc, const kel_bt_coex_profile_event* p)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    for (uint32_t i = 0; i < KEL_BT_COEX_ACL_PROFILES; i++) {
        if (bt->acl_profile[i].handle == -1) {
            kel_debug_print(sc, KEL_DBG_STATE, "%s: the handle is not a valid one %d\n", __func__, (int)p->handle);
            break;
        }
        if (bt->acl_profile[i].handle != (int32_t)p->handle)
            continue;
        // Closes the gap, since readers stop at the first -1. With handles 5, 6, 7 in the table,
        // deleting 5 leaves 6, 7, -1.
        uint32_t last = i;
        while (last + 1 < KEL_BT_COEX_ACL_PROFILES && bt->acl_profile[last + 1].handle != -1) {
            bt->acl_profile[last] = bt->acl_profile[last + 1];
            last++;
        }
        // After the shift the last used slot holds a duplicate of its neighbour and must be freed.
        // If the deleted entry was itself the last, the loop did not run and this frees it
        // directly.
        bt->acl_profile[last] = {-1, -1, -1};
        break;
    }
    kel_bt_coex_bt_active_profile(sc);
}

// Stores the reported type in the matching entry and rebuilds the mask. An unknown handle changes
// no entry, but the mask is still recomputed.
void kel_bt_coex_bt_profile_type_update(kel_dev* sc, const kel_bt_coex_type_event* t)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (agent(bt)) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: the ACL profile type is %d and the connection handler is %d\n",
                        __func__, (int)t->type, (int)t->handle);
        for (kel_bt_coex_acl_profile& e : bt->acl_profile)
            if (e.handle != -1 && e.handle == (int32_t)t->handle)
                e.type = (int32_t)t->type;
        kel_bt_coex_bt_active_profile(sc);
        // Evaluated after the rebuild because it reads activeProfile. The switch is forced so that
        // the scheme restarts even if the chosen row compares equal to the running one.
        if (enhance_a2dp_alone(sc))
            kel_bt_coex_switch_scheme(sc, 1);
    }
    os_spin_unlock(&bt->bt_lock);
}

void kel_bt_coex_bt_role_switch(kel_dev* sc, const kel_bt_coex_role_event* r)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (!agent(bt)) {
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    kel_debug_print(sc, KEL_DBG_STATE, "%s: the role is changed and the new role is %d\n", __func__, (int)r->role);
    for (kel_bt_coex_acl_profile& e : bt->acl_profile)
        if (e.handle != -1 && e.handle == (int32_t)r->handle && e.role != (int32_t)r->role)
            e.role = (int32_t)r->role;
    // Under the lock: a slave-PAN change switches the scheme, which needs it.
    kel_bt_coex_bt_active_profile(sc);
    os_spin_unlock(&bt->bt_lock);
}

// One rate at or above the threshold is enough to raise the receive-rate reason, and it is dropped
// again when none reaches it.
void kel_bt_coex_bt_rx_rates(kel_dev* sc, const kel_bt_coex_rx_rates_event* r)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (!agent(bt)) {
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    bool high = false;
    // The cast compares the low 16 bits only: a value of 0x10005 is judged as 5.
    for (uint32_t rate : r->rate)
        high |= (uint16_t)rate >= bt->btRcvThreshold;
    const bool reason = (kel_bt_get(&bt->flags) & KEL_BT_REASON_RX_RATE) != 0;
    if (high && !reason)
        kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_RX_RATE_SET);
    else if (!high && reason)
        kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_RX_RATE_CLEAR);
    // Runs after the reason was updated because the slave-PAN test at its end reads that bit.
    kel_bt_coex_bt_active_profile(sc);
    os_spin_unlock(&bt->bt_lock);
}

// Rebuilds activeProfile and profile_flags from zero out of both link tables, then brings the
// ACK-power reasons into line. Expects bt_lock to be held, and a change of the slave-PAN state at
// the end can let it go for a while.
void kel_bt_coex_bt_active_profile(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    bt->activeProfile = 0;
    bt->profile_flags = 0;
    const bool mci = has_mci(sc);
    if (mci) {
        for (uint32_t i = 0; i < used_mci_profiles(bt); i++) {
            const kel_bt_coex_mci_profile& p = bt->mci_profile[i];
            switch (p.type) {
            case KEL_BT_PROFILE_HID:
                bt->activeProfile |= KEL_BT_PROFILE_HID;
                // The two HID flags need T within 1 to 49. An entry with T 20, A 2 and W 1 sets
                // 0x1 but not 0x4.
                if (p.T != 0 && p.T < 50) {
                    if (p.A > 1)
                        bt->profile_flags |= 0x1;
                    if (p.W > 1)
                        bt->profile_flags |= 0x4;
                }
                break;
            case KEL_BT_PROFILE_PAN:
                bt->activeProfile |= KEL_BT_PROFILE_PAN;
                if (p.role == 1)
                    bt->profile_flags |= 0x2;
                break;
            case KEL_BT_PROFILE_A2DP: bt->activeProfile |= KEL_BT_PROFILE_A2DP; break;
            case KEL_BT_PROFILE_SCO:
                bt->activeProfile |= KEL_BT_PROFILE_SCO;
                // The flag needs W to be 0 as well as T to be 2, 4 or 6; a SCO link with T 12
                // marks the profile active without it.
                if (p.W == 0 && (p.T == 2 || p.T == 4 || p.T == 6))
                    bt->profile_flags |= 0x8;
                break;
            default:
                bt->activeProfile |= KEL_BT_PROFILE_ACL;
                if (p.role == 1)
                    bt->profile_flags |= 0x2;
                break;
            }
        }
        // At this point the mask holds the MCI links alone, so the levels sent do not reflect the
        // types of the handle table merged in next.
        kel_bt_coex_update_bt_priority(sc);
    }
    for (const kel_bt_coex_acl_profile& e : bt->acl_profile) {
        if (e.handle == -1)
            break;
        // An entry contributes a single profile, tested in the order HID, PAN, A2DP: one whose
        // type carries both the HID and A2DP bits counts as HID.
        if (e.type & KEL_BT_PROFILE_HID)
            bt->activeProfile |= KEL_BT_PROFILE_HID;
        else if (e.type & KEL_BT_PROFILE_PAN)
            bt->activeProfile |= KEL_BT_PROFILE_PAN;
        else if (e.type & KEL_BT_PROFILE_A2DP)
            bt->activeProfile |= KEL_BT_PROFILE_A2DP;
        else
            bt->activeProfile |= KEL_BT_PROFILE_ACL;
    }
    const uint32_t active = bt->activeProfile;
    // The mask is compared with the reason bits already in flags, so a request goes out only on a
    // change and repeated events with the same profiles are quiet.
    if ((active & KEL_BT_PROFILE_HID) && !(kel_bt_get(&bt->flags) & KEL_BT_REASON_HID))
        kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_HID_SET);
    else if (!(active & KEL_BT_PROFILE_HID) && (kel_bt_get(&bt->flags) & KEL_BT_REASON_HID))
        kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_HID_CLEAR);
    if ((active & KEL_BT_PROFILE_A2DP) && !(kel_bt_get(&bt->flags) & KEL_BT_REASON_A2DP)) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: A2DP is on\n", __func__);
        kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_A2DP_SET);
    } else if (!(active & KEL_BT_PROFILE_A2DP) && (kel_bt_get(&bt->flags) & KEL_BT_REASON_A2DP)) {
        kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_A2DP_CLEAR);
    }
    if (mci) {
        // On MCI hardware the receive-rate reason follows the links instead of the rates: it is
        // cleared once no link is left and set as soon as a profile is active.
        const bool reason = (kel_bt_get(&bt->flags) & KEL_BT_REASON_RX_RATE) != 0;
        if (!any_link(bt) && reason)
            kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_RX_RATE_CLEAR);
        else if (active && !reason)
            kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_RX_RATE_SET);
        const uint32_t others = KEL_BT_PROFILE_ACL | KEL_BT_PROFILE_HID | KEL_BT_PROFILE_PAN | KEL_BT_PROFILE_SCO;
        // The parameter is 1 when something besides A2DP is active; A2DP alone, or no profile,
        // gives 0.
        kh->kh_bt_coex_set_parameter(kh, 5, (active & others) ? 1 : 0);
    }
    // Must come last: it reads both the finished mask and the receive-rate reason settled just
    // above.
    kel_bt_coex_slave_pan_update(sc);
}

// The flag needs an active PAN profile, a clear receive-rate reason, exactly one counted link, and
// role 1 in the first table entry. Looking at entry 0 is enough because the table is packed.
void kel_bt_coex_slave_pan_update(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    const uint32_t links = kel_bt_coex_acl_count(bt) + ((kel_bt_get(&bt->flags) & KEL_BTF_SCO) ? 1 : 0);
    const bool slave = (bt->activeProfile & KEL_BT_PROFILE_PAN) && !(kel_bt_get(&bt->flags) & KEL_BT_REASON_RX_RATE) &&
                       links == 1 && bt->acl_profile[0].role == 1;
    // Returning when nothing changed matters because the forced switch below would otherwise
    // restart the scheme at each profile rebuild.
    const bool was = (kel_bt_get(&bt->flags) & KEL_BTF_SLAVE_PAN) != 0;
    if (slave == was)
        return;
    if (slave)
        kel_bt_set(&bt->flags, KEL_BTF_SLAVE_PAN);
    else
        kel_bt_clear(&bt->flags, KEL_BTF_SLAVE_PAN);
    kel_debug_print(sc, KEL_DBG_STATE, "%s: slave pan is caled and btRole is %d, profile is %d, lowerTxPower is %x\n",
                    __func__, (int)bt->acl_profile[0].role, (int)bt->activeProfile,
                    (unsigned)((kel_bt_get(&bt->flags) >> KEL_BTF_LOWER_TXPWR_SHIFT) & 0x1F));
    kel_bt_coex_switch_scheme(sc, 1);
}

// Derives the ACL count and the SCO flag from the MCI table instead of stepping them, so adding,
// replacing in place and deleting all end with counts that fit the table.
void kel_bt_coex_mci_profile_recount(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    uint32_t acl = 0;
    kel_bt_clear(&bt->flags, KEL_BTF_SCO);
    for (uint32_t i = 0; i < used_mci_profiles(bt); i++) {
        if (bt->mci_profile[i].type == (int32_t)KEL_BT_PROFILE_SCO)
            kel_bt_set(&bt->flags, KEL_BTF_SCO);
        else
            acl++;
    }
    set_acl_count(bt, acl);
    uint32_t vaps_up = 0;
    for (const kel_bt_coex_vap& v : bt->vap)
        vaps_up += v.state == KEL_VAP_UP;
    // Reported as busy with two or more interfaces up, or with a Bluetooth link present; one
    // interface and no link gives 0.
    uint32_t busy = (vaps_up > 1 || any_link(bt)) ? 1 : 0;
    mci_state(sc, 38, &busy);
}

// Returns 1 when stored and 0 when refused. The limits are checked before the table is written, so
// a refusal leaves the table and the counts as they were. Expects bt_lock to be held.
uint32_t kel_bt_coex_bt_mci_profile_add(kel_dev* sc, const kel_bt_coex_mci_profile* p)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: add connection handler: %d\n", __func__, (int)p->handle);
    const uint32_t used = used_mci_profiles(bt);
    int32_t slot = -1;
    for (uint32_t i = 0; i < used; i++)
        if (bt->mci_profile[i].handle == p->handle)
            slot = (int32_t)i;
    // An entry that changes kind frees its old place and needs a new one. With seven ACL links,
    // updating one of them passes, but turning the SCO entry into an ACL one would make eight and
    // is refused.
    const bool replaced_sco = slot >= 0 && bt->mci_profile[slot].type == (int32_t)KEL_BT_PROFILE_SCO;
    if (p->type == (int32_t)KEL_BT_PROFILE_SCO) {
        if ((kel_bt_get(&bt->flags) & KEL_BTF_SCO) && !replaced_sco) {
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Too many SCO profiles, fail to add new\n");
            return 0;
        }
    } else if (kel_bt_coex_acl_count(bt) == kMaxAcl && (replaced_sco || slot < 0)) {
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Too many ACL profiles, fail to add new\n");
        return 0;
    }
    if (slot < 0) {
        if (used == KEL_BT_COEX_MCI_PROFILES) {
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Too many profiles, fail to add new.\n");
            return 0;
        }
        // The first free slot directly follows the used ones, which keeps the table packed.
        slot = (int32_t)used;
    }
    bt->mci_profile[slot] = *p;
    kel_bt_coex_mci_profile_recount(sc);
    return 1;
}

// Removes the entry and moves later ones down one place, which used_mci_profiles relies on. The
// recount at the end also runs when the handle was not found.
void kel_bt_coex_bt_mci_profile_delete(kel_dev* sc, int32_t handle)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    const uint32_t used = used_mci_profiles(bt);
    uint32_t i = 0;
    while (i < used && bt->mci_profile[i].handle != handle)
        i++;
    if (i == used) {
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: the handler is not a valid one: %d\n", __func__, (int)handle);
    } else {
        for (; i + 1 < used; i++)
            bt->mci_profile[i] = bt->mci_profile[i + 1];
        // Zeroing alone would leave handle 0, which reads as a used entry; -1 marks the slot free.
        // The index cannot underflow, as an empty table takes the not-found branch.
        bt->mci_profile[used - 1] = {};
        bt->mci_profile[used - 1].handle = -1;
        bt->mci_profile[used - 1].type = -1;
    }
    kel_bt_coex_mci_profile_recount(sc);
}

// Frees the whole table and the pending marks. activeProfile and mgtPending are not touched here;
// they follow when the mask is rebuilt and when the next status update is counted.
void kel_bt_coex_bt_mci_profile_delete_all(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    for (kel_bt_coex_mci_profile& p : bt->mci_profile) {
        p = {};
        p.handle = -1;
        p.type = -1;
    }
    for (int32_t& link : bt->mci_status)
        link = -1;
    kel_bt_coex_mci_profile_recount(sc);
}

// The result points into the table itself, so a later add can overwrite the entry and a delete can
// move another one into its place.
kel_bt_coex_mci_profile* kel_bt_coex_bt_mci_profile_find(kel_dev* sc, int32_t handle)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    for (uint32_t i = 0; i < KEL_BT_COEX_MCI_PROFILES; i++) {
        // Free slots hold -1, so a search for -1 must not match them.
        if (bt->mci_profile[i].handle == handle && handle != -1) {
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: found at [%d]\n", __func__, (int)i);
            return &bt->mci_profile[i];
        }
    }
    return nullptr;
}

void kel_bt_coex_bt_mci_profile_info(kel_dev* sc, const kel_bt_coex_mci_profile* msg)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    // Works on a copy because the type is translated to a profile bit while the caller's message
    // stays const.
    kel_bt_coex_mci_profile p = *msg;
    p.type = (int32_t)mci_type_of((uint32_t)msg->type);
    kdl_os_spin_lock(&bt->bt_lock);
    if (!agent(bt)) {
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: type %d, state %d, ACL:%d, SCO:%d\n", __func__, (int)p.type,
                    (int)p.state, (int)kel_bt_coex_acl_count(bt), (kel_bt_get(&bt->flags) & KEL_BTF_SCO) ? 1 : 0);
    bool sco_to_acl = false, acl_to_sco = false;
    // State 1 removes the link; other values add or update it.
    if (p.state == 1) {
        if (p.type == (int32_t)KEL_BT_PROFILE_A2DP) {
            if ((uint32_t)p.handle == bt->btBDRHandle)
                bt->btBDRHandle = 0;
        } else {
            sco_to_acl = true;
        }
        kel_bt_coex_bt_mci_profile_delete(sc, p.handle);
    } else {
        if (p.type == (int32_t)KEL_BT_PROFILE_A2DP && p.edr == 0)
            bt->btBDRHandle = (uint32_t)p.handle;
        // The old type has to be read before the add, which may overwrite this very entry. The
        // comparison tells whether the link changed between SCO and ACL.
        if (const kel_bt_coex_mci_profile* old = kel_bt_coex_bt_mci_profile_find(sc, p.handle)) {
            if (old->type == (int32_t)KEL_BT_PROFILE_SCO && p.type != (int32_t)KEL_BT_PROFILE_SCO) {
                kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: SCO->ACL: %d\n", __func__, (int)p.handle);
                sco_to_acl = true;
            } else if (old->type != (int32_t)KEL_BT_PROFILE_SCO && p.type == (int32_t)KEL_BT_PROFILE_SCO) {
                kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: ACL->SCO: %d\n", __func__, (int)p.handle);
                acl_to_sco = true;
            }
        } else if (p.type == (int32_t)KEL_BT_PROFILE_SCO) {
            acl_to_sco = true;
        }
        // A refused link ends the event here, before the mask, the Bluetooth state or the scheme
        // is recomputed.
        if (!kel_bt_coex_bt_mci_profile_add(sc, &p)) {
            os_spin_unlock(&bt->bt_lock);
            return;
        }
    }
    kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: Post-op ACL:%d, SCO:%d\n", __func__, (int)kel_bt_coex_acl_count(bt),
                    (kel_bt_get(&bt->flags) & KEL_BTF_SCO) ? 1 : 0);
    kel_bt_coex_bt_active_profile(sc);
    if (sco_to_acl && (kel_bt_get(&bt->flags) & KEL_BT_REASON_SCO))
        kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_SCO_CLEAR);
    if (acl_to_sco && !(kel_bt_get(&bt->flags) & KEL_BT_REASON_SCO))
        kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_SCO_SET);
    if (any_link(bt)) {
        bt->bt_state = KEL_BT_ON;
    } else {
        bt->bt_state = bt->mgtPending ? KEL_BT_MGT : KEL_BT_IDLE;
        bt->btBDRHandle = 0;
    }
    peakdet_update_locked(sc);
    // The condition is evaluated after the peak-detector step because bt_lock may have been open
    // during it.
    kel_bt_coex_switch_scheme(sc, enhance_a2dp_alone(sc) ? 1 : 0);
    os_spin_unlock(&bt->bt_lock);
}

// Tracks links in a critical state, such as pending management work, that have no table entry.
// Only messages of type 0 are taken, and a link number that matches a stored handle is ignored.
void kel_bt_coex_bt_mci_status_update(kel_dev* sc, const kel_bt_coex_mci_status_event* s)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (!agent(bt) || s->type != 0) {
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    if (kel_bt_coex_bt_mci_profile_find(sc, (int32_t)s->link)) {
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: non-link update for existing profile\n", __func__);
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    // The link number becomes an index into mci_status just below, so larger values have to be
    // turned away first.
    if (s->link >= KEL_BT_COEX_MCI_PROFILES) {
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: too many non-link update, ignored\n", __func__);
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    const uint32_t old_state = bt->bt_state;
    int32_t& slot = bt->mci_status[s->link];
    if (s->state == 1) {
        if (slot != -1)
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: CIRTICAL over CRITICAL %d\n", __func__, (int)s->link);
        // A marked slot holds its own link number and an unmarked one -1, so repeating either
        // state changes nothing but the debug output.
        slot = (int32_t)s->link;
    } else {
        if (slot == -1)
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: NORMAL over NORMAL %d\n", __func__, (int)s->link);
        slot = -1;
    }
    kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: Pre mgtPending = %d\n", __func__, bt->mgtPending);
    // Counted afresh from the slots, so a repeated message cannot count a link twice: with links 2
    // and 5 marked, another critical message for 2 still gives 2.
    uint8_t pending = 0;
    for (int32_t link : bt->mci_status)
        pending += link != -1;
    bt->mgtPending = pending;
    kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: Post mgtPending = %d\n", __func__, bt->mgtPending);
    // Alternates between 0 and 6 with each status message that gets this far.
    bt->mgt_holdoff = bt->mgt_holdoff ? 0 : 6;
    if (any_link(bt)) {
        // Unlike in the link handlers, pending management work outranks an existing link here.
        bt->bt_state = bt->mgtPending ? KEL_BT_MGT : KEL_BT_ON;
    } else {
        bt->bt_state = bt->mgtPending ? KEL_BT_MGT : KEL_BT_IDLE;
        bt->btBDRHandle = 0;
    }
    peakdet_update_locked(sc);
    // Needed even if bt_state stays the same, because the packed levels depend on mgtPending.
    kel_bt_coex_update_bt_priority(sc);
    if (bt->bt_state != old_state) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: BT state change: old:%s, new:%s\n", __func__,
                        kel_bt_coex_bt_state_name(old_state), kel_bt_coex_bt_state_name(bt->bt_state));
        kel_bt_coex_switch_scheme(sc, 0);
    }
    os_spin_unlock(&bt->bt_lock);
}

// Sends one word with the highest level in bits 16 to 23, the middle one in bits 8 to 15 and the
// lowest in bits 0 to 7.
void kel_bt_coex_update_bt_priority(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    uint32_t packed;
    if (bt->mgtPending) {
        // Pending management work replaces the levels with 62 (0x3E) as the highest. The lowest
        // byte is 0 with ACL or PAN active and 62 otherwise.
        packed = (bt->activeProfile & (KEL_BT_PROFILE_ACL | KEL_BT_PROFILE_PAN)) ? 0x3E0000 : 0x3E003E;
    } else {
        // 255 stands for nothing found yet, so that the first level considered becomes the
        // minimum; it is turned into 0 before packing.
        uint32_t lowest = 255, middle = 255, highest = 0;
        auto consider = [&](uint32_t level) {
            lowest = level < lowest ? level : lowest;
            highest = level > highest ? level : highest;
            if (level > kMiddleAbove && level < middle)
                middle = level;
        };
        if (kel_bt_get(&bt->flags) & KEL_BTF_SCO)
            consider(sc->sc_mci.sco_priority);
        if (bt->activeProfile & KEL_BT_PROFILE_ACL)
            consider(kLevelAcl);
        if (bt->activeProfile & KEL_BT_PROFILE_A2DP)
            consider(kLevelA2dp);
        if (bt->activeProfile & KEL_BT_PROFILE_HID)
            consider(kLevelHid);
        if (bt->activeProfile & KEL_BT_PROFILE_PAN)
            consider(kLevelPan);
        if (lowest == 255)
            lowest = 0;
        if (middle == 255)
            middle = 0;
        // With ACL and A2DP active the levels are 50 and 90: highest 90, middle 90, lowest 50,
        // packed as 0x5A5A32. PAN alone gives 52, 0, 52, or 0x340034.
        packed = highest * 65536 + middle * 256 + lowest;
    }
    mci_state(sc, 20, &packed);
}
