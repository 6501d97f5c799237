/*
 * Runs both ends of the WPA2 four-way handshake and the group key handshake over EAPOL-Key frames,
 * with the role chosen by the configuration. The authenticator opens with start() or
 * rekey_group(); after that each side feeds what arrives to receive() and sends whatever frame
 * comes back, an empty result meaning there is nothing to send. receive() parses the frame and
 * hands it to the handler for its role. New pairwise keys wait in tptk_ until the peer has proved
 * it holds them, then move to ptk_, which protects later group messages. Rejected frames are
 * counted by cause.
 */
#include "sim/peers/eapol_handshake.h"

#include <openssl/crypto.h>

#include <cstring>

namespace sim_peers {

// LLC/SNAP header ending in EtherType 0x888E, which marks a data frame's body as EAPOL.
const uint8_t kEapolLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

namespace {

constexpr uint8_t kEapolVersion = 2;
constexpr uint8_t kEapolTypeKey = 3;
constexpr uint8_t kDescriptorRsn = 2;
constexpr uint16_t kDescriptorVersion = 2;   // HMAC-SHA1-128 MIC, AES key wrap
constexpr size_t kHdr = 4;                   // 802.1X header
constexpr size_t kFixed = 95;                // key descriptor up to the key data
// The MIC's place counted from the start of the 802.1X header, byte 81, since the MIC covers that
// header too.
constexpr size_t kMicOff = kHdr + 77;
constexpr size_t kMicLen = 16;
constexpr size_t kNonceLen = 32;
constexpr uint16_t kCcmpKeyLen = 16;
constexpr uint8_t kOui[3] = {0x00, 0x0F, 0xAC};
constexpr uint8_t kKdeGtk = 1;
constexpr uint8_t kKdeIgtk = 9;

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint64_t le64(const uint8_t* p)
{
    uint64_t v = 0;
    // Starts at the last byte, the most significant, so that the first ends up lowest.
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

void put_be16(Bytes& f, uint16_t v)
{
    f.push_back((uint8_t)(v >> 8));
    f.push_back((uint8_t)v);
}

}  // namespace

bool eapol_in_body(const Bytes& body, Bytes* eapol)
{
    if (body.size() < sizeof kEapolLlc || std::memcmp(body.data(), kEapolLlc, sizeof kEapolLlc) != 0)
        return false;
    // A null eapol just asks whether the body carries EAPOL.
    if (eapol)
        eapol->assign(body.begin() + sizeof kEapolLlc, body.end());
    return true;
}

// Fills out once all length checks have passed, so a rejected frame leaves it untouched. Bytes
// after the length the header declares are tolerated, which allows for padding on the link.
bool parse_eapol_key(const uint8_t* f, size_t len, EapolKey* out)
{
    if (len < kHdr || f[1] != kEapolTypeKey)
        return false;
    const size_t body = be16(f + 2);
    // Establishes body >= kFixed, without which the subtraction in the key data check would wrap.
    // With 22 bytes of key data the body is 117 and the frame at least 121 bytes.
    if (body < kFixed || kHdr + body > len || f[kHdr] != kDescriptorRsn)
        return false;
    const uint8_t* d = f + kHdr;
    const size_t kd_len = be16(d + 93);
    if (kd_len > body - kFixed)
        return false;
    out->info = be16(d + 1);
    out->key_len = be16(d + 3);
    out->replay = 0;
    for (int i = 0; i < 8; i++)
        out->replay = out->replay << 8 | d[5 + i];
    out->nonce.assign(d + 13, d + 45);
    out->rsc.assign(d + 61, d + 69);
    out->mic.assign(d + 77, d + 93);
    out->key_data.assign(d + kFixed, d + kFixed + kd_len);
    return true;
}

Handshake::Handshake(const HandshakeConfig& config) : config_(config) {}

// Lays out a whole EAPOL-Key frame in order, each field at the offset parse_eapol_key() reads it
// from. A null kck leaves the MIC zero, as message 1 needs.
Bytes Handshake::build(uint16_t info, uint16_t key_len, uint64_t replay, const Bytes& nonce, const Bytes& key_data,
                       const Bytes* kck, uint64_t rsc)
{
    Bytes f = {kEapolVersion, kEapolTypeKey};
    put_be16(f, (uint16_t)(kFixed + key_data.size()));
    f.push_back(kDescriptorRsn);
    put_be16(f, (uint16_t)(info | kDescriptorVersion));
    put_be16(f, key_len);
    for (int i = 7; i >= 0; i--)
        f.push_back((uint8_t)(replay >> (8 * i)));
    Bytes n = nonce;
    // An empty nonce becomes 32 zero bytes, so messages without one keep the fixed layout.
    n.resize(kNonceLen);
    f.insert(f.end(), n.begin(), n.end());
    f.insert(f.end(), 16, 0);   // key IV: unused with descriptor version 2
    for (int i = 0; i < 8; i++)   // key RSC, least significant byte first
        f.push_back((uint8_t)(rsc >> (8 * i)));
    f.insert(f.end(), 8, 0);    // reserved
    f.insert(f.end(), kMicLen, 0);
    put_be16(f, (uint16_t)key_data.size());
    f.insert(f.end(), key_data.begin(), key_data.end());
    if (kck) {
        // Must come last: the MIC covers the finished frame with its own field still zero.
        // HMAC-SHA1 gives 20 bytes, of which the first 16 are kept.
        const Bytes mic = hmac_sha1(*kck, f.data(), f.size());
        std::memcpy(f.data() + kMicOff, mic.data(), kMicLen);
    }
    return f;
}

bool Handshake::mic_ok(const uint8_t* frame, size_t len, const Bytes& kck) const
{
    // An empty key means none has been derived yet, so nothing can verify.
    if (kck.empty())
        return false;
    // Hashes the length the frame declares, leaving trailing padding out. The caller must have
    // passed the frame through parse_eapol_key(), which checks that this length fits the buffer.
    Bytes copy(frame, frame + kHdr + be16(frame + 2));
    (void)len;
    std::memset(copy.data() + kMicOff, 0, kMicLen);
    const Bytes mic = hmac_sha1(kck, copy.data(), copy.size());
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(mic.data(), frame + kMicOff, kMicLen) == 0;
}

Bytes Handshake::gtk_kde() const
{
    // The length byte counts what follows it: OUI, type, key id and a reserved byte make 6, so a
    // 16-byte key gives 22 and a 24-byte KDE.
    Bytes k = {0xDD, (uint8_t)(6 + gtk_.size()), kOui[0], kOui[1], kOui[2], kKdeGtk, (uint8_t)(gtk_key_id_ & 3), 0};
    k.insert(k.end(), gtk_.begin(), gtk_.end());
    if (igtk_.size() == kCcmpKeyLen) {
        // The IGTK KDE: key id, IPN (least significant byte first), key.
        const Bytes i = {0xDD, 28, kOui[0], kOui[1], kOui[2], kKdeIgtk, (uint8_t)igtk_key_id_,
                         (uint8_t)(igtk_key_id_ >> 8)};
        k.insert(k.end(), i.begin(), i.end());
        for (int b = 0; b < 6; b++)
            k.push_back((uint8_t)(igtk_ipn_ >> (8 * b)));
        k.insert(k.end(), igtk_.begin(), igtk_.end());
    }
    return k;
}

Bytes Handshake::wrapped_key_data(const Bytes& plain, const Bytes& kek) const
{
    Bytes p = plain;
    // AES key wrap takes multiples of 8 bytes, at least 16. Padding is one 0xDD and then zeros: 46
    // bytes gain 0xDD and one zero to make 48, while a lone 24-byte GTK KDE stays as it is.
    if (p.size() % 8 || p.size() < 16) {
        p.push_back(0xDD);
        while (p.size() % 8 || p.size() < 16)
            p.push_back(0);
    }
    Bytes out;
    aes_key_wrap(kek, p, &out);
    return out;
}

// The group key of a GTK KDE among the unwrapped key data (and, in message
// 3, the authenticator's RSN element, which must be the one it advertises).
bool Handshake::take_gtk(const Bytes& plain)
{
    // Everything is gathered in locals first, so key data that fails a check leaves the current
    // keys and counts unchanged.
    Bytes gtk, igtk;
    uint8_t key_id = 0;
    uint16_t igtk_id = 0;
    uint64_t ipn = 0;
    bool rsn_seen = false, rsn_same = true;
    size_t off = 0;
    // Needs two bytes for an element header, so a single 0xDD of padding at the end simply stops
    // the loop.
    while (off + 2 <= plain.size()) {
        const uint8_t id = plain[off], elen = plain[off + 1];
        if (id == 0xDD && elen == 0)
            break;   // the padding
        if (off + 2 + elen > plain.size())
            return false;
        const uint8_t* b = plain.data() + off + 2;
        if (id == 48) {
            rsn_seen = true;
            // Compares the entire element, id and length included. A difference from the
            // advertised one suggests that the security settings were altered on the way.
            rsn_same = Bytes(plain.begin() + (long)off, plain.begin() + (long)(off + 2 + elen)) == config_.rsn_a;
        } else if (id == 0xDD && elen >= 6 && std::memcmp(b, kOui, 3) == 0 && b[3] == kKdeGtk) {
            key_id = b[4] & 3;
            // Skips OUI, type, key id and the reserved byte; the minimum length of 6 keeps this
            // range from running backwards.
            gtk.assign(b + 6, b + elen);
        } else if (id == 0xDD && elen == 28 && std::memcmp(b, kOui, 3) == 0 && b[3] == kKdeIgtk) {
            igtk.assign(b + 12, b + 28);
            igtk_id = (uint16_t)(b[4] | b[5] << 8);
            ipn = 0;
            for (int i = 5; i >= 0; i--)
                ipn = ipn << 8 | b[6 + i];
        }
        off += 2u + elen;
    }
    // A GTK is required, but a missing RSN element is accepted, because group messages carry none.
    if (gtk.size() != kCcmpKeyLen || (rsn_seen && !rsn_same))
        return false;
    // Counts a change of key or key id, not a repeat. on_supplicant() relies on this to tell a new
    // group key from one sent again.
    if (gtk != gtk_ || key_id != gtk_key_id_)
        group_installs_++;
    gtk_ = gtk;
    gtk_key_id_ = key_id;
    // An IGTK is optional; without one the previous key, id and packet number stay.
    if (!igtk.empty()) {
        if (igtk != igtk_ || igtk_id != igtk_key_id_)
            igtk_installs_++;
        igtk_ = igtk;
        igtk_key_id_ = igtk_id;
        igtk_ipn_ = ipn;
    }
    return true;
}

Bytes Handshake::start()
{
    if (!config_.authenticator)
        return {};
    // The group key outlives a single handshake, so starting again reuses it and draws just a new
    // nonce.
    if (gtk_.empty())
        gtk_ = random_bytes(kCcmpKeyLen);
    anonce_ = random_bytes(kNonceLen);
    // Moving the counter on makes late answers to an earlier message fail the replay check.
    replay_++;
    await_ = Await::Msg2;
    return build(kKeyInfoPairwise | kKeyInfoAck, kCcmpKeyLen, replay_, anonce_, {}, nullptr);
}

Bytes Handshake::rekey_group(const Bytes& gtk, uint8_t key_id)
{
    // Needs a completed handshake, because the new group key is wrapped and authenticated with the
    // pairwise keys it produced.
    if (!config_.authenticator || !ptk_ready_ || gtk.size() != kCcmpKeyLen)
        return {};
    gtk_ = gtk;
    gtk_key_id_ = key_id;
    replay_++;
    await_ = Await::Group2;
    return build(kKeyInfoAck | kKeyInfoMic | kKeyInfoSecure | kKeyInfoEncrypted, 0, replay_, {},
                 wrapped_key_data(gtk_kde(), ptk_.kek), &ptk_.kck, group_rsc_);
}

Bytes Handshake::receive(const uint8_t* frame, size_t len)
{
    EapolKey k;
    // Error and request frames are turned away along with malformed ones and other descriptor
    // versions, so the handlers see plain handshake messages.
    if (!parse_eapol_key(frame, len, &k) || (k.info & kKeyInfoVersionMask) != kDescriptorVersion ||
        (k.info & (kKeyInfoError | kKeyInfoRequest))) {
        dropped_malformed_++;
        return {};
    }
    return config_.authenticator ? on_authenticator(frame, len, k) : on_supplicant(frame, len, k);
}

Bytes Handshake::on_authenticator(const uint8_t* frame, size_t len, const EapolKey& k)
{
    // The direction check: a supplicant's messages carry a MIC and don't ask for an answer.
    if ((k.info & kKeyInfoAck) || !(k.info & kKeyInfoMic)) {
        dropped_malformed_++;
        return {};
    }
    // An answer must echo the counter of the latest message sent; older or repeated answers stop
    // here.
    if (await_ == Await::Nothing || k.replay != replay_) {
        dropped_replay_++;
        return {};
    }
    const bool pairwise = k.info & kKeyInfoPairwise;
    if (await_ == Await::Msg2 && pairwise) {
        // The key depends on the nonce in this very message, so it has to be derived before the
        // MIC can be checked. It stays a local candidate until the MIC shows that the peer holds
        // the same PMK.
        const Ptk candidate = derive_ptk(config_.pmk, config_.aa, config_.spa, anonce_, k.nonce);
        if (!mic_ok(frame, len, candidate.kck)) {
            dropped_mic_++;
            return {};
        }
        // The MIC-protected RSN element must equal the one expected of this supplicant.
        if (k.key_data != config_.rsn_s) {
            dropped_malformed_++;
            return {};
        }
        tptk_ = candidate;
        snonce_ = k.nonce;
        // Blocks rekey_group() until message 4 confirms the new keys.
        ptk_ready_ = false;
        // Message 3 gets its own counter, so a repeated message 2 is dropped as a replay.
        replay_++;
        await_ = Await::Msg4;
        Bytes kd = config_.rsn_a;
        const Bytes kde = gtk_kde();
        kd.insert(kd.end(), kde.begin(), kde.end());
        return build(kKeyInfoPairwise | kKeyInfoInstall | kKeyInfoAck | kKeyInfoMic | kKeyInfoSecure |
                         kKeyInfoEncrypted,
                     kCcmpKeyLen, replay_, anonce_, wrapped_key_data(kd, tptk_.kek), &tptk_.kck, group_rsc_);
    }
    if (await_ == Await::Msg4 && pairwise) {
        if (!mic_ok(frame, len, tptk_.kck)) {
            dropped_mic_++;
            return {};
        }
        // Message 4 proves that the supplicant has the keys, and they come into use here.
        ptk_ = tptk_;
        ptk_ready_ = true;
        await_ = Await::Nothing;
        handshakes_++;
        group_installs_++;
        return {};
    }
    if (await_ == Await::Group2 && !pairwise) {
        // A group answer is checked with the installed ptk_, not the pending tptk_.
        if (!mic_ok(frame, len, ptk_.kck)) {
            dropped_mic_++;
            return {};
        }
        await_ = Await::Nothing;
        group_installs_++;
        return {};
    }
    // Reached when the pairwise bit doesn't fit the awaited message; await_ is unchanged, so the
    // right answer can still follow.
    dropped_malformed_++;
    return {};
}

Bytes Handshake::on_supplicant(const uint8_t* frame, size_t len, const EapolKey& k)
{
    if (!(k.info & kKeyInfoAck)) {
        dropped_malformed_++;
        return {};
    }
    // Accepts any first counter, even 0, and then requires a higher one. After a message 3 with
    // counter 2, its retransmission must carry at least 3.
    if (replay_seen_ && k.replay <= replay_) {
        dropped_replay_++;
        return {};
    }
    const bool pairwise = k.info & kKeyInfoPairwise;
    if (pairwise && !(k.info & kKeyInfoMic)) {
        // Message 1: a new handshake; nothing in it is protected, so it
        // moves no counter.
        anonce_ = k.nonce;
        snonce_ = random_bytes(kNonceLen);
        tptk_ = derive_ptk(config_.pmk, config_.aa, config_.spa, anonce_, snonce_);
        return build(kKeyInfoPairwise | kKeyInfoMic, 0, k.replay, snonce_, config_.rsn_s, &tptk_.kck);
    }
    if (!(k.info & kKeyInfoMic) || !(k.info & kKeyInfoEncrypted)) {
        dropped_malformed_++;
        return {};
    }
    // Message 3 is protected by keys not yet installed, so pairwise messages use tptk_ and group
    // messages ptk_.
    const Ptk& keys = pairwise ? tptk_ : ptk_;
    // Message 3 must repeat the nonce of the last message 1, as tptk_ was derived from it; a group
    // message needs a finished handshake.
    if ((pairwise && (anonce_.empty() || k.nonce != anonce_)) || (!pairwise && !ptk_ready_)) {
        dropped_malformed_++;
        return {};
    }
    if (!mic_ok(frame, len, keys.kck)) {
        dropped_mic_++;
        return {};
    }
    Bytes plain;
    // Remembers the count so that a change reveals whether take_gtk() installed a new key.
    const unsigned groups = group_installs_;
    if (!aes_key_unwrap(keys.kek, k.key_data, &plain) || !take_gtk(plain)) {
        dropped_malformed_++;
        return {};
    }
    // The receive counter is taken with a new key only; taking it again for a repeated key would
    // reset replay protection for frames already received.
    if (group_installs_ != groups)
        gtk_rsc_ = k.rsc.size() == 8 ? le64(k.rsc.data()) : 0;
    // The counter moves after MIC, unwrapping and contents have all passed, so a forged frame
    // can't use up counter values.
    replay_ = k.replay;
    replay_seen_ = true;
    if (pairwise) {
        // Message 3: answered with message 4 under the new key, which is
        // then in use. A retransmitted message 3 (its message 4 lost) is
        // answered again, but the key in use is not installed again: that
        // would start its packet numbers over.
        const bool again = ptk_ready_ && ptk_.tk == tptk_.tk;
        ptk_ = tptk_;
        ptk_ready_ = true;
        if (!again)
            handshakes_++;
        return build(kKeyInfoPairwise | kKeyInfoMic | kKeyInfoSecure, 0, k.replay, {}, {}, &ptk_.kck);
    }
    // Group message 2: no pairwise bit, and the request's counter echoed for the authenticator's
    // replay check.
    return build(kKeyInfoMic | kKeyInfoSecure, 0, k.replay, {}, {}, &ptk_.kck);
}

}  // namespace sim_peers
