// The station's answers to the companions' status queries: whether it is
// associated, its BSS node, the associated BSS's address record and the
// connection exchanges' counters in the link statistics record.
#pragma once

#include "ndis/extsta/sta_main.h"

struct ieee80211_node;

// What the vendor status query learns of the associated BSS.
typedef struct _STA_BSS_ADDRESS_STATUS {
    UCHAR Bssid[6];
    UCHAR QosNode;              // the BSS node is a QoS peer
    UCHAR ShortPreamble;        // the radio uses the short preamble
    ULONGLONG ConnectedMs;      // since the connection to the BSS
    UCHAR FrameProtection;      // CCX management-frame protection on
} STA_BSS_ADDRESS_STATUS;

// The connection exchanges' counters in the link statistics record: 64-bit
// little-endian fields.
constexpr ULONG STA_LINK_STATS_AUTH_RETRIES = 112;
constexpr ULONG STA_LINK_STATS_IGNORED_DEAUTHS = 120;
constexpr ULONG STA_LINK_STATS_ASSOC_RETRIES = 128;
constexpr ULONG STA_LINK_STATS_DISASSOCS = 136;
constexpr ULONG STA_LINK_STATS_RECORD_SIZE = 200;

// Association state 11 (associated).
BOOLEAN Sta11IsAssociated(MP_PORT* port);
// The vap's BSS node, not referenced (the vap holds it); null without a vap.
struct ieee80211_node* Sta11GetBssNode(MP_PORT* port);
// Fills the record (zeroed first): the BSS fields only while associated;
// the frame-protection flag always, which is also the answer.
UCHAR Sta11QueryBssAddress(MP_PORT* port, STA_BSS_ADDRESS_STATUS* status);
// Stores the authentication retry, ignored deauthentication, association
// retry and premature disassociation counters into the record.
void Sta11CopyRoamCounters(MP_PORT* port, UCHAR record[STA_LINK_STATS_RECORD_SIZE]);
