// Text helpers of the device-operation layer: ATA command names, the names of the ATA version
// words of IDENTIFY data, and the IDENTIFY text fields (model, serial, firmware revision).
//
// An IDENTIFY text field holds two characters per 16-bit word, the first in the high byte.
// Two conversions exist: identifyStringToText stops at the first NUL byte; ataStringToText
// turns every NUL into a blank and uses the whole field. Both trim blanks and tabs at the ends.
#pragma once

#include "base/Types.h"

#include <string>

namespace DevOp {

// One ATA data block: IDENTIFY data, SMART data and thresholds, a log page.
constexpr u32 kAtaSectorSize = 512;

// Byte offsets of the text fields inside the 512-byte IDENTIFY data.
constexpr u32 kIdentifySerialOffset = 20;    // words 10-19
constexpr u32 kIdentifyFirmwareOffset = 46;  // words 23-26
constexpr u32 kIdentifyModelOffset = 54;     // words 27-46

// "IDENTIFY DEVICE", "SMART", ...; "<UNKNOWN>" for codes without a name.
std::string ataCommandName(u32 code);

std::string ataStringToText(const void* words, u32 wordCount);
std::string ataModelText(const void* field);
std::string ataSerialText(const void* field);
std::string ataFirmwareText(const void* field);

std::string identifyStringToText(const void* words, u32 wordCount);
std::string identifyModelText(const void* field);
std::string identifySerialText(const void* field);
std::string identifyFirmwareText(const void* field);

// IDENTIFY word 80 and word 81 as text.
std::string ataMajorVersionName(u16 word80);
std::string ataMinorVersionName(u16 word81);

}  // namespace DevOp
