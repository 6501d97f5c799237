// The host side includes the PAL core it runs: the check lets it be.
#pragma once

#include "pal/pal_types.h"
