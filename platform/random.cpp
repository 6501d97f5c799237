// The system's cryptographic random source: OpenSSL's generator stands in
// for the kernel's. A test may swap it for a keyed keystream (random.h).
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_METHOD: the one way to feed RAND_bytes from outside
#include "platform/random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel_api.h"

namespace {

std::mutex keystream_lock;
EVP_CIPHER_CTX* keystream = nullptr;  // under keystream_lock

int keystream_bytes(unsigned char* buf, int num)
{
    if (num < 0 || (num && !buf))
        return 0;
    std::lock_guard<std::mutex> hold(keystream_lock);
    if (!keystream)
        return 0;
    // Counter mode: the keystream is what encrypting zeros gives.
    std::memset(buf, 0, (size_t)num);
    int out = 0;
    return EVP_EncryptUpdate(keystream, buf, &out, buf, num) == 1 && out == num ? 1 : 0;
}

int keystream_status() { return 1; }

const RAND_METHOD keystream_method = {
    nullptr, keystream_bytes, nullptr, nullptr, keystream_bytes, keystream_status,
};

}  // namespace

namespace plat {

void use_test_random(uint64_t seed, const std::string& stream)
{
    std::string material(8, '\0');
    for (int i = 0; i < 8; i++)
        material[i] = (char)(seed >> (8 * i));
    material += stream;
    unsigned char key[32];
    unsigned char iv[16] = {};
    unsigned int key_len = 0;
    if (EVP_Digest(material.data(), material.size(), key, &key_len, EVP_sha256(), nullptr) != 1 || key_len != 32)
        std::abort();
    {
        std::lock_guard<std::mutex> hold(keystream_lock);
        if (!keystream)
            keystream = EVP_CIPHER_CTX_new();
        if (!keystream || EVP_EncryptInit_ex(keystream, EVP_aes_256_ctr(), nullptr, key, iv) != 1)
            std::abort();
    }
    RAND_set_rand_method(&keystream_method);
}

void use_system_random() { RAND_set_rand_method(RAND_OpenSSL()); }

}  // namespace plat

NTSTATUS BCryptGenRandom(PVOID algorithm, PUCHAR buffer, ULONG length, ULONG flags)
{
    if (algorithm || !(flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) || (length && !buffer) || length > INT_MAX)
        return STATUS_INVALID_PARAMETER;
    if (length == 0)
        return STATUS_SUCCESS;
    return RAND_bytes(buffer, (int)length) == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
