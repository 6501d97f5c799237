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

sim_peers::HandshakeConfig handshake_config(const SupplicantConfig& c)
{
    sim_peers::HandshakeConfig h;
    h.pmk = sim_peers::psk_from_passphrase(c.passphrase, c.ssid);
    h.aa = c.bssid;
    h.spa = c.own;
    h.rsn_a = c.rsn_ap;
    h.rsn_s = c.rsn_station;
    return h;
}

}  // namespace

struct Supplicant::Thread {
    Supplicant* owner = nullptr;
    KEVENT wake{};
    PVOID handle = nullptr;
    bool stop = false;

    static void main(PVOID context)
    {
        auto* t = static_cast<Thread*>(context);
        for (;;) {
            KeWaitForSingleObject(&t->wake, Executive, KernelMode, FALSE, nullptr);
            if (t->stop)
                PsTerminateSystemThread(STATUS_SUCCESS);
            t->owner->work();
        }
    }
};

Supplicant::Supplicant(Adapter* adapter, const SupplicantConfig& config, KeyInstaller installer)
    : adapter_(adapter), config_(config), installer_(std::move(installer)), hs_(handshake_config(config))
{
    DataPath& dp = DataPath::of(adapter_);
    seen_ = dp.indications().size();
    auto t = std::make_unique<Thread>();
    t->owner = this;
    KeInitializeEvent(&t->wake, SynchronizationEvent, FALSE);
    HANDLE h = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Thread::main, t.get()))) {
        plat::verifier_report("host: no thread for the supplicant");
        return;
    }
    ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &t->handle, nullptr);
    ZwClose(h);
    thread_ = std::move(t);
    dp.watch_receives(&thread_->wake);
}

Supplicant::~Supplicant()
{
    if (!thread_)
        return;
    DataPath::of(adapter_).watch_receives(nullptr);
    thread_->stop = true;
    KeSetEvent(&thread_->wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(thread_->handle, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_->handle);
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

void Supplicant::work()
{
    DataPath& dp = DataPath::of(adapter_);
    while (seen_ < dp.indications().size()) {
        const ReceiveIndication r = dp.indications()[seen_++];
        // An 802.11 data frame (no QoS) from the access point to us, its
        // body an EAPOL frame.
        if (r.port != config_.port || r.data.size() < kHeaderLen || (r.data[0] & 0xFC) != 0x08)
            continue;
        if (!std::equal(config_.bssid.begin(), config_.bssid.end(), r.data.begin() + 10))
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
        const sim_peers::Bytes answer = hs_.receive(eapol);
        if (!answer.empty()) {
            std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
            f.insert(f.end(), config_.bssid.begin(), config_.bssid.end());
            f.insert(f.end(), config_.own.begin(), config_.own.end());
            f.insert(f.end(), config_.bssid.begin(), config_.bssid.end());
            f.push_back((uint8_t)(seq_ << 4));
            f.push_back((uint8_t)(seq_ >> 4));
            seq_ = (uint16_t)((seq_ + 1) & 0x0FFF);
            f.insert(f.end(), sim_peers::kEapolLlc, sim_peers::kEapolLlc + sizeof sim_peers::kEapolLlc);
            f.insert(f.end(), answer.begin(), answer.end());
            SendFrame s;
            const ULONG room = dp.backfill();
            f.insert(f.begin(), room, 0);
            s.mdls = {f};
            s.data_offset = room;
            s.exemption = kExemptWithoutPairwiseKey;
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
            k.peer = config_.bssid;
            installed_.push_back(k);
            if (installer_)
                installer_(k);
        }
        if (hs_.group_installs() != groups) {
            KeyToInstall k;
            k.pairwise = false;
            k.key = hs_.gtk();
            k.key_id = hs_.gtk_key_id();
            installed_.push_back(k);
            if (installer_)
                installer_(k);
        }
    }
}

}  // namespace host
