/*
 * Reads and writes the OEM block format: the two seven-byte markers around a root group, each
 * group a "KXGB" header with a label and value count, its value records, a "KXGM" part with the
 * child count and children, then "KXGE"; each value is framed by "VB" and "VE". Every integer goes
 * most significant byte first, and every text, label and count carries a 16-bit length. Reading
 * builds a new Group tree and gives up at the first short read, wrong tag or unknown type,
 * answering null or false instead of a partial result.
 */
#include "framework/OEMData.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace OEM {

namespace {

const char kBeginMarker[] = "KXOEMB0";
const char kEndMarker[] = "KXOEME0";
constexpr u32 kMarkerLength = 7;
// The largest number a 16-bit length or count can hold; writeCount16 refuses anything above it.
constexpr std::size_t kMaxCount = 0xFFFF;
// Each group level is a level of recursion when reading (and when the tree is destroyed): a
// block nesting deeper than this is refused instead of running the stack out.
constexpr int kMaxGroupDepth = 256;

bool readExactly(Utils::SequentialInStream& in, void* buffer, u32 length)
{
    // A short read of any size counts as failure, so callers never work on partial data.
    return in.read(buffer, length) == length;
}

bool readTag(Utils::SequentialInStream& in, const char* tag)
{
    u32 length = static_cast<u32>(std::strlen(tag));
    // The buffer holds at most eight bytes, which limits tag length; each tag used here has two or
    // four characters.
    char buffer[8] = {};
    return readExactly(in, buffer, length) && std::memcmp(buffer, tag, length) == 0;
}

template <typename T>
bool readBigEndian(Utils::SequentialInStream& in, T& value)
{
    u8 bytes[sizeof(T)];
    if (!readExactly(in, bytes, sizeof(T)))
        return false;
    // Bytes are gathered into 64 bits and then narrowed, so a signed type gets its
    // two's-complement value: FF FF FF FE read as i32 gives -2.
    u64 v = 0;
    for (u8 b : bytes)
        v = (v << 8) | b;
    value = static_cast<T>(v);
    return true;
}

// A length-prefixed text; a zero byte inside ends it.
bool readText16(Utils::SequentialInStream& in, std::string& text)
{
    u16 length = 0;
    if (!readBigEndian(in, length))
        return false;
    // A length of zero yields an empty text without reading anything.
    std::string bytes(length, '\0');
    if (length > 0 && !readExactly(in, bytes.data(), length))
        return false;
    // Copying through c_str() stops at the first zero byte: the five stored bytes "ab", zero, "cd"
    // give "ab".
    text.assign(bytes.c_str());
    return true;
}

bool readLabel(Utils::SequentialInStream& in, std::string& name, std::string& display)
{
    std::string label;
    if (!readText16(in, label))
        return false;
    // Split at the first bar: "Color|Farbe" gives name "Color" and display "Farbe"; any later bar
    // stays in the display.
    std::size_t bar = label.find('|');
    if (bar == std::string::npos) {
        name = label;
        display.clear();
    } else {
        name = label.substr(0, bar);
        display = label.substr(bar + 1);
    }
    return true;
}

bool writeBytes(Utils::SequentialOutStream& out, const void* data, std::size_t length)
{
    // A write that moves fewer bytes than asked counts as failure.
    return out.write(data, static_cast<u32>(length)) == length;
}

bool writeTag(Utils::SequentialOutStream& out, const char* tag) { return writeBytes(out, tag, std::strlen(tag)); }

template <typename T>
bool writeBigEndian(Utils::SequentialOutStream& out, T value)
{
    u8 bytes[sizeof(T)];
    u64 v = static_cast<u64>(value);
    // Fills the array from its last byte backwards, so the u16 0x1234 goes out as 12 then 34, and
    // a negative integer in its two's-complement bytes.
    for (std::size_t i = sizeof(T); i-- > 0;) {
        bytes[i] = static_cast<u8>(v & 0xFF);
        v >>= 8;
    }
    return writeBytes(out, bytes, sizeof(T));
}

// Texts, labels and counts longer than 16 bits cannot be expressed: the write fails.
bool writeCount16(Utils::SequentialOutStream& out, std::size_t count)
{
    return count <= kMaxCount && writeBigEndian(out, static_cast<u16>(count));
}

bool writeText16(Utils::SequentialOutStream& out, const std::string& text)
{
    return writeCount16(out, text.size()) && writeBytes(out, text.data(), text.size());
}

std::string label(const std::string& name, const std::string& display)
{
    // The inverse of readLabel: an empty display writes the bare name with no bar.
    return display.empty() ? name : name + "|" + display;
}

}  // namespace

std::unique_ptr<Value> Value::read(Utils::SequentialInStream& in)
{
    u8 type = 0;
    std::string name, display;
    // A record with an unknown type byte fails at the default case, after its header and label
    // have been consumed.
    if (!readTag(in, "VB") || !readExactly(in, &type, 1) || !readLabel(in, name, display))
        return nullptr;

    std::unique_ptr<Value> value;
    switch (type) {
    case vtBool: {
        u8 b = 0;
        // A bool byte above 1 is refused rather than read as true.
        if (!readExactly(in, &b, 1) || b > 1)
            return nullptr;
        value = std::make_unique<Value>(name, Variant::fromBool(b == 1), display);
        break;
    }
    case vtInt32: {
        i32 v = 0;
        if (!readBigEndian(in, v))
            return nullptr;
        value = std::make_unique<Value>(name, Variant(v), display);
        break;
    }
    case vtInt64: {
        i64 v = 0;
        if (!readBigEndian(in, v))
            return nullptr;
        value = std::make_unique<Value>(name, Variant(v), display);
        break;
    }
    case vtFloat: {
        u32 bits = 0;
        if (!readBigEndian(in, bits))
            return nullptr;
        // Float and double travel as raw bit patterns, reinterpreted here without numeric
        // conversion.
        value = std::make_unique<Value>(name, Variant(std::bit_cast<float>(bits)), display);
        break;
    }
    case vtDouble: {
        u64 bits = 0;
        if (!readBigEndian(in, bits))
            return nullptr;
        value = std::make_unique<Value>(name, Variant(std::bit_cast<double>(bits)), display);
        break;
    }
    case vtString: {
        std::string text;
        if (!readText16(in, text))
            return nullptr;
        value = std::make_unique<Value>(name, Variant(text), display);
        break;
    }
    case vtList: {
        u16 count = 0;
        if (!readBigEndian(in, count))
            return nullptr;
        // Up to 65535 entries, each its own length-prefixed text.
        std::vector<std::string> entries(count);
        for (std::string& entry : entries)
            if (!readText16(in, entry))
                return nullptr;
        // The selection follows the entries; the Variant constructor takes it only when it indexes
        // an entry.
        u16 selected = 0;
        if (!readBigEndian(in, selected))
            return nullptr;
        // The stored index is the low 16 bits; FFFF (no selection) is not below the count.
        value = std::make_unique<Value>(name, Variant(entries, static_cast<i32>(selected)), display);
        break;
    }
    case vtBlob: {
        u32 length = 0;
        if (!readBigEndian(in, length))
            return nullptr;
        // Read in bounded pieces so a damaged length cannot demand a huge allocation up front.
        std::vector<u8> bytes;
        constexpr u32 kPiece = 64 * 1024;
        // For example, a length of 150000 is read as 65536, 65536 and 18928 bytes, and the vector
        // grows only as each piece actually arrives.
        while (bytes.size() < length) {
            u32 piece = std::min<u32>(kPiece, length - static_cast<u32>(bytes.size()));
            std::size_t at = bytes.size();
            bytes.resize(at + piece);
            if (!readExactly(in, bytes.data() + at, piece))
                return nullptr;
        }
        value = std::make_unique<Value>(name, Variant(bytes.data(), length), display);
        break;
    }
    default:
        return nullptr;
    }
    // The closing tag is checked after the payload, so a payload of the wrong size shows up as a
    // missing "VE".
    if (!readTag(in, "VE"))
        return nullptr;
    return value;
}

bool Value::write(Utils::SequentialOutStream& out) const
{
    const Variant& v = m_variant;
    // The type byte is the Variant's type number as stored, the same number read() switches on.
    u8 type = static_cast<u8>(v.type());
    if (!writeTag(out, "VB") || !writeBytes(out, &type, 1) || !writeText16(out, label(m_name, m_display)))
        return false;
    bool ok = false;
    // A type outside these cases leaves ok false, so the write fails.
    switch (v.type()) {
    case vtBool: {
        u8 b = v.getBool() ? 1 : 0;
        ok = writeBytes(out, &b, 1);
        break;
    }
    case vtInt32:
        ok = writeBigEndian(out, v.getInt32());
        break;
    case vtInt64:
        ok = writeBigEndian(out, v.getInt64());
        break;
    case vtFloat:
        ok = writeBigEndian(out, std::bit_cast<u32>(v.getFloat()));
        break;
    case vtDouble:
        ok = writeBigEndian(out, std::bit_cast<u64>(v.getDouble()));
        break;
    case vtString:
        ok = writeText16(out, v.getString());
        break;
    case vtList: {
        i32 count = v.listCount();
        ok = writeCount16(out, static_cast<std::size_t>(count));
        for (i32 i = 0; ok && i < count; ++i)
            ok = writeText16(out, v.listEntry(i));
        // Only the low 16 bits of the selection are stored, so -1 is written as FFFF.
        ok = ok && writeBigEndian(out, static_cast<u16>(v.getSelectedIndex() & 0xFFFF));
        break;
    }
    case vtBlob:
        // The length is always written, the bytes only when there are any, since blobData() is
        // null for an empty blob.
        ok = writeBigEndian(out, v.blobLength()) && (v.blobLength() == 0 || writeBytes(out, v.blobData(), v.blobLength()));
        break;
    }
    return ok && writeTag(out, "VE");
}

std::unique_ptr<Group> Group::readGroup(Utils::SequentialInStream& in)
{
    // A fresh group is needed because read() refuses one that already holds values or children.
    auto group = std::make_unique<Group>();
    if (!group->read(in))
        return nullptr;
    return group;
}

bool Group::read(Utils::SequentialInStream& in)
{
    return readNested(in, 0);
}

bool Group::readNested(Utils::SequentialInStream& in, int depth)
{
    // Refuses a group that is already filled, so two trees cannot mix in one group; depth counts
    // from 0 at the root, so 256 nested levels is the limit.
    if (!m_groups.empty() || !m_values.empty() || depth >= kMaxGroupDepth)
        return false;
    u16 valueCount = 0;
    if (!readTag(in, "KXGB") || !readLabel(in, m_name, m_display) || !readBigEndian(in, valueCount))
        return false;
    for (u16 i = 0; i < valueCount; ++i) {
        std::unique_ptr<Value> value = Value::read(in);
        if (!value)
            return false;
        // A value with an empty name is read in full, keeping the stream aligned, and then
        // dropped.
        if (value->name().empty())
            continue;
        value->m_owner = this;
        m_values.push_back(std::move(value));
    }
    u16 groupCount = 0;
    if (!readTag(in, "KXGM") || !readBigEndian(in, groupCount))
        return false;
    for (u16 i = 0; i < groupCount; ++i) {
        auto child = std::make_unique<Group>();
        if (!child->readNested(in, depth + 1))
            return false;
        // Likewise a child group with an empty name is dropped only after its whole subtree has
        // been read.
        if (child->m_name.empty())
            continue;
        child->m_parent = this;
        m_groups.push_back(std::move(child));
    }
    return readTag(in, "KXGE");
}

bool Group::write(Utils::SequentialOutStream& out) const
{
    // More than 65535 values or children makes the write fail before any of them is written.
    if (!writeTag(out, "KXGB") || !writeText16(out, label(m_name, m_display)) || !writeCount16(out, m_values.size()))
        return false;
    for (const auto& value : m_values)
        if (!value->write(out))
            return false;
    if (!writeTag(out, "KXGM") || !writeCount16(out, m_groups.size()))
        return false;
    for (const auto& child : m_groups)
        if (!child->write(out))
            return false;
    return writeTag(out, "KXGE");
}

OEMData::OEMData() : m_root(std::make_unique<Group>()) {}

bool OEMData::read(Utils::SequentialInStream& in)
{
    // Replaced first so that any failure below leaves an empty root rather than the previous tree.
    m_root = std::make_unique<Group>();
    char marker[kMarkerLength];
    if (!readExactly(in, marker, kMarkerLength) || std::memcmp(marker, kBeginMarker, kMarkerLength) != 0)
        return false;
    // Parsed into a separate group and moved in only after the end marker, so the root never holds
    // a half-read tree.
    auto group = std::make_unique<Group>();
    // The end marker must be present; its content is not compared.
    if (!group->read(in) || !readExactly(in, marker, kMarkerLength))
        return false;
    m_root = std::move(group);
    return true;
}

bool OEMData::write(Utils::SequentialOutStream& out) const
{
    // Markers are written as exactly seven bytes, without the terminating zero of their literals.
    return writeBytes(out, kBeginMarker, kMarkerLength) && m_root->write(out) &&
           writeBytes(out, kEndMarker, kMarkerLength);
}

}  // namespace OEM
