// An upward include the check must refuse.
#include "umac/ieee80211_radio.h"
