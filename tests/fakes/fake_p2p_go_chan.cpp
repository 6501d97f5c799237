/*
 * Diverts the channel-change query at link time and either records it and gives the scripted
 * answer, or passes it on unrecorded.
 */
#include "tests/fakes/fake_p2p_go_chan.h"

namespace kel_fake {

FakeGoChan& go_chan_fake()
{
    static FakeGoChan f;
    return f;
}

}  // namespace kel_fake

extern "C" int __real__Z43wlan_p2p_prot_go_support_bss_channel_changeP13ieee80211_vapPK14ieee80211_chan(
    wlan_if_t, const ieee80211_chan*);

// The linker's --wrap option pairs these names with the mangled symbol, so a changed signature
// needs new names here and in the link options.
extern "C" int __wrap__Z43wlan_p2p_prot_go_support_bss_channel_changeP13ieee80211_vapPK14ieee80211_chan(
    wlan_if_t vap, const ieee80211_chan* chan)
{
    kel_fake::FakeGoChan& f = kel_fake::go_chan_fake();
    if (!f.scripted)
        return __real__Z43wlan_p2p_prot_go_support_bss_channel_changeP13ieee80211_vapPK14ieee80211_chan(vap, chan);
    f.asked.emplace_back(vap, chan);
    return f.answer;
}
