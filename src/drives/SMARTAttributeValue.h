// One decoded SMART attribute of one drive: the 12-byte attribute entry of SMART READ DATA, the
// matching 12-byte entry of SMART READ THRESHOLDS, and a copy of the attribute's definition,
// which names the attribute and splits its eight value bytes into named values.
#pragma once

#include "drives/AttributeDefinition.h"
#include "runtime/Types.h"

#include <array>
#include <set>
#include <string>

class SMARTAttributeValue {
public:
    static constexpr size_t kEntrySize = 12;
    // Entry bytes 4..11 are the eight value bytes the definition's fields cover.
    static constexpr size_t kValueBytesOffset = 4;

    // A value with its definition; without a threshold entry the threshold bytes are zero.
    SMARTAttributeValue(const AttributeDefinition& definition, const u8* entry, const u8* thresholdEntry);
    // A value for an ID the definition does not know: named by the ID in decimal, displayed,
    // without value fields.
    SMARTAttributeValue(const u8* entry, const u8* thresholdEntry);

    u8 id() const { return m_entry[0]; }
    const std::string& name() const { return m_name; }
    bool isDisplayed() const { return m_definition.display(); }
    bool isPrefailure() const { return (m_entry[1] & 0x01) != 0; }
    bool forceTreatAsIndicator() const { return m_definition.forceTreatAsIndicator(); }
    u8 current() const { return m_entry[3]; }
    bool hasThreshold() const { return m_threshold[0] == m_entry[0]; }
    u8 threshold() const { return m_threshold[1]; }

    bool hasValue(const std::string& name) const { return m_definition.hasValueField(name); }
    // The unsigned little-endian number of the field's bytes; -1 without such a field, 0 for a
    // field of length 0.
    i64 value(const std::string& name) const;
    void getValueNames(std::set<std::string>& names) const { m_definition.getValueNames(names); }

    const std::array<u8, kEntrySize>& entry() const { return m_entry; }
    const std::array<u8, kEntrySize>& thresholdEntry() const { return m_threshold; }
    const AttributeDefinition& definition() const { return m_definition; }

private:
    std::string m_name;
    std::array<u8, kEntrySize> m_entry{};
    std::array<u8, kEntrySize> m_threshold{};
    AttributeDefinition m_definition;
};
