/*
 * Reads an Attribute element into an AttributeDefinition. load checks the ID, Name, DataFormat and
 * Display attributes in that order and stops at the first bad one, so a refused element can leave
 * its ID and name already set. parseDataFormat lays the comma-separated pieces one after another
 * across the eight value bytes. Lookups scan the field list by name.
 */
#include "drives/AttributeDefinition.h"

#include "drives/XMLText.h"
#include "runtime/Log.h"
#include "runtime/StringUtils.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// A static empty field, so that valueField can return a reference that outlives the call for a
// name that is not found.
const AttributeValueField kNoField;

// A field length in C notation (decimal, 0x hexadecimal, leading-0 octal) that uses up the whole
// text; 0 when it does not.
long parseFieldLength(const std::string& text)
{
    if (text.empty())
        return 0;
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts C prefixes: "0x6" is 6 and "010" is 8. errno catches values out of range, and
    // the end check refuses trailing text such as "6x".
    long value = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || end != text.c_str() + text.size())
        return 0;
    return value;
}

}  // namespace

AttributeDefinition::AttributeDefinition(bool forceTreatAsIndicator)
    : m_forceTreatAsIndicator(forceTreatAsIndicator)
{
}

bool AttributeDefinition::load(const XML::TiXmlElement& element, const std::string& defaultDataFormat)
{
    const char* id = element.Attribute("ID");
    // A missing ID counts as 0 and is refused with the same message as an ID outside 1..255.
    i32 idValue = id ? XMLText::decimalToInt(id) : 0;
    if (idValue < 1 || idValue > 255) {
        LOG_ERROR << "Invalid ID attribute in 'Attribute' element";
        return false;
    }
    m_id = idValue;

    const char* name = element.Attribute("Name");
    if (!name) {
        LOG_ERROR << "Missing Name attribute in 'Attribute' element";
        return false;
    }
    m_name = name;

    const char* dataFormat = element.Attribute("DataFormat");
    // The element's own DataFormat takes precedence over the default that is passed in.
    if (!parseDataFormat(dataFormat ? std::string(dataFormat) : defaultDataFormat))
        return false;

    const char* display = element.Attribute("Display");
    if (!display) {
        LOG_ERROR << "Missing Display attribute in 'Attribute' element";
        return false;
    }
    // Matching ignores case, so "TRUE" is accepted. Any other text is refused.
    if (XMLText::equalsIgnoringCase(display, "false")) {
        m_display = false;
    } else if (XMLText::equalsIgnoringCase(display, "true")) {
        m_display = true;
    } else {
        LOG_ERROR << "Invalid Display attribute in 'Attribute' element";
        return false;
    }
    return true;
}

bool AttributeDefinition::parseDataFormat(const std::string& dataFormat)
{
    m_valueFields.clear();
    std::vector<std::string> pieces;
    Utils::split(dataFormat, ",", " ", pieces);

    // A running byte position: each field starts where the previous one ended.
    int offset = 0;
    for (const std::string& piece : pieces) {
        AttributeValueField field;
        size_t bracket = piece.find('[');
        if (bracket == std::string::npos) {
            field.name = piece;
            // A piece without brackets, such as "Worst", takes one byte.
            field.length = 1;
        } else {
            field.name = piece.substr(0, bracket);
            std::string lengthText = piece.substr(bracket);
            // The bracket text must hold at least "[n]" and end with ']'.
            if (lengthText.size() < 3 || lengthText.front() != '[' || lengthText.back() != ']') {
                LOG_ERROR << "Invalid DataFormat attribute in 'Attribute' element: " << dataFormat;
                m_valueFields.clear();
                return false;
            }
            long length = parseFieldLength(lengthText.substr(1, lengthText.size() - 2));
            // Lengths range from 1 to 8. "Raw[0]", "Raw[9]" and a non-number, which parses as 0,
            // are all refused.
            if (length <= 0 || length > kValueBytes) {
                LOG_ERROR << "Invalid DataFormat attribute in 'Attribute' element: " << dataFormat;
                m_valueFields.clear();
                return false;
            }
            field.length = static_cast<int>(length);
        }
        // The field is checked against the bytes left. With "Worst[1],Raw[6]", Raw sits at offset
        // 1 and the offset ends at 7; a further "X[2]" needs 2 bytes with 1 left and is refused.
        if (field.length > kValueBytes - offset) {
            LOG_ERROR << "Invalid DataFormat attribute in 'Attribute' element: " << dataFormat;
            m_valueFields.clear();
            return false;
        }
        field.offset = offset;
        offset += field.length;
        // Names are checked against the fields already pushed. Every refusal clears the list, so
        // no partial layout remains.
        if (findField(field.name)) {
            LOG_ERROR << "Duplicate value name in DataFormat attribute: " << field.name;
            m_valueFields.clear();
            return false;
        }
        m_valueFields.push_back(std::move(field));
    }
    return true;
}

const AttributeValueField* AttributeDefinition::findField(const std::string& name) const
{
    // A linear scan that returns the first match; parseDataFormat keeps the names unique.
    for (const AttributeValueField& field : m_valueFields)
        if (field.name == name)
            return &field;
    return nullptr;
}

const AttributeValueField& AttributeDefinition::valueField(const std::string& name) const
{
    const AttributeValueField* field = findField(name);
    return field ? *field : kNoField;
}

bool AttributeDefinition::hasValueField(const std::string& name) const { return findField(name) != nullptr; }

void AttributeDefinition::getValueNames(std::set<std::string>& names) const
{
    // The caller's set is not cleared, so names from earlier calls stay in it.
    for (const AttributeValueField& field : m_valueFields)
        names.insert(field.name);
}
