// The process's random source for tests whose output is compared from run
// to run (the captures whose tshark answers are kept): a keystream keyed by a
// seed and a stream name instead of the system's generator. It feeds both
// BCryptGenRandom and OpenSSL's RAND_bytes, which the simulated peers draw
// from. The system's generator is the default; only tests ask for this.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// From now on every draw comes from AES-256-CTR keyed by SHA-256 of the seed
// and the stream name, restarted: the same seed and name give the same bytes.
void use_test_random(uint64_t seed, const std::string& stream);
// Back to the system's generator.
void use_system_random();

}  // namespace plat
