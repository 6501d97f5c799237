/*
 * Stands in for the radio's device layer in tests: init_radio zeroes a radio, sets up its locks,
 * vap list, address, channels and rates, and points its method slots at the functions here. The
 * generic slots append to the call record and return a zero value; the hand-written ones also keep
 * their arguments, or answer from FakeRadio fields and the services record that a test sets.
 * Per-radio state is found by casting the radio pointer, so a radio passed in must be the first
 * member of a FakeRadio. Hardware timers work in two halves: the slots arm and stop them, and
 * advance_tsf moves the clock and runs their triggers.
 */
#include "tests/fakes/fake_radio.h"

#include <cstring>
#include <type_traits>

#include "platform/kernel_api.h"
#include "tests/fakes/fake_air.h"
#include "tests/fakes/fake_frames.h"
#include "tests/fakes/fake_umac_services.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/node/ieee80211_node.h"

namespace kel_fake {

namespace {

// The table is indexed by slot number but filled in list order, so the list must run from 0
// upwards without gaps for the names to match.
#define KEL_FAKE_SLOT_NAME(n, name) #name,
const char* const kSlotNames[] = {IEEE80211_RADIO_METHOD_SLOTS(KEL_FAKE_SLOT_NAME)};
#undef KEL_FAKE_SLOT_NAME

// The radio a slot call belongs to, from its first argument.
ieee80211_radio* radio_of(ieee80211_radio* ic) { return ic; }
// Overload resolution picks the way to the radio from the type of the slot's first argument. A
// null object gives a null radio, which record then skips.
ieee80211_radio* radio_of(ieee80211_vap* vap) { return vap ? vap->iv_ic : nullptr; }
ieee80211_radio* radio_of(ieee80211_node* ni) { return ni ? ni->ni_ic : nullptr; }
ieee80211_radio* radio_of(ieee80211_station_table* nt) { return nt ? nt->st_ic : nullptr; }

// Slots are called from deferred routines and work items at once (a
// resource manager's channel change against the scanner's prints).
KSPIN_LOCK g_record_lock = 0;

// Appends one call to the radio's record. Without a radio there is no record to write to, so the
// call goes uncounted.
void record(ieee80211_radio* ic, int slot)
{
    if (!ic)
        return;
    KIRQL irql;
    // Raises to DISPATCH_LEVEL, so a deferred routine on this processor can't interrupt the holder
    // and spin on the same lock; irql keeps the level to go back to.
    KeAcquireSpinLock(&g_record_lock, &irql);
    fake_of(ic)->calls.push_back({slot, kSlotNames[slot]});
    KeReleaseSpinLock(&g_record_lock, irql);
}

// Left undefined, so a slot whose type doesn't fit the specialization below fails to compile in
// fill_radio_slots.
template <typename F>
struct Slot;

// Splits a slot's function pointer type into result, first argument and the rest, so that call has
// exactly the slot's signature and its address can be assigned without a cast. The first argument
// must suit one of the radio_of overloads.
template <typename R, typename First, typename... Rest>
struct Slot<R (*)(First, Rest...)> {
    // A plain function pointer carries no state, so the slot number is a template argument: each
    // slot gets its own instance that knows its number.
    template <int N>
    static R call(First first, Rest...)
    {
        record(radio_of(first), N);
        // The neutral answer is the value-initialized result: 0, false or a null pointer.
        if constexpr (!std::is_void_v<R>)
            return R{};
    }
};

// One body for the bandwidth setters. They share one list, with the slot's name beside the value,
// so the order across different setters can be checked too.
template <int N>
void cwm_set(ieee80211_radio* ic, int value)
{
    record(ic, N);
    fake_of(ic)->cwm_settings.emplace_back(kSlotNames[N], value);
}

int fake_set_channel(ieee80211_radio* ic)
{
    // A hand-written slot must give its own number from the slot list: slot_calls counts by it and
    // the recorded name is looked up with it.
    record(ic, 29);
    fake_of(ic)->set_channel_calls++;
    return fake_of(ic)->set_channel_status;
}

// Channel number from frequency, 5 MHz per step: 2437 gives (2437 - 2407) / 5 = 6 and 5180 gives
// (5180 - 5000) / 5 = 36. Channel 14 lies off that grid, as 2484 would come out as 15, so it is
// answered by hand. Without a band flag the frequency itself picks the formula.
int fake_freq_to_ieee(ieee80211_radio* ic, uint32_t freq, uint32_t flags)
{
    record(ic, 34);
    if (flags & IEEE80211_CHAN_2GHZ)
        return freq == 2484 ? 14 : (int)(freq - 2407) / 5;
    if (flags & IEEE80211_CHAN_5GHZ)
        return (int)(freq - 5000) / 5;
    return freq < 5000 ? (int)(freq - 2407) / 5 : (int)(freq - 5000) / 5;
}

void fake_debug_print(ieee80211_radio* ic, const char* text)
{
    // record takes g_record_lock and releases it before the acquire below. Kernel spin locks are
    // not recursive, so the two must not be nested.
    record(ic, 83);
    // Printed from any context: the OS path, deferred deliveries, timers.
    KIRQL irql;
    KeAcquireSpinLock(&g_record_lock, &irql);
    fake_of(ic)->debug_lines.emplace_back(text);
    KeReleaseSpinLock(&g_record_lock, irql);
}

// Creation is left to the function the test installed. The call is recorded first, so a refused
// creation counts as well.
ieee80211_vap* fake_vap_create(ieee80211_radio* ic, int opmode, int kind, uint32_t flags, const uint8_t* mac)
{
    record(ic, 1);
    FakeRadio* f = fake_of(ic);
    return f->vap_create ? f->vap_create(ic, opmode, kind, flags, mac) : nullptr;
}

// Only counts the deletion: the vap is neither unlinked nor freed here, so that stays with the
// caller.
void fake_vap_delete(ieee80211_vap* vap)
{
    ieee80211_radio* ic = vap->iv_ic;
    record(ic, 2);
    fake_of(ic)->vap_deletes++;
}

uint32_t fake_bt_coex_get_info(ieee80211_radio* ic, uint32_t type, void*)
{
    record(ic, 106);
    // Query types other than 1 answer 0, and the caller's buffer is left untouched.
    return type == 1 ? fake_of(ic)->bt_coex_activity : 0;
}

// Slots 121 and 123 write to the same list, which keeps their relative order; the slot number in
// each entry lets pause_controls separate them again. This slot has no fourth argument, so the
// extra field is 0.
int fake_vap_lmac_pause_control(ieee80211_radio* ic, ieee80211_vap* vap, int pause)
{
    record(ic, 121);
    fake_of(ic)->pause_controls.push_back({121, vap, pause, 0});
    return 0;
}

int fake_vap_pause_control(ieee80211_radio* ic, ieee80211_vap* vap, int pause, uint32_t ocs)
{
    record(ic, 123);
    fake_of(ic)->pause_controls.push_back({123, vap, pause, ocs});
    return 0;
}

int fake_pwrsave_set_state(ieee80211_radio* ic, int state)
{
    record(ic, 30);
    fake_of(ic)->pwrsave_states.push_back(state);
    return 0;
}

uint32_t fake_get_beacon_interval(ieee80211_radio* ic)
{
    record(ic, 134);
    return fake_of(ic)->beacon_interval;
}

/* The hardware data queues hold frames while the services record says the
   queues are not empty; each question is timed. */
int fake_txq_depth(ieee80211_radio* ic)
{
    record(ic, 32);
    umac_services().txq_checks_ms.push_back((int64_t)os_get_timestamp_ms());
    return umac_services().txq_all_empty ? 0 : 1;
}

/* The slot time the radio was told to use. */
void fake_updateslot(ieee80211_radio* ic)
{
    record(ic, 17);
    // Reads the radio's flag at the time of the call, so the caller must set or clear
    // IEEE80211_F_SHSLOT before it calls this slot.
    umac_services().shortslot.push_back((ieee80211_ic_flags_get(ic) & IEEE80211_F_SHSLOT) ? 1 : 0);
}

// Overwrites the halves marked bad: with tsf_bad_hi, 0x0000000100000005 reads as
// 0xDEADBEEF00000005. The 32-bit readers cut off the high half, so only tsf_bad_lo shows in them.
// TSF reads are not recorded, so slot_calls finds none for these four slots.
uint64_t fake_tsf(ieee80211_radio* ic, uint64_t v)
{
    FakeRadio* f = fake_of(ic);
    if (f->tsf_bad_hi)
        v = (v & 0xFFFFFFFFull) | (0xDEADBEEFull << 32);
    if (f->tsf_bad_lo)
        v = (v & ~0xFFFFFFFFull) | 0xDEADBEEFull;
    return v;
}
uint32_t fake_gettsf32(ieee80211_radio* ic) { return (uint32_t)fake_tsf(ic, fake_of(ic)->tsf64); }
uint32_t fake_gettsf2_32(ieee80211_radio* ic) { return (uint32_t)fake_tsf(ic, fake_of(ic)->tsf2_64); }
uint64_t fake_gettsf64(ieee80211_radio* ic) { return fake_tsf(ic, fake_of(ic)->tsf64); }
uint64_t fake_gettsf2_64(ieee80211_radio* ic) { return fake_tsf(ic, fake_of(ic)->tsf2_64); }

// Hands out a raw pointer as the timer handle while the radio's list owns the object. Each timer
// is a separate heap object, so handles stay valid when the list grows. A refused allocation is
// still recorded and logged.
void* fake_hwtimer_alloc(ieee80211_radio* ic, int tsf_id, ieee80211_hwtimer_fn trigger, ieee80211_hwtimer_fn overflow,
                         ieee80211_hwtimer_fn outofrange, void* arg)
{
    record(ic, 102);
    umac_services().log.push_back(tsf_id == 0 ? "hwtimer_alloc0" : "hwtimer_alloc1");
    FakeRadio* f = fake_of(ic);
    if (f->hwtimer_fails)
        return nullptr;
    auto t = std::make_unique<FakeHwTimer>();
    t->tsf_id = tsf_id;
    t->trigger = trigger;
    t->overflow = overflow;
    t->outofrange = outofrange;
    t->arg = arg;
    f->hwtimers.push_back(std::move(t));
    return f->hwtimers.back().get();
}

// Counts the free but keeps the object in the list, so a test can still read its ops afterwards.
// The running flag is not touched: it is the stop slot that keeps advance_tsf from firing a timer.
void fake_hwtimer_free(ieee80211_radio* ic, void* timer)
{
    record(ic, 103);
    umac_services().log.push_back(static_cast<FakeHwTimer*>(timer)->tsf_id == 0 ? "hwtimer_free0" : "hwtimer_free1");
    fake_of(ic)->hwtimers_freed++;
}

void fake_hwtimer_start(ieee80211_radio* ic, void* timer, uint32_t next, uint32_t period)
{
    record(ic, 104);
    auto* t = static_cast<FakeHwTimer*>(timer);
    t->running = true;
    t->next = next;
    t->period = period;
    // Besides being a history, the growth of ops tells advance_tsf that a trigger touched its
    // timer.
    t->ops.push_back({'s', next});
}

void fake_hwtimer_stop(ieee80211_radio* ic, void* timer)
{
    record(ic, 105);
    auto* t = static_cast<FakeHwTimer*>(timer);
    t->running = false;
    t->ops.push_back({'p', 0});
}

int fake_node_queued_count(ieee80211_node* ni)
{
    record(ni->ni_ic, 52);
    return fake_of(ni->ni_ic)->node_queued;
}

int fake_node_sched_tx(ieee80211_radio* ic, ieee80211_node*, int more_data)
{
    record(ic, 51);
    fake_of(ic)->sched_more_data.push_back(more_data);
    // Answers 1 whatever node_queued holds; the two are not linked.
    return 1;
}

int fake_beacon_sync_pending(ieee80211_radio* ic)
{
    record(ic, 85);
    return fake_of(ic)->beacon_sync_pending;
}

int fake_cwm_get_width(ieee80211_radio* ic)
{
    record(ic, 91);
    return fake_of(ic)->cwm_width;
}

int fake_cwm_get_extoffset(ieee80211_radio* ic)
{
    record(ic, 94);
    return fake_of(ic)->cwm_extoffset;
}

void fake_set_ampdu_params(ieee80211_node* ni)
{
    record(ni->ni_ic, 36);
    fake_of(ni->ni_ic)->ampdu_params.push_back(ni);
}

// Copies what a test may want to see, then gives the buffer up in one of two ways. The copying
// must come first, because after either way the buffer no longer belongs to this function.
int fake_tx_mgt_send(ieee80211_radio* ic, void* frame)
{
    record(ic, 5);
    FakeRadio* f = fake_of(ic);
    wbuf* buf = static_cast<wbuf*>(frame);
    MgtFrame m;
    if (buf->data)
        m.bytes.assign(buf->data, buf->data + buf->pktlen);
    // The pointer is kept without taking a reference, so the record alone does not keep the node
    // alive.
    m.node = static_cast<ieee80211_node*>(buf->node);
    m.flags = buf->flags;
    m.tid = buf->tid;
    m.at_ms = (int64_t)os_get_timestamp_ms();
    // A frame without bytes is not put on the air. Frequency 0 marks a frame sent while the radio
    // had no real current channel.
    if (!m.bytes.empty())
        air_capture(m.bytes, ieee80211_chan_is_real(ic->ic_curchan) ? ic->ic_curchan->ic_freq : 0);
    record_mgt_frame(m.node, buf);
    // Stored before the completion below, so code run by the completion already finds this frame
    // in the list, and a frame sent from there comes after it.
    f->mgt_frames.push_back(std::move(m));
    if (f->complete_mgt) {
        ieee80211_tx_status ts{};
        if (f->tx_mgt_status)
            ts.ts_flags = IEEE80211_TX_ERROR;
        ieee80211_tx_complete_wbuf(buf, &ts);
    } else {
        // The node is taken out of the buffer before its reference is dropped, so the buffer holds
        // no pointer to a node that the unref may have released.
        ieee80211_node* ni = static_cast<ieee80211_node*>(buf->node);
        buf->node = nullptr;
        ieee80211_node_unref(ni);
        MpWbufFree(buf);
    }
    return f->tx_mgt_status;
}

}  // namespace

const char* radio_slot_name(int slot)
{
    return kSlotNames[slot];
}

// Order matters: the macro first gives every slot its generic recorder, then the assignments below
// replace some of them. Run the other way round, the generic fill would wipe out the hand-written
// slots.
void fill_radio_slots(ieee80211_radio* ic)
{
#define KEL_FAKE_FILL(n, name) ic->name = &Slot<decltype(ic->name)>::template call<n>;
    IEEE80211_RADIO_METHOD_SLOTS(KEL_FAKE_FILL)
#undef KEL_FAKE_FILL
    ic->ic_cwm_set_extprotmode = cwm_set<95>;
    // These setters share one signature, so the compiler can't notice a wrong number; each must
    // equal its slot's number in the list.
    ic->ic_cwm_set_extprotspacing = cwm_set<96>;
    ic->ic_cwm_set_enable = cwm_set<97>;
    ic->ic_cwm_set_extoffset = cwm_set<98>;
    ic->ic_cwm_set_extbusythreshold = cwm_set<99>;
    ic->ic_cwm_set_mode = cwm_set<100>;
    ic->ic_cwm_set_width = cwm_set<101>;
    ic->ic_set_channel = fake_set_channel;
    ic->ic_freq_to_ieee = fake_freq_to_ieee;
    ic->ic_debug_print = fake_debug_print;
    ic->ic_vap_create = fake_vap_create;
    ic->ic_vap_delete = fake_vap_delete;
    ic->ic_bt_coex_get_info = fake_bt_coex_get_info;
    ic->ic_vap_lmac_pause_control = fake_vap_lmac_pause_control;
    ic->ic_vap_pause_control = fake_vap_pause_control;
    ic->ic_pwrsave_set_state = fake_pwrsave_set_state;
    ic->ic_get_beacon_interval = fake_get_beacon_interval;
    ic->ic_txq_depth = fake_txq_depth;
    ic->ic_updateslot = fake_updateslot;
    ic->ic_gettsf32 = fake_gettsf32;
    ic->ic_gettsf2_32 = fake_gettsf2_32;
    ic->ic_gettsf64 = fake_gettsf64;
    ic->ic_gettsf2_64 = fake_gettsf2_64;
    ic->ic_hwtimer_alloc = fake_hwtimer_alloc;
    ic->ic_hwtimer_free = fake_hwtimer_free;
    ic->ic_hwtimer_start = fake_hwtimer_start;
    ic->ic_hwtimer_stop = fake_hwtimer_stop;
    ic->ic_node_queued_count = fake_node_queued_count;
    ic->ic_node_sched_tx = fake_node_sched_tx;
    ic->ic_beacon_sync_pending = fake_beacon_sync_pending;
    ic->ic_cwm_get_width = fake_cwm_get_width;
    ic->ic_cwm_get_extoffset = fake_cwm_get_extoffset;
    ic->ic_set_ampdu_params = fake_set_ampdu_params;
    ic->ic_tx_mgt_send = fake_tx_mgt_send;
}

// Keeps call order and drops the extra field of slot 123.
std::vector<std::pair<ieee80211_vap*, int>> pause_controls(ieee80211_radio* ic, int slot)
{
    std::vector<std::pair<ieee80211_vap*, int>> out;
    for (const PauseControl& p : fake_of(ic)->pause_controls) {
        if (p.slot == slot)
            out.emplace_back(p.vap, p.pause);
    }
    return out;
}

// Only changes the value: timers that the new value passes do not fire until advance_tsf is
// called. An id other than 0 means the second TSF.
void set_tsf(ieee80211_radio* ic, int tsf_id, uint64_t tsf)
{
    (tsf_id == 0 ? fake_of(ic)->tsf64 : fake_of(ic)->tsf2_64) = tsf;
}

// Adds the whole step first, then sweeps the timers in rounds until no trigger touches its timer.
// With the TSF at 100 and a timer set for 40 that re-arms 40 later, round one fires it (now 80),
// round two fires it again (now 120), and round three finds it not due: 2 delivered.
int advance_tsf(ieee80211_radio* ic, int tsf_id, uint64_t us)
{
    FakeRadio* f = fake_of(ic);
    uint64_t& tsf = tsf_id == 0 ? f->tsf64 : f->tsf2_64;
    tsf += us;
    int delivered = 0;
    // Bounded: a timer that keeps arming itself in the past would spin.
    bool again = true;
    for (int round = 0; again && round < 1000; round++) {
        again = false;
        // The size is read again on each pass because a trigger may allocate a timer and grow the
        // list; t stays valid, since the list holds pointers.
        for (size_t i = 0; i < f->hwtimers.size(); i++) {
            FakeHwTimer* t = f->hwtimers[i].get();
            // The signed difference of the low words survives their wrap: TSF 0x00000010 against
            // next 0xFFFFFFF0 gives 32, so it is due, while next 0x00000020 gives -16 and is not.
            if (t->tsf_id != tsf_id || !t->running || (int32_t)((uint32_t)tsf - t->next) < 0)
                continue;
            // The running flag can't show a re-arm, as it is true before and after; the number of
            // ops can. A trigger that leaves its timer alone asks for no further round.
            const size_t ops = t->ops.size();
            t->trigger(t->arg);
            delivered++;
            // Armed again at a value already reached: it interrupts again.
            again |= t->ops.size() != ops;
        }
    }
    return delivered;
}

int slot_calls(ieee80211_radio* ic, int slot)
{
    int n = 0;
    for (const RadioCall& c : fake_of(ic)->calls)
        n += c.slot == slot;
    return n;
}

// Takes the next entry of the radio's own array, which must have room left. Nothing is merged: one
// frequency has an entry per mode. The returned pointer lets a test change the power defaults or
// flags.
ieee80211_chan* add_channel(ieee80211_radio* ic, uint16_t freq, uint32_t flags, uint8_t ieee, uint8_t flagext)
{
    ieee80211_chan* c = &ic->ic_channels[ic->ic_nchans++];
    std::memset(c, 0, sizeof(*c));
    c->ic_freq = freq;
    c->ic_flags = flags;
    c->ic_ieee = ieee;
    c->ic_flagext = flagext;
    c->ic_maxregpower = 20;
    c->ic_maxpower = 20;
    return c;
}

// Adds 51 entries: 13 * 3 + 2 in the lower band and 4 * 2 + 2 in the upper. Channel 6 becomes 2407
// + 30 = 2437, and channel 36 becomes 5180.
void add_default_channels(ieee80211_radio* ic)
{
    for (uint8_t n = 1; n <= 13; n++) {
        uint16_t f = (uint16_t)(2407 + 5 * n);
        add_channel(ic, f, IEEE80211_CHAN_B, n);
        add_channel(ic, f, IEEE80211_CHAN_PUREG, n);
        add_channel(ic, f, IEEE80211_CHAN_11NG_HT20, n);
        if (n == 6) {
            add_channel(ic, f, IEEE80211_CHAN_11NG_HT40PLUS, n);
            add_channel(ic, f, IEEE80211_CHAN_11NG_HT40MINUS, n);
        }
    }
    for (uint8_t n = 36; n <= 48; n += 4) {
        uint16_t f = (uint16_t)(5000 + 5 * n);
        add_channel(ic, f, IEEE80211_CHAN_A, n);
        add_channel(ic, f, IEEE80211_CHAN_11NA_HT20, n);
        // 36 with its upper neighbour and 40 with its lower one describe the same 40 MHz pair,
        // seen from either primary channel.
        if (n == 36)
            add_channel(ic, f, IEEE80211_CHAN_11NA_HT40PLUS, n);
        if (n == 40)
            add_channel(ic, f, IEEE80211_CHAN_11NA_HT40MINUS, n);
    }
}

namespace {
// Clears the set before filling it, so a second call replaces the rates instead of adding to them.
void set_rates(ieee80211_rate_set* rs, std::initializer_list<uint8_t> rates)
{
    std::memset(rs, 0, sizeof(*rs));
    for (uint8_t r : rates)
        rs->rs_rates[rs->rs_nrates++] = r;
}
}  // namespace

void init_radio(ieee80211_radio* ic, void* osdev)
{
    // Clears the radio alone: the rest of the FakeRadio, such as recorded calls and scripted
    // answers, survives. It must come first, as add_channel counts up from a zero ic_nchans.
    std::memset(ic, 0, sizeof(*ic));
    ic->ic_osdev = osdev;
    kdl_os_spin_lock_init(&ic->ic_lock);
    kdl_os_spin_lock_init(&ic->ic_state_lock);
    ic->ic_vaps.tqh_first = nullptr;
    // An empty tail queue points its last link at its own head, so the first append writes the
    // head.
    ic->ic_vaps.tqh_last = &ic->ic_vaps.tqh_first;
    ic->ic_opmode = IEEE80211_M_STA;
    ic->ic_max_streams = 2;
    ic->ic_caps = IEEE80211_C_WME;
    static const uint8_t mac[IEEE80211_ADDR_LEN] = {0x00, 0x0a, 0x4b, 0x45, 0x00, 0x01};
    ieee80211_addr_copy(ic->ic_myaddr, mac);
    ieee80211_addr_copy(ic->ic_my_hwaddr, mac);
    fill_radio_slots(ic);
    add_default_channels(ic);
    fill_rate_sets(ic);
}

// Legacy rates are in units of 500 kb/s: 2 is 1 Mb/s, 11 is 5.5 and 108 is 54. The HT modes take
// the legacy set of their band.
void fill_rate_sets(ieee80211_radio* ic)
{
    const std::initializer_list<uint8_t> b = {2, 4, 11, 22};
    const std::initializer_list<uint8_t> a = {12, 18, 24, 36, 48, 72, 96, 108};
    const std::initializer_list<uint8_t> g = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
    set_rates(&ic->ic_sup_rates[IEEE80211_MODE_11A], a);
    set_rates(&ic->ic_sup_rates[IEEE80211_MODE_11B], b);
    set_rates(&ic->ic_sup_rates[IEEE80211_MODE_11G], g);
    for (int m : {IEEE80211_MODE_11NA_HT20, IEEE80211_MODE_11NA_HT40PLUS, IEEE80211_MODE_11NA_HT40MINUS})
        set_rates(&ic->ic_sup_rates[m], a);
    for (int m : {IEEE80211_MODE_11NG_HT20, IEEE80211_MODE_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40MINUS})
        set_rates(&ic->ic_sup_rates[m], g);
    set_rates(&ic->ic_sup_half_rates, {6, 9, 12, 18, 24, 36, 48, 54});
    set_rates(&ic->ic_sup_quarter_rates, {3, 4, 6, 9, 12, 18, 24, 27});
    // Relies on the HT modes being consecutive in the enum. MCS 0 to 15 are the rates of two
    // streams, eight per stream, matching ic_max_streams in init_radio.
    for (int m = IEEE80211_MODE_11NA_HT20; m <= IEEE80211_MODE_11NG_HT40MINUS; m++) {
        std::memset(&ic->ic_sup_ht_rates[m], 0, sizeof(ic->ic_sup_ht_rates[m]));
        for (uint8_t mcs = 0; mcs < 16; mcs++)
            ic->ic_sup_ht_rates[m].rs_rates[ic->ic_sup_ht_rates[m].rs_nrates++] = mcs;
    }
}

void link_vap(ieee80211_radio* ic, ieee80211_vap* vap)
{
    kdl_os_spin_lock(&ic->ic_lock);
    ieee80211_vap_list_append_locked(ic, vap);
    os_spin_unlock(&ic->ic_lock);
}

void unlink_vap(ieee80211_radio* ic, ieee80211_vap* vap)
{
    kdl_os_spin_lock(&ic->ic_lock);
    // A null back link marks a vap that is on no list; removing it would follow that null.
    if (vap->iv_list.tqe_prev)
        ieee80211_vap_list_remove_locked(ic, vap);
    os_spin_unlock(&ic->ic_lock);
}

}  // namespace kel_fake
