// The per-frame transmit control the adapter fills and the device layer's
// transmit start reads.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "kdl/os/win_nwf/kdl.h"
#include "lmac/kel_buf.h"
#include "platform/nt_types.h"

struct kel_dev;
struct kel_node;

/* ---- transmit control ------------------------------------------------------------ */

/* What the adapter tells the device layer about one frame to send. */
struct kel_tx_control {
    uint32_t keytype;                   // hardware key type, 0 none
    uint16_t frmlen;                    // bytes, with the FCS
    uint16_t tidno;                     // written here: 16 for non-QoS
    uint16_t flags;                     // KEL_TXCTL_F_*
    kel_node* an;
    int32_t if_id;                      // sending vap
    int32_t qnum;                       // destination hardware queue
    uint32_t flags2;                    // KEL_TXCTL_F2_*
    uint32_t atype;                     // hardware packet type; 4 probe response
    uint32_t desc_flags;                // KEL_TXDESC_*
    uint32_t keyix;
    uint16_t txpower;
    uint16_t seqno;                     // written here
    uint8_t fixed_rate;                 // 500 kbit/s units; 0 the minimum rate
    uint32_t mcast_rate;                // kbit/s, group-addressed data
    uint16_t nextfraglen;
    kel_dev* sc;                        // written here
    kel_rate_series rates[KEL_NUM_RATE_SERIES];
    uint32_t eapol;                     // written here
};

/* flags */
constexpr uint16_t KEL_TXCTL_F_DATA = 0x1;
constexpr uint16_t KEL_TXCTL_F_GROUP = 0x2;
constexpr uint16_t KEL_TXCTL_F_FIXED_RATE = 0x4;
constexpr uint16_t KEL_TXCTL_F_BAR = 0x8;
constexpr uint16_t KEL_TXCTL_F_NO_DURATION = 0x10;
constexpr uint16_t KEL_TXCTL_F_AIRTIME = 0x20;
constexpr uint16_t KEL_TXCTL_F_SHORT_PREAMBLE = 0x40;
/* flags2 */
constexpr uint32_t KEL_TXCTL_F2_FRAG = 0x1;
constexpr uint32_t KEL_TXCTL_F2_PASS_CLEANUP = 0x2;
constexpr uint32_t KEL_TXCTL_F2_MCASTQ = 0x8;
constexpr uint32_t KEL_TXCTL_F2_AMPDU = 0x10;
constexpr uint32_t KEL_TXCTL_F2_UAPSD = 0x40;
constexpr uint32_t KEL_TXCTL_F2_SEQ_TAKEN = 0x80;
/* desc_flags */
constexpr uint32_t KEL_TXDESC_CLRDMASK = 0x1;
constexpr uint32_t KEL_TXDESC_NOACK = 0x2;
constexpr uint32_t KEL_TXDESC_RTSENA = 0x4;
constexpr uint32_t KEL_TXDESC_CTSENA = 0x8;
constexpr uint32_t KEL_TXDESC_INTREQ = 0x10;
constexpr uint32_t KEL_TXDESC_NO_SEQ = 0x200;

constexpr uint32_t KEL_ATYPE_PROBE_RESP = 4;
