// The antenna pattern table of this build: a placeholder of the table's
// shape (four patterns of one receive chain, the first two also transmit
// patterns), the codes chosen only to keep its rules: at least one pattern
// with a configuration code other than 0 and 3.
#include "lmac/kel_smartant.h"

namespace {

const kel_smartant_pattern kPatterns[] = {
    {"chain0", "ant0", 1, 1, 1},
    {"chain0", "ant1", 2, 2, 2},
    {"chain0", "ant2", 1, 3, 0},
    {"chain0", "ant3", 2, 4, 0},
};

}  // namespace

const kel_smartant_table kel_smartant_default_patterns = {4, 2, kPatterns};
