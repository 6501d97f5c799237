// The miniport fake's log and settings, shared by the recording wrappers of
// the miniport core's tests (the AMP port's targets, the role command, the
// multi-domain query, ...): every scripted call is noted in one ordered log;
// results come from the settings. Objects the fakes create are tracked
// memory, so one never released shows as a leak.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lmac/kel_dev.h"
#include "ndis/mp_registry.h"
#include "ndis/port_main.h"

namespace kel_fake {

struct Miniport {
    // Statuses by function name (absent: success).
    std::map<std::string, NDIS_STATUS> status;
    ULONG association_entries = 0;           // entries the association enumerations report
    bool p2p_client_connected = false;      // P2pClientIsConnected
    // The access point's relay completion.
    std::function<void(MP_ADAPTER*, struct _NET_BUFFER_LIST*, BOOLEAN)> ap_complete;
    // Runs inside every later OID handler, with its name (to answer it).
    std::function<NDIS_STATUS(const std::string&, MP_PORT*, PVOID, ULONG, PULONG, PULONG)> on_handler;
    std::vector<ULONG> nic_values;           // values the roles' NIC-specific steps were given
    std::vector<MP_PORT*> handler_ports;     // the port of each later OID handler call
    // Runs at every noted call, with its name (to look at the world then).
    std::function<void(const std::string&)> on_call;

    std::vector<std::string> calls;          // names in call order
    std::vector<MP_PORT*> ports;             // live ports of the fake type allocators

    void note(const std::string& name)
    {
        calls.push_back(name);
        if (on_call)
            on_call(name);
    }
    size_t count(const std::string& name) const;
    // Index of the first call of name at or after from, -1 when none.
    long index_of(const std::string& name, size_t from = 0) const;
    NDIS_STATUS status_of(const std::string& name) const;

    // A group value, as the running host's parameter of the record at that
    // place (the record's own size decides what lands in the block).
    void set_u32(uint32_t group, uint32_t offset, uint32_t value);
    void set_u16(uint32_t group, uint32_t offset, uint16_t value) { set_u32(group, offset, value); }
    void set_u8(uint32_t group, uint32_t offset, uint8_t value) { set_u32(group, offset, value); }
};

Miniport& miniport();
void reset_miniport();

// What the station's scans read of the station's later units (periodic
// decision, connection, ad hoc, candidates) and what they were told.
struct StationScanWorld {
    std::vector<ULONG> adhoc_left_reasons;  // StaAdhocPeerLeft
    // The association values of the completion indication.
    ULONG auth_algorithm = 1, mgmt_cipher = 0, comeback_time = 0;
};
StationScanWorld& station_scan_world();

// Drops a node reference the caller took after delay_ms, on a system thread
// of its own (a vap whose BSS node is still held ends only then).
void release_node_later(struct ieee80211_node* ni, int64_t delay_ms);

}  // namespace kel_fake
