/*
 * Drives whole-driver runs on simulated hardware. The constructor builds the air, the access
 * points, one chip with its PCI function per station, an optional scripted station and the host
 * that plays NDIS. up() then loads the driver and starts each adapter, and down() pauses, halts
 * and unloads. In between, methods hand byte-built OID requests or frames to the host, run
 * simulated time for a fixed window and report what was added to the host's and access points'
 * growing logs since a count taken beforehand. Stations are picked by index, and state about the
 * run's end gathers in down_, which down() returns.
 */
#include "tools/kelsim/scenario.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oids.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "platform/host/host_companion.h"
#include "platform/host/host_wfd.h"
#include "platform/sim_control.h"
#include "sim/kr7100/kr7100_cal_image.h"
#include "sim/kr7200/kr7200_images.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "sim/kr7300/kr7300_wow_match.h"
#include "tools/kelsim/kr7100_run.h"
#include "tools/kelsim/kr7200_run.h"
#include "umac/adapter/kel_adapter.h"

namespace kelsim {

const uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x12, 0x34};
const sim_peers::Mac kPeerStationMac{0x02, 0x5A, 0, 0, 0, 0x01};

namespace {

// How long each step lets simulated time run before it reads its results. The callers run the full
// window even when the answer comes early, so results are complete at the end of it and a run's
// timing does not depend on how fast the driver answers.
constexpr int64_t kScanWindowMs = 15000;
constexpr int64_t kConnectWindowMs = 10000;
constexpr int64_t kFrameWindowMs = 100;
constexpr int64_t kDisconnectWindowMs = 1000;
constexpr int64_t kAfterHaltMs = 1000;
constexpr int64_t kReturnDelayUs = 1000;
constexpr uint32_t kAdapterBus = 1;            // the adapters' PCI bus behind the legacy ports

// An active wildcard scan request with no channel list.
std::vector<uint8_t> wildcard_scan()
{
    // The fixed part is followed by one 36-byte SSID record, a 4-byte length and 32 bytes of name.
    // It stays zero, and a zero-length SSID is what makes the scan a wildcard one.
    std::vector<uint8_t> b(DOT11_SCAN_BUFFER + 36, 0);
    auto put = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
    // 3 is any BSS type, infrastructure and independent alike.
    put(DOT11_SCAN_BSS_TYPE, 3);
    put(DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_ACTIVE);
    put(DOT11_SCAN_SSID_COUNT, 1);
    // Both offsets count from the start of the variable part and point just past the single SSID
    // record, where nothing follows: no PHY list and no extra elements.
    put(DOT11_SCAN_PHY_INFOS_OFFSET, 36);
    put(DOT11_SCAN_IES_OFFSET, 36);
    return b;
}

// The top byte is widened before its shift, since a byte promoted to int and shifted by 24 could
// reach the sign bit. The caller makes sure four bytes are there.
uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Turns a centre frequency in MHz into a channel number, 0 when it lies in neither band. 2437
// gives (2437 - 2407) / 5 = 6 and 5180 gives (5180 - 5000) / 5 = 36.
uint8_t channel_of(uint32_t freq)
{
    // Channel 14 lies off the 5 MHz grid of the others, so the formula below would give 15 for it.
    if (freq == 2484)
        return 14;
    if (freq >= 2412 && freq < 2484)
        return (uint8_t)((freq - 2407) / 5);
    if (freq >= 5000 && freq < 6000)
        return (uint8_t)((freq - 5000) / 5);
    return 0;
}

// The DOT11_BSS_ENTRY records of a byte array's written bytes.
std::vector<Bss> parse_bss_list(const uint8_t* bytes, size_t length)
{
    std::vector<Bss> out;
    size_t off = 0;
    // Each record is a fixed 64 bytes followed by its information elements, whose length stands at
    // offset 60. The loop goes on only while a whole fixed part is left, so the reads below stay
    // inside the buffer.
    while (off + 64 <= length) {
        const uint8_t* e = bytes + off;
        const uint32_t ies = le32(e + 60);
        // A record whose elements run past the written bytes ends the parse. The records before it
        // are kept and the cut one is dropped.
        if (off + 64 + ies > length)
            break;
        Bss b{};
        // The field offsets are those of DOT11_BSS_ENTRY: the centre frequency at 4, the BSSID at
        // 16, the signal strength at 28 as a signed value, and the link quality at 32.
        std::memcpy(b.bssid, e + 16, 6);
        b.freq = (uint16_t)le32(e + 4);
        b.channel = channel_of(b.freq);
        b.rssi_dbm = (int32_t)le32(e + 28);
        b.link_quality = le32(e + 32);
        // The test that the two head bytes fit comes first, because the second test reads the
        // element's length byte. The walk ends at the first SSID element (id 0) or at one that
        // overruns; without an SSID element the name stays empty.
        for (size_t i = 0; i + 2 <= ies && i + 2 + e[64 + i + 1] <= ies; i += 2 + e[64 + i + 1])
            if (e[64 + i] == 0) {
                b.ssid.assign((const char*)e + 64 + i + 2, e[64 + i + 1]);
                break;
            }
        out.push_back(b);
        // An entry with 20 bytes of elements moves the offset on by 84.
        off += 64 + ies;
    }
    return out;
}

// The indications of a code made since the first `from` of them.
std::vector<host::StatusRecord> since(const host::Adapter* a, size_t from, NDIS_STATUS code)
{
    // Returns copies, so a result stays valid while the adapter's log goes on growing. The caller
    // takes the log's size before its request and passes it as `from`, which keeps older
    // indications of the same code out.
    std::vector<host::StatusRecord> out;
    const auto& all = a->indications();
    for (size_t i = from; i < all.size(); i++)
        if (all[i].code == code)
            out.push_back(all[i]);
    return out;
}

}  // namespace

// Holds when the request was taken, exactly one scan confirm came with status 0, and the list has
// the station's access point exactly once. A second confirm or a duplicate entry fails it as
// surely as a missing one.
bool ScanResult::ok() const
{
    return request == NDIS_STATUS_SUCCESS && confirms.size() == 1 && u32_at(confirms[0].buffer, 0) == 0 &&
           list == NDIS_STATUS_SUCCESS && ap_entries == 1;
}

// Asks for one indication of each kind, not at least one, so a repeated completion fails too. The
// association's status stands at offset 12 of its record, after the header and the peer's address,
// the connection's at offset 4, right after the header.
bool ConnectResult::ok() const
{
    return security == 0 && ssid == 0 && request == NDIS_STATUS_SUCCESS && starts_at_once == 1 &&
           association_completions.size() == 1 && u32_at(association_completions[0].buffer, 12) == 0 &&
           connection_completions.size() == 1 && u32_at(connection_completions[0].buffer, 4) == 0 && associated;
}

// The access point must have forgotten the station on both levels. A station it still holds as
// authenticated fails this even after one clean disassociation indication.
bool DisconnectResult::ok() const
{
    return request == NDIS_STATUS_SUCCESS && disassociations.size() == 1 && !associated && !authenticated;
}

namespace {

// Writes in the host's byte order, which the records need to be little-endian. Nothing is checked:
// the buffer must already hold off + 4 bytes.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }

// A Native 802.11 list record: the header (type 0x80, revision 1, the size
// given), the counts and 32-bit values.
std::vector<uint8_t> dot11_list(const std::vector<uint32_t>& values, uint16_t header_size = 16)
{
    // The 12 bytes before the values are the header and two counts, entries present and entries in
    // total, which are equal here. dot11_list({4}) gives 16 bytes: 80 01 10 00, then 1, 1 and 4 as
    // 32-bit values.
    std::vector<uint8_t> b(12 + 4 * values.size(), 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = (uint8_t)header_size;
    b[3] = (uint8_t)(header_size >> 8);
    put32(b, 4, (uint32_t)values.size());
    put32(b, 8, (uint32_t)values.size());
    for (size_t i = 0; i < values.size(); i++)
        put32(b, 12 + 4 * i, values[i]);
    return b;
}

// CCMP key material as the operating system hands it down: the receive
// counter, the key length, the key.
std::vector<uint8_t> ccmp_material(const std::vector<uint8_t>& key, uint64_t rsc = 0)
{
    // Eight bytes of counter, low byte first, and four of key length come before the key, so a
    // 16-byte key makes 28 bytes of material.
    std::vector<uint8_t> m(12, 0);
    for (int i = 0; i < 8; i++)
        m[i] = (uint8_t)(rsc >> (8 * i));
    put32(m, 8, (uint32_t)key.size());
    m.insert(m.end(), key.begin(), key.end());
    return m;
}

constexpr ULONG kAuthOpen = 1, kAuthRsnaPsk = 7, kCipherNone = 0, kCipherCcmp = 4;

// A query or set request over the bytes (the two share their layout).
NDIS_OID_REQUEST oid_request(ULONG type, ULONG oid, std::vector<uint8_t>& bytes)
{
    // The request only points at the caller's bytes. They must outlive the call into the host and
    // must not be resized in between, or the pointer and length go stale.
    NDIS_OID_REQUEST r{};
    r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    r.Header.Revision = 1;
    r.Header.Size = sizeof r;
    r.RequestType = type;
    r.DATA.QUERY_INFORMATION.Oid = oid;
    r.DATA.QUERY_INFORMATION.InformationBuffer = bytes.data();
    r.DATA.QUERY_INFORMATION.InformationBufferLength = (ULONG)bytes.size();
    return r;
}

}  // namespace

// Sends a set request to one station's adapter, NDIS_STATUS_FAILURE when it has none yet. The
// bytes are taken by value because the request needs a writable buffer of its own that lives until
// the host returns.
NDIS_STATUS Scenario::set_oid(size_t s, ULONG oid, std::vector<uint8_t> bytes, ULONG port)
{
    Station& st = stations_[s];
    if (!st.adapter)
        return NDIS_STATUS_FAILURE;
    // Requests without data, such as connect and disconnect, come with an empty list. Four zero
    // bytes give them a real buffer instead of a possibly null pointer with length 0.
    if (bytes.empty())
        bytes.resize(4);
    NDIS_OID_REQUEST r = oid_request(NdisRequestSetInformation, oid, bytes);
    r.PortNumber = port;
    return host_->oid_request(st.adapter, &r);
}

// The size of `bytes` on entry is the room offered to the driver, and the answer is written over
// it without a resize. The caller therefore goes by `written`, which is cleared first so that a
// missing adapter reads as 0 bytes.
NDIS_STATUS Scenario::query_oid(size_t s, ULONG oid, std::vector<uint8_t>& bytes, ULONG* written, ULONG port)
{
    Station& st = stations_[s];
    if (written)
        *written = 0;
    if (!st.adapter)
        return NDIS_STATUS_FAILURE;
    NDIS_OID_REQUEST r = oid_request(NdisRequestQueryInformation, oid, bytes);
    r.PortNumber = port;
    const NDIS_STATUS status = host_->oid_request(st.adapter, &r);
    if (written)
        *written = r.DATA.QUERY_INFORMATION.BytesWritten;
    return status;
}

// Input and output share the one buffer: the driver reads its input from it and writes the answer
// over it, each side told the buffer's full size. Where the two lengths differ, as in
// dot11_reset() and create_mac(), the request is built by hand instead.
NDIS_STATUS Scenario::method_oid(size_t s, ULONG oid, std::vector<uint8_t>& bytes, ULONG* written, ULONG* read,
                                 ULONG port)
{
    Station& st = stations_[s];
    if (!st.adapter)
        return NDIS_STATUS_FAILURE;
    NDIS_OID_REQUEST r = oid_request(NdisRequestMethod, oid, bytes);
    r.DATA.METHOD_INFORMATION.InputBufferLength = (UINT)bytes.size();
    r.DATA.METHOD_INFORMATION.OutputBufferLength = (UINT)bytes.size();
    r.PortNumber = port;
    const NDIS_STATUS status = host_->oid_request(st.adapter, &r);
    if (written)
        *written = r.DATA.METHOD_INFORMATION.BytesWritten;
    if (read)
        *read = r.DATA.METHOD_INFORMATION.BytesRead;
    return status;
}

namespace {
// Reads eight bytes little-endian by taking the highest first and shifting it up. There is no
// range check, so callers size their buffers before they ask.
uint64_t get64(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | b[at + (size_t)i];
    return v;
}
}  // namespace

// Sends a Native 802.11 reset as a method request and decodes the driver's answer from the same
// buffer. Without an adapter the result keeps its initial values.
ResetResult Scenario::dot11_reset(ULONG type, bool default_mib, size_t s, ULONG port, const sim_peers::Mac* address)
{
    ResetResult result;
    Station& st = stations_[s];
    if (!st.adapter)
        return result;
    // DOT11_RESET_REQUEST (12 bytes) in, DOT11_STATUS_INDICATION (8) out
    // over the same buffer.
    std::vector<uint8_t> b(12, 0);
    // The request holds the reset type at 0, the MAC address at 4 and the flag to restore default
    // MIB values at 10. A null `address` leaves the six address bytes zero.
    put32(b, 0, type);
    if (address)
        std::memcpy(&b[4], address->data(), 6);
    b[10] = default_mib ? 1 : 0;
    NDIS_OID_REQUEST r = oid_request(NdisRequestMethod, OID_DOT11_RESET_REQUEST, b);
    r.PortNumber = port;
    r.DATA.METHOD_INFORMATION.InputBufferLength = 12;
    r.DATA.METHOD_INFORMATION.OutputBufferLength = 8;
    result.status = host_->oid_request(st.adapter, &r);
    result.written = r.DATA.METHOD_INFORMATION.BytesWritten;
    result.needed = r.DATA.METHOD_INFORMATION.BytesNeeded;
    // The answer overlays the request: its type at 0, its status at 4. On failure the buffer may
    // still hold the request's own bytes, so it is decoded only after success.
    if (result.status == NDIS_STATUS_SUCCESS) {
        result.confirm_type = u32_at(b, 0);
        result.confirm_status = (NDIS_STATUS)u32_at(b, 4);
    }
    return result;
}

// Gathers counters from four separate queries, each with its own status in the result. One that
// fails leaves its numbers at their initial values and does not stop the others.
StatsResult Scenario::statistics(size_t s)
{
    StatsResult r;
    // The size of NDIS_STATISTICS_INFO: an 8-byte head and 18 counters of 64 bits. The frame
    // counts read at 32 and 64 are the unicast ones, so multicast and broadcast frames do not show
    // in them.
    std::vector<uint8_t> b(152, 0);
    r.general = query_oid(s, OID_GEN_STATISTICS, b);
    if (r.general == NDIS_STATUS_SUCCESS) {
        r.rx_errors = get64(b, 16);
        r.rx_frames = get64(b, 32);
        r.tx_frames = get64(b, 64);
        r.tx_errors = get64(b, 88);
    }
    // Room for a variable number of PHY entries. `written` rather than the buffer's size bounds
    // the loop below, so the zeros after the answer are not taken for entries.
    b.assign(4096, 0);
    ULONG written = 0;
    r.dot11 = query_oid(s, OID_DOT11_STATISTICS, b, &written);
    // The PHY entries from offset 256, 144 bytes each: transmitted at 0,
    // received at 80.
    for (size_t at = 256; r.dot11 == NDIS_STATUS_SUCCESS && at + 144 <= written; at += 144) {
        // The counts are summed over the PHYs. With 544 bytes written, entries are read at 256 and
        // 400, and the next, at 544, no longer fits.
        r.phy_tx_frames += get64(b, at);
        r.phy_rx_frames += get64(b, at + 80);
    }
    b.assign(40, 0);
    r.link_state = query_oid(s, OID_GEN_LINK_STATE, b);
    if (r.link_state == NDIS_STATUS_SUCCESS) {
        // The two speeds in NDIS_LINK_STATE start at 16, since the header and two 32-bit states
        // take 12 bytes and 64-bit fields are aligned to 8.
        r.tx_link_bps = get64(b, 16);
        r.rx_link_bps = get64(b, 24);
    }
    b.assign(4, 0);
    r.channel_status = query_oid(s, OID_DOT11_CURRENT_CHANNEL, b);
    if (r.channel_status == NDIS_STATUS_SUCCESS)
        r.channel = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return r;
}

// The operating system's supplicant hands its keys down through the key
// OIDs: the pairwise key as the AP's key-mapping key, a group key (or an
// integrity group key, BIP) as the default key of its id.
void Scenario::install_key(size_t s, const host::KeyToInstall& k, ULONG algorithm)
{
    // An algorithm of 0 means the usual one for the kind of key. A caller can pass another to see
    // how the driver takes it.
    if (!algorithm)
        algorithm = k.igtk ? DOT11_CIPHER_ALGO_BIP : kCipherCcmp;
    // A pairwise key is new with the handshake, so its receive counter starts at 0. A group key
    // may have been in use for a while, and its counter tells the station which older frames to
    // refuse as replays.
    const std::vector<uint8_t> material = ccmp_material(k.key, k.pairwise ? 0 : k.rsc);
    NDIS_STATUS status;
    if (k.pairwise) {
        // The key-mapping entry has 20 fixed bytes: the peer at 0, the algorithm at 8, the
        // direction at 12, the delete flag at 16 and the material's length at 18. The material
        // follows directly.
        std::vector<uint8_t> e(20, 0);
        std::memcpy(&e[0], k.peer.data(), 6);
        put32(e, 8, algorithm);
        put32(e, 12, 3);   // both directions
        const uint16_t len = (uint16_t)material.size();
        std::memcpy(&e[18], &len, 2);
        e.insert(e.end(), material.begin(), material.end());
        // The entry travels in a byte array: a 4-byte header, then the byte count twice, present
        // and total, and the entry from offset 12. For a 16-byte key the entry is 20 + 28 = 48
        // bytes and the whole request 60.
        std::vector<uint8_t> b = {0x80, 1, 16, 0};
        b.resize(12, 0);
        put32(b, 4, (uint32_t)e.size());
        put32(b, 8, (uint32_t)e.size());
        b.insert(b.end(), e.begin(), e.end());
        status = set_oid(s, OID_DOT11_CIPHER_KEY_MAPPING_KEY, b);
    } else {
        std::vector<uint8_t> b(22, 0);
        // The header gives 24, the structure's padded size, although its fixed part ends at 22,
        // where the material starts. The address at 12 and the delete flag at 18 stay zero.
        b[0] = 0x80, b[1] = 1, b[2] = 24;
        put32(b, 4, k.key_id);
        put32(b, 8, algorithm);
        const uint16_t len = (uint16_t)material.size();
        std::memcpy(&b[20], &len, 2);
        b.insert(b.end(), material.begin(), material.end());
        status = set_oid(s, OID_DOT11_CIPHER_DEFAULT_KEY, b);
    }
    // Kept per station rather than returned, since the supplicant calls this from its callback and
    // has no use for a status. connect() clears the list before a new handshake.
    stations_[s].key_statuses.push_back(status);
}

// Reads a 32-bit value from an indication or answer, and gives 0 when the buffer ends before
// offset + 4. Callers that compare with a non-zero value thereby also prove the buffer's length.
ULONG u32_at(const std::vector<uint8_t>& buffer, size_t offset)
{
    ULONG v = 0;
    if (buffer.size() >= offset + 4)
        std::memcpy(&v, buffer.data() + offset, 4);
    return v;
}

Scenario::Scenario(const ScenarioConfig& config) : config_(config)
{
    // The driver-wide state a fresh load starts from.
    kel_adapter_first_attach = 1;
    g_MpDriverHandle = nullptr;

    // Without a path there is no capture. A writer that failed to open is kept but not handed to
    // the air, so the run goes on uncaptured.
    if (!config.pcap_path.empty())
        pcap_ = std::make_unique<sim_air::PcapWriter>(config.pcap_path);
    air_ = std::make_unique<sim_air::Air>(pcap_ && pcap_->ok() ? pcap_.get() : nullptr);

    // The main access point comes first, so index 0 is config.ap and the further ones follow in
    // the order given. Station assignment and the scripted station's defaults rest on this.
    std::vector<sim_peers::ApConfig> aps = {config.ap};
    aps.insert(aps.end(), config.more_aps.begin(), config.more_aps.end());
    for (const sim_peers::ApConfig& c : aps) {
        AccessPoint a;
        // The scripted access point lives on the heap, so the reference its radio takes stays good
        // when the AccessPoint is moved into the vector.
        a.ap = std::make_unique<sim_peers::ScriptedAp>(c);
        a.on_air = std::make_unique<sim_air::ApOnAir>(*air_, *a.ap);
        aps_.push_back(std::move(a));
    }

    // Each adapter: its own kr7300 (its own image and MAC address) on its
    // own PCI function and interrupt line.
    const size_t n = config.adapters ? config.adapters : 1;
    pci_bus_ = std::make_unique<sim::PciBus>();
    for (size_t i = 0; i < n; i++) {
        Station st;
        std::memcpy(st.mac.data(), kChipMac, 6);
        // The last byte tells the stations apart: it is 0x34 for the first, 0x35 for the second
        // and so on. The interrupt line counts up in the same way.
        st.mac[5] = (uint8_t)(kChipMac[5] + i);
        st.line = config.line + (int)i;
        // Stations are dealt out over the access points in turn. With three stations and two
        // access points they get 0, 1 and 0.
        st.ap = i % aps_.size();
        st.pci = std::make_unique<sim::PciConfig>(config.devid);
        st.pci->write16(0x04, 0x0002);   // memory space on
        pci_bus_->place(kAdapterBus, (uint32_t)i, 0, st.pci.get());
        if (is_kr7100_devid(config.devid)) {
            sim::Kr7100ChipConfig kc;
            kc.devid = config.devid;
            kc.mac_version = config.mac_version;
            kc.mac_rev = config.mac_rev;
            // A configured radio revision other than 0 wins. Otherwise MAC version 5 gets 0x36 and
            // the other versions get 0.
            kc.radio_5g_rev = config.radio_5g_rev ? config.radio_5g_rev : config.mac_version == 5 ? 0x36 : 0;
            kc.interrupt_line = st.line;
            st.kr7100 = std::make_unique<sim::Kr7100Chip>(kc);
            uint8_t mac[6];
            std::memcpy(mac, st.mac.data(), 6);
            // The calibration image carries the station's own MAC address, which is how the driver
            // of each adapter comes to a different one. It is in place before up() starts the
            // driver.
            st.kr7100->eeprom() = sim::kr7100_eeprom_words(sim::kr7100_image_for(kc.mac_version, kc.radio_5g_rev, mac));
            st.kr7100_link = std::make_unique<sim::Kr7100AirLink>(*st.kr7100, *air_, st.mac.data());
            // Only the chip, link and PCI function are referred to from elsewhere, and they are
            // heap objects, so moving the Station leaves their addresses as they were.
            stations_.push_back(std::move(st));
            continue;
        }
        if (is_kr7200_devid(config.devid)) {
            sim::Kr7200ChipConfig kc;
            kc.devid = config.devid;
            kc.mac_version = config.mac_version;
            kc.mac_rev = config.mac_rev;
            kc.interrupt_line = st.line;
            st.kr7200 = std::make_unique<sim::Kr7200Chip>(kc);
            uint8_t mac[6];
            std::memcpy(mac, st.mac.data(), 6);
            st.kr7200->eeprom() = sim::kr7200_typical_eeprom(kc.mac_version, mac);
            st.kr7200_link = std::make_unique<sim::Kr7200AirLink>(*st.kr7200, *air_, st.mac.data(), 2412);
            stations_.push_back(std::move(st));
            continue;
        }
        // A device id of neither other family ends up here as a kr7300. This family takes its MAC
        // version and revision from settings of its own, not from the mac_version and mac_rev used
        // above.
        sim::Kr7300ChipConfig cc;
        cc.devid = config.devid;
        cc.mac_version = config.kr7300_mac_version;
        cc.mac_rev = config.kr7300_mac_rev;
        cc.interrupt_line = st.line;
        st.chip = std::make_unique<sim::Kr7300Chip>(cc);
        sim::Kr7300Image image = sim::Kr7300Image::typical();
        image.mac(std::vector<uint8_t>(st.mac.begin(), st.mac.end()));
        image.u16(28, 0);   // regulatory domain: none, the country decides
        st.chip->eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image.bytes)}));
        st.link = std::make_unique<sim::Kr7300AirLink>(*st.chip, *air_, st.mac.data());
        st.chip->wow_match().connect_pci(st.pci.get());   // an armed chip's wake raises PME
        stations_.push_back(std::move(st));
    }
    // Needs aps_ filled: unless the configuration names an SSID or a channel, the station takes
    // those of the first access point. It is only placed on the air here, and
    // scripted_station_joins() starts it.
    if (config.scripted_station) {
        sim_peers::StationConfig sc;
        sc.mac = kPeerStationMac;
        sc.ssid = config.station_ssid.empty() ? aps_[0].ap->config().ssid : config.station_ssid;
        sc.ht = config.station_ht;
        sc.addba = config.station_addba;
        peer_station_ = std::make_unique<sim_peers::ScriptedStation>(sc);
        const uint16_t freq = config.station_channel ? sim_peers::channel_freq_mhz(config.station_channel)
                                                     : aps_[0].ap->config().freq_mhz();
        peer_station_on_air_ = std::make_unique<sim_air::StationOnAir>(*air_, *peer_station_, kPeerStationMac, freq);
    }

    host_ = std::make_unique<host::Host>();
    // As an installation's keywords: the hang check and internal resets
    // kept short, the radio on.
    host_->set_parameter(u"CheckForHangInterval", 5);
    host_->set_parameter(u"RecoveryEnable", 2);
    host_->set_parameter(u"radioEnable", 1);
}

// The order matters. down() still needs chips and air to halt the adapters, and the host goes
// after it. The radios then leave the air before the air itself is destroyed, and the capture goes
// last because the air writes to it.
Scenario::~Scenario()
{
    down();
    host_.reset();
    peer_station_on_air_.reset();
    for (AccessPoint& a : aps_)
        a.on_air.reset();
    for (Station& st : stations_) {
        st.link.reset();
        st.kr7100_link.reset();
        st.kr7200_link.reset();
    }
    air_.reset();
    pcap_.reset();
}

// Loads the driver, then takes the stations through initialize, port check and restart one at a
// time. The first failure returns at once and leaves later stations without an adapter; down()
// clears up whatever was reached.
UpResult Scenario::up()
{
    UpResult r;
    r.load = host_->load(DriverEntry);
    if (r.load != STATUS_SUCCESS)
        return r;
    loaded_ = true;
    for (Station& st : stations_) {
        // The result describes the last station reached, not a sum over them, so it is started
        // afresh for each.
        r = UpResult{};
        r.load = STATUS_SUCCESS;
        host::AdapterSpec spec;
        spec.config = st.pci.get();
        // Exactly one of the three chips exists per station, so the first one found is the right
        // one.
        sim::RegisterBus& regs = st.kr7100 ? st.kr7100->bus() : st.kr7200 ? st.kr7200->bus() : st.chip->bus();
        spec.registers = &regs;
        spec.register_length = regs.size();
        // Register windows lie 0x100000 apart: the first station's at 0xF0000000, the second's at
        // 0xF0100000.
        spec.register_base = 0xF0000000 + 0x100000 * (uint64_t)(&st - &stations_[0]);
        spec.line = st.line;
        st.adapter = host_->add_adapter(spec);
        // Settings go in before the adapter is initialized, so that they are there when the
        // miniport starts. The values apply to each adapter, the texts only to the station whose
        // index they carry.
        for (const auto& [name, value] : config_.adapter_parameters)
            st.adapter->set_parameter(name, value);
        for (const auto& [index, name, text] : config_.adapter_texts)
            if (index == (size_t)(&st - &stations_[0]))
                st.adapter->set_parameter(name, text);
        r.initialize = host_->initialize(st.adapter);
        if (r.initialize != NDIS_STATUS_SUCCESS)
            return r;
        // Port 0 is there once it answers for its operation mode.
        std::vector<uint8_t> mode(8, 0);
        ULONG written = 0;
        if (query_oid((size_t)(&st - &stations_[0]), OID_DOT11_CURRENT_OPERATION_MODE, mode, &written) !=
                NDIS_STATUS_SUCCESS ||
            written != mode.size())
            return r;
        r.port_ready = true;
        host::DataPath& dp = host::DataPath::of(st.adapter);
        r.restart = dp.restart();
        // `running` marks a station whose data path was restarted. The scan, connect and traffic
        // methods do nothing without it, and down() uses it to find the stations to pause.
        st.running = r.restart == NDIS_STATUS_SUCCESS;
        if (!st.running)
            return r;
        // The protocol above gives each received frame back a moment later.
        dp.return_after(kReturnDelayUs);
        // The outcome is only reported. A refused multicast list does not stop the bring-up.
        r.multicast = set_multicast_list((size_t)(&st - &stations_[0]));
    }
    return r;
}

// Runs one scan over its full window, then reads the confirm indications and the driver's BSS
// list. A station that is not running gets an empty result, which is not ok().
ScanResult Scenario::scan(size_t s)
{
    ScanResult r;
    Station& st = stations_[s];
    if (!st.running)
        return r;
    const size_t before = st.adapter->indications().size();
    r.request = start_scan(s);
    plat::run_for_ms(kScanWindowMs);
    r.confirms = since(st.adapter, before, NDIS_STATUS_DOT11_SCAN_CONFIRM);
    const BssListResult list = bss_list(s);
    r.list = list.status;
    r.table = list.entries;
    // Counts entries with the BSSID of the station's own access point, so that ok() can tell a
    // missing entry from a repeated one.
    for (const Bss& b : r.table)
        if (std::memcmp(b.bssid, ap_of(s).config().bssid.data(), 6) == 0)
            r.ap_entries++;
    return r;
}

// Only hands the scan request down and returns its status. Time does not run here, so a caller can
// do something else while the scan is under way. The station must have an adapter, which scan()
// makes sure of by its running check.
NDIS_STATUS Scenario::start_scan(size_t s)
{
    std::vector<uint8_t> request = wildcard_scan();
    NDIS_OID_REQUEST oid{};
    oid.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    oid.RequestType = NdisRequestSetInformation;
    oid.RequestId = (PVOID)0x5CA7;
    oid.DATA.SET_INFORMATION.Oid = OID_DOT11_SCAN_REQUEST;
    oid.DATA.SET_INFORMATION.InformationBuffer = request.data();
    oid.DATA.SET_INFORMATION.InformationBufferLength = (ULONG)request.size();
    return host_->oid_request(stations_[s].adapter, &oid);
}

// Reads the driver's BSS list as it stands, without a scan. The request is a method one with no
// input, and its 64 KB of output room is a fixed size, not grown when the driver asks for more;
// `needed` shows what it asked for.
BssListResult Scenario::bss_list(size_t s)
{
    BssListResult r;
    Station& st = stations_[s];
    if (!st.adapter)
        return r;
    std::vector<uint8_t> b(64 * 1024, 0);
    NDIS_OID_REQUEST oid{};
    oid.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    oid.Header.Revision = 1;
    oid.Header.Size = sizeof oid;
    oid.RequestType = NdisRequestMethod;
    oid.DATA.METHOD_INFORMATION.Oid = OID_DOT11_ENUM_BSS_LIST;
    oid.DATA.METHOD_INFORMATION.InformationBuffer = b.data();
    oid.DATA.METHOD_INFORMATION.InputBufferLength = 0;
    oid.DATA.METHOD_INFORMATION.OutputBufferLength = (ULONG)b.size();
    r.status = host_->oid_request(st.adapter, &oid);
    r.written = oid.DATA.METHOD_INFORMATION.BytesWritten;
    r.needed = oid.DATA.METHOD_INFORMATION.BytesNeeded;
    // The list comes as a byte array: a 12-byte head with the byte count at 4, then the records.
    // The smaller of that count and the bytes actually written after the head is parsed, so an
    // overlarge count cannot lead past the answer.
    if (r.status == NDIS_STATUS_SUCCESS && r.written >= 12)
        r.entries = parse_bss_list(b.data() + 12, std::min<size_t>(le32(&b[4]), r.written - 12));
    return r;
}

// Sets the signal level on the link between access point `a` and station `s` only; other pairs
// keep theirs.
void Scenario::set_link_rssi(size_t a, int8_t rssi, size_t s)
{
    air_->set_link_rssi(aps_[a].on_air.get(), radio(s), rssi);
}

void Scenario::silence(size_t a, bool silent) { aps_[a].on_air->set_silent(silent); }

// Sets security, then the desired SSID and BSSID lists, and only then asks for the connection and
// waits. A passphrase in the access point's configuration selects WPA2. A failed setting returns
// before the connect request, with the status in `security` or `ssid`.
ConnectResult Scenario::connect(size_t s)
{
    ConnectResult r;
    Station& st = stations_[s];
    if (!st.running)
        return r;
    const sim_peers::ApConfig& ap = ap_of(s).config();
    const bool wpa2 = !ap.passphrase.empty();
    r.security = wpa2 ? set_wpa2_psk_security(s) : set_open_system_security(s);
    // Bit 0x80 of the RSN capabilities says protection is supported, bit 0x40 that it is required.
    // Capabilities with 0xC0 therefore give mode 2, and those with 0x80 alone give mode 1.
    if (wpa2 && r.security == 0 && (ap.rsn_caps & 0x80)) {
        // Management-frame protection as the access point offers it:
        // capable, or required.
        const uint8_t mode = (ap.rsn_caps & 0x40) ? 2 : 1;
        r.security = (int32_t)set_oid(s, OID_KEL_PMF_MODE, {mode, 0, 0, 0});
    }
    if (wpa2 && r.security == 0) {
        // The operating system's supplicant, with the station's RSN element
        // as its association request carried it (the AP heard it).
        host::SupplicantConfig sc;
        sc.passphrase = ap.passphrase;
        sc.ssid = ap.ssid;
        sc.rsn_ap = ap_of(s).rsn_ie();
        sc.own = st.mac;
        sc.bssid = ap.bssid;
        // The access point the station is associated with now (it may have
        // roamed to another of the network).
        const sim_peers::Mac own = st.mac;
        // Called later by the supplicant, so it looks the access point up at that moment instead
        // of holding on to one. The index and address are captured by value, since the locals here
        // are gone by then.
        sc.station_rsn = [this, s, own]() {
            // The station's assigned access point is the fallback when none reports it as
            // associated.
            sim_peers::ScriptedAp* scripted = &ap_of(s);
            for (AccessPoint& a : aps_)
                if (a.ap->associated(own))
                    scripted = a.ap.get();
            std::vector<uint8_t> rsn;
            for (const sim_peers::Frame& f : scripted->received()) {
                const uint8_t sub = sim_peers::mgmt_subtype(f);
                // The elements start after the 24-byte header and the fixed fields: 4 bytes
                // (capability, listen interval) in an association request, 10 in a reassociation
                // request, which adds the current access point's address. So the search begins at
                // 28 or 34.
                if ((sub == sim_peers::kAssocReq || sub == sim_peers::kReassocReq) && sim_peers::frame_addr(f, 2) == own)
                    sim_peers::find_element(f, 24 + (sub == sim_peers::kAssocReq ? 4 : 10), 48, &rsn);
            }
            // Puts the element's id and length back in front of the body, so 20 bytes of body
            // become 48, 20 and the body. An empty result stays empty, meaning no request was
            // heard.
            if (!rsn.empty())
                rsn.insert(rsn.begin(), {48, (uint8_t)rsn.size()});
            return rsn;
        };
        // The handshake's first frame follows the association at once: the
        // operating system has its packet filter set by then.
        set_packet_filter(s);
        // Leaves in key_statuses only the keys of the handshake about to start.
        st.key_statuses.clear();
        // The last connection's supplicant goes first: its end stops the
        // data path's receive watch, which would leave the new one deaf.
        st.supplicant.reset();
        st.supplicant = std::make_unique<host::Supplicant>(st.adapter, sc, [this, s](const host::KeyToInstall& k) {
            install_key(s, k);
        });
    }
    // The SSID, any BSSID.
    std::vector<uint8_t> ssid(12 + 36, 0);
    // One SSID record in a list of 48 bytes: the length at 12 and the name from 16, with room for
    // 32 bytes.
    ssid[0] = 0x80, ssid[1] = 1, ssid[2] = 48;
    put32(ssid, 4, 1);
    put32(ssid, 8, 1);
    put32(ssid, 12, (uint32_t)ap.ssid.size());
    std::memcpy(&ssid[16], ap.ssid.data(), std::min<size_t>(ap.ssid.size(), 32));
    r.ssid = (int)set_oid(s, OID_DOT11_DESIRED_SSID_LIST, ssid);
    if (r.ssid == 0) {
        // The address bytes from 12 keep their 0xFF, the broadcast address, which stands for any
        // BSSID. The bytes before them are written over with the header and the counts.
        std::vector<uint8_t> any(12 + 6, 0xFF);
        any[0] = 0x80, any[1] = 1, any[2] = 20, any[3] = 0;
        put32(any, 4, 1);
        put32(any, 8, 1);
        r.ssid = (int)set_oid(s, OID_DOT11_DESIRED_BSSID_LIST, any);
    }
    if (r.security != 0 || r.ssid != 0)
        return r;
    // Taken after the settings, so that indications they caused are not counted as part of the
    // connection.
    const size_t before = st.adapter->indications().size();
    r.request = set_oid(s, OID_DOT11_CONNECT_REQUEST, {});
    // Read before any time runs, so it counts only the start indications made during the request
    // itself. ok() asks for exactly one here.
    r.starts_at_once = since(st.adapter, before, NDIS_STATUS_DOT11_CONNECTION_START).size();
    plat::run_for_ms(kConnectWindowMs);
    r.association_completions = since(st.adapter, before, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    r.connection_completions = since(st.adapter, before, NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
    // The access point's own view, to set against what the driver reported. It asks the station's
    // assigned one, so an association with another of the network does not count.
    r.associated = ap_of(s).associated(chip_mac(s));
    return r;
}

// Sets the BSS type, authentication, both ciphers and the rule for unencrypted frames, stopping at
// the first refusal and returning its status. An adapter that is not initialized gives -1.
int32_t Scenario::set_security(size_t s, bool wpa2)
{
    const Station& st = stations_[s];
    if (!st.adapter || st.adapter->state() != host::AdapterState::Initialized)
        return -1;
    std::vector<uint8_t> bss_type(4, 0);
    put32(bss_type, 0, 1);   // infrastructure
    NDIS_STATUS status = set_oid(s, OID_DOT11_DESIRED_BSS_TYPE, bss_type);
    const ULONG cipher = wpa2 ? kCipherCcmp : kCipherNone;
    if (status == 0)
        status = set_oid(s, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, dot11_list({wpa2 ? kAuthRsnaPsk : kAuthOpen}));
    if (status == 0)
        status = set_oid(s, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, dot11_list({cipher}));
    if (status == 0)
        status = set_oid(s, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, dot11_list({cipher}));
    // With WPA2, received frames without encryption are dropped. The exemption below is what still
    // lets the handshake through, since its frames come before any key.
    if (status == 0)
        status = set_oid(s, OID_DOT11_EXCLUDE_UNENCRYPTED, {(uint8_t)(wpa2 ? 1 : 0)});
    if (status == 0 && wpa2) {
        // EAPOL (0x888E, network byte order) of either kind passes in the
        // clear while the station holds no pairwise key.
        std::vector<uint8_t> exempt = {0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x88, 0x8E, 2, 0, 3, 0};
        // The 18 bytes are a header, the two counts (1 and 1) and one entry: the EtherType, then
        // action 2, exempt while no key-mapping key is there, and packet type 3, unicast and
        // multicast.
        status = set_oid(s, OID_DOT11_PRIVACY_EXEMPTION_LIST, exempt);
    }
    return (int32_t)status;
}

int32_t Scenario::set_wpa2_psk_security(size_t s) { return set_security(s, true); }

int32_t Scenario::set_open_system_security(size_t s) { return set_security(s, false); }

void Scenario::set_packet_filter(size_t s)
{
    // The bits add up to 0x0B, which fits the first of the request's four little-endian bytes.
    constexpr uint8_t kDirectedMulticastBroadcast = 0x1 | 0x2 | 0x8;
    set_oid(s, OID_GEN_CURRENT_PACKET_FILTER, {kDirectedMulticastBroadcast, 0, 0, 0});
}

// The request is bare addresses in a row with no header or count, so its 12 bytes are two groups.
NDIS_STATUS Scenario::set_multicast_list(size_t s)
{
    // The groups an IPv4 and an IPv6 stack join as they bind: all hosts,
    // all nodes.
    return set_oid(s, OID_DOT11_MULTICAST_LIST, {0x01, 0x00, 0x5E, 0, 0, 0x01, 0x33, 0x33, 0, 0, 0, 0x01});
}

// Builds a plain 802.11 data frame towards the access point. 08 01 is a data frame with the To DS
// bit, so the addresses run BSSID, station, final destination. With the duration and the sequence
// control left at zero, the header is 24 bytes.
std::vector<uint8_t> Scenario::data_frame_to(const sim_peers::Mac& to, const std::vector<uint8_t>& body,
                                             size_t s) const
{
    const sim_peers::Mac& bssid = aps_[stations_[s].ap].ap->config().bssid;
    std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), stations_[s].mac.begin(), stations_[s].mac.end());
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), {0, 0});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

uint32_t Scenario::send(const sim_peers::Mac& to, const std::vector<uint8_t>& body, size_t s)
{
    return send_chain(to, {body}, s);
}

uint32_t Scenario::send_chain(const sim_peers::Mac& to, const std::vector<std::vector<uint8_t>>& bodies, size_t s)
{
    // The operating system leaves the backfill the miniport asked for
    // before each frame (room for a cipher header).
    const ULONG room = data_path(s).backfill();
    std::vector<host::SendFrame> frames;
    for (const std::vector<uint8_t>& body : bodies) {
        host::SendFrame frame;
        // The buffer starts with the backfill, and data_offset points behind it, where the frame
        // begins. With a backfill of 8, a 13-byte body makes 8 + 24 + 13 = 45 bytes, sent from
        // offset 8.
        std::vector<uint8_t> bytes(room, 0);
        const std::vector<uint8_t> f = data_frame_to(to, body, s);
        bytes.insert(bytes.end(), f.begin(), f.end());
        frame.mdls = {bytes};
        frame.data_offset = room;
        frames.push_back(frame);
    }
    // The chain goes down in one call. The traffic methods use the value returned as the id of the
    // first frame and count the others on from it.
    return data_path(s).send(frames);
}

// Sends one frame, runs a short window and sets the driver's completions beside what the access
// point received. Both logs are cumulative, so their sizes are noted before the send.
SendResult Scenario::send_to_ap(const sim_peers::Mac& to, const std::vector<uint8_t>& body, size_t s)
{
    SendResult r;
    if (!stations_[s].running)
        return r;
    host::DataPath& dp = data_path(s);
    sim_peers::ScriptedAp& ap = ap_of(s);
    const size_t completed = dp.completions().size();
    const size_t taken = ap.data_received().size();
    r.id = send(to, body, s);
    plat::run_for_ms(kFrameWindowMs);
    r.completions.assign(dp.completions().begin() + (long)completed, dp.completions().end());
    const auto& got = ap.data_received();
    // Asks for exactly one new frame with the right sender, destination and body. A duplicate, or
    // a frame from another station in the same window, makes it false.
    r.ap_took_it = got.size() == taken + 1 && got.back().from == chip_mac(s) && got.back().to == to &&
                   got.back().body == body;
    return r;
}

// The other direction: the access point sends one frame to the station, and the result holds what
// the driver indicated in the window. `from` is the source behind the access point, not the access
// point itself.
ReceiveResult Scenario::receive_from_ap(const sim_peers::Mac& from, const std::vector<uint8_t>& body, size_t s)
{
    ReceiveResult r;
    if (!stations_[s].running)
        return r;
    host::DataPath& dp = data_path(s);
    const size_t before = dp.indications().size();
    r.sent = aps_[stations_[s].ap].on_air->send_data(chip_mac(s), from, body);
    plat::run_for_ms(kFrameWindowMs);
    r.indications.assign(dp.indications().begin() + (long)before, dp.indications().end());
    return r;
}

// Judges the driver, not the air. Each send must complete exactly once, the successful ones must
// match what the access point took, and the frames indicated must match those that reached the
// station, none twice. Frames lost on the air do not fail it by themselves.
bool TrafficResult::ok() const
{
    for (unsigned n : completions)
        if (n != 1)
            return false;
    return completions.size() == up && up_completed_ok == ap_took && indicated == down_heard && indicated_twice == 0;
}

namespace {

constexpr uint8_t kUp = 'u', kDown = 'd';
// The 6 bytes of LLC/SNAP and the 2 of EtherType come first, so the way byte is body byte 8, or
// byte 32 of a frame with its 24-byte header.
constexpr size_t kWayAt = 8;   // in the body, after LLC/SNAP and the EtherType

// A frame's body: LLC/SNAP, a local experimental EtherType, its way and number.
std::vector<uint8_t> traffic_body(uint8_t way, uint32_t n)
{
    // The number follows the way byte, high byte first, which makes 13 bytes in all. Way and
    // number together make a body unique within a run, and the search for duplicates depends on
    // that.
    return std::vector<uint8_t>{0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, way,
                                (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
}

// A frame down to the station: from the DS, to it, marked down.
bool is_down_to(const std::vector<uint8_t>& f, const sim_peers::Mac& sta)
{
    // The length test comes first, as it covers the later reads. 08 02 is a data frame with the
    // From DS bit, and its first address, at 4, is the receiver.
    return f.size() > 24 + kWayAt && f[0] == 0x08 && f[1] == 0x02 && std::memcmp(&f[4], sta.data(), 6) == 0 &&
           f[24 + kWayAt] == kDown;
}

}  // namespace

// The one-station form of exchange_all(), which hands back results in the order of the stations
// asked for, so the first is this one's.
TrafficResult Scenario::exchange(size_t frames_each_way, size_t per_round, int64_t round_ms, size_t s)
{
    return exchange_all(frames_each_way, per_round, round_ms, {s})[0];
}

std::vector<TrafficResult> Scenario::exchange_all(size_t frames_each_way, size_t per_round, int64_t round_ms,
                                                  std::vector<size_t> which)
{
    // An empty list stands for the whole set of stations.
    if (which.empty())
        for (size_t s = 0; s < stations_.size(); s++)
            which.push_back(s);
    std::vector<TrafficResult> results(which.size());
    const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Where each station's cumulative logs and counters stood before the traffic. Later figures
    // are differences from these, so an earlier exchange on the same scenario does not show up.
    struct Before {
        size_t completed, indicated, taken, lost_down;
        uint64_t no_buffer;
    };
    auto lost_down = [this](size_t s) {
        return (size_t)std::count_if(air_->lost().begin(), air_->lost().end(),
                                     [&](const std::vector<uint8_t>& f) { return is_down_to(f, chip_mac(s)); });
    };
    std::vector<Before> before;
    for (size_t s : which) {
        host::DataPath& dp = data_path(s);
        before.push_back(Before{dp.completions().size(), dp.indications().size(), ap_of(s).data_received().size(),
                                lost_down(s), no_buffer(s)});
    }
    // A round of no frames would never move the loop below on, so the results are returned empty.
    if (per_round == 0)
        return results;
    for (size_t done = 0; done < frames_each_way; done += per_round) {
        // The last round takes what is left: 10 frames at 4 per round go as 4, 4 and 2.
        const size_t n = std::min(per_round, frames_each_way - done);
        for (size_t k = 0; k < which.size(); k++) {
            const size_t s = which[k];
            TrafficResult& r = results[k];
            if (!stations_[s].running)
                continue;
            std::vector<std::vector<uint8_t>> up;
            // Numbers run on over the rounds. The second round of 4 sends 4 to 7, so no body is
            // repeated.
            for (size_t i = 0; i < n; i++)
                up.push_back(traffic_body(kUp, (uint32_t)(done + i)));
            const uint32_t first = send_chain(kWired, up, s);
            // Kept from the first round only. The completions are sorted later by their distance
            // from this id, which relies on one station's ids being consecutive over the rounds.
            if (done == 0)
                r.first_id = first;
            r.up += n;
            // Counts only the frames the access point's radio agreed to send, since the others
            // cannot be expected at the station.
            for (size_t i = 0; i < n; i++)
                if (aps_[stations_[s].ap].on_air->send_data(chip_mac(s), kWired, traffic_body(kDown, (uint32_t)(done + i))))
                    r.down++;
        }
        // Time runs once per round, after the stations have queued their frames, so their traffic
        // competes for the air.
        plat::run_for_ms(round_ms);
        // Gives the received frames back to the miniport between rounds, which frees its receive
        // buffers for the next one.
        for (size_t s : which)
            if (stations_[s].running)
                data_path(s).return_indications();
    }
    // A last window for sends still queued and frames still on their way, before anything is
    // counted.
    plat::run_for_ms(kDisconnectWindowMs);

    for (size_t k = 0; k < which.size(); k++) {
        const size_t s = which[k];
        TrafficResult& r = results[k];
        if (!stations_[s].running)
            continue;
        host::DataPath& dp = data_path(s);
        dp.return_indications();
        // One slot per frame sent, holding how often it was completed. With a first id of 40 and
        // 10 frames, id 43 counts in slot 3 and id 50 is skipped as not part of this run.
        r.completions.assign(r.up, 0);
        for (size_t i = before[k].completed; i < dp.completions().size(); i++) {
            const host::SendCompletion& c = dp.completions()[i];
            if (c.id < r.first_id || c.id >= r.first_id + r.up)
                continue;
            r.completions[c.id - r.first_id]++;
            if (c.status == NDIS_STATUS_SUCCESS)
                r.up_completed_ok++;
        }
        r.ap_took = ap_of(s).data_received().size() - before[k].taken;
        // Frames the air lost on their way to this station are taken off, which leaves those the
        // driver had a chance to indicate.
        r.down_heard = r.down - (lost_down(s) - before[k].lost_down);
        std::set<std::vector<uint8_t>> bodies;
        for (size_t i = before[k].indicated; i < dp.indications().size(); i++) {
            const std::vector<uint8_t>& data = dp.indications()[i].data;
            if (data.size() <= 24 + kWayAt || data[24 + kWayAt] != kDown)
                continue;
            r.indicated++;
            // Compares the bodies without the 24-byte header, so a frame delivered again counts as
            // a duplicate even if its header differs, for instance in the sequence number.
            if (!bodies.insert(std::vector<uint8_t>(data.begin() + 24, data.end())).second)
                r.indicated_twice++;
        }
        r.no_buffer = (size_t)(no_buffer(s) - before[k].no_buffer);
    }
    return results;
}

// Needs only an initialized adapter, not a running data path, so it also works on a paused
// station. The last two fields are the access point's view after the window.
DisconnectResult Scenario::disconnect(size_t s)
{
    DisconnectResult r;
    Station& st = stations_[s];
    if (!st.adapter || st.adapter->state() != host::AdapterState::Initialized)
        return r;
    const size_t before = st.adapter->indications().size();
    r.request = set_oid(s, OID_DOT11_DISCONNECT_REQUEST, {});
    plat::run_for_ms(kDisconnectWindowMs);
    r.disassociations = since(st.adapter, before, NDIS_STATUS_DOT11_DISASSOCIATION);
    r.associated = ap_of(s).associated(chip_mac(s));
    r.authenticated = ap_of(s).authenticated(chip_mac(s));
    return r;
}

// Fills the driver's send queue until `depth` sends are outstanding. Frames complete while it does
// so, hence it keeps topping up in small time steps instead of sending `depth` frames once.
BacklogResult Scenario::backlog(size_t depth, const sim_peers::Mac& to, size_t body_bytes, size_t s)
{
    BacklogResult r;
    if (!stations_[s].running)
        return r;
    host::DataPath& dp = data_path(s);
    constexpr size_t kChain = 8;
    constexpr int kStepUs = 100;
    // The step limit ends the loop when the queue drains as fast as it fills: 10000 steps of 100
    // microseconds are one second of simulated time. `reached` then tells whether the depth was
    // met.
    for (int steps = 0; dp.outstanding_sends() < depth && steps < 10000; steps++) {
        std::vector<std::vector<uint8_t>> chain;
        // The chain is counted as if already outstanding, so the queue does not go past the depth.
        // For a depth of 20 with nothing completing, the chains are 8, 8 and 4 frames.
        while (chain.size() < kChain && dp.outstanding_sends() + chain.size() < depth) {
            std::vector<uint8_t> body = traffic_body(kUp, (uint32_t)r.sent++);
            // Pads between the EtherType and the way byte, which moves the way and number to the
            // end of the body. A size of 100 adds 87 bytes to the 13; a size of 13 or less adds
            // none.
            if (body.size() < body_bytes)
                body.insert(body.begin() + kWayAt, body_bytes - body.size(), 0x5A);
            chain.push_back(std::move(body));
        }
        const uint32_t first = send_chain(to, chain, s);
        if (r.first_id == 0)
            r.first_id = first;
        plat::run_for_us(kStepUs);
    }
    r.reached = dp.outstanding_sends() >= depth;
    return r;
}

// Sends the same key-mapping entry as install_key(), with the delete flag set, no material behind
// it and so a material length of 0. The peer is the station's assigned access point.
NDIS_STATUS Scenario::delete_pairwise_key(size_t s)
{
    const sim_peers::Mac& peer = aps_[stations_[s].ap].ap->config().bssid;
    std::vector<uint8_t> e(20, 0);
    std::memcpy(&e[0], peer.data(), 6);
    put32(e, 8, kCipherCcmp);
    put32(e, 12, 3);   // both directions
    e[16] = 1;         // delete
    std::vector<uint8_t> b = {0x80, 1, 16, 0};
    b.resize(12, 0);
    put32(b, 4, (uint32_t)e.size());
    put32(b, 8, (uint32_t)e.size());
    b.insert(b.end(), e.begin(), e.end());
    return set_oid(s, OID_DOT11_CIPHER_KEY_MAPPING_KEY, b);
}

// Puts a management frame of the given subtype on the air from the station's access point, with
// the reason code as its body, low byte first. It goes out whether or not the station is
// associated, and no time runs here.
void Scenario::ap_sends_goodbye(uint8_t subtype, uint16_t reason, size_t s)
{
    AccessPoint& a = aps_[stations_[s].ap];
    const sim_peers::Frame f = a.ap->mgmt_to(chip_mac(s), subtype, {(uint8_t)reason, (uint8_t)(reason >> 8)});
    air_->transmit(a.on_air.get(), f, sim_air::TxParams{});
}

// Pulls the chip out in the middle of traffic, then pauses and halts as NDIS does after a surprise
// removal. The result shows whether the sends were given back and whether the verifier or the
// miniport had anything to say, during the halt and after it.
RemovalResult Scenario::surprise_removal(const sim_peers::Mac& wired, size_t s)
{
    RemovalResult r;
    Station& st = stations_[s];
    if (!st.running)
        return r;
    host::DataPath& dp = data_path(s);
    constexpr int kBurst = 16;
    std::vector<std::vector<uint8_t>> bodies;
    for (int i = 0; i < kBurst; i++)
        bodies.push_back({0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, (uint8_t)i});
    send_chain(wired, bodies, s);
    for (int i = 0; i < 4; i++)
        aps_[st.ap].on_air->send_data(chip_mac(s), wired, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, (uint8_t)(0x40 + i)});
    plat::run_for_us(2000);   // a few on the air, the rest waiting
    r.sends_in_flight = dp.outstanding_sends();

    // Noted just before the removal, so that `reports` covers the pull, the pause and the halt,
    // and nothing from the traffic before.
    const size_t reports = plat::verifier_reports().size();
    r.removed_at_us = plat::now_us();
    // The chip goes before the pause, so the miniport has to give back its outstanding sends with
    // no hardware left to finish them. Clearing `running` next keeps down() from pausing this
    // station again.
    pull_out(s);
    st.running = false;
    r.pause = dp.pause();
    r.sends_after_pause = dp.outstanding_sends();
    host_->halt(st.adapter, NdisHaltDeviceSurpriseRemoved);
    r.halted = true;
    down_.halted = true;
    down_.timers_after_halt = st.adapter->timers_after_halt();
    r.reports = plat::verifier_reports().size() - reports;
    const size_t after_halt = plat::verifier_reports().size();
    // Status and receive indications are added up, and any growth of the sum while time runs on is
    // activity after the halt, such as a timer left armed.
    const size_t indications = st.adapter->indications().size() + dp.indications().size();
    plat::run_for_ms(kAfterHaltMs);
    r.reports_after_halt = plat::verifier_reports().size() - after_halt;
    r.indications_after_halt = st.adapter->indications().size() + dp.indications().size() - indications;
    return r;
}

NDIS_STATUS Scenario::pause(size_t s)
{
    Station& st = stations_[s];
    // The host may have paused it already (a device power state out of D0).
    if (!st.running || !data_path(s).running())
        return NDIS_STATUS_FAILURE;
    // Cleared before the pause, so down() later skips its own pause and test send for this station
    // and only halts it.
    st.running = false;
    return data_path(s).pause();
}

// Takes the chip off the bus and tells the data path. The adapter itself stays initialized: the
// caller still has to pause and halt it, as surprise_removal() does.
void Scenario::pull_out(size_t s)
{
    Station& st = stations_[s];
    if (!st.adapter || st.adapter->state() != host::AdapterState::Initialized)
        return;
    if (st.kr7100)
        st.kr7100->remove_from_bus();
    else if (st.kr7200)
        st.kr7200->remove_from_bus();
    else
        st.chip->remove_from_bus();
    data_path(s).surprise_remove();
}

// Halts one station before the end of the run. down() later goes by the adapter's state, so a
// halted one is not halted a second time.
void Scenario::halt(size_t s)
{
    Station& st = stations_[s];
    if (!st.adapter || st.adapter->state() != host::AdapterState::Initialized)
        return;
    st.running = false;
    // A running adapter is halted as NDIS never does, for the miniport's own
    // pause at halt; a paused one as NDIS halts it.
    if (data_path(s).running())
        host_->halt_running(st.adapter);
    else
        host_->halt(st.adapter);
    down_.halted = true;
    down_.timers_after_halt = st.adapter->timers_after_halt();
}

sim_peers::Mac Scenario::access_point_mac(size_t s) const
{
    // Setting bit 0x02 of the first byte turns 00:0A:4B:45:12:34 into 02:0A:4B:45:12:34.
    sim_peers::Mac m = stations_[s].mac;
    m[0] |= 0x02;   // locally administered: the radio's second address
    return m;
}

CreateMacResult Scenario::create_mac(ULONG mask, size_t s)
{
    CreateMacResult result;
    Station& st = stations_[s];
    if (!st.adapter)
        return result;
    // The MAC parameters in (header {0x80, 1, 8}, the mask), the MAC
    // information out over them.
    std::vector<uint8_t> b = {0x80, 1, 8, 0};
    // The buffer is grown to 16 bytes for the answer while only the first 8 are declared as input.
    // The answer has the new port's number at 4 and its address at 8.
    b.resize(16, 0);
    put32(b, 4, mask);
    NDIS_OID_REQUEST r = oid_request(NdisRequestMethod, OID_DOT11_CREATE_MAC, b);
    r.DATA.METHOD_INFORMATION.InputBufferLength = 8;
    r.DATA.METHOD_INFORMATION.OutputBufferLength = (UINT)b.size();
    result.status = host_->oid_request(st.adapter, &r);
    result.written = r.DATA.METHOD_INFORMATION.BytesWritten;
    if (result.status != NDIS_STATUS_SUCCESS)
        return result;
    result.port = u32_at(b, 4);
    std::memcpy(result.mac.data(), &b[8], result.mac.size());
    // Remembered so that send_chain_to_station() can find the BSSID that belongs to the port.
    st.mac_ports.emplace_back(result.port, result.mac);
    return result;
}

NDIS_STATUS Scenario::delete_mac(ULONG port, size_t s)
{
    Station& st = stations_[s];
    std::vector<uint8_t> b(16, 0);
    put32(b, 4, port);
    const NDIS_STATUS status = set_oid(s, OID_DOT11_DELETE_MAC, b);
    // The port is forgotten only when the driver agreed to delete it; after a refusal it still
    // counts as present.
    if (status == NDIS_STATUS_SUCCESS)
        std::erase_if(st.mac_ports, [port](const auto& p) { return p.first == port; });
    return status;
}

NDIS_STATUS Scenario::start_soft_ap(const std::string& ssid, size_t s, ULONG port)
{
    constexpr ULONG kStartApOid = 0x0E030102;
    return start_access_point(ssid, s, port, DOT11_OPERATION_MODE_EXTENSIBLE_AP, kStartApOid);
}

NDIS_STATUS Scenario::start_group_owner(const std::string& ssid, size_t s, ULONG port)
{
    return start_access_point(ssid, s, port, DOT11_OPERATION_MODE_WFD_GROUP_OWNER, OID_DOT11_WFD_START_GO_REQUEST);
}

// The common path of the soft access point and the group owner, which differ only in operation
// mode and start request. It sets up an open network on the port and accepts the stations that ask
// to associate.
NDIS_STATUS Scenario::start_access_point(const std::string& ssid, size_t s, ULONG port, ULONG op_mode,
                                         ULONG start_oid)
{
    constexpr NDIS_STATUS kAssocRequestReceived = (NDIS_STATUS)0x40030011;
    host::Adapter* a = stations_[s].adapter;
    // A longer name would not fit the 32 bytes an SSID can have.
    if (!a || ssid.size() > 32)
        return NDIS_STATUS_FAILURE;
    // Installed before the start request, so the first station to ask is answered as well. The
    // decision goes back from inside the indication, to the port it came from, and its status is
    // kept in `decisions`.
    a->set_indication_hook([this, s](const host::StatusRecord& r) {
        sim_peers::Mac peer;
        if (r.code != kAssocRequestReceived || r.buffer.size() < 4 + peer.size())
            return;
        std::memcpy(peer.data(), &r.buffer[4], peer.size());
        stations_[s].decisions.push_back(decide_association(peer, true, 0, r.port, s));
    });
    std::vector<uint8_t> mode(8, 0);
    put32(mode, 4, op_mode);
    std::vector<uint8_t> ssids = dot11_list({0}, 52);
    // dot11_list({0}) leaves one 32-bit slot at 12. It becomes the SSID's length, and the buffer
    // is then grown to hold the name from 16.
    put32(ssids, 12, (uint32_t)ssid.size());
    ssids.resize(52, 0);
    std::memcpy(&ssids[16], ssid.data(), ssid.size());
    const std::pair<ULONG, std::vector<uint8_t>> steps[] = {
        {OID_DOT11_CURRENT_OPERATION_MODE, mode},
        {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, dot11_list({kAuthOpen})},
        {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, dot11_list({kCipherNone})},
        {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, dot11_list({kCipherNone})},
        {OID_DOT11_DESIRED_SSID_LIST, ssids},
        {OID_GEN_CURRENT_PACKET_FILTER, {0x1 | 0x2 | 0x8, 0, 0, 0}},
        {start_oid, {}},
    };
    // Sent in the order listed, with the start last, once the network is described. The first
    // refusal ends the sequence and is returned; the settings before it stay in force.
    for (const auto& [oid, bytes] : steps)
        if (const NDIS_STATUS status = set_oid(s, oid, bytes, port); status != NDIS_STATUS_SUCCESS)
            return status;
    plat::run_for_ms(300);
    return NDIS_STATUS_SUCCESS;
}

// Answers an association request for the access point on `port`. The 24-byte record has the
// station at 4, the accept flag at 10 and the 802.11 status code at 12, low byte first. It goes
// down as a direct OID request, unlike the other settings.
NDIS_STATUS Scenario::decide_association(const sim_peers::Mac& peer, bool accept, uint16_t status, ULONG port,
                                         size_t s)
{
    constexpr ULONG kDecisionOid = 0x0E030106;
    std::vector<uint8_t> d = {0x80, 1, 24, 0};
    d.resize(24, 0);
    std::memcpy(&d[4], peer.data(), peer.size());
    d[10] = accept ? 1 : 0;
    d[12] = (uint8_t)status;
    d[13] = (uint8_t)(status >> 8);
    NDIS_OID_REQUEST r = oid_request(NdisRequestSetInformation, kDecisionOid, d);
    r.PortNumber = port;
    return host_->direct_oid_request(stations_[s].adapter, &r);
}

uint32_t Scenario::send_chain_to_station(const sim_peers::Mac& sta, const sim_peers::Mac& source,
                                         const std::vector<std::vector<uint8_t>>& bodies, size_t s, ULONG port)
{
    host::DataPath& dp = data_path(s);
    // The station's own address is the BSSID unless the port was made by create_mac(), in which
    // case that port's address takes its place.
    sim_peers::Mac bssid = stations_[s].mac;
    for (const auto& [number, mac] : stations_[s].mac_ports)
        if (number == port)
            bssid = mac;
    std::vector<host::SendFrame> chain;
    for (const std::vector<uint8_t>& b : bodies) {
        std::vector<uint8_t> f(dp.backfill(), 0);
        // 08 02 marks a frame from the access point, so the addresses run receiver, BSSID,
        // original source, unlike those of data_frame_to().
        f.insert(f.end(), {0x08, 0x02, 0, 0});
        f.insert(f.end(), sta.begin(), sta.end());
        f.insert(f.end(), bssid.begin(), bssid.end());
        f.insert(f.end(), source.begin(), source.end());
        f.insert(f.end(), {0, 0});
        f.insert(f.end(), b.begin(), b.end());
        host::SendFrame frame;
        frame.mdls = {f};
        frame.data_offset = dp.backfill();
        chain.push_back(frame);
    }
    return dp.send(chain, port);
}

// Starts the scripted station and gives it a window to associate. False when the configuration
// asked for no such station or when it is not associated at the end.
bool Scenario::scripted_station_joins()
{
    if (!peer_station_on_air_)
        return false;
    peer_station_on_air_->start();
    plat::run_for_ms(kDisconnectWindowMs);
    return peer_station_->state() == sim_peers::ScriptedStation::State::Associated;
}

sim_peers::Mac Scenario::chip_mac(size_t s) const { return stations_[s].mac; }

sim_air::AirRadio* Scenario::radio(size_t s)
{
    Station& st = stations_[s];
    if (st.kr7200_link)
        return st.kr7200_link.get();
    // The cast gives both arms of the conditional a common type, as the two link classes are
    // different types that share only the radio base.
    return st.kr7100_link ? static_cast<sim_air::AirRadio*>(st.kr7100_link.get()) : st.link.get();
}

// Counts the frames the chip had to drop for want of a receive buffer. The number is cumulative,
// so exchange_all() takes a difference.
uint64_t Scenario::no_buffer(size_t s)
{
    Station& st = stations_[s];
    if (st.kr7200_link)
        return st.kr7200_link->rx_dropped();
    return st.kr7100_link ? st.kr7100_link->rx_dropped() : st.link->no_buffer();
}

DownResult Scenario::down()
{
    // Supplicants go first because each works on its station's adapter, which is halted below.
    for (size_t s = 0; s < stations_.size(); s++)
        stations_[s].supplicant.reset();
    for (size_t s = 0; s < stations_.size(); s++) {
        Station& st = stations_[s];
        if (!st.running)
            continue;
        // NDIS pauses a running adapter before the halt: every send
        // completes, a later one is refused at once. One the host paused
        // already (out of D0) is not paused again.
        st.running = false;
        host::DataPath& dp = data_path(s);
        if (!dp.running())
            continue;
        down_.paused = true;
        const NDIS_STATUS pause = dp.pause();
        // Keeps the first pause status that was not success; later stations do not overwrite it.
        if (down_.pause == NDIS_STATUS_SUCCESS)
            down_.pause = pause;
        down_.sends_after_pause += dp.outstanding_sends();
        const size_t completed = dp.completions().size();
        // A probe sent after the pause. No time runs between the send and the check, so it counts
        // as refused at once only if its completion came within the call itself.
        const uint32_t id = send(sim_peers::Mac{0x02, 0, 0, 0, 0, 1}, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5}, s);
        const bool at_once = dp.completions().size() == completed + 1 && dp.completions().back().id == id;
        down_.paused_send_completed = down_.paused_send_completed && at_once;
        // While the recorded status is NDIS_STATUS_PAUSED the next probe may replace it, so the
        // first different status stays and shows in the result.
        if (at_once && down_.paused_send_status == NDIS_STATUS_PAUSED)
            down_.paused_send_status = dp.completions().back().status;
    }
    // Halts what is still initialized, including adapters that never got as far as running.
    // Simulated time then runs on, so that indications made after the halt are caught.
    for (Station& st : stations_) {
        if (!st.adapter || st.adapter->state() != host::AdapterState::Initialized)
            continue;
        host_->halt(st.adapter);
        down_.halted = true;
        down_.timers_after_halt = st.adapter->timers_after_halt();
        const size_t after_halt = st.adapter->indications().size();
        plat::run_for_ms(kAfterHaltMs);
        down_.indications_after_halt += st.adapter->indications().size() - after_halt;
    }
    // Counted with the adapters halted but the driver still loaded, so it shows what the halts did
    // not free.
    down_.allocations_before_unload = plat::outstanding_allocations();
    // Unloads once only. A second call, such as the destructor's after an explicit one, finds
    // nothing running or loaded and returns the same gathered result.
    if (loaded_) {
        host_->unload();
        down_.unloaded = true;
        down_.still_registered = host_->registered();
        loaded_ = false;
    }
    return down_;
}


/* ---- 802.11r and 802.11k commands -------------------------------------------------------- */

namespace {

using host::companion::kMediaSpecificIndication;
using host::companion::kOidNicSpecificExtension;
constexpr ULONG kFtAuthNeeded = 0x10020001;
constexpr ULONG kFtAuthCompleted = 0x10020002;
constexpr ULONG kFtAuthElements = 0xFF100111;
constexpr ULONG kFtReassocElements = 0xFF100112;
constexpr size_t kVendorHead = 16;
constexpr size_t kBeaconFixed = 12;   // time stamp, interval, capability

void put_u32(std::vector<uint8_t>& b, size_t at, ULONG v)
{
    // Writes low byte first whatever the host's own order; the four bytes must already be in the
    // buffer.
    for (int i = 0; i < 4; i++)
        b[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

// The Mobility Domain element among elements [at, end) of b; empty when none.
std::vector<uint8_t> mobility_domain_in(const std::vector<uint8_t>& b, size_t at, size_t end)
{
    // The end often comes from a length field in an indication, so it is cut to the bytes really
    // there.
    if (end > b.size())
        end = b.size();
    while (at + 2 <= end && at + 2 + b[at + 1] <= end) {
        // Element 54 with a body of 3 bytes, the domain's id and its capability, is returned with
        // its two head bytes, 5 in all.
        if (b[at] == 54 && b[at + 1] == 3)
            return std::vector<uint8_t>(b.begin() + (long)at, b.begin() + (long)at + 5);
        at += 2 + b[at + 1];
    }
    return {};
}

}  // namespace

// Wraps the payload in the companion's long form and sends it as a method request. The answer's
// two counts are read from its head at 16 and 20, in the same buffer the command went down in.
NicCommandResult Scenario::nic_command(ULONG code, const std::vector<uint8_t>& payload, ULONG direction, size_t s)
{
    std::vector<uint8_t> b = host::companion::long_form(code, payload, direction);
    NicCommandResult r;
    r.status = method_oid(s, kOidNicSpecificExtension, b);
    r.done = u32_at(b, 16);
    r.needed = u32_at(b, 20);
    return r;
}

// Plays the operating system's part in a fast transition. It reads the indications not yet seen,
// gathers the elements the driver asks for and then sends them down. On a protected network it
// also installs the keys once the reassociation succeeds. It runs no time itself, so the caller
// alternates it with running the clock.
std::vector<FtAnswer> Scenario::answer_ft_supplicant(size_t s)
{
    std::vector<FtAnswer> out;
    Station& st = stations_[s];
    if (!st.adapter)
        return out;
    const sim_peers::ApConfig& network = ap_of(s).config();
    const bool rsn = !network.passphrase.empty();
    // Built once and kept with the station, because the key state it derives has to last from the
    // first authentication through later calls.
    if (rsn && !st.ft) {
        sim_peers::FtParams p;
        p.psk = sim_peers::psk_from_passphrase(network.passphrase, network.ssid);
        p.ssid = network.ssid;
        p.mdid = network.mdid;
        p.ft_capability = network.ft_capability;
        p.r0kh_id.assign(network.bssid.begin(), network.bssid.end());
        p.sta = st.mac;
        st.ft = std::make_unique<sim_peers::FtStation>(p);
    }
    // Answers go down after the indications are read: an answer may bring more.
    std::vector<std::pair<ULONG, std::vector<uint8_t>>> due;
    const auto& all = st.adapter->indications();
    // The position is kept in the station, so each indication is handled once even when the
    // transition is spread over several calls.
    for (; st.ft_seen < all.size(); st.ft_seen++) {
        const host::StatusRecord& i = all[st.ft_seen];
        if (rsn && st.ft_reassociating && i.code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) {
            // Cleared whatever the outcome, so one reassociation answer is awaited per completed
            // authentication. A malformed, failed or unverified completion installs no keys.
            st.ft_reassociating = false;
            const host::wfd::AssociationCompletion c = host::wfd::parse_association_completion(i.buffer);
            if (!c.well_formed || c.status != 0 ||
                !st.ft->take_reassoc_answer(c.response_ies.data(), c.response_ies.size()))
                continue;
            host::KeyToInstall pairwise;
            pairwise.key = st.ft->tk();
            pairwise.peer = c.peer;
            install_key(s, pairwise);
            host::KeyToInstall group;
            group.pairwise = false;
            group.key = st.ft->gtk();
            group.key_id = st.ft->gtk_key_id();
            group.rsc = st.ft->gtk_rsc();
            install_key(s, group);
            continue;
        }
        if (i.code != kMediaSpecificIndication || i.buffer.size() < kVendorHead)
            continue;
        const ULONG type = u32_at(i.buffer, 8);
        const std::vector<uint8_t> p(i.buffer.begin() + kVendorHead, i.buffer.end());
        // The value at 48 is the offset of the records, which must be 56. Since u32_at() gives 0
        // for a short payload, the match also proves at least 52 bytes, enough for the target
        // address at 4 to 9.
        if (type == kFtAuthNeeded && u32_at(p, 48) == 56) {
            if (rsn) {
                sim_peers::Mac target;
                std::copy(p.begin() + 4, p.begin() + 10, target.begin());
                due.emplace_back(kFtAuthElements, st.ft->auth_elements(target));
                continue;
            }
            // The beacon record: {1, 3, length}, then the stored beacon's body.
            const size_t beacon = 56 + 12;
            due.emplace_back(kFtAuthElements, mobility_domain_in(p, beacon + kBeaconFixed, beacon + u32_at(p, 64)));
        } else if (type == kFtAuthCompleted && u32_at(p, 48) == 0 && u32_at(p, 52) == 60) {
            // The elements start at 60 and their length is at 56. The end is cut to the payload,
            // so a length too large cannot lead past it.
            const size_t end = std::min<size_t>(p.size(), 60 + (size_t)u32_at(p, 56));
            if (rsn) {
                if (!st.ft->take_auth_answer(p.data() + 60, end - 60))
                    continue;
                // Only an answer the station accepts leads to the reassociation elements. The flag
                // set after it makes the next association completion count as the access point's
                // reply.
                due.emplace_back(kFtReassocElements, st.ft->reassoc_elements());
                st.ft_reassociating = true;
                continue;
            }
            // An open network has no keys to prove, so the Mobility Domain element is simply
            // handed back as the access point sent it.
            due.emplace_back(kFtReassocElements, mobility_domain_in(p, 60, end));
        }
    }
    for (auto& [code, elements] : due) {
        // The records: {offset, length} (authentication) or {0, offset, length} (reassociation), then the elements.
        const size_t lead = code == kFtAuthElements ? 0 : 4;
        // The offset written is the record's own size, as the elements follow directly. For 5
        // bytes of elements, authentication gives {8, 5} and reassociation gives {0, 12, 5}.
        std::vector<uint8_t> record(lead + 8, 0);
        put_u32(record, lead, (ULONG)(lead + 8));
        put_u32(record, lead + 4, (ULONG)elements.size());
        record.insert(record.end(), elements.begin(), elements.end());
        FtAnswer a;
        a.code = code;
        a.elements = elements;
        a.result = nic_command(code, record, 1, s);
        out.push_back(a);
    }
    return out;
}

}  // namespace kelsim
