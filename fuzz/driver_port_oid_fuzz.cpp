// OID requests and NIC-specific extension commands through the host into
// the whole driver, on each kind of port the operating system makes: the
// station port (port 0), a Wi-Fi Direct device port (discoverable), a
// started group owner and a client port configured to join a group, the
// last three made by OID_DOT11_CREATE_MAC and configured by their OIDs as
// the OS does. Per request: a selector byte (bits 0-1: query, set, method or
// statistics query; a command's direction: query, set, method, method;
// bits 2-3: the port, station, device, owner or client; bit 4: a
// NIC-specific extension command instead of an OID; bit 5: on the direct
// path (OIDs); bit 6: the number drawn by the next two bytes, from the
// driver's supported-OID list (for a command: the command codes, then that
// list), else the next four bytes are the number; bit 7: a command in its
// short form), a 16-bit length (at most 4096; a method OID's output length
// follows), then the buffer's bytes (the rest zero). An OID's buffer has its
// own exact size; a command goes in the long form (direction, code, the 16
// bytes the driver fills) or the short form (code) before its payload, as
// the method OID_DOT11_NIC_SPECIFIC_EXTENSION with the request's size both
// ways. Several requests may follow one another. After them the OS puts its
// ports back: the ports the input made deleted, port 0 a station port again,
// and the three ports made again when the input deleted one or changed its
// kind. Each input runs under the leak check.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/driver_fuzz_support.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/port_main.h"
#include "platform/host/host_companion.h"
#include "platform/host/host_wfd.h"
#include "platform/sim_control.h"

namespace {

namespace wfd = host::wfd;
using sim_peers::Mac;

constexpr uint32_t kMaxBuffer = 4096;
constexpr int kMaxRequests = 4;
constexpr uint8_t kOwnerChannel = 6;
const char kGroupSsid[] = "DIRECT-kf";
const ULONG kTypes[4] = {NdisRequestQueryInformation, NdisRequestSetInformation, NdisRequestMethod,
                         NdisRequestQueryStatistics};
const ULONG kDirections[4] = {host::companion::kQuery, host::companion::kSet, host::companion::kMethod,
                              host::companion::kMethod};
constexpr size_t kShortForm = 4;

// The codes the extension serves itself; any other code goes through as an OID.
const ULONG kCommands[] = {
    0xFF100111, 0xFF100112, 0xFF100113, 0xFF100114, 0xFF100210, 0xFF100211, 0xFF100212, 0xFF500001, 0xFF500002,
    0xFFA3000A, 0xFFA3000B, 0xFFA3000C, 0xFFA3000D, 0xFFA3000E, 0xFFA31013, 0xFFA31014, 0xFFA31015, 0xFFA31016,
    0xFFA31017, 0xFFA31018, 0xFFA31019, 0xFFA3101B, 0xFFA3101C, 0xFFA50000, 0xFFA50001, 0xFFA50002, 0xFFA50003,
    0xFFA50004, 0xFFA50005, 0xFFA50006, 0xFFA50007, 0xFFA5000B, 0xFFA5000D, 0xFFA5000E, 0xFFA5000F, 0xFFA50010,
    0xFFA50011, 0xFFA50012, 0xFFA50013, 0xFFA50015, 0xFFA50020, 0xFFA50021, 0xFFA50022, 0xFFA50023, 0xFFA50024,
    0xFFA50025, 0xFFA50026, 0xFFA50027, 0xFFA50028, 0xFFA50029, 0xFFA5002A, 0xFFA5002B, 0xFFA5002C, 0xFFA5002D,
    0xFFA5002F, 0xFFB50000, 0xFFB50001, 0xFFB50002, 0xFFB50003, OID_DOT11_NIC_SPECIFIC_EXTENSION,
    OID_KEL_NIC_SPECIFIC_COMMAND,
};
constexpr uint16_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// The OS's side of the driver: its Wi-Fi Direct service and the ports it made.
struct Ports {
    kelsim::Scenario* scenario = nullptr;
    std::unique_ptr<wfd::Service> os;
    ULONG device = 0, owner = 0, client = 0;   // NDIS port numbers
    Mac device_mac{};
};

// The three Wi-Fi Direct ports made and configured as the OS does.
void make_ports(Ports& p)
{
    wfd::Service& os = *p.os;
    Mac mac{};
    kel_fuzz::make_device_port(os, 1, &p.device, &p.device_mac);
    kel_fuzz::must(os.set(p.device, wfd::kOidListenStateDiscoverability, {24, 0, 0, 0}), "discoverability");
    kel_fuzz::make_open_owner_port(os, p.device_mac, kGroupSsid, kOwnerChannel, &p.owner, &mac);
    kel_fuzz::must(os.set(p.owner, wfd::kOidStartGoRequest, {}), "group start");

    kel_fuzz::must(os.create_port(wfd::kModeClient, &p.client, &mac), "client port");
    const Mac other_owner{0x02, 0x5B, 0, 0, 0, 0x20};
    kel_fuzz::must(os.set(p.client, wfd::kOidDesiredGroupId, wfd::encode(wfd::GroupId{other_owner, "DIRECT-ot"})),
                   "join group id");
    wfd::GroupJoin join;
    join.channel = 11;
    kel_fuzz::must(os.set(p.client, wfd::kOidGroupJoinParameters, wfd::encode(join)), "join parameters");
    kel_fuzz::must(os.set_packet_filter(p.client), "client packet filter");
    plat::run_for_ms(300);
}

Ports& ports()
{
    static Ports* p = [] {
        auto* made = new Ports();
        made->scenario = kel_fuzz::wifi_direct_scenario(kOwnerChannel);
        made->os = std::make_unique<wfd::Service>(made->scenario->host(), made->scenario->adapter());
        make_ports(*made);
        return made;
    }();
    return *p;
}

// The kind of the port with that NDIS number now, 0 when there is none.
MP_PORT_TYPE kind_of(kelsim::Scenario& s, ULONG number)
{
    auto* a = (MP_ADAPTER*)s.adapter()->context();
    MP_PORT* port = a ? PortFindByNumber(a, number) : nullptr;
    return port ? port->PortType : (MP_PORT_TYPE)0;
}

// The OS puts its ports back as they were.
void restore(Ports& p)
{
    kelsim::Scenario& s = *p.scenario;
    kel_fuzz::delete_made_ports(s);
    if (kind_of(s, 0) != MP_PORT_TYPE_STA) {
        std::vector<uint8_t> mode(8, 0);
        mode[4] = (uint8_t)DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
        s.set_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, mode);
    }
    if (kind_of(s, p.device) == MP_PORT_TYPE_WFD_DEVICE && kind_of(s, p.owner) == MP_PORT_TYPE_WFD_GO &&
        kind_of(s, p.client) == MP_PORT_TYPE_WFD_CLIENT)
        return;
    for (ULONG number : {p.client, p.owner, p.device})
        if (kind_of(s, number))
            p.os->delete_port(number);
    make_ports(p);
}

void requests(Ports& p, const uint8_t* data, size_t size)
{
    kelsim::Scenario& s = *p.scenario;
    kel_fuzz::Input in{data, size};
    for (int n = 0; n < kMaxRequests && !in.empty(); n++) {
        const uint8_t sel = in.u8();
        const ULONG numbers[4] = {0, p.device, p.owner, p.client};
        const ULONG port = numbers[sel >> 2 & 3];
        const bool command = sel & 0x10;
        ULONG code;
        if (!(sel & 0x40)) {
            code = in.u32();
        } else {
            const uint16_t index = in.u16();
            code = command && index % (kCommandCount + 1) < kCommandCount ? kCommands[index % (kCommandCount + 1)]
                                                                          : kel_fuzz::listed_oid(index);
        }
        const uint32_t len = in.u16() % (kMaxBuffer + 1);
        if (command) {
            std::vector<uint8_t> b = (sel & 0x80) ? std::vector<uint8_t>(kShortForm, 0)
                                                  : host::companion::long_form(code, {}, kDirections[sel & 3]);
            std::memcpy(&b[sel & 0x80 ? 0 : 4], &code, 4);
            const size_t head = b.size();
            b.resize(head + len);
            in.take(b.data() + head, len);
            NDIS_OID_REQUEST req = kel_fuzz::oid_request(NdisRequestMethod, host::companion::kOidNicSpecificExtension,
                                                         port, b.data(), (uint32_t)b.size(), (uint32_t)b.size(),
                                                         (PVOID)0xC0DE);
            kel_fuzz::request(s, req);
        } else {
            const uint32_t out_len = (sel & 3) == 2 ? in.u16() % (kMaxBuffer + 1) : 0;
            std::vector<uint8_t> buffer(len > out_len ? len : out_len);
            in.take(buffer.data(), len);
            NDIS_OID_REQUEST req = kel_fuzz::oid_request(kTypes[sel & 3], code, port,
                                                         buffer.empty() ? nullptr : buffer.data(), len, out_len,
                                                         (PVOID)0xF0F0);
            kel_fuzz::request(s, req, sel & 0x20);
        }
        kel_fuzz::settle(1);
    }
    restore(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Ports& p = ports();
    restore(p);
    kel_fuzz::leak_checked([&] { requests(p, data, size); });
    return 0;
}
