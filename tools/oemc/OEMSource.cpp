#include "OEMSource.h"

#include "platform/XmlDocument.h"
#include "runtime/HexText.h"

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <type_traits>
#include <vector>

namespace OEMSource {

namespace {

std::string where(const TiXmlElement& e)
{
    return "line " + std::to_string(e.Row()) + ": <" + e.Value() + ">";
}

bool fail(std::string& error, const TiXmlElement& e, const std::string& what)
{
    error = where(e) + " " + what;
    return false;
}

// Names become labels "name|display" in the block, so a '|' in a name or an empty name would
// not read back as written.
bool checkName(const TiXmlElement& e, const char* name, std::string& error)
{
    if (!name || !*name)
        return fail(error, e, "needs a non-empty Name");
    if (std::strchr(name, '|'))
        return fail(error, e, "has a '|' in its Name");
    return true;
}

// The whole text as a number. Integers out of range are refused; floating-point numbers only
// when they overflow, since a tiny value (a subnormal one, as the dump writes it) reads as the
// nearest number the type holds.
template <typename T>
bool parseNumber(const char* text, T& out, T (*convert)(const char*, char**))
{
    if (!text || !*text)
        return false;
    errno = 0;
    char* end = nullptr;
    out = convert(text, &end);
    if (*end != '\0')
        return false;
    if constexpr (std::is_floating_point_v<T>)
        return errno == 0 || (errno == ERANGE && !std::isinf(out));
    return errno == 0;
}

long long toLongLong(const char* s, char** end) { return std::strtoll(s, end, 0); }
float toFloat(const char* s, char** end) { return std::strtof(s, end); }
double toDouble(const char* s, char** end) { return std::strtod(s, end); }

bool fromHex(const std::string& hex, std::string& bytes)
{
    std::string digits;
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c)))
            digits += c;
    if (digits.size() % 2)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        u8 byte = 0;
        if (!Utils::parseHexByte(digits, static_cast<u32>(i), byte))
            return false;
        bytes += static_cast<char>(byte);
    }
    return true;
}

std::string toHex(const void* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) {
        hex += digits[p[i] >> 4];
        hex += digits[p[i] & 15];
    }
    return hex;
}

bool parseValue(const TiXmlElement& e, const std::string& baseFolder, OEM::Group& group, std::string& error)
{
    const std::string kind = e.Value();
    const char* name = e.Attribute("Name");
    if (!checkName(e, name, error))
        return false;
    const char* display = e.Attribute("Display");
    std::string displayText = display ? display : "";
    const char* value = e.Attribute("Value");

    auto add = [&](const OEM::Variant& v) {
        group.addValue(name, v, displayText);
        return true;
    };
    if (kind == "Bool") {
        if (!value || (std::strcmp(value, "true") != 0 && std::strcmp(value, "false") != 0))
            return fail(error, e, "needs Value \"true\" or \"false\"");
        return add(OEM::Variant::fromBool(std::strcmp(value, "true") == 0));
    }
    if (kind == "Int32" || kind == "Int64") {
        long long n = 0;
        if (!parseNumber(value, n, toLongLong))
            return fail(error, e, "needs an integer Value");
        if (kind == "Int32") {
            if (n < INT32_MIN || n > INT32_MAX)
                return fail(error, e, "Value is out of the 32-bit range");
            return add(OEM::Variant(static_cast<i32>(n)));
        }
        return add(OEM::Variant(static_cast<i64>(n)));
    }
    if (kind == "Float") {
        float f = 0;
        if (!parseNumber(value, f, toFloat))
            return fail(error, e, "needs a number Value");
        return add(OEM::Variant(f));
    }
    if (kind == "Double") {
        double d = 0;
        if (!parseNumber(value, d, toDouble))
            return fail(error, e, "needs a number Value");
        return add(OEM::Variant(d));
    }
    if (kind == "String") {
        if (!value)
            return fail(error, e, "needs a Value");
        return add(OEM::Variant(std::string(value)));
    }
    if (kind == "List") {
        std::vector<std::string> entries;
        for (const TiXmlElement* entry = e.FirstChildElement(); entry; entry = entry->NextSiblingElement()) {
            const char* text = entry->Attribute("Value");
            if (std::strcmp(entry->Value(), "Entry") != 0 || !text)
                return fail(error, *entry, "is not an <Entry Value=...>");
            entries.push_back(text);
        }
        long long selected = -1;
        if (const char* s = e.Attribute("Selected"); s && !parseNumber(s, selected, toLongLong))
            return fail(error, e, "needs an integer Selected");
        if (selected < -1 || selected >= static_cast<long long>(entries.size()))
            return fail(error, e, "Selected names no entry");
        return add(OEM::Variant(entries, static_cast<i32>(selected)));
    }
    if (kind == "Blob") {
        std::string bytes;
        if (const char* hex = e.Attribute("Hex")) {
            if (!fromHex(hex, bytes))
                return fail(error, e, "has a malformed Hex");
        } else if (const char* file = e.Attribute("File")) {
            std::string path = (file[0] == '/' || baseFolder.empty()) ? file : baseFolder + "/" + file;
            std::ifstream in(path, std::ios::binary);
            if (!in)
                return fail(error, e, "cannot read " + path);
            // The stream buffer throws on a read error (a folder opens but cannot be read).
            try {
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } catch (const std::ios_base::failure&) {
                return fail(error, e, "cannot read " + path);
            }
        }
        return add(OEM::Variant(bytes.data(), static_cast<u32>(bytes.size())));
    }
    return fail(error, e, "is not a group or a value type");
}

bool parseGroup(const TiXmlElement& element, const std::string& baseFolder, OEM::Group& group, std::string& error)
{
    for (const TiXmlElement* e = element.FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (std::strcmp(e->Value(), "Group") == 0) {
            const char* name = e->Attribute("Name");
            if (!checkName(*e, name, error))
                return false;
            const char* display = e->Attribute("Display");
            OEM::Group* child = group.addGroup(name, display ? display : "");
            if (!parseGroup(*e, baseFolder, *child, error))
                return false;
        } else if (!parseValue(*e, baseFolder, group, error)) {
            return false;
        }
    }
    return true;
}

// Writes the tree as source, refusing what would not compile back into the same tree: texts
// that do not read back, names that compile refuses, and nesting deeper than the loader takes.
class Formatter {
public:
    explicit Formatter(std::string& error) : m_error(error) {}

    // element sits at level (the document element is 1) and stands for the group at path.
    bool group(TiXmlElement& element, const OEM::Group& group, const std::string& path, std::size_t level)
    {
        for (i32 i = 0; i < group.valueCount(); ++i)
            if (!value(element, group.valueAt(i), path, level + 1))
                return false;
        for (i32 i = 0; i < group.groupCount(); ++i) {
            const OEM::Group& child = group.groupAt(i);
            const std::string where = "group " + std::to_string(i + 1) + " of " + path;
            if (level + 1 > Platform::kMaxXmlDepth)
                return refuse(where, "is nested deeper than the source may be");
            TiXmlElement e("Group");
            if (!nameAttributes(e, child.name(), child.display(), where))
                return false;
            if (!this->group(e, child, path + "/" + child.name(), level + 1))
                return false;
            element.InsertEndChild(e);
        }
        return true;
    }

private:
    bool refuse(const std::string& where, const std::string& what)
    {
        m_error = where + " " + what;
        return false;
    }

    bool text(TiXmlElement& e, const char* attribute, const std::string& value, const std::string& where)
    {
        if (!Platform::xmlAttributeReadsBack(value))
            return refuse(where, std::string("has a ") + attribute + " that would not read back as written");
        e.SetAttribute(attribute, value);
        return true;
    }

    bool nameAttributes(TiXmlElement& e, const std::string& name, const std::string& display,
                        const std::string& where)
    {
        if (name.empty())
            return refuse(where, "has an empty Name");
        if (name.find('|') != std::string::npos)
            return refuse(where, "has a '|' in its Name");
        if (!text(e, "Name", name, where))
            return false;
        return display.empty() || text(e, "Display", display, where);
    }

    static std::string number(const char* format, double v)
    {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, format, v);
        return buffer;
    }

    bool value(TiXmlElement& parent, const OEM::Value& value, const std::string& path, std::size_t level)
    {
        const OEM::Variant& v = value.variant();
        static const char* const kinds[] = {"Bool", "Int32", "Int64", "Float", "Double", "String", "List", "Blob"};
        const std::string shown = Platform::xmlAttributeReadsBack(value.name()) ? "\"" + value.name() + "\"" : "?";
        const std::string where = "value " + shown + " of " + path;
        if (level > Platform::kMaxXmlDepth || (v.type() == OEM::vtList && v.listCount() > 0 && level + 1 > Platform::kMaxXmlDepth))
            return refuse(where, "is nested deeper than the source may be");
        TiXmlElement e(kinds[v.type()]);
        if (!nameAttributes(e, value.name(), value.display(), where))
            return false;
        switch (v.type()) {
        case OEM::vtBool:
            e.SetAttribute("Value", v.getBool() ? "true" : "false");
            break;
        case OEM::vtInt32:
            e.SetAttribute("Value", std::to_string(v.getInt32()));
            break;
        case OEM::vtInt64:
            e.SetAttribute("Value", std::to_string(v.getInt64()));
            break;
        case OEM::vtFloat:
            e.SetAttribute("Value", number("%.9g", v.getFloat()));
            break;
        case OEM::vtDouble:
            e.SetAttribute("Value", number("%.17g", v.getDouble()));
            break;
        case OEM::vtString:
            if (!text(e, "Value", v.getString(), where))
                return false;
            break;
        case OEM::vtList:
            if (v.getSelectedIndex() >= 0)
                e.SetAttribute("Selected", v.getSelectedIndex());
            for (i32 i = 0; i < v.listCount(); ++i) {
                TiXmlElement entry("Entry");
                if (!text(entry, "Value", v.listEntry(i), where + ", entry " + std::to_string(i + 1) + ","))
                    return false;
                e.InsertEndChild(entry);
            }
            break;
        case OEM::vtBlob:
            e.SetAttribute("Hex", toHex(v.blobData(), v.blobLength()));
            break;
        }
        parent.InsertEndChild(e);
        return true;
    }

    std::string& m_error;
};

}  // namespace

bool parse(const std::string& text, const std::string& baseFolder, OEM::Group& root, std::string& error)
{
    TiXmlDocument doc;
    if (!Platform::parseXml(text, "", doc, error))
        return false;
    const TiXmlElement* top = doc.RootElement();
    if (!top || std::strcmp(top->Value(), "OEM") != 0) {
        error = "the document element must be <OEM>";
        return false;
    }
    if (const char* name = top->Attribute("Name"))
        root.setName(name);
    return parseGroup(*top, baseFolder, root, error);
}

bool format(const OEM::Group& root, std::string& text, std::string& error)
{
    TiXmlDocument doc;
    doc.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", ""));
    TiXmlElement top("OEM");
    if (!root.name().empty()) {
        if (!Platform::xmlAttributeReadsBack(root.name())) {
            error = "the tree's Name would not read back as written";
            return false;
        }
        top.SetAttribute("Name", root.name());
    }
    Formatter formatter(error);
    if (!formatter.group(top, root, "the tree", 1))
        return false;
    doc.InsertEndChild(top);
    TiXmlPrinter printer;
    printer.SetIndent("  ");
    doc.Accept(&printer);
    text = printer.Str();
    return true;
}

std::string formatCppArray(const std::string& block, const std::string& sourceName)
{
    std::ostringstream os;
    os << "// Generated by the OEM compiler from " << sourceName << "; do not edit.\n"
       << "#include \"framework/OEMBlock.h\"\n\n"
       << "namespace OEM {\n\n"
       << "const u8 kOEMBlock[] = {";
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (i % 16 == 0)
            os << "\n   ";
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, " 0x%02x,", static_cast<unsigned char>(block[i]));
        os << buffer;
    }
    os << "\n};\n\nconst u32 kOEMBlockSize = " << block.size() << ";\n\n}  // namespace OEM\n";
    return os.str();
}

}  // namespace OEMSource
