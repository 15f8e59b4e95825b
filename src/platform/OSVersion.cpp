/*
 * Reads a "major.minor" version text strictly and hands out the version the storage backend acts
 * as; parseOSVersion moves one cursor through readNumber, so the dot and end-of-text checks see
 * exactly where the digits stopped.
 */
#include "platform/OSVersion.h"

#include "platform/StorageBackend.h"

#include <cctype>

namespace Platform {

namespace {

// Stops at the first non-digit and leaves p there. Each part is capped at 0xFFFF: "70000" fails as
// soon as v reaches 70000.
bool readNumber(const char*& p, u32& value)
{
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    u64 v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<u64>(*p - '0');
        if (v > 0xFFFF)
            return false;
        ++p;
    }
    value = static_cast<u32>(v);
    return true;
}

}  // namespace

bool parseOSVersion(const char* text, OSVersion& version)
{
    if (!text)
        return false;
    OSVersion v;
    const char* p = text;
    if (!readNumber(p, v.major))
        return false;
    // Minor defaults to 0, so "10" reads as 10.0. "6." fails, because readNumber needs a digit
    // after the dot.
    v.minor = 0;
    if (*p == '.') {
        ++p;
        if (!readNumber(p, v.minor))
            return false;
    }
    if (*p != '\0')
        return false;
    version = v;
    return true;
}

OSVersion osVersion()
{
    return storageBackend()->osVersion();
}

}  // namespace Platform
