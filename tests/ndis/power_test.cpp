// Device power and the station's power-save level: OID_PNP_SET_POWER's
// checks, D3 and back to D0 (restart, per-port steps, hardware reset), D2
// and back restarting a data path the power change paused, the radio off,
// the refreshed group key; the power-management mode status; the station's
// levels, the private hold.
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_services.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_ids.h"
#include "platform/host/host_data_path.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"

namespace ndis_test {
namespace {

constexpr NDIS_STATUS kInvalidLength = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;
constexpr NDIS_STATUS kWakeReason = (NDIS_STATUS)0x40030055;

class Power : public OidTest {
protected:
    NDIS_STATUS power(ULONG state, ULONG length = 4)
    {
        ULONG read = 0, needed = 0;
        return MpSetPower(port_, &state, length, &read, &needed);
    }
    // The adapter running, restarted as NDIS restarts it.
    void running()
    {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, host::DataPath::of(adapter_).restart());
        ASSERT_EQ(MP_ADAPTER_STATE_RUNNING, a_->State);
    }
    // The chip's wake block holding a captured plain data frame.
    static std::vector<uint8_t> wake_block()
    {
        std::vector<uint8_t> b(768);
        const ULONG signature = 0x12345678, info = 3 | 40u << 16;
        std::memcpy(b.data(), &signature, 4);
        std::memcpy(b.data() + 4, &info, 4);
        b[8] = 0x08;
        b[9] = 0x02;
        return b;
    }
    size_t wake_reasons()
    {
        size_t n = 0;
        for (const auto& r : adapter_->indications())
            n += r.code == kWakeReason;
        return n;
    }
};

TEST_F(Power, TheRequestChecksComeBeforeAnyChange)
{
    EXPECT_EQ(kInvalidLength, power(4, 3));
    EXPECT_EQ(kInvalidData, power(0));
    EXPECT_EQ(kInvalidData, power(5));
    dev().calls.clear();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, power(1)) << "the state in force";
    EXPECT_TRUE(dev().calls.empty()) << "nothing touched";
    EXPECT_EQ(1u, a_->DevicePowerState);
}

// Not paused by NDIS first: the power change pauses the data path itself;
// D0 resets the hardware, brings the ports up, restarts, and only after D3
// reports the wake.
struct RoundCase {
    const char* desc;
    ULONG low;
    bool wake_reported;
};

class PowerRound : public Power, public ::testing::WithParamInterface<RoundCase> {};

TEST_P(PowerRound, DownPausesAndD0RestartsTheDataPath)
{
    const RoundCase& c = GetParam();
    running();
    dev().calls.clear();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, power(c.low));
    EXPECT_EQ(c.low, a_->DevicePowerState);
    EXPECT_TRUE(a_->Flags & MP_ADAPTER_LOW_POWER);
    EXPECT_EQ(MP_ADAPTER_STATE_INITIALIZED, a_->State) << "paused";
    EXPECT_EQ(1u, dev().count("rfkill_poll_control")) << "no port asked to stay awake: the device stopped";
    dev().calls.clear();
    mp().calls.clear();
    // The chip captured the frame that woke it: reported only after D3.
    table().wow.info_field = 0x1;
    table().wow.offload_block = wake_block();
    adapter_->clear_indications();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, power(1));
    EXPECT_EQ(1u, dev().count("reset_start")) << "the hardware reset";
    EXPECT_EQ(MP_ADAPTER_STATE_RUNNING, a_->State) << "restarted";
    EXPECT_FALSE(a_->Flags & MP_ADAPTER_LOW_POWER);
    EXPECT_EQ(c.wake_reported ? 1u : 0u, wake_reasons());
    EXPECT_EQ(1u, StaOf(port_)->AfterWake) << "the station's D0 step ran";
}

const RoundCase kRoundCases[] = {
    {"D3", 4, true},
    {"D2: sends would stay refused without the restart", 3, false},
};
INSTANTIATE_TEST_SUITE_P(Table, PowerRound, ::testing::ValuesIn(kRoundCases));

// The host as NDIS: paused before OID_PNP_SET_POWER leaves D0 (so the power
// change finds the data path paused and marks nothing), restarted after the
// request that brought it back.
TEST_F(Power, TheHostPausesBeforeLeavingD0AndRestartsAfterReturning)
{
    running();
    host::DataPath& path = host::DataPath::of(adapter_);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path.set_power(4));
    EXPECT_EQ(4u, a_->DevicePowerState);
    EXPECT_EQ(MP_ADAPTER_STATE_INITIALIZED, a_->State);
    EXPECT_FALSE(a_->Flags & MP_ADAPTER_LOW_POWER) << "already paused by the host";
    // The wake report (the chip's captured frame) tells when the D0 request ran.
    table().wow.info_field = 0x1;
    table().wow.offload_block = wake_block();
    ULONG state_at_wake = 0;
    adapter_->set_indication_hook([&](const host::StatusRecord& r) {
        if (r.code == kWakeReason)
            state_at_wake = a_->State;
    });
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path.set_power(1));
    adapter_->set_indication_hook(nullptr);
    EXPECT_EQ(MP_ADAPTER_STATE_INITIALIZED, state_at_wake) << "the request ran before the restart";
    EXPECT_EQ(MP_ADAPTER_STATE_RUNNING, a_->State);
    EXPECT_EQ(1u, path.device_state());
}

TEST_F(Power, WithTheRadioOffD0ResetsNothingAndCallsNoPort)
{
    running();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, power(4));
    MpAtomicModifyFlags(a_, MP_ADAPTER_RADIO_OFF, 0);
    a_->RadioOn = 1;   // the hardware switch agrees: no PHY-state change
    StaOf(port_)->AfterWake = 0;
    dev().calls.clear();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, power(1));
    EXPECT_EQ(0u, dev().count("reset_start"));
    EXPECT_EQ(1u, dev().count("radio_disable"));
    EXPECT_EQ(0u, StaOf(port_)->AfterWake) << "no port's D0 step";
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RADIO_OFF);
}

// A group key the chip refreshed while it kept the link replaces the saved
// default key's bytes and is installed again.
struct KeyCase {
    const char* desc;
    ULONG algorithm;
    ULONG length;
};

class RefreshedKey : public Power, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(RefreshedKey, IsInstalledOnTheDefaultPort)
{
    const KeyCase& c = GetParam();
    std::vector<uint8_t> b(DOT11_DEFAULT_KEY_HEAD + c.length, 0);
    b[0] = 0x80, b[1] = 1, b[2] = (uint8_t)b.size();
    Dot11PutU32(b.data(), 4, 1);
    Dot11PutU32(b.data(), 8, c.algorithm);
    b[19] = 1;   // static
    b[20] = (uint8_t)c.length;
    for (ULONG i = 0; i < c.length; i++)
        b[DOT11_DEFAULT_KEY_HEAD + i] = 0x11;
    // As the last OID_DOT11_CIPHER_DEFAULT_KEY left it.
    std::memcpy(a_->SavedDefaultKey, b.data(), b.size());
    a_->SavedDefaultKeyLength = (ULONG)b.size();

    running();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, power(4));
    // The device keeps the link with wake patterns and hands back the key.
    table().wow.caps = 1u << 20;
    table().wow_offload_enabled = 1;
    table().wow.refreshed_key.assign(32, 0);
    for (ULONG i = 0; i < 32; i++)
        table().wow.refreshed_key[i] = (uint8_t)(0xA0 + i);
    table().wow.refreshed_key_index = 2;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, power(1));
    const auto* saved = (const DOT11_CIPHER_DEFAULT_KEY_VALUE*)a_->SavedDefaultKey;
    EXPECT_EQ(2u, saved->uKeyIndex);
    EXPECT_EQ(0, std::memcmp(saved->ucKey, table().wow.refreshed_key.data(), c.length)) << "the whole key replaced";
    EXPECT_EQ(c.length, saved->usKeyLength);
}

const KeyCase kKeyCases[] = {
    {"CCMP", 4, 16},
    {"TKIP", 2, 32},
};
INSTANTIATE_TEST_SUITE_P(Table, RefreshedKey, ::testing::ValuesIn(kKeyCases));

/* ---- mode status and the station's levels ------------------------------------------------------------------ */

TEST_F(Power, ModeStatusFollowsTheLevelAndThePowerSaveState)
{
    std::vector<uint8_t> b(16, 0xEE);
    ULONG written = 0, needed = 0;
    EXPECT_EQ((NDIS_STATUS)0x80000005, MpQueryPowerMgmtModeStatus(port_, b.data(), 15, &written, &needed));
    EXPECT_EQ(16u, needed);
    EXPECT_EQ(0xEE, b[0]) << "nothing written";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpQueryPowerMgmtModeStatus(port_, b.data(), 16, &written, &needed));
    EXPECT_EQ((std::vector<uint8_t>{0x80, 1, 16, 0}), std::vector<uint8_t>(b.begin(), b.begin() + 4));
    EXPECT_EQ(1u, Dot11U32(b.data(), 4)) << "level 0: active";
    EXPECT_EQ(0u, Dot11U32(b.data(), 12));
    // A station not yet up is asleep as far as power save goes.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11SetPowerMode(port_, 8));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpQueryPowerMgmtModeStatus(port_, b.data(), 16, &written, &needed));
    EXPECT_EQ(2u, Dot11U32(b.data(), 4));
    EXPECT_EQ(8u, Dot11U32(b.data(), 8));
    EXPECT_EQ(3u, Dot11U32(b.data(), 12));
    EXPECT_EQ(16u, written);
}

TEST_F(Power, LevelsAndThePrivateHold)
{
    EXPECT_EQ(kInvalidData, Sta11SetPowerMode(port_, 12));
    EXPECT_EQ(0u, StaOf(port_)->Config.PowerSaveMode) << "unchanged";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11SetPowerMode(port_, 16));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortStaPrivateSetA(port_));
    ULONG level = 0;
    Sta11GetPowerMode(port_, &level);
    EXPECT_EQ(24u, level) << "the hold's level";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Sta11SetPowerMode(port_, 8));
    Sta11GetPowerMode(port_, &level);
    EXPECT_EQ(8u, level) << "held";
    EXPECT_EQ(16u, StaOf(port_)->Config.PowerSaveMode) << "the level in force did not change";
    EXPECT_EQ(0u, StaOf(port_)->Config.BackgroundScan);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortStaPrivateSetB(port_));
    EXPECT_EQ(8u, StaOf(port_)->Config.PowerSaveMode) << "the held level applied";
    EXPECT_EQ(0u, StaOf(port_)->Config.BackgroundScan) << "the registry switch was cleared";

    // The automatic mode applies 24 and records itself.
    UCHAR automatic[6] = {0x80, 1, 6, 0, 1, 0};
    ULONG read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetPowerMgmtAutoMode(port_, automatic, 6, &read, &needed));
    EXPECT_EQ(24u, StaOf(port_)->Config.PowerSaveMode);
    EXPECT_EQ(1u, port_->AutoPowerMgmt);
    EXPECT_EQ(kInvalidLength, MpSetPowerMgmtAutoMode(port_, automatic, 5, &read, &needed));
    EXPECT_EQ(6u, needed);
}

}  // namespace
}  // namespace ndis_test
