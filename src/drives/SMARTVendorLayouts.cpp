/*
 * Recognises two vendor layouts in the SMART data sector by their signature bytes and turns their
 * fields into name/value text pairs. decode checks the signature at offset 400, then the one at
 * 403, and hands the sector to decodeLayoutA or decodeLayoutB. Each layout reads fixed offsets,
 * mixing big-endian counters of several bytes with little-endian 16-bit words. Each also adds a
 * RemainingLife estimate made from an erase count and the flash type. The flash type comes from
 * the model text, except for the "2232" controller, where a flag bit in the sector decides it.
 */
#include "drives/SMARTVendorLayouts.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace SMARTVendorLayouts {

namespace {

enum class FlashType { Unknown, MLC, SLC };

// Rated erase counts of the two kinds of flash cell.
constexpr double kRatedEraseCountMLC = 5000.0;
constexpr double kRatedEraseCountSLC = 100000.0;

// Where the two layouts keep their fields in the sector.
constexpr size_t kFirmwareVersionOffset = 386;
constexpr size_t kFirmwareVersionLength = 10;

bool mentions(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

FlashType flashTypeFromModel(const std::string& model)
{
    // The model must both contain "SSD" and start with "QVR "; otherwise it is Unknown. " SI" is
    // tested first, so a model holding both " SI" and " MI" reads as SLC.
    if (!mentions(model, "SSD") || model.compare(0, 4, "QVR ") != 0)
        return FlashType::Unknown;
    if (mentions(model, " SI"))
        return FlashType::SLC;
    if (mentions(model, " MI"))
        return FlashType::MLC;
    return FlashType::Unknown;
}

// Both callers skip Unknown before calling this, so the MLC branch only ever receives MLC.
const char* flashTypeName(FlashType type) { return type == FlashType::SLC ? "SLC" : "MLC"; }

// Most significant byte first, for lengths up to 4: bytes 01 02 03 give 0x010203 = 66051.
u32 bigEndian(const u8* data, size_t offset, size_t length)
{
    u32 value = 0;
    for (size_t i = 0; i < length; ++i)
        value = (value << 8) | data[offset + i];
    return value;
}

// Low byte first: bytes 0x34 0x12 give 0x1234.
u32 littleEndian16(const u8* data, size_t offset) { return data[offset] | (u32(data[offset + 1]) << 8); }

// The firmware text the drive wrote into its field: up to the first NUL, and never past the
// field's end when the drive filled it without one.
std::string firmwareVersion(const u8* data)
{
    const char* field = reinterpret_cast<const char*>(data + kFirmwareVersionOffset);
    const void* nul = std::memchr(field, 0, kFirmwareVersionLength);
    // For example, a field holding "1.05" followed by NULs gives a length of 4.
    size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : kFirmwareVersionLength;
    return std::string(field, length);
}

// The remaining life in tenths of a percent of the rated erase count, written "87.5"; no value
// for a negative count, or for a count above 0 when the flash type is unknown.
std::optional<std::string> remainingLife(i64 eraseCount, FlashType type)
{
    if (eraseCount < 0)
        return std::nullopt;
    i64 remaining = 1000;
    if (eraseCount > 0) {
        if (type == FlashType::Unknown)
            return std::nullopt;
        double rated = type == FlashType::MLC ? kRatedEraseCountMLC : kRatedEraseCountSLC;
        // Worked example: MLC with a count of 1250 gives used = 1250*1000/5000 = 250 and remaining
        // 750, so "75.0". A count at or above the rated count clamps used to 1000 and gives "0.0".
        // A count of 0 gives "100.0" even when the type is unknown.
        i64 used = static_cast<i64>(static_cast<double>(eraseCount) * 1000.0 / rated);
        remaining = 1000 - std::min<i64>(used, 1000);
    }
    // remaining stays within 0..1000, so the division and remainder give exactly one decimal
    // digit.
    return std::to_string(remaining / 10) + "." + std::to_string(remaining % 10);
}

void add(SMARTVendorInfo& info, const char* name, const std::string& value) { info.emplace_back(name, value); }
void add(SMARTVendorInfo& info, const char* name, i64 value) { info.emplace_back(name, std::to_string(value)); }

void decodeLayoutA(const u8* data, const std::string& model, SMARTVendorInfo& info)
{
    FlashType type = flashTypeFromModel(model);
    // The FlashType pair appears only for a known type, so the number and positions of the pairs
    // vary from drive to drive.
    add(info, "Controller", "2242");
    if (type != FlashType::Unknown)
        add(info, "FlashType", flashTypeName(type));
    add(info, "FirmwareVersion", firmwareVersion(data));
    add(info, "InitialInvalidBlocks", bigEndian(data, 396, 2));
    add(info, "RunTimeBadBlocks", bigEndian(data, 398, 2));
    add(info, "ProgramWriteStrongPageOnly", data[417]);
    add(info, "SpareBlocks", littleEndian16(data, 418));
    u32 averageEraseCount = bigEndian(data, 421, 3);
    add(info, "AverageEraseCount", averageEraseCount);
    add(info, "NumberOfChildPair", littleEndian16(data, 424));
    add(info, "MaximumEraseCount", bigEndian(data, 426, 3));
    add(info, "MinimumEraseCount", bigEndian(data, 429, 3));
    if (auto life = remainingLife(averageEraseCount, type))
        add(info, "RemainingLife", *life);
}

void decodeLayoutB(const u8* data, const std::string& model, const std::string& controller, SMARTVendorInfo& info)
{
    FlashType type;
    // For "2232", bit 0x08 of byte 413 gives MLC when set and SLC when clear. The type is then
    // never Unknown, so RemainingLife is added for every non-negative count.
    if (controller == "2232")
        type = (data[413] & 0x08) ? FlashType::MLC : FlashType::SLC;
    else
        type = flashTypeFromModel(model);
    add(info, "Controller", controller);
    if (type != FlashType::Unknown)
        add(info, "FlashType", flashTypeName(type));
    add(info, "FirmwareVersion", firmwareVersion(data));
    add(info, "PowerCycleCount", littleEndian16(data, 115));
    add(info, "InitialInvalidBlocks", bigEndian(data, 396, 2));
    add(info, "RunTimeBadBlocks", bigEndian(data, 398, 2));
    add(info, "SpareBlockCount", data[400]);
    add(info, "NumberOfMaxPair", data[406]);
    // The 4-byte counter is read as signed, so a value with its top bit set becomes negative and
    // remainingLife adds no RemainingLife pair for it.
    i32 eraseCount = static_cast<i32>(bigEndian(data, 407, 4));
    add(info, "EraseCount", eraseCount);
    if (auto life = remainingLife(eraseCount, type))
        add(info, "RemainingLife", *life);
}

}  // namespace

std::string decode(const u8* smartData, const std::string& model, SMARTVendorInfo& vendorInfo)
{
    // Because of the clear, a sector with neither signature leaves an empty list instead of the
    // previous drive's pairs.
    vendorInfo.clear();
    // Only the raw bytes are compared, so the signature needs no NUL after it in the sector.
    if (std::memcmp(smartData + 400, "SMI2242", 7) == 0) {
        decodeLayoutA(smartData, model, vendorInfo);
        return "2242";
    }
    if (std::memcmp(smartData + 403, "SMI", 3) == 0) {
        // The model text alone chooses between "2232" and "2240", and that choice in turn decides
        // how decodeLayoutB finds the flash type.
        std::string controller = mentions(model, "COMPACT FLASH") ? "2232" : "2240";
        decodeLayoutB(smartData, model, controller, vendorInfo);
        return controller;
    }
    return {};
}

}  // namespace SMARTVendorLayouts
