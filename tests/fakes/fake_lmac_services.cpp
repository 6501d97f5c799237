#include "tests/fakes/fake_lmac_services.h"

#include "lmac/kel_dev_core.h"
#include "lmac/kel_os_glue.h"
#include "ndis/mp_wbuf_pool.h"

namespace kel_fake {

size_t ServiceLog::count(const std::string& name) const
{
    size_t n = 0;
    for (const std::string& c : calls)
        n += c == name;
    return n;
}

bool ServiceLog::asserted(const std::string& fragment) const
{
    for (const std::string& a : asserts)
        if (a.find(fragment) != std::string::npos)
            return true;
    return false;
}

void ServiceLog::note(const std::string& name)
{
    if (!set.quiet)
        calls.push_back(name);
}

long ServiceLog::index_of(const std::string& name, size_t from) const
{
    for (size_t i = from; i < calls.size(); i++)
        if (calls[i] == name)
            return (long)i;
    return -1;
}

ServiceLog& services()
{
    static ServiceLog* log = new ServiceLog();
    return *log;
}

void reset_services()
{
    services() = ServiceLog();
}

}  // namespace kel_fake

namespace {

kel_fake::ServiceLog& log() { return kel_fake::services(); }
void note(const char* name) { log().note(name); }


int rb_quiet_timer(void*, kel_internal_timer*, PVOID, PVOID) { return 1; }

}  // namespace

/* ---- assertion sink ------------------------------------------------------- */

void kel_assert_noop(const char* text, ...) { log().asserts.push_back(text ? text : ""); }

/* ---- miniport ----------------------------------------------------------------- */

void OsRequestReset(kel_dev*) { note("OsRequestReset"); }
void OsSetRadioState(kel_dev*, int) { note("OsSetRadioState"); }

void OsIndicateReceive(kel_dev* sc)
{
    note("OsIndicateReceive");
    if (log().set.os_runs_tasklets && sc->sc_ops.rx_tasklet)
        sc->sc_ops.rx_tasklet(sc, 0);
}

void OsTxComplete(kel_dev* sc)
{
    note("OsTxComplete");
    if (log().set.os_runs_tasklets && sc->sc_ops.tx_tasklet)
        sc->sc_ops.tx_tasklet(sc);
}

// A receive buffer of the miniport's kind, its data mapped for the device.
wbuf* OsAllocRxWbuf(kel_dev* sc, uint32_t size)
{
    note("OsAllocRxWbuf");
    kel_fake::ServiceLog& l = log();
    if (l.set.rx_wbuf_fail_after >= 0 && l.rx_wbufs_given >= l.set.rx_wbuf_fail_after)
        return nullptr;
    wbuf* buf = MpAllocRxBuffer(sc->sc_osdev ? sc->sc_osdev->Adapter : nullptr, size);
    if (buf)
        l.rx_wbufs_given++;
    return buf;
}

/* ---- radio switch ------------------------------------------------------ */

int kel_rfkill_attach(kel_dev* sc)
{
    note("kel_rfkill_attach");
    sc->sc_rfkill.rf_use_intr = log().set.rfkill_use_intr ? 1 : 0;
    return 0;
}

void kel_rfkill_detach(kel_dev*) { note("kel_rfkill_detach"); }
void kel_rfkill_delay_detect(kel_dev*) { note("kel_rfkill_delay_detect"); }

void kel_set_def_antenna(kel_dev*, uint32_t antenna)
{
    note("kel_set_def_antenna");
    log().def_antennas.push_back(antenna);
}
void kel_tx_flush_start_mark(kel_dev*) { note("kel_tx_flush_start_mark"); }

/* ---- transmit and receive engine ------------------------------------------------------ */

/* ---- device features ------------------------------------------------------------------ */

int kel_bt_coex_attach(kel_dev* sc)
{
    note("kel_bt_coex_attach");
    if (log().set.btcoex_sets_active)
        sc->sc_flags3 |= KEL_F3_BTCOEX;
    return 0;
}

void kel_bt_coex_detach(kel_dev*) { note("kel_bt_coex_detach"); }

uint32_t kel_bt_coex_event(kel_dev* sc, uint32_t event, void* value)
{
    note("kel_bt_coex_event");
    log().bt_events.push_back(event);
    log().bt_event_values.push_back(value ? *(uint32_t*)value : 0xFFFFFFFF);
    if (log().set.on_bt_event)
        log().set.on_bt_event(sc, event, log().bt_event_values.back());
    return 0;
}

uint32_t kel_bt_coex_get_info(kel_dev*, uint32_t, void*)
{
    note("kel_bt_coex_get_info");
    return log().set.bt_coex_info;
}

int kel_coex_mci_defer_setup(kel_dev* sc)
{
    note("kel_coex_mci_defer_setup");
    sc->sc_mci.mci_attached = 1;
    return 0;
}

void kel_coex_mci_detach(kel_dev*) { note("kel_coex_mci_detach"); }

void kel_led_init(kel_dev* sc, void*, kel_hal*, kel_led* led, const kel_led_config*, uint32_t)
{
    note("kel_led_init");
    led->sc = sc;
}

void kel_led_free(kel_led*) { note("kel_led_free"); }
void kel_led_start_control(kel_led*, uint32_t) { note("kel_led_start_control"); }
void kel_led_enable(kel_led*) { note("kel_led_enable"); }
void kel_led_disable(kel_led*) { note("kel_led_disable"); }
void kel_led_halt_control(kel_led*) { note("kel_led_halt_control"); }

void kel_led_state_transition_locked(kel_led*, uint32_t state)
{
    note("kel_led_state_transition_locked");
    if (!log().set.quiet)
        log().led_states.push_back(state);
}

int spectral_attach(kel_dev*)
{
    note("spectral_attach");
    return log().set.spectral_ok ? 1 : 0;
}

void spectral_detach(kel_dev*) { note("spectral_detach"); }

bool kel_smartant_attach(kel_dev*)
{
    note("kel_smartant_attach");
    return log().set.smartant_ok;
}

void kel_smartant_detach(kel_dev*) { note("kel_smartant_detach"); }
void kel_smartant_vap_up(void*, const uint8_t*) { note("kel_smartant_vap_up"); }
void kel_smartant_vap_down(void*) { note("kel_smartant_vap_down"); }
void kel_smartant_peer_lookup(void*, const uint8_t*) { note("kel_smartant_peer_lookup"); }
void kel_smartant_chan_config(void*, const kel_channel*) { note("kel_smartant_chan_config"); }

void kel_smartant_rate_hook(void*, uint32_t rate_kbps)
{
    if (!log().set.quiet)
        log().smartant_rates.push_back(rate_kbps);
}

int spectral_scan_enable(kel_dev*)
{
    note("spectral_scan_enable");
    return log().set.spectral_enable_result;
}

void kel_slow_ant_div_start(kel_slow_antdiv*, uint8_t value, const uint8_t*)
{
    note("kel_slow_ant_div_start");
    log().slow_antdiv_starts.push_back(value);
}

void kel_slow_ant_div_stop(kel_slow_antdiv*) { note("kel_slow_ant_div_stop"); }

void kel_slow_ant_div_init(kel_slow_antdiv* antdiv, kel_dev* sc, int8_t, uint32_t, uint32_t)
{
    note("kel_slow_ant_div_init");
    antdiv->sc = sc;
}

void kel_ant_comb_init(kel_ant_comb* comb, kel_dev* sc)
{
    note("kel_ant_comb_init");
    comb->sc = sc;
}

// As the detector does: its quiet timer is the device's.
void kel_rb_attach(kel_dev* sc)
{
    note("kel_rb_attach");
    sc->sc_rb.sc = sc;
    kel_internal_timer_init(sc->sc_osdev, &sc->sc_rb.timer, sc->sc_rb_timeout, rb_quiet_timer, &sc->sc_rb);
}

/* ---- later units of the transmit and receive engine --------------------------------------- */

// Software retry.
bool kel_tx_swretry_eligible(kel_dev*, kel_buf*)
{
    note("kel_tx_swretry_eligible");
    return log().set.swretry_eligible;
}

kel_buf* kel_tx_clone_buf(kel_dev*, kel_txq*, LIST_ENTRY*, kel_buf*)
{
    note("kel_tx_clone_buf");
    return nullptr;
}

int kel_tx_mpdu_resend(kel_dev* sc, kel_txq*, LIST_ENTRY* bf_head)
{
    note("kel_tx_mpdu_resend");
    // As a dropped resend ends: the frame completes as failed.
    if (kel_buf* bf = kel_list_first(bf_head))
        kel_tx_complete_buf(sc, bf, bf_head, 0);
    return 15;
}

void kel_tx_flush_node_sxmitq(kel_dev*, kel_node*) { note("kel_tx_flush_node_sxmitq"); }
void kel_tx_drain_sxmitq(kel_dev*, kel_node*) { note("kel_tx_drain_sxmitq"); }

// Block-ack agreements: the tid and access-category records as the node
// code's callers find them (lists empty, every tid on its category's queue).
void kel_tx_node_init(kel_dev* sc, kel_node* an)
{
    note("kel_tx_node_init");
    for (uint32_t ac = 0; ac < KEL_NUM_ACS; ac++) {
        an->an_tx_ac[ac].qnum = (uint32_t)sc->sc_haltype2q[ac];
        InitializeListHead(&an->an_tx_ac[ac].ac_qelem);
        InitializeListHead(&an->an_tx_ac[ac].tid_q);
    }
    for (uint32_t t = 0; t < KEL_NUM_TIDS; t++) {
        kel_tx_tid& tid = an->an_tx_tid[t];
        tid.tidno = (int32_t)t;
        tid.baw_size = 64;
        tid.node = an;
        tid.ac = &an->an_tx_ac[kel_tid_to_ac(t)];
        InitializeListHead(&tid.buf_q);
        InitializeListHead(&tid.tid_qelem);
    }
}

void kel_tx_node_cleanup(kel_dev*, kel_node*) { note("kel_tx_node_cleanup"); }
void kel_tx_node_free(kel_dev*, kel_node*) { note("kel_tx_node_free"); }
void kel_tx_aggr_teardown(kel_dev*, kel_node*, uint8_t) { note("kel_tx_aggr_teardown"); }
void kel_tx_node_pause(kel_dev*, kel_node*) { note("kel_tx_node_pause"); }
void kel_tx_node_resume(kel_dev*, kel_node*) { note("kel_tx_node_resume"); }

void kel_tx_pause_tid(kel_dev*, kel_tx_tid* tid)
{
    note("kel_tx_pause_tid");
    tid->paused++;
}

void kel_tx_resume_tid(kel_dev*, kel_tx_tid* tid)
{
    note("kel_tx_resume_tid");
    tid->paused--;
}

uint32_t kel_tx_node_sched(kel_dev*, kel_node*, uint32_t)
{
    note("kel_tx_node_sched");
    return log().set.node_sched_result;
}

// Aggregation scheduler: a frame goes straight to its hardware queue with
// the rate series it carries; a refused one completes as failed.
void kel_txq_schedule(kel_dev*, kel_txq*) { note("kel_txq_schedule"); }
void kel_txq_drain_tids(kel_dev*, kel_txq*) { note("kel_txq_drain_tids"); }

NTSTATUS kel_tx_enqueue_normal(kel_dev* sc, kel_txq* txq, kel_tx_tid*, LIST_ENTRY* bf_head, kel_tx_control*)
{
    note("kel_tx_enqueue_normal");
    kel_buf* bf = kel_list_first(bf_head);
    if (!bf)
        return STATUS_SUCCESS;
    if (!bf->bf_lastbf) {
        bf->bf_lastbf = kel_list_last(bf_head);
        bf->bf_nframes = 1;
    }
    if (bf->bf_node)
        kel_tx_set_rate(sc, bf);
    NTSTATUS status = kel_tx_txqaddbuf(sc, txq, bf_head);
    if (status != STATUS_SUCCESS) {
        os_spin_unlock(&txq->axq_lock);
        kel_tx_complete_buf(sc, bf, bf_head, 0);
        kdl_os_spin_lock(&txq->axq_lock);
    }
    return status;
}

NTSTATUS kel_tx_enqueue_aggr(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* bf_head, kel_tx_control* txctl)
{
    note("kel_tx_enqueue_aggr");
    kel_tx_enqueue_normal(sc, txq, tid, bf_head, txctl);
    return STATUS_SUCCESS;
}

void kel_tx_sched_tid_now(kel_dev*, kel_tx_tid*) { note("kel_tx_sched_tid_now"); }

void kel_tx_complete_resume_tid(kel_dev* sc, kel_buf* bf, LIST_ENTRY* bf_head, int txok)
{
    note("kel_tx_complete_resume_tid");
    kel_tx_complete_buf(sc, bf, bf_head, txok);
}

// Aggregate completion.
void kel_tx_complete_aggr_rifs(kel_dev* sc, kel_txq*, kel_buf* bf, LIST_ENTRY* bf_head, const kel_tx_status*,
                               int txok)
{
    note("kel_tx_complete_aggr_rifs");
    kel_tx_complete_buf(sc, bf, bf_head, txok);
}

uint32_t kel_tx_num_badfrms(kel_dev*, kel_buf* bf, const kel_tx_status*, int txok)
{
    note("kel_tx_num_badfrms");
    return txok ? 0 : bf->bf_nframes;
}

// U-APSD frames.
NTSTATUS kel_tx_uapsd_init(kel_dev*)
{
    note("kel_tx_uapsd_init");
    return log().set.uapsd_init_status;
}

void kel_tx_uapsd_cleanup(kel_dev*) { note("kel_tx_uapsd_cleanup"); }

void kel_tx_queue_uapsd(kel_dev* sc, kel_txq*, LIST_ENTRY* bf_head, kel_tx_control*)
{
    note("kel_tx_queue_uapsd");
    if (kel_buf* bf = kel_list_first(bf_head))
        kel_tx_complete_buf(sc, bf, bf_head, 1);
}

void kel_tx_uapsd_complete(kel_dev* sc, kel_node*, kel_buf* bf, LIST_ENTRY* bf_head, int txok)
{
    note("kel_tx_uapsd_complete");
    kel_tx_complete_buf(sc, bf, bf_head, txok);
}

void kel_tx_uapsdqnulbf_complete(kel_dev*, kel_buf*, bool) { note("kel_tx_uapsdqnulbf_complete"); }
void kel_tx_uapsd_draintxq(kel_dev*) { note("kel_tx_uapsd_draintxq"); }
void kel_tx_uapsd_node_cleanup(kel_dev*, kel_node*) { note("kel_tx_uapsd_node_cleanup"); }
void kel_tx_vap_pause(kel_dev*, kel_dev_vap*, uint32_t) { note("kel_tx_vap_pause"); }

void kel_tx_flush_end_mark(kel_dev*) { note("kel_tx_flush_end_mark"); }

// Receive reorder.
int32_t kel_ampdu_input(kel_dev*, kel_node*, wbuf*, kel_rx_ind*)
{
    note("kel_ampdu_input");
    return log().set.ampdu_input_result;
}

void kel_rx_node_init(kel_dev*, kel_node*) { note("kel_rx_node_init"); }
void kel_rx_node_cleanup(kel_dev*, kel_node*) { note("kel_rx_node_cleanup"); }
void kel_rx_aggr_teardown(kel_dev*, kel_node*, uint8_t) { note("kel_rx_aggr_teardown"); }

// Radio switch.
uint32_t kel_rfkill_gpio_intr(kel_dev*)
{
    note("kel_rfkill_gpio_intr");
    return log().set.rfkill_gpio_changed;
}

void kel_rfkill_intr_dpc(kel_dev*) { note("kel_rfkill_intr_dpc"); }

// Device features.
NTSTATUS kel_coex_mci_setup(kel_dev*)
{
    note("kel_coex_mci_setup");
    return log().set.mci_setup_status;
}

void kel_bt_coex_gpio_intr(kel_dev*) { note("kel_bt_coex_gpio_intr"); }
void kel_coex_mci_isr(kel_dev*) { note("kel_coex_mci_isr"); }

uint32_t kel_bt_coex_series_adjust(kel_dev*, uint32_t chainmask, uint32_t)
{
    note("kel_bt_coex_series_adjust");
    return chainmask;
}

void kel_bt_coex_rx_update(kel_dev*, const kel_rx_status*) {}

void kel_led_report_traffic(kel_led*, uint32_t length)
{
    if (!log().set.quiet)
        log().led_traffic.push_back(length);
}

void kel_smartant_rx_update(void*, const uint8_t*, const kel_rx_status*, uint32_t) { note("kel_smartant_rx_update"); }
void kel_slow_ant_div(kel_slow_antdiv*, const uint8_t*, const kel_rx_status*) { note("kel_slow_ant_div"); }
void kel_ant_comb_update(kel_ant_comb*, const kel_rx_status*) { note("kel_ant_comb_update"); }
void kel_rb_rx_event(kel_dev*) { note("kel_rb_rx_event"); }

uint32_t kel_spectral_phyerr_filter(kel_dev*, kel_buf*, const kel_rx_status*)
{
    return log().set.spectral_accepts;
}

void kel_process_spectraldata(kel_dev*, kel_buf*, const kel_rx_status*, uint64_t) { note("kel_process_spectraldata"); }
