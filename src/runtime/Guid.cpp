#include "runtime/Guid.h"

#include "runtime/HexText.h"
#include "runtime/Log.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Utils {

namespace {

constexpr size_t kTextLength = 36;

// The byte each hexadecimal pair of the text form holds, pair by pair, and where the pair
// starts in the text.
struct TextPair {
    u32 position;
    u32 byte;
};
constexpr TextPair kPairs[16] = {
    {0, 3},   {2, 2},   {4, 1},   {6, 0},   {9, 5},   {11, 4},  {14, 7},  {16, 6},
    {19, 8},  {21, 9},  {24, 10}, {26, 11}, {28, 12}, {30, 13}, {32, 14}, {34, 15},
};

// Fills the buffer from the kernel's random source; false when it cannot.
bool fillRandom(u8* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = getrandom(buffer + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            LOG_ERROR << "Could not get random bytes for a GUID: " << std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Guid Guid::generate()
{
    Guid guid;
    if (!fillRandom(guid.bytes.data(), guid.bytes.size()))
        return Guid();
    // Version 4 in the high nibble of the third value (stored little-endian, so byte 7) and
    // the RFC 4122 variant in byte 8.
    guid.bytes[7] = static_cast<u8>((guid.bytes[7] & 0x0F) | 0x40);
    guid.bytes[8] = static_cast<u8>((guid.bytes[8] & 0x3F) | 0x80);
    return guid;
}

std::string Guid::toString() const
{
    const u8* b = bytes.data();
    char text[kTextLength + 1];
    std::snprintf(text, sizeof(text),
        "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
        b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6],
        b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string(text, kTextLength);
}

bool Guid::parse(const std::string& text)
{
    Guid parsed;
    bool ok = text.size() == kTextLength;
    for (size_t i = 0; ok && i < 16; ++i)
        ok = parseHexByte(text, kPairs[i].position, parsed.bytes[kPairs[i].byte]);
    *this = ok ? parsed : Guid();
    return ok;
}

Guid Guid::fromBracedString(const std::string& text)
{
    const size_t open = text.find('{');
    if (open == std::string::npos)
        return Guid();
    const size_t close = text.find('}', open);
    if (close == std::string::npos || close - open != kTextLength + 1)
        return Guid();
    Guid guid;
    guid.parse(text.substr(open + 1, kTextLength));
    return guid;
}

bool Guid::isNull() const
{
    for (u8 b : bytes) {
        if (b != 0)
            return false;
    }
    return true;
}

}  // namespace Utils
