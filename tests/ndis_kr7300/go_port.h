// The group owner's steps of the scenario that the operating system will
// reach through layers not built yet: the owner's P2P attributes as the
// NDIS Wi-Fi Direct port will pass them from the OS's capability and device
// information OIDs, the OS's absence schedule as the private OID
// 0xFFA31015 will pass it (the access-point port's pass-through), and the
// radio's off-channel NoA switch as its private station OID will set it.
// The port is the adapter's group-owner port (port 0 or a created one),
// made by the OS's operation-mode OID.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ieee80211_p2p_go_os_noa_entry;

namespace kelsim {

class Scenario;

struct GoAttributes {
    uint8_t device_capability = 0x25;   // service discovery, concurrent, invitation procedure
    uint8_t group_capability = 0x00;    // the owner's bit is added by the group owner
    uint8_t device_address[6] = {};     // 0: the port's own address
    std::string name = "kelwifi-go";
};

// The port's group owner takes the attributes; 0 or the first failing status.
int go_set_attributes(Scenario& scenario, const GoAttributes& attributes, size_t s = 0);
// The OS's absence entries {count, start ms after the reference TBTT,
// duration ms}: the group owner's status.
int go_set_noa_schedule(Scenario& scenario, const std::vector<ieee80211_p2p_go_os_noa_entry>& entries, size_t s = 0);
// The group owner's parameter (its own ids).
int go_set_param(Scenario& scenario, uint32_t id, uint32_t value, size_t s = 0);
// The radio's off-channel NoA switch as its private station OID will set
// it: group owners made afterwards announce the radio's off-channel
// absences. 0, or 0xC0000001 without an adapter.
int go_set_offchannel_noa(Scenario& scenario, bool on, size_t s = 0);

}  // namespace kelsim
