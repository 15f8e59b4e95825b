/*
 * Keeps a message's header fields in insertion order with at most one entry per exact name, found
 * by linear search; an empty value stands for an absent field.
 */
#include "service/Message.h"

#include <algorithm>

namespace Mail {

void Message::setHeader(const std::string& name, const std::string& value)
{
    auto it = std::find_if(m_headers.begin(), m_headers.end(), [&](const auto& h) { return h.first == name; });
    if (it == m_headers.end()) {
        // Setting a missing field to empty adds nothing, so no stored field ever has an empty
        // value.
        if (!value.empty())
            m_headers.emplace_back(name, value);
    } else if (value.empty()) {
        m_headers.erase(it);
    } else {
        it->second = value;
    }
}

std::string Message::header(const std::string& name) const
{
    auto it = std::find_if(m_headers.begin(), m_headers.end(), [&](const auto& h) { return h.first == name; });
    return it == m_headers.end() ? std::string() : it->second;
}

}  // namespace Mail
