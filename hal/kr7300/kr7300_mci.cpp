// kr7300 MCI messages and the GPM ring: sending with the completion wait,
// the status waits, reading and consuming ring entries, the GPM wait of the
// calibration handshake, the coexistence GPMs from Bluetooth, and the band
// status messages.
#include "hal/kr7300/kr7300_mci.h"

#include "hal/kel_coex_mci_hook.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_reg.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

using namespace kr7300_reg;

namespace {

// Exchanges messages with the Bluetooth side through the MCI registers and a ring of received GPM
// entries. Each sender builds a payload and goes through one send routine, which can wait for
// completion and reports every outcome to a bookkeeping step. That step keeps flags for what still
// has to be sent again. Reception follows the hardware's write pointer with a cached index, hands
// coexistence messages to a handler that may answer at once, and marks entries as consumed. The
// ring and index must be set up before messages are awaited.
constexpr int32_t KR7300_MCI_SEND_TIMEOUT_US = 500;
constexpr uint32_t KR7300_MCI_POLL_US = 10;
constexpr uint32_t KR7300_MCI_DRAIN_MAX = 101;
constexpr uint32_t KR7300_MCI_MAX_LEN = KR7300_MCI_PAYLOAD_WORDS * 4;
constexpr uint32_t KR7300_MCI_REPLY_DELAY_US = 5;

/* Band flag words the update-flags message carries. */
constexpr uint32_t KR7300_BT_FLAGS_2G5G_MASK = 0x40E;
// The whole words below go only to the log, while the masks are what is sent. They agree: 0x11DDE
// without 0x40E is 0x119D0, and without 0x10 it is 0x11DCE.
constexpr uint32_t KR7300_BT_FLAGS_2G_CLEAR = 0x10;
constexpr uint32_t KR7300_BT_FLAGS_5G_VALUE = 0x119D0;
constexpr uint32_t KR7300_BT_FLAGS_2G_VALUE = 0x11DCE;
constexpr uint32_t KR7300_BT_FLAGS_2G_SHARED_VALUE = 0x11DDE;


/* Byte i of a message held as little-endian words. */
uint8_t msg_byte(const uint32_t* msg, uint32_t i) { return (uint8_t)(msg[i / 4] >> (8 * (i % 4))); }
// Clears the old byte before inserting the new one, so a buffer can be stamped repeatedly. Byte 5
// is bits 8-15 of word 1.
void msg_set_byte(uint32_t* msg, uint32_t i, uint8_t v)
{
    const uint32_t shift = 8 * (i % 4);
    msg[i / 4] = (msg[i / 4] & ~(0xFFu << shift)) | ((uint32_t)v << shift);
}

/* A zeroed coexistence GPM with its opcode. */
void coex_gpm(uint32_t* msg, uint8_t opcode)
{
    for (uint32_t i = 0; i < KR7300_MCI_PAYLOAD_WORDS; i++)
        msg[i] = 0;
    msg_set_byte(msg, KR7300_GPM_TYPE, KR7300_GPM_COEX);
    msg_set_byte(msg, KR7300_GPM_OPCODE, opcode);
}

// Coexistence GPMs ask for the Bluetooth state check, so one sent while Bluetooth sleeps is
// refused and noted as failed.
bool send_gpm(kel_hal* kh, const uint32_t* msg, bool wait)
{
    return kr7300_mci_send_message(kh, KR7300_MCI_GPM, 0, msg, KR7300_GPM_LEN, wait, true);
}

bool bt_asleep(kel_hal* kh) { return kr7300_mci_of(kh)->bt_state == KR7300_BT_ASLEEP; }

/* The ring entry at a byte offset the ring operations returned. */
uint8_t* entry_at(kel_hal* kh, uint32_t offset) { return kr7300_mci_of(kh)->gpm_va + offset; }

/* Handled entries become reserved for later passes. */
void consume(kel_hal* kh, uint32_t offset)
{
    // Lets callers pass an empty holder without a check of their own.
    if (offset == KR7300_GPM_NONE)
        return;
    uint8_t* e = entry_at(kh, offset);
    for (uint32_t i = KR7300_GPM_TYPE; i < KR7300_GPM_TYPE + 4; i++)
        e[i] = (uint8_t)(KR7300_GPM_CONSUMED & 0xFF);
}

/* The hardware's write pointer. */
uint32_t write_pointer(kel_hal* kh) { return rd(kh, KR_MCI_GPM_LEN) >> 16; }

const char* more_text(bool more) { return more ? "MORE" : "NOMORE"; }

}  // namespace

/* ---- sending --------------------------------------------------------------------------- */

bool kr7300_mci_send_message(kel_hal* kh, uint8_t header, uint32_t flag, const uint32_t* payload, uint8_t len,
                             bool wait_done, bool check_bt)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    /* Only four payload registers precede the coexistence control at 0x18AC. */
    if (len > KR7300_MCI_MAX_LEN || (len && !payload)) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: Not send 0x%x. Bad length %u.\n", __func__, header, len);
        // The payload is withheld here because its length or pointer cannot be relied on. The
        // other refusals pass it along, so the bookkeeping can mark the message for a later
        // attempt.
        kr7300_mci_note_send_result(kh, header, nullptr, 0, true);
        return false;
    }
    const uint32_t saved_en = rd(kh, KR_MCI_INT_EN);
    const uint32_t ctrl = rd(kh, KR_MCI_COEX_CTRL);
    // A dead register read has bit 2 set as well if it is all ones, so it is tested separately
    // from the enable bit.
    if (ctrl == KH_REG_DEAD || !(ctrl & 4)) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: Not send 0x%x. MCI is not enabled. full_sleep = %d\n", __func__, header,
                          (int)kr->kh_chip_full_sleep);
        kr7300_mci_note_send_result(kh, header, payload, len, true);
        return false;
    }
    if (check_bt && bt_asleep(kh)) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: Don't send message(0x%x). BT is in sleep state\n", __func__, header);
        kr7300_mci_note_send_result(kh, header, payload, len, true);
        return false;
    }
    // Completion is polled below, so the MCI interrupts stay masked until the wait is over. The
    // saved enables go back on success and on timeout.
    if (wait_done)
        wr(kh, KR_MCI_INT_EN, 0);
    // Clears old status first; a sent bit left by an earlier message would end the wait at once.
    wr(kh, KR_MCI_INT_RAW, KR_MCI_INT_CLEAR_BEFORE_SEND);
    // Rounds up to whole words: a length of 1 writes one register and 16 writes four.
    for (uint32_t i = 0; 4 * i < len; i++)
        wr(kh, KR_MCI_PAYLOAD0 + 4 * i, payload[i]);
    kel_coex_mci_hook(kh, KEL_COEX_MCI_TRANSMITTED, header, len, payload);
    // Comes after the payload because this write starts the transfer. Length goes to bits 8-12 and
    // the flag to bit 13, so 16 bytes with flag 0 add 0x1000 to the header.
    wr(kh, KR_MCI_COMMAND0, header | (((uint32_t)len << 8) & 0x1F00) | ((flag & 1) << 13));

    // Without a wait, true means only that the command was written.
    bool sent = true;
    if (wait_done)
        sent = kr7300_mci_wait_for_interrupt(kh, KR_MCI_INT_RAW, KR_MCI_INT_SENT, KR7300_MCI_SEND_TIMEOUT_US) != 0;
    kr7300_mci_note_send_result(kh, header, payload, len, !sent);
    if (wait_done)
        wr(kh, KR_MCI_INT_EN, saved_en);
    return sent;
}

// Returns the microseconds left, or 0 on a timeout. Any one bit of the mask ends the wait. With a
// timeout of 500, a bit seen on the third read returns 480. A timeout that starts at zero or below
// fails without reading the status being waited for.
int32_t kr7300_mci_wait_for_interrupt(kel_hal* kh, uint32_t reg, uint32_t mask, int32_t timeout_us)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    while (timeout_us > 0) {
        if (rd(kh, reg) & mask) {
            // Writing the mask back acknowledges the event, so the next wait needs a new one.
            wr(kh, reg, mask);
            // Only waits on the received-message register get these further writes; the wait for a
            // sent message polls another register and skips them.
            if (reg == KR_MCI_RX_RAW) {
                if (mask & KR_MCI_RX_REQ_WAKE)
                    kr7300_mci_reset_req_wakeup(kh);
                if (mask & (KR_MCI_RX_CONT_INFO | KR_MCI_RX_SYS_WAKING))
                    wr(kh, KR_MCI_INT_RAW, KR_MCI_RX_CONT_INFO);
                wr(kh, KR_MCI_INT_RAW, KR_MCI_RX_LNA_INFO);
            }
            break;
        }
        OS_DELAY(KR7300_MCI_POLL_US);
        if (kr7300_is_morvath_or_tesselin(kh) && kr->kh_wow_offload_flag == 1) {
            /* A chip going to full sleep never answers. */
            KR7300_COEX_PRINT(kh, "\n%s, chip enter full sleep, don't busy waiting for BT cal ", __func__);
            KR7300_COEX_PRINT(kh, "timeout(%d), address(%x), bit_position(%x)\n", timeout_us, reg, mask);
            timeout_us = 0;
            break;
        }
        timeout_us -= (int32_t)KR7300_MCI_POLL_US;
    }
    if (timeout_us <= 0) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: Wait for Reg0x%08x = 0x%08x timeout.\n", __func__, reg, mask);
        KR7300_COEX_PRINT(kh, "(MCI) INT_RAW = 0x%08x, RX_MSG_RAW = 0x%08x", rd(kh, KR_MCI_INT_RAW),
                          rd(kh, KR_MCI_RX_RAW));
        return 0;
    }
    return timeout_us;
}

// Turns the outcome of a send into state. A failed message leaves a flag by which it can be sent
// later, and a successful one removes it. Refusals that never reached the hardware are reported
// here too.
void kr7300_mci_note_send_result(kel_hal* kh, uint8_t header, const uint32_t* payload, uint8_t len, bool failed)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // The three bytes printed end at the body byte, so a shorter payload is logged by its header
    // alone.
    const bool has_body = payload && len > KR7300_GPM_BODY;
    if (failed) {
        if (has_body)
            KR7300_COEX_PRINT(kh, "(MCI) ERROR: Send fail: %02x: %02x %02x %02x\n", header,
                              msg_byte(payload, KR7300_GPM_TYPE), msg_byte(payload, KR7300_GPM_OPCODE),
                              msg_byte(payload, KR7300_GPM_BODY));
        else
            KR7300_COEX_PRINT(kh, "(MCI) ERROR: Send fail: %02x\n", header);
    }
    // Only a full-length coexistence GPM changes state; calibration GPMs and the short messages
    // stop here.
    if (header != KR7300_MCI_GPM || !payload || len < KR7300_GPM_LEN ||
        msg_byte(payload, KR7300_GPM_TYPE) != KR7300_GPM_COEX)
        return;

    const uint8_t body = msg_byte(payload, KR7300_GPM_BODY);
    switch (msg_byte(payload, KR7300_GPM_OPCODE)) {
    case KR7300_COEX_HALT_BT_GPM:
        // A body of 0 releases Bluetooth and 1 halts it. After a halt that was sent, the halted
        // flag is set and the release stays due; a release that is sent clears both, and one that
        // fails stays due.
        if (body == 0) {
            mci->flags = failed ? mci->flags | KR7300_MCI_FLAG_UNHALT_DUE : mci->flags & ~KR7300_MCI_FLAG_UNHALT_DUE;
            if (!failed) {
                mci->flags &= ~KR7300_MCI_FLAG_BT_HALTED;
                KR7300_COEX_PRINT(kh, "(MCI) UNHALT BT GPM <sent>.\n");
            } else {
                KR7300_COEX_PRINT(kh, "(MCI) UNHALT BT GPM <queued>.\n");
            }
        } else if (body == 1) {
            mci->flags = failed ? mci->flags & ~KR7300_MCI_FLAG_BT_HALTED : mci->flags | KR7300_MCI_FLAG_BT_HALTED;
            KR7300_COEX_PRINT(kh, failed ? "(MCI) HALT BT GPM <not sent>.\n" : "(MCI) HALT BT GPM <sent>.\n");
        }
        break;
    case KR7300_COEX_WLAN_CHANNELS:
        // This is the value kr7300_mci_send_coex_wlan_channels tests, so a failed map goes out on
        // its next call.
        mci->wlan_channels_pending = failed ? 1 : 0;
        KR7300_COEX_PRINT(kh, failed ? "(MCI) WLAN channel map <queued>.\n" : "(MCI) WLAN channel map <sent>.\n");
        break;
    case KR7300_COEX_BT_UPDATE_FLAGS:
        /* A SET or CLEAR carries the band status; a READ does not. */
        if ((body == KR7300_BT_FLAGS_SET || body == KR7300_BT_FLAGS_CLEAR) && !kr7300_is_morvath_r0(kh)) {
            const char* band = (mci->flags & KR7300_MCI_FLAG_IS_2G) ? "2G" : "5G";
            if (failed) {
                mci->flags |= KR7300_MCI_FLAG_BAND_PENDING;
                KR7300_COEX_PRINT(kh, "(MCI) BT_MCI_FLAGS: 2G5G status <queued> %s.\n", band);
            } else {
                mci->flags &= ~KR7300_MCI_FLAG_BAND_PENDING;
                KR7300_COEX_PRINT(kh, "(MCI) BT_MCI_FLAGS: 2G5G status <sent> %s.\n", band);
            }
        }
        break;
    default:
        break;
    }
}

/* ---- senders ------------------------------------------------------------------------------ */

bool kr7300_mci_send_remote_reset_msg(kel_hal* kh, bool wait)
{
    const uint32_t payload[KR7300_MCI_PAYLOAD_WORDS] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF00};
    // Sent without the sleep check, so it goes out whatever Bluetooth state is recorded. The delay
    // after it applies to failures too.
    const bool sent = kr7300_mci_send_message(kh, KR7300_MCI_REMOTE_RESET, 0, payload, 16, wait, false);
    OS_DELAY(KR7300_MCI_REPLY_DELAY_US);
    return sent;
}

bool kr7300_mci_send_req_wake(kel_hal* kh, bool wait)
{
    const bool sent = kr7300_mci_send_message(kh, KR7300_MCI_REQ_WAKE, 1, nullptr, 0, wait, false);
    OS_DELAY(KR7300_MCI_REPLY_DELAY_US);
    return sent;
}

bool kr7300_mci_send_sys_waking(kel_hal* kh, bool wait)
{
    return kr7300_mci_send_message(kh, KR7300_MCI_SYS_WAKING, 1, nullptr, 0, wait, false);
}

bool kr7300_mci_send_sys_sleeping(kel_hal* kh, bool wait)
{
    return kr7300_mci_send_message(kh, KR7300_MCI_SYS_SLEEPING, 1, nullptr, 0, wait, false);
}

bool kr7300_mci_send_lna_take(kel_hal* kh, bool wait)
{
    const uint32_t payload = 0x70000000;
    // A length of 1 still writes the whole first payload word.
    return kr7300_mci_send_message(kh, KR7300_MCI_LNA_TAKE, 1, &payload, 1, wait, false);
}

bool kr7300_mci_send_lna_transfer(kel_hal* kh, bool wait)
{
    const uint32_t payload = 0;
    return kr7300_mci_send_message(kh, KR7300_MCI_LNA_TRANS, 0, &payload, 1, wait, false);
}

bool kr7300_mci_send_coex_version_query(kel_hal* kh, bool wait)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // Returns before the send routine, so no failure is noted. Once the handler has stored a
    // version response, no further query goes out.
    if (mci->bt_ver_known || bt_asleep(kh))
        return false;
    KR7300_COEX_PRINT(kh, "(MCI) Send Coex version query.\n");
    uint32_t msg[KR7300_MCI_PAYLOAD_WORDS];
    coex_gpm(msg, KR7300_COEX_VERSION_QUERY);
    return send_gpm(kh, msg, wait);
}

bool kr7300_mci_send_coex_version_response(kel_hal* kh, bool wait)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    KR7300_COEX_PRINT(kh, "(MCI) Send Coex version response.\n");
    uint32_t msg[KR7300_MCI_PAYLOAD_WORDS];
    coex_gpm(msg, KR7300_COEX_VERSION_RESPONSE);
    msg_set_byte(msg, KR7300_GPM_BODY, mci->wlan_ver_major);
    msg_set_byte(msg, KR7300_GPM_BODY + 1, mci->wlan_ver_minor);
    return send_gpm(kh, msg, wait);
}

bool kr7300_mci_send_coex_status_query(kel_hal* kh, bool wait, uint8_t query_type)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // Leaves the flags alone while Bluetooth sleeps, so a query that was due stays due.
    if (bt_asleep(kh))
        return false;
    uint32_t msg[KR7300_MCI_PAYLOAD_WORDS];
    coex_gpm(msg, KR7300_COEX_STATUS_QUERY);
    msg_set_byte(msg, KR7300_GPM_BODY, query_type);
    KR7300_COEX_PRINT(kh, "(MCI) Send Coex BT Status Query 0x%02X\n", query_type);
    const bool sent = send_gpm(kh, msg, wait);
    // Only query types with bit 0 or 1 settle the due query. The due flag is cleared even when the
    // send failed; the flush flag is what then records the failure.
    if (query_type & 3) {
        if (!sent) {
            mci->flags |= KR7300_MCI_FLAG_FLUSH;
            KR7300_COEX_PRINT(kh, "(MCI) send bt_status_query fail, set flush flag again\n");
        }
        mci->flags &= ~KR7300_MCI_FLAG_QUERY_DUE;
    }
    return sent;
}

bool kr7300_mci_send_coex_halt_bt_gpm(kel_hal* kh, bool halt, bool wait)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    KR7300_COEX_PRINT(kh, "(MCI) Send Coex %s BT GPM.\n", halt ? "HALT" : "UNHALT");
    uint32_t msg[KR7300_MCI_PAYLOAD_WORDS];
    coex_gpm(msg, KR7300_COEX_HALT_BT_GPM);
    // The follow-up work is marked before sending, so it stays due even if the halt is refused. A
    // release needs no body, since the zeroed message already says 0.
    if (halt) {
        mci->flags |= KR7300_MCI_FLAG_QUERY_DUE | KR7300_MCI_FLAG_UNHALT_DUE | KR7300_MCI_FLAG_FLUSH;
        msg_set_byte(msg, KR7300_GPM_BODY, 1);
    }
    return send_gpm(kh, msg, wait);
}

bool kr7300_mci_send_coex_wlan_channels(kel_hal* kh, bool wait)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // The map is sent only while marked pending, and a skipped call leaves the mark in place.
    if (mci->wlan_channels_pending != 1 || bt_asleep(kh))
        return false;
    // The stored map is stamped as a coexistence GPM just for the send. The stamp has to last
    // through kr7300_mci_send_message, because the bookkeeping there reads type and opcode from
    // this buffer to update the pending mark.
    msg_set_byte(mci->wlan_channels, KR7300_GPM_TYPE, KR7300_GPM_COEX);
    msg_set_byte(mci->wlan_channels, KR7300_GPM_OPCODE, KR7300_COEX_WLAN_CHANNELS);
    const bool sent = send_gpm(kh, mci->wlan_channels, wait);
    msg_set_byte(mci->wlan_channels, KR7300_GPM_TYPE, 0xFF);
    msg_set_byte(mci->wlan_channels, KR7300_GPM_OPCODE, 0xFF);
    return sent;
}

bool kr7300_mci_send_coex_bt_flags(kel_hal* kh, bool wait, uint8_t operation, uint32_t flags)
{
    static const char* const kOpText[] = {"READ", "SET", "CLEAR"};
    uint32_t msg[KR7300_MCI_PAYLOAD_WORDS];
    coex_gpm(msg, KR7300_COEX_BT_UPDATE_FLAGS);
    msg_set_byte(msg, KR7300_GPM_BODY, operation);
    // The flag word follows the operation byte, lowest byte first: 0x40E is stored as 0E 04 00 00.
    for (uint32_t i = 0; i < 4; i++)
        msg_set_byte(msg, KR7300_GPM_BODY + 1 + i, (uint8_t)(flags >> (8 * i)));
    // The operation indexes the text table, so the table's order has to follow the operation
    // values; larger ones print a question mark.
    KR7300_COEX_PRINT(kh, "(MCI) BT_MCI_FLAGS: Send Coex BT Update Flags %s 0x%08x\n",
                      operation < 3 ? kOpText[operation] : "?", flags);
    return send_gpm(kh, msg, wait);
}

bool kr7300_mci_send_cal_gpm(kel_hal* kh, uint8_t type, uint32_t seq, bool wait)
{
    // The sequence number fills the third word. The sleep check is off here, so the calibration
    // handshake does not depend on the recorded Bluetooth state.
    uint32_t msg[KR7300_MCI_PAYLOAD_WORDS] = {0, 0, seq, 0};
    msg_set_byte(msg, KR7300_GPM_TYPE, type);
    return kr7300_mci_send_message(kh, KR7300_MCI_GPM, 0, msg, KR7300_GPM_LEN, wait, false);
}

void kr7300_mci_send_band_flags(kel_hal* kh, bool wait)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // This revision gets no message; the pending mark is just dropped once Bluetooth is awake.
    if (kr7300_is_morvath_r0(kh)) {
        if (!bt_asleep(kh))
            mci->flags &= ~KR7300_MCI_FLAG_BAND_PENDING;
        return;
    }
    // Does nothing unless kr7300_mci_note_band or a failed send left the band pending. The mark is
    // cleared by the bookkeeping of a successful send, not here.
    if (!kr7300_mci_is_new_chip(kh) || !(mci->flags & KR7300_MCI_FLAG_BAND_PENDING) || bt_asleep(kh))
        return;

    const bool is_2g = (mci->flags & KR7300_MCI_FLAG_IS_2G) != 0;
    uint32_t clear, set, value;
    // 5 GHz clears 0x40E. 2.4 GHz sets it, and when the LNA is not shared also clears 0x10, which
    // takes two messages.
    if (!is_2g) {
        clear = KR7300_BT_FLAGS_2G5G_MASK;
        set = 0;
        value = KR7300_BT_FLAGS_5G_VALUE;
    } else if (kr7300_mci_shares_lna(kh)) {
        clear = 0;
        set = KR7300_BT_FLAGS_2G5G_MASK;
        value = KR7300_BT_FLAGS_2G_SHARED_VALUE;
    } else {
        clear = KR7300_BT_FLAGS_2G_CLEAR;
        set = KR7300_BT_FLAGS_2G5G_MASK;
        value = KR7300_BT_FLAGS_2G_VALUE;
    }
    KR7300_COEX_PRINT(kh, "(MCI) BT_MCI_FLAGS: %s (0x%08x) clr=0x%08x, set=0x%08x\n", is_2g ? "2G" : "5G", value,
                      clear, set);
    if (clear)
        kr7300_mci_send_coex_bt_flags(kh, wait, KR7300_BT_FLAGS_CLEAR, clear);
    if (set)
        kr7300_mci_send_coex_bt_flags(kh, wait, KR7300_BT_FLAGS_SET, set);
}

// Records the band and marks it pending when it differs from the stored one;
// kr7300_mci_send_band_flags does the sending. An earlier pending mark survives even if the band
// is unchanged.
void kr7300_mci_note_band(kel_hal* kh, bool is_2g)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    if (mci->flags & KR7300_MCI_FLAG_BAND_PENDING) {
        KR7300_COEX_PRINT(kh, "(MCI) BT_MCI_FLAGS: force send\n");
    } else if (is_2g != ((mci->flags & KR7300_MCI_FLAG_IS_2G) != 0)) {
        // The comparison needs the old band bit, so that bit is replaced only at the end.
        mci->flags |= KR7300_MCI_FLAG_BAND_PENDING;
        KR7300_COEX_PRINT(kh, "(MCI) BT_MCI_FLAGS: changed\n");
    }
    mci->flags = is_2g ? mci->flags | KR7300_MCI_FLAG_IS_2G : mci->flags & ~KR7300_MCI_FLAG_IS_2G;
}

/* ---- the GPM ring --------------------------------------------------------------------------- */

uint32_t kr7300_mci_gpm_init_index(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    const uint32_t w = write_pointer(kh);
    // Starts reading at the hardware's position, which skips entries already in the ring. A
    // pointer outside the ring starts the index at 0, but the raw pointer is still returned.
    mci->gpm_idx = w < mci->gpm_len ? w : 0;
    KR7300_COEX_PRINT(kh, "(MCI) %s: GPM initial WRITE_PTR=%d.\n", __func__, (int)w);
    return w;
}

uint32_t kr7300_mci_gpm_check_pointer(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    const uint32_t w = write_pointer(kh);
    // A mismatch means entries were written that this side has not read. The index restarts at 0,
    // and a status query and flush are marked due to get the lost state again.
    if (w != mci->gpm_idx) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: GPM cached WRITE_PTR mismatch(%d, %d)\n", __func__, (int)w,
                          (int)mci->gpm_idx);
        mci->flags |= KR7300_MCI_FLAG_QUERY_DUE | KR7300_MCI_FLAG_FLUSH;
        mci->gpm_idx = 0;
    }
    return w;
}

namespace {

/* The ring's last written entry, or false when the pointer is not usable. */
bool last_written(kel_hal* kh, uint32_t* w_out, uint32_t* last)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // Acknowledged before the pointer is read, so a message arriving after the read sets the bit
    // again and is not missed.
    wr(kh, KR_MCI_RX_RAW, KR_MCI_RX_GPM);
    uint32_t w = write_pointer(kh);
    *w_out = w;
    /* Without a ring (not set up) nothing can be read from it. */
    if (w == KR7300_GPM_WRITE_PTR_INVALID || mci->gpm_len == 0 || !mci->gpm_va) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: GPM ptr invalid @ptr=%d, @offset=%d, more=NOMORE.\n", __func__, (int)w,
                          -1);
        return false;
    }
    if (w >= mci->gpm_len) {
        KR7300_COEX_PRINT(kh, "(MCI) %s: GPM offset out of range.\n", __func__);
        // Treated as a wrapped pointer. The last entry is then the end of the ring: with 16
        // entries, pointer 0 gives entry 15 and pointer 5 gives entry 4.
        w = 0;
        *w_out = 0;
    }
    *last = w == 0 ? mci->gpm_len - 1 : w - 1;
    return true;
}

}  // namespace

uint32_t kr7300_mci_gpm_last(kel_hal* kh)
{
    uint32_t w, last;
    if (!last_written(kh, &w, &last))
        return KR7300_GPM_NONE;
    // A byte offset, like the result of kr7300_mci_gpm_next; the cached index does not move.
    return last * KR7300_GPM_LEN;
}

// Returns the byte offset of the next unread entry and advances the index, or KR7300_GPM_NONE if
// there is none. The more flag tells whether further entries wait behind it.
uint32_t kr7300_mci_gpm_next(kel_hal* kh, bool* more_out)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    bool more = false;
    uint32_t w, last, offset = KR7300_GPM_NONE;
    if (last_written(kh, &w, &last)) {
        // An index equal to the write pointer means everything has been read.
        if (mci->gpm_idx == w) {
            KR7300_COEX_PRINT(kh, "(MCI) %s: GPM message not available @ptr=%d, @offset=%d, more=NOMORE.\n",
                              __func__, (int)w, (int)mci->gpm_idx);
        } else {
            for (;;) {
                // With 16 entries, index 14 and pointer 1, the last written entry is 0. Successive
                // calls give 14 and 15 with more set, then 0 with more clear, and the index ends
                // at 1, equal to the pointer.
                const uint32_t idx = mci->gpm_idx < mci->gpm_len ? mci->gpm_idx : 0;
                mci->gpm_idx = idx + 1 == mci->gpm_len ? 0 : idx + 1;
                more = idx != last;
                offset = idx * KR7300_GPM_LEN;
                KR7300_COEX_PRINT(kh, "(MCI) %s: GPM message got @ptr=%d, @offset=%d, more=%s.\n", __func__, (int)w,
                                  (int)idx, more_text(more));
                // Reserved entries are skipped only while others follow. The last one is returned
                // even if reserved, so callers must still look at its type.
                if (!more || entry_at(kh, offset)[KR7300_GPM_TYPE] != KR7300_GPM_RESERVED)
                    break;
                KR7300_COEX_PRINT(kh, "(MCI) Skip RSVD GPM\n");
            }
        }
    }
    if (more_out)
        *more_out = more;
    return offset;
}

bool kr7300_mci_gpm_entry_valid(kel_hal* kh, int32_t index)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // Takes an entry number, not a byte offset. The sign is tested first, because the cast would
    // turn a negative index into a large one.
    if (index < 0 || (uint32_t)index >= mci->gpm_len || !mci->gpm_va)
        return false;
    return entry_at(kh, (uint32_t)index * KR7300_GPM_LEN)[KR7300_GPM_TYPE] != KR7300_GPM_RESERVED;
}

/* ---- receiving ------------------------------------------------------------------------------- */

void kr7300_mci_handle_coex_gpm(kel_hal* kh, uint8_t type, uint8_t opcode, const uint8_t* entry)
{
    // Answers are sent from inside this call with a completion wait, so it can take as long as the
    // send timeout. Types other than coexistence are ignored, which lets callers pass any entry.
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    if (type != KR7300_GPM_COEX)
        return;
    switch (opcode) {
    case KR7300_COEX_VERSION_QUERY:
        KR7300_COEX_PRINT(kh, "(MCI) Recv GPM COEX Version Query.\n");
        kr7300_mci_send_coex_version_response(kh, true);
        break;
    case KR7300_COEX_VERSION_RESPONSE:
        KR7300_COEX_PRINT(kh, "(MCI) Recv GPM COEX Version Response.\n");
        mci->bt_ver_major = entry[KR7300_GPM_BODY];
        mci->bt_ver_minor = entry[KR7300_GPM_BODY + 1];
        mci->bt_ver_known = 1;
        KR7300_COEX_PRINT(kh, "(MCI) BT Coex version: %d.%d\n", mci->bt_ver_major, mci->bt_ver_minor);
        break;
    case KR7300_COEX_STATUS_QUERY:
        KR7300_COEX_PRINT(kh, "(MCI) Recv GPM COEX Status Query = 0x%02X.\n", entry[KR7300_GPM_BODY]);
        // Set first because the channel sender refuses to run without it. If that send fails or
        // Bluetooth sleeps, the map stays pending.
        mci->wlan_channels_pending = 1;
        kr7300_mci_send_coex_wlan_channels(kh, true);
        break;
    case KR7300_COEX_BT_PROFILE_INFO:
        // The profile data is not used; the message only makes a status query due. Status updates
        // are treated the same way.
        mci->flags |= KR7300_MCI_FLAG_QUERY_DUE;
        KR7300_COEX_PRINT(kh, "(MCI) Recv GPM COEX BT_Profile_Info (drop&query)\n");
        break;
    case KR7300_COEX_BT_STATUS_UPDATE:
        mci->flags |= KR7300_MCI_FLAG_QUERY_DUE;
        KR7300_COEX_PRINT(kh, "(MCI) Recv GPM COEX BT_Status_Update SEQ=%d (drop&query)\n",
                          (int)kdl_le32(entry + KR7300_GPM_STATUS_SEQ));
        break;
    default:
        break;
    }
}

// Waits for one GPM type and returns what is left of the timeout, or 0 if it never came.
// Calibration types match by type alone, others need the opcode as well. A timeout of zero or less
// skips the waiting and just empties the ring.
int32_t kr7300_mci_await_gpm(kel_hal* kh, uint8_t type, uint8_t opcode, int32_t timeout_us)
{
    const bool drain_only = timeout_us <= 0;
    // Taken before type can change, so it tells a caller waiting for BT_CAL_DONE from the same
    // wait entered midway through the handshake.
    const bool initial_request = type == KR7300_GPM_BT_CAL_DONE;
    bool more = drain_only;
    bool found = false;
    uint32_t held = KR7300_GPM_NONE;
    uint32_t mismatch = 0;
    int32_t previous = -1;
    uint8_t t = 0, o = 0;

    if (!drain_only) {
        while (timeout_us > 0) {
            /* A pass that found an entry at once still spends time. */
            if (timeout_us == previous)
                timeout_us = timeout_us > (int32_t)KR7300_MCI_POLL_US ? timeout_us - (int32_t)KR7300_MCI_POLL_US : 0;
            previous = timeout_us;
            // The entry of the previous pass is released only now, since that pass was still
            // reading it in the ring.
            consume(kh, held);
            held = KR7300_GPM_NONE;
            // With more entries known to be in the ring there may be no new interrupt, so the wait
            // is skipped.
            if (!more) {
                timeout_us = kr7300_mci_wait_for_interrupt(kh, KR_MCI_RX_RAW, KR_MCI_RX_GPM, timeout_us);
                if (timeout_us == 0)
                    break;
            }
            const uint32_t offset = kr7300_mci_gpm_next(kh, &more);
            if (offset == KR7300_GPM_NONE)
                continue;
            held = offset;
            const uint8_t* e = entry_at(kh, offset);
            kel_coex_mci_hook(kh, KEL_COEX_MCI_RECEIVED, KR7300_MCI_GPM, KR7300_GPM_LEN, e);
            t = e[KR7300_GPM_TYPE];
            o = e[KR7300_GPM_OPCODE];
            if (t <= KR7300_GPM_WLAN_CAL_DONE && t == type) {
                // Ends the detour begun by a Bluetooth request: its calibration is done, so the
                // wait returns to the grant the caller asked for.
                if (type == KR7300_GPM_BT_CAL_DONE && !initial_request) {
                    KR7300_COEX_PRINT(kh, "(MCI) Rcv BT_CAL_DONE. Now Wait BT_CAL_GRANT\n");
                    type = KR7300_GPM_BT_CAL_GRANT;
                    continue;
                }
                if (t == KR7300_GPM_BT_CAL_GRANT)
                    KR7300_COEX_PRINT(kh, "(MCI) BT_CAL_GRANT seq=%d, req_count=%d\n",
                                      (int)kdl_le32(e + KR7300_GPM_CAL_SEQ), (int)kdl_le32(e + KR7300_GPM_CAL_REQ_COUNT));
                found = true;
                break;
            }
            if (t > KR7300_GPM_WLAN_CAL_DONE && t == type && o == opcode) {
                found = true;
                break;
            }
            // Both sides want to calibrate and Bluetooth goes first. It is granted its turn and
            // the wait changes to BT_CAL_DONE, then back to BT_CAL_GRANT, all within the same
            // timeout.
            if (type == KR7300_GPM_BT_CAL_GRANT && t == KR7300_GPM_BT_CAL_REQ) {
                KR7300_COEX_PRINT(kh, "(MCI) Rcv BT_CAL_REQ. Send WLAN_CAL_GRANT.\n");
                kr7300_mci_send_cal_gpm(kh, KR7300_GPM_WLAN_CAL_GRANT, 0, false);
                KR7300_COEX_PRINT(kh, "(MCI) Now wait for BT_CAL_DONE.\n");
                type = KR7300_GPM_BT_CAL_DONE;
                continue;
            }
            KR7300_COEX_PRINT(kh, "(MCI) GPM subtype not match 0x%x\n", t);
            mismatch++;
            // Unrelated coexistence messages are handled during the wait, because their ring
            // entries are released afterwards.
            kr7300_mci_handle_coex_gpm(kh, t, o, e);
        }
        // Covers the entry that ended the loop, which no further pass would release.
        consume(kh, held);
        if (!found) {
            KR7300_COEX_PRINT(kh, "(MCI) GPM receiving timeout, mismatch = %d\n", (int)mismatch);
            return 0;
        }
        KR7300_COEX_PRINT(kh, "(MCI) Receive GPM type=0x%x, code=0x%x\n", t, o);
    }

    // Empties what is left behind the matched entry, or the whole ring in a drain. The limit of
    // 101 entries keeps a ring that is still being filled from holding the caller.
    for (uint32_t n = 0; more && n < KR7300_MCI_DRAIN_MAX; n++) {
        KR7300_COEX_PRINT(kh, "(MCI) discard remaining GPM\n");
        const uint32_t offset = kr7300_mci_gpm_next(kh, &more);
        if (offset == KR7300_GPM_NONE)
            break;
        const uint8_t* e = entry_at(kh, offset);
        kel_coex_mci_hook(kh, KEL_COEX_MCI_RECEIVED, KR7300_MCI_GPM, KR7300_GPM_LEN, e);
        // Coexistence messages still take effect while draining; leftover calibration messages are
        // dropped.
        if (e[KR7300_GPM_TYPE] > KR7300_GPM_WLAN_CAL_DONE)
            kr7300_mci_handle_coex_gpm(kh, e[KR7300_GPM_TYPE], e[KR7300_GPM_OPCODE], e);
        consume(kh, offset);
    }
    return drain_only ? 0 : timeout_us;
}
