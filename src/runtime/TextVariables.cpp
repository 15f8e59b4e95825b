/*
 * Stores named text values in a map, turning booleans, results and integers into text on the way
 * in; lookups walk the parent chain through m_parent, so a name in a nearer set hides the same
 * name further up. noTextVariables is one shared default-constructed set.
 */
#include "runtime/TextVariables.h"

namespace Utils {

const TextVariables noTextVariables;

void TextVariables::set(const std::string& name, const std::string& value)
{
    // emplace leaves the map unchanged when the name is present: the first value wins.
    m_values.emplace(name, value);
}

// A null pointer stores the empty text instead of reaching the std::string constructor.
void TextVariables::set(const std::string& name, const char* value)
{
    set(name, value ? std::string(value) : std::string());
}

void TextVariables::set(const std::string& name, bool value)
{
    set(name, std::string(value ? "true" : "false"));
}

// The enumerator's name is stored, not its number, so 9 becomes "resNotFound".
void TextVariables::set(const std::string& name, Result value)
{
    set(name, std::string(resultName(value)));
}

void TextVariables::set(const std::string& name, i32 value)
{
    set(name, toText(value));
}

void TextVariables::set(const std::string& name, u32 value)
{
    set(name, toText(value));
}

void TextVariables::set(const std::string& name, i64 value)
{
    set(name, toText(value));
}

void TextVariables::set(const std::string& name, u64 value)
{
    set(name, toText(value));
}

void TextVariables::replace(const std::string& name, i32 value)
{
    // Unlike set, operator[] overwrites a value already present, in this set only; parents stay
    // untouched.
    m_values[name] = toText(value);
}

bool TextVariables::contains(const std::string& name) const
{
    // The search starts at this set and stops after the set whose m_parent is null.
    for (const TextVariables* vars = this; vars; vars = vars->m_parent) {
        if (vars->m_values.count(name))
            return true;
    }
    return false;
}

const std::string& TextVariables::get(const std::string& name) const
{
    for (const TextVariables* vars = this; vars; vars = vars->m_parent) {
        auto it = vars->m_values.find(name);
        if (it != vars->m_values.end())
            return it->second;
    }
    // Function-local so that lookups made while other units are being initialised are safe.
    static const std::string emptyText;
    // An unknown name gives a reference to an empty string, so get cannot tell an absent name from
    // one set to empty; contains answers that.
    return emptyText;
}

}  // namespace Utils
