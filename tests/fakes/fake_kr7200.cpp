/*
 * Stands in for open-loop power control and the 7240-type image layout. Actions append their name
 * to a process-wide call list, while parameter and antenna queries leave no trace there. The fill
 * result, check status and parameters come from settings that a test changes before the code under
 * test runs.
 */
#include "tests/fakes/fake_kr7200.h"

#include <algorithm>

#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_eeprom_def.h"
#include "hal/kr7200/kr7200_olpc.h"
#include "hal/kr7200/kr7200_reset.h"
#include "hal/kr7200/kr7200_state.h"
#include "hal/kr7200/kr7240_eeprom.h"

namespace kel_fake {

namespace {

Kr7200Fakes& state()
{
    static Kr7200Fakes s;
    return s;
}

uint32_t layout_param(uint32_t id)
{
    // The lookup uses find so that asking for an absent id answers 0 without adding it to the map.
    auto it = state().layout_params.find(id);
    return it == state().layout_params.end() ? 0 : it->second;
}

}  // namespace

Kr7200Fakes& kr7200_fakes() { return state(); }
void reset_kr7200_fakes() { state() = Kr7200Fakes{}; }

// Only the first call of that name counts, so comparing two indexes shows which was made first,
// not how often either ran.
int kr7200_call_index(const std::string& name)
{
    const auto& c = state().calls;
    auto it = std::find(c.begin(), c.end(), name);
    return it == c.end() ? -1 : (int)(it - c.begin());
}

}  // namespace kel_fake

using kel_fake::kr7200_fakes;

void kr7200OpenLoopPowerControlInit(kel_hal*) { kr7200_fakes().calls.push_back("olpc init"); }
void kr7200OpenLoopPowerControlTempCompensation(kel_hal*) { kr7200_fakes().calls.push_back("olpc temp"); }

/* ---- the 7240-type layout, not built yet ---- */

bool kr7240FillEeprom(kel_hal*)
{
    kr7200_fakes().calls.push_back("fill 7240");
    return kr7200_fakes().layout_fill_ok;
}
uint32_t kr7240CheckEeprom(kel_hal*)
{
    kr7200_fakes().calls.push_back("check 7240");
    return kr7200_fakes().layout_check_status;
}
uint32_t kr7240EepromGetParam(kel_hal*, uint32_t param) { return kel_fake::layout_param(param); }
uint32_t kr7240EepromGetAntCfg(kel_hal*, const kel_hal_chan_entry*, uint8_t, uint32_t*)
{
    // The output argument is left untouched, so a caller must look at the status before reading
    // it.
    return KH_STATUS_NOT_HANDLED;
}
bool kr7240EepromSetBoardValues(kel_hal*, const kel_hal_chan_entry*)
{
    kr7200_fakes().calls.push_back("board 7240");
    return true;
}
uint32_t kr7200EepromKr7240SetTransmitPower(kel_hal*, const uint8_t*, kel_hal_chan_entry*, uint16_t, uint16_t,
                                            uint16_t, uint16_t)
{
    // The channel and limits are ignored; only the fact of the call is kept.
    kr7200_fakes().calls.push_back("txpower 7240");
    return KH_OK;
}

