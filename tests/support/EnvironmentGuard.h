// Test helper: sets an environment variable (or, given no value, removes it) for its lifetime
// and gives it back its previous value, or removes it again, when it goes.
//
//   TestSupport::EnvironmentGuard machine("VELDRIN_MACHINE", file);
//   TestSupport::EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace TestSupport {

class EnvironmentGuard {
public:
    EnvironmentGuard(const std::string& name, const std::optional<std::string>& value) : m_name(name)
    {
        m_old = current(name);
        set(value);
    }
    ~EnvironmentGuard() { set(m_old); }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    // Changes the value again while the guard holds the variable; the one before the guard
    // still comes back at its end.
    void set(const std::optional<std::string>& value) const
    {
        if (value)
            ::setenv(m_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

    // The variable's value now; none when it is not set.
    static std::optional<std::string> current(const std::string& name)
    {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    // The value the variable had before the guard.
    const std::optional<std::string>& previous() const { return m_old; }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace TestSupport
