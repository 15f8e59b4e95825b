/*
 * Converts between the dotted four-part versions that offer rules name and the single number they
 * are compared as, and spells out this program's own version from the Application constants.
 */
#include "firmware/OfferVersion.h"

#include "framework/Version.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace OfferVersion {

bool parse(const std::string& text, u32& version)
{
    std::vector<std::string> parts;
    Utils::split(text, ".", " ", parts);
    if (parts.size() != 4) {
        LOG_WARNING << "Invalid version: " << text;
        return false;
    }
    u32 packed = 0;
    for (const std::string& part : parts) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(part.c_str(), &end, 10);
        // A part outside 0..255 would spill into its neighbour.
        if (*end != '\0' || errno != 0 || n < 0 || n > 255) {
            LOG_WARNING << "Invalid version: " << text;
            return false;
        }
        packed = static_cast<u32>(n) | (packed << 8);
    }
    // version is written only here, so every false return leaves the caller's value untouched.
    version = packed;
    return true;
}

std::string application()
{
    return std::to_string(Application::kVersionMajor) + "." + std::to_string(Application::kVersionMinor) + "." +
           std::to_string(Application::kVersionPatch) + "." + std::to_string(Application::kVersionTweak);
}

}  // namespace OfferVersion
