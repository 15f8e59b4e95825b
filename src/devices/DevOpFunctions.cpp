/*
 * Turns raw ATA values into readable text: command opcodes into names, the text fields of IDENTIFY
 * data into trimmed strings, and the version words 80 and 81 into the names of standards. Both
 * string converters read two characters from each 16-bit word. They visit byte 2i+1 before byte 2i
 * because the odd byte holds the word's first character. The fixed-width wrappers pass the field
 * widths in words. Only the minor-version lookup writes to the log, and only for a value it has no
 * name for.
 */
#include "devices/DevOpFunctions.h"

#include "platform/StorageCommands.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"

#include <cstdio>

namespace DevOp {

// Matches the opcode exactly and gives "<UNKNOWN>" for any code not in the switch. Four entries
// match literal values that have no named constant in the platform opcode table.
std::string ataCommandName(u32 code)
{
    switch (code) {
    case Platform::AtaOpcode::DATA_SET_MANAGEMENT: return "DATA SET MANAGEMENT";
    case Platform::AtaOpcode::DEVICE_RESET: return "DEVICE RESET";
    case Platform::AtaOpcode::READ_SECTORS: return "READ SECTORS";
    case Platform::AtaOpcode::READ_SECTORS_EXT: return "READ SECTORS EXT";
    case Platform::AtaOpcode::READ_DMA_EXT: return "READ DMA EXT";
    case Platform::AtaOpcode::READ_MULTIPLE_EXT: return "READ MULTIPLE EXT";
    case Platform::AtaOpcode::READ_LOG_EXT: return "READ LOG EXT";
    case Platform::AtaOpcode::WRITE_SECTORS: return "WRITE SECTORS";
    case 0x31: return "PHISON ENABLE AUTO PREFORMAT";
    case Platform::AtaOpcode::WRITE_SECTORS_EXT: return "WRITE SECTORS EXT";
    case Platform::AtaOpcode::WRITE_DMA_EXT: return "WRITE DMA EXT";
    case Platform::AtaOpcode::WRITE_MULTIPLE_EXT: return "WRITE MULTIPLE EXT";
    case Platform::AtaOpcode::READ_LOG_DMA_EXT: return "READ LOG DMA EXT";
    case 0x84: return "DATA SET MANAGEMENT (INTEL)";
    case Platform::AtaOpcode::EXECUTE_DEVICE_DIAGNOSTIC: return "EXECUTE DEVICE DIAGNOSTIC";
    case Platform::AtaOpcode::DOWNLOAD_MICROCODE: return "DOWNLOAD MICROCODE";
    case Platform::AtaOpcode::DOWNLOAD_MICROCODE_DMA: return "DOWNLOAD MICROCODE DMA";
    case Platform::AtaOpcode::IDENTIFY_PACKET_DEVICE: return "IDENTIFY PACKET DEVICE";
    case Platform::AtaOpcode::SMART: return "SMART";
    case Platform::AtaOpcode::WRITE_MULTIPLE: return "WRITE MULTIPLE";
    case Platform::AtaOpcode::READ_MULTIPLE: return "READ MULTIPLE";
    case Platform::AtaOpcode::READ_DMA: return "READ DMA";
    case Platform::AtaOpcode::WRITE_DMA: return "WRITE DMA";
    case 0xD6: return "SMART WRITE LOG";
    case 0xE0: return "PHISON VENDOR ENABLE";
    case Platform::AtaOpcode::IDENTIFY_DEVICE: return "IDENTIFY DEVICE";
    case Platform::AtaOpcode::SECURITY_ERASE_PREPARE: return "SECURITY ERASE PREPARE";
    case Platform::AtaOpcode::SECURITY_ERASE_UNIT: return "SECURITY ERASE UNIT";
    default: return "<UNKNOWN>";
    }
}

// Always builds 2*wordCount characters before trimming, because a NUL in either byte becomes a
// blank instead of ending the text, so text after a NUL survives. For example, the bytes
// 'B','A','C',0,'E','D' give "AB CDE".
std::string ataStringToText(const void* words, u32 wordCount)
{
    const u8* bytes = static_cast<const u8*>(words);
    std::string text;
    text.reserve(2 * wordCount);
    for (u32 i = 0; i < wordCount; ++i) {
        // The odd byte of each pair goes first because it holds the word's first character.
        for (u32 b : {2 * i + 1, 2 * i}) {
            char c = static_cast<char>(bytes[b]);
            // The blank keeps later characters at their positions, and the trim removes any blanks
            // left at the ends.
            text += c ? c : ' ';
        }
    }
    return Utils::trim(text);
}

// Uses the same byte order, but the text ends at the first NUL, whether it is a word's first or
// second character. With the bytes 'B','A','C',0,'E','D' this gives "AB", where ataStringToText
// gives "AB CDE". A field that starts with NUL gives an empty string.
std::string identifyStringToText(const void* words, u32 wordCount)
{
    const u8* bytes = static_cast<const u8*>(words);
    std::string text;
    for (u32 i = 0; i < wordCount; ++i) {
        if (bytes[2 * i + 1] == 0)
            break;
        text += static_cast<char>(bytes[2 * i + 1]);
        // The second byte is checked on its own, so a NUL there still keeps the first character of
        // that word.
        if (bytes[2 * i] == 0)
            break;
        text += static_cast<char>(bytes[2 * i]);
    }
    return Utils::trim(text);
}

// The counts are the field widths in words: 20 for the model, 10 for the serial, 4 for the
// firmware revision. The pointer must be at the field's first byte, for example IDENTIFY data plus
// kIdentifyModelOffset.
std::string ataModelText(const void* field) { return ataStringToText(field, 20); }
std::string ataSerialText(const void* field) { return ataStringToText(field, 10); }
std::string ataFirmwareText(const void* field) { return ataStringToText(field, 4); }
std::string identifyModelText(const void* field) { return identifyStringToText(field, 20); }
std::string identifySerialText(const void* field) { return identifyStringToText(field, 10); }
std::string identifyFirmwareText(const void* field) { return identifyStringToText(field, 4); }

// Names the newest standard whose bit is set, testing from bit 8 down to bit 4, so a drive that
// reports several standards gets the highest one; 0x01F0 gives "ATA8-ACS". Bit 3 alone gives
// "Obsolete". A word with none of bits 3 to 8 set, such as 0 or 0x0200, gives "Unknown".
std::string ataMajorVersionName(u16 word80)
{
    if (word80 & 0x100)
        return "ATA8-ACS";
    if (word80 & 0x80)
        return "ATA/ATAPI-7";
    if (word80 & 0x40)
        return "ATA/ATAPI-6";
    if (word80 & 0x20)
        return "ATA/ATAPI-5";
    if (word80 & 0x10)
        return "ATA/ATAPI-4";
    if (word80 & 0x08)
        return "Obsolete";
    return "Unknown";
}

std::string ataMinorVersionName(u16 word81)
{
    // Both all-zero and all-ones mean the word carries no minor version.
    if (word81 == 0x0000 || word81 == 0xFFFF)
        return "Minor version is not reported";
    // Every value from 1 through 0x0C is named Obsolete without its own table entry.
    if (word81 <= 0x000C)
        return "Obsolete";
    switch (word81) {
    case 0x000D: return "ATA/ATAPI-4 X3T13 1153D version 6";
    case 0x000E: return "ATA/ATAPI-4 T13 1153D version 13";
    case 0x000F: return "ATA/ATAPI-4 X3T13 1153D version 7";
    case 0x0010: return "ATA/ATAPI-4 T13 1153D version 18";
    case 0x0011: return "ATA/ATAPI-4 T13 1153D version 15";
    case 0x0012: return "ATA/ATAPI-4 published, ANSI INCITS 317-1998";
    case 0x0013: return "ATA/ATAPI-5 T13 1321D version 3";
    case 0x0014: return "ATA/ATAPI-4 T13 1153D version 14";
    case 0x0015: return "ATA/ATAPI-5 T13 1321D version 1";
    case 0x0016: return "ATA/ATAPI-5 published, ANSI INCITS 340-2000";
    case 0x0017: return "ATA/ATAPI-4 T13 1153D version 17";
    case 0x0018: return "ATA/ATAPI-6 T13 1410D version 0";
    case 0x0019: return "ATA/ATAPI-6 T13 1410D version 3a";
    case 0x001A: return "ATA/ATAPI-7 T13 1532D version 1";
    case 0x001B: return "ATA/ATAPI-6 T13 1410D version 2";
    case 0x001C: return "ATA/ATAPI-6 T13 1410D version 1";
    case 0x001D: return "ATA/ATAPI-7 published ANSI INCITS 397-2005";
    case 0x001E: return "ATA/ATAPI-7 T13 1532D version 0";
    case 0x0021: return "ATA/ATAPI-7 T13 1532D version 4a";
    case 0x0022: return "ATA/ATAPI-6 published ANSI INCITS 361-2002";
    case 0x0027: return "ATA8-ACS version 3c";
    case 0x0028: return "ATA8-ACS version 6";
    case 0x0029: return "ATA8-ACS version 4";
    case 0x0031: return "ACS-2 revision 2";
    case 0x0033: return "ATA8-ACS version 3e";
    case 0x0039: return "ATA8-ACS version 4c";
    case 0x0042: return "ATA8-ACS version 3f";
    case 0x0052: return "ATA8-ACS version 3b";
    case 0x0107: return "ATA8-ACS version 2d";
    case 0x0110: return "ACS-2 revision 3";
    default: break;
    }
    // Values the table skips end here, such as 0x1F, 0x23 or anything above 0x0110. The value is
    // logged as four hex digits, so 0x0030 logs "0030", and the result is "Reserved". Eight bytes
    // hold the four digits and the terminator.
    char hex[8];
    std::snprintf(hex, sizeof(hex), "%04x", word81);
    LOG_DEBUG << "No minor version name data for 0x" << hex;
    return "Reserved";
}

}  // namespace DevOp
