/*
 * Builds and reads the byte records exchanged with an adapter's Wi-Fi Direct ports, and sends the
 * requests that carry them. The encoders lay each structure out by hand at fixed little-endian
 * offsets, with variable data appended behind the fixed part and found through offset and length
 * words. The parsers check the header and the bounds first, and report the outcome in a
 * well_formed flag or a bool. Service wraps these records in OID requests to the host for one
 * adapter, and reads the adapter's recorded indications back by index. A port must be created
 * before the calls that take its number.
 */
#include "platform/host/host_wfd.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <tuple>

#include "platform/sim_control.h"

namespace host {
namespace wfd {

namespace {

constexpr uint8_t kHeaderType = 0x80;   // NDIS_OBJECT_TYPE_DEFAULT

// Writes low byte first, whatever the machine's own byte order. The caller must have sized the
// buffer, because nothing here grows it or checks the index.
void put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

void put32(Bytes& b, size_t at, ULONG v)
{
    for (int i = 0; i < 4; i++)
        b[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

void put64(Bytes& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
ULONG get32(const uint8_t* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }
// Joins two 32-bit halves, low half first. The casts in get32 and here widen each part before its
// shift, so the top bits survive.
uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }

// A record of `size` bytes with its NDIS object header {0x80, 1, size}.
Bytes record(size_t size, uint16_t header_size)
{
    // The zero fill matters: encoders write only the fields they carry, so padding and reserved
    // bytes reach the driver as zero.
    Bytes b(size, 0);
    b[0] = kHeaderType;
    b[1] = 1;
    // The size stated in the header is passed apart from the buffer's size because the two can
    // differ: create_port states 8 in a 16-byte buffer that also receives the answer.
    put16(b, 2, header_size);
    return b;
}

bool header_ok(const Bytes& b, uint16_t min_size)
{
    // Both sizes must reach the minimum: the bytes really present and the size the header claims.
    // The separate test for 4 bytes protects the header reads when a caller passes a smaller
    // minimum. Later revisions pass, since only revision 0 is refused.
    return b.size() >= min_size && b.size() >= 4 && b[0] == kHeaderType && b[1] >= 1 && get16(&b[2]) >= min_size;
}

// The bytes [offset, offset + length) of the buffer; false when outside it.
bool slice(const Bytes& b, ULONG offset, ULONG length, Bytes* out)
{
    // The sum is made in 64 bits so that a large offset plus length cannot wrap past the test. An
    // empty range passes as long as its offset is not beyond the end.
    if ((uint64_t)offset + length > b.size())
        return false;
    out->assign(b.begin() + offset, b.begin() + offset + length);
    return true;
}

void put_mac(Bytes& b, size_t at, const Mac& m) { std::memcpy(&b[at], m.data(), 6); }
Mac mac_at(const uint8_t* p)
{
    Mac m;
    std::memcpy(m.data(), p, 6);
    return m;
}

// DOT11_WFD_GROUP_ID at `at`: the address, the SSID's length at +8 and its bytes.
void put_group_id(Bytes& b, size_t at, const GroupId& g)
{
    put_mac(b, at, g.device);
    // An SSID is at most 32 bytes, and the whole field takes 12 + 32 = 44 bytes. A longer one is
    // cut, so the copy cannot run into the field behind it.
    const size_t n = std::min<size_t>(g.ssid.size(), 32);
    put32(b, at + 8, (ULONG)n);
    std::memcpy(&b[at + 12], g.ssid.data(), n);
}

// The capability records: BOOLEANs from 4 on, a 32-bit word at 12.
Bytes capability_record(std::initializer_list<bool> flags, ULONG word)
{
    Bytes b = record(16, 16);
    // Flags take one byte each in the order given. There is room for eight (bytes 4 to 11) before
    // the word at 12; unused places stay zero.
    size_t at = 4;
    for (bool f : flags)
        b[at++] = f;
    put32(b, 12, word);
    return b;
}

}  // namespace

Bytes encode(const DeviceCapability& c)
{
    return capability_record({c.service_discovery, c.client_discoverability, c.concurrent_operation,
                              c.infrastructure_management, c.device_limit_reached, c.invitation_procedure},
                             c.wps_versions);
}

Bytes encode(const GroupOwnerCapability& c)
{
    return capability_record({c.persistent_group, c.intra_bss_distribution, c.cross_connection,
                              c.persistent_reconnect, c.group_formation},
                             c.maximum_group_limit);
}

Bytes encode(const DeviceInfo& d)
{
    Bytes b = record(56, 56);
    put_mac(b, 4, d.address);
    put16(b, 10, d.config_methods);
    put16(b, 12, d.category);
    put16(b, 14, d.sub_category);
    std::memcpy(&b[16], d.oui, 4);
    // The name is cut to the 32 bytes between 24 and the record's end at 56, and the length word
    // gives the cut length.
    const size_t n = std::min<size_t>(d.name.size(), 32);
    put32(b, 20, (ULONG)n);
    std::memcpy(&b[24], d.name.data(), n);
    return b;
}

Bytes encode(const AdditionalIe& ie)
{
    Bytes b = record(28, 28);
    // Running offset of the next element set, counted from the start of the record. With sets of
    // 10, 0 and 5 bytes the offset and length pairs are (28, 10), (38, 0) and (38, 5). An empty
    // set still gets a valid offset.
    ULONG at = 28;
    const Bytes* sets[] = {&ie.beacon, &ie.probe_response, &ie.default_request};
    for (size_t i = 0; i < 3; i++) {
        put32(b, 4 + 8 * i, at);
        put32(b, 8 + 8 * i, (ULONG)sets[i]->size());
        b.insert(b.end(), sets[i]->begin(), sets[i]->end());
        at += (ULONG)sets[i]->size();
    }
    return b;
}

Bytes encode(const DiscoverRequest& r)
{
    constexpr size_t kFilterSize = 44;
    Bytes b = record(36, 36);
    // The top bit of the type word carries the forced flag, so the type itself has to stay below
    // 0x80000000.
    put32(b, 4, r.type | (r.forced ? 0x80000000u : 0));
    put32(b, 8, r.scan_type);
    put32(b, 12, r.timeout_ms);
    put32(b, 16, 36);
    put32(b, 20, (ULONG)r.filters.size());
    for (const DeviceFilter& f : r.filters) {
        // Filters are addressed by index from the old end, because resize may move the buffer's
        // storage.
        const size_t at = b.size();
        b.resize(at + kFilterSize, 0);
        put_mac(b, at, f.device);
        b[at + 6] = f.bitmask;
        const size_t n = std::min<size_t>(f.group_ssid.size(), 32);
        put32(b, at + 8, (ULONG)n);
        std::memcpy(&b[at + 12], f.group_ssid.data(), n);
    }
    // The elements follow the last filter, so their offset is known only now: 36 without filters,
    // 36 + 44 = 80 with one. This must run before the elements are appended.
    put32(b, 24, (ULONG)b.size());
    put32(b, 28, (ULONG)r.ies.size());
    b[32] = r.force_legacy_scan;
    b.insert(b.end(), r.ies.begin(), r.ies.end());
    return b;
}

Bytes encode(const GroupId& g)
{
    // A bare group id has no NDIS header, unlike the records around it, so the buffer is only
    // zero-filled.
    Bytes b(44, 0);
    put_group_id(b, 0, g);
    return b;
}

Bytes encode(const GroupJoin& j)
{
    Bytes b = record(20, 20);
    std::memcpy(&b[4], j.country, 3);
    b[7] = j.op_class;
    b[8] = j.channel;
    put32(b, 12, j.go_config_time_ms);
    b[16] = j.in_group_formation;
    b[17] = j.wait_for_wps_ready;
    return b;
}

Bytes encode(const GoNegotiationRequest& r)
{
    Bytes b = record(36, 36);
    put_mac(b, 4, r.peer);
    b[10] = r.dialog_token;
    put32(b, 12, r.send_timeout_ms);
    // The intent sits above the tie breaker in bit 0: intent 7 with the tie breaker set gives 7 *
    // 2 + 1 = 15. The mask keeps the intent to the seven bits that are left.
    b[16] = (uint8_t)((r.intent & 0x7F) << 1 | (r.tie_breaker ? 1 : 0));
    b[17] = r.go_config_timeout;
    b[18] = r.client_config_timeout;
    put_mac(b, 19, r.intended_interface);
    b[25] = r.group_capability;
    // The elements start right behind the fixed part, so the offset word equals the record's size.
    // The other frame requests and responses follow the same pattern with their own sizes;
    // changing one number means changing both.
    put32(b, 28, 36);
    put32(b, 32, (ULONG)r.ies.size());
    b.insert(b.end(), r.ies.begin(), r.ies.end());
    return b;
}

Bytes encode(const InvitationRequest& r)
{
    Bytes b = record(88, 88);
    b[4] = r.dialog_token;
    put_mac(b, 5, r.peer);
    put32(b, 12, r.send_timeout_ms);
    b[16] = r.go_config_timeout;
    b[17] = r.client_config_timeout;
    b[18] = r.flags;
    put_mac(b, 19, r.group_bssid);
    // The flag travels beside the address, so the receiver can tell a given group BSSID from a
    // zero-filled one.
    b[25] = r.use_group_bssid;
    std::memcpy(&b[26], r.country, 3);
    b[29] = r.op_class;
    b[30] = r.channel;
    b[31] = r.use_channel;
    // The group id fills bytes 32 to 75, which is why the next flag is at 76.
    put_group_id(b, 32, r.group);
    b[76] = r.local_go;
    put32(b, 80, 88);
    put32(b, 84, (ULONG)r.ies.size());
    b.insert(b.end(), r.ies.begin(), r.ies.end());
    return b;
}

Bytes encode(const ProvisionDiscoveryRequest& r)
{
    Bytes b = record(76, 76);
    b[4] = r.dialog_token;
    put_mac(b, 5, r.peer);
    put32(b, 12, r.send_timeout_ms);
    b[16] = r.group_capability;
    // Placed at 20 rather than 17 to keep the length word inside the group id on a 4-byte
    // boundary; it ends at 63.
    put_group_id(b, 20, r.group);
    b[64] = r.use_group_id;
    put32(b, 68, 76);
    put32(b, 72, (ULONG)r.ies.size());
    b.insert(b.end(), r.ies.begin(), r.ies.end());
    return b;
}

Bytes encode(const GoNegotiationResponse& r)
{
    Bytes b = record(96, 96);
    put_mac(b, 4, r.peer);
    b[10] = r.dialog_token;
    // The context is the 64-bit value that came with the received request, as
    // parse_received_request reads it. It is aligned to 8, which leaves bytes 11 to 15 as padding.
    put64(b, 16, r.request_context);
    put32(b, 24, r.send_timeout_ms);
    b[28] = r.status;
    b[29] = (uint8_t)(r.intent << 1 | (r.tie_breaker ? 1 : 0));
    b[30] = r.go_config_timeout;
    b[31] = r.client_config_timeout;
    put_mac(b, 32, r.intended_interface);
    b[38] = r.group_capability;
    put_group_id(b, 40, r.group);
    b[84] = r.use_group_id;
    put32(b, 88, 96);
    put32(b, 92, (ULONG)r.ies.size());
    b.insert(b.end(), r.ies.begin(), r.ies.end());
    return b;
}

Bytes encode(const GroupStart& g)
{
    Bytes b = record(10, 10);
    std::memcpy(&b[4], g.country, 3);
    b[7] = g.op_class;
    b[8] = g.channel;
    return b;
}

Bytes association_decision(const Mac& peer, bool accept, uint16_t status)
{
    Bytes b = record(24, 24);
    put_mac(b, 4, peer);
    b[10] = accept ? 1 : 0;
    // The status takes two bytes, low byte first; the rest of the record from byte 14 on stays
    // zero.
    b[12] = (uint8_t)status;
    b[13] = (uint8_t)(status >> 8);
    return b;
}

Bytes encode(const GoNegotiationConfirmation& c)
{
    Bytes b = record(88, 88);
    put_mac(b, 4, c.peer);
    b[10] = c.dialog_token;
    // This is the response's context, where the response itself carries the request's: each step
    // answers the one before it.
    put64(b, 16, c.response_context);
    put32(b, 24, c.send_timeout_ms);
    b[28] = c.status;
    b[29] = c.group_capability;
    put_group_id(b, 32, c.group);
    b[76] = c.use_group_id;
    put32(b, 80, 88);
    put32(b, 84, (ULONG)c.ies.size());
    b.insert(b.end(), c.ies.begin(), c.ies.end());
    return b;
}

Bytes encode(const InvitationResponse& r)
{
    Bytes b = record(56, 56);
    put_mac(b, 4, r.peer);
    b[10] = r.dialog_token;
    put64(b, 16, r.request_context);
    put32(b, 24, r.send_timeout_ms);
    b[28] = r.status;
    b[29] = r.go_config_timeout;
    b[30] = r.client_config_timeout;
    // Bytes 31 to 43 are left zero: this encoder carries no group address or channel in an
    // invitation response.
    put32(b, 44, 56);
    put32(b, 48, (ULONG)r.ies.size());
    b.insert(b.end(), r.ies.begin(), r.ies.end());
    return b;
}

Bytes encode(const ProvisionDiscoveryResponse& r)
{
    Bytes b = record(40, 40);
    put_mac(b, 4, r.peer);
    b[10] = r.dialog_token;
    put64(b, 16, r.request_context);
    put32(b, 24, r.send_timeout_ms);
    put32(b, 28, 40);
    put32(b, 32, (ULONG)r.ies.size());
    b.insert(b.end(), r.ies.begin(), r.ies.end());
    return b;
}

Bytes dot11_list(ULONG value)
{
    Bytes b = record(16, 16);
    // The entry count and the total count are both 1, followed by the single 32-bit value. The
    // algorithm and cipher lists share this shape.
    put32(b, 4, 1);
    put32(b, 8, 1);
    put32(b, 12, value);
    return b;
}

bool parse_device_list(const uint8_t* bytes, size_t length, std::vector<DeviceEntry>* entries)
{
    constexpr size_t kEntrySize = 96;
    size_t at = 0;
    // Entries are packed back to back with varying lengths. On a malformed entry the function
    // returns false, but entries read before it stay in the caller's vector.
    while (at < length) {
        if (length - at < kEntrySize)
            return false;
        const uint8_t* e = bytes + at;
        DeviceEntry d;
        d.phy_id = get32(e);
        d.freq_mhz = get32(e + 4);
        d.bssid = mac_at(e + 16);
        d.bss_type = get32(e + 24);
        d.transmitter = mac_at(e + 28);
        // The signal strength is signed: the word 0xFFFFFFCE becomes -50.
        d.rssi_dbm = (int32_t)get32(e + 36);
        d.link_quality = get32(e + 40);
        d.beacon_period = get16(e + 44);
        d.capability = get16(e + 72);
        const ULONG beacon_at = get32(e + 76), beacon_len = get32(e + 80);
        const ULONG probe_at = get32(e + 84), probe_len = get32(e + 88);
        size_t end = kEntrySize;
        // Both element sets are handled by one loop; the tuple holds a pointer to the destination
        // vector, so the assignment reaches the entry itself.
        for (auto [off, len, out] : {std::tuple{beacon_at, beacon_len, &d.beacon_ies},
                                     std::tuple{probe_at, probe_len, &d.probe_response_ies}}) {
            if (!len)
                continue;
            // Offsets count from the entry's own start, not the list's. Data must lie within the
            // remaining bytes and may not overlap the fixed 96 bytes.
            if ((uint64_t)off + len > length - at || off < kEntrySize)
                return false;
            out->assign(e + off, e + off + len);
            // The entry ends where its furthest data ends. With 50 bytes at 96 and 30 at 146, the
            // next entry starts 176 bytes on. Without data it is 96, so the loop always advances.
            end = std::max<size_t>(end, (size_t)off + len);
        }
        entries->push_back(d);
        at += end;
    }
    return true;
}

DiscoverComplete parse_discover_complete(const Bytes& buffer)
{
    DiscoverComplete d;
    if (!header_ok(buffer, 24))
        return d;
    d.status = get32(&buffer[4]);
    d.entries = get32(&buffer[8]);
    d.total = get32(&buffer[12]);
    Bytes list;
    // The status and the counts are already filled in when the list's range proves bad, so a
    // caller must look at well_formed before using the list.
    if (!slice(buffer, get32(&buffer[16]), get32(&buffer[20]), &list))
        return d;
    d.well_formed = parse_device_list(list.data(), list.size(), &d.list);
    return d;
}

ReceivedNegotiation parse_received_negotiation(const Bytes& buffer)
{
    ReceivedNegotiation r;
    if (!header_ok(buffer, 32))
        return r;
    r.peer = mac_at(&buffer[4]);
    r.dialog_token = buffer[10];
    r.context = get64(&buffer[16]);
    r.well_formed = slice(buffer, get32(&buffer[24]), get32(&buffer[28]), &r.ies);
    return r;
}

ReceivedNegotiation parse_received_confirmation(const Bytes& buffer)
{
    ReceivedNegotiation r;
    if (!header_ok(buffer, 20))
        return r;
    r.peer = mac_at(&buffer[4]);
    r.dialog_token = buffer[10];
    // The confirmation carries no context, so its element range sits at 12 and 16, and the context
    // field keeps its initial value.
    r.well_formed = slice(buffer, get32(&buffer[12]), get32(&buffer[16]), &r.ies);
    return r;
}

ReceivedNegotiation parse_received_request(const Bytes& buffer)
{
    ReceivedNegotiation r;
    if (!header_ok(buffer, 40))
        return r;
    r.peer = mac_at(&buffer[4]);
    // In this record the token comes at 16 instead of 10, and the fields after it move back
    // accordingly.
    r.dialog_token = buffer[16];
    r.context = get64(&buffer[24]);
    r.well_formed = slice(buffer, get32(&buffer[32]), get32(&buffer[36]), &r.ies);
    return r;
}

SendComplete parse_send_complete(const Bytes& buffer, bool with_receiver)
{
    SendComplete s;
    const size_t shift = with_receiver ? 8 : 0;   // the receiver address, the token moved to 16
    // The minimum is 24 bytes, or 32 with the receiver address. The address itself takes 6 bytes,
    // but alignment moves the later words by 8, so the token and the words shift by different
    // amounts.
    if (!header_ok(buffer, (uint16_t)(24 + shift)))
        return s;
    s.peer = mac_at(&buffer[4]);
    s.dialog_token = buffer[10 + (with_receiver ? 6 : 0)];
    s.status = get32(&buffer[12 + shift]);
    s.well_formed = slice(buffer, get32(&buffer[16 + shift]), get32(&buffer[20 + shift]), &s.ies);
    return s;
}

AssociationCompletion parse_association_completion(const Bytes& buffer)
{
    AssociationCompletion a;
    if (!header_ok(buffer, 88))
        return a;
    a.revision = buffer[1];
    a.size = get16(&buffer[2]);
    a.peer = mac_at(&buffer[4]);
    a.status = get32(&buffer[12]);
    a.auth = get32(&buffer[52]);
    a.unicast_cipher = get32(&buffer[56]);
    a.multicast_cipher = get32(&buffer[60]);
    a.phy_list_offset = get32(&buffer[64]);
    a.phy_list_size = get32(&buffer[68]);
    // Revision 1 must state exactly 88 bytes; a later one must state 96 and really have them. The
    // three ranges are then copied in order, and the first bad one stops the chain, leaving the
    // later vectors untouched.
    a.well_formed = (a.revision == 1 ? a.size == 88 : a.size == 96 && buffer.size() >= 96) &&
                    slice(buffer, get32(&buffer[20]), get32(&buffer[24]), &a.request_ies) &&
                    slice(buffer, get32(&buffer[28]), get32(&buffer[32]), &a.response_ies) &&
                    slice(buffer, get32(&buffer[36]), get32(&buffer[40]), &a.beacon);
    return a;
}

std::string p2p_device_name(const Bytes& body)
{
    // Address 6, config methods 2, primary type 8, the count of secondary
    // types and the types, then the Device Name attribute.
    if (body.size() < 17)
        return "";
    // The count at byte 16 gives the number of 8-byte secondary types to skip. With none the name
    // attribute starts at 17, its length is at 19 and its text at 21.
    const size_t at = 17 + 8 * (size_t)body[16];
    if (at + 4 > body.size())
        return "";
    // The name attribute's length is big-endian, unlike the P2P attribute lengths, which are read
    // with get16.
    const size_t n = (size_t)(body[at + 2] << 8 | body[at + 3]);
    return at + 4 + n <= body.size() ? std::string(body.begin() + (long)at + 4, body.begin() + (long)(at + 4 + n)) : "";
}

std::vector<std::pair<uint8_t, Bytes>> p2p_attributes(const Bytes& ies)
{
    static const uint8_t kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
    // One attribute may be split over several vendor elements, so the payloads are joined in order
    // before any attribute is read. An element of length 10 adds 6 bytes, the other 4 being the
    // OUI and type.
    Bytes joined;
    for (size_t at = 0; at + 2 <= ies.size() && at + 2 + ies[at + 1] <= ies.size(); at += 2 + ies[at + 1])
        if (ies[at] == 221 && ies[at + 1] >= 4 && std::equal(kP2pOui, kP2pOui + 4, ies.begin() + (long)at + 2))
            joined.insert(joined.end(), ies.begin() + (long)at + 6, ies.begin() + (long)at + 2 + ies[at + 1]);
    std::vector<std::pair<uint8_t, Bytes>> out;
    // Each attribute is an id byte, a two-byte length and the body. A length running past the
    // joined bytes ends the walk; attributes already read are kept.
    for (size_t at = 0; at + 3 <= joined.size();) {
        const size_t len = get16(&joined[at + 1]);
        if (at + 3 + len > joined.size())
            break;
        out.emplace_back(joined[at], Bytes(joined.begin() + (long)at + 3, joined.begin() + (long)(at + 3 + len)));
        at += 3 + len;
    }
    return out;
}

Service::Service(Host& host, Adapter* adapter) : host_(host), adapter_(adapter) {}

NDIS_STATUS Service::create_port(ULONG mask, ULONG* port, Mac* address)
{
    // DOT11_MAC_PARAMETERS in {header, the mask}, DOT11_MAC_INFO out over it
    // {reserved, the port number, the address}.
    Bytes b = record(16, 8);
    put32(b, 4, mask);
    NDIS_OID_REQUEST r = make_oid_request(NdisRequestMethod, 0, kOidCreateMac, b);
    // The same buffer serves both ways: 8 bytes go in and up to 16 come back, overwriting the
    // request.
    r.DATA.METHOD_INFORMATION.InputBufferLength = 8;
    r.DATA.METHOD_INFORMATION.OutputBufferLength = (UINT)b.size();
    const NDIS_STATUS status = host_.oid_request(adapter_, &r);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    // The address ends at 8 + 6 = 14, so a shorter answer would lack part of it.
    if (r.DATA.METHOD_INFORMATION.BytesWritten < 14)
        return NDIS_STATUS_INVALID_DATA;
    const ULONG number = get32(&b[4]);
    if (port)
        *port = number;
    if (address)
        *address = mac_at(&b[8]);
    // DOT11_CURRENT_OPERATION_MODE {reserved, the mode}.
    Bytes mode(8, 0);
    put32(mode, 4, mask);
    // The new port is put into the operating mode matching its mask. If that fails, the port
    // already exists and its number has been given to the caller, who can still delete it.
    return set(number, kOidCurrentOperationMode, mode);
}

NDIS_STATUS Service::create_device_port(const DeviceCapability& capability, DeviceInfo info,
                                        const AdditionalIe* ies, ULONG* port, Mac* address)
{
    ULONG number = 0;
    // The port's own address replaces the one in the caller's info, which is why info is taken by
    // value. The device info set below thus announces the address the adapter assigned.
    NDIS_STATUS status = create_port(kModeDevice, &number, &info.address);
    if (port)
        *port = number;
    if (address)
        *address = info.address;
    // Each step runs only when the one before it succeeded, and the first failure is returned. The
    // port is not deleted on failure.
    if (status == NDIS_STATUS_SUCCESS)
        status = set(number, kOidDeviceCapability, encode(capability));
    if (status == NDIS_STATUS_SUCCESS)
        status = set(number, kOidDeviceInfo, encode(info));
    if (status == NDIS_STATUS_SUCCESS && ies)
        status = set(number, kOidAdditionalIe, encode(*ies));
    return status;
}

bool Service::interface_address(Mac* address) const
{
    // Later attribute records override earlier ones, so the last non-empty interface list counts.
    // Its first six bytes are the address returned.
    Bytes interfaces;
    for (const AttributeRecord& r : adapter_->attributes())
        if (!r.wfd_interfaces.empty())
            interfaces = r.wfd_interfaces;
    if (interfaces.size() < 6)
        return false;
    std::copy(interfaces.begin(), interfaces.begin() + 6, address->begin());
    return true;
}

NDIS_STATUS Service::delete_port(ULONG port)
{
    Bytes b(16, 0);
    put32(b, 4, port);
    // Sent on port 0, with the port to delete named inside the buffer, just as create_port sends
    // its request on port 0.
    return set(0, kOidDeleteMac, b);
}

NDIS_STATUS Service::set(ULONG port, ULONG oid, Bytes bytes, ULONG* read, ULONG* needed)
{
    // An OID without data still goes down with a buffer of four zero bytes. direct_set does no
    // such padding.
    if (bytes.empty())
        bytes.resize(4);
    NDIS_OID_REQUEST r = make_oid_request(NdisRequestSetInformation, port, oid, bytes);
    const NDIS_STATUS status = host_.oid_request(adapter_, &r);
    // The byte counts are handed back whatever the status, so a caller can see the size asked for
    // after a failure.
    if (read)
        *read = r.DATA.SET_INFORMATION.BytesRead;
    if (needed)
        *needed = r.DATA.SET_INFORMATION.BytesNeeded;
    return status;
}

NDIS_STATUS Service::query(ULONG port, ULONG oid, Bytes& bytes, ULONG* written, ULONG* needed)
{
    // The caller's vector is the request's buffer: its size on entry is the room offered, and it
    // is not resized here. The answer's length is in written.
    NDIS_OID_REQUEST r = make_oid_request(NdisRequestQueryInformation, port, oid, bytes);
    const NDIS_STATUS status = host_.oid_request(adapter_, &r);
    if (written)
        *written = r.DATA.QUERY_INFORMATION.BytesWritten;
    if (needed)
        *needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
    return status;
}

NDIS_STATUS Service::direct_set(ULONG port, ULONG oid, Bytes bytes)
{
    NDIS_OID_REQUEST r = make_oid_request(NdisRequestSetInformation, port, oid, bytes);
    return host_.direct_oid_request(adapter_, &r);
}

NDIS_STATUS Service::set_wpa2_psk(ULONG port)
{
    constexpr ULONG kAuthRsnaPsk = 7, kCipherCcmp = 4;
    // EAPOL (0x888E, network order), either kind of frame, exempt while
    // the peer has no pairwise key.
    const Bytes exempt = {0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x88, 0x8E, 2, 0, 3, 0};
    const std::pair<ULONG, Bytes> steps[] = {
        {kOidEnabledAuthenticationAlgorithm, dot11_list(kAuthRsnaPsk)},
        {kOidEnabledUnicastCipherAlgorithm, dot11_list(kCipherCcmp)},
        {kOidEnabledMulticastCipherAlgorithm, dot11_list(kCipherCcmp)},
        {kOidExcludeUnencrypted, {1, 0, 0, 0}},
        {kOidPrivacyExemptionList, exempt},
    };
    // The settings go down in the order listed and stop at the first refusal, so a failure leaves
    // the earlier ones in force.
    for (const auto& [oid, bytes] : steps)
        if (const NDIS_STATUS status = set(port, oid, bytes); status != NDIS_STATUS_SUCCESS)
            return status;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Service::set_open(ULONG port)
{
    constexpr ULONG kAuthOpen = 1, kCipherNone = 0;
    const std::pair<ULONG, Bytes> steps[] = {
        {kOidEnabledAuthenticationAlgorithm, dot11_list(kAuthOpen)},
        {kOidEnabledUnicastCipherAlgorithm, dot11_list(kCipherNone)},
        {kOidEnabledMulticastCipherAlgorithm, dot11_list(kCipherNone)},
    };
    for (const auto& [oid, bytes] : steps)
        if (const NDIS_STATUS status = set(port, oid, bytes); status != NDIS_STATUS_SUCCESS)
            return status;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Service::set_packet_filter(ULONG port)
{
    // The bits add up to 0x0B and fit in the first byte of the 32-bit little-endian filter word.
    constexpr uint8_t kDirectedMulticastBroadcast = 0x1 | 0x2 | 0x8;
    return set(port, kOidCurrentPacketFilter, {kDirectedMulticastBroadcast, 0, 0, 0});
}

NDIS_STATUS Service::install_key(ULONG port, const KeyToInstall& k)
{
    constexpr ULONG kCipherCcmp = 4, kBothDirections = 3;
    // The key material: the receive counter, the key's length, the key.
    Bytes material(12, 0);
    // The key's length sits at 8, directly before the key, so a 16-byte key makes 28 bytes of
    // material.
    put32(material, 8, (ULONG)k.key.size());
    material.insert(material.end(), k.key.begin(), k.key.end());
    if (k.pairwise) {
        // DOT11_BYTE_ARRAY-like list of one DOT11_CIPHER_KEY_MAPPING_KEY_VALUE.
        Bytes e(20, 0);
        put_mac(e, 0, k.peer);
        put32(e, 8, kCipherCcmp);
        put32(e, 12, kBothDirections);
        // This length covers the whole material with its 12-byte prefix, not just the key. For a
        // 16-byte key it is 28, and the entry comes to 48 bytes.
        put16(e, 18, (uint16_t)material.size());
        e.insert(e.end(), material.begin(), material.end());
        Bytes b = record(12, 16);
        // The bytes present and the total are the same, since the list holds this one entry in
        // full.
        put32(b, 4, (ULONG)e.size());
        put32(b, 8, (ULONG)e.size());
        b.insert(b.end(), e.begin(), e.end());
        return set(port, kOidCipherKeyMappingKey, b);
    }
    // The fixed part ends at 22, where the material starts, while the header states 24, the
    // structure's size with padding.
    Bytes b = record(22, 24);
    put32(b, 4, k.key_id);
    put32(b, 8, kCipherCcmp);
    put16(b, 20, (uint16_t)material.size());
    b.insert(b.end(), material.begin(), material.end());
    return set(port, kOidCipherDefaultKey, b);
}

NDIS_STATUS Service::device_list(ULONG port, std::vector<DeviceEntry>* entries)
{
    Bytes b(16, 0);
    ULONG written = 0, needed = 0;
    NDIS_STATUS status = query(port, kOidEnumDeviceList, b, &written, &needed);
    // 0x80000005 is the buffer overflow status. The first query offers 16 bytes, and the driver's
    // stated need sizes the second. There is one retry only, so a list that grows in between
    // returns its status to the caller.
    if (status == (NDIS_STATUS)0x80000005 && needed > b.size()) {
        b.assign(needed, 0);
        status = query(port, kOidEnumDeviceList, b, &written, &needed);
    }
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    // DOT11_BYTE_ARRAY {header, bytes, total bytes, the bytes}.
    if (written < 12 || !header_ok(b, 16))
        return NDIS_STATUS_INVALID_DATA;
    const ULONG n = get32(&b[4]);
    // The 12 bytes before the list count towards written. The sum is made in 64 bits so a huge
    // count cannot wrap and pass.
    if ((uint64_t)n + 12 > written || !parse_device_list(&b[12], n, entries))
        return NDIS_STATUS_INVALID_DATA;
    return status;
}

std::vector<StatusRecord> Service::since(size_t from, ULONG port, NDIS_STATUS code) const
{
    std::vector<StatusRecord> out;
    const std::vector<StatusRecord>& all = adapter_->indications();
    // Starts at the caller's index, so indications noted before an action can be left out. A code
    // of 0 takes every code on the port.
    for (size_t i = from; i < all.size(); i++)
        if (all[i].port == port && (code == 0 || all[i].code == code))
            out.push_back(all[i]);
    return out;
}

bool Service::wait_for(size_t from, ULONG port, NDIS_STATUS code, int64_t max_ms, StatusRecord* got) const
{
    // The condition searches again from the same index each time it is evaluated, so an indication
    // that arrived before the wait began also counts. The caller gets the earliest match, and got
    // is left alone when there is none.
    return run_until(max_ms, [&] {
        const std::vector<StatusRecord> seen = since(from, port, code);
        if (!seen.empty() && got)
            *got = seen.front();
        return !seen.empty();
    });
}

}  // namespace wfd
}  // namespace host
