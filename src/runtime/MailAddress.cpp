/*
 * Checks whether text can stand as a bare address in an SMTP command, and splits recipient fields.
 */
#include "runtime/MailAddress.h"

#include "runtime/StringUtils.h"

namespace Mail {

bool isPlainAddress(const std::string& text)
{
    const std::size_t at = text.find('@');
    // No "@", an empty local part ("@b"), an empty domain ("a@") or a second "@" ("a@b@c") each
    // fail here.
    if (at == std::string::npos || at == 0 || at + 1 >= text.size() || text.find('@', at + 1) != std::string::npos)
        return false;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F)
            return false;
        if (std::string("<>()[],;:\\\"").find(c) != std::string::npos)
            return false;
    }
    return true;
}

void splitAddresses(const std::string& value, std::vector<std::string>& pieces)
{
    Utils::split(value, ",;", " ", pieces);
}

}  // namespace Mail
