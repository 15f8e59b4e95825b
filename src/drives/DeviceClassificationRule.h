// One rule of a definition that picks the drives the definition is for: patterns for the
// drive's model, serial number, firmware revision and controller, capacity bounds in decimal
// gigabytes, and nested rules that must all match as well.
#pragma once

#include "platform/XmlDocument.h"
#include "runtime/RegularExpression.h"
#include "runtime/Types.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DeviceClassificationRule {
public:
    static constexpr u32 kNoMaxSize = 0xFFFFFFFF;

    DeviceClassificationRule() = default;
    DeviceClassificationRule(const DeviceClassificationRule&) = delete;
    DeviceClassificationRule& operator=(const DeviceClassificationRule&) = delete;

    // Reads a DeviceClassificationRule element with its pattern leaves, bounds and nested rules.
    // Each pattern is compiled here, once.
    bool load(const XML::TiXmlElement& element);

    // True when the capacity lies within the bounds, each present pattern is found in its text
    // and every nested rule matches. A rule with nothing in it matches every drive.
    bool matches(const std::string& model, const std::string& serial, const std::string& firmware,
                 const std::string& controller, u32 capacityGB) const;

    u32 minSize() const { return m_minSize; }
    u32 maxSize() const { return m_maxSize; }
    // The pattern of each leaf, or null when the rule has none.
    const Utils::RegularExpression* model() const { return m_model ? &*m_model : nullptr; }
    const Utils::RegularExpression* serial() const { return m_serial ? &*m_serial : nullptr; }
    const Utils::RegularExpression* firmware() const { return m_firmware ? &*m_firmware : nullptr; }
    const Utils::RegularExpression* controller() const { return m_controller ? &*m_controller : nullptr; }
    const std::vector<std::unique_ptr<DeviceClassificationRule>>& children() const { return m_children; }

private:
    // nesting: how many rules enclose this one. Elements handed in from a document that did not
    // come through the XML loader may nest without limit; the load stops at the loader's.
    bool load(const XML::TiXmlElement& element, std::size_t nesting);

    // The fields a match reads first lie together, and the patterns live inside the rule: a
    // match walks every rule of the database, so each one should cost few cache lines.
    u32 m_minSize = 0;
    u32 m_maxSize = kNoMaxSize;
    std::optional<Utils::RegularExpression> m_model;
    std::optional<Utils::RegularExpression> m_serial;
    std::optional<Utils::RegularExpression> m_firmware;
    std::optional<Utils::RegularExpression> m_controller;
    std::vector<std::unique_ptr<DeviceClassificationRule>> m_children;
};
