// The recording assertion sink of the device layer's tests: each format
// handed to it goes into the service log (kel_fake::services().asserts).
// Apart from the device layer's stand-ins, so that the runner, which links
// those, keeps the OS layer's own sink.
#include "tests/fakes/fake_lmac_services.h"

void kel_assert_noop(const char* text, ...) { kel_fake::services().asserts.push_back(text ? text : ""); }
