// The adapters' parameters as NDIS answers them: NdisOpenConfigurationEx on
// an adapter handle, typed reads with NDIS's conversions, writes into the
// adapter's table, and the network address override.
#include <cstring>

#include "platform/host/host.h"
#include "platform/sim_control.h"

namespace host {

namespace {

// Parameter names are stored and looked up in this form, which makes them case-insensitive. Only A
// to Z change; other characters are compared as they are.
std::u16string fold(std::u16string s)
{
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z')
            c = (char16_t)(c - u'A' + u'a');
    return s;
}

// Marks a live configuration handle: set on opening, zeroed on closing, and checked by
// ConfigAccess::open before a handle is used.
constexpr uint32_t kConfigMagic = 0x434F4E46;

// One open configuration: the values it handed out live until it closes.
struct Configuration {
    uint32_t magic;
    Adapter* adapter;
    // The driver holds raw pointers to these objects. Each has its own allocation because a
    // growing vector moves its elements, and a short string keeps its characters inside the string
    // object, so moving it would change their address.
    std::vector<std::unique_ptr<NDIS_CONFIGURATION_PARAMETER>> answers;
    std::vector<std::unique_ptr<std::u16string>> texts;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> addresses;
};

bool parse_integer(const std::u16string& text, ULONG base, ULONG* out)
{
    UNICODE_STRING u{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), (PWSTR)text.data()};
    return RtlUnicodeStringToInteger(&u, base, out) == STATUS_SUCCESS;
}

int hex_digit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

}  // namespace

struct ConfigAccess {
    // The handle is only compared with the running host's adapters, not dereferenced, so an
    // unknown one simply gives null.
    static Adapter* adapter_of(NDIS_HANDLE handle)
    {
        Host* h = Host::current();
        if (!h)
            return nullptr;
        for (auto& a : h->adapters_)
            if (a.get() == handle)
                return a.get();
        return nullptr;
    }
    static Configuration* open(NDIS_HANDLE handle)
    {
        auto* c = (Configuration*)handle;
        if (!c || c->magic != kConfigMagic) {
            plat::verifier_report("NDIS configuration: %p is not an open configuration", handle);
            return nullptr;
        }
        return c;
    }
    // The adapter's own value hides the host's value of the same name. The result points into the
    // table itself, so it is good only until that entry is changed or removed.
    static const Parameter* find(Adapter* a, const std::u16string& name)
    {
        std::u16string key = fold(name);
        auto it = a->parameters_.find(key);
        if (it != a->parameters_.end())
            return &it->second;
        Host* h = Host::current();
        auto hit = h->parameters_.find(key);
        return hit == h->parameters_.end() ? nullptr : &hit->second;
    }
    // Writes land in the adapter's table alone, leaving the host's value for other adapters. The
    // one name held in fail_write_ is refused, and a refused write is not counted.
    static NDIS_STATUS write(Adapter* a, const std::u16string& name, const Parameter& p)
    {
        if (!a->fail_write_.empty() && fold(a->fail_write_) == fold(name))
            return NDIS_STATUS_FAILURE;
        a->parameters_[fold(name)] = p;
        a->parameter_writes_++;
        return NDIS_STATUS_SUCCESS;
    }
    static void count_open(Adapter* a, int delta) { a->open_configurations_ += delta; }
    static ParameterTable& host_table(Host* h) { return h->parameters_; }
};

void Adapter::set_parameter(const std::u16string& name, ULONG value) { parameters_[fold(name)] = Parameter{false, value, {}}; }

void Adapter::set_parameter(const std::u16string& name, const std::u16string& text)
{
    parameters_[fold(name)] = Parameter{true, 0, text};
}

// Looks in the adapter's own table only, without the fallback to the host's values that a read
// through NDIS has.
const Parameter* Adapter::parameter(const std::u16string& name) const
{
    auto it = parameters_.find(fold(name));
    return it == parameters_.end() ? nullptr : &it->second;
}

void Host::set_parameter(const std::u16string& name, ULONG value) { parameters_[fold(name)] = Parameter{false, value, {}}; }

void Host::set_parameter(const std::u16string& name, const std::u16string& text)
{
    parameters_[fold(name)] = Parameter{true, 0, text};
}

void Host::remove_parameter(const std::u16string& name) { parameters_.erase(fold(name)); }

}  // namespace host

using host::ConfigAccess;
using host::Configuration;

NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT object, PNDIS_HANDLE configuration_handle)
{
    // A wrong interrupt level is reported but does not stop the call, whereas a malformed object
    // does.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        plat::verifier_report("NdisOpenConfigurationEx: called above PASSIVE level");
    if (!object || !configuration_handle || object->Header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
        object->Header.Revision != NDIS_CONFIGURATION_OBJECT_REVISION_1 ||
        object->Header.Size < sizeof(NDIS_CONFIGURATION_OBJECT)) {
        plat::verifier_report("NdisOpenConfigurationEx: malformed configuration object");
        return NDIS_STATUS_FAILURE;
    }
    *configuration_handle = nullptr;
    host::Adapter* a = ConfigAccess::adapter_of(object->NdisHandle);
    if (!a)
        return NDIS_STATUS_FAILURE;
    // The handle is this heap object. It belongs to the driver until NdisCloseConfiguration
    // deletes it, and the open count goes up and down with it.
    auto* c = new Configuration{host::kConfigMagic, a, {}, {}, {}};
    ConfigAccess::count_open(a, 1);
    *configuration_handle = c;
    return NDIS_STATUS_SUCCESS;
}

// Deleting the configuration frees every parameter, string and address read through it, so the
// driver must have copied what it wants to keep.
void NdisCloseConfiguration(NDIS_HANDLE configuration_handle)
{
    Configuration* c = ConfigAccess::open(configuration_handle);
    if (!c)
        return;
    ConfigAccess::count_open(c->adapter, -1);
    c->magic = 0;
    delete c;
}

// Failure and a null parameter are set first, so each early return below already carries the right
// answer.
void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameter,
                           NDIS_HANDLE configuration_handle, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type)
{
    *status = NDIS_STATUS_FAILURE;
    *parameter = nullptr;
    Configuration* c = ConfigAccess::open(configuration_handle);
    if (!c || !keyword || !keyword->Buffer)
        return;
    // Length counts bytes and the keyword needs no terminator, so the name is cut by length: 28
    // bytes are 14 characters.
    const host::Parameter* p =
        ConfigAccess::find(c->adapter, std::u16string(keyword->Buffer, keyword->Length / sizeof(WCHAR)));
    if (!p)
        return;
    auto answer = std::make_unique<NDIS_CONFIGURATION_PARAMETER>();
    std::memset(answer.get(), 0, sizeof *answer);
    // A stored integer is answered as an integer whatever type was asked for; only stored text is
    // converted.
    if (!p->is_string) {
        answer->ParameterType = NdisParameterInteger;
        answer->ParameterData.IntegerData = p->integer;
    } else if (type == NdisParameterInteger || type == NdisParameterHexInteger) {
        // The requested type picks the base: the text "10" reads as 10 for an integer and as 16
        // for a hex integer. Text that does not parse leaves the failure in place.
        ULONG v;
        if (!host::parse_integer(p->text, type == NdisParameterHexInteger ? 16 : 10, &v))
            return;
        answer->ParameterType = type;
        answer->ParameterData.IntegerData = v;
    } else {
        auto text = std::make_unique<std::u16string>(p->text);
        answer->ParameterType = NdisParameterString;
        answer->ParameterData.StringData.Buffer = (PWSTR)text->data();
        answer->ParameterData.StringData.Length = (USHORT)(text->size() * sizeof(WCHAR));
        // The maximum length includes the terminator and the length does not: "abc" gives 6 and 8
        // bytes.
        answer->ParameterData.StringData.MaximumLength = (USHORT)((text->size() + 1) * sizeof(WCHAR));
        c->texts.push_back(std::move(text));
    }
    *parameter = answer.get();
    c->answers.push_back(std::move(answer));
    *status = NDIS_STATUS_SUCCESS;
}

void NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE configuration_handle, PNDIS_STRING keyword,
                            PNDIS_CONFIGURATION_PARAMETER parameter)
{
    *status = NDIS_STATUS_FAILURE;
    Configuration* c = ConfigAccess::open(configuration_handle);
    if (!c || !keyword || !keyword->Buffer || !parameter)
        return;
    host::Parameter p;
    switch (parameter->ParameterType) {
    // Both integer types are stored alike, so a value written as hex is later read back as a plain
    // integer.
    case NdisParameterInteger:
    case NdisParameterHexInteger:
        p.integer = parameter->ParameterData.IntegerData;
        break;
    case NdisParameterString:
        p.is_string = true;
        // A null buffer is stored as an empty string, not refused.
        if (parameter->ParameterData.StringData.Buffer)
            p.text.assign(parameter->ParameterData.StringData.Buffer,
                          parameter->ParameterData.StringData.Length / sizeof(WCHAR));
        break;
    default:
        *status = NDIS_STATUS_NOT_SUPPORTED;
        return;
    }
    *status = ConfigAccess::write(c->adapter, std::u16string(keyword->Buffer, keyword->Length / sizeof(WCHAR)), p);
}

void NdisReadNetworkAddress(PNDIS_STATUS status, PVOID* network_address, PUINT network_address_length,
                            NDIS_HANDLE configuration_handle)
{
    *status = NDIS_STATUS_FAILURE;
    *network_address = nullptr;
    *network_address_length = 0;
    Configuration* c = ConfigAccess::open(configuration_handle);
    if (!c)
        return;
    // The override must be text of exactly 12 hex digits without separators. An integer value or
    // any other length counts as no override, and the call fails.
    const host::Parameter* p = ConfigAccess::find(c->adapter, u"NetworkAddress");
    if (!p || !p->is_string || p->text.size() != 12)
        return;
    auto bytes = std::make_unique<std::vector<uint8_t>>(6);
    for (size_t i = 0; i < 6; i++) {
        // Two digits make one byte: "A5" gives 10 and 5, hence 0xA5. A bad digit returns before
        // the outputs are set, so no partial address gets out.
        int hi = host::hex_digit(p->text[2 * i]), lo = host::hex_digit(p->text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return;
        (*bytes)[i] = (uint8_t)(hi << 4 | lo);
    }
    *network_address = bytes->data();
    *network_address_length = 6;
    // The configuration keeps the six bytes, and the pointer handed out ends with it.
    c->addresses.push_back(std::move(bytes));
    *status = NDIS_STATUS_SUCCESS;
}
