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

void rf_detach(kel_hal* kh)
{
    state().calls.push_back("rf_detach");
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    if (k->kh_rfBanks)
        OS_FREE(kh->kh_os_context, k->kh_rfBanks);
    k->kh_rfBanks = nullptr;
}

bool rf_power_limits(kel_hal*, kel_channel*, uint32_t) { return true; }

bool rf_attach(kel_hal* kh, const char* name, int16_t (*nf_adjust)(kel_hal*, const kel_hal_chan_entry*),
               uint32_t* status)
{
    state().calls.push_back(std::string("rf_attach ") + name);
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    k->kh_rfBanks = static_cast<uint32_t*>(OS_MALLOC(kh->kh_os_context, 64 * sizeof(uint32_t), kdl_os_mem_zero_cb));
    k->kh_rfBackend.detach = rf_detach;
    if (state().rf_attach_status) {
        *status = state().rf_attach_status;
        return false;
    }
    k->kh_rfBackend.get_chip_power_limits = rf_power_limits;
    k->kh_rfBackend.get_nf_adjust = nf_adjust;
    return true;
}

}  // namespace

Kr7100Fakes& kr7100_fakes() { return state(); }
void reset_kr7100_fakes() { state() = Kr7100Fakes{}; }

int kr7100_call_index(const std::string& name)
{
    const auto& c = state().calls;
    auto it = std::find(c.begin(), c.end(), name);
    return it == c.end() ? -1 : (int)(it - c.begin());
}

int16_t fake_kr7110_nf_adjust(kel_hal*, const kel_hal_chan_entry*) { return 5; }

}  // namespace kel_fake

using kel_fake::kr7100_fakes;

bool kr7110RfAttach(kel_hal* kh, uint32_t* status)
{
    return kel_fake::rf_attach(kh, "kr7110", kel_fake::fake_kr7110_nf_adjust, status);
}
bool kr7120RfAttach(kel_hal* kh, uint32_t* status) { return kel_fake::rf_attach(kh, "kr7120", kr7100GetNfAdjust, status); }
bool kr7130RfAttach(kel_hal* kh, uint32_t* status) { return kel_fake::rf_attach(kh, "kr7130", kr7100GetNfAdjust, status); }
bool kr7140RfAttach(kel_hal* kh, uint32_t* status) { return kel_fake::rf_attach(kh, "kr7140", kr7100GetNfAdjust, status); }
bool kr7150RfAttach(kel_hal* kh, uint32_t* status) { return kel_fake::rf_attach(kh, "kr7150", kr7100GetNfAdjust, status); }

void kr7100AniInitLevelTables(kel_hal*) { kr7100_fakes().calls.push_back("ani_levels"); }
void kr7100AniAttach(kel_hal*) { kr7100_fakes().calls.push_back("ani_attach"); }
void kr7100AniDetach(kel_hal*) { kr7100_fakes().calls.push_back("ani_detach"); }
