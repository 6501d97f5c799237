// Device-layer nodes: the record kept per station the protocol layer knows,
// its life cycle (attach, clean-up, tear-down, detach), power save and
// pause controls, and the signal and rate averages the protocol layer reads.
#include "lmac/kel_dev_core.h"

namespace {

// Manages the per-station record from allocation to release and answers signal and rate questions
// from it. Attach builds the record, ties it to its interface and rate state and puts it on the
// device's node list; clean-up waits for running transmits and empties the queues; detach unlinks
// and frees it. The pause and power-save calls hand over to the transmit path. A node's flags
// steer these steps, above all the clean and U-APSD bits.
constexpr uint32_t kActiveWaitUs = 100;
constexpr uint32_t kActiveReportUs = 100000;
constexpr uint8_t kSelBeacon = 0x08;
constexpr uint8_t kSelOther = 0x10;
constexpr uint8_t kSelAll = 0x01;
constexpr uint8_t kSelTx = 0x02;
constexpr uint8_t kSelExtension = 0x04;
constexpr uint8_t kTolerance = 8;   // byte of av_config node attach copies
constexpr int8_t kNoValue = -1;

// Null when no OS device is set; allocation and release both take their handle here, so they
// agree.
kdl_mem_handle* mem_of(kel_dev* sc) { return sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr; }

void post_node_event(kel_dev* sc, uint32_t event, uint32_t if_id, kel_node* an)
{
    kel_bt_coex_vap_event ev = {(uint64_t)(uintptr_t)an, if_id};
    kel_bt_coex_event(sc, event, &ev);
}

// An average held x 128 back to its unit, rounded half up.
uint32_t unscale(uint32_t v) { return (v % 128 >= 64) ? (v + 127) / 128 : v / 128; }

int32_t unscale_signed(int32_t v) { return (v % 128 >= 64) ? (v + 127) / 128 : v / 128; }

}  // namespace

kel_node* kel_node_attach(kel_dev* sc, uint32_t if_id, void* node, uint32_t tmp_node)
{
    // The range check comes before the array access; an index out of range and an empty slot both
    // end in a null result.
    kel_dev_vap* avp = if_id < KEL_MAX_VAPS ? sc->sc_vaps[if_id] : nullptr;
    if (!avp)
        return nullptr;
    // The callback asks for zeroed memory, so fields not set below start at 0.
    kel_node* an = (kel_node*)OS_MALLOC(mem_of(sc), sizeof(kel_node), kdl_os_mem_zero_cb);
    if (!an)
        return nullptr;
    an->an_node = node;
    an->an_sc = sc;
    an->an_avp = avp;
    kel_rate_node* rn = kel_rate_node_create((kel_rate_vap*)avp->av_rc);
    // Nothing else refers to the node yet, so freeing the memory undoes everything done so far.
    if (!rn) {
        OS_FREE(mem_of(sc), an);
        return nullptr;
    }
    an->an_rc = rn;
    kel_rate_node_stamp(an);
    if (tmp_node)
        an->an_flags |= KEL_NODE_TEMP;
    kel_tx_node_init(sc, an);
    kel_rx_node_init(sc, an);
    InitializeListHead(&an->an_uapsd_q);
    InitializeListHead(&an->an_uapsd_stage_q);
    an->an_uapsd_qdepth = 0;
    kdl_os_spin_lock_init(&an->an_swr_lock);
    InitializeListHead(&an->an_softxmit_q);
    an->an_swrenabled = 0;
    an->an_softxmit_qdepth = 0;
    an->an_total_swrtx_pendfrms = 0;
    an->an_swr_success = 0;
    an->an_swr_flushed = 0;

    // sc_node_lock guards the list links; detach takes the same lock to remove the entry.
    kdl_os_spin_lock(&sc->sc_node_lock);
    InsertHeadList(&sc->sc_nodes, &an->an_list);
    os_spin_unlock(&sc->sc_node_lock);

    rn->rn_short_retry_tolerance = avp->av_config[kTolerance];
    // Every slot starts at the "no sample" mark, because 0 would read as a real average.
    // kel_get_noderssi turns the mark into -1.
    for (auto& group : an->an_rssi)
        for (int32_t& v : group)
            v = KEL_RSSI_NONE;
    an->an_tx_rate_avg = an->an_rx_data_rate_avg = 0;
    an->an_tx_rate_last = an->an_rx_data_rate_last = 0;
    if (kel_dev_flags3(sc) & KEL_F3_BTCOEX)
        post_node_event(sc, KEL_BT_COEX_EVENT_NODE_ATTACH, if_id, an);
    kel_debug_print(sc, KEL_DBG_STATE, "%s: an %p\n", __func__, (void*)an);
    return an;
}

void kel_node_detach(kel_dev* sc, kel_node* an)
{
    if (kel_dev_flags3(sc) & KEL_F3_BTCOEX) {
        uint32_t if_id = 0;
        // The event needs an interface number but the node holds only a pointer, so the table is
        // searched for it. Empty slots are skipped explicitly, so a null an_avp cannot match one.
        while (if_id < KEL_MAX_VAPS && (!sc->sc_vaps[if_id] || sc->sc_vaps[if_id] != an->an_avp))
            if_id++;
        if (if_id < KEL_MAX_VAPS)
            post_node_event(sc, KEL_BT_COEX_EVENT_NODE_DETACH, if_id, an);
        else
            kel_debug_print(sc, KEL_DBG_STATE, "%s: (kel_bt_coex) Can't find vap for this node.\n", __func__);
    }
    // Transmit, receive and rate state hang off the node and go first; the node's own memory has
    // to be released last.
    kel_tx_node_free(sc, an);
    kel_rx_node_free(sc, an);
    kel_rate_node_destroy((kel_rate_node*)an->an_rc);
    an->an_rc = nullptr;
    kdl_os_spin_lock(&sc->sc_node_lock);
    RemoveEntryList(&an->an_list);
    os_spin_unlock(&sc->sc_node_lock);
    OS_FREE(mem_of(sc), an);
}

kel_node* kel_node_cleanup(kel_dev* sc, kel_node* an)
{
    // Set before the counter is read. In the other order a transmit could start between the read
    // and the flag and miss both checks.
    an->an_flags |= KEL_NODE_CLEAN;
    // The transmit path counts itself in before it looks at the clean flag:
    // frames already inside it still find the node intact.
    for (uint32_t waited = 0; InterlockedCompareExchange(&an->an_active_tx_cnt, 0, 0) != 0; waited += kActiveWaitUs) {
        OS_DELAY(kActiveWaitUs);
        if (waited > kActiveReportUs)
            kel_debug_print(sc, KEL_DBG_STATE, "%s: an_active_tx_cnt stuck. Investigate!!!\n", __func__);
    }
    if (kel_dev_flags2(sc) & KEL_F2_BIT10) {
        // The flush flag is set under the software-retry lock and the lock is released before the
        // queue is flushed.
        kdl_os_spin_lock(&an->an_swr_lock);
        an->an_flags |= KEL_NODE_SWR_FLUSH;
        os_spin_unlock(&an->an_swr_lock);
        kel_tx_flush_node_sxmitq(sc, an);
    }
    if (an->an_flags & KEL_NODE_UAPSD) {
        // The bit is cleared before the clean-up, so a second call on the same node skips this
        // step.
        an->an_flags &= (uint8_t)~KEL_NODE_UAPSD;
        kel_tx_uapsd_node_cleanup(sc, an);
    }
    kel_tx_node_cleanup(sc, an);
    kel_rx_node_cleanup(sc, an);
    return an;
}

void kel_node_teardown(kel_dev* sc, kel_node* an, uint32_t keep_aggr, uint32_t uapsd_clean)
{
    // With keep_aggr set, aggregation sessions survive and only the flags and the leaving mark
    // change.
    if (!keep_aggr) {
        for (uint8_t tid = 0; tid < KEL_NUM_TIDS; tid++) {
            if (kel_dev_flags(sc) & KEL_F_TX_AGGR)
                kel_tx_aggr_teardown(sc, an, tid);
            if (kel_dev_flags(sc) & KEL_F_RX_AGGR)
                kel_rx_aggr_teardown(sc, an, tid);
        }
    }
    // Stored whole: a sleeping station's flag does not outlive the tear-down.
    an->an_flags = uapsd_clean ? KEL_NODE_UAPSD : 0;
    if (sc->sc_opmode == HAL_M_HOSTAP)
        an->an_leaving = 1;
}

// The flag records that the station sleeps, and the pause stops its traffic.
// kel_node_pause_control makes the same transmit calls without touching the flag, so a node can be
// paused without counting as asleep.
void kel_node_set_pwrsave(kel_dev* sc, kel_node* an, uint32_t asleep)
{
    if (asleep) {
        an->an_flags |= KEL_NODE_PWRSAVE;
        kel_tx_node_pause(sc, an);
    } else {
        an->an_flags &= (uint8_t)~KEL_NODE_PWRSAVE;
        kel_tx_node_resume(sc, an);
    }
}

uint32_t kel_node_sched_tx(kel_dev* sc, kel_node* an, uint32_t more_data) { return kel_tx_node_sched(sc, an, more_data); }

void kel_node_pause_control(kel_dev* sc, kel_node* an, uint32_t pause)
{
    if (pause)
        kel_tx_node_pause(sc, an);
    else
        kel_tx_node_resume(sc, an);
}

NTSTATUS kel_vap_traffic_pause_control(kel_dev* sc, kel_node* an, uint32_t pause, uint32_t tid)
{
    // A null node or a TID out of range is ignored and still reported as success, so callers
    // cannot detect it by the status.
    if (!an || tid >= KEL_NUM_TIDS)
        return STATUS_SUCCESS;
    if (pause)
        kel_tx_pause_tid(sc, &an->an_tx_tid[tid]);
    else
        kel_tx_resume_tid(sc, &an->an_tx_tid[tid]);
    return STATUS_SUCCESS;
}

void kel_vap_pause_control(kel_dev* sc, uint32_t if_id, uint32_t pause, uint32_t ocs)
{
    kel_dev_vap* avp = nullptr;
    // 255 names no single interface: avp stays null and goes to the transmit path that way. Any
    // other number must name an existing interface, or the call ends before anything changes.
    if (if_id != 255) {
        avp = if_id < KEL_MAX_VAPS ? sc->sc_vaps[if_id] : nullptr;
        if (!avp) {
            kel_debug_print(sc, KEL_DBG_STATE, "%s: invalid interface id %u\n", __func__, if_id);
            return;
        }
    }
    sc->sc_ocs_pause_req = ocs;
    kel_debug_print(sc, KEL_DBG_STATE, "%s: if_id = %d, pause = %d\n", __func__, (int)if_id, (int)pause);
    kel_tx_vap_pause(sc, avp, pause);
}

int8_t kel_get_noderssi(kel_node* an, int32_t chain, uint32_t selector)
{
    if (!an || !an->an_sc)
        return kNoValue;
    kel_dev* sc = an->an_sc;
    // The chain is the protocol layer's byte: 0..2, or 0xFF for combined.
    const int32_t ch = (int8_t)(uint8_t)chain;
    if (ch < -1 || ch > 2)
        return kNoValue;
    uint32_t group;
    // The tests run in order of priority, so a selector with several group bits uses the first
    // match: 0x09 reads the beacon group, not the group of all frames.
    if (selector & kSelBeacon)
        group = KEL_RSSI_GROUP_BEACON;
    else if (selector & kSelOther)
        group = KEL_RSSI_GROUP_DATA;
    else if (selector & kSelAll)
        group = KEL_RSSI_GROUP_ALL;
    else if (selector & kSelTx)
        group = KEL_RSSI_GROUP_TX;
    else
        return kNoValue;
    // Chain 1 with the extension bit gives KEL_RSSI_EXT0 + 1. For the combined value the extension
    // bit has no effect.
    const uint32_t slot = ch < 0 ? KEL_RSSI_COMBINED : ((selector & kSelExtension) ? KEL_RSSI_EXT0 : KEL_RSSI_CTL0) + ch;
    // While the hardware processes beacons itself, the combined beacon value comes from the chip,
    // which needs a power-save hold. Single chains still come from the stored averages.
    if (group == KEL_RSSI_GROUP_BEACON && ch < 0 && an->an_node && kel_get_hwbeaconproc_active(sc)) {
        kel_ps_wakeup(sc);
        const int8_t v = kel_hw_beacon_rssi_get(sc);
        kel_ps_restore(sc);
        return v;
    }
    const int32_t v = an->an_rssi[group][slot];
    if (v == KEL_RSSI_NONE)
        return kNoValue;
    return (int8_t)unscale_signed(v);
}

uint32_t kel_get_node_rate_by_type(kel_node* an, uint32_t type)
{
    if (!an)
        return 0;
    // Only the low byte selects, so 0x103 acts like 3. Types 0 and 1 are averages that need
    // scaling back; 2 to 4 are last values, returned as stored.
    switch (type & 0xFF) {
    case 0:
        return an->an_tx_rate_avg ? unscale(an->an_tx_rate_avg) : 0;
    case 1:
        return an->an_rx_data_rate_avg ? unscale(an->an_rx_data_rate_avg) : 0;
    case 2:
        return an->an_tx_rate_last;
    case 3:
        return an->an_rx_data_rate_last;
    case 4:
        return an->an_tx_ratecode_last;
    default:
        return 0;
    }
}

uint32_t kel_node_get_rate_info(kel_dev*, kel_node* an)
{
    // Covers a null node as well as one whose rate state detach has already cleared; both give 0.
    const kel_rate_node* rn = an ? (const kel_rate_node*)an->an_rc : nullptr;
    return rn ? rn->rn_best_tput : 0;
}
