// Counted-string conversions of the kernel's run-time library.
#include <cstring>

#include "platform/internal.h"
#include "platform/ndis_config.h"

namespace {

// Both conversions allocate with this tag and both free routines pass it back, so the two sides
// must stay in step.
constexpr ULONG kStringTag = KEL_POOL_TAG("RtlS");

}  // namespace

void RtlInitAnsiString(PANSI_STRING destination, const char* source)
{
    size_t n = source ? std::strlen(source) : 0;
    destination->Buffer = (PCHAR)source;
    destination->Length = (USHORT)n;
    destination->MaximumLength = (USHORT)(source ? n + 1 : 0);
}

// With allocate set, the result is a new pool buffer to be released with RtlFreeAnsiString.
// Otherwise the caller's buffer is filled and must also hold the terminator: five characters need
// a MaximumLength of 6.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate)
{
    if (!destination || !source)
        return STATUS_INVALID_PARAMETER;
    const USHORT chars = source->Length / sizeof(WCHAR);
    if (allocate) {
        destination->Buffer = (PCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, chars + 1u, kStringTag);
        if (!destination->Buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        // Cannot overflow: a USHORT byte length holds at most 32767 characters, so this is at most
        // 32768.
        destination->MaximumLength = (USHORT)(chars + 1);
    } else if (destination->MaximumLength < chars + 1u) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < chars; i++) {
        WCHAR c = source->Buffer[i];
        // Each UTF-16 unit gives exactly one byte, so the length is known beforehand; a surrogate
        // pair becomes two question marks.
        destination->Buffer[i] = c < 0x80 ? (CHAR)c : '?';
    }
    destination->Buffer[chars] = 0;
    destination->Length = chars;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, const ANSI_STRING* source, BOOLEAN allocate)
{
    if (!destination || !source)
        return STATUS_INVALID_PARAMETER;
    const size_t bytes = (size_t)source->Length * sizeof(WCHAR);
    // The doubled size and its terminator must fit a USHORT: 32766 characters need 65534 bytes and
    // pass, 32767 need 65536 and are refused.
    if (bytes + sizeof(WCHAR) > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    if (allocate) {
        destination->Buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPoolNx, bytes + sizeof(WCHAR), kStringTag);
        if (!destination->Buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        destination->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    } else if (destination->MaximumLength < bytes + sizeof(WCHAR)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The cast through UCHAR prevents sign extension where char is signed: byte 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (USHORT i = 0; i < source->Length; i++)
        destination->Buffer[i] = (WCHAR)(UCHAR)source->Buffer[i];
    destination->Buffer[source->Length] = 0;
    destination->Length = (USHORT)bytes;
    return STATUS_SUCCESS;
}

// Only for buffers the conversion allocated; one set by RtlInitAnsiString belongs to the caller.
// Clearing the fields makes a second call do nothing.
void RtlFreeAnsiString(PANSI_STRING string)
{
    if (string && string->Buffer) {
        ExFreePoolWithTag(string->Buffer, kStringTag);
        string->Buffer = nullptr;
        string->Length = string->MaximumLength = 0;
    }
}

void RtlFreeUnicodeString(PUNICODE_STRING string)
{
    if (string && string->Buffer) {
        ExFreePoolWithTag(string->Buffer, kStringTag);
        string->Buffer = nullptr;
        string->Length = string->MaximumLength = 0;
    }
}

// Skips blanks, takes one sign, settles the base, then reads digits up to the first character that
// does not fit. With base 0, "-0x1F" selects 16, reads 1 * 16 + 15 = 31 and stores 0xFFFFFFE1.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value)
{
    if (!string || !value || (base != 0 && base != 2 && base != 8 && base != 10 && base != 16))
        return STATUS_INVALID_PARAMETER;
    size_t n = string->Length / sizeof(WCHAR), i = 0;
    const WCHAR* s = string->Buffer;
    while (i < n && (s[i] == u' ' || s[i] == u'\t'))
        i++;
    bool negative = false;
    if (i < n && (s[i] == u'-' || s[i] == u'+'))
        negative = s[i++] == u'-';
    if (base == 0) {
        base = 10;
        // A prefix needs a character after the zero, so a lone "0" stays decimal and is read as a
        // digit below.
        if (i + 1 < n && s[i] == u'0') {
            WCHAR p = s[i + 1];
            if (p == u'x' || p == u'X')
                base = 16;
            else if (p == u'o' || p == u'O')
                base = 8;
            else if (p == u'b' || p == u'B')
                base = 2;
            if (base != 10)
                i += 2;
        }
    }
    ULONG result = 0;
    size_t digits = 0;
    for (; i < n; i++, digits++) {
        WCHAR c = s[i];
        ULONG d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            break;
        // A digit too large for the base ends the number instead of failing it: "129" in base 8
        // gives 10.
        if (d >= base)
            break;
        result = result * base + d;
    }
    // Blanks, a sign or a bare "0x" with no digit after it fail here, and the caller's value is
    // left unchanged.
    if (!digits)
        return STATUS_INVALID_PARAMETER;
    *value = negative ? (ULONG)(0u - result) : result;
    return STATUS_SUCCESS;
}
