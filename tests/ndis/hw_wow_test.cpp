// The hardware object's wake-on-wireless unit over the recording device:
// the protocol-offload chain and its store, the power-management records
// and capabilities, and the private wake features' answers.
#include <cstring>
#include <vector>

#include "ndis/kel_hw.h"
#include "platform/sim_control.h"
#include "tests/ndis/oid_fixture.h"

namespace ndis_test {
namespace {

// Sent as a status indication that carries the refused offload's id, while the request itself can
// still succeed. The code below it, in contrast, is returned by the request.
constexpr NDIS_STATUS kRejected = (NDIS_STATUS)0x40030052;
constexpr NDIS_STATUS kTooShort = (NDIS_STATUS)0xC0010016;
// One entry is 240 bytes; the literal sizes in the tests are multiples of it, 480 for two entries
// and 720 for three.
constexpr ULONG kEntry = sizeof(NDIS_PM_PROTOCOL_OFFLOAD);

// A chain of offload entries laid one after the other (or where asked).
struct Chain {
    // The pointers returned by add() and at() point into this vector. A later add() or resize can
    // move the storage, so use a pointer before growing the chain or fetch it again with at().
    std::vector<UCHAR> bytes;
    NDIS_PM_PROTOCOL_OFFLOAD* add(ULONG type, ULONG id, ULONG at = ~0u)
    {
        if (at == ~0u)
            at = (ULONG)bytes.size();
        // Growing fills with zeros, so a new entry's next offset is 0, which ends the chain until
        // link() sets it.
        if (bytes.size() < at + kEntry)
            bytes.resize(at + kEntry);
        auto* e = (NDIS_PM_PROTOCOL_OFFLOAD*)(bytes.data() + at);
        e->Header = {0x80, 1, (USHORT)kEntry};
        e->ProtocolOffloadType = type;
        e->ProtocolOffloadId = id;
        // The id doubles as the first host address byte, so a test can tell which entry's
        // parameters reached the device.
        e->ProtocolOffloadParameters.IPv4ARPParameters.HostIPv4Address[0] = (UCHAR)id;
        return e;
    }
    NDIS_PM_PROTOCOL_OFFLOAD* at(ULONG offset) { return (NDIS_PM_PROTOCOL_OFFLOAD*)(bytes.data() + offset); }
    // Links each entry to the next (the last one ends the chain).
    void link()
    {
        // Offsets count from the start of the buffer, not from the current entry. With three
        // entries, the one at 0 gets 240 and the one at 240 gets 480; for the last, 480 + 240 is
        // not below 720, so its link stays 0. This works only for entries laid back to back.
        for (ULONG off = 0; off + kEntry < bytes.size(); off += kEntry)
            at(off)->NextProtocolOffloadOffset = off + kEntry;
    }
};

class HwWowTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        table().wow_offload_enabled = 1;
        // As the tests below show, bit 21 stands for the rekey offload, bit 22 for ARP and bit 23
        // for NS, while bit 20 affects the count of pattern slots. Tests narrow this set to take
        // single abilities away.
        table().wow.caps = (1u << 20) | (1u << 21) | (1u << 22) | (1u << 23);
        adapter_->clear_indications();
    }
    NDIS_STATUS add(Chain& c, ULONG length = ~0u)
    {
        // Preset to a value no test expects, so an output left unwritten is noticed.
        read_ = needed_ = 99;
        // A length smaller than the vector lets a test present a short buffer while the memory
        // behind it stays valid.
        return HwAddProtocolOffloads(a_, c.bytes.data(), length == ~0u ? (ULONG)c.bytes.size() : length, &read_,
                                     &needed_);
    }
    std::vector<ULONG> rejected_ids()
    {
        std::vector<ULONG> ids;
        // A rejection carries just the 4-byte id, so other indications and other sizes are passed
        // over.
        for (const auto& r : adapter_->indications())
            if (r.code == kRejected && r.size == 4)
                ids.push_back(*(const ULONG*)r.buffer.data());
        return ids;
    }
    ULONG read_ = 0, needed_ = 0;
};

// Two ARP slots: the third entry is refused with its id indicated, the
// request still succeeds and all three entries are read.
TEST_F(HwWowTest, AThirdArpOffloadIsRejectedButTheRequestSucceeds)
{
    Chain c;
    c.add(1, 11);
    c.add(1, 12);
    c.add(1, 13);
    c.link();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, add(c));
    // 3 * 240: the refused entry still counts as read.
    EXPECT_EQ(720u, read_);
    EXPECT_EQ((std::vector<ULONG>{13}), rejected_ids());
    const auto downloads = dev().only("wow_add_arp_offload");
    ASSERT_EQ(2u, downloads.size());
    EXPECT_EQ(11u, downloads[0].args[0]);
    EXPECT_EQ(12u, downloads[1].args[0]);
    // Byte 8 of the ARP parameters is the first host address byte, where Chain::add stored the id
    // 12.
    EXPECT_EQ(12, table().wow.arp_params[1][8]) << "the host address handed down";
    EXPECT_TRUE(a_->ArpOffloads[0].InUse && a_->ArpOffloads[1].InUse);
}

TEST_F(HwWowTest, AStoredIdReplacesItsSlot)
{
    Chain first;
    first.add(1, 11);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, add(first));
    Chain again;
    // The second address byte tells this version from the first, which has zero there.
    again.add(1, 11)->ProtocolOffloadParameters.IPv4ARPParameters.HostIPv4Address[1] = 0x77;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, add(again));
    // The id must be looked up before a free slot is taken; otherwise repeated updates of one
    // address would use up both slots.
    EXPECT_EQ(0, a_->ArpOffloads[1].InUse) << "the second slot stays free";
    auto* stored = (NDIS_PM_PROTOCOL_OFFLOAD*)a_->ArpOffloads[0].Entry;
    EXPECT_EQ(0x77, stored->ProtocolOffloadParameters.IPv4ARPParameters.HostIPv4Address[1]);
    EXPECT_TRUE(rejected_ids().empty());
}

// Where the chain leads past the buffer, or back, the walk stops with the
// size the next entry needs.
TEST_F(HwWowTest, AChainEntryOutsideTheBufferStopsTheWalk)
{
    // The needed size is the link plus one entry: 240 + 240 = 480 against 479, and 300 + 240 = 540
    // against 500. In the last row 16 + 240 = 256 would fit in 480, but offset 16 lies inside the
    // first entry, so it is refused because the walk must move forward.
    struct {
        const char* what;
        ULONG next;       // the first entry's link
        ULONG length;     // the buffer handed over
        ULONG needed;
    } const rows[] = {{"second entry past the end", 240, 479, 480},
                      {"second entry beyond a short buffer", 300, 500, 540},
                      {"link back to the first entry", 0x10, 480, 256}};
    for (const auto& r : rows) {
        Chain c;
        c.add(1, 21);
        // The vector is longer than every length handed over, so the refusal has to come from the
        // length check. The link is set afterwards through at(), because the resize may move the
        // bytes.
        c.bytes.resize(600);
        c.at(0)->NextProtocolOffloadOffset = r.next;
        EXPECT_EQ(kTooShort, add(c, r.length)) << r.what;
        EXPECT_EQ(r.needed, needed_) << r.what;
        // The first entry counts as read even though the request fails, so a failed request can
        // have handled part of its chain.
        EXPECT_EQ(240u, read_) << r.what;
    }
}

TEST_F(HwWowTest, AnUnknownTypeIsReportedAndTheWalkGoesOn)
{
    plat::capture_debug_prints(true);
    Chain c;
    // Type 4 and id 31 differ on purpose: the debug print shows the type, although its text says
    // ID, while the indication carries the id.
    c.add(4, 31);
    c.add(2, 32);
    c.link();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, add(c));
    EXPECT_EQ(480u, read_);
    EXPECT_EQ((std::vector<ULONG>{31}), rejected_ids());
    EXPECT_EQ(1u, dev().count("wow_add_ns_offload")) << "the walk continued";
    bool printed = false;
    for (const auto& p : plat::debug_prints())
        printed |= p.text == "(WOW) unsupported ProtocolOffload ID=0x4\n";
    EXPECT_TRUE(printed);
}

TEST_F(HwWowTest, ABadEntryHeaderFailsTheRequest)
{
    Chain c;
    // One byte less than the entry size. Unlike an unknown type, this fails the whole request, and
    // nothing is handed to the device.
    c.add(1, 41)->Header.Size = 239;
    EXPECT_EQ((NDIS_STATUS)0xC000000D, add(c));
    EXPECT_EQ(0u, dev().count("wow_add_arp_offload"));
}

// The rekey offload comes back with the device's current replay counter;
// its removal (and the store's clearing) leaves no key bytes behind.
TEST_F(HwWowTest, TheRekeyOffloadIsReadBackAndItsKeysZeroedOnRemoval)
{
    Chain c;
    auto* e = c.add(3, 51);
    std::memset(e->ProtocolOffloadParameters.Dot11RSNRekeyParameters.KCK, 0xC1, 16);
    std::memset(e->ProtocolOffloadParameters.Dot11RSNRekeyParameters.KEK, 0xE1, 16);
    e->ProtocolOffloadParameters.Dot11RSNRekeyParameters.KeyReplayCounter = 5;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, add(c));
    ASSERT_EQ(1u, table().wow.gtks.size());
    EXPECT_EQ(std::vector<UCHAR>(16, 0xE1), table().wow.gtks[0].kek);
    EXPECT_EQ(5u, table().wow.gtks[0].replay);

    // The stored entry says 5, so reading back 9 shows that the counter is fetched from the device
    // at query time, while the keys come from the store.
    table().wow.replay_counter = 9;
    // The buffer works in both directions: its first ULONG carries the id to look up, and the
    // whole 240-byte entry then replaces it. The id must be written again before each query.
    UCHAR out[240] = {};
    *(ULONG*)out = 51;
    ULONG read = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, HwGetProtocolOffload(a_, out, sizeof out, &read));
    EXPECT_EQ(240u, read);
    auto* back = (NDIS_PM_PROTOCOL_OFFLOAD*)out;
    EXPECT_EQ(9u, back->ProtocolOffloadParameters.Dot11RSNRekeyParameters.KeyReplayCounter);
    EXPECT_EQ(0xC1, back->ProtocolOffloadParameters.Dot11RSNRekeyParameters.KCK[15]);

    *(ULONG*)out = 52;
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, HwGetProtocolOffload(a_, out, sizeof out, &read)) << "not stored";

    EXPECT_EQ(NDIS_STATUS_SUCCESS, HwWowRemoveOffload(a_, 51));
    EXPECT_EQ(0, a_->RekeyOffload[0].InUse);
    EXPECT_EQ(std::vector<UCHAR>(240, 0),
              std::vector<UCHAR>(a_->RekeyOffload[0].Entry, a_->RekeyOffload[0].Entry + 240));
    // With this answer from the device, the removal reports that it is not supported.
    table().wow.remove_answer = 0;
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, HwWowRemoveOffload(a_, 51)) << "the device decides";

    // The key is stored again so that the second way of clearing, which takes no id, also has
    // something to wipe.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, add(c));
    HwClearProtocolOffloads(a_);
    EXPECT_EQ(0, a_->RekeyOffload[0].Entry[40]) << "the KCK is gone at halt too";
}

TEST_F(HwWowTest, TheParametersQueryMapsTheDeviceWords)
{
    // 19 is one byte short; the call fails but still reports the 20 bytes it needs.
    UCHAR buffer[20] = {};
    ULONG written = 9, needed = 9;
    EXPECT_EQ((NDIS_STATUS)0xC0010014, HwQueryPmParameters(a_->Hw, buffer, 19, &written, &needed));
    EXPECT_EQ(20u, needed);

    table().wow.timing[0] = 0x4;
    // These bits are the device's form of rekey (0x100), ARP (0x200) and NS (0x400). ARP is set
    // here but its capability bit is missing below, so the answer is 0x80 | 0x2 without 0x1.
    table().wow.timing[1] = 0x100 | 0x200 | 0x400;
    table().wow.enable_word = 0x1000 | 0x1;
    table().wow.caps = (1u << 21) | (1u << 23);   // no ARP offload
    ASSERT_EQ(NDIS_STATUS_SUCCESS, HwQueryPmParameters(a_->Hw, buffer, 20, &written, &needed));
    EXPECT_EQ(20u, written);
    NDIS_PM_PARAMETERS pm;
    std::memcpy(&pm, buffer, sizeof pm);
    EXPECT_EQ(1, pm.Header.Revision);
    EXPECT_EQ(16, pm.Header.Size);
    // 0x4 comes straight from the first timing word; the two bits of the enable word add 0x2 and
    // 0x1.
    EXPECT_EQ(0x4u | 0x2u | 0x1u, pm.EnabledWoLPacketPatterns);
    EXPECT_EQ(0x80u | 0x2u, pm.EnabledProtocolOffloads);

    table().wow_offload_enabled = 0;
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, HwQueryPmParameters(a_->Hw, buffer, 20, &written, &needed));
}

TEST_F(HwWowTest, TheParametersSetWritesTheEnableWordAndTheOffloadBits)
{
    table().wow.capable = true;
    a_->Hw->Radio.dev->sc_flags2 |= KEL_F2_WOW_CFG18;
    // The records below are first revision, so these events must survive each set: 0x20 | 0x80 =
    // 0xA0.
    table().wow.timing[2] = 0x20 | 0x80;   // AP lost and 4-way request enabled
    table().wow.caps |= 1u << 24;
    struct {
        ULONG patterns, offloads, word, device_offloads;
    } const rows[] = {{0x2, 0x80, 0xA, 0x100}, {0x1, 0x1, 0xB, 0x200}, {0x3, 0x2, 0xB, 0x400}, {0, 0x83, 0, 0x700}};
    // Pattern 0x2 alone gives the word 0xA, any set with 0x1 gives 0xB, and no pattern gives 0.
    // The offloads map 0x80 to 0x100, 0x1 to 0x200 and 0x2 to 0x400, so 0x83 becomes 0x700.
    for (const auto& r : rows) {
        dev().calls.clear();
        NDIS_PM_PARAMETERS pm{};
        pm.Header = {0x80, 1, 16};
        pm.EnabledWoLPacketPatterns = r.patterns;
        pm.EnabledProtocolOffloads = r.offloads;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, HwSetPmParameters(a_->Hw, &pm)) << r.patterns;
        EXPECT_EQ(r.word, dev().only("wow_set_enable_word").at(0).args[0]) << r.patterns;
        const auto t = dev().only("wow_set_timing").at(0).args;
        EXPECT_EQ(r.patterns, t[0]);
        EXPECT_EQ(r.device_offloads, t[1]) << r.offloads;
        EXPECT_EQ(0xA0u, t[2]) << "the enabled events kept";
    }
    NDIS_PM_PARAMETERS bad{};
    // Size 7 is one below the shortest record the next test has accepted, 8.
    bad.Header = {0x80, 1, 7};
    EXPECT_EQ((NDIS_STATUS)0xC0010015, HwSetPmParameters(a_->Hw, &bad));
    table().wow_offload_enabled = 0;
    // The size is now acceptable, so the failure can only come from the offload being off.
    bad.Header.Size = 8;
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, HwSetPmParameters(a_->Hw, &bad));
}

// A second-revision record brings the media-specific wake events the
// operating system wants (AP association lost, group-key error, 4-way
// request, network-list discovery); a first-revision or shorter one keeps
// the events enabled now, as the private arming steps rely on.
TEST_F(HwWowTest, TheParametersSetTakesTheMediaSpecificEventsOfASecondRevisionRecord)
{
    table().wow.capable = true;
    a_->Hw->Radio.dev->sc_flags2 |= KEL_F2_WOW_CFG18;
    table().wow.caps |= 1u << 24;
    struct {
        UCHAR revision;
        USHORT size;
        ULONG media;
        // Taken events are shifted left by four: 0x2 becomes 0x20 and 0xD becomes 0xD0. Kept rows
        // show the 0xA0 set before the call.
        ULONG device_events;
    } const rows[] = {
        {2, 20, 0x2, 0x20},   // AP association lost only
        {2, 20, 0x0, 0x00},   // none
        {2, 20, 0xD, 0xD0},   // discovery, group-key error, 4-way request
        {3, 20, 0x8, 0x80},
        {2, 16, 0x2, 0xA0},   // too short to carry them: kept
        {1, 20, 0x2, 0xA0},   // first revision: kept
        {1, 8, 0x0, 0xA0},
    };
    for (const auto& r : rows) {
        // Restored for each row, because a row that takes its events overwrites this word and
        // would change what the next one keeps.
        table().wow.timing[2] = 0x20 | 0x80;
        dev().calls.clear();
        NDIS_PM_PARAMETERS pm{};
        pm.Header = {0x80, r.revision, r.size};
        pm.EnabledWoLPacketPatterns = 0x3;
        pm.MediaSpecificWakeUpEvents = r.media;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, HwSetPmParameters(a_->Hw, &pm));
        const auto t = dev().only("wow_set_timing").at(0).args;
        EXPECT_EQ(0x3u, t[0]);
        EXPECT_EQ(r.device_events, t[2]) << "revision " << (int)r.revision << " size " << r.size << " events "
                                         << r.media;
    }
}

// Three slots hold the default patterns unless the chip has 16 or more and
// the offload bit; fewer than three leave none.
TEST_F(HwWowTest, TheCapabilitiesCountThePatternSlots)
{
    a_->Hw->Radio.dev->sc_flags2 |= KEL_F2_WOW_CFG18;
    struct {
        uint32_t slots;
        bool bit20;
        ULONG patterns;
    } const rows[] = {{8, true, 5}, {16, true, 16}, {16, false, 13}, {2, false, 0}, {0, true, 0}};
    // Three slots are taken off: 8 - 3 = 5, and 16 - 3 = 13 without bit 20. With the bit, all 16
    // remain. For 2 slots the subtraction would wrap, so the count is 0.
    for (const auto& r : rows) {
        table().hal_caps[134] = {0, r.slots};
        table().wow.caps = r.bit20 ? (1u << 20) | (1u << 22) : 1u << 22;
        // Left uninitialised on purpose, here and in the query with the offload off: the call has
        // to fill the record itself.
        NDIS_PM_CAPABILITIES pm;
        HwQueryPmCapabilities(a_->Hw, &pm);
        EXPECT_EQ(r.patterns, pm.NumTotalWoLPatterns) << r.slots << " " << r.bit20;
        EXPECT_EQ(52, pm.Header.Size);
        EXPECT_EQ(0x3u, pm.SupportedWoLPacketPatterns);
        EXPECT_EQ(0x1u, pm.SupportedProtocolOffloads) << "ARP only";
        EXPECT_EQ(2u, pm.NumArpOffloadIPv4Addresses);
        EXPECT_EQ(4u, pm.MinPatternWakeUp);
    }
    table().wow_offload_enabled = 0;
    NDIS_PM_CAPABILITIES off;
    HwQueryPmCapabilities(a_->Hw, &off);
    EXPECT_EQ(0u, off.NumTotalWoLPatterns);
    EXPECT_EQ(0u, off.MinPatternWakeUp);
}

TEST_F(HwWowTest, TheEnabledWakeEventsRoundTripThroughTheDeviceWord)
{
    a_->Hw->Radio.dev->sc_flags2 |= KEL_F2_WOW_CFG18;
    table().wow.caps = 1u << 21;   // rekey offload, no 4-way request event
    HW_WAKE_EVENT_RECORD r;
    HwInitWakeEventRecord(&r, 2);
    r.MediaSpecificWakeUpEvents = 0xF;
    HwWowUpdateTiming(a_->Hw, &r);
    // All four events are written, 0xF << 4 = 0xF0; setting does not check the capabilities.
    EXPECT_EQ(0xF0u, table().wow.timing[2]);
    HW_WAKE_EVENT_RECORD back;
    HwInitWakeEventRecord(&back, 2);
    HwQueryWakeEvents(a_->Hw, &back);
    // Reading back does filter: 0xF0 >> 4 = 0xF, less the event 0x8, gives 0x7.
    EXPECT_EQ(0x7u, back.MediaSpecificWakeUpEvents) << "event 8 needs capability bit 24";
    a_->Hw->Radio.dev->sc_flags2 &= ~KEL_F2_WOW_CFG18;
    HwQueryWakeEvents(a_->Hw, &back);
    EXPECT_EQ(0u, back.MediaSpecificWakeUpEvents) << "not wake capable";
}

TEST_F(HwWowTest, TheWakeUpTimerFlagFollowsTheDevice)
{
    EXPECT_EQ(NDIS_STATUS_SUCCESS, HwWowSetWakeupTimer(a_->Hw, 3600000));
    EXPECT_TRUE(a_->Hw->OffloadFlags & HW_OFFLOAD_WAKE_TIMER_ARMED);
    // 3600000 is the largest value accepted. Refusing one more must also clear the flag from the
    // earlier arming, or HwSetRadioState would later arm low power for a timer that was refused.
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, HwWowSetWakeupTimer(a_->Hw, 3600001));
    EXPECT_FALSE(a_->Hw->OffloadFlags & HW_OFFLOAD_WAKE_TIMER_ARMED);
}

TEST_F(HwWowTest, ThePnpWakeFlagsComeFromTheEnableWord)
{
    struct {
        ULONG word;
        ULONG flags;
    } const rows[] = {{0x2, 0x1}, {0x1000, 0x1}, {0x1, 0x2}, {0xB, 0x3}, {0x8, 0}};
    // 0x2 and 0x1000 each give flag 0x1, and 0x1 gives flag 0x2. 0x8 adds nothing, so 0xB = 0x8 |
    // 0x2 | 0x1 gives 0x3.
    for (const auto& r : rows) {
        table().wow.enable_word = r.word;
        EXPECT_EQ(r.flags, HwGetWowOffloadFlags(a_->Hw)) << r.word;
    }
    table().wow_offload_enabled = 0;
    EXPECT_EQ(0u, HwGetWowOffloadFlags(a_->Hw));
}

}  // namespace
}  // namespace ndis_test
