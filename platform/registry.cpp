// The simulated registry behind ZwOpenKey and ZwQueryValueKey: typed values
// by key path, open handles counted as platform objects (a handle never
// closed shows at teardown), and a record of every open with its access.
#include <cstring>
#include <map>
#include <set>

#include "platform/internal.h"

namespace plat::detail {

namespace {

constexpr uint32_t kKeyMagic = 0x4B45594B;
constexpr ULONG kKeyTag = KEL_POOL_TAG("RgKy");

struct Value {
    ULONG type;
    std::vector<uint8_t> data;
};

// The handle given to the driver is a pointer to this struct. It stores the folded key name and
// the access asked for, so a later query needs nothing but the handle.
struct KeyHandle {
    uint32_t magic;
    std::u16string key;
    ACCESS_MASK access;
};

// Keys and value names are stored folded, so lookups must fold their argument first. The set holds
// raw pointers: a KeyHandle lives until close_key_handle or registry_reset_world deletes it.
struct Registry {
    std::map<std::u16string, std::map<std::u16string, Value>> keys;
    std::vector<KeyOpen> opens;
    std::set<struct KeyHandle*> handles;   // open
};

Registry& G()
{
    static Registry r;
    return r;
}

// Length counts bytes, not characters, and no terminator is needed: Length 6 gives three
// characters. A null string or buffer becomes an empty name, which is then looked up like any
// other.
std::u16string text(const UNICODE_STRING* s)
{
    if (!s || !s->Buffer)
        return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Names compare without case, as the registry does (ASCII letters).
std::u16string fold(std::u16string s)
{
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z')
            c = (char16_t)(c - u'A' + u'a');
    return s;
}

}  // namespace

// Returns false and changes nothing when the handle is null or its magic does not match. Otherwise
// it undoes the three steps of ZwOpenKey: tracking, the set entry and the allocation.
bool close_key_handle(HANDLE handle)
{
    auto* k = (KeyHandle*)handle;
    if (!k || k->magic != kKeyMagic)
        return false;
    k->magic = 0;
    untrack_object(k);
    G().handles.erase(k);
    delete k;
    return true;
}

// A handle never closed stays a tracked object, which the pool check reports.
void registry_reset_world()
{
    // The handles are deleted before the registry is replaced, since the set does not own what it
    // points to.
    for (KeyHandle* k : G().handles)
        delete k;
    G() = Registry();
}

}  // namespace plat::detail

using namespace plat::detail;

// Copies nothing: the string points at the caller's characters, which must outlive it. Length
// leaves out the terminator and MaximumLength counts it, so "AB" gives 4 and 6; a null source
// gives 0 and 0.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    size_t n = 0;
    if (source)
        while (source[n])
            n++;
    destination->Buffer = (PWSTR)source;
    destination->Length = (USHORT)(n * sizeof(WCHAR));
    destination->MaximumLength = (USHORT)(source ? (n + 1) * sizeof(WCHAR) : 0);
}

NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES attributes)
{
    if (self()->irql != PASSIVE_LEVEL)
        verifier_report_string("ZwOpenKey: called above PASSIVE level");
    if (!key_handle || !attributes || !attributes->ObjectName) {
        verifier_report_string("ZwOpenKey: no handle or object name");
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string key = fold(text(attributes->ObjectName));
    // Recorded before the lookup, so an open that fails because the key does not exist is listed
    // too.
    G().opens.push_back(plat::KeyOpen{key, desired_access, attributes->Attributes});
    if (!G().keys.count(key))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* k = new KeyHandle{kKeyMagic, key, desired_access};
    track_object(k, sizeof(KeyHandle), kKeyTag);
    G().handles.insert(k);
    *key_handle = (HANDLE)k;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key_handle, PUNICODE_STRING value_name, KEY_VALUE_INFORMATION_CLASS info_class,
                         PVOID information, ULONG length, PULONG result_length)
{
    auto* k = (KeyHandle*)key_handle;
    if (!k || k->magic != kKeyMagic) {
        verifier_report_string("ZwQueryValueKey: not an open key");
        return STATUS_INVALID_PARAMETER;
    }
    // Access is tested here rather than at open: a key opened without KEY_QUERY_VALUE yields a
    // handle, but each query on it is denied.
    if (!(k->access & KEY_QUERY_VALUE))
        return STATUS_ACCESS_DENIED;
    if (info_class != KeyValuePartialInformation || !result_length)
        return STATUS_INVALID_PARAMETER;
    // The subscript adds no key here: a handle exists only for a key that was found, and removing
    // values leaves the key in place.
    auto& values = G().keys[k->key];
    auto it = values.find(fold(text(value_name)));
    if (it == values.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // The size is reported even when the buffer is too small, so a caller can ask with length 0,
    // allocate and ask again. A REG_DWORD needs the 12 header bytes plus 4, so 16.
    const ULONG needed = header + (ULONG)it->second.data.size();
    *result_length = needed;
    if (length < needed || !information)
        return STATUS_BUFFER_TOO_SMALL;
    auto* info = (PKEY_VALUE_PARTIAL_INFORMATION)information;
    info->TitleIndex = 0;
    info->Type = it->second.type;
    info->DataLength = (ULONG)it->second.data.size();
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!it->second.data.empty())
        std::memcpy(info->Data, it->second.data.data(), it->second.data.size());
    return STATUS_SUCCESS;
}

namespace plat {

// Creates the key if it is new and replaces a value of the same name, whatever the case of either
// name.
void set_registry_value(const std::u16string& key, const std::u16string& name, ULONG type,
                        const std::vector<uint8_t>& data)
{
    G().keys[fold(key)][fold(name)] = Value{type, data};
}

void set_registry_dword(const std::u16string& key, const std::u16string& name, ULONG value)
{
    std::vector<uint8_t> d(4);
    std::memcpy(d.data(), &value, 4);
    set_registry_value(key, name, REG_DWORD, d);
}

// Erases the value but keeps the key, even when it becomes empty: ZwOpenKey still succeeds and the
// query then returns STATUS_OBJECT_NAME_NOT_FOUND.
void remove_registry_value(const std::u16string& key, const std::u16string& name)
{
    auto it = G().keys.find(fold(key));
    if (it != G().keys.end())
        it->second.erase(fold(name));
}

std::vector<KeyOpen> registry_opens() { return G().opens; }
size_t open_key_handles() { return G().handles.size(); }

}  // namespace plat
