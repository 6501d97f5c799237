// Constants the station's CCX layer shares with its user-mode companion and
// with the scripted access points that speak to it. The values are the
// project's own (placeholders of the shape the protocol gives); only their
// shape and their agreement on both sides matter.
#pragma once

#include <cstdint>

#include "include/kel_vendor.h"

// The 4-byte signature at byte 4 of every CCX-framed request and report.
constexpr uint8_t KEL_CCX_SIGNATURE[4] = {KEL_OUI[0], KEL_OUI[1], KEL_OUI[2], 0x03};

// The LLC/SNAP prefix that opens the body of every IAPP frame.
constexpr uint8_t KEL_CCX_IAPP_SNAP[6] = {0xAA, 0xAA, 0x03, KEL_OUI[0], KEL_OUI[1], KEL_OUI[2]};

// The OUI of the header element that protects management frames.
constexpr uint8_t KEL_CCX_HEADER_ELEMENT_OUI[3] = {KEL_OUI[0], KEL_OUI[1], KEL_OUI[2]};

// Framing: {length - 4, signature, class or command, record count}, then records
// {type, data length, data}. Reports space records 11 + length apart, requests 8 + length.
constexpr uint32_t KEL_CCX_FRAME_HEADER = 16;
constexpr uint32_t KEL_CCX_RECORD_HEADER = 8;
constexpr uint32_t KEL_CCX_REPORT_STRIDE = 11;

// Report classes and the record types the station sends.
constexpr uint32_t KEL_CCX_CLASS_STATUS = 1;
constexpr uint32_t KEL_CCX_CLASS_FRAME = 2;
constexpr uint32_t KEL_CCX_CLASS_TX_COPY = 3;
constexpr uint32_t KEL_CCX_RECORD_IAPP_FRAME = 1;
constexpr uint32_t KEL_CCX_RECORD_FRAME = 2;
constexpr uint32_t KEL_CCX_RECORD_MEASUREMENT = 4;
constexpr uint32_t KEL_CCX_RECORD_RX_CONTEXT = 5;
constexpr uint32_t KEL_CCX_RECORD_TX_STATUS = 6;
constexpr uint32_t KEL_CCX_RECORD_RESET = 10;

// Request commands and their record types.
constexpr uint32_t KEL_CCX_COMMAND_TUNNEL = 4;
constexpr uint32_t KEL_CCX_COMMAND_SET = 5;
constexpr uint32_t KEL_CCX_COMMAND_SEND_IAPP = 6;
constexpr uint32_t KEL_CCX_TUNNEL_QUERY = 7;
constexpr uint32_t KEL_CCX_TUNNEL_SET = 8;
constexpr uint32_t KEL_CCX_TUNNEL_METHOD = 9;
constexpr uint32_t KEL_CCX_SEND_IAPP_FRAME = 1;
