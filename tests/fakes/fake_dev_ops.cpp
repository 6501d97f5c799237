/*
 * Plays the device layer for the tests: operations log their name and arguments, answer from a
 * settings table, or do both, and no hardware is touched. kel_dev_attach builds a kel_dev and its
 * kel_hal, fills the operation table from kOps, then reports channels and rates through the
 * caller's callbacks. State is kept in the one FakeDev that fake_dev() returns, so settings that
 * shape the attach must be in place before it. Frames given to tx_start, and received frames held
 * for aggregation, wait there until a test calls complete_tx or redeliver_rx, which drive the
 * callbacks stored at attach.
 */
#include "tests/fakes/fake_dev_ops.h"

#include <cstring>
#include <mutex>
#include <new>

#include "hal/kel_hal_records.h"
#include "hal/kel_hal_txtime.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "lmac/kel_tx.h"
#include "hal/kr7300/kr7300_records.h"

namespace kel_fake {

// Built on first use, so it is ready whatever order the test files' own statics are constructed
// in.
FakeDev& fake_dev()
{
    static FakeDev d;
    return d;
}

// Overwrites the same object in place, so references from fake_dev() stay valid while settings and
// records return to their defaults. It frees no device, node or buffer, and it forgets the dev_mem
// entries, so devices should be freed before a reset.
void reset_fake_dev()
{
    fake_dev() = FakeDev();
}

// Compares whole names, so "reset" does not count "reset_start". The log is read without taking
// the lock that rec() uses; ask once no other thread is still calling operations.
size_t FakeDev::count(const std::string& op) const
{
    size_t n = 0;
    for (const DevCall& c : calls)
        n += c.op == op;
    return n;
}

// Returns copies in call order, which stay usable when later operations make the log grow.
std::vector<DevCall> FakeDev::only(const std::string& op) const
{
    std::vector<DevCall> out;
    for (const DevCall& c : calls)
        if (c.op == op)
            out.push_back(c);
    return out;
}

// Searches from the given position onward, which lets a test check order. With the log
// reset_start, reset, reset_end, looking for "reset" from 0 gives 1, and from 2 gives -1. A start
// past the end also gives -1.
long FakeDev::index_of(const std::string& op, size_t from) const
{
    for (size_t i = from; i < calls.size(); i++)
        if (calls[i].op == op)
            return (long)i;
    return -1;
}

// Looks for the fragment inside single lines collected by pktlog_hook_text; text split over two of
// those calls is not found.
bool FakeDev::printed(const std::string& fragment) const
{
    for (const std::string& s : debug_lines)
        if (s.find(fragment) != std::string::npos)
            return true;
    return false;
}

// Reports frame i of the accepted ones as sent. An index out of range or a frame already completed
// is ignored, so the upper layer hears of a frame once.
void FakeDev::complete_tx(size_t i, uint32_t flags, uint32_t retries)
{
    if (i >= tx.size() || tx[i].completed)
        return;
    // Set before the callback runs, so a completion of the same frame from inside that callback
    // stops at the check above.
    tx[i].completed = true;
    // The status record takes retries first and flags second, the reverse of the parameters. It
    // lives on this stack frame, so the pointer is good only during the callback.
    kel_tx_complete_status st{retries, flags};
    cb->tx_complete(upper, tx[i].buf, &st);
}

// The size is read again on each turn, so frames that a completion callback starts are completed
// in the same sweep.
void FakeDev::complete_all_tx(uint32_t flags, uint32_t retries)
{
    for (size_t i = 0; i < tx.size(); i++)
        complete_tx(i, flags, retries);
}

// Hands up the frames that rx_node_stats_update held, in the order they came.
void FakeDev::redeliver_rx()
{
    std::vector<RxHeld> held;
    // Emptying the shared list first keeps the loop steady if a callback causes more frames to be
    // held; those wait for the next call.
    held.swap(rx_held);
    for (RxHeld& h : held)
        cb->rx_deliver(h.upper_node, h.buf, &h.ind);
}

}  // namespace kel_fake

using kel_fake::fake_dev;

namespace {

// Operations come from PASSIVE and DPC contexts at once (a halt beside a
// message queue's deferred delivery): the log takes one at a time.
std::mutex g_calls_lock;

// Logs one operation and then runs the test's hook. The arguments are widened to 64 bits so that
// numbers and addresses fit the same list.
template <typename... A>
void rec(const char* op, A... args)
{
    {
        std::lock_guard<std::mutex> hold(g_calls_lock);
        fake_dev().calls.push_back({op, {(uint64_t)args...}});
    }
    // Called after the lock is released: the mutex is not recursive, so a hook that itself calls
    // an operation would otherwise deadlock.
    if (fake_dev().on_call)
        fake_dev().on_call(op);
}

// Takes the logged name, such as "open", not the function's name open_op. A refusal works just for
// operations that ask here; listing another name changes nothing.
bool refused(const char* op) { return fake_dev().table.refuse.count(op) != 0; }
const kel_fake::DevTable& table() { return fake_dev().table; }

/* ---- interrupts, radio, receive and transmit set-up: the hardware object's operations */

uint32_t intr_answer(const char* op, uint32_t msg = 0)
{
    // The message number is logged but does not pick the answer: intr and mesg_intr draw from one
    // queue. With answers 5 and 0 queued, the first call gives 5, the second 0, and later ones
    // intr_default.
    rec(op, msg);
    auto& answers = fake_dev().table.intr_answers;
    if (answers.empty())
        return table().intr_default;
    uint32_t a = answers.front();
    answers.pop_front();
    return a;
}
uint32_t intr_op(kel_dev*) { return intr_answer("intr"); }
uint32_t mesg_intr(kel_dev*, uint32_t msg) { return intr_answer("mesg_intr", msg); }
void handle_intr(kel_dev*) { rec("handle_intr"); }
void enable_interrupts(kel_dev*) { rec("enable_interrupts"); }
void disable_interrupts(kel_dev*) { rec("disable_interrupts"); }
uint32_t get_hw_phystate(kel_dev*) { return table().hw_phystate; }
// Gives the same value as get_hw_phystate but leaves a log entry, so a test can tell a fresh look
// at the switch from a plain read.
uint32_t update_hw_phystate(kel_dev*)
{
    rec("update_hw_phystate");
    return table().hw_phystate;
}
uint32_t get_sw_phystate(kel_dev*) { return table().sw_phystate; }
void set_sw_phystate(kel_dev*, uint32_t on)
{
    rec("set_sw_phystate", on);
    // Written back into the settings, so the next get_sw_phystate returns what was set here.
    fake_dev().table.sw_phystate = on;
}
NTSTATUS radio_enable(kel_dev*)
{
    rec("radio_enable");
    return refused("radio_enable") ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
NTSTATUS radio_disable(kel_dev*)
{
    rec("radio_disable");
    return STATUS_SUCCESS;
}
void rfkill_poll_control(kel_dev*, uint32_t on) { rec("rfkill_poll_control", on); }
void notify_device_removal(kel_dev*) { rec("notify_device_removal"); }
uint32_t wow_offload_enabled(kel_dev*) { return table().wow_offload_enabled; }
uint32_t set_wow_rekey_flag(kel_dev*, uint32_t flag)
{
    rec("set_wow_rekey_flag", flag);
    // Moves the lowest bit of the flag to bit 22: a flag of 1 answers 0x400000, and a flag of 2
    // answers 0.
    return (flag & 1u) << 22;
}
NTSTATUS set_wow_enable(kel_dev*, uint32_t arg)
{
    rec("set_wow_enable", arg);
    return STATUS_SUCCESS;
}
NTSTATUS wow_wakeup(kel_dev*)
{
    rec("wow_wakeup");
    return STATUS_SUCCESS;
}
uint32_t get_keycache_size(kel_dev*) { return table().keycache_size; }
uint32_t led_get_field(kel_dev*) { return table().led_field; }
uint32_t led_is_active(kel_dev*) { return table().led_active; }
void led_control(kel_dev*) { rec("led_control"); }
void rx_requeue(kel_dev*, wbuf* buf)
{
    rec("rx_requeue", (uintptr_t)buf);
    // The buffer becomes free for use again; its place in rx_buffers, the list rx_cleanup works
    // from, is unchanged.
    fake_dev().rx_free.push_back(buf);
}
uint32_t rx_tasklet(kel_dev*, uint32_t flush)
{
    rec("rx_tasklet", flush);
    if (table().on_rx_tasklet)
        table().on_rx_tasklet();
    // Read after the hook has run, so the hook can choose the answer of this very call.
    return table().rx_tasklet_answer;
}
void tx_tasklet(kel_dev*)
{
    rec("tx_tasklet");
    if (table().on_tx_tasklet)
        table().on_tx_tasklet();
}
// Declared ahead because rx_init undoes a partly finished allocation through it.
void rx_cleanup(kel_dev*);
NTSTATUS rx_init(kel_dev* sc, uint32_t n)
{
    rec("rx_init", n);
    // Fails either for any count, by name, or for chosen counts. With 512 in rx_init_fail_counts,
    // a request for 512 fails and a retry with 256 goes through, which lets a caller's fallback be
    // tested.
    if (refused("rx_init") || table().rx_init_fail_counts.count(n))
        return STATUS_INSUFFICIENT_RESOURCES;
    // With rx_buffer_size at 0 the loop does not run, and the set-up succeeds without any buffers.
    for (uint32_t i = 0; table().rx_buffer_size && i < n; i++) {
        wbuf* buf = MpWbufAlloc(sc->sc_osdev, WBUF_RX, table().rx_buffer_size);
        if (!buf) {
            // Gives back the buffers obtained so far. It also leaves an "rx_cleanup" entry in the
            // log, although the caller did not ask for a cleanup.
            rx_cleanup(sc);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // rx_buffers lists what was allocated and is what the cleanup walks; rx_free lists the
        // buffers a test may take to play a received frame.
        fake_dev().rx_buffers.push_back(buf);
        fake_dev().rx_free.push_back(buf);
    }
    return STATUS_SUCCESS;
}
NTSTATUS tx_init(kel_dev*, uint32_t n)
{
    rec("tx_init", n);
    // The conditional operator binds last, so a refusal by name or a listed count leads to the
    // failure status.
    return refused("tx_init") || table().tx_init_fail_counts.count(n) ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}
void rx_cleanup(kel_dev* sc)
{
    rec("rx_cleanup");
    // Walks the allocated list, not the free one, so buffers that are out of rx_free are completed
    // as well. Both lists are then cleared, as their pointers must not be used again.
    for (wbuf* buf : fake_dev().rx_buffers)
        MpWbufComplete(sc->sc_osdev, buf);
    fake_dev().rx_buffers.clear();
    fake_dev().rx_free.clear();
}
NTSTATUS tx_cleanup(kel_dev*)
{
    rec("tx_cleanup");
    return STATUS_SUCCESS;
}
void tx_flush(kel_dev*) { rec("tx_flush"); }
void set_mcastlist(kel_dev*) { rec("set_mcastlist"); }
void set_rxfilter(kel_dev*) { rec("set_rxfilter"); }
void set_beacon_flag(kel_dev*) { rec("set_beacon_flag"); }
uint32_t get_default_antenna(kel_dev*) { return table().default_antenna; }
uint32_t get_max_txpower(kel_dev*, uint32_t* power)
{
    rec("get_max_txpower");
    *power = table().max_txpower.second;
    // The setting is a pair: the second member is the power written out, and the first is the
    // function's return value.
    return table().max_txpower.first;
}
uint32_t get_current_tx_antenna(kel_dev*) { return table().current_tx_antenna; }
NTSTATUS set_txpower_user(kel_dev*, int16_t value, uint32_t is_2ghz)
{
    // A negative value is logged as its 32-bit pattern: -2 appears as 0xFFFFFFFE, without sign
    // extension to 64 bits.
    rec("set_txpower_user", (uint32_t)value, is_2ghz);
    return 0;
}
NTSTATUS set_txpower_limit2(kel_dev*, uint32_t value, uint16_t limit, uint32_t is_2ghz)
{
    rec("set_txpower_limit2", value, limit, is_2ghz);
    return 0;
}
// Records the command, the input length and the output room.
uint32_t spectral_control(kel_dev*, uint32_t command, void*, uint32_t in_len, void* out, uint32_t* out_len)
{
    // The room is logged before it may be overwritten below. A missing length pointer shows up as
    // 0xFFFFFFFF, which keeps it apart from a room of 0.
    rec("spectral_control", command, in_len, out_len ? *out_len : 0xFFFFFFFFu);
    const std::vector<uint8_t>& o = table().spectral_output;
    // The output is copied whole or not at all. If it does not fit, the caller's length stays as
    // it was, and the answer is spectral_answer in either case.
    if (out && out_len && !o.empty() && o.size() <= *out_len) {
        std::memcpy(out, o.data(), o.size());
        *out_len = (uint32_t)o.size();
    }
    return table().spectral_answer;
}
int32_t read_pcie_error_monitor(kel_dev*, uint8_t* record)
{
    rec("read_pcie_error_monitor");
    if (refused("read_pcie_error_monitor"))
        return -1;
    // Fills five bytes, 0xE0 to 0xE4, so a test can recognise each position; the caller's record
    // must have room for them. A refusal leaves the record untouched.
    for (uint8_t i = 0; i < 5; i++)
        record[i] = (uint8_t)(0xE0 + i);
    return 0;
}
uint32_t pktlog_hook_request_b(kel_dev*, void* buf, uint32_t length, uint32_t* needed, uint32_t* written)
{
    rec("pktlog_hook_request_b", (uintptr_t)buf, length);
    *written = table().diag_written;
    *needed = table().diag_needed;
    // Both lengths have been written by now, whatever the answer is. Queued answers are used up
    // one by one, and an empty queue answers 0.
    auto& answers = fake_dev().table.diag_answers;
    if (answers.empty())
        return 0;
    uint32_t a = answers.front();
    answers.pop_front();
    return a;
}

/* ---- capabilities, open, stop */

uint32_t get_caps(kel_dev*, uint32_t id)
{
    rec("get_caps", id);
    auto it = table().caps.find(id);
    // An id that the test has not set answers 0 instead of failing.
    return it == table().caps.end() ? 0 : it->second;
}
uint32_t has_cipher(kel_dev*, uint32_t id)
{
    rec("has_cipher", id);
    return table().ciphers.count(id) ? 1 : 0;
}
NTSTATUS open_op(kel_dev*, const kel_channel* chan, uint32_t reset)
{
    // The channel is read for the log even when the open is going to be refused, so it must not be
    // null.
    rec("open", chan->channel, chan->channel_flags, reset);
    return refused("open") ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
NTSTATUS stop_op(kel_dev*)
{
    rec("stop");
    return STATUS_SUCCESS;
}

/* ---- vaps */

NTSTATUS vap_attach(kel_dev*, uint32_t if_id, void* rec_ptr, uint32_t opmode, uint32_t vap_opmode, uint32_t nobeacon)
{
    rec("vap_attach", if_id, (uintptr_t)rec_ptr, opmode, vap_opmode, nobeacon);
    return refused("vap_attach") ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
NTSTATUS vap_detach(kel_dev*, uint32_t if_id)
{
    rec("vap_detach", if_id);
    // A refusal here gives the invalid-parameter status, where vap_attach gives the general
    // failure.
    return refused("vap_detach") ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}
NTSTATUS vap_config(kel_dev*, uint32_t if_id, const uint8_t* config)
{
    uint32_t a, b;
    // Takes two 32-bit words and the byte at offset 8, so the record must be at least nine bytes
    // long. Copying avoids asking for any alignment of the byte pointer.
    std::memcpy(&a, config, 4);
    std::memcpy(&b, config + 4, 4);
    rec("vap_config", if_id, a, b, config[8]);
    return STATUS_SUCCESS;
}
NTSTATUS vap_down(kel_dev*, uint32_t if_id, uint32_t flags)
{
    rec("vap_down", if_id, flags);
    return STATUS_SUCCESS;
}
NTSTATUS vap_listen(kel_dev*, uint32_t if_id)
{
    rec("vap_listen", if_id);
    return STATUS_SUCCESS;
}
NTSTATUS vap_join(kel_dev*, uint32_t if_id, const uint8_t*, uint32_t flags)
{
    rec("vap_join", if_id, flags);
    return STATUS_SUCCESS;
}
NTSTATUS vap_up(kel_dev*, uint32_t if_id, const uint8_t*, uint32_t aid, uint32_t flags)
{
    rec("vap_up", if_id, aid, flags);
    return STATUS_SUCCESS;
}
NTSTATUS vap_stopping(kel_dev*, uint32_t if_id)
{
    rec("vap_stopping", if_id);
    return STATUS_SUCCESS;
}
NTSTATUS switch_opmode(kel_dev*, uint32_t opmode)
{
    rec("switch_opmode", opmode);
    return STATUS_SUCCESS;
}

/* ---- nodes */

// Each device allocates through the handle it was attached with: with two
// adapters the last attach's handle may already be gone.
kdl_mem_handle* mem_of(const kel_dev* sc)
{
    // A device without an entry of its own falls back to the handle of the most recent attach.
    auto it = fake_dev().dev_mem.find(sc);
    return it != fake_dev().dev_mem.end() ? it->second : fake_dev().mem;
}

kel_node* node_attach(kel_dev* sc, uint32_t if_id, void* upper_node, uint32_t tmp)
{
    rec("node_attach", if_id, tmp);
    if (refused("node_attach"))
        return nullptr;
    // Uses the device's own handle; node_detach looks it up the same way, so nodes must be
    // detached before kel_dev_free removes the device's entry.
    auto* an = (kel_node*)OS_MALLOC(mem_of(sc), sizeof(kel_node), kdl_os_mem_zero_cb);
    if (!an)
        return nullptr;
    an->an_node = upper_node;
    an->an_sc = sc;
    {
        // Nodes come and go from several contexts at once (a BSS stop, a peer's end).
        std::lock_guard<std::mutex> hold(g_calls_lock);
        // rec() has let go of this mutex by now, so it can be taken again. The count lets a test
        // see whether attached nodes were all detached.
        fake_dev().live_nodes++;
    }
    return an;
}
void node_detach(kel_dev* sc, kel_node* an)
{
    rec("node_detach", (uintptr_t)an);
    // A null node is logged as 0 but neither freed nor counted, so live_nodes stays in step with
    // real allocations.
    if (an) {
        OS_FREE(mem_of(sc), an);
        std::lock_guard<std::mutex> hold(g_calls_lock);
        fake_dev().live_nodes--;
    }
}
kel_node* node_cleanup(kel_dev*, kel_node* an)
{
    // Frees nothing and hands the same node back; the memory and the live_nodes count change in
    // node_detach.
    rec("node_cleanup", (uintptr_t)an);
    return an;
}
void node_set_pwrsave(kel_dev*, kel_node* an, uint32_t asleep) { rec("node_set_pwrsave", (uintptr_t)an, asleep); }
void node_teardown(kel_dev*, kel_node* an, uint32_t isnew, uint32_t bit6)
{
    rec("node_teardown", (uintptr_t)an, isnew, bit6);
}
void set_swretrystate(kel_dev*, kel_node* an, uint32_t on) { rec("set_swretrystate", (uintptr_t)an, on); }
int8_t get_noderssi(kel_node* an, int32_t chain, uint32_t selector)
{
    // The chain is widened as a signed number, so -1 is logged as 64 one bits.
    rec("get_noderssi", (uintptr_t)an, (uint64_t)(int64_t)chain, selector);
    // A value set for this selector wins over the general node_rssi. The chain has no influence on
    // the answer.
    auto it = table().node_rssi_by_selector.find(selector);
    return it != table().node_rssi_by_selector.end() ? it->second : table().node_rssi;
}
uint32_t rate_node_assoc_setup(kel_dev*, kel_node* an, uint32_t setup, uint32_t flags, const void*, const void*)
{
    rec("rate_node_assoc_setup", (uintptr_t)an, setup, flags);
    return 0;
}
void set_weptkip_rxdelim(kel_dev*, kel_node* an, uint8_t count) { rec("set_weptkip_rxdelim", (uintptr_t)an, count); }
void set_ampdu_params(kel_dev*, kel_node* an, uint16_t max_len, uint16_t density)
{
    rec("set_ampdu_params", (uintptr_t)an, max_len, density);
}
uint32_t tx_aggr_check(kel_dev*, kel_node* an, uint8_t tid)
{
    rec("tx_aggr_check", (uintptr_t)an, tid);
    // Here 1 means yes, so a refusal answers 0, which from the NTSTATUS operations would mean
    // success.
    return refused("tx_aggr_check") ? 0 : 1;
}
void aggr_teardown(kel_dev*, kel_node* an, uint8_t tid, uint8_t initiator)
{
    rec("aggr_teardown", (uintptr_t)an, tid, initiator);
}
void update_sm_pwrsave(kel_dev*, kel_node* an, uint32_t mode, uint32_t notify)
{
    rec("update_sm_pwrsave", (uintptr_t)an, mode, notify);
}

/* ---- reset, channel, scan */

NTSTATUS reset_start(kel_dev*, uint32_t a, uint32_t b, uint32_t c)
{
    rec("reset_start", a, b, c);
    return STATUS_SUCCESS;
}
NTSTATUS reset_op(kel_dev*)
{
    rec("reset");
    return STATUS_SUCCESS;
}
NTSTATUS reset_end(kel_dev*, uint32_t a)
{
    rec("reset_end", a);
    return table().reset_end_answer;
}
NTSTATUS set_channel(kel_dev*, const kel_channel* chan, uint32_t a, uint32_t b)
{
    rec("set_channel", chan->channel, chan->channel_flags, a, b);
    return refused("set_channel") ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
kel_channel* get_current_channel(kel_dev*)
{
    rec("get_current_channel");
    // Points into the settings themselves, not at a copy, so a change made through the pointer
    // shows in later calls.
    return table().has_current_channel ? &fake_dev().table.current_channel : nullptr;
}
void scan_start(kel_dev*) { rec("scan_start"); }
void scan_end(kel_dev*) { rec("scan_end"); }
void beacon_sync(kel_dev*, uint32_t if_id) { rec("beacon_sync", if_id); }
// Logged as "set_tx_power_limit", which is the name to search for in the log; the absent setting
// goes by the operation's name, update_tx_power_by_rssi.
void update_tx_power_by_rssi(kel_dev*, int32_t value) { rec("set_tx_power_limit", (uint64_t)(int64_t)value); }

/* ---- transmit queues */

int32_t tx_get_qnum(kel_dev*, uint32_t kind, uint32_t index)
{
    rec("tx_get_qnum", kind, index);
    auto it = table().qnums.find({kind, index});
    // Without a setting, the number is built from both arguments: kind 1 with index 2 gives 12.
    // Numbers of different kinds stay apart as long as the index is below 10.
    return it == table().qnums.end() ? (int32_t)(kind * 10 + index) : it->second;
}
NTSTATUS txq_update(kel_dev*, uint32_t qnum, kel_hal_txq_info* qi)
{
    rec("txq_update", qnum);
    // Keeps a copy of the queue settings, so the caller's record may go away. The update is
    // recorded even when the answer is a refusal.
    fake_dev().txq_updates.push_back({qnum, *qi});
    return refused("txq_update") ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
uint32_t txq_depth(kel_dev*, uint32_t qnum)
{
    rec("txq_depth", qnum);
    auto it = table().txq_depth.find(qnum);
    return it == table().txq_depth.end() ? 0 : it->second;
}

/* ---- MAC settings, addresses, power */

void update_slot(kel_dev*, uint32_t slot) { rec("update_slot", slot); }
void set_protmode(kel_dev*, uint32_t mode) { rec("set_protmode", mode); }
void get_macaddr(kel_dev*, uint8_t* mac) { std::memcpy(mac, table().mac, 6); }
void get_hw_macaddr(kel_dev*, uint8_t* mac) { std::memcpy(mac, table().hw_mac, 6); }
void pwrsave_awake(kel_dev*) { rec("pwrsave_awake"); }
void pwrsave_netsleep(kel_dev*) { rec("pwrsave_netsleep"); }
void pwrsave_fullsleep(kel_dev*) { rec("pwrsave_fullsleep"); }
void pwrsave_set_state(kel_dev* sc, uint32_t state)
{
    rec("pwrsave_set_state", state);
    fake_dev().pwrsave_states.push_back(state);
    // Also stored in the device record, so code that reads sc_pwrsave_state sees the new state.
    // The awake, netsleep and fullsleep operations above just log and leave that field alone.
    sc->sc_pwrsave_state = state;
}
void get_current_country(kel_dev*, void* info)
{
    auto* out = static_cast<uint8_t*>(info);
    // Writes the two bytes of the country code and leaves the rest of the caller's record as it
    // was.
    std::memcpy(out, &table().country_code, 2);
}
uint16_t find_countrycode(kel_dev*, const char* iso)
{
    // Null, empty and one-letter strings answer 0. The test order matters: the second character is
    // read only once the first is known not to be the terminator. Further characters are ignored,
    // so "US" and "USI" find the same entry.
    if (!iso || !iso[0] || !iso[1])
        return 0;
    auto it = table().known_countries.find(std::string(iso, 2));
    return it == table().known_countries.end() ? 0 : it->second;
}
uint8_t get_ctl_by_country(kel_dev*, const char* iso, uint32_t is_2ghz)
{
    if (!iso || !iso[0] || !iso[1])
        return 0;
    auto it = table().ctl_by_country.find(std::string(iso, 2));
    if (it == table().ctl_by_country.end())
        return 0;
    // The pair holds the 2 GHz value first and the value for the other band second.
    return is_2ghz ? it->second.first : it->second.second;
}
uint32_t check_channel(kel_dev*, const kel_channel* chan)
{
    // A channel is usable unless its number is listed as unusable; a null channel answers 0.
    return chan && !table().unusable_channels.count(chan->channel) ? 1 : 0;
}
int32_t set_country(kel_dev*, const char* iso, uint16_t cc, uint32_t flags)
{
    uint32_t packed = 0;
    // Packs up to three characters into one number for the log, the first in the lowest byte. "US"
    // becomes 0x5355, since U is 0x55 and S is 0x53. A null string packs to 0.
    for (int i = 0; iso && i < 3 && iso[i]; i++)
        packed |= (uint32_t)(uint8_t)iso[i] << (8 * i);
    rec("set_country", packed, cc, flags);
    return refused("set_country") ? (int32_t)0xC000000D : 0;
}
uint32_t set_quiet(kel_dev*, uint32_t period, uint32_t duration, uint32_t next, uint32_t enable)
{
    rec("set_quiet", period, duration, next, enable);
    return 0;
}
uint32_t freq_to_ieee_chan(kel_dev*, uint32_t freq, uint32_t)
{
    // Channel 14 lies off the 5 MHz grid: the formula below would give (2484 - 2407) / 5 = 15. The
    // others follow it, such as 2412 giving 1 and 5180 giving 36.
    if (freq == 2484)
        return 14;
    return freq < 5000 ? (freq - 2407) / 5 : (freq - 5000) / 5;
}
kel_dev_mode_stats* get_stats_record(kel_dev*, uint32_t mode)
{
    rec("get_stats_record", mode);
    // Returns the live record, so a test sees what the caller writes into it. A mode beyond the
    // table gives null.
    return mode < KEL_NUM_MODE_STATS ? &fake_dev().table.mode_stats[mode] : nullptr;
}
kel_dev_stats* get_stats(kel_dev*) { return &fake_dev().table.stats; }
uint32_t get_device_info(kel_dev*, uint32_t kind)
{
    auto it = table().device_info.find(kind);
    return it == table().device_info.end() ? 0 : it->second;
}
void* get_phy_stats(kel_dev*) { return fake_dev().table.phy_stats; }
NTSTATUS get_mib_macstats(kel_dev*, kel_hal_mib_stats* stats)
{
    rec("get_mib_macstats");
    if (refused("get_mib_macstats"))
        return STATUS_UNSUCCESSFUL;
    // The size comes from the settings' array, so the counter array must be at least that large.
    // On a refusal the caller's record is left unwritten.
    std::memcpy(stats->counter, table().mib_macstats, sizeof table().mib_macstats);
    return 0;
}
void set_macmode(kel_dev*, uint32_t mode) { rec("set_macmode", mode); }
int32_t get_ext_busy(kel_dev*)
{
    rec("get_ext_busy");
    // Queued values are consumed in turn; when they run out, ext_busy_default answers.
    auto& q = fake_dev().table.ext_busy;
    if (q.empty())
        return table().ext_busy_default;
    int32_t v = q.front();
    q.pop_front();
    return v;
}
int32_t get_config_param(kel_dev*, uint32_t id, uint32_t* value, void*)
{
    rec("get_config_param", id);
    auto it = table().config.find(id);
    // An unknown id fails and leaves the caller's value untouched, where get_caps would answer 0.
    if (it == table().config.end())
        return -1;
    *value = it->second;
    return 0;
}
void rate_select_mode_tables(kel_dev*, uint32_t if_id, uint32_t notify) { rec("rate_select_mode_tables", if_id, notify); }
uint32_t set_11n_rx_rifs(kel_dev*, uint32_t enable)
{
    rec("set_11n_rx_rifs", enable);
    return 0;
}
uint32_t get_cap70_state(kel_dev*) { return table().cap70; }
NTSTATUS set_tx_antenna_select(kel_dev*, uint32_t antenna)
{
    rec("set_tx_antenna_select", antenna);
    return STATUS_SUCCESS;
}
void printreg(kel_dev*, uint32_t selector) { rec("printreg", selector); }
uint32_t module_query_by_chip(kel_dev*, kel_node*, uint32_t rate_kbps)
{
    rec("module_query_by_chip", rate_kbps);
    return table().module_value;
}
NTSTATUS get_mode_timing(kel_dev*, const kel_channel*, void* timing)
{
    // Without a noise setting the operation fails and writes nothing.
    if (!table().mode_timing_noise)
        return STATUS_UNSUCCESSFUL;
    auto* words = (uint32_t*)timing;
    // Keeps the low 16 bits without sign extension: a noise of -95 is stored as 0xFFA1. Word 0 of
    // the record is not written.
    words[1] = (uint16_t)*table().mode_timing_noise;
    words[2] = table().mode_timing_threshold;
    return STATUS_SUCCESS;
}
// Takes answers in turn but keeps the last one for good: 3 and 7 queued give 3, 7, 7 and so on.
// The queue must not be empty, so callers check that first.
template <typename T>
T next_answer(std::deque<T>& answers)
{
    T v = answers.front();
    if (answers.size() > 1)
        answers.pop_front();
    return v;
}
NTSTATUS get_mib_cycle_counts(kel_dev*, kel_hal_cycle_counts* counts)
{
    rec("get_mib_cycle_counts");
    // The call is in the log even when no counts are set and it fails.
    if (table().cycle_counts.empty())
        return STATUS_UNSUCCESSFUL;
    *counts = next_answer(fake_dev().table.cycle_counts);
    return STATUS_SUCCESS;
}
uint32_t get_cur_rssi(kel_dev*) { return table().cur_rssi.empty() ? 0 : next_answer(fake_dev().table.cur_rssi); }
void clear_mib_counters(kel_dev*) { rec("clear_mib_counters"); }
uint32_t bt_coex_event(kel_dev*, uint32_t event, void* arg)
{
    // Vap and node events carry {64-bit value, 32-bit interface id}.
    if (arg && event >= 11 && event <= 17) {
        // Reads twelve bytes from the argument and logs three values: event, value and interface
        // id. Copying avoids any demand on the argument's alignment.
        uint64_t value = 0;
        uint32_t if_id = 0;
        std::memcpy(&value, arg, 8);
        std::memcpy(&if_id, (const uint8_t*)arg + 8, 4);
        rec("bt_coex_event", event, value, if_id);
        return 0;
    }
    // Other events log their first four bytes. A null argument is logged as 0, so it looks the
    // same as a word holding zero; events 11 to 17 without an argument also end up here.
    uint32_t first = 0;
    if (arg)
        std::memcpy(&first, arg, 4);
    rec("bt_coex_event", event, first);
    return 0;
}
uint8_t set_tx_chainmask(kel_dev*, uint8_t mask)
{
    rec("set_tx_chainmask", mask);
    return mask;
}
uint8_t set_rx_chainmask(kel_dev*, uint8_t mask)
{
    rec("set_rx_chainmask", mask);
    return mask;
}
void set_tx_chainmask_cfg(kel_dev*, uint8_t mask) { rec("set_tx_chainmask_cfg", mask); }
void set_rx_chainmask_cfg(kel_dev*, uint8_t mask) { rec("set_rx_chainmask_cfg", mask); }
uint32_t pktlog_hook_text(kel_dev*, const char* text, uint32_t, uint32_t)
{
    // Kept as a copy for printed() to search, and not entered in the call log.
    fake_dev().debug_lines.emplace_back(text);
    return 0;
}
int32_t reg_notify_tx_bcn(kel_dev*, kel_notify_tx_bcn_fn fn, void* arg)
{
    rec("reg_notify_tx_bcn");
    // A refusal leaves an earlier registration in place.
    if (refused("reg_notify_tx_bcn"))
        return -1;
    // Kept so that a test can call the function with its argument and play a sent beacon.
    fake_dev().tx_bcn_fn = fn;
    fake_dev().tx_bcn_arg = arg;
    return 0;
}
int32_t dereg_notify_tx_bcn(kel_dev*)
{
    rec("dereg_notify_tx_bcn");
    fake_dev().tx_bcn_fn = nullptr;
    fake_dev().tx_bcn_arg = nullptr;
    return 0;
}
void vap_pause_control(kel_dev*, uint32_t if_id, uint32_t pause, uint32_t ocs) { rec("vap_pause_control", if_id, pause, ocs); }
uint32_t set_rx_mitigation_value(kel_dev*, uint32_t on, uint32_t a, uint32_t b)
{
    rec("set_rx_mitigation_value", on, a, b);
    return 0;
}
void set_rx_mitigation_flag(kel_dev*, uint32_t on, uint32_t a, uint32_t b) { rec("set_rx_mitigation_flag", on, a, b); }

/* ---- key cache */

uint16_t first_free(std::initializer_list<uint16_t> offsets, uint16_t limit)
{
    // Finds the lowest base slot for which the base plus each offset is unused. Slots 0 to 3 are
    // skipped. For a pair, offsets 0 and 64, an empty cache gives 4 and takes 4 and 68; the next
    // pair gets 5 and 69.
    auto& used = fake_dev().keys_in_use;
    for (uint16_t k = 4; k < limit; k++) {
        bool ok = true;
        for (uint16_t off : offsets)
            ok = ok && !used.count((uint16_t)(k + off));
        if (ok) {
            // Slots are marked only after the whole group proved free, so a failed search takes
            // nothing.
            for (uint16_t off : offsets)
                used.insert((uint16_t)(k + off));
            return k;
        }
    }
    // 0xFFFF says that no group is left, the same answer the callers give for a refusal.
    return (uint16_t)-1;
}
uint16_t key_alloc_single(kel_dev*)
{
    rec("key_alloc_single");
    // With a single offset the limit is the full 128 slots, so bases run from 4 to 127.
    return refused("key_alloc_single") ? (uint16_t)-1 : first_free({0}, 128);
}
uint16_t key_alloc_pair(kel_dev*)
{
    rec("key_alloc_pair");
    // The limit of 64 keeps the partner slot in range: the last base, 63, pairs with 127.
    return refused("key_alloc_pair") ? (uint16_t)-1 : first_free({0, 64}, 64);
}
uint16_t key_alloc_2pair(kel_dev*)
{
    rec("key_alloc_2pair");
    // Four slots spaced 32 apart: the last base, 31, reaches up to 31 + 96 = 127. If just slot 4
    // is taken, the answer is 5, with 37, 69 and 101.
    return refused("key_alloc_2pair") ? (uint16_t)-1 : first_free({0, 32, 64, 96}, 32);
}
void key_reset(kel_dev*, uint16_t slot, uint32_t free_slot)
{
    rec("key_reset", slot, free_slot);
    fake_dev().key_slot_resets.emplace_back(slot, free_slot);
    // Releases this one slot, so the partners of a pair need resets of their own. With free_slot
    // at 0 the reset is recorded and the slot stays taken.
    if (free_slot && slot < 128 && slot >= 4)
        fake_dev().keys_in_use.erase(slot);
}
uint32_t keyset(kel_dev*, uint16_t slot, const kel_hal_keyval* k, const uint8_t* mac)
{
    rec("keyset", slot);
    // Copies 16 key bytes and 8 bytes of each MIC whatever kv_length says, so a test can check the
    // unused part too.
    kel_fake::KeySet ks{slot, k->kv_type, k->kv_type_ext, k->kv_length, {k->kv_key, k->kv_key + 16},
                        {k->kv_rx_mic, k->kv_rx_mic + 8}, {k->kv_tx_mic, k->kv_tx_mic + 8}, {}};
    // An empty mac in the record means that the caller passed no address.
    if (mac)
        ks.mac.assign(mac, mac + 6);
    fake_dev().keysets.push_back(ks);
    // The entry has been recorded by this point, even when the set result stands for a failure.
    return table().keyset_result;
}
void tx_flush_start_mark(kel_dev*) { rec("tx_flush_start_mark"); }
void tx_flush_end_mark(kel_dev*) { rec("tx_flush_end_mark"); }

/* ---- the hardware-layer handle behind sc_hal */

bool kh_reset_key_cache_entry(kel_hal*, uint16_t entry)
{
    rec("kh_reset_key_cache_entry", entry);
    // A list of its own, apart from key_slot_resets. It does not release the slot in keys_in_use,
    // which is the work of key_reset.
    fake_dev().key_resets.push_back(entry);
    return true;
}
uint32_t kh_get_capability(kel_hal*, uint32_t id, uint32_t, uint32_t* result)
{
    // Each setting is a pair of status and value. The caller may pass no result pointer, and an
    // unset capability leaves the result unwritten.
    auto it = table().hal_caps.find(id);
    if (it == table().hal_caps.end())
        return KH_CAP_NOT_SUPPORTED;
    if (result)
        *result = it->second.second;
    return it->second.first;
}
uint32_t kh_get_tsf32(kel_hal*) { return table().tsf32; }
void kh_wow_set_feature(kel_hal*, uint32_t feature, uint32_t value)
{
    fake_dev().wow_features.push_back({feature, value});
}

/* ---- transmit and receive */

NTSTATUS tx_start(kel_dev*, wbuf* buf, kel_tx_control* txctl)
{
    kel_fake::FakeDev& f = fake_dev();
    rec("tx_start", (uintptr_t)buf);
    // Counted before the refusal check, so tx_refuse_at starts at 1 and refused calls count too: a
    // value of 3 refuses the third call.
    f.tx_calls++;
    if (refused("tx_start") || f.table.tx_refuse_all || f.table.tx_refuse_at == f.tx_calls)
        return STATUS_UNSUCCESSFUL;
    // Refused frames do not get this far, so the indexes of complete_tx cover accepted frames
    // only. The control record is copied, as the caller's may not outlive the call.
    kel_fake::TxStarted t{buf, *txctl, {}};
    // Joins the chain into one run of bytes as they are now, so later changes to the buffers do
    // not show. A 24-byte buffer followed by one of 100 bytes gives 124 bytes.
    for (wbuf* b = buf; b; b = b->next)
        t.bytes.insert(t.bytes.end(), b->data, b->data + b->pktlen);
    f.tx.push_back(t);
    return STATUS_SUCCESS;
}
int32_t rx_node_stats_update(kel_dev*, kel_node* an, uint32_t aggr_ok, wbuf* buf, kel_rx_ind* ind,
                             uint32_t* out_consumed)
{
    kel_fake::FakeDev& f = fake_dev();
    f.rx_stats_updates.push_back(aggr_ok);
    // When both the caller and the setting allow aggregation, the frame is held with a copy of its
    // receive record and reported as consumed. The caller must then leave the buffer alone until
    // redeliver_rx passes it up. Otherwise -1 and a consumed value of 0 leave the buffer with the
    // caller.
    if (aggr_ok && f.table.rx_aggr) {
        f.rx_held.push_back({an->an_node, buf, *ind});
        *out_consumed = 1;
        return 0;
    }
    *out_consumed = 0;
    return -1;
}
// The low half of tsf64. The hardware handle's kh_get_tsf32 answers from the separate tsf32
// setting, so a test that needs both to agree sets both.
uint32_t gettsf32(kel_dev*) { return (uint32_t)table().tsf64; }
uint32_t gettsf2_32(kel_dev*) { return (uint32_t)table().tsf2_64; }
uint64_t gettsf64(kel_dev*) { return table().tsf64; }
uint64_t gettsf2_64(kel_dev*) { return table().tsf2_64; }
// Generic timers are recorded by their allocation index.
uint64_t gen_timer_index(kel_gen_timer* timer)
{
    // Handles are the addresses of the deque's entries, and appending to a deque does not move
    // them. An address that is not in the list gives all ones.
    const std::deque<kel_fake::GenTimer>& all = fake_dev().gen_timers;
    for (size_t i = 0; i < all.size(); i++)
        if ((const void*)&all[i] == (const void*)timer)
            return i;
    return ~0ull;
}
kel_gen_timer* gen_timer_alloc(kel_dev*, uint32_t tsf, kel_gen_timer_fn trigger, kel_gen_timer_fn overflow,
                               kel_gen_timer_fn tsf_changed, void* arg)
{
    rec("gen_timer_alloc", tsf);
    // A refused allocation adds no entry, so the indexes count successful allocations only.
    if (refused("gen_timer_alloc"))
        return nullptr;
    fake_dev().gen_timers.push_back({tsf, trigger, overflow, tsf_changed, arg});
    return reinterpret_cast<kel_gen_timer*>(&fake_dev().gen_timers.back());
}
void gen_timer_free(kel_dev*, kel_gen_timer* timer)
{
    rec("gen_timer_free", gen_timer_index(timer));
    // Just marked, not removed: erasing the entry would shift the indexes of later timers and
    // could invalidate handles still in use.
    reinterpret_cast<kel_fake::GenTimer*>(timer)->freed = true;
}
void gen_timer_start(kel_dev*, kel_gen_timer* timer, uint32_t next, uint32_t period)
{
    rec("gen_timer_start", gen_timer_index(timer), next, period);
}
void gen_timer_stop(kel_dev*, kel_gen_timer* timer) { rec("gen_timer_stop", gen_timer_index(timer)); }
uint32_t node_tid_aggr_flag(kel_dev*, kel_node*, uint8_t tid) { return table().amsdu_tids.count(tid) ? 1 : 0; }
uint32_t get_node_rate_by_type(kel_node*, uint32_t type)
{
    // A rate set for the type comes first. Without one, type 1 answers node_rx_rate_kbps and other
    // types answer 0.
    auto it = table().node_rates.find(type);
    if (it != table().node_rates.end())
        return it->second;
    return type == 1 ? table().node_rx_rate_kbps : 0;
}
void process_uapsd_trigger(kel_dev*, kel_node* an, uint32_t maxdepth, uint32_t ac, uint32_t wake)
{
    rec("process_uapsd_trigger", (uintptr_t)an, maxdepth, ac, wake);
}
uint32_t uapsd_get_depth(kel_node* an)
{
    rec("uapsd_get_depth", (uintptr_t)an);
    return table().uapsd_depth;
}
void wow_set_info_u16(kel_dev*, uint16_t value) { rec("wow_set_info_u16", value); }
uint32_t get_hwbeaconproc_active(kel_dev*) { return table().hwbeaconproc_active; }
void hw_beacon_rssi_threshold_enable(kel_dev*, uint32_t threshold) { rec("hw_beacon_rssi_threshold_enable", threshold); }
void node_pause_control(kel_dev*, kel_node* an, uint32_t pause) { rec("node_pause_control", (uintptr_t)an, pause); }
NTSTATUS vap_traffic_pause_control(kel_dev*, kel_node* an, uint32_t pause, uint32_t tid)
{
    rec("vap_traffic_pause_control", (uintptr_t)an, pause, tid);
    return 0;
}

// Makes one table row: the operation's name as text and two functions that fill or null its slot.
// The lambdas capture nothing, which is what lets them convert to plain function pointers.
#define OP(name, fn) {#name, [](kel_dev_ops& o) { o.name = fn; }, [](kel_dev_ops& o) { o.name = nullptr; }}
struct OpEntry {
    const char* name;
    void (*set)(kel_dev_ops&);
    void (*clear)(kel_dev_ops&);
};
// A new operation needs a row here besides its function; without one, the attach loop neither
// fills its slot nor can make it absent.
const OpEntry kOps[] = {
    OP(get_caps, get_caps), OP(has_cipher, has_cipher), OP(open, open_op), OP(stop, stop_op),
    OP(vap_attach, vap_attach), OP(vap_detach, vap_detach), OP(vap_config, vap_config), OP(vap_down, vap_down),
    OP(vap_listen, vap_listen), OP(vap_join, vap_join), OP(vap_up, vap_up), OP(vap_stopping, vap_stopping),
    OP(node_attach, node_attach), OP(node_detach, node_detach), OP(node_cleanup, node_cleanup),
    OP(node_set_pwrsave, node_set_pwrsave), OP(node_teardown, node_teardown), OP(reset_start, reset_start),
    OP(reset, reset_op), OP(reset_end, reset_end), OP(switch_opmode, switch_opmode), OP(set_channel, set_channel),
    OP(get_current_channel, get_current_channel), OP(scan_start, scan_start), OP(scan_end, scan_end),
    OP(beacon_sync, beacon_sync), OP(update_tx_power_by_rssi, update_tx_power_by_rssi),
    OP(tx_get_qnum, tx_get_qnum), OP(txq_update, txq_update), OP(txq_depth, txq_depth),
    OP(tx_aggr_check, tx_aggr_check), OP(set_weptkip_rxdelim, set_weptkip_rxdelim), OP(set_ampdu_params, set_ampdu_params),
    OP(aggr_teardown, aggr_teardown), OP(update_slot, update_slot), OP(set_protmode, set_protmode),
    OP(get_macaddr, get_macaddr), OP(get_hw_macaddr, get_hw_macaddr), OP(pwrsave_awake, pwrsave_awake),
    OP(pwrsave_netsleep, pwrsave_netsleep), OP(pwrsave_fullsleep, pwrsave_fullsleep),
    OP(pwrsave_set_state, pwrsave_set_state), OP(get_current_country, get_current_country), OP(set_country, set_country), OP(find_countrycode, find_countrycode),
    OP(get_ctl_by_country, get_ctl_by_country), OP(check_channel, check_channel),
    OP(set_quiet, set_quiet), OP(freq_to_ieee_chan, freq_to_ieee_chan), OP(get_stats_record, get_stats_record),
    OP(get_stats, get_stats), OP(get_device_info, get_device_info), OP(get_phy_stats, get_phy_stats),
    OP(get_mib_macstats, get_mib_macstats),
    OP(set_macmode, set_macmode), OP(get_ext_busy, get_ext_busy), OP(get_config_param, get_config_param),
    OP(update_sm_pwrsave, update_sm_pwrsave), OP(rate_node_assoc_setup, rate_node_assoc_setup),
    OP(rate_select_mode_tables, rate_select_mode_tables), OP(set_11n_rx_rifs, set_11n_rx_rifs),
    OP(get_noderssi, get_noderssi), OP(set_swretrystate, set_swretrystate), OP(get_cap70_state, get_cap70_state),
    OP(bt_coex_event, bt_coex_event), OP(set_tx_antenna_select, set_tx_antenna_select), OP(printreg, printreg),
    OP(module_query_by_chip, module_query_by_chip), OP(get_mode_timing, get_mode_timing),
    OP(get_mib_cycle_counts, get_mib_cycle_counts), OP(get_cur_rssi, get_cur_rssi), OP(clear_mib_counters, clear_mib_counters),
    OP(set_tx_chainmask, set_tx_chainmask), OP(set_rx_chainmask, set_rx_chainmask),
    OP(set_tx_chainmask_cfg, set_tx_chainmask_cfg), OP(set_rx_chainmask_cfg, set_rx_chainmask_cfg),
    OP(pktlog_hook_text, pktlog_hook_text), OP(reg_notify_tx_bcn, reg_notify_tx_bcn),
    OP(dereg_notify_tx_bcn, dereg_notify_tx_bcn), OP(vap_pause_control, vap_pause_control),
    OP(set_rx_mitigation_value, set_rx_mitigation_value), OP(set_rx_mitigation_flag, set_rx_mitigation_flag),
    OP(intr, intr_op), OP(mesg_intr, mesg_intr), OP(handle_intr, handle_intr),
    OP(enable_interrupts, enable_interrupts), OP(disable_interrupts, disable_interrupts),
    OP(get_hw_phystate, get_hw_phystate), OP(update_hw_phystate, update_hw_phystate),
    OP(get_sw_phystate, get_sw_phystate), OP(set_sw_phystate, set_sw_phystate), OP(radio_enable, radio_enable),
    OP(radio_disable, radio_disable), OP(rfkill_poll_control, rfkill_poll_control),
    OP(notify_device_removal, notify_device_removal), OP(wow_offload_enabled, wow_offload_enabled),
    OP(set_wow_enable, set_wow_enable), OP(wow_wakeup, wow_wakeup), OP(set_wow_rekey_flag, set_wow_rekey_flag), OP(get_keycache_size, get_keycache_size),
    OP(led_get_field, led_get_field), OP(led_is_active, led_is_active), OP(led_control, led_control),
    OP(rx_requeue, rx_requeue), OP(rx_tasklet, rx_tasklet), OP(tx_tasklet, tx_tasklet), OP(rx_init, rx_init),
    OP(tx_init, tx_init), OP(rx_cleanup, rx_cleanup), OP(tx_cleanup, tx_cleanup), OP(tx_flush, tx_flush),
    OP(set_mcastlist, set_mcastlist), OP(set_rxfilter, set_rxfilter), OP(set_beacon_flag, set_beacon_flag),
    OP(set_txpower_user, set_txpower_user), OP(set_txpower_limit2, set_txpower_limit2),
    OP(get_default_antenna, get_default_antenna), OP(get_current_tx_antenna, get_current_tx_antenna),
    OP(get_max_txpower, get_max_txpower),
    OP(pktlog_hook_request_b, pktlog_hook_request_b), OP(spectral_control, spectral_control),
    OP(read_pcie_error_monitor, read_pcie_error_monitor),
    OP(key_alloc_single, key_alloc_single), OP(key_alloc_pair, key_alloc_pair), OP(key_alloc_2pair, key_alloc_2pair),
    OP(key_reset, key_reset), OP(keyset, keyset), OP(tx_flush_start_mark, tx_flush_start_mark),
    OP(tx_flush_end_mark, tx_flush_end_mark),
    OP(tx_start, tx_start), OP(rx_node_stats_update, rx_node_stats_update),
    OP(node_tid_aggr_flag, node_tid_aggr_flag), OP(get_node_rate_by_type, get_node_rate_by_type),
    OP(gettsf32, gettsf32), OP(gettsf2_32, gettsf2_32), OP(gettsf64, gettsf64), OP(gettsf2_64, gettsf2_64),
    OP(gen_timer_alloc, gen_timer_alloc), OP(gen_timer_free, gen_timer_free), OP(gen_timer_start, gen_timer_start),
    OP(gen_timer_stop, gen_timer_stop), OP(process_uapsd_trigger, process_uapsd_trigger),
    OP(uapsd_get_depth, uapsd_get_depth), OP(node_pause_control, node_pause_control),
    OP(vap_traffic_pause_control, vap_traffic_pause_control), OP(wow_set_info_u16, wow_set_info_u16),
    OP(get_hwbeaconproc_active, get_hwbeaconproc_active),
    OP(hw_beacon_rssi_threshold_enable, hw_beacon_rssi_threshold_enable),
};
#undef OP

}  // namespace

/* Link-time replacements of the device layer's attach and free. */

NTSTATUS kel_dev_attach(uint16_t, const kel_hal_bus_record*, void* upper, const kel_dev_callbacks* callbacks,
                        HW_BUS_INFO* osdev, kel_dev** out_dev, kel_dev_ops** out_ops, kdl_mem_handle* mem,
                        const kel_dev_config*, const kel_hal_config_block*)
{
    kel_fake::FakeDev& f = fake_dev();
    // Counts attempts, including those that fail below.
    f.attaches++;
    *out_dev = nullptr;
    *out_ops = nullptr;
    if (f.table.attach_status != 0)
        return f.table.attach_status;

    // Remembered as the fallback of mem_of; a second adapter's attach replaces it.
    f.mem = mem;
    // Raw memory from the caller's handle, so its accounting sees the device. The objects are
    // built in place further down, and kel_dev_free must run their destructors by hand before
    // giving the memory back.
    void* raw = OS_MALLOC(mem, sizeof(kel_dev), nullptr);
    void* raw_hal = OS_MALLOC(mem, sizeof(kel_hal), nullptr);
    if (!raw || !raw_hal) {
        OS_FREE(mem, raw);
        OS_FREE(mem, raw_hal);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    kel_dev* sc = new (raw) kel_dev();
    kel_hal* kh = new (raw_hal) kel_hal();
    kh->kh_reset_key_cache_entry = kh_reset_key_cache_entry;
    kh->kh_get_capability = kh_get_capability;
    kh->kh_get_tsf32 = kh_get_tsf32;
    kh->kh_wow_set_feature = kh_wow_set_feature;
    kh->kh_mac_version = f.table.mac_version;
    sc->sc_hal = kh;
    // Entered before the callbacks below, so a node attached from inside one of them uses the
    // right handle.
    f.dev_mem[sc] = mem;
    sc->sc_ieee = upper;
    sc->sc_ieee_ops = callbacks;
    sc->sc_osdev = osdev;
    // Copied once, so a later change of keycache_size shows in get_keycache_size but not in this
    // device.
    sc->sc_keymax = f.table.keycache_size;
    sc->sc_pwrsave_state = f.table.pwrsave_state;
    kdl_os_spin_lock_init(&sc->sc_pwrsave_lock);
    for (const auto& e : kOps) {
        // An operation listed as absent gets a null slot, which lets a test check how callers cope
        // with a device that lacks it.
        if (f.table.absent.count(e.name))
            e.clear(sc->sc_ops);
        else
            e.set(sc->sc_ops);
    }
    // Runs after the loop, so slots it writes override both the kOps entries and the absent
    // setting.
    kel_fake::fill_wow_ops(sc, &sc->sc_ops);
    // Stored before the callbacks run, so code they reach can already use the fake's device and
    // callback table. The caller's out_dev and out_ops are still null at that time and are set at
    // the very end.
    f.dev = sc;
    f.upper = upper;
    f.cb = callbacks;
    if (!f.table.channels.empty() && callbacks->setup_channel_list)
        callbacks->setup_channel_list(upper, 0, f.table.channels.data(), (uint32_t)f.table.channels.size(), nullptr,
                                      0, 0);
    for (const auto& [mode, values] : f.table.rates) {
        if (!callbacks->rate_setup)
            break;
        // Built afresh for each mode and gone after the turn, so the callback can rely on the
        // table only while it runs.
        kel_hal_rate_table rt{};
        for (uint8_t v : values) {
            // Rates beyond the table's capacity are dropped, which keeps the writes below inside
            // info.
            if (rt.rate_count == KH_MAX_RATES)
                break;
            rt.info[rt.rate_count].valid = 1;
            rt.info[rt.rate_count].dot11_rate = v;
            rt.rate_count++;
        }
        callbacks->rate_setup(upper, mode, 0, &rt);
    }
    *out_dev = sc;
    *out_ops = &sc->sc_ops;
    return STATUS_SUCCESS;
}

void kel_dev_free(kel_dev* sc)
{
    // A null device still raises the count of frees but does nothing else.
    kel_fake::FakeDev& f = fake_dev();
    f.frees++;
    if (!sc)
        return;
    // Looked up before the entry is erased; afterwards mem_of would fall back to the last attach's
    // handle, which may belong to another adapter.
    kdl_mem_handle* mem = mem_of(sc);
    f.dev_mem.erase(sc);
    // The hardware handle is read out and destroyed first, while the device that points to it
    // still exists.
    kel_hal* kh = sc->sc_hal;
    kh->~kel_hal();
    OS_FREE(mem, kh);
    sc->~kel_dev();
    OS_FREE(mem, sc);
    // With two adapters, freeing the older one must not clear the pointer to the newer.
    if (f.dev == sc)
        f.dev = nullptr;
}

// The device layer's transmit start, reached from the miniport's DISPATCH
// call; recorded, answering the table's refusal.
NTSTATUS kel_tx_start_dma(wbuf* buf, const _MP_TX_FRAGMENT*, uint32_t nsegs, kel_tx_control*)
{
    // Leaves no entry in tx, unlike tx_start, so complete_tx cannot finish such a frame; the test
    // has to signal its completion by other means.
    rec("tx_start_dma", (uintptr_t)buf, nsegs);
    return refused("tx_start_dma") ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}
