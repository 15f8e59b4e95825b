/*
 * Builds the drive definition database from one XML element. load parses each SmartDataDefinition
 * child into a Definition and rejects a repeated priority or name. It then flattens every
 * definition's rules into one match list in priority order and resolves inheritance, parents
 * first. The priority map owns the definitions, while the name index and the match list hold raw
 * pointers into it, so clear empties all three together. findByName and match only read what load
 * left behind.
 */
#include "drives/Registry.h"

#include "runtime/Log.h"

#include <list>
#include <set>

Registry::~Registry() { clear(); }

void Registry::setForceTreatAsIndicator(bool force)
{
    m_forceTreatAsIndicator = force;
    // Definitions loaded later take the stored flag in load, so the order of this call and load
    // does not matter.
    for (auto& [priority, definition] : m_definitions)
        definition->setForceTreatAsIndicator(force);
}

void Registry::clear()
{
    m_matchOrder.clear();
    m_byName.clear();
    m_definitions.clear();
}

bool Registry::load(const XML::TiXmlElement& root)
{
    // Earlier contents go first, so a failed load never leaves a mix of old and new definitions.
    clear();
    for (const XML::TiXmlElement* child = root.FirstChildElement("SmartDataDefinition"); child;
         child = child->NextSiblingElement("SmartDataDefinition")) {
        auto definition = std::make_unique<Definition>();
        // The flag is set before Definition::load runs, so the definition holds it from the start.
        definition->setForceTreatAsIndicator(m_forceTreatAsIndicator);
        if (!definition->load(*child)) {
            // The messages above name the fault; this names the definition that holds it.
            const char* name = child->Attribute("Name");
            LOG_ERROR << "SmartDataDefinition '" << (name ? name : "") << "' at line " << child->Row()
                      << " could not be loaded";
            clear();
            return false;
        }
        // The priority is the map key: a second definition with the same number would have no slot
        // of its own, so the whole load fails and the registry is emptied.
        if (m_definitions.count(definition->priority())) {
            LOG_ERROR << "Duplicate SmartDataDefinition priority " << definition->priority();
            clear();
            return false;
        }
        // Inheritance goes by name: a second definition of a name could never be resolved as a
        // parent or as a child, and would silently lose its inherited attributes.
        if (m_byName.count(definition->name())) {
            LOG_ERROR << "Duplicate SmartDataDefinition name " << definition->name();
            clear();
            return false;
        }
        // The name index takes the raw pointer before the unique_ptr moves into the map. The
        // object itself does not move, so the pointer stays valid until clear.
        m_byName.emplace(definition->name(), definition.get());
        m_definitions.emplace(definition->priority(), std::move(definition));
    }

    // An element without any SmartDataDefinition child fails; the registry is already empty here.
    if (m_definitions.empty()) {
        LOG_ERROR << "No SmartDataDefinition element in the document";
        return false;
    }
    // The match order is built before inheritance is checked, so a false result from inheritance
    // still leaves the definitions and their rules in place.
    buildMatchOrder();
    return resolveInheritance();
}

bool Registry::resolveInheritance()
{
    // resolved holds names whose definitions need no more work; pending holds those whose parent
    // is not resolved yet.
    std::set<std::string> resolved;
    std::list<Definition*> pending;
    for (auto& [priority, definition] : m_definitions) {
        if (definition->inherits().empty())
            resolved.insert(definition->name());
        else
            pending.push_back(definition.get());
    }

    // Parents are resolved before their children, so that a child copies what its parent has
    // already collected from its own ancestors.
    while (!pending.empty()) {
        // Each pass resolves every pending definition whose parent is already resolved. Example: C
        // inherits B, B inherits A, and C comes first in priority order: pass one skips C and
        // resolves B, and pass two resolves C.
        bool progress = false;
        for (auto it = pending.begin(); it != pending.end();) {
            Definition* definition = *it;
            if (resolved.count(definition->inherits())) {
                definition->resolveInheritance(*this);
                resolved.insert(definition->name());
                it = pending.erase(it);
                progress = true;
            } else {
                ++it;
            }
        }
        // A pass that resolves nothing means every remaining parent is either absent or waits on
        // its own descendants; without this exit the loop would never end.
        if (!progress) {
            LOG_ERROR << "Could not resolve inheritance";
            for (Definition* definition : pending) {
                // A definition whose parent name is absent is still handed to its own
                // resolveInheritance; only one whose parent exists but never resolved is reported
                // as a cycle.
                if (!findByName(definition->inherits()))
                    definition->resolveInheritance(*this);
                else
                    LOG_ERROR << "Definition " << definition->name() << " inherits " << definition->inherits()
                              << ", which never resolves (a cycle of inheritance)";
            }
            return false;
        }
    }
    return true;
}

void Registry::buildMatchOrder()
{
    m_matchOrder.clear();
    // std::map walks priorities in ascending order and each rule list keeps its own order, so the
    // first rule that matches in match belongs to the lowest priority number.
    for (const auto& [priority, definition] : m_definitions)
        for (const auto& rule : definition->rules())
            m_matchOrder.emplace_back(rule.get(), definition.get());
}

Definition* Registry::findByName(const std::string& name) const
{
    auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : it->second;
}

// Example: a drive of 500,107,862,016 bytes is passed as 500. Rules are tried one by one in the
// prebuilt list, so every rule of a lower priority number is tried before any rule of a higher
// one.
Definition* Registry::match(const std::string& model, const std::string& serial, const std::string& firmware,
                            const std::string& controller, u32 capacityGB) const
{
    // The first definition one of whose rules matches, as Definition::matches decides it.
    for (const auto& [rule, definition] : m_matchOrder)
        if (rule->matches(model, serial, firmware, controller, capacityGB))
            return definition;
    return nullptr;
}
