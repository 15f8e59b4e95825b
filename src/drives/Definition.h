// One definition of the SMART definition database: the attributes a family of drives reports,
// with their names and value layouts, and the rules that pick the drives of that family.
#pragma once

#include "drives/AttributeDefinition.h"
#include "drives/DeviceClassificationRule.h"
#include "drives/SMARTAttributeValue.h"
#include "platform/XmlDocument.h"
#include "runtime/Types.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class Registry;

class Definition {
public:
    Definition() = default;
    Definition(const Definition&) = delete;
    Definition& operator=(const Definition&) = delete;

    // Reads a SmartDataDefinition element: name, parent, priority, attributes and rules.
    bool load(const XML::TiXmlElement& element);
    // Adds a copy of every attribute of the parent definition that this one lacks.
    bool resolveInheritance(const Registry& registry);
    // True when one of the top-level rules matches; a definition without rules matches nothing.
    bool matches(const std::string& model, const std::string& serial, const std::string& firmware,
                 const std::string& controller, u32 capacityGB) const;

    // Stores the flag and sets it on every attribute definition.
    void setForceTreatAsIndicator(bool force);
    bool forceTreatAsIndicator() const { return m_forceTreatAsIndicator; }

    // The value of a 12-byte attribute entry (with its threshold entry, or null); null, with a
    // warning, when the entry's ID has no attribute definition here.
    std::unique_ptr<SMARTAttributeValue> createAttributeValue(const u8* entry, const u8* thresholdEntry) const;

    const std::string& name() const { return m_name; }
    const std::string& inherits() const { return m_inherits; }
    i32 priority() const { return m_priority; }
    const std::string& defaultDataFormat() const { return m_defaultDataFormat; }
    // The attribute definition of an ID, or null.
    const AttributeDefinition* attribute(int id) const;
    const std::map<int, AttributeDefinition>& attributes() const { return m_attributes; }
    const std::vector<std::unique_ptr<DeviceClassificationRule>>& rules() const { return m_rules; }

private:
    bool m_forceTreatAsIndicator = false;
    std::string m_name;
    std::string m_inherits;
    std::string m_defaultDataFormat = AttributeDefinition::kDefaultDataFormat;
    i32 m_priority = 0;
    std::vector<std::unique_ptr<DeviceClassificationRule>> m_rules;
    std::map<int, AttributeDefinition> m_attributes;
};
