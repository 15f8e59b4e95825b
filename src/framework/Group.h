// The user settings tree: groups of typed values (Integer, String, Float) addressed by
// '/'-separated paths. A settings store loads such a tree and writes it back; the controller
// keeps the user's tree and answers typed queries from it.
#pragma once

#include "runtime/Types.h"

#include <memory>
#include <string>
#include <vector>

namespace Configuration {

enum ValueType : i32 {
    vtNotSet = 0,
    vtInteger = 1,
    vtString = 2,
    vtFloat = 3,
};

// "Integer", "String", "Float" for the three typed kinds; empty for a value not set.
const char* valueTypeName(ValueType type);

// A float as an output string stream writes it by default: six significant digits.
std::string formatFloat(float value);

// An integer setting written as text, read as the C library's atoi reads it (leading blanks, a
// sign, the digits up to the first other character). Text without digits, or whose number lies
// outside the 32-bit range, is not a number and reads as 0.
i32 integerFromText(const char* text);

// Splits at the first '/', skipping any leading ones: "A/B/C" gives "A" and "B/C".
void splitPath(const std::string& path, std::string& head, std::string& tail);

// One setting. Exactly the payload field of the current type carries data.
class Value {
public:
    explicit Value(const std::string& name);

    void clear();
    void setInteger(i32 value);
    void setString(const std::string& text);
    void setFloat(float value);

    i32 asInteger() const;
    std::string asString() const;
    float asFloat() const;

    const std::string& name() const { return m_name; }
    ValueType type() const { return m_type; }

private:
    std::string m_name;
    ValueType m_type = vtNotSet;
    std::string m_text;
    i32 m_integer = 0;
    float m_float = 0;
};

// One node of the settings tree; owns its child groups and values, kept in insertion order.
class Group {
public:
    Group(const std::string& parentPath, const std::string& name);
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    ~Group();

    void clear();
    std::string path() const { return m_parentPath + "/" + m_name; }
    const std::string& name() const { return m_name; }

    i32 groupIndex(const std::string& name) const;
    i32 valueIndex(const std::string& name) const;
    i32 groupCount() const { return static_cast<i32>(m_groups.size()); }
    i32 valueCount() const { return static_cast<i32>(m_values.size()); }
    // Null when the index is not below the count.
    Group* groupAt(i32 index) const;
    Value* valueAt(i32 index) const;

    Group* findGroup(const std::string& path);
    Group* getGroup(const std::string& path);
    bool hasGroup(const std::string& path) const;
    bool removeGroup(const std::string& path);
    Value* findValue(const std::string& path);
    Value* getValue(const std::string& path);
    bool hasValue(const std::string& path) const;
    bool removeValue(const std::string& path);

private:
    Group* child(const std::string& name) const;

    std::vector<std::unique_ptr<Group>> m_groups;
    std::vector<std::unique_ptr<Value>> m_values;
    std::string m_parentPath;
    std::string m_name;
};

}  // namespace Configuration
