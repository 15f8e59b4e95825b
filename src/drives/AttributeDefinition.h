// One SMART attribute of a definition in the definition database: its ID, its name, whether it
// is shown, and how the eight value bytes of the attribute entry split into named value fields.
#pragma once

#include "platform/XmlDocument.h"
#include "runtime/Types.h"

#include <set>
#include <string>
#include <vector>

// A named run of bytes within the eight value bytes of an attribute entry.
struct AttributeValueField {
    std::string name;
    int offset = 0;
    int length = 0;
};

class AttributeDefinition {
public:
    // Value bytes an attribute entry carries (entry bytes 4..11).
    static constexpr int kValueBytes = 8;
    // The field layout of an Attribute element that has no DataFormat of its own and whose
    // definition names none.
    static constexpr const char* kDefaultDataFormat = "Worst[1],Raw[6]";

    // ID 0, no name, displayed, no value fields: the form a value without definition carries.
    AttributeDefinition() = default;
    explicit AttributeDefinition(bool forceTreatAsIndicator);

    // Reads an Attribute element; the attribute's DataFormat, when it has none, is the one given.
    // Every refusal is logged as an error.
    bool load(const XML::TiXmlElement& element, const std::string& defaultDataFormat);

    // Parses a DataFormat text into the field map; false (logged) when the text is invalid.
    bool parseDataFormat(const std::string& dataFormat);

    int id() const { return m_id; }
    const std::string& name() const { return m_name; }
    bool display() const { return m_display; }
    bool forceTreatAsIndicator() const { return m_forceTreatAsIndicator; }
    void setForceTreatAsIndicator(bool force) { m_forceTreatAsIndicator = force; }

    // The field of that name, or a shared empty field (no name, offset 0, length 0).
    const AttributeValueField& valueField(const std::string& name) const;
    bool hasValueField(const std::string& name) const;
    // Inserts every field name into the caller's set.
    void getValueNames(std::set<std::string>& names) const;
    // The fields in offset order.
    const std::vector<AttributeValueField>& valueFields() const { return m_valueFields; }

private:
    const AttributeValueField* findField(const std::string& name) const;

    bool m_forceTreatAsIndicator = false;
    int m_id = 0;
    std::string m_name;
    bool m_display = true;
    // At most eight fields: a short list looked up by name is smaller and quicker than a map, and
    // the database holds thousands of attribute definitions.
    std::vector<AttributeValueField> m_valueFields;
};
