/*
 * sleep() arms a watch, signal() only counts and sets a flag, and work(), on the worker's thread,
 * disarms the watch and requests D0.
 */
#include "platform/host/host_pme.h"

#include "platform/host/host_data_path.h"
#include "platform/sim_control.h"

namespace host {

namespace {
constexpr ULONG kD0 = 1;
}

PmeWake::PmeWake(Adapter* adapter)
    : adapter_(adapter),
      worker_("PME watch", [this] { work(); }, [this] { return watching_ ? kPollUs : (int64_t)-1; })
{
}

NDIS_STATUS PmeWake::sleep(ULONG device_state)
{
    const NDIS_STATUS s = DataPath::of(adapter_).set_power(device_state);
    pending_ = false;
    watching_ = true;
    worker_.wake();
    return s;
}

void PmeWake::signal()
{
    signals_++;
    pending_ = true;
}

void PmeWake::work()
{
    // Outside a watch the exchange is not reached, so the signal stays pending until sleep()
    // clears it.
    if (!watching_ || !pending_.exchange(false))
        return;
    watching_ = false;
    DataPath& path = DataPath::of(adapter_);
    // Something else already restored D0: the watch ends with no wake recorded.
    if (path.device_state() == kD0)
        return;
    const NDIS_STATUS s = path.set_power(kD0);
    wakes_.push_back(Wake{s, plat::now_us()});
}

}  // namespace host
