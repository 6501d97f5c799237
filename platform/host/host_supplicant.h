// The host as the operating system's supplicant on one adapter's port:
// EAPOL-Key frames come up as data indications (802.11 data frames from
// the access point), go to the handshake engine the scripted station uses
// too, and the answers go down the send path as 802.11 data frames with the
// exemption the operating system gives EAPOL (sent in the clear while no
// pairwise key is installed). It follows the port's association: each
// association start the port indicates names the access point whose EAPOL
// frames it takes from then on, with a handshake of its own (a fresh
// replay counter). When the four-way handshake ends, and at each new group
// key, the keys are installed as the operating system does: through the
// installer the test gives (the key OIDs, or a host-side stand-in for them
// until they exist), a group key with the receive counter its frame gave.
// Its own thread does the work at PASSIVE level on the virtual clock, woken
// by each indication.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/host_worker.h"
#include "sim/peers/eapol_handshake.h"

namespace host {

class DataPath;
struct SendFrame;

struct SupplicantConfig {
    std::string passphrase;
    std::string ssid;
    sim_peers::Mac own{};     // the adapter's address
    sim_peers::Mac bssid{};   // the access point's, until the port names another
    // The RSN elements of the two sides: the station's (as its association
    // request carried it) and the access point's (as its beacons do).
    std::vector<uint8_t> rsn_station = sim_peers::rsn_element();
    std::vector<uint8_t> rsn_ap = sim_peers::rsn_element();
    // When given, asked for the station's RSN element as each message 1
    // comes (the association that carried it is then done); an empty
    // answer keeps rsn_station.
    std::function<std::vector<uint8_t>()> station_rsn;
    ULONG port = 0;
};

// A key to install: the pairwise key of the access point, or a group key
// with its id and receive counter.
struct KeyToInstall {
    bool pairwise = true;
    std::vector<uint8_t> key;   // 16 bytes (CCMP)
    uint8_t key_id = 0;
    sim_peers::Mac peer{};      // the access point (pairwise)
    uint64_t rsc = 0;           // group: the packet number the access point's group key stands at
    bool igtk = false;          // the integrity group key (key id 4 or 5, rsc its IPN)
};
using KeyInstaller = std::function<void(const KeyToInstall&)>;

// An EAPOL frame as the operating system sends it: an 802.11 data frame
// with the direction bits (0x01 to the DS, 0x02 from it), the three
// addresses, the next sequence number of *seq, the LLC/SNAP header and the
// 802.1X frame, behind the backfill; exempt from encryption while the peer
// has no pairwise key.
SendFrame eapol_send_frame(DataPath& dp, uint8_t direction, const sim_peers::Mac& a1, const sim_peers::Mac& a2,
                           const sim_peers::Mac& a3, uint16_t* seq, const sim_peers::Bytes& eapol);

class Supplicant {
public:
    // Watches the adapter's receive indications from now on.
    Supplicant(Adapter* adapter, const SupplicantConfig& config, KeyInstaller installer);
    ~Supplicant();
    Supplicant(const Supplicant&) = delete;
    Supplicant& operator=(const Supplicant&) = delete;

    // The handshake with the current access point.
    const sim_peers::Handshake& handshake() const { return hs_; }
    const sim_peers::Mac& bssid() const { return bssid_; }
    // Associations followed (a fresh handshake each).
    unsigned associations() const { return associations_; }
    // EAPOL frames taken and answers sent down; keys installed.
    unsigned eapol_frames() const { return eapol_frames_; }
    unsigned answers_sent() const { return answers_sent_; }
    const std::vector<KeyToInstall>& installed() const { return installed_; }

private:
    void work();
    void follow_association();
    void wait_sent(DataPath& dp, uint32_t id);

    Adapter* adapter_;
    SupplicantConfig config_;
    KeyInstaller installer_;
    sim_peers::Mac bssid_{};
    sim_peers::Handshake hs_;
    size_t seen_ = 0;   // the number of the next receive indication to read
    size_t statuses_seen_ = 0;
    unsigned associations_ = 0;
    unsigned eapol_frames_ = 0;
    unsigned answers_sent_ = 0;
    uint16_t seq_ = 0;
    std::vector<KeyToInstall> installed_;
    std::unique_ptr<Worker> worker_;
};

}  // namespace host
