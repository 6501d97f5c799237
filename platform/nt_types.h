// Basic kernel types, status codes, list and interlocked helpers of the
// platform stand-in. Written for this project; widths follow the LLP64 model
// the driver was designed for (ULONG is 32 bits even on LP64 Linux).
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t UCHAR;
// One byte wide and not a bool: a stored value keeps its low 8 bits only, so the result of a mask
// such as 0x100 would become 0. Compare with FALSE or 0 before storing.
typedef uint8_t BOOLEAN;
typedef uint8_t KIRQL;
typedef char CHAR;
typedef int8_t CCHAR;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONG64;
// As wide as a pointer, unlike ULONG, which would drop the upper half of a 64-bit address.
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef void VOID;
typedef void* PVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef KIRQL* PKIRQL;
typedef BOOLEAN* PBOOLEAN;
// Signed, because NT_SUCCESS tests the sign.
typedef int32_t NTSTATUS;
typedef LONG KPRIORITY;
typedef ULONG ACCESS_MASK;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Two views of the same 8 bytes, with the low half first as on a little-endian machine. A QuadPart
// of 0x100000002 reads as HighPart 1 and LowPart 2. The sign lives in HighPart.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// NT status codes the platform and the driver use.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000)
// Positive, so NT_SUCCESS accepts it, as it does STATUS_PENDING. A caller that must notice a
// timeout has to compare with this value.
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102)
#define STATUS_PENDING ((NTSTATUS)0x00000103)
// The top bit is set, so NT_SUCCESS rejects this warning just as it does the 0xC... errors.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_INTEGER_OVERFLOW ((NTSTATUS)0xC0000095)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009A)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BB)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022)
// True for zero and positive codes: 0x00000103 passes, while 0xC0000001 is negative as a 32-bit
// signed value and fails.
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)

// Interrupt request levels.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// Doubly linked list with a sentinel head, as the kernel's LIST_ENTRY.
typedef struct _LIST_ENTRY {
    // In an initialised list the links form a ring through the head and are never null; an empty
    // list is a head that points to itself.
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Returns TRUE if the list is now empty: the neighbours of a sole entry are both the head, so next
// equals prev. The entry keeps its old links, so it must not be removed again before it is
// inserted anew.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
// On an empty list this returns the head itself, not null, so callers test IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
// As with RemoveHeadList, an empty list yields the head.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    // The old last entry is read before head->Blink is overwritten. In an empty list it is the
    // head itself, so both head links end up at the new entry.
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// Steps back from a member to the structure around it: with the field at offset 16, address 0x1010
// gives 0x1000. The address must really be that field of that type.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((char*)(address) - offsetof(type, field)))

// Interlocked operations: full barriers, as on the target. In the stress
// mode each is a point where the other simulated processor may run first.
extern "C" int kel_plat_stress_flag;
extern "C" void kel_plat_interleave(void* site);
// Placed before the atomic operation, so in stress mode the value may change just ahead of it.
// Otherwise it costs one test of a flag, marked as unlikely.
#define KEL_INTERLOCKED_POINT()                  \
    do {                                         \
        if (__builtin_expect(kel_plat_stress_flag, 0)) \
            kel_plat_interleave(__builtin_return_address(0)); \
    } while (0)

// Increment and decrement return the new value, so a count that drops to zero is seen by exactly
// one caller.
inline LONG InterlockedIncrement(LONG volatile* p) { KEL_INTERLOCKED_POINT(); return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { KEL_INTERLOCKED_POINT(); return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { KEL_INTERLOCKED_POINT(); return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value before the addition: with *p at 5 and v at 3, it returns 5 and leaves 8.
// Exchange, Or and And return the old value too.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { KEL_INTERLOCKED_POINT(); return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* p, LONG v) { KEL_INTERLOCKED_POINT(); return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { KEL_INTERLOCKED_POINT(); return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
// A load with acquire ordering (no locked cycle), as the kernel's ReadAcquire.
inline LONG ReadAcquire(LONG const volatile* p) { KEL_INTERLOCKED_POINT(); return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand)
{
    KEL_INTERLOCKED_POINT();
    // On a mismatch the builtin writes the current value into comparand; on a match comparand
    // already equals it. Either way the old value is returned, and the swap took place exactly
    // when the result equals the comparand passed in. With *p at 7 and comparand 5, nothing is
    // stored and 7 comes back.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { KEL_INTERLOCKED_POINT(); return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand)
{
    KEL_INTERLOCKED_POINT();
    // Reports its outcome as InterlockedCompareExchange does, through the old pointer.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) { KEL_INTERLOCKED_POINT(); return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* p) { KEL_INTERLOCKED_POINT(); return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v) { KEL_INTERLOCKED_POINT(); return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }

// A pool tag from its four characters in memory order ("KelH" -> 'K','e','l','H').
constexpr ULONG KEL_POOL_TAG(const char (&s)[5])
{
    // The step through uint8_t keeps a character above 0x7F from sign-extending over the other
    // bytes. "KelH" gives 0x486C654B. The array length of 5 admits four characters and the
    // terminator.
    return (ULONG)(uint8_t)s[0] | ((ULONG)(uint8_t)s[1] << 8) | ((ULONG)(uint8_t)s[2] << 16) |
           ((ULONG)(uint8_t)s[3] << 24);
}
