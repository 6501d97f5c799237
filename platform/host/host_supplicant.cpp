#include "platform/host/host_supplicant.h"

#include <algorithm>

#include "platform/host/host_data_path.h"
#include "platform/kernel_api.h"
#include "platform/sim_control.h"

namespace host {

namespace {

constexpr size_t kHeaderLen = 24;
constexpr int kExemptWithoutPairwiseKey = 2;   // DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE
constexpr int kSendWaitMs = 1000;
constexpr NDIS_STATUS kAssociationStart = (NDIS_STATUS)0x40030002;   // NDIS_STATUS_DOT11_ASSOCIATION_START
constexpr size_t kStartMacAt = 4;                                      // its MacAddr, behind the object header

sim_peers::HandshakeConfig handshake_config(const SupplicantConfig& c, const sim_peers::Mac& bssid)
{
    sim_peers::HandshakeConfig h;
    h.pmk = sim_peers::psk_from_passphrase(c.passphrase, c.ssid);
    h.aa = bssid;
    h.spa = c.own;
    h.rsn_a = c.rsn_ap;
    h.rsn_s = c.rsn_station;
    return h;
}

}  // namespace

SendFrame eapol_send_frame(DataPath& dp, uint8_t direction, const sim_peers::Mac& a1, const sim_peers::Mac& a2,
                           const sim_peers::Mac& a3, uint16_t* seq, const sim_peers::Bytes& eapol)
{
    std::vector<uint8_t> f(dp.backfill(), 0);
    f.insert(f.end(), {0x08, direction, 0, 0});
    for (const sim_peers::Mac* a : {&a1, &a2, &a3})
        f.insert(f.end(), a->begin(), a->end());
    f.push_back((uint8_t)(*seq << 4));
    f.push_back((uint8_t)(*seq >> 4));
    *seq = (uint16_t)((*seq + 1) & 0x0FFF);
    f.insert(f.end(), sim_peers::kEapolLlc, sim_peers::kEapolLlc + sizeof sim_peers::kEapolLlc);
    f.insert(f.end(), eapol.begin(), eapol.end());
    SendFrame s;
    s.mdls = {f};
    s.data_offset = dp.backfill();
    s.exemption = kExemptWithoutPairwiseKey;
    return s;
}

Supplicant::Supplicant(Adapter* adapter, const SupplicantConfig& config, KeyInstaller installer)
    : adapter_(adapter), config_(config), installer_(std::move(installer)), bssid_(config.bssid),
      hs_(handshake_config(config, config.bssid))
{
    DataPath& dp = DataPath::of(adapter_);
    seen_ = dp.indications_recorded();
    statuses_seen_ = adapter_->indications().size();
    worker_ = std::make_unique<Worker>("supplicant", [this] { work(); });
    if (worker_->running())
        dp.watch_receives(worker_->event());
}

Supplicant::~Supplicant()
{
    if (worker_->running())
        DataPath::of(adapter_).watch_receives(nullptr);
}

void Supplicant::wait_sent(DataPath& dp, uint32_t id)
{
    for (int ms = 0; ms < kSendWaitMs; ms++) {
        for (const SendCompletion& c : dp.completions())
            if (c.id == id)
                return;
        LARGE_INTEGER interval;
        interval.QuadPart = -10000;   // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

// Each association the port starts (a roam, a rejoin) is a new security
// association: its access point's frames only, and a handshake that starts
// over (its replay counter too).
void Supplicant::follow_association()
{
    const std::vector<StatusRecord>& all = adapter_->indications();
    if (statuses_seen_ > all.size())
        statuses_seen_ = 0;   // the record was cleared
    for (; statuses_seen_ < all.size(); statuses_seen_++) {
        const StatusRecord& s = all[statuses_seen_];
        if (s.port != config_.port || s.code != kAssociationStart || s.buffer.size() < kStartMacAt + 6)
            continue;
        std::copy(s.buffer.begin() + kStartMacAt, s.buffer.begin() + kStartMacAt + 6, bssid_.begin());
        hs_ = sim_peers::Handshake(handshake_config(config_, bssid_));
        associations_++;
    }
}

void Supplicant::work()
{
    DataPath& dp = DataPath::of(adapter_);
    ReceiveIndication r;
    while (dp.next_indication(&seen_, &r)) {
        // The association a frame belongs to was started before the frame
        // came up.
        follow_association();
        // An 802.11 data frame (no QoS) from the access point to us, its
        // body an EAPOL frame.
        if (r.port != config_.port || r.data.size() < kHeaderLen || (r.data[0] & 0xFC) != 0x08)
            continue;
        if (!std::equal(bssid_.begin(), bssid_.end(), r.data.begin() + 10))
            continue;
        sim_peers::Bytes eapol;
        if (!sim_peers::eapol_in_body(sim_peers::Bytes(r.data.begin() + kHeaderLen, r.data.end()), &eapol))
            continue;
        eapol_frames_++;
        sim_peers::EapolKey k;
        if (config_.station_rsn && sim_peers::parse_eapol_key(eapol.data(), eapol.size(), &k) &&
            (k.info & sim_peers::kKeyInfoPairwise) && !(k.info & sim_peers::kKeyInfoMic)) {
            const std::vector<uint8_t> rsn = config_.station_rsn();
            if (!rsn.empty())
                hs_.set_rsn(config_.rsn_ap, rsn);
        }
        const unsigned handshakes = hs_.handshakes();
        const unsigned groups = hs_.group_installs();
        const unsigned igtks = hs_.igtk_installs();
        const sim_peers::Bytes answer = hs_.receive(eapol);
        if (!answer.empty()) {
            const SendFrame s =
                eapol_send_frame(dp, 0x01, bssid_, config_.own, bssid_, &seq_, answer);
            const uint32_t id = dp.send({s}, config_.port);
            answers_sent_++;
            // A new pairwise key goes in only once message 4 has left in the
            // clear (its send completed), or the AP could not read it.
            if (hs_.handshakes() != handshakes)
                wait_sent(dp, id);
        }
        // The keys go in once the answer that confirms them is on its way,
        // as the operating system installs them after message 4.
        if (hs_.handshakes() != handshakes) {
            KeyToInstall k;
            k.pairwise = true;
            k.key = hs_.tk();
            k.peer = bssid_;
            installed_.push_back(k);
            if (installer_)
                installer_(k);
        }
        if (hs_.group_installs() != groups) {
            KeyToInstall k;
            k.pairwise = false;
            k.key = hs_.gtk();
            k.key_id = hs_.gtk_key_id();
            k.rsc = hs_.gtk_rsc();
            installed_.push_back(k);
            if (installer_)
                installer_(k);
        }
        if (hs_.igtk_installs() != igtks) {
            KeyToInstall k;
            k.pairwise = false;
            k.igtk = true;
            k.key = hs_.igtk();
            k.key_id = (uint8_t)hs_.igtk_key_id();
            k.rsc = hs_.igtk_ipn();
            installed_.push_back(k);
            if (installer_)
                installer_(k);
        }
    }
}

}  // namespace host
