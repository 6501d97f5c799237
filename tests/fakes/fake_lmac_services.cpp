#include "tests/fakes/fake_lmac_services.h"

#include "lmac/kel_dev_core.h"
#include "lmac/kel_os_glue.h"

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
    unsigned rc = services().rate_ctx_live;
    unsigned gt = services().gen_timers_live;
    services() = ServiceLog();
    services().rate_ctx_live = rc;
    services().gen_timers_live = gt;
}

}  // namespace kel_fake

namespace {

kel_fake::ServiceLog& log() { return kel_fake::services(); }
void note(const char* name) { log().calls.push_back(name); }

constexpr ULONG kTagRate = KEL_POOL_TAG("ratM");
constexpr ULONG kTagGenTimer = KEL_POOL_TAG("GenT");

int rb_quiet_timer(void*, kel_internal_timer*, PVOID, PVOID) { return 1; }

}  // namespace

/* ---- assertion sink ------------------------------------------------------- */

void kel_assert_noop(const char* text, ...) { log().asserts.push_back(text ? text : ""); }

/* ---- miniport ----------------------------------------------------------------- */

void OsRequestReset(kel_dev*) { note("OsRequestReset"); }
void OsSetRadioState(kel_dev*, int) { note("OsSetRadioState"); }

/* ---- reset protocol, channel change, radio switch, generic timers ------------------ */

void kel_reset_wait_tx_rx_finished(kel_dev*) { note("kel_reset_wait_tx_rx_finished"); }

NTSTATUS kel_wait_sc_inuse_cnt(kel_dev*, uint32_t)
{
    note("kel_wait_sc_inuse_cnt");
    return STATUS_SUCCESS;
}

void kel_chan_change(kel_dev*, const kel_channel*) { note("kel_chan_change"); }
void kel_calibrate(kel_dev*) { note("kel_calibrate"); }

int kel_rfkill_attach(kel_dev* sc)
{
    note("kel_rfkill_attach");
    sc->sc_rfkill.rf_use_intr = log().set.rfkill_use_intr ? 1 : 0;
    return 0;
}

void kel_rfkill_detach(kel_dev*) { note("kel_rfkill_detach"); }
void kel_rfkill_delay_detect(kel_dev*) { note("kel_rfkill_delay_detect"); }

int kel_gen_timer_attach(kel_dev*)
{
    note("kel_gen_timer_attach");
    return 0;
}

void kel_gen_timer_detach(kel_dev*) { note("kel_gen_timer_detach"); }

kel_gen_timer* kel_gen_timer_alloc(kel_dev*, uint32_t, kel_gen_timer_fn, kel_gen_timer_fn, kel_gen_timer_fn, void*)
{
    note("kel_gen_timer_alloc");
    if (!log().set.gen_timer_ok)
        return nullptr;
    PVOID p = nullptr;
    if (NdisAllocateMemoryWithTag(&p, 32, kTagGenTimer) != NDIS_STATUS_SUCCESS)
        return nullptr;
    log().gen_timers_live++;
    return (kel_gen_timer*)p;
}

void kel_gen_timer_free(kel_dev*, kel_gen_timer* timer)
{
    note("kel_gen_timer_free");
    if (timer) {
        NdisFreeMemory(timer, 0, 0);
        log().gen_timers_live--;
    }
}

void kel_gen_timer_stop(kel_dev*, kel_gen_timer*) { note("kel_gen_timer_stop"); }

void kel_set_def_antenna(kel_dev*, uint32_t) { note("kel_set_def_antenna"); }
void kel_tx_flush_start_mark(kel_dev*) { note("kel_tx_flush_start_mark"); }

/* ---- transmit and receive engine ------------------------------------------------------ */

kel_txq* kel_txq_setup(kel_dev* sc, uint32_t qtype, uint32_t)
{
    note("kel_txq_setup");
    if (qtype == KH_TXQ_CAB && !log().set.cabq_ok)
        return nullptr;
    uint32_t q = qtype == KH_TXQ_CAB ? 8 : 0;
    sc->sc_txq[q].axq_qnum = q;
    sc->sc_txqsetup |= 1u << q;
    return &sc->sc_txq[q];
}

void kel_txq_release(kel_dev* sc, kel_txq* txq)
{
    note("kel_txq_release");
    sc->sc_txqsetup &= ~(1u << txq->axq_qnum);
}

int kel_set_tx(kel_dev* sc)
{
    note("kel_set_tx");
    for (uint32_t q = 0; q < 4; q++) {
        sc->sc_txq[q].axq_qnum = q;
        sc->sc_txqsetup |= 1u << q;
        sc->sc_haltype2q[q] = (int32_t)q;
    }
    return log().set.set_tx_result;
}

int kel_cabq_update(kel_dev*)
{
    note("kel_cabq_update");
    return 0;
}

uint32_t kel_beaconq_setup(kel_dev*, kel_hal*)
{
    note("kel_beaconq_setup");
    return log().set.beaconq;
}

NTSTATUS kel_cfendq_config(kel_dev*)
{
    note("kel_cfendq_config");
    return log().set.cfendq_status;
}

void kel_draintxq(kel_dev*, uint32_t, uint32_t) { note("kel_draintxq"); }
void kel_reset_draintxq(kel_dev*, uint32_t, uint32_t) { note("kel_reset_draintxq"); }
void kel_tx_edma_tasklet(kel_dev*) { note("kel_tx_edma_tasklet"); }
int kel_stub_zero_ap(void*) { return 0; }
int kel_c3_war_timeout(void*, kel_internal_timer*, PVOID, PVOID) { return 1; }

NTSTATUS kel_startrecv(kel_dev*)
{
    note("kel_startrecv");
    return log().set.startrecv_status;
}

uint32_t kel_stoprecv(kel_dev*, uint32_t)
{
    note("kel_stoprecv");
    return 1;
}

void kel_flushrecv(kel_dev*) { note("kel_flushrecv"); }

NTSTATUS kel_rx_edma_init(kel_dev*, uint32_t)
{
    note("kel_rx_edma_init");
    return STATUS_SUCCESS;
}

void kel_rx_edma_cleanup(kel_dev*) { note("kel_rx_edma_cleanup"); }

uint32_t kel_rx_edma_tasklet(kel_dev*, uint32_t)
{
    note("kel_rx_edma_tasklet");
    return 0;
}

void kel_rx_edma_requeue(kel_dev*, wbuf*) { note("kel_rx_edma_requeue"); }

void kel_beacon_attach(kel_dev*) { note("kel_beacon_attach"); }
void kel_beacon_detach(kel_dev*) { note("kel_beacon_detach"); }
void kel_beacon_config(kel_dev*, uint32_t, uint32_t) { note("kel_beacon_config"); }

int kel_apply_paprd_table(kel_dev*)
{
    note("kel_apply_paprd_table");
    return 0;
}

kel_rate_ctx* kel_rate_ctx_create(kel_hal*)
{
    note("kel_rate_ctx_create");
    if (!log().set.rate_ctx_ok)
        return nullptr;
    PVOID p = nullptr;
    if (NdisAllocateMemoryWithTag(&p, 64, kTagRate) != NDIS_STATUS_SUCCESS)
        return nullptr;
    log().rate_ctx_live++;
    return (kel_rate_ctx*)p;
}

void kel_rate_ctx_destroy(kel_rate_ctx* rc)
{
    note("kel_rate_ctx_destroy");
    if (rc) {
        NdisFreeMemory(rc, 0, 0);
        log().rate_ctx_live--;
    }
}

int kel_rate_global_setup(void)
{
    note("kel_rate_global_setup");
    return 0;
}

void kel_rate_notify(kel_node*) { note("kel_rate_notify"); }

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
