// The registry sweep: every record of the registry tables given each value
// an administrator or another program might write (0, 1, the record's
// maximum and one past it, all ones, a negative number, text where a number
// belongs, empty text, 300 characters, hexadecimal text where decimal
// belongs), each in a fresh whole-driver run through the host as the
// operating system runs it: load, initialise, halt and unload with no
// verifier report, sanitizer finding or leak. The records on the scan and
// connection paths are also taken through a scan and a connection with the
// numeric edges. The cases come from the driver's own tables, as an
// installation's keywords would.
#include <cctype>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ndis/mp_registry.h"
#include "platform/host/host.h"
#include "platform/sim_control.h"
#include "tests/support/scenario_fixture.h"

namespace {

struct Value {
    const char* label;
    bool text;
    ULONG number;
    std::u16string string;
};

struct Case {
    std::u16string name;
    std::string label;
    Value value;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// The values one record is swept with: the numeric edges of its range
// (integer kinds) and the written forms a number can take.
std::vector<Value> values_of(const MP_REG_ENTRY& e, bool edges_only)
{
    std::vector<Value> v = {{"zero", false, 0, {}}, {"one", false, 1, {}}};
    if (e.Kind == MP_REG_DECIMAL || e.Kind == MP_REG_HEX) {
        v.push_back({"max", false, e.Maximum, {}});
        if (e.Maximum != 0xFFFFFFFF && !edges_only)
            v.push_back({"past_max", false, e.Maximum + 1, {}});
    }
    if (e.Maximum != 0xFFFFFFFF || (e.Kind != MP_REG_DECIMAL && e.Kind != MP_REG_HEX))
        v.push_back({"all_ones", false, 0xFFFFFFFF, {}});
    if (edges_only)
        return v;
    v.push_back({"negative", true, 0, u"-2"});
    v.push_back({"words", true, 0, u"abc"});
    v.push_back({"empty", true, 0, u""});
    v.push_back({"long", true, 0, std::u16string(300, u'7')});
    v.push_back({"hex", true, 0, u"0x1F"});
    return v;
}

// Records the scan, the connection and the radio act on beside the
// station's own group: the scan timing, the radio's switch and its
// watchdog, the modes and channels the station may use.
const std::set<std::u16string> kOnAirRecords = {
    u"radioEnable", u"radioEnableInterval", u"watchdogPollingInterval", u"MPCheckForHangEnabled",
    u"CheckForHangInterval", u"RecoveryEnable", u"MPSendsStalledDoInternalReset", u"MPSendsHaveStalledPeriod",
    u"minDwellTimeActive", u"maxDwellTimeActive", u"minDwellTimePassive", u"maxDwellTimePassive", u"minRestTime",
    u"maxRestTime", u"scanParamsConfigEnable", u"scanTimePreSleep", u"sleepTimePostScan", u"noascan",
    u"wModeSelect", u"NetBand", u"ccode", u"regdmn", u"htEnable", u"wmeEnabled", u"txChainMask", u"rxChainMask",
};
constexpr ULONG kStationGroup = 2;

std::vector<Case> cases(bool on_air)
{
    std::vector<Case> out;
    for (ULONG g = 0; g < MP_REG_GROUPS; g++) {
        for (ULONG i = 0; i < MpRegGroups[g].Count; i++) {
            const MP_REG_ENTRY& e = MpRegGroups[g].Table[i];
            const std::u16string name(e.Name.Buffer, e.Name.Length / sizeof(WCHAR));
            if (on_air && g != kStationGroup && !kOnAirRecords.count(name))
                continue;
            std::string label = "g" + std::to_string(g) + "_";
            for (char16_t c : name)
                label += std::isalnum((int)c) ? (char)c : '_';
            for (const Value& v : values_of(e, on_air))
                out.push_back(Case{name, label + "_" + v.label, v});
        }
    }
    return out;
}

class RegistrySweep : public kel_test::ScenarioTest, public ::testing::WithParamInterface<Case> {
protected:
    void TearDown() override
    {
        scenario_.reset();
        plat::quiesce();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        ScenarioTest::TearDown();
    }
    // The driver loaded and the adapter initialised with the case's value
    // among its parameters; every value leaves an adapter that comes up.
    void up()
    {
        const Case& c = GetParam();
        kelsim::ScenarioConfig config;
        if (c.value.text)
            config.adapter_texts.emplace_back(0, c.name, c.value.string);
        else
            config.adapter_parameters.emplace_back(c.name, c.value.number);
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        const kelsim::UpResult up = scenario_->up();
        EXPECT_TRUE(up.ok()) << "load " << up.load << ", initialise 0x" << std::hex << up.initialize << ", port "
                             << up.port_ready << ", restart 0x" << up.restart << ", multicast 0x" << up.multicast;
    }
    void down()
    {
        const kelsim::DownResult down = scenario_->down();
        EXPECT_TRUE(down.ok()) << "pause 0x" << std::hex << down.pause << ", sends after it " << down.sends_after_pause
                               << ", timers after the halt " << down.timers_after_halt << ", indications after it "
                               << down.indications_after_halt;
    }
};

TEST_P(RegistrySweep, LoadInitialiseHalt)
{
    up();
    down();
}

INSTANTIATE_TEST_SUITE_P(Records, RegistrySweep, ::testing::ValuesIn(cases(false)),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.label; });

// A value may keep the station from finding or joining the access point
// (the radio off, another band): the run only has to stay sound.
class RegistrySweepOnAir : public RegistrySweep {};

TEST_P(RegistrySweepOnAir, ScanConnectHalt)
{
    up();
    if (HasFailure())
        return;
    scenario_->scan();
    scenario_->connect();
    down();
}

INSTANTIATE_TEST_SUITE_P(Records, RegistrySweepOnAir, ::testing::ValuesIn(cases(true)),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.label; });

}  // namespace
