// The adapter's transmit paths: the preparation of every frame for the
// device layer (kel_tx_control), management frames and data frames.
#pragma once

#include "lmac/kel_tx.h"
#include "umac/adapter/kel_adapter.h"

/* Protection flags of kel_tx_control.desc_flags set here besides the device
   layer's own. */
constexpr uint32_t KEL_TXDESC_CTS_OPTION = 0x400;
constexpr uint32_t KEL_TXDESC_LDPC = 0x10000;
/* Frame flags (flags2) of the frame-class table. */
constexpr uint32_t KEL_TXCTL_F2_CLASS_A = 0x2;
constexpr uint32_t KEL_TXCTL_F2_CLASS_B = 0x4;

/* Frame classes: the rows of the frame-class table. */
enum kel_frame_class : uint32_t {
    KEL_FC_MGT_OTHER = 0,
    KEL_FC_BEACON = 1,
    KEL_FC_PROBE_RESP = 2,
    KEL_FC_PROBE_REQ = 3,
    KEL_FC_ATIM = 4,
    KEL_FC_CTL_OTHER = 5,
    KEL_FC_PS_POLL = 6,
    KEL_FC_BAR = 7,
    KEL_FC_DATA_OTHER = 8,
    KEL_FC_NULL_DATA = 9,
    KEL_FC_QOS_DATA = 10,
    KEL_FC_COUNT = 11,
};
/* Columns of a row. */
enum kel_frame_class_col : uint32_t {
    KEL_FCC_F2_A = 0,        // frame flags 0x2
    KEL_FCC_RATE_10 = 1,     // rate flags 0x10
    KEL_FCC_RATE_8 = 2,      // rate flags 0x8
    KEL_FCC_RATE_1 = 3,      // rate flags 0x1
    KEL_FCC_F2_B = 4,        // frame flags 0x4
    KEL_FCC_RATE_4 = 5,      // rate flags 0x4
    KEL_FCC_ATYPE = 6,       // the class byte
    KEL_FCC_AC = 7,          // default access category
    KEL_FCC_NODE_RATE = 8,   // the station node's rate override allowed
    KEL_FCC_VAP_RATE = 9,    // the vap's management rate override allowed
    KEL_FCC_COUNT = 10,
};
/* The frame-class table (kel_frame_class_table.cpp). */
extern uint8_t kel_frame_class_table[KEL_FC_COUNT][KEL_FCC_COUNT];

/* The frame class of a frame-control byte 0; KEL_FC_COUNT for the reserved
   type. */
uint32_t kel_frame_class(uint8_t fc0);
/* Encrypts the frame when a key applies and fills the transmit control: 0,
   or 0xC0000001 (encryption failed, unknown frame type). */
NTSTATUS kel_tx_prepare(ieee80211_radio* ic, wbuf* buf, uint16_t nextfraglen, kel_tx_control* txctl);
/* Sends a management frame; the buffer is always consumed. 0 or a status. */
int kel_tx_mgt_send(ieee80211_radio* ic, void* wbuf);
/* Sends a data frame of the OS send path: 0 or 0xC0000001. Every buffer
   reaches exactly one completion; a failed encapsulation completed them. */
NTSTATUS kel_tx_send(wbuf* buf, uint32_t tim_a, uint32_t tim_b);
/* The transmit control in the buffer's context area. */
kel_tx_control* kel_txctl_of(wbuf* buf);
