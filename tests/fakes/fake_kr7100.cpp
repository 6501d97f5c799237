/*
 * Records the noise immunity calls by name in one process-wide list, which tests search to check
 * that a call happened and in what order.
 */
#include "tests/fakes/fake_kr7100.h"

#include <algorithm>

#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_ani.h"
#include "hal/kr7100/kr7100_radio.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/kdl.h"

namespace kel_fake {

namespace {

Kr7100Fakes& state()
{
    static Kr7100Fakes s;
    return s;
}

}  // namespace

Kr7100Fakes& kr7100_fakes() { return state(); }
void reset_kr7100_fakes() { state() = Kr7100Fakes{}; }

// Gives the position of the first call with that name, or -1. After "ani_levels" and "ani_attach",
// "ani_attach" gives 1; repeated calls do not move it.
int kr7100_call_index(const std::string& name)
{
    const auto& c = state().calls;
    auto it = std::find(c.begin(), c.end(), name);
    return it == c.end() ? -1 : (int)(it - c.begin());
}

}  // namespace kel_fake

using kel_fake::kr7100_fakes;

void kr7100AniInitLevelTables(kel_hal*) { kr7100_fakes().calls.push_back("ani_levels"); }
void kr7100AniAttach(kel_hal*) { kr7100_fakes().calls.push_back("ani_attach"); }
void kr7100AniDetach(kel_hal*) { kr7100_fakes().calls.push_back("ani_detach"); }
