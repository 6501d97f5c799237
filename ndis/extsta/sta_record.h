// Writers the station's indication builders share: little-endian fields at
// a byte offset of a record and the default-object header NDIS expects at
// its start.
#pragma once

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"

namespace sta_record {

constexpr UCHAR kObjectTypeDefault = 0x80;

inline void put16(UCHAR* b, ULONG off, USHORT v) { std::memcpy(b + off, &v, 2); }
inline void put32(UCHAR* b, ULONG off, ULONG v) { std::memcpy(b + off, &v, 4); }

// NDIS_OBJECT_HEADER {type, revision, size} of a default-object record.
inline void header(UCHAR* b, UCHAR revision, USHORT size)
{
    b[0] = kObjectTypeDefault;
    b[1] = revision;
    put16(b, 2, size);
}

}  // namespace sta_record
