/*
 * Keeps one process-wide log of calls and assertions that fakes append to and tests search by name
 * or fragment.
 */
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
    // Allocated once and never freed, so calls made while static objects are being destroyed still
    // find a live log.
    static ServiceLog* log = new ServiceLog();
    return *log;
}

void reset_services()
{
    // Settings are cleared too, so script them after the reset.
    services() = ServiceLog();
}

}  // namespace kel_fake
