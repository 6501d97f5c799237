// kelsim --amp-pals: two adapters as Bluetooth high-speed AMPs on one air,
// the host as the Bluetooth side of each (tools/kelsim/amp_pals.*).
#include <cstdio>
#include <string>

#include "tools/kelsim/amp_pals.h"
#include "tools/kelsim/driver_run.h"

namespace kelsim {

namespace {

// Two lowercase digits per byte with no separator, so the event bytes 00 05 print as 0005. An
// empty vector means the awaited event never came and prints as (none), so a missing answer can't
// be mistaken for an empty field in the report line.
std::string hex(const Bytes& b)
{
    if (b.empty())
        return "(none)";
    std::string out;
    char t[4];
    for (uint8_t v : b) {
        std::snprintf(t, sizeof t, "%02x", v);
        out += t;
    }
    return out;
}

std::string mac(const sim_peers::Mac& m)
{
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

// What a step came to.
const char* verdict(bool ok) { return ok ? "ok" : "FAILED"; }

}  // namespace

// Stops at the first stage the next one builds on: no logical links without a physical link, no
// ACL data without logical links. From there on failures are only collected, so the disconnect is
// still exercised.
bool amp_pals_steps(Scenario& s, AmpPals& pals)
{
    const UpResult up = s.up();
    std::printf("up: two adapters, %s\n", up.ok() ? "initialised and restarted" : "FAILED");
    if (!up.ok())
        return false;
    s.silence(0);
    for (size_t side = 0; side < 2; side++) {
        const bool ready = pals.ready(side);
        // The registration is read after ready() has waited up to its 5000 ms default, so a NOT
        // registered here is the state at the end of that wait. Indexing the literal gives the
        // side's letter: side 0 is A.
        std::printf("PAL %c: %s with its Bluetooth-side driver (cookie 0x%08x), AMP available: %s\n", "AB"[side],
                    pals.side(side).registered() ? "registered" : "NOT registered", (unsigned)pals.side(side).cookie(),
                    ready ? "yes" : "NO");
        if (!ready)
            return false;
    }

    const PhysicalLinkSteps link = pals.physical_link();
    std::printf("physical link 0x%02x: B's AMP_ASSOC read %s, A creates %s, writes it %s, Channel Selected %s, "
                "A's link AMP_ASSOC read %s, B accepts %s, writes it %s\n",
                AmpPals::kPhysical, hex(link.b_assoc_read).c_str(), hex(link.a_create).c_str(),
                hex(link.a_assoc_written).c_str(), hex(link.a_channel).c_str(), hex(link.a_assoc_read).c_str(),
                hex(link.b_accept).c_str(), hex(link.b_assoc_written).c_str());
    std::printf("physical link: A %s, B %s (Physical Link Complete); A %s, B %s: %s\n", hex(link.a_complete).c_str(),
                hex(link.b_complete).c_str(), mac(assoc_address(link.a_assoc_read)).c_str(),
                mac(assoc_address(link.b_assoc_read)).c_str(), verdict(link.ok()));
    if (!link.ok())
        return false;

    const LogicalLinkSteps logical = pals.logical_links();
    std::printf("logical links: A 0x%03x (%s), B 0x%03x (%s): %s\n", logical.a_handle, hex(logical.a_complete).c_str(),
                logical.b_handle, hex(logical.b_complete).c_str(), verdict(logical.ok()));
    if (!logical.ok())
        return false;

    bool ok = true;
    const struct {
        size_t from;
        uint16_t payload;
        uint8_t tag;
    } kPackets[] = {{0, 100, 0xA0}, {1, 300, 0xB0}};
    // One packet each way, with different lengths and tags. "BA"[p.from] names the other side:
    // from 0 prints A -> B.
    for (const auto& p : kPackets) {
        const AclSteps acl = pals.acl(p.from, p.payload, p.tag);
        std::printf("ACL %c -> %c: L2CAP frame of %zu bytes, %zu bytes given to %c's host behind handle 0x%04x, "
                    "completion %s: %s\n",
                    "AB"[p.from], "BA"[p.from], acl.sent.size(), acl.received.size(), "BA"[p.from], acl.handle,
                    hex(acl.completed).c_str(), verdict(acl.ok(AmpPals::kPhysical)));
        // acl() has already run at this point, so a failed first packet doesn't keep the second
        // from being sent; ok only remembers the failure.
        ok = ok && acl.ok(AmpPals::kPhysical);
    }

    const DisconnectSteps down = pals.disconnect();
    // The logical handles come from the earlier step because each side's logical link must be
    // reported gone under the handle it was given.
    const bool down_ok = down.ok(AmpPals::kPhysical, logical.a_handle, logical.b_handle);
    std::printf("disconnect by A's host: A %s %s, B %s %s (Disconnection Physical and Logical Link Complete): %s\n",
                hex(down.a_complete).c_str(), hex(down.a_logical).c_str(), hex(down.b_complete).c_str(),
                hex(down.b_logical).c_str(), verdict(down_ok));
    return ok && down_ok;
}

}  // namespace kelsim
