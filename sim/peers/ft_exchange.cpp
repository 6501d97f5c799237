/*
 * Runs both ends of a fast transition as two rounds of RSNE, MDE and FTE. The station's
 * auth_elements draws a nonce; the target's take_auth recomputes the key hierarchy from the PSK
 * and answers with a nonce of its own, after which both can derive the same PTK. The second round,
 * reassoc_elements and take_reassoc, proves that key with a MIC over the elements and brings back
 * the wrapped group key. Each object holds the nonces and keys of one exchange, and a flag on each
 * side blocks the second round until the first has succeeded.
 */
#include "sim/peers/ft_exchange.h"

namespace sim_peers {

namespace {

constexpr uint8_t kIeRsn = 48;
constexpr uint8_t kIeMobilityDomain = 54;
constexpr uint8_t kMicElements = 3;   // RSNE, MDE, FTE

struct FtElements {
    Bytes rsne, mde, fte;
    Fte f;
    Bytes pmkid;
};

// The three elements, the FTE read and the RSNE's PMKID; false when one is
// missing or malformed.
bool read_elements(const uint8_t* p, size_t len, FtElements* e)
{
    // All three searches run before the verdict, so a caller that gets false can still tell from
    // an empty mde or rsne which element was not found.
    e->rsne = find_whole_element(p, len, kIeRsn);
    e->mde = find_whole_element(p, len, kIeMobilityDomain);
    e->fte = find_whole_element(p, len, kIeFastTransition);
    return !e->rsne.empty() && !e->mde.empty() && !e->fte.empty() &&
           fte_parse(e->fte.data(), e->fte.size(), &e->f) && rsn_pmkid(e->rsne.data(), e->rsne.size(), &e->pmkid);
}

Bytes cat(std::initializer_list<const Bytes*> parts)
{
    Bytes out;
    for (const Bytes* b : parts)
        out.insert(out.end(), b->begin(), b->end());
    return out;
}

// The FTE with its MIC filled in.
Bytes signed_fte(Fte f, const Bytes& kck, const Mac& sta, const Mac& bssid, uint8_t transaction, const Bytes& rsne,
                 const Bytes& mde)
{
    // The MIC covers this count, so it has to be set before the first build. The second build
    // differs from the first only in the MIC field.
    f.element_count = kMicElements;
    f.mic.assign(16, 0);
    Bytes fte = fte_build(f);
    f.mic = ft_mic(kck, sta, bssid, transaction, rsne, mde, fte);
    return fte_build(f);
}

}  // namespace

Bytes mobility_domain_ie(uint16_t mdid, uint8_t ft_capability)
{
    // The domain id goes out low byte first: 0x1234 with capability 1 gives 54, 3, 0x34, 0x12, 1.
    // Received elements are compared whole with this output, so a different capability is refused
    // just like a different id.
    return {kIeMobilityDomain, 3, (uint8_t)mdid, (uint8_t)(mdid >> 8), ft_capability};
}

FtStation::FtStation(const FtParams& p) : p_(p)
{
    // PMK-R0 depends on the configuration and not on the target, so it is derived once and kept
    // across transitions.
    r0_ = ft_pmk_r0(p_.psk, p_.ssid, p_.mdid, p_.r0kh_id, p_.sta);
}

Bytes FtStation::auth_elements(const Mac& target)
{
    target_ = target;
    // A new attempt voids the previous answer, whose PTK was bound to the old nonce and target.
    answered_ = false;
    snonce_ = random_bytes(32);
    Fte f;
    f.snonce = snonce_;
    f.r0kh_id = p_.r0kh_id;
    const Bytes rsne = rsn_element_ft(false, r0_.name);
    const Bytes mde = mobility_domain_ie(p_.mdid, p_.ft_capability);
    const Bytes fte = fte_build(f);
    return cat({&rsne, &mde, &fte});
}

bool FtStation::take_auth_answer(const uint8_t* elements, size_t len)
{
    FtElements e;
    // An empty nonce means auth_elements has not run yet. The echoed nonce and names tie the
    // answer to this request, but no MIC exists at this stage; proof of the key comes with the
    // reassociation answer.
    if (snonce_.empty() || !read_elements(elements, len, &e) || e.f.snonce != snonce_ || e.f.r0kh_id != p_.r0kh_id ||
        !e.f.has_r1kh || e.pmkid != r0_.name || e.mde != mobility_domain_ie(p_.mdid, p_.ft_capability))
        return false;
    anonce_ = e.f.anonce;
    r1kh_ = e.f.r1kh_id;
    r1_ = ft_pmk_r1(r0_, r1kh_, p_.sta);
    ptk_ = ft_ptk(r1_, snonce_, anonce_, target_, p_.sta);
    answered_ = true;
    return true;
}

Bytes FtStation::reassoc_elements()
{
    if (!answered_)
        return {};
    Fte f;
    f.anonce = anonce_;
    f.snonce = snonce_;
    f.has_r1kh = true;
    f.r1kh_id = r1kh_;
    f.r0kh_id = p_.r0kh_id;
    // This round names PMK-R1 where the authentication named PMK-R0, since both sides now share
    // the lower key.
    const Bytes rsne = rsn_element_ft(false, r1_.name);
    const Bytes mde = mobility_domain_ie(p_.mdid, p_.ft_capability);
    const Bytes fte = signed_fte(f, ptk_.ptk.kck, p_.sta, target_, kFtMicReassocRequest, rsne, mde);
    return cat({&rsne, &mde, &fte});
}

bool FtStation::take_reassoc_answer(const uint8_t* elements, size_t len)
{
    FtElements e;
    if (!answered_ || !read_elements(elements, len, &e) || e.f.anonce != anonce_ || e.f.snonce != snonce_ ||
        e.pmkid != r1_.name || e.f.gtk.empty())
        return false;
    // The MIC is recomputed over the elements as received, before the group key is unwrapped. The
    // transaction number separates the directions: a request signed with 5 does not verify here as
    // a response, which uses 6.
    if (ft_mic(ptk_.ptk.kck, p_.sta, target_, kFtMicReassocResponse, e.rsne, e.mde, e.fte) != e.f.mic)
        return false;
    return ft_gtk_take(ptk_.ptk.kek, e.f.gtk, &gtk_key_id_, &gtk_rsc_, &gtk_);
}

FtTarget::FtTarget(const FtParams& network, const Mac& bssid) : n_(network), bssid_(bssid) {}

Fte FtTarget::answer_fte() const
{
    Fte f;
    f.anonce = anonce_;
    f.snonce = snonce_;
    f.has_r1kh = true;
    f.r1kh_id = bssid_;
    f.r0kh_id = r0kh_;
    return f;
}

uint16_t FtTarget::take_auth(const Mac& sta, const uint8_t* elements, size_t len, Bytes* answer)
{
    // Cleared before any check, so a refused request also ends an earlier successful
    // authentication.
    authenticated_ = false;
    sta_ = sta;
    FtElements e;
    if (!read_elements(elements, len, &e))
        return e.mde.empty() ? kStatusInvalidMde : e.rsne.empty() ? kStatusInvalidRsne : kStatusInvalidFte;
    if (e.mde != mobility_domain_ie(n_.mdid, n_.ft_capability))
        return kStatusInvalidMde;
    if (!rsn_has_ft_psk(e.rsne.data(), e.rsne.size()))
        return kStatusInvalidRsne;
    if (e.f.r0kh_id.empty() || e.f.snonce.size() != 32)
        return kStatusInvalidFte;
    // A PSK network's key holders all derive from the passphrase: the
    // PMK-R0 the station names is computed here.
    r0kh_ = e.f.r0kh_id;
    r0_ = ft_pmk_r0(n_.psk, n_.ssid, n_.mdid, r0kh_, sta);
    // Equal names show that the station used the same PSK, SSID, domain, holder name and station
    // address.
    if (e.pmkid != r0_.name)
        return kStatusInvalidPmkid;
    // The BSSID serves as the R1KH-ID here and in answer_fte; the station feeds the received value
    // into its own derivation, so the two must stay the same.
    r1_ = ft_pmk_r1(r0_, bssid_, sta);
    snonce_ = e.f.snonce;
    anonce_ = random_bytes(32);
    ptk_ = ft_ptk(r1_, snonce_, anonce_, bssid_, sta);
    const Bytes rsne = rsn_element_ft(false, r0_.name);
    const Fte f = answer_fte();
    const Bytes fte = fte_build(f);
    *answer = cat({&rsne, &e.mde, &fte});
    authenticated_ = true;
    return 0;
}

uint16_t FtTarget::take_reassoc(const uint8_t* elements, size_t len, const Bytes& gtk, uint8_t gtk_key_id,
                                uint64_t rsc, Bytes* answer)
{
    FtElements e;
    if (!authenticated_)
        return kStatusInvalidFte;
    if (!read_elements(elements, len, &e))
        return e.mde.empty() ? kStatusInvalidMde : e.rsne.empty() ? kStatusInvalidRsne : kStatusInvalidFte;
    if (e.mde != mobility_domain_ie(n_.mdid, n_.ft_capability))
        return kStatusInvalidMde;
    if (e.pmkid != r1_.name)
        return kStatusInvalidPmkid;
    // The nonces and holder names must be those of the authentication round, and the MIC proves
    // that the station holds the PTK's KCK.
    if (e.f.anonce != anonce_ || e.f.snonce != snonce_ || e.f.r0kh_id != r0kh_ || !e.f.has_r1kh ||
        e.f.r1kh_id != bssid_ || e.f.element_count != kMicElements ||
        ft_mic(ptk_.ptk.kck, sta_, bssid_, kFtMicReassocRequest, e.rsne, e.mde, e.fte) != e.f.mic)
        return kStatusInvalidFte;
    Fte f = answer_fte();
    f.gtk = ft_gtk_subelement(ptk_.ptk.kek, gtk_key_id, rsc, gtk);
    const Bytes rsne = rsn_element_ft(false, r1_.name);
    // The MIC covers the MDE although the answer leaves it out, so the caller must send the same
    // MDE bytes or the station's check fails.
    const Bytes fte = signed_fte(f, ptk_.ptk.kck, sta_, bssid_, kFtMicReassocResponse, rsne, e.mde);
    *answer = cat({&rsne, &fte});
    return 0;
}

}  // namespace sim_peers
