/*
 * Answers the three antenna isolation calls from settings in one process-wide AicFake and appends
 * each call's name to its list, so a test can steer the states and check the order.
 */
#include "tests/fakes/fake_kr7300_aic.h"

namespace kel_fake {

AicFake& aic()
{
    static AicFake fake;
    return fake;
}

void reset_aic() { aic() = AicFake(); }

}  // namespace kel_fake

uint8_t kr7300_aic_calibration(kel_hal*)
{
    kel_fake::aic().calls.push_back("calibration");
    return kel_fake::aic().step_state;
}

uint8_t kr7300_aic_calibration_single(kel_hal*)
{
    kel_fake::aic().calls.push_back("calibration_single");
    return kel_fake::aic().single_state;
}

uint32_t kr7300_aic_start_normal(kel_hal*)
{
    kel_fake::aic().calls.push_back("start_normal");
    return kel_fake::aic().start_normal_result;
}
