// Registry configuration: the adapter's parameters read once into
// MP_REG_INFO by the seven groups' records, and written back by the same
// records.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_registry.h"

namespace {

// Moves settings between the registry and one flat block of bytes, driven by tables of records
// that give each field's name, kind, offset, size and default. MpReadRegistry walks the groups'
// tables; an integer that is absent or out of range gives way to its default, a network address to
// zeros. The write side walks a table the other way, turning fields back into integers or text.
// Fields are reached by byte offset, so integers are copied byte by byte in little-endian order.
// The adapter's RegInfo block must be allocated before reading starts.
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
constexpr const char* kSource = "..\\Mp_Registry.c";
constexpr ULONG kMaxStringSize = 0x7FFFFFFF;
// The comparison is strict and UTF-16 lengths are even, so the longest text read is 264 bytes, or
// 132 code units.
constexpr ULONG kTextBytesLimit = 266;            // UTF-16 bytes of a text that is read
constexpr ULONG kPciConfigPowerWord = 0x52;
// An offset inside group 5, written as a difference: 964 - 832 = 132, to which MpReadRegistry adds
// the group's own Offset. The two group 3 constants below work the same way and give 86 and 83.
constexpr ULONG kG5PciPowerBit = 964 - 832;
constexpr ULONG kG3Switch = 434 - 348;
constexpr ULONG kG3Forced = 431 - 348;
constexpr ULONG kMacTextLength = 17;

NDIS_HANDLE open_configuration(NDIS_HANDLE adapter_handle)
{
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = sizeof object;
    object.NdisHandle = adapter_handle;
    object.Flags = 0;
    NDIS_HANDLE handle = nullptr;
    if (NdisOpenConfigurationEx(&object, &handle) != NDIS_STATUS_SUCCESS)
        return nullptr;
    return handle;
}

// The value of a record when present with the type asked, else null. NDIS
// answers a value stored as an integer with NdisParameterInteger whichever
// integer type was asked (the base matters only for a value stored as text,
// which NDIS converts in the base the type names): both integer types are
// taken for an integer record.
PNDIS_CONFIGURATION_PARAMETER read_value(NDIS_HANDLE configuration, const MP_REG_ENTRY* e, NDIS_PARAMETER_TYPE type)
{
    // A null handle makes each value look absent, so when the configuration cannot be opened the
    // whole block is still filled, from defaults and without log lines.
    if (!configuration)
        return nullptr;
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER value = nullptr;
    // The value returned belongs to NDIS and lasts only until the configuration is closed, so
    // callers must copy what they need.
    NdisReadConfiguration(&status, &value, configuration, (PNDIS_STRING)&e->Name, type);
    if (status != NDIS_STATUS_SUCCESS || !value)
        return nullptr;
    const bool integer_asked = type == NdisParameterInteger || type == NdisParameterHexInteger;
    const bool integer_given =
        value->ParameterType == NdisParameterInteger || value->ParameterType == NdisParameterHexInteger;
    if (integer_asked ? !integer_given : value->ParameterType != type)
        return nullptr;
    return value;
}

// A value the administrator wrote that the record does not take: the
// record's default is used, and the reason goes to the debugger.
void log_refused(const MP_REG_ENTRY* e, const char* reason, ULONG value)
{
    char name[64];
    ULONG n = 0;
    // Name.Length counts bytes, hence the division. Names longer than 63 characters are cut, and
    // characters outside ASCII become question marks.
    for (; n + 1 < sizeof name && n < e->Name.Length / sizeof(WCHAR); n++)
        name[n] = e->Name.Buffer[n] < 0x80 ? (char)e->Name.Buffer[n] : '?';
    name[n] = 0;
    DbgPrintEx(0, 0, "registry: \"%s\" %s (%lu): the record's default is used\n", name, reason, (unsigned long)value);
}

// The inverse of MpStoreInteger. Reading single bytes means the field needs no alignment; a size
// other than 1, 2 or 4 gives 0.
ULONG load_integer(const UCHAR* p, ULONG size)
{
    switch (size) {
    case 1:
        return p[0];
    case 2:
        return (ULONG)(p[0] | p[1] << 8);
    case 4:
        return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24;
    default:
        return 0;
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void read_integer(NDIS_HANDLE configuration, PUCHAR dest, const MP_REG_ENTRY* e)
{
    auto* v = read_value(configuration, e, e->Kind == MP_REG_HEX ? NdisParameterHexInteger : NdisParameterInteger);
    ULONG value = e->Default;
    if (v) {
        const ULONG given = v->ParameterData.IntegerData;
        // Both bounds are inclusive. A value outside them that equals the default is not logged,
        // because the result is the same as what was asked for.
        if (given >= e->Minimum && given <= e->Maximum)
            value = given;
        else if (given != e->Default)
            log_refused(e, "is outside its range", given);
    } else if (read_value(configuration, e, NdisParameterString)) {
        // The integer read found nothing but a string read does, so the value exists and is merely
        // unusable. A value that is simply absent is not logged.
        log_refused(e, e->Kind == MP_REG_HEX ? "is text without a hexadecimal number" : "is text without a number",
                    0);
    }
    MpStoreInteger(dest, e->Size, value);
}

void read_network_address(NDIS_HANDLE configuration, PUCHAR dest, const MP_REG_ENTRY* e)
{
    // This probe separates an absent address, which is normal and silent, from one that is present
    // but rejected by NdisReadNetworkAddress, which is logged.
    if (read_value(configuration, e, NdisParameterString)) {
        NDIS_STATUS status;
        PVOID address = nullptr;
        UINT length = 0;
        NdisReadNetworkAddress(&status, &address, &length, configuration);
        if (status == NDIS_STATUS_SUCCESS && address) {
            // Copies the shorter of field and address, so a small field is not overrun.
            std::memcpy(dest, address, e->Size < length ? e->Size : length);
            return;
        }
        log_refused(e, "is no network address", 0);
    } else if (read_value(configuration, e, NdisParameterInteger)) {
        log_refused(e, "is a number where text belongs", 0);
    }
    std::memset(dest, 0, e->Size < 6 ? e->Size : 6);
}

void read_text_kind(NDIS_HANDLE configuration, PUCHAR dest, const MP_REG_ENTRY* e)
{
    char text[MP_REG_TEXT_MAX] = {};
    auto* v = read_value(configuration, e, NdisParameterString);
    if (v && v->ParameterData.StringData.Length >= kTextBytesLimit)
        log_refused(e, "is text too long to read", v->ParameterData.StringData.Length / sizeof(WCHAR));
    else if (!v && read_value(configuration, e, NdisParameterInteger))
        log_refused(e, "is a number where text belongs", 0);
    // A text that is absent or too long is replaced by DefaultText if the record has one, else it
    // stays empty. A text that fails conversion also ends up empty and does not fall back to
    // DefaultText.
    if (v && v->ParameterData.StringData.Length < kTextBytesLimit) {
        ANSI_STRING ansi{0, (USHORT)sizeof text, text};
        if (RtlUnicodeStringToAnsiString(&ansi, &v->ParameterData.StringData, FALSE) != STATUS_SUCCESS)
            text[0] = 0;
    } else if (e->DefaultText) {
        MpStringCopy(text, sizeof text, e->DefaultText);
    }
    switch (e->Kind) {
    case MP_REG_TEXT:
        MpStringCopyN((char*)dest, e->Size, text, (ULONG)std::strlen(text));
        break;
    case MP_REG_MAC_TEXT:
        // Six bytes are written whatever e->Size says, so a record of this kind must point at a
        // field of at least six bytes. Text that does not parse gives six zeros.
        if (!MpParseMacText(text, (ULONG)std::strlen(text), dest))
            std::memset(dest, 0, 6);
        break;
    case MP_REG_CUSTOM:
        // The custom parser gets the original Unicode string, not the ANSI copy. If it is missing
        // or refuses, Default is stored as an integer.
        if (!v || !e->Custom || !e->Custom(&v->ParameterData.StringData, dest, e->Size, FALSE)) {
            if (v)
                log_refused(e, "is text the record cannot parse", 0);
            MpStoreInteger(dest, e->Size, e->Default);
        }
        break;
    default:
        break;
    }
}

}  // namespace

NDIS_STATUS MpAllocateRegistryInfo(NDIS_HANDLE adapter_handle, MP_REG_INFO** block)
{
    *block = (MP_REG_INFO*)kdl_os_mem_alloc_tracked(adapter_handle, sizeof(MP_REG_INFO), kTagKelM,
                                                    NormalPoolPriority, kSource, __LINE__, 0);
    if (!*block)
        return NDIS_STATUS_RESOURCES;
    // Fields that no record fills read as 0.
    std::memset(*block, 0, sizeof(MP_REG_INFO));
    return NDIS_STATUS_SUCCESS;
}

// Returns null for a missing adapter, a missing block or a group number out of range; the table
// walkers do not test for that themselves.
PUCHAR MpGetRegistryGroup(MP_ADAPTER* adapter, ULONG group)
{
    if (!adapter || !adapter->RegInfo || group >= MP_REG_GROUPS)
        return nullptr;
    return adapter->RegInfo->Bytes + MpRegGroups[group].Offset;
}

void MpReadRegistry(MP_ADAPTER* adapter)
{
    NDIS_HANDLE configuration = open_configuration(adapter->MiniportAdapterHandle);
    for (ULONG g = 0; g < MP_REG_GROUPS; g++)
        MpReadRegistryEntry(configuration, MpGetRegistryGroup(adapter, g), MpRegGroups[g].Table, MpRegGroups[g].Count);
    if (configuration)
        NdisCloseConfiguration(configuration);

    UCHAR* block = adapter->RegInfo->Bytes;
    USHORT word = 0;
    ULONG bit = 0;
    // NdisMGetBusData returns the number of bytes read, so anything but 2 leaves the bit at 0.
    // This and the group 3 adjustment come after the tables, so that no record can overwrite their
    // results.
    if (NdisMGetBusData(adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, kPciConfigPowerWord, &word, 2) == 2)
        bit = word & 1;
    MpStoreInteger(block + MpRegGroups[5].Offset + kG5PciPowerBit, 4, bit);
    // A switch of exactly 1 overrides the second field; with other values that field keeps what
    // the table walk left in it.
    if (block[MpRegGroups[3].Offset + kG3Switch] == 1)
        block[MpRegGroups[3].Offset + kG3Forced] = 1;
}

// Handles a whole table, not one entry. Kinds not named in the switch go to read_text_kind, which
// leaves the field alone if it does not know them either.
void MpReadRegistryEntry(NDIS_HANDLE configuration, PUCHAR group, const MP_REG_ENTRY* table, ULONG count)
{
    for (ULONG i = 0; i < count; i++) {
        const MP_REG_ENTRY* e = &table[i];
        PUCHAR dest = group + e->Destination;
        switch (e->Kind) {
        case MP_REG_DECIMAL:
        case MP_REG_HEX:
            read_integer(configuration, dest, e);
            break;
        case MP_REG_NETWORK_ADDRESS:
            read_network_address(configuration, dest, e);
            break;
        default:
            read_text_kind(configuration, dest, e);
            break;
        }
    }
}

void MpWriteRegistry(NDIS_HANDLE adapter_handle, PUCHAR group, const MP_REG_ENTRY* table, ULONG count)
{
    NDIS_HANDLE configuration = open_configuration(adapter_handle);
    if (!configuration)
        return;
    MpWriteRegistryTable(configuration, group, table, count);
    NdisCloseConfiguration(configuration);
}

// Stops at the first record that cannot be formatted or written; records before it stay written,
// those after it are not tried, and the caller is not told. The configuration handle remains the
// caller's to close.
void MpWriteRegistryTable(NDIS_HANDLE configuration, PUCHAR group, const MP_REG_ENTRY* table, ULONG count)
{
    for (ULONG i = 0; i < count; i++) {
        const MP_REG_ENTRY* e = &table[i];
        PUCHAR dest = group + e->Destination;
        NDIS_CONFIGURATION_PARAMETER value;
        std::memset(&value, 0, sizeof value);
        UNICODE_STRING wide{};
        if (e->Kind == MP_REG_DECIMAL || e->Kind == MP_REG_HEX) {
            value.ParameterType = e->Kind == MP_REG_HEX ? NdisParameterHexInteger : NdisParameterInteger;
            value.ParameterData.IntegerData = load_integer(dest, e->Size);
        } else {
            char text[MP_REG_TEXT_MAX] = {};
            ULONG length = 0;
            if (e->Kind == MP_REG_MAC_TEXT || e->Kind == MP_REG_NETWORK_ADDRESS) {
                MpFormatMacText(dest, text, &length);
            } else if (e->Kind == MP_REG_CUSTOM) {
                WCHAR formatted[MP_REG_TEXT_MAX] = {};
                UNICODE_STRING out{0, (USHORT)sizeof formatted, formatted};
                if (!e->Custom || !e->Custom(&out, dest, e->Size, TRUE))
                    return;
                // Keeps the last byte of text free for the terminator; length counts along with c
                // and becomes the ANSI string's length.
                for (ULONG c = 0; c < out.Length / sizeof(WCHAR) && c + 1 < sizeof text; c++, length++)
                    text[c] = formatted[c] < 0x80 ? (char)formatted[c] : '?';
            } else {
                // A text field may fill its whole size without a terminator, so the size bounds
                // the scan as well as the zero byte.
                while (length < e->Size && length + 1 < sizeof text && dest[length])
                    text[length] = (char)dest[length], length++;
            }
            ANSI_STRING ansi{(USHORT)length, (USHORT)sizeof text, text};
            // TRUE makes the call allocate the wide buffer. The value shares that buffer, so it
            // may be freed only after NdisWriteConfiguration has returned.
            if (RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE) != STATUS_SUCCESS)
                return;
            value.ParameterType = NdisParameterString;
            value.ParameterData.StringData = wide;
        }
        NDIS_STATUS status;
        NdisWriteConfiguration(&status, configuration, (PNDIS_STRING)&e->Name, &value);
        if (wide.Buffer)
            RtlFreeUnicodeString(&wide);
        if (status != NDIS_STATUS_SUCCESS)
            return;
    }
}

// Compares six 32-bit fields of group 2 with fixed values and answers TRUE at the first
// difference: 9001 at offset 24 is enough. If the records' defaults for these fields change, this
// table must change with them.
BOOLEAN StaRoamParamsCustomized(const UCHAR* group2)
{
    static const struct {
        ULONG offset, value;
    } kDefaults[] = {{20, 24000}, {24, 9000}, {28, 5000}, {8, 24}, {12, 24}, {16, 24}};
    for (const auto& d : kDefaults)
        if (MpRegU32(group2, d.offset) != d.value)
            return TRUE;
    return FALSE;
}

BOOLEAN MpUnicodeToInteger(PUNICODE_STRING text, PVOID destination, ULONG size)
{
    ULONG value;
    if (RtlUnicodeStringToInteger(text, 10, &value) != STATUS_SUCCESS)
        return FALSE;
    MpStoreInteger(destination, size, value);
    return TRUE;
}

// Works in both directions: with format FALSE it parses text into the field, with TRUE it writes
// the field out as decimal text. MpWriteRegistryTable and read_text_kind rely on this convention
// for custom records.
BOOLEAN MpRegDecimalCustom(PUNICODE_STRING text, PVOID destination, ULONG size, BOOLEAN format)
{
    if (!format)
        return MpUnicodeToInteger(text, destination, size);
    ULONG value = load_integer((const UCHAR*)destination, size);
    char digits[11];
    int n = 0;
    // Digits come out lowest first, so 405 is gathered as 5, 0, 4 and reversed below. The loop
    // body runs at least once, so 0 gives one digit, and the largest 32-bit value needs 10 of the
    // 11 places.
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    if ((ULONG)n * sizeof(WCHAR) > text->MaximumLength)
        return FALSE;
    for (int i = 0; i < n; i++)
        text->Buffer[i] = (WCHAR)digits[n - 1 - i];
    // No terminator is written; Length, in bytes, tells where the text ends.
    text->Length = (USHORT)(n * sizeof(WCHAR));
    return TRUE;
}

NDIS_STATUS MpStringCopy(char* destination, ULONG destination_size, const char* text)
{
    // The largest count allowed means that only the terminator or the destination's size ends the
    // copy.
    return MpStringCopyN(destination, destination_size, text, kMaxStringSize);
}

// Copies at most count characters and terminates the result unless the arguments are refused, in
// which case the destination is untouched. With a destination of 4 bytes, "abcde" and count 5 give
// "abc" and NDIS_STATUS_BUFFER_OVERFLOW; with count 3 the same text gives "abc" and success.
NDIS_STATUS MpStringCopyN(char* destination, ULONG destination_size, const char* text, ULONG count)
{
    if (destination_size == 0 || destination_size > kMaxStringSize || count > kMaxStringSize)
        return NDIS_STATUS_INVALID_PARAMETER;
    ULONG i = 0;
    while (i + 1 < destination_size && i < count && text[i]) {
        destination[i] = text[i];
        i++;
    }
    destination[i] = 0;
    // The count is tested before the character, so text need not be terminated if count covers its
    // length.
    return i < count && text[i] ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}

void MpStoreInteger(PVOID destination, ULONG size, ULONG value)
{
    auto* p = (UCHAR*)destination;
    // Other sizes write nothing. For valid sizes only the low bytes are kept: 0x12345 with size 2
    // is stored as 45 23.
    if (size != 1 && size != 2 && size != 4)
        return;
    for (ULONG i = 0; i < size; i++)
        p[i] = (UCHAR)(value >> (8 * i));
}

BOOLEAN MpParseMacText(const char* text, ULONG length, UCHAR out[6])
{
    UCHAR bytes[6];
    ULONG made = 0, nibbles = 0;
    UCHAR current = 0;
    ULONG i = 0;
    // Takes digits in pairs, with or without separators, and a separator closes a byte that has
    // one digit, so "A:" gives 0x0A. Reading stops once six bytes are made, and text after them is
    // not looked at.
    for (; i < length && made < 6; i++) {
        int d = hex_value(text[i]);
        if (d >= 0) {
            current = (UCHAR)(current << 4 | d);
            if (++nibbles == 2) {
                bytes[made++] = current;
                current = 0;
                nibbles = 0;
            }
        } else if (text[i] == ':' || text[i] == '-' || text[i] == '.') {
            if (nibbles == 1) {
                bytes[made++] = current;
                current = 0;
                nibbles = 0;
            }
        } else {
            break;
        }
    }
    // A single last digit has no separator to close it, so it is completed here, but only if the
    // whole text was consumed: "1:2:3:4:5:6" passes, while a stray letter such as x after the 6
    // leaves five bytes and fails.
    if (i == length && nibbles == 1 && made < 6)
        bytes[made++] = current;
    if (made != 6)
        return FALSE;
    // The output is written only on success, so a failed parse leaves the caller's bytes as they
    // were.
    std::memcpy(out, bytes, 6);
    return TRUE;
}

// Writes 12 digits and 5 dashes, 17 characters, plus a terminator, so out must hold at least 18
// bytes. The dashes are among the separators MpParseMacText accepts, so the text can be read back.
void MpFormatMacText(const UCHAR mac[6], char* out, ULONG* out_length)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; i++) {
        out[3 * i] = kHex[mac[i] >> 4];
        out[3 * i + 1] = kHex[mac[i] & 15];
        if (i < 5)
            out[3 * i + 2] = '-';
    }
    out[kMacTextLength] = 0;
    *out_length = kMacTextLength;
}
