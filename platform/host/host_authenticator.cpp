/*
 * Runs the access point's side of the four-way handshake for stations on one port, on a worker
 * thread. Status indications are only queued by on_status; work() turns them into Station entries
 * and handshakes, then feeds in the EAPOL frames read from the data path and installs the
 * resulting keys. Spin lock lock_ covers just pending_ and rekey_asked_, the two members through
 * which other threads hand work over; each hand-over ends by waking the worker. A group rekey
 * spans several passes: next_gtk_ holds the new key until no station owes an answer, and gtk_
 * stays current until then.
 */
#include "platform/host/host_authenticator.h"

#include <algorithm>
#include <cstring>

#include "platform/host/host_data_path.h"
#include "platform/kernel_api.h"
#include "platform/sim_control.h"

namespace host {

namespace {

constexpr NDIS_STATUS kRequestReceived = (NDIS_STATUS)0x40030011;
constexpr NDIS_STATUS kCompletion = (NDIS_STATUS)0x40030012;
constexpr NDIS_STATUS kDisassociation = (NDIS_STATUS)0x40030008;
constexpr size_t kHeaderLen = 24;
// The station's address is read at this offset in all three status indications, which is why
// on_status wants at least 10 bytes.
constexpr size_t kPeerOffset = 4;
constexpr size_t kRequestHead = 20;          // the request's frame body follows
constexpr size_t kCompletionStatus = 12;
constexpr size_t kReassocFlag = 10;
constexpr uint8_t kRsnId = 48;

// Does no bounds check: the caller must know that off + 6 bytes are there.
sim_peers::Mac mac_at(const std::vector<uint8_t>& b, size_t off)
{
    sim_peers::Mac m{};
    std::copy(b.begin() + (long)off, b.begin() + (long)off + 6, m.begin());
    return m;
}

}  // namespace

std::vector<uint8_t> rsn_of_request(const std::vector<uint8_t>& indication)
{
    if (indication.size() < kRequestHead)
        return {};
    // The elements start at byte 24 for an association (4 fixed bytes) and at byte 30 for a
    // reassociation, whose fixed part also holds a 6-byte address.
    const size_t first = kRequestHead + (indication[kReassocFlag] ? 10 : 4);
    for (size_t off = first; off + 2 <= indication.size();) {
        const size_t len = indication[off + 1];
        // An element whose length runs past the end stops the walk, so a truncated one is never
        // returned.
        if (off + 2 + len > indication.size())
            break;
        if (indication[off] == kRsnId)
            return std::vector<uint8_t>(indication.begin() + (long)off, indication.begin() + (long)(off + 2 + len));
        off += 2 + len;
    }
    return {};
}

Authenticator::Authenticator(Adapter* adapter, const AuthenticatorConfig& config, KeyInstaller installer,
                             StationRefuser refuse)
    : adapter_(adapter),
      config_(config),
      installer_(std::move(installer)),
      refuse_(std::move(refuse)),
      pmk_(sim_peers::psk_from_passphrase(config.passphrase, config.ssid)),
      gtk_(sim_peers::random_bytes(16))
{
    KeInitializeSpinLock(&lock_);
    DataPath& dp = DataPath::of(adapter_);
    // Taken before the worker starts, so that indications recorded earlier are skipped.
    seen_ = dp.indications_recorded();
    worker_ = std::make_unique<Worker>("authenticator", [this] { work(); }, [this] { return sleep_us(); });
    if (worker_->running())
        dp.watch_receives(worker_->event());
}

Authenticator::~Authenticator()
{
    // The data path must let go of the worker's event before worker_ is destroyed.
    if (worker_->running())
        DataPath::of(adapter_).watch_receives(nullptr);
}

// Until something comes, or until the next message 1 is due.
int64_t Authenticator::sleep_us() const
{
    int64_t due = -1;
    for (const auto& s : stations_)
        if (s->associated && !s->keyed && !s->refused)
            due = due < 0 ? s->sent_us : std::min(due, s->sent_us);
    if (due < 0)
        return -1;
    return std::max<int64_t>(due + (int64_t)config_.retry_ms * 1000 - plat::now_us(), 0);
}

void Authenticator::on_status(const StatusRecord& r)
{
    if (!worker_->running() || r.port != config_.port ||
        (r.code != kRequestReceived && r.code != kCompletion && r.code != kDisassociation) ||
        r.buffer.size() < kPeerOffset + 6)
        return;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    pending_.push_back(r);
    KeReleaseSpinLock(&lock_, old);
    worker_->wake();
}

// Only sets a flag, so several calls before the worker's next pass make one rekey.
void Authenticator::rekey_group()
{
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    rekey_asked_ = true;
    KeReleaseSpinLock(&lock_, old);
    worker_->wake();
}

void Authenticator::start_rekey()
{
    next_gtk_ = sim_peers::random_bytes(16);
    const uint8_t next_id = gtk_key_id_ == 1 ? 2 : 1;
    for (auto& s : stations_) {
        if (!s->associated || !s->keyed)
            continue;
        s->rekeying = true;
        send_eapol(s->mac, s->hs->rekey_group(next_gtk_, next_id));
    }
    // With no keyed station nobody owes an answer, and the new key goes in at once.
    finish_rekey();
}

// Once no station still owes its answer, the new key goes in for sending.
void Authenticator::finish_rekey()
{
    // An empty next_gtk_ means no rekey is under way; the disassociation path calls here
    // regardless.
    if (next_gtk_.empty() ||
        std::any_of(stations_.begin(), stations_.end(), [](const auto& t) { return t->rekeying; }))
        return;
    gtk_ = next_gtk_;
    gtk_key_id_ = gtk_key_id_ == 1 ? 2 : 1;
    next_gtk_.clear();
    install_group_key();
}

void Authenticator::install_group_key()
{
    KeyToInstall group;
    group.pairwise = false;
    group.key = gtk_;
    group.key_id = gtk_key_id_;
    install(group);
    gtk_installed_ = true;
}

Authenticator::Station* Authenticator::find(const sim_peers::Mac& mac)
{
    for (auto& s : stations_)
        if (s->mac == mac)
            return s.get();
    return nullptr;
}

const Authenticator::Station* Authenticator::station(const sim_peers::Mac& mac) const
{
    return const_cast<Authenticator*>(this)->find(mac);
}

void Authenticator::install(const KeyToInstall& k)
{
    // Recorded even when no installer was given, so installed() shows each key in order.
    installed_.push_back(k);
    if (installer_)
        installer_(k);
}

// An EAPOL frame to a station: from the DS, the access point its source.
void Authenticator::send_eapol(const sim_peers::Mac& to, const sim_peers::Bytes& eapol)
{
    DataPath& dp = DataPath::of(adapter_);
    dp.send({eapol_send_frame(dp, 0x02, to, config_.own, config_.own, &seq_, eapol)}, config_.port);
}

void Authenticator::work()
{
    std::vector<StatusRecord> events;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    // Swapping empties the queue in one short hold of the lock; the sends and callbacks below run
    // without it.
    events.swap(pending_);
    const bool rekey = rekey_asked_;
    rekey_asked_ = false;
    KeReleaseSpinLock(&lock_, old);

    for (const StatusRecord& r : events) {
        const sim_peers::Mac peer = mac_at(r.buffer, kPeerOffset);
        Station* s = find(peer);
        if (!s && r.code != kDisassociation) {
            // Entries are held by pointer and never erased, so a Station* stays valid when the
            // vector grows.
            stations_.push_back(std::make_unique<Station>());
            s = stations_.back().get();
            s->mac = peer;
        }
        if (!s)
            continue;
        if (r.code == kRequestReceived) {
            s->rsn = rsn_of_request(r.buffer);
        } else if (r.code == kCompletion) {
            if (r.buffer.size() < kCompletionStatus + 4 || r.buffer[kCompletionStatus] || r.buffer[kCompletionStatus + 1])
                continue;
            // Associated: a new four-way handshake.
            sim_peers::HandshakeConfig hc;
            hc.authenticator = true;
            hc.pmk = pmk_;
            hc.aa = config_.own;
            hc.spa = peer;
            hc.rsn_a = config_.rsn_ap;
            hc.rsn_s = s->rsn;
            s->hs = std::make_unique<sim_peers::Handshake>(hc);
            // The handshake gets the current group key before its first message; during a rekey
            // that is still the old key.
            s->hs->set_group_key(gtk_, gtk_key_id_);
            s->associated = true;
            s->keyed = false;
            s->refused = false;
            // The first send counts as a try. With tries 3 and retry_ms 1000, message 1 goes out
            // at about 0, 1 and 2 seconds, and the station is refused at about 3.
            s->sends = 1;
            s->sent_us = plat::now_us();
            send_eapol(peer, s->hs->start());
        } else {
            // Gone: its keys with it.
            s->associated = false;
            s->keyed = false;
            s->rekeying = false;
            // A station that leaves no longer owes an answer, and may have been the last one
            // holding up the new group key.
            finish_rekey();
        }
    }

    DataPath& dp = DataPath::of(adapter_);
    ReceiveIndication r;
    while (dp.next_indication(&seen_, &r)) {
        // A data frame to the DS from a station, to the access point, its
        // body an EAPOL frame.
        if (r.port != config_.port || r.data.size() < kHeaderLen || (r.data[0] & 0x0C) != 0x08 ||
            (r.data[1] & 0x03) != 0x01)
            continue;
        // A QoS data frame (0x88 in the first byte) has two more header bytes, so its body starts
        // at 26 instead of 24.
        const size_t hdr = kHeaderLen + ((r.data[0] & 0x80) ? 2 : 0);
        Station* s = find(mac_at(r.data, 10));
        if (!s || !s->associated || r.data.size() < hdr)
            continue;
        sim_peers::Bytes eapol;
        if (!sim_peers::eapol_in_body(sim_peers::Bytes(r.data.begin() + (long)hdr, r.data.end()), &eapol))
            continue;
        // The engine reports progress through counters: comparing them before and after receive()
        // tells whether this frame finished a four-way or a group-key handshake.
        const unsigned handshakes = s->hs->handshakes();
        const unsigned groups = s->hs->group_installs();
        const sim_peers::Bytes answer = s->hs->receive(eapol);
        if (!answer.empty())
            send_eapol(s->mac, answer);
        if (s->hs->handshakes() != handshakes) {
            s->keyed = true;
            KeyToInstall pairwise;
            pairwise.key = s->hs->tk();
            pairwise.peer = s->mac;
            install(pairwise);
            // The group key goes in with the first station keyed; later stations share it, and
            // after that only a rekey installs another.
            if (!gtk_installed_)
                install_group_key();
        } else if (s->rekeying && s->hs->group_installs() != groups) {
            s->rekeying = false;
            finish_rekey();
        }
    }
    // Comes after the frames, so that a station keyed in this very pass is included in the rekey.
    if (rekey)
        start_rekey();

    // Message 1 again where it went unanswered (or came back with a MIC
    // that fails); after the last try the station is sent away.
    const int64_t now = plat::now_us();
    for (auto& s : stations_) {
        if (!s->associated || s->keyed || s->refused || now - s->sent_us < (int64_t)config_.retry_ms * 1000)
            continue;
        if (s->sends >= config_.tries) {
            // Besides limiting the callback to one per association, this takes the station out of
            // sleep_us(), which would otherwise keep returning 0.
            s->refused = true;
            if (refuse_)
                refuse_(s->mac);
            continue;
        }
        s->sends++;
        s->sent_us = now;
        send_eapol(s->mac, s->hs->start());
    }
}

}  // namespace host
