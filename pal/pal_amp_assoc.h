// AMP_ASSOC of the links and the channel choice.
#pragma once

#include "pal/pal_types.h"

// Builds the link's AMP_ASSOC from the local data with the default preferred
// channel list. PAL worker.
void pal_build_amp_assoc_default(PAL_CONTEXT* context, PAL_PHYS_LINK* link);
