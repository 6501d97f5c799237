// CCX's share of an association and its frame protection: the wait for the
// companion's elements (OID 0xFFF00003 or 100 ms of silence) against the
// MLME's recorded requests, the elements in the association request, the
// AP's beacon as IHV data, the transmit-power limit; and the protection
// check of received management frames with its counters and replay rule.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "include/kel_ccx.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ccx_rm.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "ndis/port_main.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/ndis/ccx_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// The scan entry, the sender and BSSID fields of the built frames, and the header element share
// this address, so what a test compares with address three agrees unless the test changes a byte.
const uint8_t kAp[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xC1};
// These slot numbers tell the fake MLME which recorded request a completion answers. A connection
// is driven by completing them in the order join, authentication, association, since the next
// request is issued once the previous one has ended.
constexpr int kJoin = 0;
constexpr int kAuth = 2;
constexpr int kAssoc = 4;
// One well-formed vendor element: id 0xDD, length 5 and five body bytes, 7 bytes in all. An answer
// that carries it is therefore 24 + 7 = 31 bytes long.
const std::vector<uint8_t> kCcxElements = {0xDD, 5, 0x00, 0x40, 0x96, 0x03, 0x05};

// OID 0xFFF00003: power at 12, {offset, length} of the elements at 16.
std::vector<uint8_t> association_info(uint32_t power, const std::vector<uint8_t>& elements)
{
    // The elements directly follow the 24-byte fixed part, and their offset counts from the start
    // of the buffer. An empty list still gives offset 24, with length 0. Tests rewrite the words
    // at 16 and 20 afterwards to describe ranges that do not fit.
    std::vector<uint8_t> b(24, 0);
    ccx_put32(b, 12, power);
    ccx_put32(b, 16, 24);
    ccx_put32(b, 20, (uint32_t)elements.size());
    b.insert(b.end(), elements.begin(), elements.end());
    return b;
}

// Fixture with one access point and a scripted MLME, whose requests stay open until a test ends
// them with complete(). SetUp leaves the CCX layer enabled, so a connection stops after
// authentication until the companion answers or the wait runs out; associated() is the way round
// that.
class CcxAssoc : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        // 2437 MHz is channel 6 in the 2.4 GHz band. The power-limit cases rely on this when they
        // expect band argument 1.
        chan_.ic_freq = 2437;
        chan_.ic_ieee = 6;
        chan_.ic_flags = 0x80;
        entry_ = kel_fake::make_scan_entry(kAp, &chan_, {'c', 'c', 'x'});
        // Element 1 is Supported Rates. 0x82 and 0x84 are 1 and 2 Mbit/s in units of 500 kbit/s,
        // with the top bit marking them as basic rates.
        kel_fake::add_element(entry_, 1, {0x82, 0x84});
        ap_ = entry_.get();
        // The fakes are reached through a shared accessor, so requests and candidates from earlier
        // use are dropped before the scripts are switched on.
        svc().mlme_requests.clear();
        svc().candidates.clear();
        svc().script_candidates = true;
        svc().script_mlme = true;
        // The desired network must be the three bytes the scan entry was built with, or the
        // connection would have no matching candidate.
        StaOf(port_)->Config.DesiredSsidLength = 3;
        std::memcpy(StaOf(port_)->Config.DesiredSsid, "ccx", 3);
        StaCcxSetEnabled(port_, 1);
        // Cleared last, so that indications raised by the setup itself are not counted by a test
        // that searches the list.
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        // The connection is reset before the candidates and scripts go, while the scan entries it
        // may still point to are alive as fixture members.
        StaResetConnection(port_, 0, 1, 1);
        svc().candidates.clear();
        svc().script_mlme = false;
        svc().script_candidates = false;
        StaCcxSetEnabled(port_, 0);
        StaCcxDisableMfp(port_);
        OidTest::TearDown();
    }
    kel_fake::UmacServices& svc() { return kel_fake::umac_services(); }
    STA_CONNECTION& conn() { return StaOf(port_)->Conn; }
    STA_CCX* ccx() { return StaCcxOf(port_); }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    // Admission control on, the clock well past 0 (the watch's "no time").
    void voice_on()
    {
        // TearDown does not undo this setting; a test that calls voice_on() puts rp_wmm_ac back to
        // 0 itself before it ends.
        radio()->ic_config.rp_wmm_ac = 1;
        plat::run_for_ms(100);
    }
    void complete(int slot, int32_t status) { kel_fake::mlme_complete(port_->Vap, slot, status); }
    std::vector<std::string> requests()
    {
        // The types are returned in the order they were recorded, so comparing the whole list
        // catches a missing, repeated or misplaced request and not just the last one.
        std::vector<std::string> out;
        for (const auto& r : svc().mlme_requests)
            out.push_back(r.type);
        return out;
    }
    std::vector<uint8_t> assoc_elements()
    {
        // The bytes are copied out of the VAP's buffer, so the result stays as it was even if the
        // buffer is later replaced.
        const ieee80211_ie_buf& b = port_->Vap->iv_app_ie[3];
        return std::vector<uint8_t>(b.ie, b.ie + b.length);
    }
    // Joined and authenticated: the association waits for the companion.
    void authenticated()
    {
        // A failed ASSERT in a helper returns from the helper, not from the test that called it.
        // After a failure here the test goes on with a connection that is not in the expected
        // state, and its later failures are consequences.
        svc().candidates = {ap_};
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
        complete(kJoin, 0);
        complete(kAuth, 0);
        ASSERT_EQ((std::vector<std::string>{"join", "auth"}), requests()) << "held for the companion";
        ASSERT_EQ(1, ccx()->AssocInfoWaits);
    }
    // Associated without the companion's wait.
    void associated()
    {
        // The layer stays disabled afterwards. The roam, link-loss and voice tests that call this
        // helper run in that state, which shows that their functions do not depend on the enable
        // switch.
        StaCcxSetEnabled(port_, 0);
        svc().candidates = {ap_};
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
        complete(kJoin, 0);
        complete(kAuth, 0);
        complete(kAssoc, 0);
        ASSERT_EQ(STA_ASSOC_STATE_ASSOCIATED, conn().AssocState);
    }
    // The buffer is taken by value because the dispatcher needs a writable pointer. The caller's
    // vector stays as it was built and can be altered and sent again.
    NDIS_STATUS set_info(std::vector<uint8_t> b, ULONG* read = nullptr)
    {
        ULONG r = 0, needed = 0;
        const NDIS_STATUS s = StaCcxSetOidDispatch(port_, 0xFFF00003, b.data(), (ULONG)b.size(), &r, &needed);
        if (read)
            *read = r;
        return s;
    }
    // The list also holds limits set earlier in the test, so callers compare against a count taken
    // beforehand or look at the last call.
    std::vector<kel_fake::DevCall> powers() { return kel_fake::fake_dev().only("set_txpower_user"); }

    // Declared before the scan entries because they are built with its address. Members are
    // destroyed in reverse order, so the channel outlives the entries.
    ieee80211_chan chan_{};
    kel_fake::FakeScanEntry entry_;
    ieee80211_scan_entry* ap_ = nullptr;
    kel_fake::FakeScanEntry second_;   // lives as long as the connection may hold it
};

/* ---- the wait ------------------------------------------------------------------------------------------------- */

TEST_F(CcxAssoc, SilenceForOneHundredMillisecondsAssociatesWithoutElements)
{
    // Taken before the connection starts. The exact 100 ms expected below also shows that joining
    // and authenticating consume no simulated time, so the wait is measured from the end of
    // authentication.
    const int64_t start = plat::now_ms();
    authenticated();
    plat::run_for_ms(99);
    EXPECT_EQ(2u, svc().mlme_requests.size()) << "not before 100 ms";
    plat::run_for_ms(1);
    ASSERT_EQ((std::vector<std::string>{"join", "auth", "assoc"}), requests());
    EXPECT_EQ(100, svc().mlme_requests[2].at_ms - start);
    // The silence closes the wait as an answer would: the count falls back to 0, but with no
    // elements received the layer does not become active.
    EXPECT_EQ(0, ccx()->AssocInfoWaits);
    EXPECT_FALSE(StaCcxIsActive(port_));
}

TEST_F(CcxAssoc, ADisabledLayerAssociatesAtOnce)
{
    StaCcxSetEnabled(port_, 0);
    svc().candidates = {ap_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    complete(kJoin, 0);
    complete(kAuth, 0);
    EXPECT_EQ((std::vector<std::string>{"join", "auth", "assoc"}), requests());
}

// One answer of the companion and its expected effect. The power limit and the elements are judged
// separately, so a row can have one accepted and the other refused.
struct InfoCase {
    const char* desc;
    uint32_t power;
    std::vector<uint8_t> elements;
    int64_t limit;          // the user limit set, -1 none
    bool active;            // the elements kept and sent
};

class CcxAssocInfo : public CcxAssoc, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(CcxAssocInfo, TheCompanionsAnswerAssociatesAtOnce)
{
    const InfoCase& c = GetParam();
    authenticated();
    // Setting up the connection may already have set a power limit, so the test looks for exactly
    // one call more than this count, or for none.
    const size_t before = powers().size();
    ULONG read = 0;
    // The companion's order is to end the timed wait and then send its answer. The wait count is
    // already 0 when the answer arrives, and the answer still has to start the association.
    StaCcxDrainAssociationTimer(port_);
    EXPECT_EQ(0, ccx()->AssocInfoWaits) << "command 5 ends the wait first";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_info(association_info(c.power, c.elements), &read));
    ASSERT_EQ((std::vector<std::string>{"join", "auth", "assoc"}), requests());
    EXPECT_EQ(c.active, StaCcxIsActive(port_) == TRUE);
    // The count of bytes read covers the fixed part plus the elements if they were kept: 24 + 7 =
    // 31 for the good element, and 24 when there are none or they are malformed.
    EXPECT_EQ(24u + (c.active ? c.elements.size() : 0), read);
    const std::vector<uint8_t> sent = assoc_elements();
    // A search for an empty sequence succeeds at the start of any non-empty buffer. That is why
    // the next line also asks that the case has elements before it counts them as carried.
    const bool carried = std::search(sent.begin(), sent.end(), c.elements.begin(), c.elements.end()) != sent.end();
    EXPECT_EQ(c.active, carried && !c.elements.empty());
    const auto p = powers();
    if (c.limit < 0) {
        EXPECT_EQ(before, p.size());
    } else {
        ASSERT_EQ(before + 1, p.size());
        EXPECT_EQ((uint64_t)c.limit, p.back().args[0]);
        EXPECT_EQ(1u, p.back().args[1]) << "a 2 GHz BSS";
    }
    // Twice the length of the wait, so a timer that had survived the drain would have fired by now
    // and added a fourth request.
    plat::run_for_ms(200);
    EXPECT_EQ(3u, svc().mlme_requests.size()) << "the cancelled wait associates no second time";
}

// On two processors the companion can answer between the association-start
// indication it reacts to and the station's own wait: its answer associates,
// and the wait that follows arms nothing that could later end this
// association (here: fail it on the AP's deauthentication, while the
// association request is still out, and try again).
TEST_F(CcxAssoc, AWaitAfterTheCompanionsAnswerArmsNothing)
{
    authenticated();
    StaCcxDrainAssociationTimer(port_);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_info(association_info(0, kCcxElements)));
    ASSERT_EQ((std::vector<std::string>{"join", "auth", "assoc"}), requests());
    // Called by hand after the answer, in the reverse of the usual order, to produce the race on
    // one thread. FALSE tells the caller not to associate, and the wait count must not rise
    // either.
    EXPECT_FALSE(StaCcxWaitAssociationInfo(port_)) << "the answer associates, not the station's thread";
    EXPECT_EQ(0, ccx()->AssocInfoWaits);
    // Collects the status word at offset 12 of each association completion. The size check
    // requires the 16 bytes that reading a 32-bit word there needs.
    auto completions = [&] {
        std::vector<uint32_t> statuses;
        for (const auto& i : adapter_->indications())
            if (i.code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION && i.buffer.size() >= 16)
                statuses.push_back(ccx_u32(i.buffer, 12));
        return statuses;
    };
    // The association request is still open at this point, so the deauthentication must not
    // complete it at once. The 200 ms that follow would let a wrongly armed wait expire.
    StaReceiveDeauthentication(port_, 7);
    plat::run_for_ms(200);
    EXPECT_TRUE(completions().empty()) << "no time-out ended the association under way";
    complete(kAssoc, 0);
    // The request itself ends with status 0, yet the single completion reports the peer's
    // deauthentication with its reason 7. The deauthentication received meanwhile is remembered
    // and decides the outcome.
    EXPECT_EQ((std::vector<uint32_t>{STA_ASSOC_PEER_DEAUTHENTICATED | 7}), completions()) << "the request's own end";
}

// The limit reaches the device as twice the given power: 1 becomes 2 and 1000 becomes 2000, while
// 0 and 1001 lie outside the range and set nothing. In the last row the element claims 9 body
// bytes but has 1, so it is dropped although its power of 10 still gives 20.
const InfoCase kInfoCases[] = {
    {"no elements, power 1", 1, {}, 2, false},
    {"elements, power 1000", 1000, kCcxElements, 2000, true},
    {"power 0", 0, kCcxElements, -1, true},
    {"power 1001", 1001, {}, -1, false},
    {"elements that are no element sequence", 10, {0xDD, 9, 1}, 20, false},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxAssocInfo, ::testing::ValuesIn(kInfoCases));

TEST_F(CcxAssoc, ElementsOutsideTheBufferAreNotTaken)
{
    authenticated();
    StaCcxDrainAssociationTimer(port_);
    std::vector<uint8_t> b = association_info(0, kCcxElements);
    ccx_put32(b, 16, 0xFFFFFFF0u);   // offset + length wraps
    // A range that does not fit is not an error of the request. It succeeds, and the elements are
    // simply left out.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set_info(b));
    EXPECT_FALSE(StaCcxIsActive(port_));
    ccx_put32(b, 16, 24);
    // A length of 8 from offset 24 ends at 32, while the buffer holds 31 bytes.
    ccx_put32(b, 20, (uint32_t)kCcxElements.size() + 1);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_info(b));
    EXPECT_FALSE(StaCcxIsActive(port_)) << "one byte past the buffer";
}

TEST_F(CcxAssoc, OutsideTheWaitTheAnswerChangesNothing)
{
    // Starts at a value the call would not produce, so the 0 expected below must have been written
    // by the dispatcher.
    ULONG read = 9;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_info(association_info(100, kCcxElements), &read));
    EXPECT_EQ(0u, read);
    EXPECT_TRUE(svc().mlme_requests.empty());
    EXPECT_FALSE(StaCcxIsActive(port_));
    // A power of 100 would have been set as 200. Limits from the setup may be in the list, so just
    // the last one is examined for that value.
    EXPECT_TRUE(powers().empty() || powers().back().args[0] != 200);
    // One byte less than the fixed part. This size check applies even outside the wait, and the
    // refusal reports the 24 bytes needed.
    std::vector<uint8_t> short_buffer(23, 0);
    ULONG needed = 0;
    EXPECT_EQ((NDIS_STATUS)0xC0010014,
              StaCcxSetOidDispatch(port_, 0xFFF00003, short_buffer.data(), 23, &read, &needed));
    EXPECT_EQ(24u, needed);
}

TEST_F(CcxAssoc, TheAssociationStartCarriesTheApsBeaconAsIhvData)
{
    svc().candidates = {ap_};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
    complete(kJoin, 0);
    complete(kAuth, 0);
    // NDIS gets the 56 bytes; the companion's mirror carries the IHV data.
    std::vector<uint8_t> start;
    // The reports may include other types, so the search filters on the type and keeps the data of
    // the last association start.
    for (const auto& r : ccx_reports(adapter_->indications()))
        if (r.type == (uint32_t)NDIS_STATUS_DOT11_ASSOCIATION_START)
            start = r.data;
    const std::vector<uint8_t>& body = entry_.body;
    // The pieces are the 56-byte indication, three 32-bit words, the stored beacon body and four
    // trailing bytes. The size word at 52 counts everything after the first 56 bytes, so a body of
    // 20 bytes gives an IHV size of 36 and a record of 92.
    ASSERT_EQ(56u + 12 + body.size() + 4, start.size());
    EXPECT_EQ(56u, ccx_u32(start, 48)) << "uIHVDataOffset";
    EXPECT_EQ(12u + body.size() + 4, ccx_u32(start, 52)) << "uIHVDataSize";
    // The three words before the body hold 1, 3 and the body's length. The body itself therefore
    // starts at 56 + 12 = 68, which is where the last comparison reads it.
    EXPECT_EQ(1u, ccx_u32(start, 56));
    EXPECT_EQ(3u, ccx_u32(start, 60));
    EXPECT_EQ(body.size(), ccx_u32(start, 64));
    EXPECT_EQ(body, std::vector<uint8_t>(start.begin() + 68, start.begin() + 68 + body.size()));
}

/* ---- protection ------------------------------------------------------------------------------------------------ */

// A management frame of the subtype to the station (or to all), protected
// or not, with a packet number in its security header (CCMP layout; TKIP
// swaps the low two bytes).
std::vector<uint8_t> mgmt(uint8_t subtype, bool group, bool protect, uint64_t pn, bool tkip)
{
    // A 24-byte management header, the 8-byte security header and two bytes of body. The security
    // header is written even for an unprotected frame, so the protected bit alone separates the
    // two kinds.
    std::vector<uint8_t> f(24 + 8 + 2, 0);
    // Type 0 is management, so shifting the subtype gives the whole first byte of the frame
    // control: 12 becomes 0xC0. In the second byte, 0x40 is the Protected Frame bit.
    f[0] = (uint8_t)(subtype << 4);
    f[1] = protect ? 0x40 : 0;
    const uint8_t me[6] = {0x02, 0, 0, 0, 0, 1};
    const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(f.data() + 4, group ? all : me, 6);
    std::memcpy(f.data() + 10, kAp, 6);
    std::memcpy(f.data() + 16, kAp, 6);
    uint8_t* s = f.data() + 24;
    // The low 16 bits of the packet number go into the first three bytes and the upper 32 bits
    // into the last four. Number 99 puts 99 in byte 0 for CCMP but in byte 2 for TKIP; 0x10000
    // leaves those bytes 0 and puts 1 in byte 4 for both.
    s[0] = tkip ? (uint8_t)(pn >> 8) : (uint8_t)pn;
    s[1] = tkip ? 0 : (uint8_t)(pn >> 8);
    s[2] = tkip ? (uint8_t)pn : 0;
    // This bit marks the extended IV, which says that the four upper bytes of the packet number
    // follow.
    s[3] = 0x20;
    for (int i = 0; i < 4; i++)
        s[4 + i] = (uint8_t)(pn >> (16 + 8 * i));
    return f;
}

// One received frame and its fate. Counters are numbered from 1 here, while the array in the port
// starts at 0, so counter 10 is Counters[9].
struct ProtectCase {
    const char* desc;
    uint8_t subtype;
    bool group;
    bool protect;
    uint64_t pn;
    uint32_t cipher;          // the unicast cipher (NDIS numbering)
    NDIS_STATUS status;
    int counter;              // the counter that counted it, 0 none
};

class CcxProtection : public CcxAssoc, public ::testing::WithParamInterface<ProtectCase> {
protected:
    void SetUp() override
    {
        CcxAssoc::SetUp();
        // cipher() overwrites this set in the VAP, so the original value is kept and put back
        // before the base class tears the port down.
        saved_ = port_->Vap->iv_rsn.rsn.rsn_ucastcipherset;
    }
    void TearDown() override
    {
        port_->Vap->iv_rsn.rsn.rsn_ucastcipherset = saved_;
        CcxAssoc::TearDown();
    }
    void cipher(uint32_t c)
    {
        const uint32_t id = c == 2 ? IEEE80211_CIPHER_TKIP : IEEE80211_CIPHER_AES_CCM;
        // The field is a set with one bit per cipher. The test leaves a single bit in it, and the
        // assertion below confirms that the port translates it back to the NDIS number of the
        // case.
        port_->Vap->iv_rsn.rsn.rsn_ucastcipherset = 1u << id;
        ASSERT_EQ(c, StaGetUnicastCipher(port_));
    }
    uint32_t saved_ = 0;
};

TEST_P(CcxProtection, EachFrameIsKeptOrDroppedAndCounted)
{
    const ProtectCase& c = GetParam();
    cipher(c.cipher);
    // The algorithm number of the pairwise key turns protection on: 0x80000002 goes with TKIP here
    // and 0x80000001 with CCMP. The cipher must be set as well, since the expected counter depends
    // on it.
    StaCcxFollowPairwiseKey(port_, c.cipher == 2 ? 0x80000002 : 0x80000001);
    ASSERT_TRUE(StaCcxIsMfpEnabled(port_));
    ccx()->Mfp.FrameCounter = 100;   // the last packet number accepted
    const std::vector<uint8_t> f = mgmt(c.subtype, c.group, c.protect, c.pn, c.cipher == 2);
    EXPECT_EQ(c.status, StaCcxProtectionCheck(port_, f.data(), (ULONG)f.size()));
    // The loop covers the whole array, so a frame counted under a second reason, or an accepted
    // frame counted at all, fails the case too.
    for (ULONG n = 1; n <= STA_CCX_MFP_COUNTERS; n++)
        EXPECT_EQ(n == (ULONG)c.counter ? 1 : 0, ccx()->Mfp.Counters[n - 1]) << "counter " << n;
    // Just an accepted frame moves the stored number on. If a refused one did, a forged high
    // number could make later genuine frames look replayed.
    EXPECT_EQ(c.status == NDIS_STATUS_SUCCESS ? c.pn : 100u, ccx()->Mfp.FrameCounter);
}

// A broadcast frame is refused even with the protected bit and the fresh number 101. A packet
// number must be greater than the stored 100; an equal one is already a replay. Counters differ by
// cipher: unprotected frames use 7 for TKIP and 8 for CCMP, replays 5 and 6. A protected unicast
// action frame passes under CCMP but not under TKIP.
const ProtectCase kProtectCases[] = {
    {"broadcast deauthentication", 12, true, true, 101, 4, NDIS_STATUS_FAILURE, 10},
    {"broadcast disassociation", 10, true, false, 0, 4, NDIS_STATUS_FAILURE, 9},
    {"broadcast action", 13, true, true, 101, 4, NDIS_STATUS_FAILURE, 11},
    {"unprotected deauthentication, CCMP", 12, false, false, 0, 4, NDIS_STATUS_FAILURE, 8},
    {"unprotected deauthentication, TKIP", 12, false, false, 0, 2, NDIS_STATUS_FAILURE, 7},
    {"protected deauthentication, next number", 12, false, true, 101, 4, NDIS_STATUS_SUCCESS, 0},
    {"protected deauthentication, number replayed", 12, false, true, 100, 4, NDIS_STATUS_FAILURE, 6},
    {"protected deauthentication, older number, TKIP", 12, false, true, 99, 2, NDIS_STATUS_FAILURE, 5},
    {"protected unicast action, TKIP", 13, false, true, 0x10000, 2, NDIS_STATUS_FAILURE, 4},
    {"protected unicast action, CCMP", 13, false, true, 0x10000, 4, NDIS_STATUS_SUCCESS, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxProtection, ::testing::ValuesIn(kProtectCases));

TEST_F(CcxAssoc, WithoutAVendorKeyEveryFramePasses)
{
    StaCcxFollowPairwiseKey(port_, 0x80000001);
    // Protection follows the key last installed, so the ordinary key must switch off what the
    // vendor key had switched on. The broadcast deauthentication below would otherwise be dropped
    // and counted.
    StaCcxFollowPairwiseKey(port_, 4);   // an ordinary pairwise key replaces it
    EXPECT_FALSE(StaCcxIsMfpEnabled(port_));
    const std::vector<uint8_t> f = mgmt(12, true, false, 0, false);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaCcxProtectionCheck(port_, f.data(), (ULONG)f.size()));
    EXPECT_EQ(0, ccx()->Mfp.Counters[9]);
}

TEST_F(CcxAssoc, TheReceiveHookDropsABroadcastDeauthenticationEvenWhenForwardingAll)
{
    // Protection is switched on directly, with no key or cipher set, which is enough because a
    // broadcast deauthentication is refused for its destination.
    StaCcxEnableMfp(port_);
    std::vector<uint8_t> f = mgmt(12, true, true, 1, false);
    CountedFrame in;
    in.buf.data = f.data();
    in.buf.pktlen = (uint16_t)f.size();
    EXPECT_EQ(NDIS_STATUS_FAILURE, StaCcxReceiveHook(port_, &in.buf, nullptr));
    ccx()->ReportAllFrames = 1;
    EXPECT_EQ(NDIS_STATUS_FAILURE, StaCcxReceiveHook(port_, &in.buf, nullptr));
    size_t forwarded = 0;
    // Just the second call ran with forwarding on, so exactly one report must hold the full frame.
    // Both calls were checked and dropped, which is why the counter ends at 2.
    for (const auto& r : ccx_reports(adapter_->indications()))
        forwarded += r.report_class == KEL_CCX_CLASS_FRAME && r.type == KEL_CCX_RECORD_FRAME && r.data == f;
    EXPECT_EQ(1u, forwarded) << "forwarded, and still checked";
    EXPECT_EQ(2, ccx()->Mfp.Counters[9]);
    ccx()->ReportAllFrames = 0;
}

// One placement of the header element. Deauthentication and disassociation frames begin their body
// with a two-byte reason code, so the element stands at 26 there and at 24 elsewhere.
struct ElementCase {
    const char* desc;
    uint8_t subtype;
    size_t at;                 // where the element is written
    int corrupt;               // byte of the element changed, -1 none
    NDIS_STATUS status;
};

class CcxHeaderElement : public CcxAssoc, public ::testing::WithParamInterface<ElementCase> {};

TEST_P(CcxHeaderElement, TheElementRepeatsTheFrameControlAndAddressThree)
{
    const ElementCase& c = GetParam();
    // Room for the header, a reason code and the 14-byte element, 40 bytes in all. An element
    // written at 24 leaves two zero bytes behind it.
    std::vector<uint8_t> f(24 + 2 + 14, 0);
    f[0] = (uint8_t)(c.subtype << 4);
    f[1] = 0x40 | 0x08;    // protected, a retry (left out of the comparison)
    std::memcpy(f.data() + 16, kAp, 6);
    // The length of 12 covers the OUI (3), the type (1), the frame control (2) and address three
    // (6). The copied frame control has 0x40 where the frame has 0x48, so the check succeeds only
    // if the retry bit is ignored.
    const uint8_t element[14] = {0xDD, 12, KEL_CCX_HEADER_ELEMENT_OUI[0], KEL_CCX_HEADER_ELEMENT_OUI[1],
                                 KEL_CCX_HEADER_ELEMENT_OUI[2], 0x10, f[0], 0x40, kAp[0], kAp[1], kAp[2], kAp[3],
                                 kAp[4], kAp[5]};
    std::memcpy(f.data() + c.at, element, sizeof element);
    // Flipping the lowest bit is certain to change the byte. The table uses index 3 in the OUI, 5
    // for the type, 6 for the frame control and 13 for the last byte of address three.
    if (c.corrupt >= 0)
        f[c.at + c.corrupt] ^= 0x01;
    EXPECT_EQ(c.status, StaCcxCheckHeaderElement(port_, f.data(), (ULONG)f.size()));
    // Cut to 13 of the element's 14 bytes, the frame has to be refused in all the cases, including
    // those that match at full length.
    EXPECT_EQ(NDIS_STATUS_FAILURE, StaCcxCheckHeaderElement(port_, f.data(), (ULONG)(c.at + 13)))
        << "a frame one byte short of the element";
}

const ElementCase kElementCases[] = {
    {"deauthentication", 12, 26, -1, NDIS_STATUS_SUCCESS},
    {"disassociation", 10, 26, -1, NDIS_STATUS_SUCCESS},
    {"another subtype reads it at 24", 11, 24, -1, NDIS_STATUS_SUCCESS},
    {"deauthentication with it at 24", 12, 24, -1, NDIS_STATUS_FAILURE},
    {"another OUI", 12, 26, 3, NDIS_STATUS_FAILURE},
    {"another type", 12, 26, 5, NDIS_STATUS_FAILURE},
    {"another frame control", 12, 26, 6, NDIS_STATUS_FAILURE},
    {"another address three", 12, 26, 13, NDIS_STATUS_FAILURE},
    {"an action frame has none", 13, 24, -1, NDIS_STATUS_FAILURE},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxHeaderElement, ::testing::ValuesIn(kElementCases));

}  // namespace
}  // namespace ndis_test

namespace ndis_test {
namespace {

/* ---- roaming ------------------------------------------------------------------------------------------------------- */

struct MapCase {
    USHORT reason;
    ULONG ccx;
};

// The mapping is a plain function of the reason, so this suite needs no port or adapter and skips
// the association fixture.
class CcxRoamReason : public ::testing::TestWithParam<MapCase> {};

TEST_P(CcxRoamReason, AnIeee80211ReasonMapsToItsCcxReason)
{
    EXPECT_EQ(GetParam().ccx, StaCcxMapRoamReason(GetParam().reason)) << GetParam().reason;
}

// The rows sit on the edges of the mapped ranges: 1 and 9 give 12 while 0 and 10 do not, and 32
// and 35 give 0x80008003 while 31 and 36 do not. 14 has a result of its own, and 38 falls back to
// 0x80008000 although both its neighbours are mapped.
const MapCase kMapCases[] = {
    {0, 0x80008000},  {1, 12},           {9, 12},          {10, 0x80008000}, {13, 0x80008000}, {14, 0x8000800D},
    {15, 0x80008000}, {31, 0x80008000},  {32, 0x80008003}, {35, 0x80008003}, {36, 0x80008000}, {37, 0x80008003},
    {38, 0x80008000}, {39, 0x80008003},  {45, 0x80008003}, {46, 0x80008000}, {0xFFFF, 0x80008000},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxRoamReason, ::testing::ValuesIn(kMapCases));

// A roam list of `count` entries of `size` bytes whose first word names a
// parameter block {minimum signal, _, _, hysteresis, _, maximum beacon interval}.
std::vector<uint8_t> roam_list(int8_t minimum, uint8_t hysteresis, uint8_t max_interval, uint32_t count = 1,
                               uint32_t size = 16)
{
    // A 24-byte head, the entries, then the 6-byte parameter block. The head holds the total
    // length, the entry count and the entry size.
    std::vector<uint8_t> b(24 + count * size, 0);
    const uint32_t block_at = (uint32_t)b.size();
    b.resize(b.size() + 6, 0);
    ccx_put32(b, 0, (uint32_t)b.size());
    ccx_put32(b, 4, count);
    ccx_put32(b, 8, size);
    // The block's offset counts from byte 8 of the list, not from its start. With one entry of 16
    // bytes the block lies at 40, the stored offset is 32 and the list is 46 bytes long. With no
    // entries this word falls inside the block at 24, and the values written next replace parts of
    // it.
    ccx_put32(b, 24, block_at - 8);
    b[block_at] = (uint8_t)minimum;
    b[block_at + 3] = hysteresis;
    b[block_at + 5] = max_interval;
    return b;
}

// One candidate against one parameter block. Signals are given in entry units and the minimum in
// dBm; the filter converts with the noise floor, or with -96 if none was measured. The reference
// is in entry units like the candidate's signal.
struct FilterCase {
    const char* desc;
    uint8_t rssi;            // the candidate's, entry units
    uint16_t interval;       // TU
    int8_t minimum;          // dBm
    uint8_t hysteresis;
    LONG reference;
    bool accepted;
    LONG noise_floor = 0;    // a measured one, dBm; 0: none measured
};

class CcxRoamFilter : public CcxAssoc, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(CcxRoamFilter, TheParameterBlockFiltersCandidates)
{
    const FilterCase& c = GetParam();
    // Differs from the access point of the fixture in its last byte, so the candidate is not taken
    // for the current BSS.
    const uint8_t other[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xC2};
    kel_fake::FakeScanEntry candidate = kel_fake::make_scan_entry(other, &chan_, {'c', 'c', 'x'});
    candidate.intval = c.interval;
    ieee80211_scan_entry* e = candidate.get();
    // The average is stored as the signal times 128, so a signal of 26 is written as 3328.
    e->se_avgrssi = c.rssi * 128;
    StaOf(port_)->Conn.CurrentBss = ap_;
    ASSERT_NE(nullptr, StaCcxRmOf(port_));
    // Set for each row, including the 0 that means no measurement, so the conversion does not
    // depend on what the port had measured before.
    StaCcxRmOf(port_)->NoiseFloor = c.noise_floor;
    // The last argument is the largest beacon interval in units of 100 TU. A 2 lets an interval of
    // 200 pass and refuses 201.
    std::vector<uint8_t> list = roam_list(c.minimum, c.hysteresis, 2);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxStoreRoamList(port_, list.data()));
    EXPECT_EQ(c.accepted, StaCcxRoamCandidateFilter(port_, e, c.reference) == TRUE);
    // A reference of 100 is above the signals in the table, so the current BSS passes by being
    // exempt from the block, not by its strength.
    EXPECT_TRUE(StaCcxRoamCandidateFilter(port_, ap_, 100)) << "the current BSS always";
    // The pointer was planted by hand, not by a connection. Clearing it sets up the check below
    // and leaves nothing for the teardown to find.
    StaOf(port_)->Conn.CurrentBss = nullptr;
    EXPECT_TRUE(StaCcxRoamCandidateFilter(port_, e, c.reference)) << "no current BSS";
}

// With a noise floor of -91 a signal of 21 is -70 dBm and just passes, while 20 is -71 and fails.
// The hysteresis counts double: against a reference of 40 and a hysteresis of 3 the candidate
// needs 40 + 6 = 46, so 45 is refused.
const FilterCase kFilterCases[] = {
    {"signal at the minimum", 26, 100, -70, 0, 0, true},          // 26 - 96 = -70
    {"one dB below the minimum", 25, 100, -70, 0, 0, false},
    {"at the minimum over a measured noise floor", 21, 100, -70, 0, 0, true, -91},
    {"one dB below it over a measured noise floor", 20, 100, -70, 0, 0, false, -91},
    {"beacon interval at the maximum", 40, 200, -70, 0, 0, true},
    {"beacon interval above the maximum", 40, 201, -70, 0, 0, false},
    {"no hysteresis, as strong as the reference", 40, 100, -70, 0, 40, true},
    {"no hysteresis, weaker than the reference", 40, 100, -70, 0, 41, false},
    {"twice the hysteresis above", 46, 100, -70, 3, 40, true},
    {"less than twice the hysteresis above", 45, 100, -70, 3, 40, false},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxRoamFilter, ::testing::ValuesIn(kFilterCases));

TEST_F(CcxAssoc, AListWhoseBlockLiesOutsideItFiltersNothing)
{
    const uint8_t other[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xC2};
    kel_fake::FakeScanEntry candidate = kel_fake::make_scan_entry(other, &chan_, {'c', 'c', 'x'});
    ieee80211_scan_entry* e = candidate.get();
    e->se_avgrssi = 1 * 128;   // far below the block's minimum
    StaOf(port_)->Conn.CurrentBss = ap_;
    std::vector<uint8_t> list = roam_list(-40, 0, 2);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxStoreRoamList(port_, list.data()));
    // This refusal comes first to prove that the block works on this candidate: 1 - 96 = -95 dBm
    // is far under -40. Without it, the acceptances below could have another cause.
    EXPECT_FALSE(StaCcxRoamCandidateFilter(port_, e, 0)) << "the block applies";
    // For the 46-byte list the stored offset becomes 33, which puts the block at 41. Its six bytes
    // would end at 47, one more than the list holds.
    ccx_put32(list, 24, (uint32_t)list.size() - 8 - 5);   // the block one byte past the list
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxStoreRoamList(port_, list.data()));
    EXPECT_TRUE(StaCcxRoamCandidateFilter(port_, e, 0));
    // 0x10000 times 0x10000 is 0 in 32 bits, so the helper builds only 30 bytes while the head
    // claims 65536 entries of 65536 bytes. A size check that multiplied in 32 bits would accept
    // them. The list is then stretched to 64 bytes and its length word made to agree.
    std::vector<uint8_t> many = roam_list(-40, 0, 2, 0x10000, 0x10000);   // entries past the list
    many.resize(64);
    ccx_put32(many, 0, 64);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxStoreRoamList(port_, many.data()));
    EXPECT_TRUE(StaCcxRoamCandidateFilter(port_, e, 0));
    StaOf(port_)->Conn.CurrentBss = nullptr;
}

struct Type20Case {
    const char* desc;
    bool association_mode;
    int capability;   // byte 6 of the candidate's CCX type-20 element; -1: no element
    bool accepted;
};

// GoogleTest finds this function by the argument's namespace and prints the description for a
// failed case instead of the raw bytes of the structure.
void PrintTo(const Type20Case& c, std::ostream* os) { *os << c.desc; }

class CcxType20Filter : public CcxAssoc, public ::testing::WithParamInterface<Type20Case> {};

TEST_P(CcxType20Filter, UnderTheAssociationModeACandidateMustTakeFastRoaming)
{
    const Type20Case& c = GetParam();
    const uint8_t other[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xC2};
    kel_fake::FakeScanEntry candidate = kel_fake::make_scan_entry(other, &chan_, {'c', 'c', 'x'});
    if (c.capability >= 0)
        kel_fake::add_element(candidate, 0xDD, {0x00, 0x40, 0x96, 0x14, (uint8_t)c.capability, 0, 0});
    ieee80211_scan_entry* e = candidate.get();
    // Confirms that the scan entry's own parser sees the element just when the case adds one, so
    // an acceptance below cannot come from an element that was not recognised.
    ASSERT_EQ(c.capability >= 0, wlan_scan_entry_cisco_ie_type20(e) != nullptr);
    uint8_t mode[4] = {(uint8_t)c.association_mode, 0, 0, 0};
    ULONG read = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxSetAssociationMode(port_, mode, 4, &read, &needed));
    // No roam list: only the element can refuse, whichever BSS is current.
    StaOf(port_)->Conn.CurrentBss = ap_;
    EXPECT_EQ(c.accepted, StaCcxRoamCandidateFilter(port_, e, 0) == TRUE);
    StaOf(port_)->Conn.CurrentBss = nullptr;
    EXPECT_EQ(c.accepted, StaCcxRoamCandidateFilter(port_, e, 0) == TRUE) << "no current BSS";
    // Unlike the roam list's parameter block, this rule makes no exception for the current BSS.
    StaOf(port_)->Conn.CurrentBss = e;
    EXPECT_EQ(c.accepted, StaCcxRoamCandidateFilter(port_, e, 0) == TRUE) << "the current BSS itself";
    StaOf(port_)->Conn.CurrentBss = nullptr;
    // The mode is state of the port and is switched off again by hand.
    mode[0] = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxSetAssociationMode(port_, mode, 4, &read, &needed));
}

// Bit 0x02 of the capability byte decides. 0xFD sets the other seven bits and is still refused. A
// candidate without the element is accepted, so the mode rejects just those that carry it with the
// bit clear.
const Type20Case kType20Cases[] = {
    {"mode off, fast roaming not taken", false, 0x00, true},
    {"mode on, no type-20 element", true, -1, true},
    {"mode on, fast roaming taken", true, 0x02, true},
    {"mode on, every bit but fast roaming", true, 0xFD, false},
    {"mode on, fast roaming not taken", true, 0x00, false},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxType20Filter, ::testing::ValuesIn(kType20Cases));

// The protocol layer asks the station about each candidate it lists, with
// the current AP's signal: that question is the roam filter's.
TEST_F(CcxAssoc, TheCandidateListsCcxCheckIsTheRoamFilterAgainstTheCurrentApsSignal)
{
    const ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(port_->Vap);
    ASSERT_NE(nullptr, hooks);
    ASSERT_NE(nullptr, hooks->ccx_bss_verify);
    void* context = ieee80211_vap_qos_ctx(port_->Vap);
    // The hook receives this context as its first argument, so it must be the port. Calling the
    // hook with anything else would be meaningless, hence the assertion before the calls.
    ASSERT_EQ((void*)port_, context);
    const uint8_t other[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xC2};
    kel_fake::FakeScanEntry candidate = kel_fake::make_scan_entry(other, &chan_, {'c', 'c', 'x'});
    ieee80211_scan_entry* e = candidate.get();
    e->se_avgrssi = 40 * 128;
    StaOf(port_)->Conn.CurrentBss = ap_;
    EXPECT_EQ(1, hooks->ccx_bss_verify(context, e, 34)) << "no list yet";
    std::vector<uint8_t> list = roam_list(-70, 3, 2);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxStoreRoamList(port_, list.data()));
    // The hysteresis of 3 counts twice, so 34 + 6 = 40 is just met by the candidate's 40. Against
    // 35 it would need 41.
    EXPECT_EQ(1, hooks->ccx_bss_verify(context, e, 34)) << "twice the hysteresis above the current AP";
    EXPECT_EQ(0, hooks->ccx_bss_verify(context, e, 35));
    StaOf(port_)->Conn.CurrentBss = nullptr;
}

TEST_F(CcxAssoc, TheCompanionsRoamOrderRoamsEvenWithAListThatDoesNotFit)
{
    associated();
    adapter_->clear_indications();
    std::vector<uint8_t> list = roam_list(-70, 0, 2);
    ULONG read = 0, needed = 0;
    // The buffer is passed one byte shorter than the list's own length word says. The refusal
    // concerns the list alone; the roam has been ordered by the request itself and goes ahead.
    EXPECT_EQ((NDIS_STATUS)0xC0010014,
              StaCcxSetOidDispatch(port_, 0xFFF00006, list.data(), (ULONG)list.size() - 1, &read, &needed));
    EXPECT_EQ(list.size(), needed);
    EXPECT_EQ(0x80008004u, StaCcxGetRoamReason(port_));
    bool started = false;
    for (const auto& i : adapter_->indications())
        if (i.code == NDIS_STATUS_DOT11_ROAMING_START && i.buffer.size() >= 52) {
            started = true;
            EXPECT_EQ(0x80008004u, ccx_u32(i.buffer, 48)) << "the roaming start's reason";
        }
    EXPECT_TRUE(started);
    EXPECT_EQ(0u, StaCcxGetNeighbourCount(port_)) << "the list was not taken";
    // The same list passed whole to 0xFFF00005 is taken. This shows that the count of 0 above came
    // from the short length and not from the list's contents.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaCcxSetOidDispatch(port_, 0xFFF00005, list.data(), (ULONG)list.size(), &read,
                                                        &needed));
    EXPECT_EQ(list.size(), read);
    EXPECT_EQ(1u, StaCcxGetNeighbourCount(port_));
}

TEST_F(CcxAssoc, ADisassociationRecordsItsMappedRoamReason)
{
    // Clears the recorded reason, so the value read at the end must come from the disassociation.
    // Reason 34 lies between 32 and 35 and therefore maps to 0x80008003.
    StaCcxSetRoamReason(port_, 0);
    associated();
    StaReceiveDisassociation(port_, 34);
    EXPECT_EQ(0x80008003u, StaCcxGetRoamReason(port_));
}

/* ---- keep-alive ---------------------------------------------------------------------------------------------------- */

TEST_F(CcxAssoc, KeepAliveRepeatsEachPeriodAndAPeriodOfZeroStopsAfterOneFiring)
{
    // The state is set directly, without a connection, because the keep-alive needs an associated
    // station. It is put back at the end so that the teardown does not meet an association that
    // never existed.
    conn().AssocState = STA_ASSOC_STATE_ASSOCIATED;
    UCHAR period = 1;
    ULONG read = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxSetOidDispatch(port_, 0xFFF00008, &period, 1, &read, &needed));
    EXPECT_EQ(1u, read);
    // A period of 1 is one second. The timer has fired once by now and must have armed itself
    // again.
    plat::run_for_ms(1000);
    EXPECT_EQ(1, ccx()->KeepAliveTimer->Armed) << "re-armed for the next period";
    period = 0;
    // The timer from the previous period is still armed and fires once more. The new period is
    // read at that firing, and a 0 then leaves the timer unarmed.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxSetOidDispatch(port_, 0xFFF00008, &period, 1, &read, &needed));
    plat::run_for_ms(1000);
    EXPECT_EQ(0, ccx()->KeepAliveTimer->Armed) << "stopped";
    // A zero-length request has no period byte to read. It is refused, and the one byte needed is
    // reported.
    EXPECT_EQ((NDIS_STATUS)0xC0010014, StaCcxSetOidDispatch(port_, 0xFFF00008, &period, 0, &read, &needed));
    EXPECT_EQ(1u, needed);
    conn().AssocState = 0;
}


/* ---- voice quality ------------------------------------------------------------------------------------------------- */

// Steps of the voice watch: an event of a traffic identifier, or time passing.
struct VoiceStep {
    int kind;        // 0 mark, 1 failure, 2 success, -1 wait
    uint32_t value;  // the traffic identifier, or ms to wait
};

struct VoiceCase {
    const char* desc;
    bool admission;
    std::vector<VoiceStep> steps;
    bool armed;
    LONG failures;
};

class CcxVoiceWatch : public CcxAssoc, public ::testing::WithParamInterface<VoiceCase> {};

TEST_P(CcxVoiceWatch, RepeatedVoiceFailuresArmTheTimer)
{
    const VoiceCase& c = GetParam();
    voice_on();
    // voice_on() has set admission control and moved the clock. A case without admission control
    // takes back just the setting, so its times are as valid as those of the other cases.
    radio()->ic_config.rp_wmm_ac = c.admission ? 1 : 0;
    for (const VoiceStep& s : c.steps) {
        if (s.kind < 0)
            plat::run_for_ms(s.value);
        else
            StaCcxVoiceEvent(port_, (ULONG)s.kind, (UCHAR)s.value);
    }
    // The count and the timer are checked separately because failures can add up without arming
    // it, as when they come too close together.
    EXPECT_EQ(c.armed, ccx()->Voice.Timer->Armed != 0);
    EXPECT_EQ(c.failures, ccx()->Voice.FailureCount);
    StaCcxVoiceReset(port_, FALSE);
    // The timer may still be armed from the steps. It is cancelled so that it cannot fire once the
    // case is over.
    MpTimerCancel(&ccx()->Voice.Timer);
    radio()->ic_config.rp_wmm_ac = 0;
}

// Traffic identifiers 6 and 7 are voice. Two failures arm the timer when 10 ms lie between them;
// at 9 ms both are counted but nothing is armed. A success drops the count to 0, so the failure
// after it gives 1 and starts the interval anew. The last row sends 17 failures at one instant,
// and the count stops at 15.
const VoiceCase kVoiceCases[] = {
    {"two failures 10 ms apart", true, {{1, 6}, {-1, 10}, {1, 6}}, true, 2},
    {"two failures 9 ms apart", true, {{1, 6}, {-1, 9}, {1, 6}}, false, 2},
    {"one failure", true, {{1, 7}}, false, 1},
    {"traffic identifier 5 is not voice", true, {{1, 5}, {-1, 10}, {1, 5}}, false, 0},
    {"no admission control", false, {{1, 6}, {-1, 10}, {1, 6}}, false, 0},
    {"a success between", true, {{1, 6}, {-1, 10}, {2, 6}, {1, 6}}, false, 1},
    {"at most fifteen", true,
     {{1, 6}, {1, 6}, {1, 6}, {1, 6}, {1, 6}, {1, 6}, {1, 6}, {1, 6}, {1, 6}, {1, 6}, {1, 6}, {1, 6}, {1, 6},
      {1, 6}, {1, 6}, {1, 6}, {1, 6}},
     false, 15},
};
// The descriptions contain spaces and commas, which GoogleTest does not allow in test names, so
// the row's index names the case.
INSTANTIATE_TEST_SUITE_P(Table, CcxVoiceWatch, ::testing::ValuesIn(kVoiceCases),
                         [](const auto& i) { return std::to_string(i.index); });

struct VoiceRoamCase {
    const char* desc;
    bool mark;
    uint32_t mark_to_failure_ms;   // before the first failure
    ULONG hold;
    bool associated;
    bool roams;
};

class CcxVoiceRoam : public CcxAssoc, public ::testing::WithParamInterface<VoiceRoamCase> {};

// The timer 10 ms after the second failure (20 ms after the first) roams
// when the mark is more than 30 ms old, with the voice roam reason.
TEST_P(CcxVoiceRoam, TheTimerOrdersTheRoamOnItsWorkItem)
{
    const VoiceRoamCase& c = GetParam();
    if (c.associated)
        associated();
    const uint8_t other[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xC2};
    // Kept in the fixture rather than in this function, because a completed roam leaves the
    // connection pointing to it until the teardown.
    second_ = kel_fake::make_scan_entry(other, &chan_, {'c', 'c', 'x'});
    svc().candidates = {second_.get(), ap_};   // the failing AP is not the best any more
    adapter_->clear_indications();
    StaCcxSetRoamReason(port_, 0);
    voice_on();
    if (c.mark)
        StaCcxVoiceEvent(port_, STA_CCX_VOICE_MARK, 6);
    ccx()->Voice.Hold = (LONG)c.hold;
    // The mark's age when the timer fires is this wait plus 10 ms to the second failure and 10 ms
    // of timer. A wait of 15 gives 35 and roams; a wait of 10 gives exactly 30 and does not.
    plat::run_for_ms(c.mark_to_failure_ms);
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_FAILURE, 6);
    plat::run_for_ms(10);
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_FAILURE, 6);
    plat::run_for_ms(11);   // the timer and its work item
    bool started = false;
    for (const auto& i : adapter_->indications())
        if (i.code == NDIS_STATUS_DOT11_ROAMING_START && i.buffer.size() >= 52) {
            started = true;
            EXPECT_EQ(0x80008003u, ccx_u32(i.buffer, 48)) << "the voice roam's reason";
        }
    EXPECT_EQ(c.roams, started);
    // The roam has started a new join with the second access point. Its three requests are
    // completed so that the roam ends in an association and is not left open.
    if (started) {   // the roam's exchanges with the second AP
        complete(kJoin, 0);
        complete(kAuth, 0);
        complete(kAssoc, 0);
    }
    // A roam clears the failures that caused it. When the timer decides against a roam, both
    // failures stay counted.
    EXPECT_EQ(c.roams ? 0 : 2, ccx()->Voice.FailureCount);
    ccx()->Voice.Hold = 0;
    StaCcxVoiceReset(port_, FALSE);
    radio()->ic_config.rp_wmm_ac = 0;
}

const VoiceRoamCase kVoiceRoamCases[] = {
    {"mark 35 ms old", true, 15, 0, true, true},
    {"mark 30 ms old", true, 10, 0, true, false},
    {"no mark", false, 15, 0, true, false},
    {"held", true, 15, 3, true, false},
    {"not associated", true, 15, 0, false, false},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxVoiceRoam, ::testing::ValuesIn(kVoiceRoamCases),
                         [](const auto& i) { return std::to_string(i.index); });

// A periodic evaluation that never ends: the voice roam stops the periodic
// scan and cancels for 5 s, sleeping at PASSIVE between tries (the platform
// reports any sleep at DISPATCH).
TEST_F(CcxAssoc, TheVoiceRoamCancelsAStuckPeriodicScanForFiveSecondsAtPassive)
{
    associated();
    STA_SCAN_STATE* s = StaScanState(port_);
    ASSERT_NE(nullptr, s);
    voice_on();
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_MARK, 7);
    plat::run_for_ms(20);
    // The scan state's flags are changed under the connection lock, here and at the end of the
    // test.
    kdl_os_spin_lock(&conn().ConnLock);
    MpTimerCancel(&s->PeriodicTimer);   // an evaluation under way, its timer not armed
    s->Flags &= ~STA_SCAN_PERIODIC_TIMER;
    // No evaluation is really running, so nothing will clear this flag. That is what makes the
    // cancellation run to its limit of 5 s.
    s->Flags |= STA_SCAN_PERIODIC_RUNNING;
    os_spin_unlock(&conn().ConnLock);
    const int64_t start = plat::now_ms();
    // The mark is 20 ms old here and will be 40 ms old when the timer fires 10 ms after the second
    // failure, which is enough for a roam.
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_FAILURE, 7);
    plat::run_for_ms(10);
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_FAILURE, 7);
    plat::run_for_ms(12);
    EXPECT_EQ(1, ccx()->Voice.RoamByVoice);
    EXPECT_EQ(1, ccx()->Voice.WorkQueued) << "still cancelling";
    EXPECT_TRUE(s->Flags & STA_SCAN_STOPPED);
    plat::run_for_ms(5000);
    // Lets the work item finish after its last sleep before its state is read.
    plat::quiesce();
    EXPECT_EQ(0, ccx()->Voice.WorkQueued) << "gave up after 5 s";
    EXPECT_GE(plat::now_ms() - start, 5000);
    EXPECT_EQ(0x80008003u, StaCcxGetRoamReason(port_));
    kdl_os_spin_lock(&conn().ConnLock);
    // Both flags are removed by hand: the first was planted above, and the second was left by the
    // roam's attempt to stop the scan.
    s->Flags &= ~(STA_SCAN_PERIODIC_RUNNING | STA_SCAN_STOPPED);
    os_spin_unlock(&conn().ConnLock);
    StaCcxVoiceReset(port_, FALSE);
    radio()->ic_config.rp_wmm_ac = 0;
}

struct AllowedCase {
    const char* desc;
    UCHAR tid;
    uint32_t first_to_failure_ms;   // between the two failures
    uint32_t after_ms;              // after the second failure
    bool allowed;
};

class CcxVoiceAllowed : public CcxAssoc, public ::testing::WithParamInterface<AllowedCase> {};

TEST_P(CcxVoiceAllowed, VoiceWaitsBetweenThirtyAndThreeHundredNinetyMillisecondsAfterItsFirstEvent)
{
    const AllowedCase& c = GetParam();
    voice_on();
    // The waiting time counts from this event, not from the second failure, so the two intervals
    // of a row must be added.
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_FAILURE, 6);   // the first event
    plat::run_for_ms(c.first_to_failure_ms);
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_FAILURE, 6);
    plat::run_for_ms(c.after_ms);
    EXPECT_EQ(c.allowed, StaCcxVoiceTransmitAllowed(port_, c.tid) == TRUE);
    MpTimerCancel(&ccx()->Voice.Timer);
    StaCcxVoiceReset(port_, FALSE);
    radio()->ic_config.rp_wmm_ac = 0;
}

// With the 1 ms between the failures the rows stand at 31, 30, 389 and 390 ms after the first
// event. Voice is held back from 31 to 389 and passes at both ends, 30 and 390. A traffic
// identifier that is not voice passes even at 31 ms.
const AllowedCase kAllowedCases[] = {
    {"31 ms after", 6, 1, 30, false},
    {"30 ms after", 6, 1, 29, true},
    {"389 ms after", 6, 1, 388, false},
    {"390 ms after", 6, 1, 389, true},
    {"not voice", 5, 1, 30, true},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxVoiceAllowed, ::testing::ValuesIn(kAllowedCases),
                         [](const auto& i) { return std::to_string(i.index); });

TEST_F(CcxAssoc, AHoldRestartsTheTimesAndAResetKeepsTheRoamOnlyWhenAsked)
{
    voice_on();
    StaCcxVoiceHold(port_, 4);
    EXPECT_EQ(0, ccx()->Voice.Hold) << "nothing to hold without a mark and an event";
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_MARK, 6);
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_FAILURE, 6);
    EXPECT_TRUE(StaCcxVoiceRoamPending(port_)) << "a mark and an event";
    // Moves the clock on, so the times set by the hold differ from those of the mark and the
    // failure above.
    plat::run_for_ms(50);
    StaCcxVoiceHold(port_, 4);
    EXPECT_EQ(4, ccx()->Voice.Hold);
    EXPECT_EQ(ccx()->Voice.LastMark, ccx()->Voice.FirstEvent);
    radio()->ic_config.rp_wmm_ac = 0;
    EXPECT_FALSE(StaCcxVoiceRoamPending(port_)) << "without admission control";
    // An ordered roam is pending by itself, even with admission control still off. The mark and
    // the failure count for this just while admission control is on.
    ccx()->Voice.RoamByVoice = 1;
    EXPECT_TRUE(StaCcxVoiceRoamPending(port_));
    // TRUE spares the ordered roam but still clears the times, which the mark of 0 shows. FALSE
    // clears the roam as well.
    StaCcxVoiceReset(port_, TRUE);
    EXPECT_TRUE(StaCcxVoiceRoamPending(port_)) << "kept";
    EXPECT_EQ(0, ccx()->Voice.LastMark);
    StaCcxVoiceReset(port_, FALSE);
    EXPECT_FALSE(StaCcxVoiceRoamPending(port_));
    ccx()->Voice.Hold = 0;
}

TEST_F(CcxAssoc, AVoiceFailureReportedByTheTransmitHookCounts)
{
    voice_on();
    CountedFrame f;
    f.buf.kind = WBUF_TX_MGMT;
    f.buf.tid = 6;
    ieee80211_tx_status ts{};
    // The result of the transmission is taken from the status flags. The same frame is completed
    // twice, first with the error flag and then without it, so the two counts differ through the
    // flag alone.
    ts.ts_flags = IEEE80211_TX_ERROR;
    StaCcxTxComplete(port_, &f.buf, &ts);
    EXPECT_EQ(1, ccx()->Voice.FailureCount);
    ts.ts_flags = 0;
    StaCcxTxComplete(port_, &f.buf, &ts);
    EXPECT_EQ(0, ccx()->Voice.FailureCount) << "a success clears it";
    StaCcxVoiceReset(port_, FALSE);
    radio()->ic_config.rp_wmm_ac = 0;
}

/* ---- link loss, fast roaming, measurement scans ------------------------------------------------------------------ */

TEST_F(CcxAssoc, ALinkLossMarksTheBssFailedAndAsksTheDecisionForARoam)
{
    associated();
    // The fail time is compared with 0 below, so the clock must have left 0 by the time the link
    // is lost.
    plat::run_for_ms(5);
    StaCcxLinkLost(port_, 4);
    EXPECT_EQ(12u, StaCcxGetRoamReason(port_));
    wlan_scan_entry_lock(ap_);
    // The connection flags are read under the entry's own lock. Bit 0 marks the BSS as failed.
    EXPECT_EQ(1u, ieee80211_scan_entry_conn_flags(ap_) & 0x1);
    EXPECT_NE(0u, ieee80211_scan_entry_last_fail_time(ap_));
    wlan_scan_entry_unlock(ap_);
    EXPECT_TRUE(StaScanState(port_)->Flags & STA_SCAN_DECISION_DUE);
    // The decision looks at these settings too. With them in place, the roam asked for by the link
    // loss makes it answer yes.
    StaOf(port_)->Config.BackgroundScan = 1;
    StaOf(port_)->Config.DesiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
    kdl_os_spin_lock(&conn().ConnLock);
    EXPECT_TRUE(StaIsScanRoamRequired(port_)) << "required because of CCX";
    os_spin_unlock(&conn().ConnLock);
    // Taking the request also clears it, and the decision has just done so. A second take finds 0,
    // so one link loss causes one roam.
    EXPECT_EQ(0u, StaCcxTakeRoamRequest(port_)) << "taken by the decision";
    conn().ConnState = STA_CS_DISCONNECTING;
    // The reason is still recorded while disconnecting, with 34 mapped to 0x80008003, but no roam
    // is requested because the station is leaving on purpose.
    StaCcxLinkLost(port_, 34);
    EXPECT_EQ(0x80008003u, StaCcxGetRoamReason(port_));
    EXPECT_EQ(0u, StaCcxTakeRoamRequest(port_)) << "no roam asked while disconnecting";
}

// The port's link-lost event of an associated station is the CCX layer's
// link loss: the current BSS failed, the decision due and a roam asked of it.
TEST_F(CcxAssoc, TheLinkLostEventOfAnAssociatedStationAsksTheDecisionForARoam)
{
    associated();
    plat::run_for_ms(5);
    PortOnVapEvent(nullptr, nullptr, port_, MP_VAP_EVENT_LINK_LOST);
    EXPECT_EQ(12u, StaCcxGetRoamReason(port_)) << "association lost";
    wlan_scan_entry_lock(ap_);
    EXPECT_EQ(1u, ieee80211_scan_entry_conn_flags(ap_) & 0x1);
    wlan_scan_entry_unlock(ap_);
    EXPECT_TRUE(StaScanState(port_)->Flags & STA_SCAN_DECISION_DUE);
    // No decision has run in this test, so the request is still there to be taken.
    EXPECT_EQ(1u, StaCcxTakeRoamRequest(port_));
}

// Admission control of a stream: a voice stream's request starts the watch
// (its mark, a hold lifted and the times restarted), giving it up ends the
// watch but keeps a roam it ordered; other streams or no admission control
// leave it alone.
struct AdmissionCase {
    const char* desc;
    bool admission_control;
    UCHAR user_priority;
    bool add;
    bool marked;      // the mark set afterwards
    LONG hold;        // the hold value afterwards (4 before)
};

class CcxVoiceAdmission : public CcxAssoc, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(CcxVoiceAdmission, AVoiceStreamStartsOrEndsTheWatch)
{
    const AdmissionCase& c = GetParam();
    voice_on();
    // A watch running and held: marked, an event, hold 4, a roam ordered.
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_MARK, 6);
    StaCcxVoiceEvent(port_, STA_CCX_VOICE_FAILURE, 6);
    StaCcxVoiceHold(port_, 4);
    ccx()->Voice.RoamByVoice = 1;
    // Separates the old mark from the current time, so a mark renewed by the admission has a
    // different value.
    plat::run_for_ms(50);
    // Set after the watch was built up, because the events above count just while admission
    // control is on.
    radio()->ic_config.rp_wmm_ac = c.admission_control ? 1 : 0;
    const LONG mark = ccx()->Voice.LastMark;
    StaCcxVoiceAdmission(port_, c.user_priority, c.add ? TRUE : FALSE);
    EXPECT_EQ(c.marked, ccx()->Voice.LastMark != 0);
    // A hold expected to be 0 means the watch was started afresh, and then the mark must be new as
    // well. In the other rows the mark is either cleared or left from before.
    if (c.hold == 0)
        EXPECT_NE(mark, ccx()->Voice.LastMark) << "marked now";
    EXPECT_EQ(c.hold, ccx()->Voice.Hold);
    EXPECT_EQ(1, ccx()->Voice.RoamByVoice) << "a roam ordered stays";
    ccx()->Voice.Hold = 0;
    StaCcxVoiceReset(port_, FALSE);
    radio()->ic_config.rp_wmm_ac = 0;
}

// Asking for a voice stream lifts the hold of 4 and renews the mark. Giving it up clears the mark
// but leaves the hold at 4. Video streams, and voice without admission control, leave both as they
// were.
INSTANTIATE_TEST_SUITE_P(
    Cases, CcxVoiceAdmission,
    ::testing::Values(AdmissionCase{"voice stream asked for", true, 6, true, true, 0},
                      AdmissionCase{"user priority 7", true, 7, true, true, 0},
                      AdmissionCase{"voice stream given up", true, 6, false, false, 4},
                      AdmissionCase{"video stream (5) asked for", true, 5, true, true, 4},
                      AdmissionCase{"video stream (5) given up", true, 5, false, true, 4},
                      AdmissionCase{"no admission control", false, 6, true, true, 4}),
    [](const ::testing::TestParamInfo<AdmissionCase>& i) {
        // Test names may not contain spaces or brackets, so just letters and digits are kept:
        // "user priority 7" becomes userpriority7. The shortened names must still differ from each
        // other.
        std::string n;
        for (const char* p = i.param.desc; *p; p++)
            if (std::isalnum((unsigned char)*p))
                n += *p;
        return n;
    });

struct FastRoamCase {
    const char* desc;
    UCHAR setting;
    bool elements;
    uint32_t neighbours;
    bool allowed;
};

class CcxFastRoam : public CcxAssoc, public ::testing::WithParamInterface<FastRoamCase> {};

TEST_P(CcxFastRoam, NeedsTheSettingCcxElementsAndANeighbour)
{
    const FastRoamCase& c = GetParam();
    auto* g3 = (UCHAR*)MpGetRegistryGroup(a_, 3);
    // The setting is a single byte in the third registry group and is written in place. It is put
    // back to 0 at the end of the test.
    g3[87] = c.setting;
    if (c.elements) {
        authenticated();
        // The wait is ended before the answer, the companion's own order. The answer then makes
        // the layer active with its elements, which is the second condition.
        StaCcxDrainAssociationTimer(port_);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, set_info(association_info(0, kCcxElements)));
    }
    // With 0 neighbours the list is still well formed and is stored, but it has no entries to
    // count.
    std::vector<uint8_t> list = roam_list(-70, 0, 2, c.neighbours);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxStoreRoamList(port_, list.data()));
    // The question is asked with the connection lock held. The result is copied out, so the
    // expectation runs after the lock is released.
    kdl_os_spin_lock(&conn().ConnLock);
    const bool allowed = StaCcxFastRoamAllowed(port_) == TRUE;
    os_spin_unlock(&conn().ConnLock);
    EXPECT_EQ(c.allowed, allowed);
    g3[87] = 0;
}

// The first row meets the three conditions, and each later row takes away one of them, so a
// refusal points to that condition.
const FastRoamCase kFastRoamCases[] = {
    {"all three", 1, true, 1, true},
    {"setting off", 0, true, 1, false},
    {"no CCX elements", 1, false, 1, false},
    {"no neighbour", 1, true, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxFastRoam, ::testing::ValuesIn(kFastRoamCases),
                         [](const auto& i) { return std::to_string(i.index); });

TEST_F(CcxAssoc, AMeasurementScanIsOfKindFiveWithTheRequestsSsidsInsideIt)
{
    // The SSID records follow a 56-byte head. A record is 36 bytes, a length word and 32 bytes of
    // name, so the two stand at 56 and 92 and the request is 128 bytes long.
    std::vector<uint8_t> r(56 + 2 * 36, 0);
    ccx_put32(r, 0, 2);            // auto
    // The offset counts from the end of the head, so 0 means byte 56.
    ccx_put32(r, 20, 0);           // SSIDs at the buffer
    ccx_put32(r, 24, 2);
    ccx_put32(r, 56, 3);
    std::memcpy(&r[60], "abc", 3);
    ccx_put32(r, 92, 2);
    std::memcpy(&r[96], "xy", 2);
    MP_SCAN_PARAMS p{};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaBuildScanParameters(port_, &p, r.data(), (ULONG)r.size(), 0, FALSE, nullptr));
    EXPECT_EQ(5, p.Params.type);
    ASSERT_EQ(2, p.Params.num_ssid);
    EXPECT_EQ(std::string("abc"), std::string((const char*)p.Params.ssid_list[0].ssid, p.Params.ssid_list[0].len));
    EXPECT_EQ(std::string("xy"), std::string((const char*)p.Params.ssid_list[1].ssid, p.Params.ssid_list[1].len));
    MP_SCAN_PARAMS cut{};
    // At 127 bytes the second record, from 92 to 127, is no longer complete. It is dropped
    // although its two name bytes are present, since the whole record must lie inside the request.
    // The request still succeeds with the first SSID.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaBuildScanParameters(port_, &cut, r.data(), (ULONG)r.size() - 1, 0, FALSE,
                                                          nullptr));
    EXPECT_EQ(1, cut.Params.num_ssid) << "the second SSID runs past the request";
    EXPECT_EQ(5, cut.Params.type);
}

}  // namespace
}  // namespace ndis_test
