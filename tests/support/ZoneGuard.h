// Test helper: sets the process time zone (TZ) for its lifetime and restores the previous one.
#pragma once

#include "support/EnvironmentGuard.h"

#include <ctime>

namespace TestSupport {

class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) : m_tz("TZ", tz) { tzset(); }
    ~ZoneGuard()
    {
        m_tz.set(m_tz.previous());
        tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    EnvironmentGuard m_tz;
};

}  // namespace TestSupport
