// One applicability rule of a firmware offer: the drive models, serial numbers and firmware
// revisions it names by regular expressions, with an optional capacity, controller
// configuration id and range of versions of this program.
#pragma once

#include "platform/XmlDocument.h"
#include "firmware/OfferPattern.h"
#include "runtime/Types.h"

#include <string>

// The attribute's text when present and not empty; otherwise logs name + " not set" and
// answers false.
bool requiredAttribute(const XML::TiXmlElement& element, const char* name, std::string& text);

class FirmwareSpecRule {
public:
    // Empty, to be filled by load.
    FirmwareSpecRule();
    // Anchors and compiles the three patterns (case ignored, bytes); any capacity, any version
    // of this program. A pattern that does not compile is logged and matches nothing.
    FirmwareSpecRule(const std::string& modelPattern, const std::string& serialPattern,
                     const std::string& versionPattern, const std::string& configurationId);

    // Reads an "AppliesTo" or "AppliesToVersioned" element; false after logging the first
    // problem.
    bool load(const XML::TiXmlElement& element);

    // Whether a drive with these properties (capacity in bytes) falls under the rule, for the
    // version of this program that runs.
    bool matches(const std::string& model, const std::string& serial, const std::string& revision,
                 const std::string& configurationId, u64 capacity) const;

    // Puts "^" in front of every pattern that is not empty and does not begin with one: the
    // patterns match from the start of the text, not necessarily to its end.
    void anchorPatterns();

    const std::string& modelPattern() const { return m_modelPattern; }
    const std::string& serialPattern() const { return m_serialPattern; }
    const std::string& versionPattern() const { return m_versionPattern; }
    const std::string& configurationId() const { return m_configurationId; }
    u32 sizeGB() const { return m_sizeGB; }
    u32 applicationVersionMin() const { return m_applicationVersionMin; }
    u32 applicationVersionMax() const { return m_applicationVersionMax; }

private:
    // Compiles the three anchored patterns; false after logging which one failed.
    bool compilePatterns();

    OfferPattern m_modelRegex;
    OfferPattern m_serialRegex;
    OfferPattern m_versionRegex;
    std::string m_modelPattern;
    std::string m_serialPattern;
    std::string m_versionPattern;
    std::string m_configurationId;
    u32 m_sizeGB = 0;
    u32 m_applicationVersionMin = 0;
    u32 m_applicationVersionMax = 0xFFFFFFFF;
};
