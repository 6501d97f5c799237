// Two PALs on one air, the host as both Bluetooth sides.
#include "tools/kelsim/amp_pals.h"

#include <algorithm>

#include "ndis/btamp/amp_bt_transport.h"
#include "platform/sim_control.h"
#include "sim/peers/rsn_crypto.h"

namespace kelsim {

namespace {

// Waiting advances simulated time in these steps, so a limit that is not a multiple of 10 is
// effectively rounded up.
constexpr int kStepMs = 10;
// The first channel number that L2CAP leaves for dynamic use; lower ones are fixed or reserved.
constexpr uint16_t kL2capChannel = 0x0040;
// The flags sit above the 12-bit handle, so they can be OR-ed onto it: handle 1 becomes 0x3001.
constexpr uint16_t kCompleteL2capPdu = 0x3000;   // packet-boundary flag 11
constexpr uint8_t kFlowSpecId = 1;

// Index 0 is side A and index 1 side B throughout. Both arrays must keep the same order, because
// the filter name is set per adapter and the device name is opened per side.
const char16_t* const kNames[2] = {u"\\Device\\KELAMPA", u"\\Device\\KELAMPB"};
const char16_t* const kFilterNames[2] = {u"KELAMPA", u"KELAMPB"};

// Reading past the end gives 0, so fields of a missing event can be read without a check. The step
// results then treat a zero handle as a failure.
uint16_t le16(const Bytes& b, size_t at) { return b.size() >= at + 2 ? (uint16_t)(b[at] | b[at + 1] << 8) : 0; }

void put16(Bytes& b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void put32(Bytes& b, uint32_t v)
{
    put16(b, (uint16_t)v);
    put16(b, (uint16_t)(v >> 16));
}

// A best-effort flow spec as the host's L2CAP gives it.
void best_effort(Bytes& b)
{
    b.push_back(kFlowSpecId);
    b.push_back(1);   // best effort
    // Maximum SDU size, then inter-arrival time, access latency and flush timeout, all ones. The
    // whole spec is 2 + 2 + 12 = 16 bytes.
    put16(b, 0xFFFF);
    put32(b, 0xFFFFFFFF);
    put32(b, 0xFFFFFFFF);
    put32(b, 0xFFFFFFFF);
}

// The opcode an answer is for (Command Complete: bytes 3-4; Command Status: 4-5).
int answered_opcode(const Bytes& e)
{
    if (e.size() >= 5 && e[0] == kEvCommandComplete)
        return le16(e, 3);
    if (e.size() >= 6 && e[0] == kEvCommandStatus)
        return le16(e, 4);
    // Lies outside the 16-bit opcode range, so it cannot equal an opcode that a caller asks for.
    return -1;
}

// The status byte of an answer or completion event (empty: 0xFF).
uint8_t status_of(const Bytes& e)
{
    if (e.size() >= 6 && e[0] == kEvCommandComplete)
        return e[5];
    // An event that never came is empty and yields 0xFF, so every check for status 0 also catches
    // a timeout.
    return e.size() >= 3 ? e[2] : 0xFF;
}

// The AMP_ASSOC fragment of a Read_Local_AMP_ASSOC's Command Complete:
// status, handle, remaining length, fragment after the 3-byte event header.
Bytes assoc_of(const Bytes& e)
{
    if (e.size() < 10 || status_of(e) != 0)
        return {};
    // The remaining length is used as the fragment's size, so the whole association must fit in
    // one event. With n = 20 the event needs 9 + 20 = 29 bytes; a shorter one gives an empty
    // result, not a partial one.
    const uint16_t n = le16(e, 7);
    if (e.size() < 9u + n)
        return {};
    return Bytes(e.begin() + 9, e.begin() + 9 + n);
}

}  // namespace

// Sends the association in one piece: offset 0, then its full size as the remaining length. The
// command's length field is one byte and 5 bytes go to the header here, so the association may
// have at most 250 bytes.
Bytes write_assoc(uint8_t handle, const Bytes& assoc)
{
    Bytes p{handle};
    put16(p, 0);
    put16(p, (uint16_t)assoc.size());
    p.insert(p.end(), assoc.begin(), assoc.end());
    return p;
}

ScenarioConfig amp_pals_config(const std::string& pcap)
{
    ScenarioConfig c;
    c.adapters = 2;
    c.ap.channel = 1;
    // Enabled for both adapters, while the filter name is set for each one so that the two PALs
    // get distinct devices.
    c.adapter_parameters = {{u"ampEnable", 1}};
    for (size_t s = 0; s < 2; s++)
        c.adapter_texts.emplace_back(s, u"ampFilterName", kFilterNames[s]);
    c.pcap_path = pcap;
    return c;
}

bool PhysicalLinkSteps::ok() const
{
    for (const Bytes* e : {&b_assoc_read, &a_create, &a_assoc_written, &a_assoc_read, &b_accept, &b_assoc_written,
                           &a_complete, &b_complete})
        if (status_of(*e) != 0)
            return false;
    // Channel Selected has no status byte; its third byte is the link handle. It is therefore
    // compared whole, outside the loop.
    return a_channel == Bytes{kEvChannelSelected, 1, AmpPals::kPhysical};
}

Bytes assoc_tlv(const Bytes& command_complete, uint8_t type)
{
    const Bytes assoc = assoc_of(command_complete);
    // TLVs: type (8), length (16), value.
    for (size_t at = 0; at + 3 <= assoc.size();) {
        // An entry of type 1 and length 6 at offset 0 ends at 3 + 6 = 9, where the next one
        // starts. A length that runs past the end stops the walk, and the caller gets an empty
        // value.
        const size_t n = le16(assoc, at + 1);
        if (at + 3 + n > assoc.size())
            break;
        if (assoc[at] == type)
            return Bytes(assoc.begin() + at + 3, assoc.begin() + at + 3 + n);
        at += 3 + n;
    }
    return {};
}

sim_peers::Mac assoc_address(const Bytes& command_complete)
{
    sim_peers::Mac m{};
    const Bytes address = assoc_tlv(command_complete, 1);
    // Any other size leaves the address all zero, which callers can take as not found.
    if (address.size() == 6)
        std::copy(address.begin(), address.end(), m.begin());
    return m;
}

bool LogicalLinkSteps::ok() const
{
    return status_of(a_status) == 0 && status_of(b_status) == 0 && status_of(a_complete) == 0 &&
           status_of(b_complete) == 0 && a_handle && b_handle;
}

bool AclSteps::ok(uint8_t physical) const
{
    // The extra 4 bytes are the ACL header, handle and length. The receiver is expected to see the
    // physical link's handle there, although the sender addressed the packet with its logical one.
    return received.size() == sent.size() + 4 && handle == (physical | kCompleteL2capPdu) &&
           le16(received, 2) == sent.size() && Bytes(received.begin() + 4, received.end()) == sent &&
           !completed.empty();
}

bool DisconnectSteps::ok(uint8_t physical, uint16_t a_handle, uint16_t b_handle) const
{
    // Both sides must report reason 0x16, even though disconnect() passes 0x13 with the command.
    // Whole events are compared, so a wrong length or handle fails as well.
    const Bytes want{kEvDisconnPhysicalLinkComplete, 3, 0, physical, 0x16};
    const auto logical = [](uint16_t h) {
        return Bytes{kEvDisconnLogicalLinkComplete, 4, 0, (uint8_t)h, (uint8_t)(h >> 8), 0x16};
    };
    return status_of(status) == 0 && a_complete == want && b_complete == want && a_logical == logical(a_handle) &&
           b_logical == logical(b_handle);
}

AmpHost::AmpHost(const std::u16string& device_name)
    : bt_(std::make_unique<host::BtSide>(device_name, AMP_BT_CLASS_NORMAL))
{
    bt_->plug();
}

// Defined here because destroying the unique_ptr needs the complete BtSide type.
AmpHost::~AmpHost() = default;

// events() is read as a growing history, and taken_ marks by index which entries were handed out.
// The oldest match is returned once and everything else stays for later calls, so waiting for one
// event does not lose another. An opcode below 0 turns the opcode check off.
Bytes AmpHost::take(uint8_t code, int opcode)
{
    const std::vector<Bytes> events = bt_->events();
    taken_.resize(events.size(), false);
    for (size_t i = 0; i < events.size(); i++) {
        if (taken_[i] || events[i].empty() || events[i][0] != code)
            continue;
        if (opcode >= 0 && answered_opcode(events[i]) != opcode)
            continue;
        taken_[i] = true;
        return events[i];
    }
    return {};
}

Bytes AmpHost::wait_event(uint8_t code, int max_ms)
{
    for (int t = 0;; t += kStepMs) {
        Bytes e = take(code, -1);
        // The history is looked at before the limit, so max_ms = 0 is a pure poll that advances no
        // time.
        if (!e.empty() || t >= max_ms)
            return e;
        plat::run_for_ms(kStepMs);
    }
}

// Sends opcode, length byte and parameters, then returns whichever answer carries that opcode,
// Command Complete or Command Status. Empty means that the send was refused or the time ran out.
Bytes AmpHost::command(uint16_t opcode, const Bytes& params, int max_ms)
{
    Bytes packet;
    put16(packet, opcode);
    packet.push_back((uint8_t)params.size());
    packet.insert(packet.end(), params.begin(), params.end());
    if (bt_->command(packet) != 0)
        return {};
    for (int t = 0;; t += kStepMs) {
        Bytes e = take(kEvCommandComplete, opcode);
        if (e.empty())
            e = take(kEvCommandStatus, opcode);
        if (!e.empty() || t >= max_ms)
            return e;
        plat::run_for_ms(kStepMs);
    }
}

// Lists what no step consumed, in arrival order, so a caller can check that nothing unexpected
// arrived. It marks nothing as taken.
std::vector<uint8_t> AmpHost::untaken()
{
    const std::vector<Bytes> events = bt_->events();
    taken_.resize(events.size(), false);
    std::vector<uint8_t> codes;
    for (size_t i = 0; i < events.size(); i++)
        if (!taken_[i] && !events[i].empty())
            codes.push_back(events[i][0]);
    return codes;
}

// Two stages: the transport must register first, then the info command is repeated until the PAL
// reports a nonzero AMP status. Each stage has its own max_ms, and a single command may use that
// much too, so the total can exceed it.
bool AmpHost::ready(int max_ms)
{
    for (int t = 0; t < max_ms; t += kStepMs) {
        if (bt_->registered())
            break;
        plat::run_for_ms(kStepMs);
    }
    if (!bt_->registered())
        return false;
    // Commands before the PAL's port is made are answered once it is.
    for (int t = 0; t < max_ms; t += 100) {
        const Bytes info = command(kHciReadLocalAmpInfo, {}, max_ms);
        // Byte 5 is the command status and byte 6 the AMP status; the size check comes first so
        // that byte 6 exists.
        if (info.size() > 6 && status_of(info) == 0 && info[6] != 0)
            return true;
        plat::run_for_ms(100);
    }
    return false;
}

// One random 32-byte key serves both sides, since the two ends of a link must hold the same one.
// With a prefix of "out" the captures go to outA.pcap and outB.pcap; an empty prefix makes none.
AmpPals::AmpPals(const std::string& h4_prefix)
    : key_(sim_peers::random_bytes(32))
{
    for (size_t s = 0; s < 2; s++) {
        Side& side = sides_[s];
        side.host = std::make_unique<AmpHost>(kNames[s]);
        if (!h4_prefix.empty()) {
            side.h4 = std::make_unique<sim_air::PcapWriter>(h4_prefix + (s ? "B.pcap" : "A.pcap"),
                                                            sim_air::kLinkTypeBluetoothH4);
            side.host->bt().capture(side.h4.get());
        }
    }
}

// Captures are detached while the hosts still exist, because close_captures() goes through
// side.host. A caller may have closed them earlier; a second call does no harm.
AmpPals::~AmpPals()
{
    close_captures();
    for (Side& side : sides_)
        side.host.reset();
}

void AmpPals::close_captures()
{
    for (Side& side : sides_) {
        // The transport holds a bare pointer to the writer, so it is taken away before the writer
        // is destroyed.
        side.host->bt().capture(nullptr);
        side.h4.reset();
    }
}

// A creates the link with B's association, and B accepts it with A's. If A selects no channel, the
// later steps are skipped and their empty events make ok() false.
PhysicalLinkSteps AmpPals::physical_link(int max_ms)
{
    PhysicalLinkSteps r;
    // Handle 0, as no link exists yet, then offset 0 and a maximum of 0x00F8 = 248 bytes, low byte
    // first.
    const Bytes read_general{0, 0, 0, 0xF8, 0};
    r.b_assoc_read = command(1, kHciReadLocalAmpAssoc, read_general);
    const Bytes b_assoc = assoc_of(r.b_assoc_read);

    Bytes create{kPhysical, (uint8_t)key_.size(), kKeyType};
    create.insert(create.end(), key_.begin(), key_.end());
    r.a_create = command(0, kHciCreatePhysicalLink, create);
    r.a_assoc_written = command(0, kHciWriteRemoteAmpAssoc, write_assoc(kPhysical, b_assoc));
    r.a_channel = wait_event(0, kEvChannelSelected, max_ms);
    if (r.a_channel.empty())
        return r;
    // Read only after the channel is selected, and with the link's handle, so that B gets the
    // association belonging to this link.
    r.a_assoc_read = command(0, kHciReadLocalAmpAssoc, {kPhysical, 0, 0, 0xF8, 0});
    const Bytes a_assoc = assoc_of(r.a_assoc_read);

    create[0] = kPhysical;
    r.b_accept = command(1, kHciAcceptPhysicalLink, create);
    r.b_assoc_written = command(1, kHciWriteRemoteAmpAssoc, write_assoc(kPhysical, a_assoc));
    r.a_complete = wait_event(0, kEvPhysicalLinkComplete, max_ms);
    // B's event may already have come during the wait for A's; it was left untaken and is found at
    // once.
    r.b_complete = wait_event(1, kEvPhysicalLinkComplete, max_ms);
    return r;
}

LogicalLinkSteps AmpPals::logical_links()
{
    LogicalLinkSteps r;
    // The link handle plus a transmit and a receive flow spec: 1 + 16 + 16 = 33 bytes.
    Bytes p{kPhysical};
    best_effort(p);
    best_effort(p);
    r.a_status = command(0, kHciCreateLogicalLink, p);
    r.a_complete = wait_event(0, kEvLogicalLinkComplete, 500);
    r.b_status = command(1, kHciAcceptLogicalLink, p);
    r.b_complete = wait_event(1, kEvLogicalLinkComplete, 500);
    // The handle follows the status, at bytes 3 and 4. It is stored per side because acl()
    // addresses its packets with it, so this must run before any data is sent.
    r.a_handle = sides_[0].logical = le16(r.a_complete, 3);
    r.b_handle = sides_[1].logical = le16(r.b_complete, 3);
    return r;
}

// With payload 3 and tag 0x10 the L2CAP frame is 03 00 40 00 10 11 12, 7 bytes, and the ACL packet
// 11. The tag shifts the pattern so that successive packets can be told apart; from must be 0 or
// 1.
AclSteps AmpPals::acl(size_t from, uint16_t payload, uint8_t tag, int max_ms)
{
    AclSteps r;
    const size_t to = 1 - from;
    put16(r.sent, payload);
    put16(r.sent, kL2capChannel);
    for (uint16_t i = 0; i < payload; i++)
        r.sent.push_back((uint8_t)(tag + i));
    Bytes packet;
    put16(packet, (uint16_t)(sides_[from].logical | kCompleteL2capPdu));
    put16(packet, (uint16_t)r.sent.size());
    packet.insert(packet.end(), r.sent.begin(), r.sent.end());
    sides_[from].host->bt().send_acl(packet);
    for (int t = 0; t <= max_ms; t += kStepMs) {
        const std::vector<Bytes> got = sides_[to].host->bt().acl();
        if (got.size() > sides_[to].acl_seen) {
            // acl_seen counts the packets already consumed on that side, so each call returns the
            // next one in order. After a timeout it is unchanged, and a late packet goes to the
            // following call.
            r.received = got[sides_[to].acl_seen++];
            break;
        }
        plat::run_for_ms(kStepMs);
    }
    r.handle = le16(r.received, 0);
    // The completion is awaited on the sending side, where it returns the buffer blocks.
    r.completed = wait_event(from, kEvCompletedDataBlocks, max_ms);
    return r;
}

DisconnectSteps AmpPals::disconnect(size_t by, int max_ms)
{
    DisconnectSteps r;
    r.status = command(by, kHciDisconnectPhysicalLink, {kPhysical, 0x13});
    r.a_complete = wait_event(0, kEvDisconnPhysicalLinkComplete, max_ms);
    r.b_complete = wait_event(1, kEvDisconnPhysicalLinkComplete, max_ms);
    // Polled without waiting: the logical links must be reported closed by the time both physical
    // completions are in, or the result stays empty and ok() fails.
    r.a_logical = wait_event(0, kEvDisconnLogicalLinkComplete, 0);
    r.b_logical = wait_event(1, kEvDisconnLogicalLinkComplete, 0);
    return r;
}

}  // namespace kelsim
