// The OS abstraction layer's interface in one include.
#pragma once

#include "kdl/os/win_nwf/adapter_list.h"
#include "kdl/os/win_nwf/kdl_assert.h"
#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/kdl_print.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/mp_workitem.h"
#include "kdl/os/win_nwf/os_mesgq.h"
#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "kdl/os/win_nwf/wbuf.h"
