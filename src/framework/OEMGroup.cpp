/*
 * Implements the OEM configuration tree: Variant holds one typed setting, Value pairs a Variant
 * with a name and display text, and Group owns its child groups and values in order, with each
 * child pointing back at its parent or owner. A Variant's type is fixed once built; getters of
 * another type answer a fixed fallback, and setters of another type refuse by returning false.
 * Groups are reached by slash-separated paths that walk down to children, up through ".." or back
 * to the root, and a missing group or value is logged and raises OEMError. Names need not be
 * unique, and each lookup answers the first match in the current order.
 */
#include "framework/OEMGroup.h"

#include "runtime/Log.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace OEM {

namespace {

// A lasting empty string, so getters can return a reference when the type or index does not match.
const std::string kEmptyText;

bool validListIndex(i32 index, std::size_t count)
{
    // The sign is checked before the cast, so a negative index cannot wrap into a large count.
    return index >= 0 && static_cast<std::size_t>(index) < count;
}

}  // namespace

// ---- Variant ----

Variant::Variant(i32 value) : m_type(vtInt32), m_int32(value) {}
Variant::Variant(i64 value) : m_type(vtInt64), m_int64(value) {}
Variant::Variant(float value) : m_type(vtFloat), m_float(value) {}
Variant::Variant(double value) : m_type(vtDouble), m_double(value) {}
Variant::Variant(const std::string& text) : m_type(vtString), m_text(text) {}
Variant::Variant(const char* text) : m_type(vtString), m_text(text ? text : "") {}

Variant::Variant(const std::vector<std::string>& entries, i32 selected) : m_type(vtList), m_list(entries)
{
    // An index outside the entries is not taken: entries {"a","b"} with selected 5 do not store 5.
    if (validListIndex(selected, m_list.size()))
        m_selected = selected;
}

Variant::Variant(const void* data, u32 length) : m_type(vtBlob)
{
    // Shares setBlob's rule that a null pointer or zero length gives an empty blob.
    setBlob(data, length);
}

Variant Variant::fromBool(bool value)
{
    Variant v(vtBool);
    v.m_bool = value;
    return v;
}

// On a type mismatch each getter answers a fallback: false for bools, -1 for integers and for list
// count and selection, an empty text, null data and zero length for blobs, and fixed values for
// the floating types.
bool Variant::getBool() const { return m_type == vtBool ? m_bool : false; }
i32 Variant::getInt32() const { return m_type == vtInt32 ? m_int32 : -1; }
i64 Variant::getInt64() const { return m_type == vtInt64 ? m_int64 : -1; }

float Variant::getFloat() const
{
    return m_type == vtFloat ? m_float : std::bit_cast<float>(u32(0x7F800001));
}

double Variant::getDouble() const
{
    return m_type == vtDouble ? m_double : std::numeric_limits<double>::quiet_NaN();
}

const std::string& Variant::getString() const { return m_type == vtString ? m_text : kEmptyText; }
i32 Variant::listCount() const { return m_type == vtList ? static_cast<i32>(m_list.size()) : -1; }

const std::string& Variant::listEntry(i32 index) const
{
    if (m_type != vtList || !validListIndex(index, m_list.size()))
        return kEmptyText;
    return m_list[static_cast<std::size_t>(index)];
}

i32 Variant::getSelectedIndex() const { return m_type == vtList ? m_selected : -1; }

i32 Variant::indexOf(const std::string& text) const
{
    if (m_type != vtList)
        return -1;
    auto it = std::find(m_list.begin(), m_list.end(), text);
    return it == m_list.end() ? -1 : static_cast<i32>(it - m_list.begin());
}

const u8* Variant::blobData() const { return m_type == vtBlob && !m_blob.empty() ? m_blob.data() : nullptr; }
u32 Variant::blobLength() const { return m_type == vtBlob ? static_cast<u32>(m_blob.size()) : 0; }

bool Variant::setBool(bool value)
{
    if (m_type != vtBool)
        return false;
    m_bool = value;
    return true;
}

bool Variant::setInt32(i32 value)
{
    if (m_type != vtInt32)
        return false;
    m_int32 = value;
    return true;
}

// Dispatches by type: an Int32 takes the number, while any other type tries it as a list
// selection, which fails unless the Variant is a list and the index fits.
bool Variant::set(i32 value)
{
    if (m_type == vtInt32)
        return setInt32(value);
    return setSelectedIndex(value);
}

bool Variant::setInt64(i64 value)
{
    if (m_type != vtInt64)
        return false;
    m_int64 = value;
    return true;
}

bool Variant::setFloat(float value)
{
    if (m_type != vtFloat)
        return false;
    m_float = value;
    return true;
}

bool Variant::setDouble(double value)
{
    if (m_type != vtDouble)
        return false;
    m_double = value;
    return true;
}

bool Variant::setString(const std::string& text)
{
    if (m_type != vtString)
        return false;
    m_text = text;
    return true;
}

bool Variant::set(const std::string& text)
{
    if (m_type == vtString)
        return setString(text);
    // On a non-string Variant the text selects the first list entry equal to it; a text not in the
    // list, or a type that is not a list, answers false.
    return selectEntry(text);
}

bool Variant::setBlob(const void* data, u32 length)
{
    if (m_type != vtBlob)
        return false;
    // A null pointer or zero length clears the blob; otherwise the bytes are copied in.
    if (!data || length == 0)
        m_blob.clear();
    else
        m_blob.assign(static_cast<const u8*>(data), static_cast<const u8*>(data) + length);
    return true;
}

bool Variant::setSelectedIndex(i32 index)
{
    if (m_type != vtList || !validListIndex(index, m_list.size()))
        return false;
    m_selected = index;
    return true;
}

bool Variant::selectEntry(const std::string& text)
{
    i32 index = indexOf(text);
    // With duplicate entries only the first match is selected.
    return index >= 0 && setSelectedIndex(index);
}

bool Variant::assign(const Variant& other)
{
    // Types must match, and lists must also have identical entries, after which only the selection
    // is taken: {"a","b"} selected 0, assigned from {"a","b"} selected 1, becomes selected 1,
    // while {"a","c"} is refused.
    if (m_type != other.m_type)
        return false;
    if (m_type == vtList) {
        if (m_list != other.m_list)
            return false;
        m_selected = other.m_selected;
        return true;
    }
    *this = other;
    return true;
}

// ---- Value ----

Value::Value(const std::string& name, const Variant& variant, const std::string& display)
    : m_name(name), m_display(display), m_variant(variant)
{
}

// ---- Group ----

Group::Group(const std::string& name, const std::string& display) : m_name(name), m_display(display) {}

// Copies the whole subtree deeply and points each copied child and value at the copy; the copy
// itself keeps the source's parent pointer, though that parent does not own it.
Group::Group(const Group& other) : m_parent(other.m_parent), m_name(other.m_name), m_display(other.m_display)
{
    for (const auto& child : other.m_groups) {
        auto copy = std::make_unique<Group>(*child);
        copy->m_parent = this;
        m_groups.push_back(std::move(copy));
    }
    for (const auto& value : other.m_values) {
        auto copy = std::make_unique<Value>(*value);
        copy->m_owner = this;
        m_values.push_back(std::move(copy));
    }
}

Group::~Group() = default;

void Group::release()
{
    // Only a group without a parent deletes itself; for a child, which stays owned by its parent's
    // list, the call does nothing.
    if (!m_parent)
        delete this;
}

Group& Group::parent()
{
    // The root has no parent, so asking for it throws instead of answering null.
    if (!m_parent)
        throw OEMError("Group has no parent");
    return *m_parent;
}

const Group& Group::parent() const
{
    if (!m_parent)
        throw OEMError("Group has no parent");
    return *m_parent;
}

Group& Group::root()
{
    Group* g = this;
    while (g->m_parent)
        g = g->m_parent;
    return *g;
}

const Group& Group::root() const
{
    const Group* g = this;
    while (g->m_parent)
        g = g->m_parent;
    return *g;
}

std::string Group::path() const
{
    // Built from the root down with the root's name first: root "oem" gives "oem/a/b", an unnamed
    // root gives "/a/b".
    if (!m_parent)
        return m_name;
    return m_parent->path() + "/" + m_name;
}

Group& Group::groupAt(i32 index)
{
    // The non-const accessors reuse the const ones, so the bounds check and exception live in one
    // place.
    return const_cast<Group&>(static_cast<const Group*>(this)->groupAt(index));
}

const Group& Group::groupAt(i32 index) const
{
    if (index < 0 || index >= groupCount())
        throw OEMError("Invalid group index");
    return *m_groups[static_cast<std::size_t>(index)];
}

Value& Group::valueAt(i32 index)
{
    return const_cast<Value&>(static_cast<const Group*>(this)->valueAt(index));
}

const Value& Group::valueAt(i32 index) const
{
    if (index < 0 || index >= valueCount())
        throw OEMError("Invalid value index");
    return *m_values[static_cast<std::size_t>(index)];
}

// Linear scan in current order; with duplicate names only the first is found.
i32 Group::groupIndex(const std::string& name) const
{
    for (std::size_t i = 0; i < m_groups.size(); ++i)
        if (m_groups[i]->m_name == name)
            return static_cast<i32>(i);
    return -1;
}

i32 Group::valueIndex(const std::string& name) const
{
    for (std::size_t i = 0; i < m_values.size(); ++i)
        if (m_values[i]->m_name == name)
            return static_cast<i32>(i);
    return -1;
}

// Walks a group path: a leading '/' (or an empty component) restarts at the root, ".." climbs
// to the parent, a trailing '/' is ignored. A miss throws, or answers null when asked to.
const Group* Group::walk(const std::string& path, bool throwOnMiss) const
{
    const Group* current = this;
    std::string rest = path;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        // For example, from a group at root/a/c, "../b" climbs to a and then enters its child b,
        // while "/x" jumps to the root and enters x.
        if (slash == 0) {
            current = &current->root();
            rest.erase(0, 1);
            continue;
        }
        std::string head = slash == std::string::npos ? rest : rest.substr(0, slash);
        if (head == "..") {
            // Climbing above the root throws from parent(), whether or not throwOnMiss is set.
            current = &current->parent();
        } else {
            i32 index = current->groupIndex(head);
            if (index < 0) {
                if (!throwOnMiss)
                    return nullptr;
                LOG_ERROR << "Group '" << head << "' not found in " << current->path();
                throw OEMError("Group '" + head + "' not found");
            }
            current = current->m_groups[static_cast<std::size_t>(index)].get();
        }
        // The last component has no slash after it, so the walk ends here; "a/" leaves an empty
        // rest and ends the loop as well.
        if (slash == std::string::npos)
            break;
        rest.erase(0, slash + 1);
    }
    return current;
}

Group& Group::group(const std::string& path) { return const_cast<Group&>(*walk(path, true)); }
const Group& Group::group(const std::string& path) const { return *walk(path, true); }
bool Group::hasGroup(const std::string& path) const { return walk(path, false) != nullptr; }

// Splits at the last '/': the group part is looked up (throwing on a miss), the rest names the
// value. Answers the first value of that name, or null with `name` set for the message.
const Value* Group::findValue(const std::string& path, std::string& name, const Group*& searched) const
{
    // For example, "net/proxy/port" walks "net/proxy" and looks up "port"; "/port" has an empty
    // group part and searches this group, not the root, as a plain "port" does.
    std::size_t slash = path.rfind('/');
    searched = this;
    name = path;
    if (slash != std::string::npos) {
        std::string groupPart = path.substr(0, slash);
        if (!groupPart.empty())
            searched = walk(groupPart, true);
        name = path.substr(slash + 1);
    }
    i32 index = searched->valueIndex(name);
    return index < 0 ? nullptr : searched->m_values[static_cast<std::size_t>(index)].get();
}

Value& Group::value(const std::string& path)
{
    std::string name;
    const Group* searched = nullptr;
    const Value* found = findValue(path, name, searched);
    if (!found) {
        // The message names only the value part, and the group the search started from.
        LOG_ERROR << "Value '" << name << "' not found in " << this->path();
        throw OEMError("Value '" + name + "' not found");
    }
    return const_cast<Value&>(*found);
}

const Value& Group::value(const std::string& path) const
{
    std::string name;
    const Group* searched = nullptr;
    const Value* found = findValue(path, name, searched);
    if (!found) {
        LOG_ERROR << "Value '" << path << "' not found in " << this->path();
        throw OEMError("Value '" + path + "' not found");
    }
    return *found;
}

bool Group::hasValue(const std::string& path) const
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return valueIndex(path) >= 0;
    std::string groupPart = path.substr(0, slash);
    // Walks without throwing, so a missing group answers false; "/x" checks this group, as
    // findValue does.
    const Group* g = groupPart.empty() ? this : walk(groupPart, false);
    return g && g->valueIndex(path.substr(slash + 1)) >= 0;
}

Group* Group::addGroup(const std::string& name, const std::string& display)
{
    if (name.empty())
        return nullptr;
    // Empty names are refused here, matching reading, which drops unnamed records.
    return addGroup(std::make_unique<Group>(name, display));
}

Group* Group::addGroup(std::unique_ptr<Group> child)
{
    // This overload accepts any name, empty or duplicate, and takes ownership of the whole
    // subtree.
    if (!child)
        return nullptr;
    child->m_parent = this;
    m_groups.push_back(std::move(child));
    return m_groups.back().get();
}

void Group::removeGroup(const std::string& name)
{
    i32 index = groupIndex(name);
    // Removes only the first group of that name, destroying its subtree; a name not present does
    // nothing.
    if (index >= 0)
        m_groups.erase(m_groups.begin() + index);
}

Value* Group::addValue(const std::string& name, const Variant& variant, const std::string& display)
{
    if (name.empty())
        return nullptr;
    auto value = std::make_unique<Value>(name, variant, display);
    value->m_owner = this;
    m_values.push_back(std::move(value));
    return m_values.back().get();
}

void Group::removeValue(const std::string& name)
{
    i32 index = valueIndex(name);
    // Values follow the same rule: only the first match is removed.
    if (index >= 0)
        m_values.erase(m_values.begin() + index);
}

void Group::setName(const std::string& name)
{
    // An empty name is ignored, since an unnamed group would be dropped on the next read.
    if (!name.empty())
        m_name = name;
}

void Group::sortByName()
{
    // Stable, so children that share a name keep their relative order.
    std::stable_sort(m_groups.begin(), m_groups.end(),
                     [](const auto& a, const auto& b) { return a->m_name < b->m_name; });
    std::stable_sort(m_values.begin(), m_values.end(),
                     [](const auto& a, const auto& b) { return a->m_name < b->m_name; });
    // Recurses into every child after sorting, so the whole subtree ends up in name order, and
    // index-based access such as groupAt and valueAt changes with it.
    for (auto& child : m_groups)
        child->sortByName();
}

}  // namespace OEM
