// One mail of the service: ordered header fields (at most one per name, names compared exactly)
// and a body, both UTF-8. The SMTP sender turns it into wire text.
#pragma once

#include "runtime/Types.h"

#include <cassert>
#include <string>
#include <utility>
#include <vector>

namespace Mail {

class Message {
public:
    // A non-empty value replaces the value of an existing field or appends a new field at the
    // end; an empty value removes the field.
    void setHeader(const std::string& name, const std::string& value);
    // The value of the field, or an empty text.
    std::string header(const std::string& name) const;

    void setFrom(const std::string& value) { setHeader("From", value); }
    void setTo(const std::string& value) { setHeader("To", value); }
    void setSubject(const std::string& value) { setHeader("Subject", value); }
    std::string from() const { return header("From"); }

    void setBody(const std::string& text) { m_body = text; }
    const std::string& body() const { return m_body; }

    // Access by index; the index must be below headerCount().
    u32 headerCount() const { return static_cast<u32>(m_headers.size()); }
    const std::string& headerName(u32 index) const
    {
        assert(index < m_headers.size());
        return m_headers[index].first;
    }
    const std::string& headerValue(u32 index) const
    {
        assert(index < m_headers.size());
        return m_headers[index].second;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::string m_body;
};

}  // namespace Mail
