/*
 * Keeps the settings tree in memory: each Group owns its child groups and values in insertion
 * order, and every path call splits off the first name with splitPath and recurses into that child
 * with the rest. The find and has calls only look, getGroup and getValue create what is missing,
 * and Value converts its one typed payload on read.
 */
#include "framework/Group.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace Configuration {

const char* valueTypeName(ValueType type)
{
    switch (type) {
    case vtInteger:
        return "Integer";
    case vtString:
        return "String";
    case vtFloat:
        return "Float";
    default:
        return "";
    }
}

i32 integerFromText(const char* text)
{
    if (!text)
        return 0;
    // strtoll sets errno only on failure, so it is cleared first; a stale ERANGE from an earlier
    // call would otherwise turn a valid number into 0.
    errno = 0;
    long long value = std::strtoll(text, nullptr, 10);
    // "3000000000" parses but exceeds 2147483647, so it reads as 0, while "12abc" reads as 12.
    if (errno == ERANGE || value < std::numeric_limits<i32>::min() || value > std::numeric_limits<i32>::max())
        return 0;
    return static_cast<i32>(value);
}

std::string formatFloat(float value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

void splitPath(const std::string& path, std::string& head, std::string& tail)
{
    // Leading slashes are skipped, so "//A/B" gives head "A" and tail "B"; an empty or all-slash
    // path yields two empty strings.
    std::size_t start = path.find_first_not_of('/');
    if (start == std::string::npos) {
        head.clear();
        tail.clear();
        return;
    }
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
        head = path.substr(start);
        tail.clear();
    } else {
        head = path.substr(start, slash - start);
        tail = path.substr(slash + 1);
    }
}

// ---- Value ----

Value::Value(const std::string& name) : m_name(name) {}

void Value::clear()
{
    m_type = vtNotSet;
    m_text.clear();
    m_integer = 0;
    m_float = 0;
}

void Value::setInteger(i32 value)
{
    // Each setter, like clear, zeroes the payload fields of the other types, so only the field of
    // the current type carries data.
    m_type = vtInteger;
    m_text.clear();
    m_integer = value;
    m_float = 0;
}

void Value::setString(const std::string& text)
{
    m_type = vtString;
    m_text = text;
    m_integer = 0;
    m_float = 0;
}

void Value::setFloat(float value)
{
    m_type = vtFloat;
    m_text.clear();
    m_integer = 0;
    m_float = value;
}

i32 Value::asInteger() const
{
    switch (m_type) {
    case vtInteger:
        return m_integer;
    case vtString:
        return integerFromText(m_text.c_str());
    case vtFloat:
        // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<i32>(m_float);
    default:
        return 0;
    }
}

std::string Value::asString() const
{
    switch (m_type) {
    case vtInteger: {
        std::ostringstream os;
        os << m_integer;
        return os.str();
    }
    case vtFloat:
        return formatFloat(m_float);
    default:
        // An unset value gives an empty string, because every setter but setString clears m_text.
        return m_text;
    }
}

float Value::asFloat() const
{
    switch (m_type) {
    case vtInteger:
        return static_cast<float>(m_integer);
    case vtFloat:
        return m_float;
    default:
        // Strings are not parsed here, so a string value reads as 0 as a float while asInteger
        // parses it.
        return 0;
    }
}

// ---- Group ----

Group::Group(const std::string& parentPath, const std::string& name) : m_parentPath(parentPath), m_name(name) {}

Group::~Group() { clear(); }

void Group::clear()
{
    m_values.clear();
    m_groups.clear();
}

i32 Group::groupIndex(const std::string& name) const
{
    for (std::size_t i = 0; i < m_groups.size(); ++i)
        if (m_groups[i]->m_name == name)
            return static_cast<i32>(i);
    // -1 for a missing name, which groupAt and valueAt turn into null; lookups take the first
    // match.
    return -1;
}

i32 Group::valueIndex(const std::string& name) const
{
    for (std::size_t i = 0; i < m_values.size(); ++i)
        if (m_values[i]->name() == name)
            return static_cast<i32>(i);
    return -1;
}

Group* Group::groupAt(i32 index) const
{
    if (index < 0 || index >= groupCount())
        return nullptr;
    return m_groups[static_cast<std::size_t>(index)].get();
}

Value* Group::valueAt(i32 index) const
{
    if (index < 0 || index >= valueCount())
        return nullptr;
    return m_values[static_cast<std::size_t>(index)].get();
}

Group* Group::child(const std::string& name) const { return groupAt(groupIndex(name)); }

Group* Group::findGroup(const std::string& path)
{
    std::string head, tail;
    splitPath(path, head, tail);
    if (head.empty())
        return this;
    Group* c = child(head);
    if (!c || tail.empty())
        return c;
    return c->findGroup(tail);
}

Group* Group::getGroup(const std::string& path)
{
    std::string head, tail;
    splitPath(path, head, tail);
    if (head.empty())
        return this;
    Group* c = child(head);
    if (!c) {
        // A missing group is created on the way, with this group's path as its parent path, so
        // getGroup never returns null.
        m_groups.push_back(std::make_unique<Group>(this->path(), head));
        c = m_groups.back().get();
    }
    return tail.empty() ? c : c->getGroup(tail);
}

bool Group::hasGroup(const std::string& path) const
{
    std::string head, tail;
    splitPath(path, head, tail);
    if (head.empty())
        return true;
    Group* c = child(head);
    if (!c)
        return false;
    return tail.empty() || c->hasGroup(tail);
}

bool Group::removeGroup(const std::string& path)
{
    std::string head, tail;
    splitPath(path, head, tail);
    // A group cannot remove itself: an empty path removes nothing.
    if (head.empty())
        return false;
    i32 index = groupIndex(head);
    if (index < 0)
        return false;
    if (!tail.empty())
        return m_groups[static_cast<std::size_t>(index)]->removeGroup(tail);
    // Erasing destroys the group with all its descendants and values, so pointers obtained earlier
    // from it are left dangling.
    m_groups.erase(m_groups.begin() + index);
    return true;
}

Value* Group::findValue(const std::string& path)
{
    std::string head, tail;
    splitPath(path, head, tail);
    if (!tail.empty()) {
        Group* c = child(head);
        return c ? c->findValue(tail) : nullptr;
    }
    return valueAt(valueIndex(head));
}

Value* Group::getValue(const std::string& path)
{
    std::string head, tail;
    splitPath(path, head, tail);
    // Intermediate groups are created through getGroup and a new value starts unset, so
    // "Window/Width" on an empty tree adds group Window and an unset value Width.
    if (!tail.empty())
        return getGroup(head)->getValue(tail);
    Value* v = valueAt(valueIndex(head));
    if (!v) {
        m_values.push_back(std::make_unique<Value>(head));
        v = m_values.back().get();
    }
    return v;
}

bool Group::hasValue(const std::string& path) const
{
    std::string head, tail;
    splitPath(path, head, tail);
    if (!tail.empty()) {
        Group* c = child(head);
        return c && c->hasValue(tail);
    }
    return valueIndex(head) >= 0;
}

bool Group::removeValue(const std::string& path)
{
    std::string head, tail;
    splitPath(path, head, tail);
    if (!tail.empty())
        return getGroup(head)->removeValue(tail);
    i32 index = valueIndex(head);
    if (index < 0)
        return false;
    m_values.erase(m_values.begin() + index);
    return true;
}

}  // namespace Configuration
