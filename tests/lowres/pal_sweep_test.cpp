// A BT-AMP physical link between two adapters' PALs (the hosts' HCI
// commands, the AMP_ASSOC exchange, the PALs meeting on the air) with the
// N-th allocation of either adapter failing: a failure status in an HCI
// event the host reads, then a link made again that carries ACL data; or a
// link that carries it at once.
#include <gtest/gtest.h>

#include "tests/lowres/lowres_sweep.h"
#include "tools/kelsim/amp_pals.h"

namespace {

using kelsim::AmpPals;
using kelsim::Bytes;

// The PALs of the current run (one scenario at a time).
std::unique_ptr<AmpPals> g_pals;
kelsim::PhysicalLinkSteps g_link;

std::string pals_ready(lowres::Run& run)
{
    g_pals = std::make_unique<AmpPals>();
    if (!run.scenario->up().ok())
        return "the adapters did not come up";
    run.scenario->silence(0);
    if (!g_pals->ready(0) || !g_pals->ready(1))
        return "a PAL did not register with its Bluetooth side";
    return std::string();
}

// The status byte of an HCI event, where it has one; 0 for none read.
uint8_t event_status(const Bytes& e)
{
    if (e.size() >= 6 && e[0] == kelsim::kEvCommandComplete)
        return e[5];
    if (e.size() >= 3 && (e[0] == kelsim::kEvCommandStatus || e[0] == kelsim::kEvPhysicalLinkComplete))
        return e[2];
    return 0;
}

lowres::Outcome link(lowres::Run&)
{
    g_link = g_pals->physical_link();
    lowres::Outcome o;
    if (g_link.ok())
        return o;
    for (const Bytes* e : {&g_link.b_assoc_read, &g_link.a_create, &g_link.a_assoc_written, &g_link.a_assoc_read,
                           &g_link.b_accept, &g_link.b_assoc_written, &g_link.a_complete, &g_link.b_complete})
        // A command left without its answer is a timeout to the host,
        // which gives the link up as failed (an event the transport could
        // not carry is lost).
        if (e->empty() || event_status(*e) != 0)
            o.failed = true;
    if (!o.failed)
        o.problem = "the link was not made and no host was told of a failure";
    return o;
}

std::string carries_data(lowres::Run&)
{
    const kelsim::LogicalLinkSteps logical = g_pals->logical_links();
    if (!logical.ok())
        return "no logical links on the physical link";
    if (!g_pals->acl(0, 100, 0xA0).ok(AmpPals::kPhysical) || !g_pals->acl(1, 100, 0xB0).ok(AmpPals::kPhysical))
        return "ACL data did not cross the link";
    return std::string();
}

// The hosts give up the failed link and make it again.
std::string link_again(lowres::Run& run)
{
    // Each host ends the link its side may still hold: one side's failure
    // leaves the other's accept pending until its own timeout.
    g_pals->disconnect(0, 500);
    g_pals->disconnect(1, 500);
    // A link ended while it was being made is told by its Physical Link
    // Complete: read before the next link's.
    for (size_t side : {0, 1})
        while (!g_pals->wait_event(side, kelsim::kEvPhysicalLinkComplete, 200).empty()) {
        }
    g_link = g_pals->physical_link();
    if (!g_link.ok())
        return "the next physical link failed";
    return carries_data(run);
}

TEST(LowResources, AmpPhysicalLinkFailsCleanlyOrWorks)
{
    lowres::Phase phase;
    phase.name = "pal-link";
    phase.config = kelsim::amp_pals_config("");
    phase.prepare = pals_ready;
    phase.operate = link;
    phase.works = carries_data;
    phase.retry = link_again;
    phase.after_down = [](lowres::Run&) { g_pals.reset(); };
    lowres::sweep(phase);
}

}  // namespace
