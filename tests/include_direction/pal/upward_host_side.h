// A PAL core header that reaches into its host side (the AMP port's
// folder): the check must refuse it.
#pragma once

#include "ndis/btamp/pal_object.h"
