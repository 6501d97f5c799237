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

}  // namespace

/* ---- device features ------------------------------------------------------------------ */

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

/* ---- later units of the transmit and receive engine --------------------------------------- */

void kel_smartant_rx_update(void*, const uint8_t*, const kel_rx_status*, uint32_t) { note("kel_smartant_rx_update"); }
void kel_slow_ant_div(kel_slow_antdiv*, const uint8_t*, const kel_rx_status*) { note("kel_slow_ant_div"); }
void kel_ant_comb_update(kel_ant_comb*, const kel_rx_status*) { note("kel_ant_comb_update"); }

