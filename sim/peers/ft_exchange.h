// The two sides of a fast BSS transition over RSN with a PSK, on the FT
// key hierarchy: the station's (the host's supplicant; elements for the FT
// authentication and the reassociation, the answers checked, the keys they
// give) and the target access point's (the request's elements checked, the
// key holders' names verified, the MIC of the reassociation verified, the
// answers with the group key wrapped in its FT element). Elements in and
// out are whole elements (id, length, body) as the frames' bodies carry
// them; lengths are checked before anything is read.
#pragma once

#include <cstdint>
#include <string>

#include "sim/peers/ft_keys.h"

namespace sim_peers {

// 802.11 status codes of a refused FT exchange.
constexpr uint16_t kStatusInvalidPmkid = 53;
constexpr uint16_t kStatusInvalidMde = 54;
constexpr uint16_t kStatusInvalidFte = 55;
constexpr uint16_t kStatusInvalidRsne = 72;

struct FtParams {
    Bytes psk;                 // 32: XXKey
    std::string ssid;
    uint16_t mdid = 0;
    uint8_t ft_capability = 0;
    Bytes r0kh_id;             // the key holder of the station's PMK-R0
    Mac sta{};
};

// The Mobility Domain element of a domain.
Bytes mobility_domain_ie(uint16_t mdid, uint8_t ft_capability);

class FtStation {
public:
    explicit FtStation(const FtParams& p);
    // RSNE (PMKR0Name), MDE, FTE (a new SNonce, R0KH-ID) for the
    // authentication to target.
    Bytes auth_elements(const Mac& target);
    // The target's authentication answer's elements: false unless its FTE
    // carries this SNonce, the R0KH-ID and an R1KH-ID, and its RSNE the
    // PMKR0Name; then the PTK is derived.
    bool take_auth_answer(const uint8_t* elements, size_t len);
    // RSNE (PMKR1Name), MDE, FTE (both nonces, key holders, MIC) for the
    // reassociation; empty before an answer was taken.
    Bytes reassoc_elements();
    // The reassociation answer's elements: false unless the MIC verifies
    // and the nonces and PMKR1Name are this exchange's; then the group key
    // is taken.
    bool take_reassoc_answer(const uint8_t* elements, size_t len);

    const Bytes& tk() const { return ptk_.ptk.tk; }
    const Bytes& gtk() const { return gtk_; }
    uint8_t gtk_key_id() const { return gtk_key_id_; }
    uint64_t gtk_rsc() const { return gtk_rsc_; }
    const FtPmkR0& pmk_r0() const { return r0_; }
    const FtPmkR1& pmk_r1() const { return r1_; }
    const FtPtk& ptk() const { return ptk_; }

private:
    FtParams p_;
    FtPmkR0 r0_;
    FtPmkR1 r1_;
    FtPtk ptk_;
    Mac target_{};
    Bytes snonce_, anonce_;
    Mac r1kh_{};
    bool answered_ = false;
    Bytes gtk_;
    uint8_t gtk_key_id_ = 0;
    uint64_t gtk_rsc_ = 0;
};

// One station's exchange at the target access point.
class FtTarget {
public:
    // bssid is the access point's (its R1KH-ID); psk, ssid, mdid and
    // capability are its network's; p.sta and p.r0kh_id are unused.
    FtTarget(const FtParams& network, const Mac& bssid);
    // The authentication request's elements from sta: the status and, on
    // success, the answer's elements (RSNE, MDE, FTE).
    uint16_t take_auth(const Mac& sta, const uint8_t* elements, size_t len, Bytes* answer);
    // The reassociation request's elements after a successful
    // authentication: the status and, on success, the answer's RSNE and
    // FTE (the MDE goes with the others) holding the group key.
    uint16_t take_reassoc(const uint8_t* elements, size_t len, const Bytes& gtk, uint8_t gtk_key_id, uint64_t rsc,
                          Bytes* answer);
    bool authenticated() const { return authenticated_; }
    const Bytes& tk() const { return ptk_.ptk.tk; }

private:
    // The FT element of an answer: both nonces and both key holders.
    Fte answer_fte() const;

    FtParams n_;
    Mac bssid_;
    Mac sta_{};
    FtPmkR0 r0_;
    FtPmkR1 r1_;
    FtPtk ptk_;
    Bytes r0kh_;
    Bytes snonce_, anonce_;
    bool authenticated_ = false;
};

}  // namespace sim_peers
