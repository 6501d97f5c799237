// Fast BSS transition with RSN for the scripted peers and the host's
// supplicant, on OpenSSL: the key derivation function over HMAC-SHA256,
// the FT key hierarchy (PMK-R0, PMK-R1, PTK and their names), the MIC
// (AES-128-CMAC) over the FT elements of a reassociation, the Fast BSS
// Transition element with its subelements (R1KH-ID, GTK, R0KH-ID) built and
// read, and the RSN element with the FT-PSK key management and a PMKID.
// What is read from the air is checked against its length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/peers/rsn_crypto.h"

namespace sim_peers {

constexpr uint8_t kIeFastTransition = 55;
constexpr uint8_t kAkmFtPsk = 4;          // 00-0F-AC:4
constexpr size_t kPmkNameLen = 16;
// FT elements' transaction numbers in the MIC: reassociation request and response.
constexpr uint8_t kFtMicReassocRequest = 5;
constexpr uint8_t kFtMicReassocResponse = 6;

Bytes hmac_sha256(const Bytes& key, const Bytes& data);
// KDF-Hash-Length with SHA-256: bits / 8 bytes from HMAC-SHA256(key,
// i || label || context || bits), i and bits 16-bit little-endian.
Bytes kdf_sha256(const Bytes& key, const std::string& label, const Bytes& context, size_t bits);

struct FtPmkR0 {
    Bytes key;    // 32
    Bytes name;   // 16
};
struct FtPmkR1 {
    Bytes key;    // 32
    Bytes name;   // 16
};
struct FtPtk {
    Ptk ptk;      // KCK, KEK, TK (CCMP)
    Bytes name;   // 16
};
// XXKey is the PSK (or the second half of an MSK); mdid as its element
// carries it; s0kh_id the station's address.
FtPmkR0 ft_pmk_r0(const Bytes& xxkey, const std::string& ssid, uint16_t mdid, const Bytes& r0kh_id, const Mac& s0kh_id);
FtPmkR1 ft_pmk_r1(const FtPmkR0& r0, const Mac& r1kh_id, const Mac& s1kh_id);
FtPtk ft_ptk(const FtPmkR1& r1, const Bytes& snonce, const Bytes& anonce, const Mac& bssid, const Mac& sta);

// The RSN element of an FT-PSK association: CCMP group and pairwise
// cipher, the FT-PSK key management (with PSK first when both), the
// capabilities and, when given, one PMKID (a PMK-R0 or PMK-R1 name).
Bytes rsn_element_ft(bool with_psk, const Bytes& pmkid = {}, uint16_t caps = 0);
// The PMKID an RSN element (whole element) carries; false when it carries
// none or is malformed.
bool rsn_pmkid(const uint8_t* ie, size_t len, Bytes* pmkid);
// True when the RSN element (whole) names the FT-PSK key management.
bool rsn_has_ft_psk(const uint8_t* ie, size_t len);

// The Fast BSS Transition element.
struct Fte {
    uint8_t element_count = 0;   // MIC Control, elements the MIC covers
    Bytes mic = Bytes(16, 0);
    Bytes anonce = Bytes(32, 0);
    Bytes snonce = Bytes(32, 0);
    bool has_r1kh = false;
    Mac r1kh_id{};
    Bytes r0kh_id;               // 1-48 bytes; empty: none
    Bytes gtk;                   // GTK subelement body (key info, length, RSC, wrapped key); empty: none
};
Bytes fte_build(const Fte& f);
// ie at the element id, len the bytes from there to the buffer's end.
// False when the element or a subelement runs past it, or a fixed field
// or a known subelement has the wrong length.
bool fte_parse(const uint8_t* ie, size_t len, Fte* out);
// The GTK subelement's body for a key id and RSC, the key wrapped with the KEK.
Bytes ft_gtk_subelement(const Bytes& kek, uint8_t key_id, uint64_t rsc, const Bytes& gtk);
// The group key back from it; false when malformed or the unwrap fails.
bool ft_gtk_take(const Bytes& kek, const Bytes& sub, uint8_t* key_id, uint64_t* rsc, Bytes* gtk);
// MIC over STA address, BSSID, transaction number, RSNE, MDE and the FTE
// (whole elements; the FTE's MIC field is taken as zero).
Bytes ft_mic(const Bytes& kck, const Mac& sta, const Mac& bssid, uint8_t transaction, const Bytes& rsne,
             const Bytes& mde, const Bytes& fte);

// The first whole element with the id in [p, p + len); empty when none or
// when an element before it runs past the end.
Bytes find_whole_element(const uint8_t* p, size_t len, uint8_t id);

}  // namespace sim_peers
