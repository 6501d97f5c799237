// The per-vap protocol attach and the vap state machine: a switch over the
// current state and the event, run under the radio's state lock, that drives
// the adapter's per-vap methods and the vap's notifications.
#include "umac/proto/ieee80211_proto.h"

#include "kdl/os/win_nwf/kdl_assert.h"
#include "platform/kernel_api.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

#define SM_DPRINTF(vap, ...) IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, __VA_ARGS__)

namespace {

// Indexed by the state's value, so the order must follow enum ieee80211_vap_state: RUN is 5 and
// sits at index 5.
const char* const kStateNames[IEEE80211_S_COUNT] = {"INIT", "SCAN", "JOIN", "AUTH", "ASSOC",
                                                    "RUN", "DFS_WAIT", "WAIT_TXDONE", "STOPPING", "STANDBY"};

// A value outside the enum gives "?" instead of a read past the table.
const char* state_name(uint32_t s)
{
    return s < IEEE80211_S_COUNT ? kStateNames[s] : "?";
}

void notify(wlan_if_t vap, uint32_t type)
{
    struct ieee80211_vap_event ev = {type};
    ieee80211_vap_notify_event_handlers(vap, &ev);
}

/* The radio's device event tables, told that the vap's state changed. Their
   handlers take the vap's OS port handle, as with the deletion event; the
   vap's OS context is the owner's operations table, not a port. */
void notify_device_handlers(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    // Loaded once, so that all the handlers of this round get the same port even if the field
    // changes meanwhile.
    void* port = __atomic_load_n(&vap->iv_ifp, __ATOMIC_ACQUIRE);
    kdl_os_spin_lock(&ic->ic_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_HANDLERS; i++) {
        // The table and its context share the index i. Empty slots and tables without
        // wlan_dev_event are skipped.
        const struct ieee80211_device_event_table* t = ic->ic_evhandler_table[i];
        if (t && t->wlan_dev_event)
            t->wlan_dev_event(ic->ic_evhandler_ctx[i], ic, port, 2);
    }
    os_spin_unlock(&ic->ic_lock);
}

// The count is a snapshot: iv_lock is released before the caller acts on it.
uint32_t node_count(wlan_if_t vap)
{
    kdl_os_spin_lock(&vap->iv_lock);
    uint32_t n = vap->iv_node_count;
    os_spin_unlock(&vap->iv_lock);
    return n;
}

void clear_state(wlan_if_t vap, uint32_t bits)
{
    ieee80211_vap_state_flags_clear(vap, bits);
}

void dfs_wait_clear(wlan_if_t vap)
{
    ieee80211_vap_flags_ext2_clear(vap, IEEE80211_FEXT2_DFS_WAIT);
}

bool standby_requested(wlan_if_t vap)
{
    return (ieee80211_vap_state_flags_get(vap) & IEEE80211_VAP_STANDBY_REQ) != 0;
}

/* The transition of step 4: the next state, or -1 to end the call. */
int transition(wlan_if_t vap, uint32_t cur, int event, bool* free_vap)
{
    // Staying in the current state is the default, so a pair of state and event without a case
    // changes nothing: event 5 in DFS_WAIT gives DFS_WAIT back. The value -1 differs in that the
    // caller then leaves at once, before the checks for a join or a repeated RUN.
    int next = (int)cur;
    // A forced stop reaches INIT from any state and skips the wait in STOPPING for nodes to go. In
    // INIT itself it gives the same state, so no exit or entry steps run.
    if (event == IEEE80211_VAP_EVENT_FORCE_STOP)
        return IEEE80211_S_INIT;
    switch (cur) {
    case IEEE80211_S_INIT:
        switch (event) {
        case 1: next = IEEE80211_S_JOIN; break;
        case 2: next = IEEE80211_S_SCAN; break;
        case 5: case 7: next = IEEE80211_S_RUN; break;
        case 6: next = IEEE80211_S_DFS_WAIT; break;
        case 11: {
            // ieee80211_state_event has already lowered the count for this event. Going from 2 to
            // 1 tells the device handlers, unless the vap is being deleted; going from 1 to 0 asks
            // for the vap to be freed while the state stays INIT.
            uint32_t n = node_count(vap);
            if (n == 1 && !ieee80211_vap_is_deleted(vap))
                notify_device_handlers(vap);
            else if (n == 0)
                *free_vap = true;
            break;
        }
        case 12: return -1;
        default: break;
        }
        break;
    case IEEE80211_S_SCAN:
        switch (event) {
        case 1: next = IEEE80211_S_JOIN; break;
        case 3: next = IEEE80211_S_INIT; break;
        case 5: case 7: next = IEEE80211_S_RUN; break;
        case 6: next = IEEE80211_S_DFS_WAIT; break;
        case 12: return -1;
        default: break;
        }
        break;
    case IEEE80211_S_JOIN:
        switch (event) {
        case 0: next = IEEE80211_S_STOPPING; break;
        case 5: case 7: next = IEEE80211_S_RUN; break;
        case 6: next = IEEE80211_S_DFS_WAIT; break;
        case 12: return -1;
        default: break;
        }
        break;
    case IEEE80211_S_RUN:
        switch (event) {
        case 0: next = IEEE80211_S_STOPPING; break;
        case 1: next = IEEE80211_S_JOIN; break;
        // A scan that starts or ends while the vap is up must not pull it out of RUN, unlike in
        // SCAN, where the end of the scan leads back to INIT.
        case 2: case 3: case 12: return -1;
        case 6: next = IEEE80211_S_DFS_WAIT; break;
        case 7: next = IEEE80211_S_RUN; break;
        case 9:
            // The request is remembered in a state bit because the vap has to pass through
            // STOPPING first; the bit later decides between STANDBY and INIT once the nodes are
            // gone.
            ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_STANDBY_REQ);
            next = IEEE80211_S_STOPPING;
            break;
        default: break;
        }
        break;
    case IEEE80211_S_DFS_WAIT:
        switch (event) {
        case 0: next = IEEE80211_S_STOPPING; break;
        case 7: next = IEEE80211_S_RUN; break;
        // A cancel has an effect only in this state; the other states that list event 12 end the
        // call with it.
        case 12: next = IEEE80211_S_INIT; break;
        default: break;   /* 1 and 5 keep waiting */
        }
        break;
    case IEEE80211_S_STOPPING:
        switch (event) {
        // A plain stop overrides a standby that is still under way: the state stays STOPPING, but
        // with the bit gone the vap ends in INIT.
        case 0: clear_state(vap, IEEE80211_VAP_STANDBY_REQ); break;
        // Start, scan and up can interrupt a plain stop, but are ignored while the vap is on its
        // way to standby. Events 6 and 7 below go through in both cases.
        case 1: if (!standby_requested(vap)) next = IEEE80211_S_JOIN; break;
        case 2: if (!standby_requested(vap)) next = IEEE80211_S_SCAN; break;
        case 5: if (!standby_requested(vap)) next = IEEE80211_S_RUN; break;
        case 6: next = IEEE80211_S_DFS_WAIT; break;
        case 7: next = IEEE80211_S_RUN; break;
        case 11: {
            // The stop is complete when one node is left, or none. With 3 nodes, the first free
            // gives 2 and the state stays; the second gives 1 and leads to STANDBY or INIT. A
            // count of 0 leads to INIT and frees the vap, whatever the standby bit says.
            uint32_t n = node_count(vap);
            if (n == 1 && !ieee80211_vap_is_deleted(vap)) {
                next = standby_requested(vap) ? IEEE80211_S_STANDBY : IEEE80211_S_INIT;
            } else if (n == 0) {
                next = IEEE80211_S_INIT;
                *free_vap = true;
            }
            break;
        }
        case 12: return -1;
        default: break;
        }
        break;
    case IEEE80211_S_STANDBY:
        switch (event) {
        case 0: next = IEEE80211_S_INIT; break;
        // Coming up from standby goes straight to RUN without a join, and enter_state then reports
        // RESUMED instead of UP.
        case 5: next = IEEE80211_S_RUN; break;
        case 12: return -1;
        default: break;
        }
        break;
    default:
        break;
    }
    return next;
}

// Runs before enter_state and while iv_state still holds the old state.
void exit_state(wlan_if_t vap, uint32_t cur, uint32_t next)
{
    if (cur == IEEE80211_S_INIT)
        notify(vap, IEEE80211_VAP_ACTIVE);
    // A repeated RUN in IBSS mode passes through here too and must not report the vap as down.
    if (cur == IEEE80211_S_RUN && next != IEEE80211_S_RUN) {
        clear_state(vap, IEEE80211_VAP_READY);
        notify(vap, IEEE80211_VAP_DOWN);
        // A pause does not outlive RUN. The count, its flag bit and the beacon counter are reset
        // together under iv_lock, so that the next RUN starts unpaused.
        kdl_os_spin_lock(&vap->iv_lock);
        if (vap->iv_pause_count) {
            vap->iv_pause_count = 0;
            vap->iv_pause_flags &= (uint8_t)~0x1;
            ieee80211_atomic_set(&vap->iv_beacons_since_pause, 0);
        }
        os_spin_unlock(&vap->iv_lock);
    }
}

// The adapter may leave a method out. What a method returns is not looked at, so it cannot stop a
// transition.
void call(int (*method)(vap_t), wlan_if_t vap)
{
    if (method)
        method(vap);
}

uint32_t mgt_rate_for(wlan_if_t vap)
{
    // A configured rate wins over the channel. Without one, a real 2.4 GHz channel gives 11000;
    // other bands, and a vap with no real channel yet, get 6000.
    if (vap->iv_mgt_rate_cfg)
        return vap->iv_mgt_rate_cfg;
    struct ieee80211_chan* c = vap->iv_bsschan;
    if (ieee80211_chan_is_real(c) && (c->ic_flags & IEEE80211_CHAN_2GHZ))
        return 11000;
    return 6000;
}

/* Entry of INIT or STANDBY; true when the vap is to be freed. */
bool enter_init(wlan_if_t vap, uint32_t cur, uint32_t next, int event)
{
    // Entry into STOPPING has already called iv_vap_stopping. A forced stop from RUN, for example,
    // jumps over that state, so the call is made here; from STOPPING it would be a second one.
    if (event == IEEE80211_VAP_EVENT_FORCE_STOP && cur != IEEE80211_S_STOPPING)
        call(vap->iv_vap_stopping, vap);
    // A vap in STANDBY was taken down when it entered that state, so going on to INIT only sends
    // the notifications.
    if (cur != IEEE80211_S_STANDBY) {
        clear_state(vap, IEEE80211_VAP_READY | IEEE80211_VAP_STARTED | IEEE80211_VAP_LISTENING);
        call(vap->iv_vap_down, vap);
    }
    if (next == IEEE80211_S_INIT) {
        notify(vap, IEEE80211_VAP_FULL_SLEEP);
        notify_device_handlers(vap);
    } else {
        notify(vap, IEEE80211_VAP_STANDBY);
    }
    dfs_wait_clear(vap);
    // Read last, after the notifications. With no node left the caller frees the vap once the
    // state lock is released.
    return node_count(vap) == 0;
}

/* Step 8; true when the vap is to be freed. */
bool enter_state(wlan_if_t vap, uint32_t cur, uint32_t next, int event)
{
    // The adapter methods called below still see the old iv_state, which is replaced only after
    // this function returns. The state bits are changed around the calls, so a method can observe
    // them partly updated.
    switch (next) {
    case IEEE80211_S_SCAN:
        ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_STARTED);
        clear_state(vap, IEEE80211_VAP_READY);
        ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_LISTENING);
        call(vap->iv_vap_listen, vap);
        dfs_wait_clear(vap);
        break;
    case IEEE80211_S_JOIN:
        clear_state(vap, IEEE80211_VAP_LISTENING | IEEE80211_VAP_READY);
        call(vap->iv_vap_join, vap);
        // STARTED follows the join method, whereas SCAN and RUN set it before calling theirs.
        ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_STARTED);
        dfs_wait_clear(vap);
        break;
    case IEEE80211_S_RUN:
        clear_state(vap, IEEE80211_VAP_LISTENING);
        ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_STARTED);
        call(vap->iv_vap_up, vap);
        // READY is set only after iv_vap_up has returned, so a reader of the bit does not see the
        // vap as ready while it is still being brought up.
        ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_READY);
        // Worked out again on each entry, because the rate depends on the BSS channel of the
        // moment.
        vap->iv_mgt_rate = mgt_rate_for(vap);
        // A repeated RUN is silent: the vap was already reported as up.
        if (cur != IEEE80211_S_RUN)
            notify(vap, cur == IEEE80211_S_STANDBY ? IEEE80211_VAP_RESUMED : IEEE80211_VAP_UP);
        dfs_wait_clear(vap);
        break;
    case IEEE80211_S_DFS_WAIT:
        // Waiting calls no adapter method and sends no notification of its own. The flag set here
        // is cleared on entry to whichever state follows.
        ieee80211_vap_flags_ext2_set(vap, IEEE80211_FEXT2_DFS_WAIT);
        clear_state(vap, IEEE80211_VAP_STARTED | IEEE80211_VAP_READY | IEEE80211_VAP_LISTENING);
        break;
    case IEEE80211_S_STOPPING:
        call(vap->iv_vap_stopping, vap);
        clear_state(vap, IEEE80211_VAP_READY | IEEE80211_VAP_STARTED | IEEE80211_VAP_LISTENING);
        dfs_wait_clear(vap);
        // On the way to standby the handlers are not told of a stop; they get STANDBY later, from
        // enter_init.
        if (!standby_requested(vap))
            notify(vap, IEEE80211_VAP_STOPPING);
        break;
    case IEEE80211_S_STANDBY:
        // The request is used up here. Left set, it would turn the next plain stop into another
        // standby.
        clear_state(vap, IEEE80211_VAP_STANDBY_REQ);
        dfs_wait_clear(vap);
        return enter_init(vap, cur, next, event);
    case IEEE80211_S_INIT:
        return enter_init(vap, cur, next, event);
    default:
        break;
    }
    return false;
}

// The names are given when the vap is freed without a change of state, and are null after a real
// transition. Logging comes first because it uses the vap. Called with the state lock released, as
// the last thing done with the vap.
void vap_free(wlan_if_t vap, const char* from, const char* to)
{
    if (from)
        SM_DPRINTF(vap, "%s: VAP state transition %s -> %s vap_free \n", __func__, from, to);
    else
        SM_DPRINTF(vap, "%s: vap_free \n", __func__);
    ieee80211_vap_free_record(vap);
}

}  // namespace

/* The handling thread's mark, written under ic_state_lock and read before it
   is taken (the re-entry check), so stored atomically. */
static void sm_owner_set(wlan_if_t vap, int32_t in_sm, void* owner)
{
    __atomic_store_n(&vap->iv_in_sm, in_sm, __ATOMIC_SEQ_CST);
    __atomic_store_n(&vap->iv_sm_owner, owner, __ATOMIC_SEQ_CST);
}

// Takes one event through the machine under the radio's state lock, which vaps of the same radio
// share: early notifications and node count, then transition, exit_state, enter_state and the
// store of the new state. The caller must not hold ic_state_lock. The event may end in the vap
// being freed, so the caller should not count on the vap afterwards unless it knows that nodes
// remain.
void ieee80211_state_event(wlan_if_t vap, int event)
{
    wlan_dev_t ic = vap->iv_ic;
    SM_DPRINTF(vap, "%s: VAP state event %d, cur_state=%d, vap_deleted_is_set=%d\n", __func__, event,
               (int)ieee80211_vap_state_get(vap), ieee80211_vap_is_deleted(vap));
    /* A handler called from the machine that posts a vap event would wait on
       the state lock its own thread holds: refuse the nested event instead.
       Another thread's event waits for the lock. */
    void* self = (void*)KeGetCurrentThread();
    if (__atomic_load_n(&vap->iv_in_sm, __ATOMIC_SEQ_CST) &&
        __atomic_load_n(&vap->iv_sm_owner, __ATOMIC_SEQ_CST) == self) {
        kel_assert_noop("ASSERT: Can not reenter VAP State Machine \n");
        return;
    }
    kdl_os_spin_lock(&ic->ic_state_lock);
    sm_owner_set(vap, 1, self);

    uint32_t cur = vap->iv_state;
    // INIT to INIT runs no exit or entry steps, so without this a station that is already idle
    // would get no answer to a forced stop.
    if (event == IEEE80211_VAP_EVENT_FORCE_STOP && vap->iv_opmode == IEEE80211_M_STA &&
        cur == IEEE80211_S_INIT) {
        SM_DPRINTF(vap, "%s(%d): STA mode, deliver IEEE80211_VAP_STOPPING event on FORCE_STOP\n", __func__,
                   __LINE__);
        notify(vap, IEEE80211_VAP_STOPPING);
    } else if (event == IEEE80211_VAP_EVENT_NOTIFY && cur != IEEE80211_S_STANDBY) {
        // Event 10 has no case in transition and leaves the state as it is. In STANDBY nothing is
        // sent, since the vap has not resumed.
        notify(vap, IEEE80211_VAP_RESUMED);
    } else if (event == IEEE80211_VAP_EVENT_NODE_FREED) {
        kdl_os_spin_lock(&vap->iv_lock);
        // Lowered before transition runs, which decides by the number of nodes left after this
        // one.
        vap->iv_node_count--;
        uint32_t n = vap->iv_node_count;
        os_spin_unlock(&vap->iv_lock);
        SM_DPRINTF(vap, "%s: VAP EVENT_NODE_FREED node count %d \n", __func__, (int)n);
    }

    // The optional hook sees the event before transition does, so also events that turn out to
    // change nothing.
    if (vap->iv_smartant_train_control)
        vap->iv_smartant_train_control(vap, (uint32_t)event);

    bool free_vap = false;
    int next = transition(vap, cur, event, &free_vap);
    if (next < 0) {
        // The mark is taken off before the unlock. Done later, it could wipe the mark of a thread
        // that has entered the machine in between.
        sm_owner_set(vap, 0, nullptr);
        os_spin_unlock(&ic->ic_state_lock);
        return;
    }
    // A new join needs a new unicast key. An event that leaves the vap in JOIN keeps the flag, as
    // the key may have been set since.
    if (next == IEEE80211_S_JOIN && cur != IEEE80211_S_JOIN) {
        vap->iv_ucast_key_done = 0;
        SM_DPRINTF(vap, "%s: Clear the unicast key done flag\n", __func__);
    }
    // On a radio in IBSS mode an event that leaves the vap in RUN goes through the entry steps
    // again: iv_vap_up is called and the management rate recomputed, with no DOWN or UP sent. The
    // radio's mode decides, not the vap's.
    bool rerun = next == IEEE80211_S_RUN && cur == IEEE80211_S_RUN && ic->ic_opmode == IEEE80211_M_IBSS;
    if ((uint32_t)next == cur && !rerun) {
        sm_owner_set(vap, 0, nullptr);
        os_spin_unlock(&ic->ic_state_lock);
        // Reached when the last node goes in INIT: no state changes, but the vap still has to be
        // freed, and only after the unlock.
        if (free_vap)
            vap_free(vap, state_name(cur), state_name((uint32_t)next));
        return;
    }

    SM_DPRINTF(vap, "%s: VAP state transition %s -> %s \n", __func__, state_name(cur), state_name((uint32_t)next));
    exit_state(vap, cur, (uint32_t)next);
    // A false result must not cancel a request that transition has already made, so the flag is
    // only ever raised here.
    if (enter_state(vap, cur, (uint32_t)next, event))
        free_vap = true;
    // Stored after the exit and entry steps, so readers without the lock see the new state only
    // when those are done.
    __atomic_store_n(&vap->iv_state, (uint32_t)next, __ATOMIC_SEQ_CST);
    sm_owner_set(vap, 0, nullptr);
    os_spin_unlock(&ic->ic_state_lock);
    if (free_vap)
        vap_free(vap, nullptr, nullptr);
}

static void vap_scan_event_handler(wlan_if_t originator, struct ieee80211_scan_event* event, void* arg)
{
    wlan_if_t vap = (wlan_if_t)arg;
    // The handler receives scan events of other originators as well; those must not move this vap.
    if (originator != vap)
        return;
    SM_DPRINTF(vap, "%s: orig=%p vap=%p scan_id %d event %d reason %d\n", __func__, (void*)originator, (void*)vap,
               (int)event->scan_id, (int)event->type, (int)event->reason);
    // A dequeued scan counts as ended, so a vap waiting in SCAN returns to INIT instead of staying
    // there. Other event types are ignored.
    if (event->type == IEEE80211_SCAN_STARTED)
        ieee80211_state_event(vap, IEEE80211_VAP_EVENT_SCAN_STARTED);
    else if (event->type == IEEE80211_SCAN_COMPLETED || event->type == IEEE80211_SCAN_DEQUEUED)
        ieee80211_state_event(vap, IEEE80211_VAP_EVENT_SCAN_ENDED);
}

void ieee80211_vap_scan_event_handler(wlan_if_t originator, struct ieee80211_scan_event* event, void* arg)
{
    vap_scan_event_handler(originator, event, arg);
}

void ieee80211_proto_vattach(wlan_if_t vap)
{
    vap->iv_dp.rts_threshold = 2346;
    vap->iv_dp.frag_threshold = 2346;
    // The state and the re-entry mark are set before the handler is registered, because from then
    // on a scan event can run the state machine. A failed registration is only logged, and the
    // attach still goes on.
    __atomic_store_n(&vap->iv_state, (uint32_t)IEEE80211_S_INIT, __ATOMIC_SEQ_CST);
    vap->iv_in_sm = 0;
    vap->iv_sm_owner = nullptr;
    int rc = wlan_scan_register_event_handler(vap, ieee80211_vap_scan_event_handler, vap);
    if (rc)
        SM_DPRINTF(vap, "%s: wlan_scan_register_event_handler() failed handler=%p,%p rc=%08X\n", __func__,
                   (void*)ieee80211_vap_scan_event_handler, (void*)vap, (unsigned)rc);
}

void ieee80211_proto_vdetach(wlan_if_t vap)
{
    // Names the same handler and argument as the registration in ieee80211_proto_vattach; the two
    // calls have to be kept in step.
    int rc = wlan_scan_unregister_event_handler(vap, ieee80211_vap_scan_event_handler, vap);
    if (rc)
        SM_DPRINTF(vap, "%s: wlan_scan_unregister_event_handler() failed handler=%p,%p rc=%08X\n", __func__,
                   (void*)ieee80211_vap_scan_event_handler, (void*)vap, (unsigned)rc);
}

void ieee80211_vap_event_start(wlan_if_t vap)
{
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_START);
}

void ieee80211_vap_event_up(wlan_if_t vap)
{
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_UP);
}

void ieee80211_vap_event_bss_stop(wlan_if_t vap)
{
    // Changes the state only in RUN, where it leads through STOPPING to STANDBY.
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_BSS_STOP);
}

void ieee80211_vap_event_stop(wlan_if_t vap, int forced)
{
    // A plain stop passes through STOPPING and waits for the nodes, except from STANDBY, where it
    // goes directly to INIT; in INIT and SCAN it changes nothing. A forced stop goes to INIT at
    // once.
    ieee80211_state_event(vap, forced ? IEEE80211_VAP_EVENT_FORCE_STOP : IEEE80211_VAP_EVENT_STOP);
}

// This and the setters and clearers below change one bit and nothing else: no event is run, no
// handler told and no adapter method called.
void ieee80211_vap_set_listening(wlan_if_t vap) { ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_LISTENING); }
void ieee80211_vap_clear_listening(wlan_if_t vap) { ieee80211_vap_state_flags_clear(vap, IEEE80211_VAP_LISTENING); }
int ieee80211_vap_not_joining(wlan_if_t vap)
{
    // A null vap counts as not joining, so callers need no check of their own.
    return !vap || !(ieee80211_vap_state_flags_get(vap) & IEEE80211_VAP_LISTENING);
}
void ieee80211_vap_set_ready(wlan_if_t vap) { ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_READY); }
void ieee80211_vap_clear_ready(wlan_if_t vap) { ieee80211_vap_state_flags_clear(vap, IEEE80211_VAP_READY); }
void ieee80211_vap_set_standby(wlan_if_t vap) { ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_STANDBY_REQ); }
void ieee80211_vap_clear_standby(wlan_if_t vap) { ieee80211_vap_state_flags_clear(vap, IEEE80211_VAP_STANDBY_REQ); }
int ieee80211_vap_standby_requested(wlan_if_t vap) { return standby_requested(vap) ? 1 : 0; }
void ieee80211_vap_clear_started(wlan_if_t vap) { ieee80211_vap_state_flags_clear(vap, IEEE80211_VAP_STARTED); }
void ieee80211_vap_set_dfs_wait(wlan_if_t vap) { ieee80211_vap_flags_ext2_set(vap, IEEE80211_FEXT2_DFS_WAIT); }
void ieee80211_vap_clear_dfs_wait(wlan_if_t vap) { dfs_wait_clear(vap); }
