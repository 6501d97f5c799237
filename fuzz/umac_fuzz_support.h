// The protocol layer as the umac fuzz targets drive it: a radio as the
// adapter fills it, attached, with one access-point vap, its BSS node and
// one peer, built once per process.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "tests/fakes/fake_radio.h"
#include "umac/node/ieee80211_node.h"
#include "umac/vap/ieee80211_vap.h"

namespace kel_fuzz {

struct Protocol {
    kel_fake::FakeRadio* radio;
    ieee80211_vap* vap;
    ieee80211_node* peer;
};

Protocol& protocol();

// Forgets what the fake radio recorded for the previous input.
void begin_input(Protocol& p);

// The process's management-buffer pool for the frames the driver answers
// with, set up on first use.
void ensure_wbuf_pool();

// A management frame of the subtype (frame-control byte 0) to a1 from a2 in
// BSS a3, whose body is the rest of the input (at most 2048 bytes), in a
// buffer of its own exact size so a read past it is a sanitizer report.
struct RxFrame {
    std::vector<uint8_t> bytes;
    wbuf buf{};
};
void frame_from_rest(Input& in, uint8_t fc0, uint8_t fc1, const uint8_t* a1, const uint8_t* a2,
                     const uint8_t* a3, RxFrame* out);

}  // namespace kel_fuzz
