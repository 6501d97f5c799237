#include "tests/fakes/fake_lmac_services.h"

#include "lmac/kel_dev_core.h"
#include "lmac/kel_os_glue.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"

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
void note(const std::string& name) { log().note(name); }

int rb_quiet_timer(void*, kel_internal_timer*, PVOID, PVOID) { return 1; }

}  // namespace

/* ---- device features ------------------------------------------------------------------ */

void kel_led_init(kel_dev* sc, void*, kel_hal*, kel_led* led, const kel_led_config*, uint32_t)
{
    note("kel_led_init");
    led->sc = sc;
}

void kel_led_free(kel_led*) { note("kel_led_free"); }
void kel_led_scan_start(kel_led*) { note("kel_led_scan_start"); }
void kel_led_scan_end(kel_led*) { note("kel_led_scan_end"); }
void kel_led_suspend(kel_led*) { note("kel_led_suspend"); }
void kel_led_custom_set(kel_led*, uint32_t on, uint32_t, uint32_t arg)
{
    note("kel_led_custom_set");
    log().led_custom.push_back({on, arg});
}
void kel_led_reconfig(kel_dev*) { note("kel_led_reconfig"); }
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

uint32_t spectral_control(kel_dev*, uint32_t command, void*, uint32_t, void*, uint32_t*)
{
    note("spectral_control");
    return command;
}
void start_spectral_scan(kel_dev*) { note("start_spectral_scan"); }
void stop_current_scan(kel_dev*) { note("stop_current_scan"); }
uint32_t get_eacs_control_duty_cycle(kel_dev*) { return log().set.eacs_duty[0]; }
uint32_t get_eacs_extension_duty_cycle(kel_dev*) { return log().set.eacs_duty[1]; }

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

void kel_led_report_traffic(kel_led*, uint32_t length)
{
    if (!log().set.quiet)
        log().led_traffic.push_back(length);
}

void kel_smartant_rx_update(void*, const uint8_t*, const kel_rx_status*, uint32_t) { note("kel_smartant_rx_update"); }
void kel_slow_ant_div(kel_slow_antdiv*, const uint8_t*, const kel_rx_status*) { note("kel_slow_ant_div"); }
void kel_ant_comb_update(kel_ant_comb*, const kel_rx_status*) { note("kel_ant_comb_update"); }
void kel_rb_rx_event(kel_dev*) { note("kel_rb_rx_event"); }
void kel_rb_manual_hook(kel_dev*, uint32_t on) { note(on ? "kel_rb_manual_hook:1" : "kel_rb_manual_hook:0"); }
void kel_rb_start(kel_dev*) { note("kel_rb_start"); }
void kel_rb_set_callback(kel_rb*, const uint8_t*) { note("kel_rb_set_callback"); }



uint32_t kel_spectral_phyerr_filter(kel_dev*, kel_buf*, const kel_rx_status*)
{
    return log().set.spectral_accepts;
}

void kel_process_spectraldata(kel_dev*, kel_buf*, const kel_rx_status*, uint64_t) { note("kel_process_spectraldata"); }
