// Country, regulatory domain and quiet periods: the device layer reads the
// country string, builds the channel list through the hardware layer's
// builder and hands it to the protocol layer.
#include <cstring>

#include "hal/kel_hal_channels.h"
#include "hal/kel_regdb.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_settings.h"

// Turns a country given by name or number into a channel list, and reports or sets the regulatory
// domain behind it. A country change resolves the code, records it in the device and builds the
// list with the chip awake. The queries go to the hardware layer or its country table. Quiet
// periods follow the same wake, call and restore order as the country change.
NTSTATUS kel_set_country(kel_dev* sc, const char* iso_name, uint16_t cc, uint32_t arg)
{
    uint32_t code = cc;
    uint32_t outdoor = 0;
    // Without two letters the numeric code is used and outdoor stays 0. The third character is
    // read only once the first two are known to be non-zero, so a two-letter string is not
    // overrun.
    if (iso_name && iso_name[0] && iso_name[1]) {
        // "USO" selects outdoor; "US", "US " and "USI" do not; "USX" is refused before anything is
        // stored.
        switch (iso_name[2]) {
        case 'O': outdoor = 1; break;
        case 'I':
        case ' ':
        case '\0': break;
        default: return STATUS_INVALID_PARAMETER;
        }
        code = kel_hal_find_country_by_iso(iso_name);
    }
    sc->sc_country_code = code;

    kel_ps_wakeup(sc);
    NTSTATUS status = kel_build_channel_list(sc, code, outdoor, sc->sc_config.xchanmode, arg, code);
    // The status is held in a local so that the wake is undone whether or not the build succeeded.
    kel_ps_restore(sc);
    return status;
}

void kel_get_current_country(kel_dev* sc, void* info)
{
    kel_country_info* out = static_cast<kel_country_info*>(info);
    kel_hal_regdomain_info ri;
    std::memset(&ri, 0, sizeof ri);
    kel_hal_get_regdomain_info(sc->sc_hal, &ri);
    std::memset(out, 0, sizeof *out);
    out->country_code = ri.country_code;
    out->regdomain = ri.regdomain;
    out->regdomain_5ghz = ri.regdomain_5ghz;
    out->regdomain_2ghz = ri.regdomain_2ghz;
    out->is_world = (uint8_t)ri.is_world;
    out->iso_name[0] = ri.iso_name[0];
    out->iso_name[1] = ri.iso_name[1];
    // Code 0 means no country, so its name is blanked; the space is added only after two real
    // letters, otherwise the third byte stays 0.
    if (out->country_code == 0) {
        out->iso_name[0] = 0;
        out->iso_name[1] = 0;
    } else if (out->iso_name[0] && out->iso_name[1]) {
        out->iso_name[2] = ' ';  // any environment
    }
}

// A non-zero mode_flag passes the low 16 bits straight to the hardware layer and rebuilds nothing
// here; zero sets the domain as a capability and then rebuilds the channel list.
NTSTATUS kel_set_regdomain(kel_dev* sc, uint32_t regdomain, uint32_t mode_flag)
{
    kel_hal* kh = sc->sc_hal;
    if (mode_flag) {
        uint32_t status = 0;
        return kh->kh_set_regulatory_domain(kh, (uint16_t)regdomain, &status) ? STATUS_SUCCESS
                                                                               : STATUS_UNSUCCESSFUL;
    }
    if (!kh->kh_set_capability(kh, KH_CAP_REG_DMN, 0, regdomain, nullptr))
        return STATUS_UNSUCCESSFUL;
    return kel_getchannels(sc, 0, 0, 1) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

uint32_t kel_get_regdomain(kel_dev* sc)
{
    // Stays the answer if the query fails without writing a value.
    uint32_t rd = 0;
    if (!kel_dev_hal_cap(sc->sc_hal, KH_CAP_REG_DMN, 0, &rd))
        kel_assert_noop("get_regdomain failed");
    return rd;
}

uint32_t kel_set_quiet(kel_dev* sc, uint32_t period, uint32_t duration, uint32_t next_start, uint32_t enable)
{
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    uint32_t rv = kh->kh_set_quiet(kh, period, duration, next_start, enable);
    kel_ps_restore(sc);
    return rv;
}

uint16_t kel_find_countrycode(kel_dev*, const char* iso_name) { return kel_hal_find_country_by_iso(iso_name); }

uint8_t kel_get_ctl_by_country(kel_dev*, const char* iso_name, uint32_t is_2ghz)
{
    return kel_hal_get_country_ctl(kel_hal_find_country_by_iso(iso_name), is_2ghz != 0);
}
