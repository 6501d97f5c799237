// The constant template of the 290 operations that attach copies into each
// device object, and the table's own trivial operations. A slot stays null
// until the code that implements it exists; callers test the slot.
#include "lmac/kel_dev_core.h"

namespace {

void kel_nop(kel_dev*) {}

// Reserved entries: answer 0.
uint32_t kel_reserved_read(kel_dev*) { return 0; }

}  // namespace

uintptr_t kel_return_arg(kel_dev*, uintptr_t value, void*) { return value; }

const kel_dev_ops kel_dev_ops_template = {
    .get_device_info = kel_get_device_info,
    .get_caps = kel_get_caps,
    .open = kel_open,
    .stop = kel_stop,

    .identity = kel_return_arg,

    .get_sw_phystate = kel_get_sw_phystate,
    .get_hw_phystate = kel_get_hw_phystate,
    .set_sw_phystate = kel_set_sw_phystate,
    .radio_enable = kel_radio_enable,
    .radio_disable = kel_radio_disable,
    .pwrsave_awake = kel_pwrsave_awake_op,
    .pwrsave_netsleep = kel_pwrsave_netsleep_op,
    .pwrsave_fullsleep = kel_pwrsave_fullsleep_op,
    .pwrsave_get_state = kel_pwrsave_get_state_op,
    .pwrsave_set_state = kel_pwrsave_set_state_op,

    .notify_device_removal = kel_notify_device_removal,
    .detect_card_present = kel_detect_card_present_op,

    .update_sm_pwrsave = kel_update_sm_pwrsave,

    .nop = kel_nop,

    .reserved_230 = kel_reserved_read,
    .reserved_232 = kel_reserved_read,
    .reserved_234 = kel_reserved_read,
};
