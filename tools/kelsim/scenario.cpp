#include "tools/kelsim/scenario.h"

#include <cstring>

#include "ndis/mp_adapter.h"
#include "ndis/mp_main.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "tests/fakes/fake_adapter_deps.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/fakes/fake_umac_services.h"
#include "umac/adapter/kel_adapter.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace kelsim {

const uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x12, 0x34};

namespace {

constexpr int64_t kScanWindowMs = 15000;
constexpr int64_t kAfterHaltMs = 1000;

// An active wildcard scan request with no channel list.
std::vector<uint8_t> wildcard_scan()
{
    std::vector<uint8_t> b(DOT11_SCAN_BUFFER + 36, 0);
    auto put = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
    put(DOT11_SCAN_BSS_TYPE, 3);
    put(DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_ACTIVE);
    put(DOT11_SCAN_SSID_COUNT, 1);
    put(DOT11_SCAN_PHY_INFOS_OFFSET, 36);
    put(DOT11_SCAN_IES_OFFSET, 36);
    return b;
}

int count_entry(void* arg, ieee80211_scan_entry*)
{
    ++*(int*)arg;
    return 0;
}

int copy_entry(void* arg, ieee80211_scan_entry* se)
{
    Bss b{};
    std::memcpy(b.bssid, ieee80211_scan_entry_bssid(se), 6);
    uint8_t len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &len);
    if (ssid)
        b.ssid.assign((const char*)ssid, len);
    if (const ieee80211_chan* c = ieee80211_scan_entry_channel(se)) {
        b.channel = c->ic_ieee;
        b.freq = c->ic_freq;
    }
    b.rssi = ieee80211_scan_entry_rssi(se);
    static_cast<std::vector<Bss>*>(arg)->push_back(b);
    return 0;
}

}  // namespace

bool ScanResult::ok() const
{
    return request == NDIS_STATUS_SUCCESS && confirms.size() == 1 && u32_at(confirms[0].buffer, 0) == 0 &&
           ap_entries == 1;
}

ULONG u32_at(const std::vector<uint8_t>& buffer, size_t offset)
{
    ULONG v = 0;
    if (buffer.size() >= offset + 4)
        std::memcpy(&v, buffer.data() + offset, 4);
    return v;
}

Scenario::Scenario(const ScenarioConfig& config)
    : config_(config), freq_((uint16_t)(2407 + 5 * config.ap.channel)), pci_(config.devid)
{
    // The driver-wide state a fresh load starts from, and the later units'
    // fakes with nothing recorded.
    kel_fake::reset_services();
    kel_fake::reset_umac_services();
    kel_fake::reset_adapter_deps();
    kel_fake::reset_miniport();
    kel_adapter_first_attach = 1;
    g_MpDriverHandle = nullptr;

    sim::Kr7300ChipConfig cc;
    cc.devid = config.devid;
    chip_ = std::make_unique<sim::Kr7300Chip>(cc);
    sim::Kr7300Image image = sim::Kr7300Image::typical();
    image.u16(28, 0);   // regulatory domain: none, the country decides
    chip_->eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image.bytes)}));
    pci_.write16(0x04, 0x0002);   // memory space on

    if (!config.pcap_path.empty())
        pcap_ = std::make_unique<sim_air::PcapWriter>(config.pcap_path);
    air_ = std::make_unique<sim_air::Air>(pcap_ && pcap_->ok() ? pcap_.get() : nullptr);
    link_ = std::make_unique<sim::Kr7300AirLink>(*chip_, *air_, kChipMac, freq_);
    ap_ = std::make_unique<sim_peers::ScriptedAp>(config.ap);
    ap_on_air_ = std::make_unique<sim_air::ApOnAir>(*air_, *ap_, freq_);

    // 2.4 GHz only: the air link stays on the AP's channel whatever the chip
    // is tuned to, so a 5 GHz scan would hear it there too.
    constexpr uint32_t k2GHz =
        KH_MODE_11B | KH_MODE_11G | KH_MODE_11NG_HT20 | KH_MODE_11NG_HT40PLUS | KH_MODE_11NG_HT40MINUS;
    kel_fake::miniport().dev_config.wmode_sel = k2GHz;
    kel_fake::miniport().dev_config.wmode_sel_ht = k2GHz;
    kel_fake::miniport().hal_config.kc_ht_enable = 1;
    host_ = std::make_unique<host::Host>();
    kel_fake::miniport().set_u16(0, MP_G0_HANG_LIMIT, 5);
    kel_fake::miniport().set_u16(0, MP_G0_INTERNAL_RESET_LIMIT, 2);
    kel_fake::miniport().set_u32(0, MP_G0_SW_RADIO_STATE, 1);
}

Scenario::~Scenario()
{
    down();
    host_.reset();
    ap_on_air_.reset();
    link_.reset();
    air_.reset();
    pcap_.reset();
}

UpResult Scenario::up()
{
    UpResult r;
    r.load = host_->load(DriverEntry);
    if (r.load != STATUS_SUCCESS)
        return r;
    loaded_ = true;
    host::AdapterSpec spec;
    spec.config = &pci_;
    spec.registers = &chip_->bus();
    spec.register_length = chip_->bus().size();
    spec.line = config_.line;
    adapter_ = host_->add_adapter(spec);
    r.initialize = host_->initialize(adapter_);
    if (r.initialize != NDIS_STATUS_SUCCESS)
        return r;
    auto* mp = (MP_ADAPTER*)adapter_->context();
    if (mp && mp->PortList[0] && mp->PortList[0]->Vap) {
        port_ = mp->PortList[0];
        r.port_ready = true;
    }
    return r;
}

ScanResult Scenario::scan()
{
    ScanResult r;
    if (!adapter_ || adapter_->state() != host::AdapterState::Initialized || !port_)
        return r;
    std::vector<uint8_t> request = wildcard_scan();
    NDIS_OID_REQUEST oid{};
    oid.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    oid.RequestType = NdisRequestSetInformation;
    oid.RequestId = (PVOID)0x5CA7;
    oid.DATA.SET_INFORMATION.Oid = OID_DOT11_SCAN_REQUEST;
    oid.DATA.SET_INFORMATION.InformationBuffer = request.data();
    oid.DATA.SET_INFORMATION.InformationBufferLength = (ULONG)request.size();
    const size_t before = adapter_->indications().size();
    r.request = host_->oid_request(adapter_, &oid);
    plat::run_for_ms(kScanWindowMs);
    const auto& all = adapter_->indications();
    for (size_t i = before; i < all.size(); i++)
        if (all[i].code == NDIS_STATUS_DOT11_SCAN_CONFIRM)
            r.confirms.push_back(all[i]);
    wlan_scan_table_iterate_macaddr(port_->Vap, ap_->config().bssid.data(), count_entry, &r.ap_entries);
    wlan_scan_table_iterate(port_->Vap, copy_entry, &r.table);
    return r;
}

DownResult Scenario::down()
{
    if (adapter_ && adapter_->state() == host::AdapterState::Initialized) {
        host_->halt(adapter_);
        down_.halted = true;
        down_.timers_after_halt = adapter_->timers_after_halt();
        const size_t after_halt = adapter_->indications().size();
        plat::run_for_ms(kAfterHaltMs);
        down_.indications_after_halt = adapter_->indications().size() - after_halt;
    }
    port_ = nullptr;
    if (loaded_) {
        host_->unload();
        down_.unloaded = true;
        down_.still_registered = host_->registered();
        loaded_ = false;
    }
    return down_;
}

std::vector<host::StatusRecord> Scenario::indications_of(NDIS_STATUS code) const
{
    std::vector<host::StatusRecord> out;
    if (adapter_)
        for (const auto& i : adapter_->indications())
            if (i.code == code)
                out.push_back(i);
    return out;
}

}  // namespace kelsim
