// Frames the operating system sends in 802.11 form whose header is spread
// over several MDLs: split after each of its bytes, with and without room in
// front of the data in the MDL that starts it, and one MDL per header byte.
// The host keeps guard bytes behind every MDL's bytes (checked when the
// frame completes, unaddressable under AddressSanitizer): the driver writes
// nothing outside the buffers it was handed, and every frame goes on the
// air byte for byte as the driver builds it from an unsplit one (its
// sequence number the next of its counter).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/host_data_path.h"
#include "platform/sim_control.h"
#include "sim/peers/rsn_crypto.h"
#include "tests/support/scenario_fixture.h"
#include "tools/kelsim/scenario.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kGuard = 16;
constexpr uint8_t kActionVendor = 127;
constexpr uint8_t kActionProtectedVendor = 126;

// A radio of the test's own on the access point's channel that hears every
// frame and keeps those the adapter sent (acknowledgements have no
// transmitter address).
class AirTap : public sim_air::AirRadio {
public:
    AirTap(sim_air::Air& air, uint16_t freq, const sim_peers::Mac& chip) : air_(air), chip_(chip)
    {
        const uint8_t own[6] = {0x02, 0x7A, 0x90, 0x00, 0x00, 0x01};
        air_.join(this, own, freq);
    }
    ~AirTap() override { air_.leave(this); }
    void air_receive(const sim_air::AirFrame& f) override
    {
        if (f.bytes.size() >= 24 && std::equal(chip_.begin(), chip_.end(), f.bytes.begin() + 10))
            heard_.push_back(f);
    }
    bool air_acknowledges() const override { return false; }
    const std::vector<sim_air::AirFrame>& heard() const { return heard_; }

private:
    sim_air::Air& air_;
    sim_peers::Mac chip_;
    std::vector<sim_air::AirFrame> heard_;
};

// What the host sends, and what the network around it is.
enum class Kind { Data, DataQosAdded, QosData, FourAddress, Action, Protected, ProtectedAction };

struct KindCase {
    const char* name;
    Kind kind;
    bool wmm;                 // the access point offers WMM (the driver adds the QoS field)
    const char* passphrase;   // WPA2 with CCMP; empty: open
};

const KindCase kKinds[] = {
    {"DataToAPeerWithoutQos", Kind::Data, false, ""},
    {"DataTheDriverGivesAQosField", Kind::DataQosAdded, true, ""},
    {"QosDataWith26ByteHeader", Kind::QosData, true, ""},
    {"FourAddressDataWith30ByteHeader", Kind::FourAddress, false, ""},
    {"ActionFrame", Kind::Action, false, ""},
    {"DataTheDriverProtectsWithCcmp", Kind::Protected, false, "kelwifi passphrase"},
    {"ProtectedActionFrame", Kind::ProtectedAction, false, "kelwifi passphrase"},
};

const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// How the frame's bytes are spread over MDLs: the first split after `at`
// header bytes (the whole frame: no split), the backfill in the MDL that
// starts the data or in one of its own (no room in front of the data), or
// one MDL per header byte.
struct Layout {
    size_t at;
    bool room_in_front;
    bool byte_per_mdl;
    std::string name() const
    {
        if (byte_per_mdl)
            return "one MDL per header byte";
        return "split after " + std::to_string(at) + (room_in_front ? "" : ", no room in front");
    }
};

class SplitHeaderSend : public kel_test::ScenarioTest, public ::testing::WithParamInterface<KindCase> {
protected:
    void TearDown() override
    {
        tap_.reset();
        if (scenario_)
            scenario_->down();
        plat::quiesce();
        scenario_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        ScenarioTest::TearDown();
    }

    void connected()
    {
        const KindCase& k = GetParam();
        kelsim::ScenarioConfig config;
        config.ap.wmm = k.wmm;
        config.ap.passphrase = k.passphrase;
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
        plat::run_for_ms(500);   // a WPA2 network's handshake over the data path
        if (*k.passphrase) {
            ASSERT_TRUE(scenario_->ap().keys_ready(scenario_->chip_mac()));
        }
        tap_ = std::make_unique<AirTap>(scenario_->air(), scenario_->freq(), scenario_->chip_mac());
    }

    size_t header_length() const
    {
        switch (GetParam().kind) {
        case Kind::QosData:
            return 26;
        case Kind::FourAddress:
            return 30;
        default:
            return 24;
        }
    }

    // The frame as the host builds it: its header (sequence control 0) and
    // a body that names the row.
    Bytes host_frame(size_t row) const
    {
        const sim_peers::Mac bssid = scenario_->ap().config().bssid;
        const sim_peers::Mac me = scenario_->chip_mac();
        const Kind kind = GetParam().kind;
        const bool action = kind == Kind::Action || kind == Kind::ProtectedAction;
        Bytes f;
        const uint8_t fc0 = action ? 0xD0 : kind == Kind::QosData ? 0x88 : 0x08;
        const uint8_t fc1 = kind == Kind::ProtectedAction ? 0x40
                            : action                        ? 0x00
                            : kind == Kind::FourAddress     ? 0x03
                                                            : 0x01;
        f = {fc0, fc1, 0, 0};
        f.insert(f.end(), bssid.begin(), bssid.end());
        f.insert(f.end(), me.begin(), me.end());
        const sim_peers::Mac& a3 = action ? bssid : kWired;
        f.insert(f.end(), a3.begin(), a3.end());
        f.insert(f.end(), {0, 0});
        if (kind == Kind::FourAddress)
            f.insert(f.end(), me.begin(), me.end());
        if (kind == Kind::QosData)
            f.insert(f.end(), {0, 0});
        const uint8_t category = kind == Kind::ProtectedAction ? kActionProtectedVendor : kActionVendor;
        const Bytes body = action
                               ? Bytes{category, 0x0A, 0x4B, 0x45, 'r', (uint8_t)row, (uint8_t)(row >> 8)}
                               : Bytes{0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'r', (uint8_t)row, (uint8_t)(row >> 8),
                                       'x', 'y', 'z'};
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }

    // The host's MDLs for the layout, each with the guard behind it.
    host::SendFrame split(const Bytes& f, const Layout& l) const
    {
        const ULONG room = scenario_->data_path().backfill();
        host::SendFrame s;
        s.guard = kGuard;
        s.data_offset = room;
        Bytes first(room, 0);
        if (!l.room_in_front) {
            s.mdls.push_back(first);
            first.clear();
        }
        if (l.byte_per_mdl) {
            for (size_t i = 0; i < header_length(); i++) {
                first.push_back(f[i]);
                s.mdls.push_back(first);
                first.clear();
            }
            s.mdls.push_back(Bytes(f.begin() + (long)header_length(), f.end()));
            return s;
        }
        first.insert(first.end(), f.begin(), f.begin() + (long)l.at);
        s.mdls.push_back(first);
        if (l.at < f.size())
            s.mdls.push_back(Bytes(f.begin() + (long)l.at, f.end()));
        return s;
    }

    // Sends the row's frame in the layout; the frame the adapter put on the
    // air for it (its first try), or an empty one.
    sim_air::AirFrame send_row(size_t row, const Layout& l)
    {
        host::DataPath& dp = scenario_->data_path();
        const size_t heard = tap_->heard().size();
        const size_t completed = dp.completions().size();
        const Bytes host = host_frame(row);
        const uint32_t id = dp.send({split(host, l)});
        plat::run_for_ms(50);
        const auto& done = dp.completions();
        EXPECT_EQ(completed + 1, done.size()) << l.name();
        if (done.size() == completed + 1) {
            EXPECT_EQ(id, done.back().id);
            EXPECT_EQ(NDIS_STATUS_SUCCESS, done.back().status) << l.name();
        }
        std::vector<sim_air::AirFrame> ours;
        for (size_t i = heard; i < tap_->heard().size(); i++) {
            const sim_air::AirFrame& a = tap_->heard()[i];
            const uint8_t type = a.bytes[0] & 0x0C;
            const bool null_data = type == 0x08 && (a.bytes[0] & 0x40);
            const bool retry = a.bytes[1] & 0x08;
            const bool kind = (host[0] & 0x0C) == 0x08 ? type == 0x08 && !null_data : a.bytes[0] == host[0];
            if (!retry && kind)
                ours.push_back(a);
        }
        EXPECT_EQ(1u, ours.size()) << l.name() << ": frames of the adapter on the air";
        return ours.empty() ? sim_air::AirFrame() : ours[0];
    }

    // The frame the driver makes of the host's (sequence number and
    // duration as given), before it is sealed: the QoS field added behind a
    // 24-byte data header when the peer takes WMM.
    Bytes expected_on_air(const Bytes& host, uint16_t seq, uint16_t duration) const
    {
        Bytes f = host;
        f[1] &= (uint8_t)~0x40;
        f[2] = (uint8_t)duration;
        f[3] = (uint8_t)(duration >> 8);
        f[22] = (uint8_t)(seq << 4);
        f[23] = (uint8_t)(seq >> 4);
        if (GetParam().kind == Kind::DataQosAdded) {
            f[0] |= 0x80;
            f.insert(f.begin() + 24, {0, 0});
        }
        return f;
    }

    bool sealed() const { return *GetParam().passphrase != 0; }

    // The air's frame as the receiver reads it: opened with the pairwise
    // key when sealed (its packet number above the last one), else as it
    // is.
    Bytes opened(const Bytes& air, uint64_t* pn)
    {
        if (!sealed())
            return air;
        EXPECT_TRUE(air[1] & 0x40) << "protected";
        const host::Supplicant* sup = scenario_->supplicant();
        Bytes plain;
        uint64_t p = 0;
        uint8_t key_id = 0xFF;
        if (!sup || sup->installed().empty() ||
            !sim_peers::ccmp_decrypt(sup->installed()[0].key, air, &plain, &p, &key_id)) {
            ADD_FAILURE() << "the frame does not open with the pairwise key";
            return {};
        }
        EXPECT_EQ(0, key_id);
        EXPECT_GT(p, *pn);
        *pn = p;
        return plain;
    }

    std::unique_ptr<AirTap> tap_;
};

uint16_t seq_of(const Bytes& f) { return (uint16_t)((f[22] | (f[23] << 8)) >> 4); }
uint16_t duration_of(const Bytes& f) { return (uint16_t)(f[2] | (f[3] << 8)); }

TEST_P(SplitHeaderSend, EverySplitOfTheHeaderGoesOutByteExactAndNothingPastAnMdlIsWritten)
{
    connected();
    if (HasFatalFailure())
        return;
    std::vector<Layout> layouts;
    const size_t whole = host_frame(0).size();
    layouts.push_back({whole, true, false});   // the reference: one MDL
    for (bool room : {true, false})
        for (size_t at = 1; at <= header_length(); at++)
            layouts.push_back({at, room, false});
    layouts.push_back({whole, false, false});
    layouts.push_back({0, true, true});

    uint16_t seq = 0;
    uint16_t duration = 0;   // the reference's: one rule for every frame of the kind
    uint64_t pn = 0;
    for (size_t row = 0; row < layouts.size(); row++) {
        const Layout& l = layouts[row];
        SCOPED_TRACE(l.name());
        const sim_air::AirFrame a = send_row(row, l);
        if (a.bytes.size() < 24)
            continue;
        const Bytes& air = a.bytes;
        EXPECT_EQ(0, air[22] & 0x0F) << "fragment number";
        if (row > 0) {
            EXPECT_EQ((uint16_t)((seq + 1) & 0xFFF), seq_of(air)) << "the next number of the counter";
        }
        seq = seq_of(air);
        if (row == 0)
            duration = duration_of(air);
        EXPECT_EQ(expected_on_air(host_frame(row), seq, duration), opened(air, &pn));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SplitHeaderSend, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& i) { return std::string(i.param.name); });

}  // namespace
