// The SMART definition database: the definitions of one XML document, kept by priority, and the
// lookup of the definition that fits a drive.
//
// Filled once at start and only read afterwards; it has no lock.
#pragma once

#include "drives/Definition.h"
#include "platform/XmlDocument.h"
#include "runtime/Types.h"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry();

    // Stores the flag and hands it to every loaded definition and so to all their attributes.
    void setForceTreatAsIndicator(bool force);
    bool forceTreatAsIndicator() const { return m_forceTreatAsIndicator; }

    // Replaces the contents with the SmartDataDefinition children of the root element. True when
    // every definition loaded, every inheritance was resolved and there is at least one
    // definition. A definition that fails to load, a repeated priority or a repeated name
    // leaves the registry empty.
    bool load(const XML::TiXmlElement& root);
    void clear();

    // The definition of that exact name, or null.
    Definition* findByName(const std::string& name) const;
    // The first definition, in ascending priority, whose rules match the drive; null when none
    // does. capacityGB counts decimal gigabytes (10^9 bytes).
    Definition* match(const std::string& model, const std::string& serial, const std::string& firmware,
                      const std::string& controller, u32 capacityGB) const;

    const std::map<i32, std::unique_ptr<Definition>>& definitions() const { return m_definitions; }

private:
    bool resolveInheritance();
    void buildMatchOrder();

    std::map<i32, std::unique_ptr<Definition>> m_definitions;
    // Every definition by its name, so that inheritance resolves without a walk per lookup.
    std::unordered_map<std::string, Definition*> m_byName;
    // Every top-level rule with its definition, in ascending priority and document order: a
    // match walks this one array instead of the map and each definition's rule list.
    std::vector<std::pair<const DeviceClassificationRule*, Definition*>> m_matchOrder;
    bool m_forceTreatAsIndicator = false;
};
