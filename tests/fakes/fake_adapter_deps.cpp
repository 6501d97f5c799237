/*
 * Holds one log of names for the whole test program, counted by exact match; a reset assigns over
 * the same object, so references to it stay valid.
 */
#include "tests/fakes/fake_adapter_deps.h"

#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/resmgr/ieee80211_resmgr.h"

namespace kel_fake {

AdapterDeps& adapter_deps()
{
    static AdapterDeps d;
    return d;
}

void reset_adapter_deps() { adapter_deps() = AdapterDeps(); }

int AdapterDeps::count(const std::string& name) const
{
    int n = 0;
    for (const std::string& s : log)
        n += s == name;
    return n;
}

}  // namespace kel_fake
