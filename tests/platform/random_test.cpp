// The random source's keyed stream: the same bytes for the same seed and
// name through BCryptGenRandom and RAND_bytes alike, other bytes for any
// other key, the system's generator again once released.
#include <openssl/rand.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel_api.h"
#include "platform/random.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes system_draw(size_t n)
{
    Bytes b(n);
    EXPECT_EQ(STATUS_SUCCESS, BCryptGenRandom(nullptr, b.data(), (ULONG)n, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
    return b;
}

Bytes openssl_draw(size_t n)
{
    Bytes b(n);
    EXPECT_EQ(1, RAND_bytes(b.data(), (int)n));
    return b;
}

// Puts the system's generator back when a test's scope ends, however it ends, so a keyed stream
// never carries over into the next test.
struct SystemRandomAfter {
    ~SystemRandomAfter() { plat::use_system_random(); }
};

TEST(TestRandom, ASeedAndNameGiveOneStreamThroughEitherDoor)
{
    SystemRandomAfter restore;
    plat::use_test_random(7, "Suite.Test");
    Bytes first = system_draw(16);
    const Bytes rest = system_draw(24);
    // The draws of 16 and 24 bytes are joined into the stream's first 40 bytes; the 8 drawn next
    // are bytes 41 to 48. After the restart, one draw of 40 and one of 8 must match them, with the
    // two interfaces swapped.
    first.insert(first.end(), rest.begin(), rest.end());
    const Bytes after = openssl_draw(8);

    plat::use_test_random(7, "Suite.Test");
    EXPECT_EQ(first, openssl_draw(40)) << "restarted, the same bytes however the draws are cut";
    EXPECT_EQ(after, system_draw(8)) << "one stream behind both";
    // A vector starts out zeroed, so this rules out two draws that agree only because neither
    // wrote its buffer.
    EXPECT_NE(Bytes(8, 0), after);

    plat::use_test_random(7, "Suite.Other");
    EXPECT_NE(first, system_draw(40)) << "another name";
    plat::use_test_random(8, "Suite.Test");
    EXPECT_NE(first, system_draw(40)) << "another seed";

    Bytes b(4);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, BCryptGenRandom(nullptr, b.data(), 4, 0)) << "the flags still checked";
}

TEST(TestRandom, ReleasedTheSystemsGeneratorDrawsAgain)
{
    SystemRandomAfter restore;
    plat::use_test_random(7, "Suite.Test");
    const Bytes keyed = system_draw(32);
    // Keying again rewinds the stream, so a draw here would repeat the bytes in keyed; the
    // difference below therefore comes from the release.
    plat::use_test_random(7, "Suite.Test");
    plat::use_system_random();
    const Bytes drawn = system_draw(32);
    EXPECT_NE(keyed, drawn);
    EXPECT_NE(drawn, system_draw(32));
}

}  // namespace
