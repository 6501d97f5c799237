// The device layer's side of the message coexistence interface: the SCHED
// buffer and GPM ring in shared memory, the MCI interrupt (in the deferred
// routine or a passive work item), the received GPMs (calibration requests,
// coexistence messages, Bluetooth debug reports), the fast reset during
// which Bluetooth calibrates, and the map of 2.4 GHz channels WLAN uses.
#include <cstring>

#include "hal/kel_coex_mci_hook.h"
#include "hal/kel_hal_capability.h"
#include "lmac/kel_dev.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_rx.h"
#include "lmac/kel_tx.h"

namespace {

// Also the byte the buffers are filled with at setup. It matches none of the types read_gpms
// handles, so a consumed entry cannot be taken for a real message.
constexpr uint8_t kGpmConsumed = 0xFE;
constexpr uint32_t kNoGpm = 0xFFFFFFFF;
constexpr uint8_t kHeaderGpm = 0x80, kHeaderRemoteReset = 0xFF, kHeaderSysWaking = 0x70;
constexpr uint8_t kBtCalReq = 0, kBtCalGrant = 1, kBtCalDone = 2, kWlanCalDone = 5;
constexpr uint8_t kCoexMessage = 0x0C, kBtDebug = 0xFF;
constexpr uint32_t kBtAwake = 1, kBtCalibrating = 3;
// Received-message causes.
constexpr uint32_t kRxReqWake = 0x1000, kRxSysWaking = 0x800, kRxSysSleeping = 0x400;
constexpr uint32_t kRxSchedInfo = 0x20, kRxGpm = 0x100;
constexpr uint32_t kRxLnaInfo = 0x200, kRxContInfo = 0x8, kRxContNack = 0x4, kRxContRst = 0x10, kRxOther = 0x2;
// Interrupt causes: the receive path is broken.
constexpr uint32_t kIntRxBroken = 0x8 | 0x80000000u;
// Together these bound the wait in kel_coex_mci_detach to 200 times 10 ms, about two seconds.
constexpr uint32_t kDetachWaitMs = 10, kDetachWaitTries = 200;

// The meaning of arg depends on op: read_gpms gets its "more" flag back through it with op 3,
// while ops 15 and 16 pass a version and the channel map in.
uint32_t mci_state(kel_dev* sc, uint32_t op, uint32_t* arg = nullptr)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_mci_state(kh, op, arg);
}

void dprint(kel_dev* sc, const char* text) { kel_debug_print(sc, KEL_DBG_STATE, "%s", text); }

// Bytes 6..15 of the map: the 79 Bluetooth channels, 1 = free for Bluetooth.
void map_clear(uint8_t map[16], int32_t low, int32_t high)
{
    // Channel k is bit k % 8 of byte 6 + k / 8, so channel 10 is bit 2 of byte 7. There is no
    // range check here; the caller must keep the range within 0 to 78 or bytes outside the map are
    // changed.
    for (int32_t k = low; k <= high; k++)
        map[6 + k / 8] &= (uint8_t)~(1u << (k % 8));
}

uint32_t map_count(const uint8_t map[16])
{
    uint32_t n = 0;
    for (uint32_t k = 0; k < 79; k++)
        n += (map[6 + k / 8] >> (k % 8)) & 1;
    return n;
}

void initial_map(uint8_t map[16])
{
    std::memset(map, 0, 16);
    // Nine full bytes cover channels 0 to 71 and the low seven bits of byte 15 cover 72 to 78,
    // which makes 79. Its top bit stays zero because it stands for no channel.
    std::memset(map + 6, 0xFF, 9);
    map[15] = 0x7F;
}

// The received-message causes: wake and sleep of the Bluetooth side.
void wake_sleep_causes(kel_dev* sc, uint32_t* rx)
{
    kel_hal* kh = sc->sc_hal;
    // Each cause is cleared from the caller's word once handled, so that the final check in
    // kel_coex_mci_intr_process reports only what nobody dealt with.
    if (*rx & kRxReqWake) {
        *rx &= ~kRxReqWake;
        static const uint32_t reset[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF00};
        kh->kh_mci_send_message(kh, kHeaderRemoteReset, 0, reset, 16, true, false);
        kh->kh_mci_send_message(kh, kHeaderSysWaking, 0, nullptr, 0, true, false);
        mci_state(sc, 13);
        mci_state(sc, 7);
    }
    if (*rx & kRxSysWaking) {
        *rx &= ~kRxSysWaking;
        // The message alone does not change the state: both queries have to agree first. As waking
        // is handled before sleeping, a pass carrying both causes makes the sleeping test on the
        // state left by the waking step.
        if (!mci_state(sc, 5) && mci_state(sc, 11))
            mci_state(sc, 7);
    }
    if (*rx & kRxSysSleeping) {
        *rx &= ~kRxSysSleeping;
        if (mci_state(sc, 5) == kBtAwake && mci_state(sc, 11) != 1)
            mci_state(sc, 6);
    }
}

// Reads the GPMs of this pass. false: the pass ends here (a calibration
// request while waking from wake-on-wireless).
bool read_gpms(kel_dev* sc, bool skip)
{
    uint8_t* ring = sc->sc_mci.gpm_buf.va;
    uint32_t more = 1;
    // The flag starts at 1 to force a first read; after that the state call decides whether
    // another message is waiting.
    while (more == 1) {
        const uint32_t offset = mci_state(sc, 3, &more);
        // This has to be tested before the range check, or the normal end of the messages would be
        // logged as a bad offset and trigger state call 1.
        if (offset == kNoGpm)
            break;
        // The chip's read position is only trusted inside the ring.
        if (offset > KEL_MCI_GPM_BYTES - KEL_MCI_GPM_ENTRY) {
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) GPM offset 0x%x outside the ring\n", (unsigned)offset);
            mci_state(sc, 1);
            break;
        }
        // Rounding down to a word boundary can only lower the offset, so the bound just checked
        // still holds for the whole entry.
        uint8_t* msg = ring + (offset & ~3u);
        kel_coex_mci_hook(sc->sc_hal, KEL_COEX_MCI_RECEIVED, msg[4], KEL_MCI_GPM_ENTRY, msg);
        // When skipping, messages are still taken from the ring, shown to the hook and marked
        // consumed; they are just not acted on.
        if (!skip) {
            const uint8_t type = msg[4];
            if (type <= kWlanCalDone) {
                // The compare-exchange of 0 with 0 is an atomic read and changes nothing. This
                // return comes before the entry is marked consumed.
                if (InterlockedCompareExchange(&sc->sc_wake_refs, 0, 0) != 0 && type == kBtCalReq) {
                    mci_state(sc, 7);
                    return false;
                }
                kel_coex_mci_cal_msg(sc, type, msg);
            } else if (type == kCoexMessage) {
                kel_coex_mci_coex_msg(sc, msg[5], msg);
            } else if (type == kBtDebug) {
                kel_coex_mci_bt_debug_msg(sc, msg[5], msg);
            } else {
                dprint(sc, "(MCI) Unknown GPM message.\n");
            }
        }
        // Marked only after the handlers return, since they read the type, opcode and payload
        // straight from the ring.
        std::memset(msg + 4, kGpmConsumed, 4);
    }
    return true;
}

}  // namespace

int kel_coex_mci_defer_setup(kel_dev* sc)
{
    kel_coex_mci* m = &sc->sc_mci;
    m->mci_attached = 1;
    // The mutex and work item exist only in deferred mode, so kel_coex_mci_detach and
    // kel_coex_mci_isr test the same flag before touching them.
    if (m->mci_int_defer) {
        KeInitializeGuardedMutex(&m->mci_mutex);
        os_init_workitem(sc->sc_osdev, &m->mci_work, kel_coex_mci_defer_tasklet, sc);
    }
    return 0;
}

NTSTATUS kel_coex_mci_setup(kel_dev* sc)
{
    kel_coex_mci* m = &sc->sc_mci;
    // A configured count of zero still gives one attempt.
    const uint32_t attempts = sc->sc_config.shmem_attempts ? sc->sc_config.shmem_attempts : 1;
    uint32_t pa = 0;
    void* va = os_alloc_shared_memory(sc->sc_osdev, KEL_MCI_BUF_BYTES, &pa, 0, attempts);
    if (!va) {
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: MCI buffer allocation failed.\n", __func__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m->mci_buf.va = (uint8_t*)va;
    m->mci_buf.pa = pa;
    // The length covers only the SCHED part, although the allocation also holds the GPM ring
    // behind it. The ring has no memory of its own, and detach frees both through mci_buf.
    m->mci_buf.length = KEL_MCI_SCHED_BYTES;
    std::memset(m->mci_buf.va, 0xFE, KEL_MCI_SCHED_BYTES);
    m->gpm_buf.va = m->mci_buf.va + KEL_MCI_SCHED_BYTES;
    // The physical and virtual addresses must move by the same amount, because the chip uses one
    // and read_gpms the other for the same entries.
    m->gpm_buf.pa = pa + KEL_MCI_SCHED_BYTES;
    m->gpm_buf.length = KEL_MCI_GPM_BYTES;
    std::memset(m->gpm_buf.va, 0xFE, KEL_MCI_GPM_BYTES);
    kel_hal* kh = sc->sc_hal;
    // The ring size is passed as a number of entries, not as bytes.
    kh->kh_mci_setup(kh, m->gpm_buf.pa, m->gpm_buf.va, KEL_MCI_GPM_BYTES / KEL_MCI_GPM_ENTRY, m->mci_buf.pa);
    return STATUS_SUCCESS;
}

void kel_coex_mci_detach(kel_dev* sc)
{
    kel_coex_mci* m = &sc->sc_mci;
    if (m->mci_int_defer) {
        // A queued run must be over before its work item and the device go.
        for (uint32_t i = 0; i < kDetachWaitTries && m->mci_work.pending; i++)
            NdisMSleep(kDetachWaitMs * 1000);
        // The deferred routine holds this mutex for its whole run, so taking and releasing it
        // waits for a run already under way, which the pending flag alone may not show.
        KeAcquireGuardedMutex(&m->mci_mutex);
        KeReleaseGuardedMutex(&m->mci_mutex);
        if (m->mci_work.work_item)
            os_free_work_item(&m->mci_work.work_item);
    }
    if (m->mci_buf.va) {
        os_free_shared_memory(sc->sc_osdev, KEL_MCI_BUF_BYTES, m->mci_buf.va, m->mci_buf.pa, 0);
        // Clearing both descriptors keeps a second detach from freeing the memory again and leaves
        // no pointer into it.
        m->mci_buf = {};
        m->gpm_buf = {};
    }
    kel_hal* kh = sc->sc_hal;
    kh->kh_mci_detach(kh);
    m->mci_attached = 0;
}

void kel_coex_mci_isr(kel_dev* sc)
{
    kel_coex_mci* m = &sc->sc_mci;
    if (!m->mci_int_defer) {
        kel_coex_mci_intr_process(sc);
        return;
    }
    // If the flag was already set, a pass that will pick this interrupt up is still to come, and
    // nothing has to be queued.
    if (InterlockedCompareExchange(&m->mci_intr_pending, 1, 0) != 0)
        return;
    os_workitem* w = &m->mci_work;
    // The item is already queued. Its routine always makes at least one pass and then looks at
    // mci_intr_pending, so this interrupt is covered.
    if (InterlockedCompareExchange(&w->pending, 1, 0) != 0)
        return;
    if (MpQueueWorkitem(w->work_item, w->routine, w->argument, 1, 0) == MP_WORKITEM_REFUSED) {
        // Both flags have to be taken back when the queue refuses the item; otherwise every later
        // interrupt would return early, waiting for a run that never comes.
        InterlockedExchange(&w->pending, 0);
        InterlockedExchange(&m->mci_intr_pending, 0);
    }
}

void kel_coex_mci_defer_tasklet(PVOID context, MP_WORKITEM*)
{
    kel_dev* sc = (kel_dev*)context;
    kel_coex_mci* m = &sc->sc_mci;
    KeAcquireGuardedMutex(&m->mci_mutex);
    // Done before the loop and not after it, so that an interrupt arriving during a pass can queue
    // the item again.
    os_atomic_test_and_clear(&m->mci_work);
    // The flag is swapped back to 0 after each pass, and another pass follows if it was 1. A
    // single interrupt sets it before queuing, so it gives two passes: the first swap finds 1, the
    // second finds 0 and ends the loop.
    do {
        kel_coex_mci_intr_process(sc);
    } while (InterlockedCompareExchange(&m->mci_intr_pending, 0, 1) == 1);
    KeReleaseGuardedMutex(&m->mci_mutex);
}

void kel_coex_mci_intr_process(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t mciInt = 0, mciIntRxMsg = 0;
    // The causes are fetched before any of the early returns below, so that even a dropped
    // interrupt has been read from the hardware layer.
    kh->kh_mci_get_interrupt(kh, &mciInt, &mciIntRxMsg);
    bool skip = false;
    if (!mci_state(sc, 0)) {
        dprint(sc, "(MCI) INTR but MCI_disabled\n");
        return;
    }
    const uint32_t set_intr = kel_dev_in_wow(sc);
    const LONG wow_running = InterlockedCompareExchange(&sc->sc_wow_running, 0, 0);
    // In wake-on-wireless, or while it is being entered or left, no message is handled; state call
    // 1 is made and the pass ends.
    if (set_intr || wow_running) {
        mci_state(sc, 1);
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) INTR but set_intr(%d), wow_running(%d)\n", (int)set_intr,
                        (int)wow_running);
        return;
    }
    // Runs before the GPMs are read because a calibration request is accepted only if the
    // Bluetooth state, which this step may change, is awake.
    wake_sleep_causes(sc, &mciIntRxMsg);
    if (mciInt & kIntRxBroken) {
        dprint(sc, "(MCI) MCI RX broken, skip GPM messages\n");
        mci_state(sc, 21);
        // The ring is still drained below, but its contents are not acted on.
        skip = true;
    }
    if (mciIntRxMsg & kRxSchedInfo) {
        mciIntRxMsg &= ~kRxSchedInfo;
        mci_state(sc, 10);
    }
    if (mciIntRxMsg & kRxGpm) {
        mciIntRxMsg &= ~kRxGpm;
        if (!read_gpms(sc, skip))
            return;
    }
    if (mciIntRxMsg & (kRxOther | kRxLnaInfo | kRxContInfo | kRxContNack | kRxContRst)) {
        if (mciIntRxMsg & kRxLnaInfo)
            dprint(sc, "(MCI) LNA_INFO\n");
        if (mciIntRxMsg & kRxContInfo) {
            // Bit 16 gives the direction, bits 8 to 15 the priority, bits 21 to 27 the channel,
            // and the low byte the power, or a signed level on receive. 0x04E05ACE prints as rx,
            // priority 90, 2441 MHz, -50 dBm.
            const uint32_t info = mci_state(sc, 12);
            const bool tx = (info >> 16) & 1;
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) CONT_INFO: %s pri %u chan %u MHz %s %d dBm\n",
                            tx ? "tx" : "rx", (unsigned)((info >> 8) & 0xFF), 2402 + ((info >> 21) & 0x7F),
                            tx ? "power" : "rssi", tx ? (int)(info & 0xFF) : (int)(int8_t)(info & 0xFF));
        }
        if (mciIntRxMsg & kRxContNack)
            dprint(sc, "(MCI) CONT_NACK\n");
        if (mciIntRxMsg & kRxContRst)
            dprint(sc, "(MCI) CONT_RST\n");
        mciIntRxMsg &= ~(kRxOther | kRxLnaInfo | kRxContInfo | kRxContNack | kRxContRst);
    }
    if (mciInt & kIntRxBroken) {
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_MCI_NOOP, nullptr);
        mciInt &= ~kIntRxBroken;
    }
    // Bit 0 is left out of the report, so it alone does not cause a message.
    if (mciIntRxMsg & ~1u)
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: Not processed IntRxMsg = 0x%x\n", __func__,
                        (unsigned)mciIntRxMsg);
}

void kel_coex_mci_cal_msg(kel_dev* sc, uint8_t type, const uint8_t*)
{
    switch (type) {
    case kBtCalReq: {
        // A request is honoured only while Bluetooth is recorded as awake; in any other state it
        // is logged and no reset takes place.
        const uint32_t state = mci_state(sc, 5);
        if (state == kBtAwake) {
            mci_state(sc, 8);
            kel_coex_mci_bt_cal_do(sc, 1000, 1000);
        } else {
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) State mismatches: %d\n", (int)state);
        }
        break;
    }
    case kBtCalGrant: {
        uint32_t done[4] = {};
        // Word 1 starts at byte 4 on a little-endian machine, the same position from which
        // read_gpms takes the type of an incoming message.
        done[1] = kWlanCalDone;  // byte 4
        kel_coex_mci_send_gpm(sc, done);
        break;
    }
    case kBtCalDone:
        dprint(sc, mci_state(sc, 5) == kBtCalibrating ? "(MCI) ERROR ILLEGAL!\n" : "(MCI) BT not in CAL state.\n");
        break;
    default:
        dprint(sc, "(MCI) Unknown GPM CAL message.\n");
        break;
    }
}

uint32_t kel_coex_mci_bt_cal_do(kel_dev* sc, uint32_t drain_timeout, uint32_t stop_timeout)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    const uint32_t macmode = (cb && cb->get_ht_macmode) ? cb->get_ht_macmode(sc->sc_ieee, &sc->sc_curchan) : 0;
    // Raised before the hardware is stopped and lowered only after the reset, so code that checks
    // the counter sees the whole span. Interrupts are masked next, then transmit and receive are
    // stopped, so that the reset finds no traffic running.
    InterlockedIncrement(&sc->sc_in_reset);
    kh->kh_set_interrupts(kh, 0, false);
    kel_reset_draintxq(sc, 0, drain_timeout);
    kel_stoprecv(sc, stop_timeout);
    kh->kh_set_coverage_class(kh, sc->sc_coverage_class, 0);

    // At passive level the reset mutex keeps the device's own resets out.
    const bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    if (passive)
        KeAcquireGuardedMutex(&sc->sc_reset_mutex);
    sc->sc_paprd_last_chan = 0;
    sc->sc_mci.bt_cal_start = kh->kh_get_tsf32(kh);
    uint32_t status = KH_OK;
    if (!kh->kh_reset(kh, sc->sc_opmode, &sc->sc_curchan, macmode, sc->sc_cur_txchainmask, sc->sc_cur_rxchainmask,
                      sc->sc_ht_macmode, true, &status, (kel_dev_flags(sc) & KEL_F_SCANNING) != 0))
        kel_debug_print(sc, KEL_DBG_RESET, "(MCI) %s: unable to reset hardware; hal status %u\n", __func__,
                        (unsigned)status);
    else
        kel_debug_print(sc, KEL_DBG_RESET, "(MCI) %s: BT calibration takes %d us\n", __func__,
                        (int)(kh->kh_get_tsf32(kh) - sc->sc_mci.bt_cal_start));
    InterlockedDecrement(&sc->sc_in_reset);
    if (passive)
        KeReleaseGuardedMutex(&sc->sc_reset_mutex);

    // Receive, timers and interrupts are brought back even if the reset failed, which is only
    // logged. Interrupts come last, restored from the stored mask, once receive has been
    // restarted.
    if (kel_startrecv(sc) != STATUS_SUCCESS)
        kel_debug_print(sc, KEL_DBG_RESET, "%s: unable to restart recv logic\n", __func__);
    kel_gen_timer_rearm(sc);
    kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
    return 0;
}

void kel_coex_mci_coex_msg(kel_dev* sc, uint8_t opcode, const uint8_t* msg)
{
    switch (opcode) {
    case 0:
        mci_state(sc, 14);
        break;
    case 1: {
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) BT Coex version: %d.%d\n", msg[6], msg[7]);
        // Packed with the first number in the high byte: version 3.1 is passed on as 769.
        uint32_t version = msg[6] * 256u + msg[7];
        mci_state(sc, 15, &version);
        break;
    }
    case 2:
        mci_state(sc, 16);
        break;
    case 5: {
        // Zeroed first, then filled by the parser. Only types 1 to 6 are passed on as an event;
        // anything else is logged and dropped.
        kel_bt_coex_mci_profile p{};
        kel_coex_mci_parse_profile_info(sc, &p, msg);
        if (p.type >= 1 && p.type <= 6)
            kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_MCI_PROFILE, &p);
        else
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Illegal profile type = %d, state = %d\n", __func__, (int)p.type,
                            (int)p.state);
        break;
    }
    case 6: {
        kel_bt_coex_mci_status_event s{};
        s.type = msg[6];
        s.link = msg[7];
        s.state = msg[8];
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_MCI_STATUS, &s);
        break;
    }
    default:
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Unknown GPM COEX message = 0x%02x\n", opcode);
        break;
    }
}

void kel_coex_mci_parse_profile_info(kel_dev* sc, kel_bt_coex_mci_profile* out, const uint8_t* msg)
{
    out->type = msg[6];
    // State and role are inverted on the way in: a byte of 1 becomes 0 and every other value
    // becomes 1.
    out->state = msg[8] == 1 ? 0 : 1;
    out->role = msg[9] == 1 ? 0 : 1;
    out->edr = msg[10];
    // 255 stands for no handle and is turned into -1, so it cannot be mistaken for a real one.
    out->handle = msg[7] == 255 ? -1 : msg[7];
    out->voice_type = msg[11];
    // Low byte first: 0x20 followed by 0x03 gives 0x0320, or 800.
    out->T = msg[12] | (msg[13] << 8);
    out->W = msg[14];
    out->A = msg[15];
    // Only type 5 carries a voice type that sets the priority; other profiles leave the last value
    // in place.
    if (out->type == 5) {
        switch (out->voice_type) {
        case 6: sc->sc_mci.sco_priority = 114; break;
        case 3: sc->sc_mci.sco_priority = 112; break;
        case 7: sc->sc_mci.sco_priority = 116; break;
        case 8: sc->sc_mci.sco_priority = 118; break;
        default: sc->sc_mci.sco_priority = 110; break;
        }
    }
}

void kel_coex_mci_bt_debug_msg(kel_dev* sc, uint8_t, uint8_t* msg)
{
    // The value must be read before byte 12 is zeroed. That zero ends the seven-character tag in
    // bytes 5 to 11, which would otherwise run on into the value when printed, and it is written
    // into the ring itself.
    const uint32_t value = msg[12] | (msg[13] << 8) | (msg[14] << 16) | ((uint32_t)msg[15] << 24);
    msg[12] = 0;
    const char* tag = (const char*)&msg[5];
    kel_debug_print(sc, KEL_DBG_STATE, "(MCI) BT_DEBUG: %7s - 0x%08x, (%02x, %02x, %02x, %02x)\n", tag,
                    (unsigned)value, value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF, value >> 24);
    if ((tag[0] == 'I' || tag[3] == 'N') && value)
        dprint(sc, "(MCI) ERROR: in BT\n");
}

void kel_coex_mci_send_gpm(kel_dev* sc, const uint32_t* payload)
{
    kel_hal* kh = sc->sc_hal;
    // Sixteen bytes are always sent, so the payload must hold four full words.
    kh->kh_mci_send_message(kh, kHeaderGpm, 0, payload, 16, false, true);
}

void kel_coex_mci_channel_map(kel_bt_coex_info* bt, uint8_t map[16])
{
    initial_map(map);
    uint32_t taken = 0;
    uint32_t marks = 0;
    uint16_t freq[2] = {};
    // At most four list entries are looked at. Ids outside the vap array are skipped without using
    // up one of the two frequency slots, and entries after the second valid one are ignored.
    for (uint32_t i = 0; i < bt->up2g_count && i < 4; i++) {
        const uint8_t id = bt->up2g_list[i];
        if (id >= KEL_BT_COEX_MAX_VAPS)
            continue;
        if (taken == 2)
            continue;
        const kel_bt_coex_vap& v = bt->vap[id];
        freq[taken++] = v.chan;
        if (v.chanflags & CHANNEL_HT40PLUS)
            marks |= 0x2;
        else if (v.chanflags & CHANNEL_HT40MINUS)
            marks |= 0x1;
    }
    // With no valid WLAN channel the map stays fully open for Bluetooth.
    if (taken == 0)
        return;
    int32_t guard = 7;
    if (taken == 2) {
        if (freq[0] == freq[1]) {
            // Two interfaces on the same frequency count as one channel, and the HT40 marks of
            // both are kept together.
            taken = 1;
        } else {
            marks = 0;
            const int32_t apart = freq[0] > freq[1] ? freq[0] - freq[1] : freq[1] - freq[0];
            // Channels more than 24 MHz apart get the smaller guard. For 2412 and 2437 the ranges
            // become 0 to 24 and 21 to 49; the overlap is cleared twice without effect, and 29 of
            // the 79 channels stay free.
            if (apart > 24)
                guard = 4;
        }
    }
    for (uint32_t i = 0; i < taken; i++) {
        // Bluetooth channel k lies at 2402 + k MHz. A 20 MHz channel at 2437 gives k = 35 and the
        // range 25 to 45, widened by the guard of 7 to 18 to 52. With HT40PLUS the upper end moves
        // to 72.
        const int32_t k = (int32_t)freq[i] - 2402;
        int32_t low = k - 10, high = k + 10;
        if (marks == 0x3) {
            low = k - 20;
            high = k + 20;
        } else if (marks & 0x2) {
            high = k + 30;
        } else if (marks & 0x1) {
            low = k - 30;
        }
        low -= guard;
        high += guard;
        // The limits are what map_clear relies on: 2412 gives -7 to 27 and is cut to 0 to 27. For
        // a frequency far above the band the low end passes 78, so the range is empty and nothing
        // is cleared.
        if (low < 0)
            low = 0;
        if (high > 78)
            high = 78;
        if (low <= high)
            map_clear(map, low, high);
    }
    if (marks)
        kel_bt_set(&bt->flags2, wlan_ht40_2g);
    else
        kel_bt_clear(&bt->flags2, wlan_ht40_2g);
}

void kel_coex_mci_update_wlan_channels(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    // Reports the entries after the first two. The index stops at 3, matching the four entries
    // that kel_coex_mci_channel_map reads at most.
    for (uint32_t i = 2; i < bt->up2g_count; i++)
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) More than 2 2G WLAN channels. %d is skipped.\n",
                        bt->up2g_list[i < 4 ? i : 3]);
    uint8_t map[16];
    kel_coex_mci_channel_map(bt, map);
    if (bt->up2g_count == 0)
        dprint(sc, "(MCI) WLAN not use any 2G channel, unmask all for BT\n");
    else
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Num of available BT channels is %d\n", (int)map_count(map));
    uint32_t words[4];
    // Copying the 16 bytes keeps their order in memory and gives the state call properly aligned
    // words, which a cast of the byte array would not guarantee.
    std::memcpy(words, map, sizeof words);
    mci_state(sc, 16, words);
}
