// The rate-set and HT element entry points of the protocol layer's rate
// code, with elements as their callers hand them over: whole (identifier,
// length, body), the body as long as the length says. The input picks the
// node's channel, the vap's fixed rate, the negotiation flags, and a stream
// of elements: Supported Rates, Extended Supported Rates, HT Capabilities
// and HT Information. Any sanitizer or verifier report is a finding; so is a
// negotiated set larger than a rate set holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_fuzz_support.h"
#include "tests/fakes/fake_radio.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr uint8_t kElemHtCap = 45;
constexpr uint8_t kElemHtInfo = 61;

void check_set(const ieee80211_rate_set& rs, const char* what)
{
    if (rs.rs_nrates > IEEE80211_RATE_MAXSIZE) {
        std::fprintf(stderr, "%s: %u rates in a set of %u\n", what, rs.rs_nrates, IEEE80211_RATE_MAXSIZE);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    ieee80211_radio* ic = &p.radio->radio;
    ieee80211_node* ni = p.peer;
    kel_fuzz::Input in{data, size};
    p.radio->calls.clear();
    p.radio->debug_lines.clear();

    const uint8_t chan = in.u8();
    ni->ni_chan = chan == 0xFF ? IEEE80211_CHAN_ANYC : chan == 0xFE ? nullptr : &ic->ic_channels[chan % ic->ic_nchans];
    const uint32_t flags = in.u8() & 0xF;
    p.vap->iv_fixed_rate_mode = in.u8() & 3;
    p.vap->iv_fixed_rate = in.u8();
    ic->ic_config.rp_ht_membership = in.u8() & 1;

    // The elements, each whole: a length past the input ends the stream.
    std::vector<std::vector<uint8_t>> elems[256];
    while (!in.empty()) {
        const uint8_t id = in.u8();
        const uint8_t len = in.u8();
        if (in.size - in.pos < len)
            break;
        std::vector<uint8_t> e = {id, len};
        e.resize(2u + len);
        in.take(e.data() + 2, len);
        elems[id].push_back(std::move(e));
    }
    const uint8_t* rates = elems[IEEE80211_ELEMID_RATES].empty() ? nullptr : elems[IEEE80211_ELEMID_RATES][0].data();
    const uint8_t* xrates =
        elems[IEEE80211_ELEMID_XRATES].empty() ? nullptr : elems[IEEE80211_ELEMID_XRATES][0].data();
    ieee80211_node_setup_rates(ni, rates, xrates, flags);
    check_set(ni->ni_rates, "legacy rates");

    for (const std::vector<uint8_t>& e : elems[kElemHtCap]) {
        ieee80211_node_setup_ht_rates(ni, e.data() + 2, e[1], flags);
        check_set(ni->ni_htrates, "HT rates");
    }
    for (const std::vector<uint8_t>& e : elems[kElemHtInfo])
        ieee80211_node_mark_ht_basic_rates(ni, e.data() + 2, e[1]);

    // A peer's set from the element, as the scan code builds it.
    if (rates) {
        ieee80211_rate_set peer{};
        peer.rs_nrates = rates[1] < IEEE80211_RATE_MAXSIZE ? rates[1] : IEEE80211_RATE_MAXSIZE;
        std::memcpy(peer.rs_rates, rates + 2, peer.rs_nrates);
        ieee80211_rateset_acceptable(p.vap, ni->ni_chan, &peer);
        ieee80211_rateset_sort(&peer);
        ieee80211_rate_set out{};
        ieee80211_rateset_intersect(&ni->ni_rates, &peer, &out);
        check_set(out, "intersection");
    }
    return 0;
}
