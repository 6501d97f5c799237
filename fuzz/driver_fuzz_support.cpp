/*
 * Gives the driver fuzz targets a simulated machine, a driver brought up on it, ways to send it
 * OID requests, and a check that an input leaves no pool blocks behind. process_world comes before
 * any scenario, and scenarios live until the process ends, so state carries over from one input to
 * the next. keep_connected undoes the part of it that matters to a connected station. Ports that
 * request sees created are remembered in g_made_ports until delete_made_ports removes them. A
 * setup step that fails aborts the process instead of letting the target run on a half-built
 * driver.
 */
#include "fuzz/driver_fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oids.h"
#include "ndis/port_main.h"
#include "platform/sim_control.h"

namespace kel_fuzz {

namespace {

// Ports made by OID_DOT11_CREATE_MAC and not deleted yet (NDIS numbers).
std::vector<ULONG> g_made_ports;

// How long the driver is given to finish with an input: deferred work,
// send completions, the host's returns of what it was indicated.
constexpr int64_t kQuietMs = 20;
// Passes of an input at most: a leak grows the count on every pass after
// the first (a one-off growth is state the driver made on the way).
constexpr int kPasses = 3;
// A block counted after that may be in flight (a work item, a frame on the
// air): it is looked at again this many times, this long apart.
constexpr int kRecounts = 3;
constexpr int64_t kRecountMs = 200;

// The outstanding blocks by tag and size, from the pool's report.
std::map<std::string, long> census()
{
    // The whole report line is the key, so two blocks with the same line give one entry with the
    // value 2.
    std::map<std::string, long> by;
    std::istringstream lines(plat::leak_report());
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            by[line]++;
    return by;
}

std::string grown(const std::map<std::string, long>& before, const std::map<std::string, long>& after)
{
    std::string out;
    for (const auto& [what, n] : after) {
        const auto was = before.find(what);
        // A line absent from the earlier census counts as 0 there. With 2 before and 5 after, 3
        // more are reported; entries that shrank are left out.
        const long more = n - (was == before.end() ? 0 : was->second);
        if (more > 0)
            out += "  " + std::to_string(more) + " more of " + what + "\n";
    }
    return out;
}

uint32_t le32_at(const void* buffer, size_t at)
{
    // Copied because the offset need not be aligned. The caller must have checked that four bytes
    // are there.
    uint32_t v;
    std::memcpy(&v, (const uint8_t*)buffer + at, sizeof v);
    return v;
}

}  // namespace

[[noreturn]] void harness_failed(const char* step)
{
    std::fprintf(stderr, "fuzz harness: %s failed\n", step);
    std::abort();
}

kelsim::Scenario& driver()
{
    // Runs once, on the first call; later calls return the same connected scenario in whatever
    // state the last input left it.
    static kelsim::Scenario* s = [] {
        process_world();
        auto* made = new kelsim::Scenario(kelsim::ScenarioConfig());
        if (!made->up().ok())
            harness_failed("bring-up");
        if (!made->scan().ok())
            harness_failed("scan");
        if (!made->connect().ok())
            harness_failed("connect");
        made->set_packet_filter();
        return made;
    }();
    return *s;
}

void keep_connected()
{
    kelsim::Scenario& s = driver();
    // Extra ports go first, so that port 0 is looked at, and if need be reconnected, without them.
    delete_made_ports(s);
    std::vector<uint8_t> mode(8, 0);
    ULONG written = 0;
    if (s.query_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, mode, &written) != NDIS_STATUS_SUCCESS || written != 8)
        harness_failed("port 0");
    // Asks the access point's side, which may have dropped the station whatever the driver
    // believes.
    bool reconnect = !s.ap().associated(s.chip_mac());
    ULONG current = 0;
    std::memcpy(&current, mode.data() + 4, sizeof current);
    // The mode is the second ULONG of the eight bytes. An input may have turned port 0 into an
    // access point; changing it back forces a reconnect even if the access point still lists the
    // station.
    if (current != DOT11_OPERATION_MODE_EXTENSIBLE_STATION) {
        mode.assign(8, 0);
        mode[4] = (uint8_t)DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
        s.set_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, mode);
        reconnect = true;
    }
    if (!reconnect)
        return;
    // Disconnecting first clears what is left of the old connection. The packet filter is then set
    // again, as after the first connect in driver().
    s.disconnect();
    s.connect();
    s.set_packet_filter();
}

_MP_PORT* driver_port0(kelsim::Scenario& s)
{
    host::Adapter* adapter = s.adapter();
    // The context is used only while the adapter is initialized. Callers must handle null, which
    // also comes back when there is no adapter or context.
    if (!adapter || adapter->state() != host::AdapterState::Initialized)
        return nullptr;
    auto* mp = (MP_ADAPTER*)adapter->context();
    return mp ? PortFindByNumber(mp, 0) : nullptr;
}

void settle(int64_t ms) { plat::run_for_ms(ms); }

void process_world()
{
    static plat::World* world = [] {
        // Set before the World is built, so a violation during its construction aborts too.
        plat::set_verifier_sink([](const std::string& text) {
            std::fprintf(stderr, "platform verifier: %s\n", text.c_str());
            std::abort();
        });
        return new plat::World();   // for the life of the process
    }();
    (void)world;
}

NDIS_OID_REQUEST oid_request(ULONG type, ULONG oid, ULONG port, void* buffer, uint32_t length, uint32_t out_length,
                             PVOID id)
{
    NDIS_OID_REQUEST req{};
    req.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    req.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    req.Header.Size = sizeof req;
    req.RequestType = type;
    req.PortNumber = port;
    req.RequestId = id;
    // The three request kinds share a union, so just the matching part is filled in. Any type
    // other than set or method is laid out as a query, and out_length counts only for a method.
    // The buffer is not copied and must outlive the request.
    switch (type) {
    case NdisRequestSetInformation:
        req.DATA.SET_INFORMATION.Oid = oid;
        req.DATA.SET_INFORMATION.InformationBuffer = buffer;
        req.DATA.SET_INFORMATION.InformationBufferLength = length;
        break;
    case NdisRequestMethod:
        req.DATA.METHOD_INFORMATION.Oid = oid;
        req.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
        req.DATA.METHOD_INFORMATION.InputBufferLength = length;
        req.DATA.METHOD_INFORMATION.OutputBufferLength = out_length;
        break;
    default:
        req.DATA.QUERY_INFORMATION.Oid = oid;
        req.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
        req.DATA.QUERY_INFORMATION.InformationBufferLength = length;
        break;
    }
    return req;
}

ULONG listed_oid(uint16_t index)
{
    static ULONG list[MP_SUPPORTED_OID_COUNT];
    // Built on the first call. The index wraps, so every 16-bit value picks an entry: with 100
    // OIDs, 205 picks number 5. The zero check has to come before the modulo.
    static const ULONG count = MpBuildSupportedOidList(list, MP_SUPPORTED_OID_COUNT);
    if (!count)
        harness_failed("supported-OID list");
    return list[index % count];
}

NDIS_STATUS request(kelsim::Scenario& s, NDIS_OID_REQUEST& req, bool direct)
{
    const NDIS_STATUS status =
        direct ? s.host().direct_oid_request(s.adapter(), &req) : s.host().oid_request(s.adapter(), &req);
    // Only names the union's method part; its fields are read after RequestType has proved that
    // part valid. The new port number is at offset 4, hence the demand for 8 bytes both written
    // and available.
    const auto& m = req.DATA.METHOD_INFORMATION;
    if (status == NDIS_STATUS_SUCCESS && req.RequestType == NdisRequestMethod && m.Oid == OID_DOT11_CREATE_MAC &&
        m.InformationBuffer && m.BytesWritten >= 8 && m.OutputBufferLength >= 8)
        g_made_ports.push_back(le32_at(m.InformationBuffer, 4));
    return status;
}

void delete_made_ports(kelsim::Scenario& s)
{
    // Takes the list over and leaves the global one empty before deleting. Numbers are added on
    // creation only, so one in the list may belong to a port that the input has already deleted.
    const std::vector<ULONG> made = std::move(g_made_ports);
    g_made_ports.clear();
    for (ULONG number : made)
        s.delete_mac(number);
}

// Runs the same input up to three times and fails only if the block count grows on both the second
// and third pass. Counts of 100, 105, 105 pass, as a one-off growth; 100, 105, 110 abort. The pass
// must therefore be repeatable, reading its input from the start each time.
void leak_checked(const std::function<void()>& pass)
{
    const auto run = [&pass] {
        pass();
        settle(kQuietMs);
        return allocations();
    };
    size_t before = run();
    // Kept only for the failure text, which thus lists the growth since the first pass, not just
    // that of the last one.
    const std::map<std::string, long> first = census();
    size_t after = 0;
    for (int passes = 2; passes <= kPasses; passes++) {
        after = run();
        // Waits only while the count is too high and stops once it is back, so an input that
        // leaves nothing behind costs no extra time.
        for (int again = 0; after > before && again < kRecounts; again++) {
            settle(kRecountMs);
            after = allocations();
        }
        if (after <= before)
            return;
        before = after;
    }
    std::fprintf(stderr, "the input left pool blocks behind on each of its passes after the first (%zu now):\n%s",
                 after, grown(first, census()).c_str());
    std::abort();
}

void must(NDIS_STATUS status, const char* step)
{
    // Anything but plain success aborts, a pending status included.
    if (status != NDIS_STATUS_SUCCESS)
        harness_failed(step);
}

kelsim::Scenario* wifi_direct_scenario(uint8_t owner_channel)
{
    process_world();
    kelsim::ScenarioConfig config;
    config.ap.channel = 11;   // the scripted access point, switched off
    config.adapter_parameters = {{u"defaultApChannel", owner_channel}, {u"defaultApPhyMode", 8}};
    // Unlike driver(), each call makes a new scenario, so a caller should keep the pointer and not
    // call again per input.
    auto* s = new kelsim::Scenario(config);   // for the life of the process
    if (!s->up().ok())
        harness_failed("bring-up");
    s->silence(0);
    return s;
}

void make_device_port(host::wfd::Service& os, uint8_t listen_channel, ULONG* port, sim_peers::Mac* address)
{
    namespace wfd = host::wfd;
    // Creation comes first because it fills in the port number and address that the later steps
    // use.
    must(os.create_port(wfd::kModeDevice, port, address), "device port");
    wfd::DeviceCapability cap;
    cap.service_discovery = cap.concurrent_operation = cap.invitation_procedure = true;
    must(os.set(*port, wfd::kOidDeviceCapability, wfd::encode(cap)), "device capability");
    wfd::DeviceInfo info;
    info.address = *address;
    info.name = "kel-fuzz";
    must(os.set(*port, wfd::kOidDeviceInfo, wfd::encode(info)), "device information");
    must(os.set(*port, wfd::kOidDeviceListenChannel, {0, 0, 0, 0, listen_channel, 0}), "listen channel");
}

void make_open_owner_port(host::wfd::Service& os, const sim_peers::Mac& device, const std::string& ssid,
                          uint8_t channel, ULONG* port, sim_peers::Mac* address)
{
    namespace wfd = host::wfd;
    must(os.create_port(wfd::kModeGroupOwner, port, address), "owner port");
    // The group is named by the device port's address and the SSID; the owner port's own address
    // is the one returned through the last parameter.
    must(os.set(*port, wfd::kOidDesiredGroupId, wfd::encode(wfd::GroupId{device, ssid})), "group id");
    wfd::GroupStart start;
    start.channel = channel;
    must(os.set(*port, wfd::kOidGroupStartParameters, wfd::encode(start)), "group start parameters");
    // Open system and no ciphers let a peer join without a key handshake.
    must(os.set(*port, wfd::kOidEnabledAuthenticationAlgorithm, wfd::dot11_list(1)), "open system");
    must(os.set(*port, wfd::kOidEnabledUnicastCipherAlgorithm, wfd::dot11_list(0)), "no pairwise cipher");
    must(os.set(*port, wfd::kOidEnabledMulticastCipherAlgorithm, wfd::dot11_list(0)), "no group cipher");
    must(os.set_packet_filter(*port), "owner packet filter");
}

}  // namespace kel_fuzz
