// Named text values: the parameters of a translated message, the variables of an event, the
// values a page shows. Numbers, flags and result codes become text when they are set.
#pragma once

#include "runtime/Result.h"
#include "runtime/Types.h"

#include <locale>
#include <map>
#include <sstream>
#include <string>

namespace Utils {

// A value as an output string stream with its default settings writes it (decimal, no padding,
// no grouping, C locale). Used for settings names and values and SMART values.
template <typename T>
std::string toText(const T& value)
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << value;
    return os.str();
}

// A map from case-sensitive name to text. Setting a name that is present keeps the first value;
// only replace() overwrites. A set may name a parent set (not owned) that lookups fall back to.
class TextVariables {
public:
    TextVariables() = default;

    void set(const std::string& name, const std::string& value);
    // A null pointer counts as the empty text.
    void set(const std::string& name, const char* value);
    // "true" or "false".
    void set(const std::string& name, bool value);
    // The result's name, such as "resOK".
    void set(const std::string& name, Result value);
    void set(const std::string& name, i32 value);
    void set(const std::string& name, u32 value);
    void set(const std::string& name, i64 value);
    void set(const std::string& name, u64 value);

    // Sets the decimal text of the value, replacing a value already present.
    void replace(const std::string& name, i32 value);

    // The text stored under the name in this set, created empty when missing: assigning to it
    // overwrites, for callers that must replace a text value.
    std::string& operator[](const std::string& name) { return m_values[name]; }

    // True when this set or any set along the parent chain holds the name.
    bool contains(const std::string& name) const;
    // The text of the first set along the chain (this one first) that holds the name; a shared
    // empty text when none does.
    const std::string& get(const std::string& name) const;

    // This set's own names and values in name order, without the parent chain.
    const std::map<std::string, std::string>& values() const { return m_values; }
    bool empty() const { return m_values.empty(); }

    const TextVariables* parent() const { return m_parent; }
    void setParent(const TextVariables* parent) { m_parent = parent; }

private:
    const TextVariables* m_parent = nullptr;
    std::map<std::string, std::string> m_values;
};

// The shared empty set, for lookups that take variables but have none to give.
extern const TextVariables noTextVariables;

}  // namespace Utils
