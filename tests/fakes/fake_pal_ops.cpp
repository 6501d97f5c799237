// The recording 802.11 side of the PAL: the 24 operations answer from the
// fake's settings instead of the real ones, which issue private OIDs into
// the miniport. Put in place of Amp11PalRegisterOps by link-time wrapping,
// for the PAL core's tests.
#include <cstring>

#include "platform/sim_control.h"
#include "tests/fakes/fake_pal.h"

namespace kel_fake {
namespace {

// Logs one operation and returns its scripted answer, where nonzero means failure. Slot -1 stands
// for the registration itself, which has no entry in the result table and gets FALSE. A null
// context is logged with state and mode -1.
BOOLEAN record(int slot, PAL_CONTEXT* c, PAL_PHYS_LINK* link = nullptr, PAL_TX_DESC* d = nullptr,
               uint32_t value = 0)
{
    PalFake& f = pal_fake();
    std::function<void(int, PAL_CONTEXT*, PAL_PHYS_LINK*)> then;
    BOOLEAN answer;
    // The state and the queue's mode change on other threads; read before
    // the lock (an interlocked read is a point where the stress mode may
    // switch contexts, which must not happen while the lock is held).
    const LONG state = c ? InterlockedCompareExchange(&c->state, 0, 0) : -1;
    const LONG mode = c ? InterlockedCompareExchange(&c->txq.mode, 0, 0) : -1;
    const int64_t at = plat::now_ms();
    {
        std::lock_guard<std::mutex> g(f.lock);
        f.calls.push_back(PalCall{slot, at, state, mode,
                                  link ? link->handle : (uint8_t)0xFF, d ? d->cookie : 0, value});
        answer = slot >= 0 ? f.result[slot] : FALSE;
        // The hook is copied under the lock and run after it is released, so a script may call
        // count or other helpers that lock. The answer is already taken by then: a hook that
        // changes result affects the next call, not this one.
        then = f.on_call;
    }
    if (then)
        then(slot, c, link);
    return answer;
}

BOOLEAN op_detach(PAL_CONTEXT* c) { return record(0, c); }
BOOLEAN op_create_port(PAL_CONTEXT* c) { return record(1, c); }
BOOLEAN op_delete_port(PAL_CONTEXT* c) { return record(2, c); }
// The mask is written only on success. It is read after record, so a hook on slot 3 can still
// change the capabilities this call reports.
BOOLEAN op_caps(PAL_CONTEXT* c, uint32_t* mask)
{
    BOOLEAN r = record(3, c);
    if (!r)
        *mask = pal_fake().capabilities;
    return r;
}
BOOLEAN op_bandwidth(PAL_CONTEXT* c, uint32_t* kbps)
{
    BOOLEAN r = record(4, c);
    // With no bandwidth given, the call is still logged but reports failure and leaves the output
    // untouched, whatever result[4] says.
    if (!pal_fake().bandwidth_given)
        return TRUE;
    if (!r)
        *kbps = pal_fake().bandwidth;
    return r;
}
BOOLEAN op_nop5(void*) { return record(5, nullptr); }
BOOLEAN op_local_assoc(PAL_CONTEXT* c) { return record(6, c); }
BOOLEAN op_short_range(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(7, c, l, nullptr, l ? l->short_range : 0); }
BOOLEAN op_start_bss(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(8, c, l); }
BOOLEAN op_stop_bss(PAL_CONTEXT* c) { return record(9, c); }
// The lock is taken again only after record has released it, since the mutex is not recursive.
BOOLEAN op_reg_info(PAL_PHYS_LINK* l, const char* country)
{
    BOOLEAN r = record(10, l ? l->context : nullptr, l);
    PalFake& f = pal_fake();
    std::lock_guard<std::mutex> g(f.lock);
    // Exactly three bytes are read, with no terminator needed, and the request is noted even when
    // the slot is set to fail. Keys in domains must therefore be three characters long: a
    // two-character "US" never matches.
    f.countries_asked.emplace_back(country, country + 3);
    if (!r && l) {
        auto it = f.domains.find(std::string(country, country + 3));
        l->reg_group_24 = it != f.domains.end() ? it->second.first : 0xFF;
        l->reg_group_5 = it != f.domains.end() ? it->second.second : 0xFF;
    }
    return r;
}
BOOLEAN op_query_ie(PAL_PHYS_LINK* l, uint8_t*) { return record(11, l ? l->context : nullptr, l); }
BOOLEAN op_stub(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(12, c, l); }
BOOLEAN op_add_peer(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(13, c, l); }
BOOLEAN op_remove_peer(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(14, c, l); }
// The answer from record is ignored here, so result[15] has no effect and alloc_status alone
// decides failure.
NTSTATUS op_alloc_frame(PAL_CONTEXT* c, PAL_TX_DESC* d)
{
    record(15, c, nullptr, d);
    PalFake& f = pal_fake();
    std::lock_guard<std::mutex> g(f.lock);
    if (f.alloc_status != 0)
        return f.alloc_status;
    // The buffer is zero-filled, and a length of 0 still gets one byte. The fake owns it until the
    // reset; slot 16 only logs the release, so a frame stays readable after the PAL has let it go.
    f.frames.emplace_back(new uint8_t[d->length ? d->length : 1]());
    d->frame = f.frames.back().get();
    d->packet = d->frame;
    return 0;
}
BOOLEAN op_release_frame(PAL_CONTEXT* c, PAL_TX_DESC* d) { return record(16, c, nullptr, d); }
BOOLEAN op_finish_frame(PAL_CONTEXT* c, PAL_TX_DESC* d) { return record(17, c, nullptr, d); }
// The frame is copied to air before record runs the hook, so a script that reacts to slot 18
// already finds it there. The inner scope drops the lock first, because record takes it too. A
// send set to fail through result[18] still leaves its frame in air.
BOOLEAN op_send(PAL_CONTEXT* c, PAL_TX_DESC* d)
{
    {
        PalFake& f = pal_fake();
        std::lock_guard<std::mutex> g(f.lock);
        if (d->frame)
            f.air.push_back(PalFrame{d->cookie, d->priority, std::vector<uint8_t>(d->frame, d->frame + d->length)});
    }
    return record(18, c, nullptr, d);
}
BOOLEAN op_nop19(void*) { return record(19, nullptr); }
BOOLEAN op_link_param(PAL_CONTEXT* c, uint8_t rts) { return record(20, c, nullptr, nullptr, rts); }
BOOLEAN op_set_key(PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return record(21, c, l); }
// The callback is stored whatever result[22] answers, and before the hook runs, so a script can
// use it at once.
BOOLEAN op_rx_cb(PAL_CONTEXT* c, pal_rx_callback cb)
{
    pal_fake().rx = cb;
    return record(22, c);
}
BOOLEAN op_tx_status_cb(PAL_CONTEXT* c, pal_tx_status_callback cb)
{
    pal_fake().tx_status = cb;
    return record(23, c);
}

}  // namespace
}  // namespace kel_fake

using namespace kel_fake;

// Fills the caller's table with the recording operations. On a scripted failure the table is left
// as it was.
extern "C" uint8_t __wrap__Z19Amp11PalRegisterOpsP11PAL_CONTEXTP7PAL_OPS(PAL_CONTEXT* context, PAL_OPS* ops)
{
    // Logged as slot -1 before register_result is read, so a hook on that slot can still make this
    // registration fail.
    record(-1, context);
    if (pal_fake().register_result)
        return pal_fake().register_result;
    *ops = PAL_OPS{
        .detach = op_detach,
        .create_port = op_create_port,
        .delete_port = op_delete_port,
        .get_amp_capabilities = op_caps,
        .get_bandwidth = op_bandwidth,
        .nop5 = op_nop5,
        .get_local_assoc_data = op_local_assoc,
        .set_short_range_mode = op_short_range,
        .start_bss = op_start_bss,
        .stop_bss = op_stop_bss,
        .get_regulatory_info = op_reg_info,
        .query_ie = op_query_ie,
        .stub12 = op_stub,
        .add_peer = op_add_peer,
        .remove_peer = op_remove_peer,
        .alloc_tx_frame = op_alloc_frame,
        .release_tx_frame = op_release_frame,
        .finish_tx_frame = op_finish_frame,
        .send_nbl = op_send,
        .nop19 = op_nop19,
        .set_link_param = op_link_param,
        .set_key = op_set_key,
        .set_rx_callback = op_rx_cb,
        .set_tx_status_callback = op_tx_status_cb,
    };
    return 0;
}

