// The key handshake engine of the scripted peers and the host's supplicant
// with EAPOL-Key frames from the air. The first byte picks the side and how
// far a true handshake has gone (a supplicant before anything, after
// message 1, after the four-way handshake; an authenticator awaiting
// message 2 or 4); the rest is frames, each a length and its bytes. A frame
// whose first byte is odd is taken as key data instead: it is wrapped and
// sealed with the true keys into a message 3 (or a group message 1), so the
// key-data parser sees it behind a valid MIC. Any sanitizer report is a
// finding, and so is a side whose keys change on a frame it dropped.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "sim/peers/eapol_handshake.h"
#include "sim/peers/rsn_crypto.h"

namespace {

using namespace sim_peers;

const Mac kAa{0x02, 0xA0, 0, 0, 0, 0x01};
const Mac kSpa{0x02, 0x5A, 0, 0, 0, 0x01};

const Bytes& pmk()
{
    static const Bytes p = psk_from_passphrase("kelwifi fuzz", "kelnet");
    return p;
}

HandshakeConfig side(bool authenticator)
{
    HandshakeConfig c;
    c.authenticator = authenticator;
    c.pmk = pmk();
    c.aa = kAa;
    c.spa = kSpa;
    return c;
}

[[noreturn]] void fail(const char* what) { kel_fuzz::finding("eapol handshake", what); }

// A message 3 (pairwise) or group message 1 carrying this key data, wrapped
// under the KEK and sealed under the KCK of the PTK the nonces give.
Bytes sealed(const Bytes& key_data, bool pairwise, uint64_t replay, const Bytes& anonce, const Ptk& ptk)
{
    Bytes kd = key_data;
    while (kd.size() % 8 || kd.size() < 16)
        kd.push_back(0);
    Bytes wrapped;
    if (!aes_key_wrap(ptk.kek, kd, &wrapped))
        return {};
    const uint16_t info = (uint16_t)(2 | kKeyInfoAck | kKeyInfoMic | kKeyInfoSecure | kKeyInfoEncrypted |
                                     (pairwise ? kKeyInfoPairwise | kKeyInfoInstall : 0));
    const size_t body = 95 + wrapped.size();
    Bytes f = {2, 3, (uint8_t)(body >> 8), (uint8_t)body, 2, (uint8_t)(info >> 8), (uint8_t)info, 0, 16};
    for (int i = 7; i >= 0; i--)
        f.push_back((uint8_t)(replay >> (8 * i)));
    Bytes nonce = pairwise ? anonce : Bytes(32, 0);
    f.insert(f.end(), nonce.begin(), nonce.end());
    f.insert(f.end(), 16 + 8 + 8 + 16, 0);
    f.push_back((uint8_t)(wrapped.size() >> 8));
    f.push_back((uint8_t)wrapped.size());
    f.insert(f.end(), wrapped.begin(), wrapped.end());
    const Bytes mic = hmac_sha1(ptk.kck, f.data(), f.size());
    std::memcpy(f.data() + 4 + 77, mic.data(), 16);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Input in{data, size};
    const uint8_t mode = in.u8() % 5;
    Handshake a(side(true));
    Handshake s(side(false));
    Bytes m1, m2, m3;
    const bool fuzz_authenticator = mode >= 3;
    if (mode >= 1) {
        m1 = a.start();
        m2 = s.receive(m1);
    }
    if (mode == 2 || mode == 4) {
        m3 = a.receive(m2);
        if (mode == 2)
            s.receive(m3);
    }
    Handshake& target = fuzz_authenticator ? a : s;
    Bytes anonce(32, 0);
    EapolKey k;
    if (!m1.empty() && parse_eapol_key(m1.data(), m1.size(), &k))
        anonce = k.nonce;
    Bytes snonce(32, 0);
    if (!m2.empty() && parse_eapol_key(m2.data(), m2.size(), &k))
        snonce = k.nonce;
    const Ptk ptk = derive_ptk(pmk(), kAa, kSpa, anonce, snonce);
    uint64_t replay = 10;

    while (!in.empty()) {
        const size_t len = in.u16() % 600;
        Bytes frame(len);
        frame.resize(in.take(frame.data(), len));
        if (!fuzz_authenticator && !frame.empty() && (frame[0] & 1))
            frame = sealed(Bytes(frame.begin() + 1, frame.end()), mode != 2, replay++, anonce, ptk);
        const Bytes tk = target.tk(), gtk = target.gtk();
        const unsigned dropped = target.dropped_malformed() + target.dropped_mic() + target.dropped_replay();
        target.receive(frame.data(), frame.size());
        if (target.dropped_malformed() + target.dropped_mic() + target.dropped_replay() != dropped &&
            (target.tk() != tk || target.gtk() != gtk))
            fail("keys changed on a dropped frame");
    }
    return 0;
}
