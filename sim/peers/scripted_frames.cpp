/*
 * Appends fields to a growing byte vector and reads them back by offset, as the common ground of
 * the scripted peers. A frame starts with mgmt_header, then takes fixed fields, then elements;
 * readers count on that order and on the 24-byte header. The functions keep no state: sequence
 * counters and result lists belong to the caller.
 */
#include "sim/peers/scripted_frames.h"

namespace sim_peers {

Frame mgmt_header(uint8_t subtype, const Mac& a1, const Mac& a2, const Mac& a3, uint16_t seq)
{
    Frame f = {(uint8_t)(subtype << 4), 0, 0, 0};
    f.insert(f.end(), a1.begin(), a1.end());
    f.insert(f.end(), a2.begin(), a2.end());
    f.insert(f.end(), a3.begin(), a3.end());
    // Only the low 12 bits of seq are kept, so callers can let a 16-bit counter run on. The low
    // four bits, the fragment number, stay 0: 0x801 becomes 0x8010, sent as 10 80.
    put_le16(f, (uint16_t)((seq & 0x0FFF) << 4));
    return f;
}

void put_le16(Frame& f, uint16_t v)
{
    f.push_back((uint8_t)v);
    f.push_back((uint8_t)(v >> 8));
}

void put_bss_fixed_fields(Frame& f, uint64_t tsf_us, uint16_t interval_tu, uint16_t capability)
{
    // Timestamp, interval and capability take 8 + 2 + 2 = 12 bytes, which is why readers look for
    // elements at kMgmtHdrLen + 12 and for the capability at kMgmtHdrLen + 10.
    for (int i = 0; i < 8; i++)
        f.push_back((uint8_t)(tsf_us >> (8 * i)));
    put_le16(f, interval_tu);
    put_le16(f, capability);
}

uint16_t le16(const Frame& f, size_t off)
{
    return off + 2 <= f.size() ? (uint16_t)(f[off] | (f[off + 1] << 8)) : 0;
}

void put_element(Frame& f, uint8_t id, const std::vector<uint8_t>& body)
{
    f.push_back(id);
    // The length field is one byte, so a body has to fit in 255 bytes.
    f.push_back((uint8_t)body.size());
    f.insert(f.end(), body.begin(), body.end());
}

void put_ssid_and_rates(Frame& f, const std::string& ssid)
{
    put_element(f, 0, std::vector<uint8_t>(ssid.begin(), ssid.end()));
    put_rates(f);
}

void put_rates(Frame& f)
{
    put_element(f, 1, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
    put_element(f, 50, {0x30, 0x48, 0x60, 0x6C});
}

Frame auth_frame(const Mac& to, const Mac& from, const Mac& bssid, uint16_t alg, uint16_t auth_seq,
                 uint16_t status, uint16_t seq)
{
    Frame f = mgmt_header(kAuth, to, from, bssid, seq);
    put_le16(f, alg);
    put_le16(f, auth_seq);
    put_le16(f, status);
    return f;
}

std::vector<Frame> open_auth_answer(const Frame& f, const Mac& me, const Mac& bssid, uint16_t* seq,
                                    std::vector<Mac>* authenticated, std::vector<uint16_t>* answers)
{
    // Algorithm, sequence and status lie at offsets 24, 26 and 28. Without the size test a cut-off
    // second frame would read as status 0, a success, because le16 gives 0 outside the frame.
    if (mgmt_subtype(f) != kAuth || frame_addr(f, 1) != me || f.size() < kMgmtHdrLen + 6)
        return {};
    const Mac from = frame_addr(f, 2);
    const uint16_t alg = le16(f, 24);
    // The counter moves only when an answer is built. Algorithm 0 gets status 0 and its sender is
    // listed, once for each such request; algorithm 1, for example, gets 13 and is not listed.
    if (le16(f, 26) == 1) {
        const uint16_t status = alg == 0 ? 0 : 13;
        if (status == 0)
            authenticated->push_back(from);
        return {auth_frame(from, me, bssid, alg, 2, status, (*seq)++)};
    }
    if (le16(f, 26) == 2)
        answers->push_back(le16(f, 28));
    return {};
}

bool find_element(const Frame& f, size_t off, uint8_t id, std::vector<uint8_t>* body)
{
    // Both the two header bytes and the whole body must fit before an element is looked at, so a
    // cut-off match counts as absent. An element with 5 body bytes moves the walk on by 7. A null
    // body only asks for presence, and a zero-length match is still found.
    while (off + 2 <= f.size() && off + 2 + f[off + 1] <= f.size()) {
        if (f[off] == id) {
            if (body)
                body->assign(f.begin() + (long)off + 2, f.begin() + (long)off + 2 + f[off + 1]);
            return true;
        }
        off += 2u + f[off + 1];
    }
    return false;
}

void put_p2p_attribute(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body)
{
    out.push_back(id);
    out.push_back((uint8_t)body.size());
    out.push_back((uint8_t)(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace sim_peers
