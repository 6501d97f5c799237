// The adapter's transmit preparation (the transmit control the device layer
// reads), the management send and the data send with its failure
// completions.
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/umac/adapter/txrx_fixture.h"
#include "umac/adapter/kel_tx.h"

namespace adapter_test {
namespace {

// The peer is built on an access point vap, so each test starts from one station that can be
// addressed by kStaMac and adjusted through sta_ before a frame is prepared.
class TxPrepare : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        make_vap(IEEE80211_M_HOSTAP);
        sta_ = make_peer(vap_, kStaMac);
        // The five queue numbers differ from one another, so the qnum in a control tells which
        // entry it came from. The first two are crossed (0 gives 1, 1 gives 0), so a priority
        // passed straight through as a queue number would show for them.
        kr()->ac_qnum[0] = 1;
        kr()->ac_qnum[1] = 0;
        kr()->ac_qnum[2] = 2;
        kr()->ac_qnum[3] = 3;
        kr()->uapsd_qnum = 9;
    }
    // Prepares an 802.11 frame of the header and body for the node.
    kel_tx_control prepare(const Hdr& h, size_t body, uint32_t buf_flags = 0, uint32_t priority = 0,
                           NTSTATUS expect = STATUS_SUCCESS)
    {
        Bytes b = header_bytes(h);
        b.insert(b.end(), body, 0x11);
        wbuf* buf = tx_bytes(b);
        // The node is lent without taking a reference, which is why the pointer is cleared again
        // before the buffer is released.
        buf->node = sta_;
        buf->flags |= buf_flags;
        buf->priority = priority;
        kel_tx_control c{};
        // The 7 is the length of the next fragment, an arbitrary value that the group frame test
        // reads back from nextfraglen.
        EXPECT_EQ(expect, kel_tx_prepare(ic(), buf, 7, &c));
        buf->node = nullptr;
        MpWbufRelease(buf);
        return c;
    }
    static Hdr data_to(const Mac& a1, bool qos = true)
    {
        Hdr h;
        // 0x88 is QoS data and 0x08 plain data. The QoS header of 26 bytes needs 2 bytes of
        // padding to reach a multiple of four, while the plain one of 24 needs none.
        h.fc0 = qos ? 0x88 : 0x08;
        h.fc1 = 0x02;
        h.a1 = a1;
        h.qos = qos;
        h.pad = qos ? 2 : 0;
        return h;
    }
    ieee80211_node* sta_ = nullptr;
};

TEST_F(TxPrepare, GroupFramesGetTheGroupFlagNoAckAndTheMulticastRate)
{
    vap_->iv_dp.mcast_rate = 11000;
    kel_tx_control c = prepare(data_to(kBroadcast), 100);
    EXPECT_EQ(KEL_TXCTL_F_GROUP, c.flags & KEL_TXCTL_F_GROUP);
    // The whole word is compared, so this also shows that a group frame gets no RTS, CTS or LDPC
    // bit.
    EXPECT_EQ(KEL_TXDESC_NOACK, c.desc_flags);
    EXPECT_EQ(11000u, c.mcast_rate);
    EXPECT_EQ(0u, c.flags2 & KEL_TXCTL_F2_AMPDU);
    EXPECT_EQ(7u, c.nextfraglen);
    EXPECT_EQ((int32_t)KEL_VAP(vap_)->if_id, c.if_id);
}

// QoS data is data to the device layer (rate control, aggregation), not a
// fixed-rate management frame: the frame-class table marks it so.
TEST_F(TxPrepare, QosDataIsMarkedAsDataForRateControlAndAggregation)
{
    kel_tx_control c = prepare(data_to(kStaMac), 100);
    // The mask takes in both bits, so the check fails if the fixed-rate bit is set beside the data
    // bit.
    EXPECT_EQ(KEL_TXCTL_F_DATA, c.flags & (KEL_TXCTL_F_DATA | KEL_TXCTL_F_FIXED_RATE));
}

// A Block Ack Request is marked as one (the frame-class table), so that the
// device layer resumes the tid it paused for the request once it completes.
TEST_F(TxPrepare, ABlockAckRequestIsMarkedAsOne)
{
    Hdr h;
    // Control type with the Block Ack Request subtype. The frame goes to the station as a bare
    // header, without a body.
    h.fc0 = 0x84;
    h.a1 = kStaMac;
    kel_tx_control c = prepare(h, 0);
    EXPECT_EQ(KEL_TXCTL_F_BAR, c.flags & KEL_TXCTL_F_BAR);
    EXPECT_EQ(0u, prepare(data_to(kStaMac), 100).flags & KEL_TXCTL_F_BAR) << "data is not";
}

struct ProtCase {
    const char* desc;
    // Bytes after the header. With the 26-byte QoS header, 100 and 200 make frames of 126 and 226
    // bytes before the FCS, one on each side of the threshold of 200.
    size_t body;
    uint32_t protmode;
    uint32_t desc_flags;
};

TEST_F(TxPrepare, UnicastProtectionByLengthAndMode)
{
    vap_->iv_dp.rts_threshold = 200;
    // The third row shows the precedence: mode 1 alone asks for CTS, but a frame over the
    // threshold gets RTS instead, not both. Mode 2 gives RTS even to a short frame.
    const ProtCase cases[] = {
        {"short, no protection", 100, 0, 0},
        {"over the threshold", 200, 0, KEL_TXDESC_RTSENA},
        {"over the threshold, mode 1", 200, 1, KEL_TXDESC_RTSENA},
        {"mode 2", 100, 2, KEL_TXDESC_RTSENA},
        {"mode 1", 100, 1, KEL_TXDESC_CTSENA},
    };
    for (const ProtCase& p : cases) {
        ic()->ic_protmode = p.protmode;
        kel_tx_control c = prepare(data_to(kStaMac), p.body);
        EXPECT_EQ(p.desc_flags, c.desc_flags) << p.desc;
    }
}

TEST_F(TxPrepare, LengthIsTheFrameWithoutPaddingPlusTheFcs)
{
    ic()->ic_protmode = 0;
    // The buffer holds 28 + 100 bytes here because of the 2 padding bytes. The expected 130 leaves
    // them out; counting them would give 132.
    EXPECT_EQ(26u + 100 + 4, prepare(data_to(kStaMac), 100).frmlen);
    EXPECT_EQ(24u + 100 + 4, prepare(data_to(kStaMac, false), 100).frmlen);
}

TEST_F(TxPrepare, AFrameForTheUapsdQueue)
{
    // Both halves use priority 2, so it is the buffer flag that moves the frame from queue 2 to
    // the U-APSD queue 9 and sets the matching control flag.
    kel_tx_control c = prepare(data_to(kStaMac), 50, IEEE80211_WBUF_NO_AMSDU, 2);
    EXPECT_EQ(9, c.qnum);
    EXPECT_EQ(KEL_TXCTL_F2_UAPSD, c.flags2 & KEL_TXCTL_F2_UAPSD);
    c = prepare(data_to(kStaMac), 50, 0, 2);
    EXPECT_EQ(2, c.qnum) << "video's queue";
    EXPECT_EQ(0u, c.flags2 & KEL_TXCTL_F2_UAPSD);
}

TEST_F(TxPrepare, LdpcWhenBothSidesHaveItAndHtUnicastAggregates)
{
    ic()->ic_htcap |= 0x1;
    // Just the radio has the capability bit so far, so the frame must go without LDPC until the
    // station's bit is set as well.
    EXPECT_EQ(0u, prepare(data_to(kStaMac), 50).desc_flags & KEL_TXDESC_LDPC);
    sta_->ni_htcap |= 0x1;
    sta_->ni_flags |= IEEE80211_NODE_HT;
    kel_tx_control c = prepare(data_to(kStaMac), 50);
    EXPECT_EQ(KEL_TXDESC_LDPC, c.desc_flags & KEL_TXDESC_LDPC);
    EXPECT_EQ(KEL_TXCTL_F2_AMPDU, c.flags2 & KEL_TXCTL_F2_AMPDU);
    // The peer's state is unchanged from the aggregating case above, so the difference comes from
    // the buffer flag alone.
    c = prepare(data_to(kStaMac), 50, IEEE80211_WBUF_RATE_OVERRIDE);
    EXPECT_EQ(0u, c.flags2 & KEL_TXCTL_F2_AMPDU) << "a rate-overridden frame does not aggregate";
    EXPECT_EQ(KEL_TXCTL_F_FIXED_RATE, c.flags & KEL_TXCTL_F_FIXED_RATE);
}

TEST_F(TxPrepare, NoAckPolicyPowerSaveStationsAndTheCtsOption)
{
    // Index 3 is the priority the frame is prepared with below, so the no-acknowledgement policy
    // applies to it. The power-save count and the buffer flag each lead to one of the other two
    // bits, and each bit is masked out separately.
    ic()->ic_dp.wme_noack[3] = 1;
    vap_->iv_dp.ps_sta_count = 1;
    kel_tx_control c = prepare(data_to(kStaMac), 50, IEEE80211_WBUF_SMPS, 3);
    EXPECT_EQ(KEL_TXDESC_NOACK, c.desc_flags & KEL_TXDESC_NOACK);
    EXPECT_EQ(KEL_TXCTL_F2_MCASTQ, c.flags2 & KEL_TXCTL_F2_MCASTQ);
    EXPECT_EQ(KEL_TXDESC_CTS_OPTION, c.desc_flags & KEL_TXDESC_CTS_OPTION);
}

TEST_F(TxPrepare, TheFrameClassSelectsItsRow)
{
    struct ClassCase {
        uint8_t fc0;
        uint32_t cls;
    };
    // Bits 2 and 3 of the first byte hold the type and the upper four the subtype. 0xB4 is control
    // subtype 11 (RTS), which has no row of its own and falls to the other control frames. 0x0C
    // has the reserved type 3 and yields KEL_FC_COUNT, one past the last row.
    const ClassCase cases[] = {{0x00, KEL_FC_MGT_OTHER}, {0x80, KEL_FC_BEACON},    {0x50, KEL_FC_PROBE_RESP},
                               {0x40, KEL_FC_PROBE_REQ}, {0x90, KEL_FC_ATIM},      {0xB4, KEL_FC_CTL_OTHER},
                               {0xA4, KEL_FC_PS_POLL},   {0x84, KEL_FC_BAR},       {0x08, KEL_FC_DATA_OTHER},
                               {0x48, KEL_FC_NULL_DATA}, {0x88, KEL_FC_QOS_DATA},  {0x0C, KEL_FC_COUNT}};
    for (const ClassCase& c : cases)
        EXPECT_EQ(c.cls, kel_frame_class(c.fc0)) << std::hex << (int)c.fc0;

    // Each column of the selected row lands in its field; other rows do not.
    uint8_t saved[KEL_FC_COUNT][KEL_FCC_COUNT];
    // The table is global, so a row left changed would reach the tests that run later. The checks
    // up to the restore are EXPECTs, which do not return early, so the restore at the end is
    // reached even when one fails.
    std::memcpy(saved, kel_frame_class_table, sizeof(saved));
    uint8_t* row = kel_frame_class_table[KEL_FC_QOS_DATA];
    // The columns before KEL_FCC_ATYPE act as switches and get 1. That column is copied as a
    // value, so it gets a distinctive one.
    for (uint32_t col = 0; col < KEL_FCC_ATYPE; col++)
        row[col] = 1;
    row[KEL_FCC_ATYPE] = 0x5C;
    row[KEL_FCC_VAP_RATE] = 1;
    // With the vap-rate column set, this rate must come out as the control's fixed_rate.
    vap_->iv_dp.mgt_rate = 12;
    kel_tx_control c = prepare(data_to(kStaMac), 50, 0, 2);
    EXPECT_EQ(0x1 | 0x8 | 0x10 | KEL_TXCTL_F_FIXED_RATE, c.flags & (0x1 | 0x8 | 0x10 | KEL_TXCTL_F_FIXED_RATE));
    EXPECT_EQ(KEL_TXCTL_F2_CLASS_A | KEL_TXCTL_F2_CLASS_B, c.flags2 & (KEL_TXCTL_F2_CLASS_A | KEL_TXCTL_F2_CLASS_B));
    EXPECT_EQ(0x5Cu, c.atype);
    EXPECT_EQ(12u, c.fixed_rate);
    // Plain data uses another row of the table, which was left alone, so none of the values
    // planted above may appear. 0x19 is the 0x1, 0x8 and 0x10 of the check above.
    kel_tx_control other = prepare(data_to(kStaMac, false), 50);
    EXPECT_EQ(0u, other.atype);
    EXPECT_EQ(0u, other.flags & 0x19);
    std::memcpy(kel_frame_class_table, saved, sizeof(saved));
}

TEST_F(TxPrepare, AReservedFrameTypeIsRefused)
{
    Hdr h = data_to(kStaMac, false);
    // Type bits of 3 select no row in the class table, so the preparation has to fail instead of
    // indexing past its end.
    h.fc0 = 0x0C;
    prepare(h, 10, 0, 0, STATUS_UNSUCCESSFUL);
}

TEST_F(TxPrepare, AFailedEncryptionIsRefusedAndTheKeyIndexOfAnUnprotectedFrame)
{
    Hdr h = data_to(kStaMac);
    // Sets the Protected Frame bit while the station has no key yet, so the encryption cannot
    // succeed.
    h.fc1 |= 0x40;
    prepare(h, 10, 0, 0, STATUS_UNSUCCESSFUL);
    kel_fake::install_fake_key(&sta_->ni_ucastkey, 33);
    EXPECT_EQ(33u, prepare(data_to(kStaMac), 10).keyix) << "the node's unicast key index";
    vap_->iv_flags_ext |= 0x1000;   // pass-through
    // The same protected header that was refused above is now accepted. The index is all ones
    // although the node's key is still installed.
    EXPECT_EQ(0xFFFFFFFFu, prepare(h, 10).keyix);
}

/* ---- management and data sends ------------------------------------------------------------- */

TEST_F(TxPrepare, AManagementFrameTheDeviceRefusesIsCompletedFailed)
{
    table().tx_refuse_all = true;
    Hdr h;
    h.fc0 = 0xD0;
    h.fc1 = 0;
    h.a1 = kStaMac;
    wbuf* b = stack_frame(header_bytes(h));
    // The frame carries a node reference of its own, separate from the one the fixture holds for
    // the peer.
    b->node = ieee80211_node_addref(sta_);
    EXPECT_NE(0, kel_tx_mgt_send(ic(), b));
    ASSERT_EQ(1u, kel_fake::wbuf_pool().completions.size());
    // Bit 0 of the recorded status marks a failure.
    EXPECT_EQ(1u, kel_fake::wbuf_pool().completions[0].status & 1);
}

TEST_F(TxPrepare, ARefusedSecondFragmentCompletesTheSecondAndThirdOnce)
{
    vap_->iv_flags_ext |= 0x1000 | 0x20000000;   // pass-through, 802.11 form: the chain goes out as it is
    // Counts from one: the first fragment is accepted and the second refused.
    table().tx_refuse_at = 2;
    wbuf* frags[3];
    for (int i = 0; i < 3; i++) {
        Hdr h = data_to(kStaMac, false);
        // The first two fragments carry the More Fragments bit. All three share sequence number
        // 0x10, with the fragment number in the low four bits of seqctl: 0x100, 0x101, 0x102.
        h.fc1 |= i < 2 ? 0x04 : 0;
        h.seqctl = (uint16_t)(0x100 | i);
        frags[i] = stack_frame([&] {
            Bytes b = header_bytes(h);
            // Bodies of 100, 90 and 80 bytes make each length unique, so nextfraglen shows which
            // fragment it was taken from: 24 + 90 = 114 is the second.
            b.insert(b.end(), 100 - i * 10, 0x22);
            return b;
        }());
        frags[i]->node = ieee80211_node_addref(sta_);
        if (i)
            frags[i - 1]->next = frags[i];
    }
    EXPECT_EQ(STATUS_UNSUCCESSFUL, kel_tx_send(frags[0], 0, 0));
    ASSERT_EQ(1u, dev().tx.size());
    EXPECT_EQ(24u + 90, dev().tx[0].ctl.nextfraglen) << "the first carries the next one's length";
    EXPECT_EQ(KEL_TXCTL_F2_FRAG, dev().tx[0].ctl.flags2 & KEL_TXCTL_F2_FRAG);
    // The first fragment stays with the device layer and must not appear here. The third was not
    // accepted either, yet its owner still needs a completion.
    ASSERT_EQ(2u, kel_fake::wbuf_pool().completions.size());
    EXPECT_EQ((void*)frags[1], (void*)&kel_fake::wbuf_pool().completions[0].desc->Wbuf) << "the refused one first";
    for (const auto& c : kel_fake::wbuf_pool().completions)
        EXPECT_EQ(1u, c.status & 1);
}

TEST_F(TxPrepare, AFailedEncapsulationIsNotCompletedAgain)
{
    vap_->iv_flags |= 0x10;   // privacy without a key: the encapsulation fails the frame
    wbuf* b = stack_frame([] {
        Bytes e(kStaMac.begin(), kStaMac.end());
        e.insert(e.end(), kApMac.begin(), kApMac.end());
        e.push_back(0x08);
        e.push_back(0x00);
        e.insert(e.end(), 30, 0);
        return e;
    }());
    b->node = ieee80211_node_addref(sta_);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, kel_tx_send(b, 0, 0));
    // Exactly one completion: the encapsulation has already finished the frame, and a second
    // completion by the send would touch a buffer that is no longer its own.
    EXPECT_EQ(1u, kel_fake::wbuf_pool().completions.size());
    EXPECT_TRUE(dev().tx.empty());
}

TEST_F(TxPrepare, AnHtPeerGetsAnAutomaticAddbaRequest)
{
    sta_->ni_flags |= IEEE80211_NODE_HT;
    wbuf* b = eth_frame(kStaMac, kApMac, 0x0800, 30);
    b->node = ieee80211_node_addref(sta_);
    b->tid = 3;
    EXPECT_EQ(STATUS_SUCCESS, kel_tx_send(b, 0, 0));
    ASSERT_EQ(1u, sent_actions().size());
    // The action body starts after the 24-byte management header: category, action, then the
    // dialog token at offset 26, which is 4 for TID 3.
    EXPECT_EQ(IEEE80211_ACTION_CAT_BA, sent_actions()[0][24]);
    EXPECT_EQ(IEEE80211_ACTION_BA_ADDBA_REQUEST, sent_actions()[0][25]);
    EXPECT_EQ(4, sent_actions()[0][26]) << "TID 3";
    // The record of sent actions is not cleared, so the count of one below is still the request
    // from the first send.
    ic()->ic_addba_mode = 1;
    b = eth_frame(kStaMac, kApMac, 0x0800, 30);
    b->node = ieee80211_node_addref(sta_);
    EXPECT_EQ(STATUS_SUCCESS, kel_tx_send(b, 0, 0));
    EXPECT_EQ(1u, sent_actions().size()) << "inhibited";
}

TEST_F(TxPrepare, AUapsdNodeOnADeliveryEnabledCategoryUsesTheUapsdQueue)
{
    sta_->ni_flags |= 0x80;
    // The bit number is the frame's priority, 2, and not its TID, 5, so a lookup by TID would miss
    // the bit and pick another queue.
    sta_->ni_dp.uapsd_flags = 1u << 2;
    wbuf* b = eth_frame(kStaMac, kApMac, 0x0800, 30);
    b->node = ieee80211_node_addref(sta_);
    b->priority = 2;
    b->tid = 5;
    EXPECT_EQ(STATUS_SUCCESS, kel_tx_send(b, 0, 0));
    ASSERT_EQ(1u, dev().tx.size());
    EXPECT_EQ(9, dev().tx[0].ctl.qnum);
    EXPECT_EQ(KEL_TXCTL_F2_UAPSD, dev().tx[0].ctl.flags2 & KEL_TXCTL_F2_UAPSD);
    EXPECT_EQ(1u, sta_->ni_dp.uapsd_frames);
}

}  // namespace
}  // namespace adapter_test
