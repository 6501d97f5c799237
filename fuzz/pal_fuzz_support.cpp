/*
 * Keeps one PAL context alive for the whole process and brackets each fuzz input with a begin and
 * an end step. The begin step returns a count of outstanding pool blocks, which the caller must
 * hand back to the end step for the leak check.
 */
#include "fuzz/pal_fuzz_support.h"

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "ndis/btamp/amp_pal_ops.h"
#include "ndis/btamp/pal_object.h"
#include "pal/pal_links.h"
#include "pal/pal_timer.h"
#include "pal/pal_txq.h"
#include "tests/fakes/fake_pal.h"

namespace kel_fuzz {

namespace {

bool g_transmit_queue;

}  // namespace

PAL_CONTEXT* pal_context(const PalSide& side)
{
    // Initialised once, so the side given on later calls is ignored; its ops pointer is stored and
    // must outlive the process's inputs.
    static PAL_CONTEXT* c = [&] {
        Machine& m = machine();
        auto* made = new PAL_CONTEXT();
        made->os_handle = &m.osdev;
        made->adapter = &m.adapter;
        made->ops = side.ops;
        static const uint8_t kLocal[6] = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x01};
        std::memcpy(made->local_addr, kLocal, 6);
        pal_timer_init(made);
        kdl_os_spin_lock_init(&made->msg_lock);
        kdl_os_spin_lock_init(&made->tx_lock);
        kdl_os_spin_lock_init(&made->link_lock);
        if (side.registered)
            Amp11PalRegisterOps(made, side.ops);
        if (side.transmit_queue) {
            pal_txq_init(made, &m.osdev, &made->txq);
            pal_txq_start(&made->txq);
            g_transmit_queue = true;
        }
        return made;
    }();
    return c;
}

size_t pal_begin_input(PAL_CONTEXT* c)
{
    pal_links_clear(c);
    c->flush_handle = 0;
    c->traffic = 0;
    c->reset_pending = 0;
    // Counted after the context exists, so its lasting allocations are not taken for leaks.
    return allocations();
}

// The bound ends a chain of messages that keep queuing others: with 70 waiting and none added, 6
// remain.
void pal_run_worker(PAL_CONTEXT* c)
{
    // No work item: the worker thread is never made, its cycles run here.
    for (int cycles = 0; c->msg_head && cycles < 64; cycles++)
        PalProcessMessage(c);
}

void pal_end_input(PAL_CONTEXT* c, size_t before)
{
    // Runs first, so that the steps below also clean up whatever the messages leave behind.
    pal_run_worker(c);
    pal_timer_cancel(c, &c->flush_timer.timer);
    // What was queued goes to the (recording) air; its buffers go with the
    // recording side's.
    if (g_transmit_queue)
        pal_txq_flush(&c->txq);
    for (PAL_PHYS_LINK& l : c->links)
        if (l.in_use)
            pal_link_free(&l);
    kel_fake::reset_pal_fake();
    check_no_leak(before);
}

}  // namespace kel_fuzz
