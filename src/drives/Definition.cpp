/*
 * Loads one drive-family definition from an XML element, copies in the attributes of the parent it
 * names, tests drives against its rules and builds attribute values from raw entries.
 * resolveInheritance reads the parent name that load stored, so it is only meaningful after load.
 * Attributes sit in a map keyed by ID, so both inheritance and value creation work by ID lookup.
 */
#include "drives/Definition.h"

#include "drives/XMLText.h"
#include "drives/Registry.h"
#include "runtime/Log.h"

bool Definition::load(const XML::TiXmlElement& element)
{
    const char* name = element.Attribute("Name");
    if (!name) {
        LOG_ERROR << "Definition without Name attribute";
        return false;
    }
    m_name = name;
    if (const char* inherits = element.Attribute("Inherits"))
        m_inherits = inherits;

    const char* priority = element.Attribute("Priority");
    if (!priority) {
        LOG_ERROR << "Definition without valid Priority attribute";
        return false;
    }
    m_priority = XMLText::decimalToInt(priority);

    const char* defaultDataFormat = element.Attribute("DefaultDataFormat");
    // Without the attribute, the shared default format applies; every attribute below is loaded
    // against this value.
    m_defaultDataFormat = defaultDataFormat ? defaultDataFormat : AttributeDefinition::kDefaultDataFormat;

    for (const XML::TiXmlElement* child = element.FirstChildElement("Attribute"); child;
         child = child->NextSiblingElement("Attribute")) {
        // Each attribute starts with the definition's current flag, so a flag set before load
        // reaches the attributes loaded here.
        AttributeDefinition attribute(m_forceTreatAsIndicator);
        if (!attribute.load(*child, m_defaultDataFormat))
            return false;
        // A repeated ID fails the whole load; the attributes already added stay in the map.
        if (m_attributes.count(attribute.id())) {
            LOG_ERROR << "Duplicate attribute ID " << attribute.id();
            return false;
        }
        m_attributes.emplace(attribute.id(), std::move(attribute));
    }

    for (const XML::TiXmlElement* child = element.FirstChildElement("DeviceClassificationRule"); child;
         child = child->NextSiblingElement("DeviceClassificationRule")) {
        auto rule = std::make_unique<DeviceClassificationRule>();
        if (!rule->load(*child))
            return false;
        m_rules.push_back(std::move(rule));
    }
    return true;
}

bool Definition::resolveInheritance(const Registry& registry)
{
    if (m_inherits.empty())
        return true;
    const Definition* ancestor = registry.findByName(m_inherits);
    if (!ancestor) {
        LOG_ERROR << "Ancestor " << m_inherits << " of " << m_name << " doesn't exist";
        return false;
    }
    // emplace leaves an existing key alone, so the definition's own attribute wins. Example: own
    // IDs {5}, parent {5, 9} gives own 5 plus parent 9. Only the parent's attributes as they stand
    // now are copied, so a parent resolved later contributes none of its own inherited ones.
    for (const auto& [id, attribute] : ancestor->m_attributes)
        m_attributes.emplace(id, attribute);
    return true;
}

bool Definition::matches(const std::string& model, const std::string& serial, const std::string& firmware,
                         const std::string& controller, u32 capacityGB) const
{
    // Top-level rules are alternatives: the first one that matches decides.
    for (const auto& rule : m_rules)
        if (rule->matches(model, serial, firmware, controller, capacityGB))
            return true;
    return false;
}

void Definition::setForceTreatAsIndicator(bool force)
{
    m_forceTreatAsIndicator = force;
    for (auto& [id, attribute] : m_attributes)
        attribute.setForceTreatAsIndicator(force);
}

std::unique_ptr<SMARTAttributeValue> Definition::createAttributeValue(const u8* entry, const u8* thresholdEntry) const
{
    // entry[0] is the attribute ID byte, so entry must point at a full entry.
    const AttributeDefinition* attribute = this->attribute(entry[0]);
    if (!attribute) {
        LOG_WARNING << "Undefined attribute ID " << static_cast<u32>(entry[0]);
        return nullptr;
    }
    return std::make_unique<SMARTAttributeValue>(*attribute, entry, thresholdEntry);
}

const AttributeDefinition* Definition::attribute(int id) const
{
    auto it = m_attributes.find(id);
    // The pointer stays valid while the definition lives, because inserting into a std::map never
    // moves existing elements.
    return it == m_attributes.end() ? nullptr : &it->second;
}
