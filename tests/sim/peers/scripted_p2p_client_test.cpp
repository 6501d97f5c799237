// The scripted P2P client's reading of a Notice of Absence: the attribute
// in the P2P elements of a frame, and when the owner is away by it.
#include <gtest/gtest.h>

#include "sim/peers/scripted_p2p_client.h"

namespace {

using sim_peers::NoaDescriptor;
using sim_peers::NoaHeard;

// A beacon-like frame (header and fixed fields) with elements.
sim_peers::Frame frame_with(const std::vector<uint8_t>& elements)
{
    // 36 bytes are the 24-byte management header and the 12 fixed bytes of a beacon (timestamp,
    // interval, capability), so the elements start at the offset the tests pass to parse_noa.
    sim_peers::Frame f(36, 0);
    f[0] = 0x80;
    f.insert(f.end(), elements.begin(), elements.end());
    return f;
}

std::vector<uint8_t> le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// A P2P element holding a NoA attribute of the descriptors.
std::vector<uint8_t> p2p_noa_element(uint8_t index, uint8_t ct_oppps, const std::vector<NoaDescriptor>& d)
{
    // Each descriptor takes 13 bytes, a count and three 32-bit fields, after the index and
    // CTWindow bytes: two give a length of 28. The high length byte stays 0 and the element's
    // length is one byte, so at most 18 descriptors fit.
    std::vector<uint8_t> attr = {12, (uint8_t)(2 + 13 * d.size()), 0, index, ct_oppps};
    for (const NoaDescriptor& x : d) {
        attr.push_back(x.count);
        for (uint32_t v : {x.duration, x.interval, x.start}) {
            const std::vector<uint8_t> b = le32(v);
            attr.insert(attr.end(), b.begin(), b.end());
        }
    }
    // The attribute with ID 2 comes before the NoA attribute (ID 12), so a reader has to step over
    // it by its length.
    std::vector<uint8_t> e = {221, (uint8_t)(4 + 3 + attr.size()), 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x00};
    // The final length: 4 bytes of OUI and type, 5 of the first attribute, then the NoA attribute.
    // Two descriptors give 4 + 5 + 31 = 40.
    e[1] = (uint8_t)(4 + 5 + attr.size());
    e.insert(e.end(), attr.begin(), attr.end());
    return e;
}

TEST(P2pClientNoa, TheAttributeIsFoundAmongTheElementsAndReadWhole)
{
    const NoaDescriptor cont{255, 20000, 102400, 1000000};
    const NoaDescriptor once{1, 5000, 0, 2000000};
    // An SSID element first, so the P2P element isn't at the starting offset.
    std::vector<uint8_t> elements = {0, 9, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'k', 'w'};
    const std::vector<uint8_t> p2p = p2p_noa_element(7, 0x8A, {cont, once});
    elements.insert(elements.end(), p2p.begin(), p2p.end());
    NoaHeard n;
    ASSERT_TRUE(sim_peers::parse_noa(frame_with(elements), 36, &n));
    EXPECT_TRUE(n.present);
    EXPECT_EQ(7, n.index);
    EXPECT_EQ(0x8A, n.ct_oppps);
    ASSERT_EQ(2u, n.desc.size());
    EXPECT_EQ(255, n.desc[0].count);
    EXPECT_EQ(20000u, n.desc[0].duration);
    EXPECT_EQ(102400u, n.desc[0].interval);
    EXPECT_EQ(1000000u, n.desc[0].start);
    EXPECT_EQ(2000000u, n.desc[1].start);

    // An element running past the frame, or none at all: nothing read.
    sim_peers::Frame cut = frame_with(elements);
    // The P2P element still claims 40 bytes, but only 37 are left.
    cut.resize(cut.size() - 3);
    EXPECT_FALSE(sim_peers::parse_noa(cut, 36, &n));
    EXPECT_FALSE(sim_peers::parse_noa(frame_with({0, 0}), 36, &n));
}

struct AbsentCase {
    const char* desc;
    NoaDescriptor d;
    uint32_t t;
    bool absent;
    // Unused in rows that aren't absent; there the test expects the queried time back.
    uint32_t end;   // when absent
};

constexpr uint32_t S = 1000000;
// 4096 microseconds before the 32-bit wrap: 10000 later the clock reads 5904, and the absence ends
// at 15904.
constexpr uint32_t kNearWrap = 0xFFFFF000u;

// An absence includes its start and excludes its end. In the fifth-period row, 512010 past the
// start is 10 into a period, so the end is 512000 + 20000 past it.
const AbsentCase kAbsentCases[] = {
    {"continuous: before its start", {255, 20000, 102400, S}, S - 1, false, 0},
    {"continuous: at its start", {255, 20000, 102400, S}, S, true, S + 20000},
    {"continuous: its last microsecond", {255, 20000, 102400, S}, S + 19999, true, S + 20000},
    {"continuous: present after it", {255, 20000, 102400, S}, S + 20000, false, 0},
    {"continuous: the fifth period", {255, 20000, 102400, S}, S + 5 * 102400 + 10, true, S + 5 * 102400 + 20000},
    {"one-shot: inside", {1, 5000, 0, S}, S + 4999, true, S + 5000},
    {"one-shot: one interval later, nothing", {1, 5000, 0, S}, S + 102400, false, 0},
    {"two periods: the second", {2, 5000, 102400, S}, S + 102400 + 1, true, S + 102400 + 5000},
    {"two periods: no third", {2, 5000, 102400, S}, S + 2 * 102400 + 1, false, 0},
    {"duration 0: never away", {255, 0, 102400, S}, S, false, 0},
    {"interval 0 with a count above 1: finished", {3, 5000, 0, S}, S + 1, false, 0},
    {"across the TSF's wrap", {255, 20000, 102400, kNearWrap}, kNearWrap + 10000, true, kNearWrap + 20000},
};

class P2pClientAbsent : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(P2pClientAbsent, ByTheDescriptor)
{
    const AbsentCase& c = GetParam();
    NoaHeard n;
    n.present = true;
    // The descriptor is set directly, so these cases don't depend on parse_noa.
    n.desc = {c.d};
    EXPECT_EQ(c.absent, sim_peers::noa_absent(n, c.t)) << c.desc;
    EXPECT_EQ(c.absent ? c.end : c.t, sim_peers::noa_absence_end(n, c.t)) << c.desc;
}

// Instances are named by table index, so the streamed desc identifies a failing row.
INSTANTIATE_TEST_SUITE_P(Table, P2pClientAbsent, ::testing::ValuesIn(kAbsentCases));

}  // namespace
