// The WPA2-PSK key handshakes on EAPOL-Key frames (descriptor type 2,
// descriptor version 2: HMAC-SHA1-128 key MIC, AES key wrap of the key
// data), both sides: the authenticator (an access point) runs the four-way
// handshake and the group-key handshake, the supplicant (a station, or the
// host as the operating system's supplicant) answers them. One engine per
// link. Frames in and out are whole 802.1X frames (version, type, length,
// then the key descriptor), without the LLC/SNAP header that carries them
// in a data frame.
//
// What comes from the air is checked before use: a frame shorter than its
// descriptor or whose key data runs past it, another descriptor type or
// version, a key replay counter already seen (or not the one awaited), a
// MIC that fails, or key data that does not unwrap is dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/peers/rsn_crypto.h"

namespace sim_peers {

// LLC/SNAP header of an EAPOL frame in a data frame's body.
extern const uint8_t kEapolLlc[8];
// The 802.1X frame inside a data body that starts with kEapolLlc, or
// nothing.
bool eapol_in_body(const Bytes& body, Bytes* eapol);

// EAPOL-Key key information bits.
enum : uint16_t {
    kKeyInfoVersionMask = 0x0007,
    kKeyInfoPairwise = 0x0008,
    kKeyInfoInstall = 0x0040,
    kKeyInfoAck = 0x0080,
    kKeyInfoMic = 0x0100,
    kKeyInfoSecure = 0x0200,
    kKeyInfoError = 0x0400,
    kKeyInfoRequest = 0x0800,
    kKeyInfoEncrypted = 0x1000,
};

// A parsed EAPOL-Key frame (its fields, lengths checked).
struct EapolKey {
    uint16_t info = 0;
    uint16_t key_len = 0;
    uint64_t replay = 0;
    Bytes nonce;      // 32
    Bytes rsc;        // 8
    Bytes mic;        // 16
    Bytes key_data;
};
// False when the frame is not a whole EAPOL-Key frame of descriptor type 2
// whose lengths fit.
bool parse_eapol_key(const uint8_t* frame, size_t len, EapolKey* out);

struct HandshakeConfig {
    bool authenticator = false;
    Bytes pmk;              // 32 bytes
    Mac aa{};               // the authenticator's address (the BSSID)
    Mac spa{};              // the supplicant's address
    // The RSN element each side advertises: the authenticator's (in its
    // beacons, repeated in message 3) and the supplicant's (in its
    // association request, repeated in message 2).
    Bytes rsn_a = rsn_element();
    Bytes rsn_s = rsn_element();
};

class Handshake {
public:
    explicit Handshake(const HandshakeConfig& config);

    // Authenticator: message 1 of a (new) four-way handshake.
    Bytes start();
    // Authenticator, once the four-way handshake has ended: message 1 of the
    // group-key handshake with this group key and key id (1-3); empty
    // before.
    Bytes rekey_group(const Bytes& gtk, uint8_t key_id);
    // Either side: takes a frame from the peer; the answer (empty when none
    // is due or the frame was dropped).
    Bytes receive(const uint8_t* frame, size_t len);
    Bytes receive(const Bytes& frame) { return receive(frame.data(), frame.size()); }

    // The pairwise key is in use (supplicant: after message 4 was built;
    // authenticator: after message 4 was taken), and the group key.
    bool ptk_ready() const { return ptk_ready_; }
    const Bytes& tk() const { return ptk_.tk; }
    bool gtk_ready() const { return !gtk_.empty(); }
    const Bytes& gtk() const { return gtk_; }
    uint8_t gtk_key_id() const { return gtk_key_id_; }
    // Supplicant: the group key's receive sequence counter, as the frame
    // that carried the key gave it (its Key RSC field).
    uint64_t gtk_rsc() const { return gtk_rsc_; }
    // The integrity group key (management-frame protection), its key id
    // (4 or 5) and its IPN; empty when none was handed out. Supplicant:
    // integrity group keys taken (each new one).
    const Bytes& igtk() const { return igtk_; }
    uint16_t igtk_key_id() const { return igtk_key_id_; }
    uint64_t igtk_ipn() const { return igtk_ipn_; }
    unsigned igtk_installs() const { return igtk_installs_; }
    // Counts: four-way handshakes completed, group keys installed (each
    // new group key on either side), and frames dropped by reason.
    unsigned handshakes() const { return handshakes_; }
    unsigned group_installs() const { return group_installs_; }
    unsigned dropped_malformed() const { return dropped_malformed_; }
    unsigned dropped_replay() const { return dropped_replay_; }
    unsigned dropped_mic() const { return dropped_mic_; }

    // The RSN elements the two sides advertise (the supplicant learns its
    // own once its association request went out).
    void set_rsn(const Bytes& rsn_a, const Bytes& rsn_s)
    {
        config_.rsn_a = rsn_a;
        config_.rsn_s = rsn_s;
    }

    // The pairwise key of a fast transition, in use at once (no four-way
    // handshake on this link).
    void install_ptk(const Ptk& ptk)
    {
        ptk_ = ptk;
        ptk_ready_ = true;
    }
    // The first group key an authenticator hands out in message 3 (random
    // unless set) and its key id.
    void set_group_key(const Bytes& gtk, uint8_t key_id)
    {
        gtk_ = gtk;
        gtk_key_id_ = key_id;
    }
    // Authenticator: the packet number its group key last sent, given in
    // the Key RSC field of every frame that hands the key out.
    void set_group_rsc(uint64_t pn) { group_rsc_ = pn; }
    // Authenticator: the integrity group key handed out beside the group
    // key (an IGTK KDE), with its key id and the IPN it last sent.
    void set_igtk(const Bytes& igtk, uint16_t key_id, uint64_t ipn)
    {
        igtk_ = igtk;
        igtk_key_id_ = key_id;
        igtk_ipn_ = ipn;
    }

private:
    enum class Await { Nothing, Msg2, Msg4, Group2 };

    // An EAPOL-Key frame; with a KCK its MIC is filled in.
    Bytes build(uint16_t info, uint16_t key_len, uint64_t replay, const Bytes& nonce, const Bytes& key_data,
                const Bytes* kck, uint64_t rsc = 0);
    bool mic_ok(const uint8_t* frame, size_t len, const Bytes& kck) const;
    Bytes wrapped_key_data(const Bytes& plain, const Bytes& kek) const;
    Bytes gtk_kde() const;
    bool take_gtk(const Bytes& plain);

    Bytes on_authenticator(const uint8_t* frame, size_t len, const EapolKey& k);
    Bytes on_supplicant(const uint8_t* frame, size_t len, const EapolKey& k);

    HandshakeConfig config_;
    Ptk ptk_;           // in use
    Ptk tptk_;          // derived, not yet confirmed by the peer
    Bytes anonce_, snonce_;
    Bytes gtk_;
    uint8_t gtk_key_id_ = 1;
    uint64_t gtk_rsc_ = 0;     // supplicant: of the group key taken last
    uint64_t group_rsc_ = 0;   // authenticator: of the group key handed out
    Bytes igtk_;
    uint16_t igtk_key_id_ = 4;
    uint64_t igtk_ipn_ = 0;
    unsigned igtk_installs_ = 0;
    uint64_t replay_ = 0;         // authenticator: of the last request; supplicant: last accepted
    bool replay_seen_ = false;
    Await await_ = Await::Nothing;
    bool ptk_ready_ = false;
    unsigned handshakes_ = 0;
    unsigned group_installs_ = 0;
    unsigned dropped_malformed_ = 0;
    unsigned dropped_replay_ = 0;
    unsigned dropped_mic_ = 0;
};

}  // namespace sim_peers
