// The OEM configuration tree: named groups holding typed values, addressed by '/'-separated
// paths such as "Settings/RegistryPath". One edition of the suite is described by one tree; the
// programs load it once at start (OEMData) and only read it afterwards.
#pragma once

#include "runtime/Types.h"

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Utils {
class SequentialInStream;
class SequentialOutStream;
}  // namespace Utils

namespace OEM {

class Group;

// Raised by the tree's lookups and index accessors. Nothing in the programs catches it: a
// required OEM value that the edition lacks ends the program.
class OEMError : public std::runtime_error {
public:
    explicit OEMError(const std::string& message) : std::runtime_error(message) {}
};

enum VariantType : i32 {
    vtBool = 0,
    vtInt32 = 1,
    vtInt64 = 2,
    vtFloat = 3,
    vtDouble = 4,
    vtString = 5,
    vtList = 6,
    vtBlob = 7,
};

// A tagged value. The type is fixed at construction; the typed accessors answer a default for a
// variant of another type, and the setters refuse one.
class Variant {
public:
    explicit Variant(i32 value);
    explicit Variant(i64 value);
    explicit Variant(float value);
    explicit Variant(double value);
    explicit Variant(const std::string& text);
    explicit Variant(const char* text);
    // A list; the selected index is taken over only when it names an entry, else it is -1.
    Variant(const std::vector<std::string>& entries, i32 selected);
    // A blob; the bytes are copied. Null bytes or length 0 give the empty blob.
    Variant(const void* data, u32 length);
    // Bool variants come from the serialised form (and the OEM compiler).
    static Variant fromBool(bool value);

    VariantType type() const { return m_type; }

    bool getBool() const;
    i32 getInt32() const;
    i64 getInt64() const;
    float getFloat() const;   // a signalling NaN (0x7F800001) for other types
    double getDouble() const; // a quiet NaN for other types
    const std::string& getString() const;
    i32 listCount() const;
    const std::string& listEntry(i32 index) const;
    i32 getSelectedIndex() const;
    i32 indexOf(const std::string& text) const;
    const u8* blobData() const;
    u32 blobLength() const;

    bool setBool(bool value);
    bool setInt32(i32 value);
    bool set(i32 value);
    bool setInt64(i64 value);
    bool setFloat(float value);
    bool setDouble(double value);
    bool setString(const std::string& text);
    bool set(const std::string& text);
    bool setBlob(const void* data, u32 length);
    bool setSelectedIndex(i32 index);
    bool selectEntry(const std::string& text);
    bool assign(const Variant& other);

private:
    explicit Variant(VariantType type) : m_type(type) {}

    VariantType m_type;
    bool m_bool = false;
    i32 m_int32 = 0;
    i64 m_int64 = 0;
    float m_float = 0;
    double m_double = 0;
    std::string m_text;
    std::vector<std::string> m_list;
    i32 m_selected = -1;
    std::vector<u8> m_blob;
};

// One named entry of a group.
class Value {
public:
    Value(const std::string& name, const Variant& variant, const std::string& display = std::string());

    const std::string& name() const { return m_name; }
    const std::string& display() const { return m_display; }
    void setName(const std::string& name) { m_name = name; }
    Variant& variant() { return m_variant; }
    const Variant& variant() const { return m_variant; }
    Group* owner() { return m_owner; }
    const Group* owner() const { return m_owner; }

    // One value record of the serialised form; null on any failure. The new value has no owner.
    static std::unique_ptr<Value> read(Utils::SequentialInStream& in);
    bool write(Utils::SequentialOutStream& out) const;

private:
    friend class Group;
    Group* m_owner = nullptr;
    std::string m_name;
    std::string m_display;
    Variant m_variant;
};

// One node of the tree. Owns its child groups and values; names need not be unique and every
// lookup takes the first match in order.
class Group {
public:
    Group() = default;
    Group(const std::string& name, const std::string& display);
    // Deep copy; the copy keeps the source's parent pointer.
    Group(const Group& other);
    Group& operator=(const Group&) = delete;
    ~Group();

    // Deletes a group that has no parent; a child is left to its parent.
    void release();

    // Fills a new group from one group record; null on failure.
    static std::unique_ptr<Group> readGroup(Utils::SequentialInStream& in);
    bool read(Utils::SequentialInStream& in);
    bool write(Utils::SequentialOutStream& out) const;

    Group& parent();
    const Group& parent() const;
    bool hasParent() const { return m_parent != nullptr; }
    Group& root();
    const Group& root() const;
    std::string path() const;

    i32 groupCount() const { return static_cast<i32>(m_groups.size()); }
    Group& groupAt(i32 index);
    const Group& groupAt(i32 index) const;
    i32 valueCount() const { return static_cast<i32>(m_values.size()); }
    Value& valueAt(i32 index);
    const Value& valueAt(i32 index) const;
    i32 groupIndex(const std::string& name) const;
    i32 valueIndex(const std::string& name) const;

    const std::string& name() const { return m_name; }
    const std::string& display() const { return m_display; }

    Group& group(const std::string& path);
    const Group& group(const std::string& path) const;
    bool hasGroup(const std::string& path) const;
    Value& value(const std::string& path);
    const Value& value(const std::string& path) const;
    bool hasValue(const std::string& path) const;

    // Editing; an empty name adds nothing and the result is then null.
    Group* addGroup(const std::string& name, const std::string& display = std::string());
    Group* addGroup(std::unique_ptr<Group> child);
    void removeGroup(const std::string& name);
    Value* addValue(const std::string& name, const Variant& variant, const std::string& display = std::string());
    void removeValue(const std::string& name);
    void setName(const std::string& name);
    void sortByName();

private:
    bool readNested(Utils::SequentialInStream& in, int depth);
    const Group* walk(const std::string& path, bool throwOnMiss) const;
    const Value* findValue(const std::string& path, std::string& name, const Group*& searched) const;

    Group* m_parent = nullptr;
    std::string m_name;
    std::string m_display;
    std::deque<std::unique_ptr<Group>> m_groups;
    std::deque<std::unique_ptr<Value>> m_values;
};

}  // namespace OEM
