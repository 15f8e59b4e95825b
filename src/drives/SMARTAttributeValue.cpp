/*
 * Builds one attribute value by copying the 12-byte data entry and, when present, the 12-byte
 * threshold entry. It then reads named value fields out of the entry's eight value bytes, as the
 * copied definition lays them out.
 */
#include "drives/SMARTAttributeValue.h"

#include <algorithm>
#include <cstring>

SMARTAttributeValue::SMARTAttributeValue(const AttributeDefinition& definition, const u8* entry,
                                         const u8* thresholdEntry)
    : m_name(definition.name()), m_definition(definition)
{
    std::memcpy(m_entry.data(), entry, kEntrySize);
    if (thresholdEntry)
        std::memcpy(m_threshold.data(), thresholdEntry, kEntrySize);
}

SMARTAttributeValue::SMARTAttributeValue(const u8* entry, const u8* thresholdEntry)
{
    std::memcpy(m_entry.data(), entry, kEntrySize);
    if (thresholdEntry)
        std::memcpy(m_threshold.data(), thresholdEntry, kEntrySize);
    // Example: ID 194 is named "194". m_definition is default-constructed here, so it offers no
    // value fields.
    m_name = std::to_string(m_entry[0]);
}

i64 SMARTAttributeValue::value(const std::string& name) const
{
    if (!m_definition.hasValueField(name))
        return -1;
    const AttributeValueField& field = m_definition.valueField(name);
    if (field.length <= 0)
        return 0;
    // A loaded definition keeps every field within the value bytes; the bounds hold regardless.
    const int valueBytes = AttributeDefinition::kValueBytes;
    if (field.offset < 0 || field.offset >= valueBytes)
        return 0;
    // A field that runs past the value bytes is cut short: offset 6 with length 4 reads only value
    // bytes 6 and 7. Bytes combine little-endian, so 0x10 then 0x27 gives 10000.
    const int length = std::min(field.length, valueBytes - field.offset);
    u64 result = 0;
    for (int i = 0; i < length; ++i)
        result |= static_cast<u64>(m_entry[kValueBytesOffset + field.offset + i]) << (8 * i);
    return static_cast<i64>(result);
}
