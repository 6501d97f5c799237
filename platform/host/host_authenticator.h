// The host as the operating system's authenticator on a soft access point's
// port: when a station's association completes (the completion indication,
// handed in from the adapter's indication hook), it runs the four-way
// handshake with it over the data path, on the handshake engine the
// scripted peers use: EAPOL-Key messages 1 and 3 go down as 802.11 data
// frames from the DS with the exemption the operating system gives EAPOL,
// messages 2 and 4 come up as data indications. The station's RSN element
// is the one its association request carried (the request-received
// indication). Once message 4 is in, the station's pairwise key and the
// group key go in through the installer the test gives (the key OIDs). A
// message 1 left unanswered, or answered with a MIC that fails (a wrong
// passphrase), is sent again after a while, a few times; then the station
// is sent away through the callback the test gives (the disassociation
// OID). A new group key is handed out on request by the group-key
// handshake. Its own thread does the work at PASSIVE level on the virtual
// clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/host_supplicant.h"
#include "platform/host/host_worker.h"
#include "sim/peers/eapol_handshake.h"

namespace host {

struct AuthenticatorConfig {
    std::string passphrase;
    std::string ssid;
    sim_peers::Mac own{};   // the access point's address (the BSSID)
    // The access point's RSN element as the operating system configured it
    // (repeated in message 3; the station compares it with the beacon's).
    std::vector<uint8_t> rsn_ap = sim_peers::rsn_element();
    ULONG port = 0;
    int tries = 3;                // sends of message 1 before the station is sent away
    uint32_t retry_ms = 1000;     // an unanswered message 1 is sent again after this
};

// The RSN element of the association request an incoming-association
// request-received indication carries (after the capability and listen
// interval, and the current AP of a reassociation); empty when none.
std::vector<uint8_t> rsn_of_request(const std::vector<uint8_t>& indication);

// Sends a station away (the operating system's disassociation request).
using StationRefuser = std::function<void(const sim_peers::Mac&)>;

class Authenticator {
public:
    // Watches the adapter's receive indications from now on; the group key
    // (key id 1) is drawn here.
    Authenticator(Adapter* adapter, const AuthenticatorConfig& config, KeyInstaller installer,
                  StationRefuser refuse);
    ~Authenticator();
    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    // A status indication of the adapter (call it from the indication
    // hook): request received, association completion, disassociation.
    void on_status(const StatusRecord& r);

    // A new group key under the other key id (1, 2) for every station that
    // holds its keys: the group-key handshake with each (message 1 under
    // its pairwise key); the key goes in once all of them have answered.
    void rekey_group();

    // A station the authenticator has dealt with.
    struct Station {
        sim_peers::Mac mac{};
        std::vector<uint8_t> rsn;   // from its association request
        std::unique_ptr<sim_peers::Handshake> hs;   // of its last association
        bool associated = false;
        int sends = 0;              // of message 1
        int64_t sent_us = 0;
        bool keyed = false;         // message 4 taken, its keys installed
        bool refused = false;       // sent away
        bool rekeying = false;      // the new group key's message 2 still awaited
    };
    // Null for a station it has not seen associate.
    const Station* station(const sim_peers::Mac& mac) const;
    const std::vector<uint8_t>& group_key() const { return gtk_; }
    uint8_t group_key_id() const { return gtk_key_id_; }
    const std::vector<KeyToInstall>& installed() const { return installed_; }

private:
    void work();
    int64_t sleep_us() const;
    void start_rekey();
    void finish_rekey();
    void install_group_key();
    void send_eapol(const sim_peers::Mac& to, const sim_peers::Bytes& eapol);
    void install(const KeyToInstall& k);
    Station* find(const sim_peers::Mac& mac);

    Adapter* adapter_;
    AuthenticatorConfig config_;
    KeyInstaller installer_;
    StationRefuser refuse_;
    sim_peers::Bytes pmk_;
    sim_peers::Bytes gtk_;
    uint8_t gtk_key_id_ = 1;
    bool gtk_installed_ = false;
    std::vector<std::unique_ptr<Station>> stations_;
    std::vector<KeyToInstall> installed_;
    size_t seen_ = 0;
    uint16_t seq_ = 0;
    KSPIN_LOCK lock_{};
    std::vector<StatusRecord> pending_;   // under the lock: from the indications
    bool rekey_asked_ = false;            // under the lock
    sim_peers::Bytes next_gtk_;           // being handed out
    std::unique_ptr<Worker> worker_;
};

}  // namespace host
