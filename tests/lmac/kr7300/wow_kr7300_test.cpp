// Wake-on-wireless on the real kr7300 hardware layer: the device layer arms
// the simulated chip (pattern memory, magic packet, PME on the PCI
// function), a frame from the air wakes it or not, and the wake-up reports
// what the chip saw.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lmac/kel_dev.h"
#include "lmac/kel_wow.h"
#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_wow_engine.h"
#include "sim/kr7300/kr7300_wow_match.h"
#include "tests/lmac/kr7300/kr7300_attach_fixture.h"

namespace {

constexpr uint8_t kBssid[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAB};
constexpr uint8_t kOwnIp[4] = {192, 168, 1, 20};
constexpr uint32_t kFreq = 2437;
constexpr uint32_t kArpPatternBytes = 60;

struct Ap : sim_air::AirRadio {
    void air_receive(const sim_air::AirFrame&) override {}
};

// A data frame from the access point to the station: LLC/SNAP with the
// ethertype, then the body.
std::vector<uint8_t> data_frame(const uint8_t* to, uint16_t ethertype, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> f = {0x08, 0x02, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), {0x30, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, (uint8_t)(ethertype >> 8), (uint8_t)ethertype});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<uint8_t> arp_request(const uint8_t* to, const uint8_t* target_ip)
{
    std::vector<uint8_t> b = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    b.insert(b.end(), kBssid, kBssid + 6);
    b.insert(b.end(), {192, 168, 1, 1});
    b.insert(b.end(), 6, 0x00);
    b.insert(b.end(), target_ip, target_ip + 4);
    return data_frame(to, 0x0806, b);
}

std::vector<uint8_t> mgmt(uint8_t fc0, const uint8_t* to)
{
    std::vector<uint8_t> f = {fc0, 0x00, 0x3A, 0x01};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), {0x40, 0x00, 0x07, 0x00});
    return f;
}

std::vector<uint8_t> magic_packet(const uint8_t* to, const uint8_t* mac)
{
    std::vector<uint8_t> b(6, 0xFF);
    for (int i = 0; i < 16; i++)
        b.insert(b.end(), mac, mac + 6);
    return data_frame(to, 0x0842, b);
}

class WowKr7300 : public kel_test::Kr7300AttachTest {
protected:
    void SetUp() override
    {
        Kr7300AttachTest::SetUp();
        start_services();
        air_ = std::make_unique<sim_air::Air>();
        config_.wow_pme = 1;
        configure();
        ASSERT_EQ(STATUS_SUCCESS, attach());
        std::memcpy(mac_, sc_->sc_hwaddr, 6);
        link_ = std::make_unique<sim::Kr7300AirLink>(*chip_, *air_, mac_);
        chip_->wow_match().connect_pci(pci_.get());
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.tx_init(sc_, 16));
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.rx_init(sc_, 32));
        kel_channel chan{};
        chan.channel = kFreq;
        chan.channel_flags = CHANNEL_G;
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.open(sc_, &chan, 0));
        ASSERT_EQ(kFreq, link_->freq()) << "the open tuned the chip";
        air_->join(&ap_, kBssid, kFreq);
        // Associated: the protocol layer has given the BSS.
        std::memcpy(sc_->sc_curbssid, kBssid, 6);
    }
    void TearDown() override
    {
        if (sc_) {
            sc_->sc_ops.stop(sc_);
            sc_->sc_ops.rx_cleanup(sc_);
            sc_->sc_ops.tx_cleanup(sc_);
        }
        if (air_)
            air_->leave(&ap_);
        link_.reset();
        DevAttachTest::TearDown();
        air_.reset();
    }

    // What a variant of the fixture sets before the attach.
    virtual void configure() {}

    // The ARP request for the station's address, in the device's form: the
    // ethertype and the target address compared, nothing else.
    int32_t add_arp_pattern()
    {
        std::vector<uint8_t> p = arp_request(mac_, kOwnIp);
        p.resize(256, 0);
        std::vector<uint8_t> m(256, 0xFF);
        m[3] = 0x00;  // bytes 24-31: LLC/SNAP and the ethertype
        m[7] = 0xF0;  // bytes 56-59: the target address
        return sc_->sc_ops.wow_add_wakeup_pattern(sc_, 7, p.data(), m.data(), kArpPatternBytes);
    }
    NTSTATUS arm()
    {
        sc_->sc_ops.wow_set_enable_word(sc_, KEL_WOW_EV_PATTERN | KEL_WOW_EV_MAGIC);
        EXPECT_EQ(0, add_arp_pattern());
        return sc_->sc_ops.set_wow_enable(sc_, 0);
    }
    std::vector<uint8_t> pattern_bytes(uint32_t n, uint32_t count)
    {
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < count; i++)
            out.push_back((uint8_t)(chip_->bus().peek(0xE100 + 0x100 * n + 4 * (i / 4)) >> (8 * (i % 4))));
        return out;
    }
    std::vector<uint8_t> mask_bytes(uint32_t n, uint32_t count)
    {
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < count; i++)
            out.push_back((uint8_t)(chip_->bus().peek(0xEC00 + 0x20 * n + 4 * (i / 4)) >> (8 * (i % 4))));
        return out;
    }
    uint16_t last_pm_word()
    {
        const auto w = pci_->writes_at(0x44);
        return w.empty() ? 0 : (uint16_t)(w.back().bytes[0] | w.back().bytes[1] << 8);
    }
    void hear(const std::vector<uint8_t>& frame)
    {
        air_->transmit(&ap_, frame, sim_air::TxParams{});
        plat::run_for_ms(10);
    }

    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim::Kr7300AirLink> link_;
    Ap ap_;
    uint8_t mac_[6] = {};
};

TEST_F(WowKr7300, ArmingLoadsTheDefaultAndUserPatternsTheMagicPacketAndPme)
{
    ASSERT_EQ(STATUS_SUCCESS, arm());

    // Disassociation and deauthentication from the BSS, then the user's ARP pattern.
    std::vector<uint8_t> disassoc(22, 0);
    disassoc[0] = 0xA0;
    std::memcpy(&disassoc[10], kBssid, 6);
    std::memcpy(&disassoc[16], kBssid, 6);
    std::vector<uint8_t> deauth = disassoc;
    deauth[0] = 0xC0;
    EXPECT_EQ(disassoc, pattern_bytes(0, 22));
    EXPECT_EQ(deauth, pattern_bytes(1, 22));
    std::vector<uint8_t> arp = arp_request(mac_, kOwnIp);
    arp.resize(kArpPatternBytes);
    EXPECT_EQ(arp, pattern_bytes(2, kArpPatternBytes));
    const std::vector<uint8_t> default_mask = {0xFE, 0x03, 0xC0, 0xFF};  // capability 55 without 62
    EXPECT_EQ(default_mask, mask_bytes(0, 4));
    EXPECT_EQ(default_mask, mask_bytes(1, 4));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xF0}), mask_bytes(2, 8));
    EXPECT_EQ((22u << 24) | (22u << 16) | (kArpPatternBytes << 8), chip_->bus().peek(0x8360)) << "lengths 0-3";

    const uint32_t en = chip_->bus().peek(0x825C);
    EXPECT_EQ(0x07u, en & 0xFF) << "patterns 0-2 enabled";
    EXPECT_TRUE(en & sim::Kr7300WowMatch::kMagicEnable);
    EXPECT_TRUE(en & sim::Kr7300WowMatch::kArmed);
    EXPECT_EQ(0x8103, last_pm_word()) << "D3, PME status cleared, PME enabled";
    EXPECT_EQ(0x0103, pci_->read16(0x44));
    EXPECT_EQ(0u, pci_->pmes_signalled());
}

struct WakeCase {
    const char* desc;
    int frame;                    // index into the frames made in the test
    std::vector<uint32_t> matches;
    uint32_t reason;
};

class WowKr7300Wake : public WowKr7300, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WowKr7300Wake, AFrameOnTheAirWakesTheChipWithPmeAndTheWakeUpReportsIt)
{
    const WakeCase& c = GetParam();
    const uint8_t other_ip[4] = {192, 168, 1, 21};
    const uint8_t other_mac[6] = {0x02, 0, 0, 0, 0, 0x77};
    const std::vector<std::vector<uint8_t>> frames = {
        mgmt(0xC0, mac_),                  // 0 deauthentication
        mgmt(0xA0, mac_),                  // 1 disassociation
        arp_request(mac_, kOwnIp),         // 2 ARP for the station
        magic_packet(mac_, mac_),          // 3 magic packet
        arp_request(mac_, other_ip),       // 4 ARP for someone else
        magic_packet(mac_, other_mac),     // 5 magic packet for another adapter
        mgmt(0xC0, other_mac),             // 6 a deauthentication of another station
    };
    ASSERT_EQ(STATUS_SUCCESS, arm());
    hear(frames[(size_t)c.frame]);
    EXPECT_EQ(c.matches, chip_->wow_match().matches());
    EXPECT_EQ(c.reason ? 1u : 0u, pci_->pmes_signalled());
    EXPECT_EQ(c.reason ? 0x8103 : 0x0103, pci_->read16(0x44));

    ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.wow_wakeup(sc_));
    EXPECT_EQ(c.reason, sc_->sc_ops.wow_get_info_field(sc_));
    EXPECT_EQ(0x8000, last_pm_word());
    EXPECT_EQ(0x0000, pci_->read16(0x44)) << "D0, PME status cleared, PME off";
    EXPECT_EQ(0u, chip_->bus().peek(0x825C) & 0x100FF) << "patterns and magic packet disarmed";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WowKr7300Wake,
    ::testing::Values(WakeCase{"deauthentication", 0, {1}, 0x1}, WakeCase{"disassociation", 1, {0}, 0x1},
                      WakeCase{"ARP for the station", 2, {2}, 0x1}, WakeCase{"magic packet", 3, {16}, 0x2},
                      WakeCase{"ARP for another address", 4, {}, 0}, WakeCase{"another adapter's magic", 5, {}, 0},
                      WakeCase{"another station's deauthentication", 6, {}, 0}),
    [](const ::testing::TestParamInfo<WakeCase>& i) { return std::to_string(i.index); });

/* ---- the software offloads ---------------------------------------------------------------------------- */

// Software offload switched on by the configuration, the Bluetooth side's
// transport present.
class WowKr7300Offload : public WowKr7300 {
protected:
    void configure() override
    {
        config_.wow_switch[0] = 1;
        hal_config_.kc_common.kc_wow_feature = 1;   // the offload engine on
    }
};

class WowKr7300OffloadTransport : public WowKr7300Offload, public ::testing::WithParamInterface<bool> {};

TEST_P(WowKr7300OffloadTransport, TheKeepAliveAndMagicPasswordReachTheOffloadEngineOnlyWithTheTransport)
{
    const bool transport = GetParam();
    sim::Kr7300WowEngine engine(*chip_);
    if (transport)
        sc_->sc_ops.set_wow_rekey_flag(sc_, 1);
    std::vector<uint8_t> frame(40);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (uint8_t)(0x30 + i);
    ASSERT_EQ(1u, sc_->sc_ops.wow_set_keepalive(sc_, 0, 1000, (uint32_t)frame.size(), frame.data()));
    const uint8_t password[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_EQ(1u, sc_->sc_ops.wow_enable_magic_password(sc_, password));
    ASSERT_EQ(STATUS_SUCCESS, arm());

    auto& bus = chip_->bus();
    if (transport) {
        EXPECT_EQ(0x44332211u, bus.peek(0xED60)) << "the magic password";
        EXPECT_EQ(0x6655u, bus.peek(0xED64));
        EXPECT_EQ(1000u, bus.peek(0xED68)) << "keep-alive 0: its period";
        EXPECT_EQ(40u, bus.peek(0xED6C)) << "its size";
        for (uint32_t i = 0; i < 10; i++) {
            uint32_t word = 0;
            std::memcpy(&word, &frame[4 * i], 4);
            EXPECT_EQ(word, bus.peek(0xED70 + 4 * i)) << "frame word " << i;
        }
        EXPECT_EQ(1u, engine.starts()) << "the engine started";
    } else {
        EXPECT_EQ(0u, bus.peek(0xED68)) << "no keep-alive without the transport";
        EXPECT_EQ(0u, bus.peek(0xED60));
        EXPECT_EQ(0u, engine.starts());
    }
    EXPECT_EQ(0x8103, last_pm_word()) << "D3 with PME either way";

    ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.wow_wakeup(sc_));
    EXPECT_EQ(0x8000, last_pm_word());
}

INSTANTIATE_TEST_SUITE_P(Transport, WowKr7300OffloadTransport, ::testing::Bool());

// Offload mode configured, but without the Bluetooth side's transport the
// arming gives the chip no engine: the MAC's own status still tells why it
// woke.
TEST_F(WowKr7300Offload, WithoutTheTransportTheMacsOwnStatusGivesTheReason)
{
    sim::Kr7300WowEngine engine(*chip_);
    ASSERT_EQ(STATUS_SUCCESS, arm());
    EXPECT_EQ(0u, engine.starts()) << "no engine without the transport";
    hear(magic_packet(mac_, mac_));
    ASSERT_EQ(1u, pci_->pmes_signalled());
    ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.wow_wakeup(sc_));
    EXPECT_EQ(0x2u, sc_->sc_ops.wow_get_info_field(sc_)) << "the magic packet";
}

// With the offload engine armed (transport present), the engine's wake
// status gives the reason and the frame the chip captured comes back in the
// offload block's result area: marker, the pattern (named by the id its
// caller gave, not the chip's index), length, the frame.
struct EngineWakeCase {
    const char* desc;
    int frame;              // 0 the ARP request for the station, 1 a deauthentication from the BSS,
                            // 2 an ARP request for another address
    uint32_t reason;
    uint32_t index;         // the captured pattern: the caller's id (unused without a wake)
};

class WowKr7300EngineWake : public WowKr7300Offload, public ::testing::WithParamInterface<EngineWakeCase> {};

TEST_P(WowKr7300EngineWake, TheEnginesWakeStatusAndTheCapturedFrameComeBackAtWakeUp)
{
    const EngineWakeCase& c = GetParam();
    sim::Kr7300WowEngine engine(*chip_);
    sc_->sc_ops.set_wow_rekey_flag(sc_, 1);
    // The BSS the chip was joined to.
    chip_->bus().poke(0x8008, kBssid[0] | kBssid[1] << 8 | kBssid[2] << 16 | (uint32_t)kBssid[3] << 24);
    chip_->bus().poke(0x800C, kBssid[4] | kBssid[5] << 8);
    ASSERT_EQ(STATUS_SUCCESS, arm());
    ASSERT_EQ(1u, engine.starts());
    const uint8_t other_ip[4] = {192, 168, 1, 21};
    const std::vector<std::vector<uint8_t>> frames = {arp_request(mac_, kOwnIp), mgmt(0xC0, mac_),
                                                      arp_request(mac_, other_ip)};
    const std::vector<uint8_t>& f = frames[(size_t)c.frame];
    hear(f);
    EXPECT_EQ(c.reason ? 1u : 0u, pci_->pmes_signalled());

    ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.wow_wakeup(sc_));
    EXPECT_EQ(c.reason, sc_->sc_ops.wow_get_info_field(sc_));
    void* block = nullptr;
    sc_->sc_ops.wow_get_offload_block(sc_, &block);
    ASSERT_NE(nullptr, block);
    const auto* b = static_cast<const uint8_t*>(block);
    uint32_t marker = 0, info = 0;
    std::memcpy(&marker, b, 4);
    std::memcpy(&info, b + 4, 4);
    if (!c.reason) {
        EXPECT_NE(0x12345678u, marker) << "nothing captured";
        return;
    }
    EXPECT_EQ(0x12345678u, marker);
    EXPECT_EQ(c.index | (uint32_t)f.size() << 16, info);
    EXPECT_EQ(f, std::vector<uint8_t>(b + 8, b + 8 + f.size()));
}

INSTANTIATE_TEST_SUITE_P(Frames, WowKr7300EngineWake,
                         ::testing::Values(EngineWakeCase{"the user's ARP pattern, id 7 at chip index 0", 0, 0x1, 7},
                                           EngineWakeCase{"the AP lets the station go", 1, 0x20, 0xFF},
                                           EngineWakeCase{"an ARP request for someone else", 2, 0, 0}),
                         [](const ::testing::TestParamInfo<EngineWakeCase>& i) { return std::to_string(i.index); });

// Past the sixteen hardware patterns the offload engine's software patterns
// take over (offload mode, engine version 2): the seventeenth pattern goes
// to the engine in its sixth record, a frame matching it wakes the chip
// through the engine, and the captured wake names it by its caller's id.
TEST_F(WowKr7300Offload, TheSeventeenthPatternIsTheEnginesAndWakesThroughIt)
{
    sim::Kr7300WowEngine engine(*chip_);
    chip_->bus().poke(0x20018, 2u << 24 | 1u << 30);   // engine version 2, its Bluetooth patch loaded
    sc_->sc_ops.set_wow_rekey_flag(sc_, 1);
    sc_->sc_ops.wow_set_enable_word(sc_, KEL_WOW_EV_PATTERN);
    std::vector<uint8_t> m(256, 0xFF);
    m[3] = 0x00;
    m[7] = 0xF0;
    for (uint8_t i = 0; i < 16; i++) {
        const uint8_t ip[4] = {192, 168, 2, (uint8_t)(100 + i)};
        std::vector<uint8_t> p = arp_request(mac_, ip);
        p.resize(256, 0);
        ASSERT_EQ(0, sc_->sc_ops.wow_add_wakeup_pattern(sc_, 100u + i, p.data(), m.data(), kArpPatternBytes)) << (int)i;
    }
    ASSERT_EQ(0, add_arp_pattern()) << "the seventeenth, id 7";
    ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.set_wow_enable(sc_, 0));
    ASSERT_NE(nullptr, engine.record(sim::Kr7300WowMatch::kSoftwareRecord)) << "the software patterns reached the engine";

    hear(arp_request(mac_, kOwnIp));
    EXPECT_EQ((std::vector<uint32_t>{sim::Kr7300WowMatch::kSoftwareBase}), chip_->wow_match().matches());
    ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.wow_wakeup(sc_));
    EXPECT_EQ(0x1u, sc_->sc_ops.wow_get_info_field(sc_));
    void* block = nullptr;
    sc_->sc_ops.wow_get_offload_block(sc_, &block);
    ASSERT_NE(nullptr, block);
    uint32_t info = 0;
    std::memcpy(&info, static_cast<const uint8_t*>(block) + 4, 4);
    EXPECT_EQ(7u, info & 0xFF) << "named by its id";
}

}  // namespace
