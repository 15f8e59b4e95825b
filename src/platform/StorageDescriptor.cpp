/*
 * Converts a drive's identity to and from the storage descriptor block. buildStorageDescriptor
 * lays the fixed header and its texts into one buffer, with offsets counted from the block's
 * start. parseStorageDescriptor reads the texts back through textAt, which keeps every read inside
 * the valid bytes. The serial is stored as hexadecimal through encodeDescriptorSerial, and read
 * back through descriptorSerialText. That function decodes hexadecimal text and otherwise takes
 * the text as it stands; either way it drops a result that isPlausibleSerial rejects.
 */
#include "platform/StorageDescriptor.h"

#include "platform/DeviceIo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Platform {

namespace {

// A NUL-terminated text at an offset of the block, never read past its valid bytes.
std::string textAt(const u8* block, u32 size, u32 offset)
{
    // Offset 0 marks a text as absent, and an offset at or past size lies outside the valid bytes;
    // both read as empty.
    if (offset == 0 || offset >= size)
        return std::string();
    const char* start = reinterpret_cast<const char*>(block + offset);
    // strnlen stops at the block's end when no NUL follows, so a text without a terminator ends at
    // the last valid byte.
    return std::string(start, strnlen(start, size - offset));
}

bool isHexadecimal(const std::string& text)
{
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    // Empty text is not hexadecimal, so an empty serial goes to the plain-text branch of
    // descriptorSerialText.
    return !text.empty();
}

}  // namespace

std::string encodeDescriptorSerial(const std::string& serial)
{
    std::string padded = serial;
    // An odd length is padded with a blank so every pair of characters is whole: "ABC" becomes
    // "ABC ".
    if (padded.size() % 2)
        padded += ' ';
    std::string text;
    char pair[3];
    for (size_t i = 0; i < padded.size(); i += 2) {
        // Each pair is written second character first: for "AB", 'B' gives "42" and then 'A' gives
        // "41", so the result is "4241".
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(padded[i + 1]));
        text += pair;
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(padded[i]));
        text += pair;
    }
    return text;
}

std::string decodeDescriptorSerial(const std::string& text)
{
    std::string serial;
    auto take = [&](size_t at) {
        char pair[3] = {text[at], text[at + 1], 0};
        char c = static_cast<char>(std::strtoul(pair, nullptr, 16));
        // Blanks met while nothing has been taken yet are dropped, so only leading blanks go;
        // later blanks, such as the padding in "ABC ", stay.
        if (c == ' ' && serial.empty())
            return;
        serial += c;
    };
    size_t i = 0;
    // "42412043" is read as "41" then "42", then "43" then "20", giving "ABC ".
    for (; i + 4 <= text.size(); i += 4) {
        take(i + 2);
        take(i);
    }
    // A last group shorter than four digits is read pair by pair in order, and a single trailing
    // digit is ignored.
    for (; i + 2 <= text.size(); i += 2)
        take(i);
    if (!isPlausibleSerial(serial))
        serial.clear();
    return serial;
}

bool isPlausibleSerial(const std::string& serial)
{
    int odd = 0;
    for (char c : serial)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
            ++odd;
    return odd <= 1;
}

std::string descriptorSerialText(const std::string& text)
{
    if (isHexadecimal(text))
        return decodeDescriptorSerial(text);
    // Text that is all blanks has no non-blank position, so it yields an empty serial.
    size_t start = text.find_first_not_of(' ');
    std::string serial = start == std::string::npos ? std::string() : text.substr(start);
    return isPlausibleSerial(serial) ? serial : std::string();
}

std::vector<u8> buildStorageDescriptor(const StorageIdentity& identity)
{
    StorageDeviceDescriptor d = {};
    // The version field is set to the header's size.
    d.version = sizeof(d);
    d.busType = identity.busType;
    d.removableMedia = identity.removable ? 1 : 0;
    std::string texts;
    auto place = [&](const std::string& text, u32& offset) {
        if (text.empty())
            return;
        // Texts follow the header in the order they are placed, so the first text present sits at
        // offset sizeof(d); an empty text keeps offset 0.
        offset = static_cast<u32>(sizeof(d) + texts.size());
        texts += text;
        texts += '\0';
    };
    place(identity.vendor, d.vendorIdOffset);
    place(identity.model, d.productIdOffset);
    place(identity.revision, d.productRevisionOffset);
    // An empty serial encodes to empty text, so its offset stays 0 as well.
    place(encodeDescriptorSerial(identity.serial), d.serialNumberOffset);
    d.size = static_cast<u32>(sizeof(d) + texts.size());
    std::vector<u8> block(d.size, 0);
    std::memcpy(block.data(), &d, sizeof(d));
    std::memcpy(block.data() + sizeof(d), texts.data(), texts.size());
    return block;
}

bool parseStorageDescriptor(const u8* block, u32 size, StorageIdentity& identity)
{
    // The identity is reset first, so fields the block does not supply come back as their
    // defaults.
    identity = StorageIdentity();
    StorageDeviceDescriptor d = {};
    if (!block)
        return false;
    // Only as many header bytes as the block holds are copied; the rest of d stays zero. The
    // caller's size, not the header's size field, bounds every later read.
    std::memcpy(&d, block, std::min<size_t>(sizeof(d), size));
    identity.busType = d.busType;
    identity.removable = d.removableMedia != 0;
    identity.vendor = textAt(block, size, d.vendorIdOffset);
    identity.model = textAt(block, size, d.productIdOffset);
    identity.revision = textAt(block, size, d.productRevisionOffset);
    identity.serial = descriptorSerialText(textAt(block, size, d.serialNumberOffset));
    return true;
}

}  // namespace Platform
