/*
 * Builds and parses the CCX frames exchanged with the driver and answers associations from a
 * worker thread. The indication hook only wakes the worker; work() then reads the indications
 * added since seen_, opens an answer for each mirrored association start and repeats a CCX set
 * until the driver reports bytes read or the tries run out. The requests all pass through
 * request(), which sends one buffer both ways, so the set and the tunnelled query read their
 * counts back out of the same bytes they sent.
 */
#include "tools/kelsim/ccx_companion.h"

#include <cstring>

#include "include/kel_ccx.h"
#include "platform/sim_control.h"

namespace kelsim {

namespace {

constexpr ULONG kOidNicSpecificExtension = 0x0D01035C;
constexpr NDIS_STATUS kReportStatus = (NDIS_STATUS)0x40010012;
constexpr NDIS_STATUS kAssociationStart = (NDIS_STATUS)0x40030002;
constexpr uint32_t kOidAssociationInfo = 0xFFF00003;
// Where the elements begin: 12 bytes left zero, then three 32-bit fields at 12, 16 and 20.
constexpr uint32_t kAssociationInfoHead = 24;   // 12 unread, power, offset, length
// Tries are spaced by sleep_us(), 1 ms apart, which makes this roughly a 200 ms limit.
constexpr unsigned kAnswerTries = 200;
constexpr uint32_t kTunnelHead = 16;            // {OID, counted, needed, buffer length}

// Copies rather than casts, since report records may start at unaligned offsets. A read past the
// end gives 0, so a truncated buffer yields zero counts instead of an overrun.
uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    if (b.size() >= at + 4)
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Unlike get32 this checks no bounds: the caller sizes the buffer first.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// The two counts at 4 and 8 stay zero for the driver to fill in. A 24-byte value gives a 40-byte
// payload with 24 at offset 12.
std::vector<uint8_t> oid_payload(uint32_t oid, const std::vector<uint8_t>& value)
{
    std::vector<uint8_t> p(kTunnelHead, 0);
    put32(p, 0, oid);
    put32(p, 12, (uint32_t)value.size());
    p.insert(p.end(), value.begin(), value.end());
    return p;
}

}  // namespace

std::vector<uint8_t> ccx_request(uint32_t command, const std::vector<CcxRecord>& records)
{
    std::vector<uint8_t> b(KEL_CCX_FRAME_HEADER, 0);
    std::memcpy(b.data() + 4, KEL_CCX_SIGNATURE, 4);
    put32(b, 8, command);
    put32(b, 12, (uint32_t)records.size());
    for (const CcxRecord& r : records) {
        // An offset, not a pointer, because the resize and insert below may move the buffer.
        const size_t at = b.size();
        b.resize(at + KEL_CCX_RECORD_HEADER, 0);
        put32(b, at, r.type);
        put32(b, at + 4, (uint32_t)r.data.size());
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    // Written last, when the total is known, and it doesn't count itself: one record of 40 bytes
    // makes 16 + 8 + 40 = 64 bytes and a length of 60.
    put32(b, 0, (uint32_t)b.size() - 4);
    return b;
}

std::vector<CcxReport> ccx_reports(const std::vector<host::StatusRecord>& indications, size_t from)
{
    std::vector<CcxReport> out;
    for (size_t i = from; i < indications.size(); i++) {
        const host::StatusRecord& ind = indications[i];
        const std::vector<uint8_t>& b = ind.buffer;
        // The size test comes first so that the signature compare never reads past a short buffer.
        // A frame whose length field disagrees with the buffer is skipped whole.
        if (ind.code != kReportStatus || b.size() < KEL_CCX_FRAME_HEADER ||
            std::memcmp(b.data() + 4, KEL_CCX_SIGNATURE, 4) != 0 || get32(b, 0) + 4 != b.size())
            continue;
        size_t at = KEL_CCX_FRAME_HEADER;
        // Bounded by both the record count and the bytes left, so a count larger than the data
        // simply ends the walk.
        for (uint32_t n = 0; n < get32(b, 12) && at + KEL_CCX_RECORD_HEADER <= b.size(); n++) {
            const uint32_t length = get32(b, at + 4);
            // The loop condition guarantees the record header fits, so this subtraction can't
            // wrap.
            if (length > b.size() - at - KEL_CCX_RECORD_HEADER)
                break;
            const auto data = b.begin() + (ptrdiff_t)(at + KEL_CCX_RECORD_HEADER);
            out.push_back({get32(b, 8), get32(b, at), std::vector<uint8_t>(data, data + length)});
            // Records start three bytes further apart than header plus data: one at 16 with 5
            // bytes of data is followed by one at 16 + 11 + 5 = 32.
            at += KEL_CCX_REPORT_STRIDE + length;
        }
    }
    return out;
}

CcxCompanion::CcxCompanion(Scenario& scenario, size_t s)
    : scenario_(scenario), s_(s), adapter_(scenario.adapter(s))
{
    // Set before the worker exists, since work() starts reading from here; earlier indications are
    // not answered.
    seen_ = mark();
    worker_ = std::make_unique<host::Worker>("CCX companion", [this] { work(); }, [this] { return sleep_us(); });
    if (adapter_ && worker_->running()) {
        host::Worker* w = worker_.get();
        // Inside the driver's call: the answer comes from the companion's own thread.
        adapter_->set_indication_hook([w](const host::StatusRecord& r) {
            if (r.code == kReportStatus)
                w->wake();
        });
    }
}

CcxCompanion::~CcxCompanion()
{
    // The hook holds a raw pointer to the worker, so it must go before the worker does.
    if (adapter_)
        adapter_->set_indication_hook(nullptr);
    worker_.reset();
}

void CcxCompanion::answer_associations(std::vector<uint8_t> elements, uint32_t tx_power)
{
    elements_ = std::move(elements);
    tx_power_ = tx_power;
    answering_ = true;
}

size_t CcxCompanion::mark() const { return adapter_ ? adapter_->indications().size() : 0; }

std::vector<CcxReport> CcxCompanion::reports(size_t from) const
{
    return adapter_ ? ccx_reports(adapter_->indications(), from) : std::vector<CcxReport>{};
}

// Retries every millisecond while an answer is pending; otherwise no timed wake is asked for and
// the hook's wake starts the next pass.
int64_t CcxCompanion::sleep_us() { return pending_ ? 1000 : -1; }

void CcxCompanion::work()
{
    const size_t now = mark();
    if (answering_)
        for (const CcxReport& r : ccx_reports(adapter_->indications(), seen_))
            if (r.report_class == KEL_CCX_CLASS_STATUS && r.type == (uint32_t)kAssociationStart) {
                AssociationAnswer a;
                a.start_ms = plat::now_ms();
                answers_.push_back(a);
                pending_ = true;
            }
    // Moves on even when answering is off, so starts already passed over are not answered once
    // answer_associations() is called.
    seen_ = now;
    if (!pending_)
        return;
    // The station takes the elements only while it waits for them, after
    // its authentication: until then a set reads nothing.
    std::vector<uint8_t> info(kAssociationInfoHead, 0);
    // With 10 bytes of elements the block is 34 bytes: power at 12, offset 24 at 16, length 10 at
    // 20, elements from 24.
    put32(info, 12, tx_power_);
    put32(info, 16, kAssociationInfoHead);
    put32(info, 20, (uint32_t)elements_.size());
    info.insert(info.end(), elements_.begin(), elements_.end());
    AssociationAnswer& a = answers_.back();
    const NicCommandResult r = ccx_set(kOidAssociationInfo, info);
    a.tries++;
    a.status = r.status;
    a.read = r.done;
    // Bytes read decide whether the set was taken, not the status.
    if (r.done) {
        a.answered_ms = plat::now_ms();
        pending_ = false;
    } else if (a.tries >= kAnswerTries) {
        // Gives up with answered_ms still -1, which is how a reader tells this from a taken
        // answer.
        pending_ = false;
    }
}

NicCommandResult CcxCompanion::request(uint32_t command, const std::vector<CcxRecord>& records,
                                       std::vector<uint8_t>* after)
{
    std::vector<uint8_t> b = ccx_request(command, records);
    NicCommandResult r;
    ULONG written = 0;
    ULONG read = 0;
    // The method OID uses b for input and output, so afterwards it holds the driver's reply rather
    // than the request.
    r.status = scenario_.method_oid(s_, kOidNicSpecificExtension, b, &written, &read);
    r.done = written;
    if (after)
        *after = std::move(b);
    return r;
}

NicCommandResult CcxCompanion::send_iapp(uint64_t id, const std::vector<uint8_t>& frame)
{
    // The identifier fills bytes 0 to 7, bytes 8 to 15 stay zero, the length sits at 16 and the
    // frame follows at 20; a 60-byte frame makes an 80-byte record.
    std::vector<uint8_t> record(20, 0);
    std::memcpy(record.data(), &id, 8);
    put32(record, 16, (uint32_t)frame.size());
    record.insert(record.end(), frame.begin(), frame.end());
    return request(KEL_CCX_COMMAND_SEND_IAPP, {{KEL_CCX_SEND_IAPP_FRAME, record}});
}

NicCommandResult CcxCompanion::ccx_set(uint32_t oid, const std::vector<uint8_t>& value)
{
    std::vector<uint8_t> after;
    NicCommandResult r = request(KEL_CCX_COMMAND_SET, {{0, oid_payload(oid, value)}}, &after);
    // The payload's counts: bytes read at 4, needed at 8 (after the 16-byte
    // frame header and the 8-byte record header).
    r.done = get32(after, KEL_CCX_FRAME_HEADER + KEL_CCX_RECORD_HEADER + 4);
    r.needed = get32(after, KEL_CCX_FRAME_HEADER + KEL_CCX_RECORD_HEADER + 8);
    return r;
}

NicCommandResult CcxCompanion::tunnel_query(uint32_t oid, std::vector<uint8_t>& value)
{
    std::vector<uint8_t> after;
    NicCommandResult r = request(KEL_CCX_COMMAND_TUNNEL, {{KEL_CCX_TUNNEL_QUERY, oid_payload(oid, value)}}, &after);
    const size_t payload = KEL_CCX_FRAME_HEADER + KEL_CCX_RECORD_HEADER;
    r.done = get32(after, payload + 4);
    r.needed = get32(after, payload + 8);
    // value is left as it was when the reply is too short to hold all of it. The copy takes the
    // full buffer size, so r.done is what tells how much of it the driver filled.
    if (after.size() >= payload + kTunnelHead + value.size())
        std::memcpy(value.data(), after.data() + payload + kTunnelHead, value.size());
    return r;
}

NDIS_STATUS CcxCompanion::set_private(uint32_t oid, const std::vector<uint8_t>& value)
{
    return scenario_.set_oid(s_, oid, value);
}

NDIS_STATUS CcxCompanion::query_private(uint32_t oid, std::vector<uint8_t>& value, ULONG* written)
{
    return scenario_.query_oid(s_, oid, value, written);
}

}  // namespace kelsim
