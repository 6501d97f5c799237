// The precompiled header's own target (see test_pch.h).
#include "cmake/test_pch.h"
