/*
 * Holds one shared list of recorded handler calls, which tests count or search by handler name.
 */
#include "tests/fakes/fake_mgmt_handlers.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace kel_fake {

MgmtHandlers& mgmt_handlers()
{
    static MgmtHandlers h;
    return h;
}

void reset_mgmt_handlers() { mgmt_handlers() = MgmtHandlers(); }

int MgmtHandlers::count(const std::string& name) const
{
    int n = 0;
    for (const MgmtHandlerCall& c : calls)
        n += c.name == name;
    return n;
}

// The result points into the call list, so a later recorded call or a reset can leave it dangling.
const MgmtHandlerCall* MgmtHandlers::last(const std::string& name) const
{
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->name == name)
            return &*it;
    }
    return nullptr;
}

}  // namespace kel_fake
