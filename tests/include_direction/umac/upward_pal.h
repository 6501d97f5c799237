// A protocol-layer header that reaches up into the PAL core beside the
// miniport: the check must refuse it.
#pragma once

#include "pal/pal_types.h"
