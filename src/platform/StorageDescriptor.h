// The storage descriptor (the answer to a standard device-property query), built and read in
// one place: the backends build it from a drive's identity, the device layer reads it back.
//
// The block is the 40-byte header (StorageDeviceDescriptor) followed by NUL-terminated texts
// at offsets counted from its start (0 = not present). An ATA drive's serial travels as the
// hexadecimal text of its IDENTIFY bytes, each 16-bit word's two characters swapped.
#pragma once

#include "base/Types.h"

#include <string>
#include <vector>

namespace Platform {

// What a drive says about itself. serial is the plain text; the descriptor encodes it.
struct StorageIdentity {
    u32 busType = 0;  // BusTypeUnknown
    bool removable = false;
    std::string vendor;
    std::string model;
    std::string revision;
    std::string serial;
};

// "AB" -> "4241": an odd last character is padded with a blank.
std::string encodeDescriptorSerial(const std::string& serial);

// The inverse: groups of four digits, the second pair first; an incomplete last group is read
// pair by pair in order. Leading blanks are dropped; empty when the result is not plausible.
std::string decodeDescriptorSerial(const std::string& text);

// Whether a serial can be a drive's: at most one control or non-ASCII character.
bool isPlausibleSerial(const std::string& serial);

// The serial a descriptor's serial text stands for: decoded when it is hexadecimal, else the
// text itself without leading blanks; empty when not plausible.
std::string descriptorSerialText(const std::string& text);

// The descriptor block of an identity.
std::vector<u8> buildStorageDescriptor(const StorageIdentity& identity);

// Reads a descriptor block of `size` valid bytes: bus type, removable flag and the texts (each
// empty when its offset is 0 or outside the valid bytes; a short block reads as zeros beyond
// its end), the serial through descriptorSerialText. False only without a block.
bool parseStorageDescriptor(const u8* block, u32 size, StorageIdentity& identity);

}  // namespace Platform
