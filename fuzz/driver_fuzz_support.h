// The whole driver as its fuzz targets drive it, the way the operating
// system and the air do: one world per process, the driver loaded on a
// simulated kr7300 beside a scripted access point, brought up, scanned and
// connected (open system) on first use. An input may end the association
// (a deauthentication, a disconnect OID), make port 0 another kind of port
// or make ports of its own: the next one finds the station port connected
// again and the input's ports deleted, as the operating system leaves them.
#pragma once

#include <functional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/host/host_wfd.h"
#include "tools/kelsim/scenario.h"

namespace kel_fuzz {

// The process's driver, connected on first use (a failure aborts: the
// harness is broken, not the input).
kelsim::Scenario& driver();
// Port 0 a station port again (the operation-mode OID) when an input made it
// something else, the ports the inputs made deleted, and the station
// connected again when the access point no longer has it.
void keep_connected();
// The driver's port 0 as it holds it now (an operation-mode change replaces
// the port object, so the pointer is not to be kept across requests), for
// the targets that feed its receive path directly; null before the driver
// is up.
struct _MP_PORT* driver_port0(kelsim::Scenario& s);
// Lets the driver's deferred work, timers and receive returns run.
void settle(int64_t ms);

// The process's world, made once, with a verifier that aborts: a report is
// a finding. Every whole-driver target sets it up before its scenario.
void process_world();
// A broken harness, not an input: says which step failed and aborts.
[[noreturn]] void harness_failed(const char* step);
// An OID request of the given type as NDIS hands it to the miniport.
NDIS_OID_REQUEST oid_request(ULONG type, ULONG oid, ULONG port, void* buffer, uint32_t length, uint32_t out_length,
                             PVOID id);
// The OID at the index (taken modulo the list's length, so that every OID
// the driver lists as supported can be drawn) of the driver's supported-OID
// list as its tables build it.
ULONG listed_oid(uint16_t index);
// A request through the host as NDIS issues it (a pended one waited for);
// its status. A port the driver made by OID_DOT11_CREATE_MAC is noted for
// delete_made_ports.
NDIS_STATUS request(kelsim::Scenario& s, NDIS_OID_REQUEST& req, bool direct = false);
// OID_DOT11_DELETE_MAC for every port request() saw made, as the operating
// system deletes the ports it made.
void delete_made_ports(kelsim::Scenario& s);

// Runs pass (one input and what forgets it: the peers and ports it made,
// dropped as the operating system and the air drop them) again and again,
// each time letting the driver quiesce and the host give back what it holds.
// What the first pass leaves is the driver's state (a cache entry, a
// setting, a table grown); the next pass must add nothing on top of that,
// and when it does, a third must not either (a one-off growth is state the
// driver made on the way). Blocks every pass adds are a leak: reported by
// tag and size, then the process aborts, so the input that leaks is the one
// libFuzzer keeps.
void leak_checked(const std::function<void()>& pass);

// ---- Wi-Fi Direct ports as the operating system's service makes them
// (a step that fails aborts: the harness is broken, not the input)
void must(NDIS_STATUS status, const char* step);
// The driver up with its access point silent, the adapter's default
// access-point channel the one given.
kelsim::Scenario* wifi_direct_scenario(uint8_t owner_channel);
// A device port with the device's capability and information and its
// listen channel (not discoverable yet); its number and address.
void make_device_port(host::wfd::Service& os, uint8_t listen_channel, ULONG* port, sim_peers::Mac* address);
// A group-owner port of an open group (the device's group id with the
// SSID, the channel in its start parameters) with its packet filter, not
// started; its number and address.
void make_open_owner_port(host::wfd::Service& os, const sim_peers::Mac& device, const std::string& ssid,
                          uint8_t channel, ULONG* port, sim_peers::Mac* address);

}  // namespace kel_fuzz
