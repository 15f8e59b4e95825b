/*
 * Loads and applies one applicability rule of a firmware offer. The constructor and load both
 * anchor the three patterns before compiling them, since compiling reads the anchored text.
 * matches then tests the patterns, the rounded capacity, the configuration id and the range of
 * this program's versions, and answers false at the first mismatch. requiredAttribute is shared
 * with the offer loader for attributes that must be present and not empty.
 */
#include "firmware/FirmwareOfferRule.h"

#include "drives/XMLText.h"
#include "firmware/OfferVersion.h"
#include "runtime/Log.h"

namespace {

bool found(const OfferPattern& regex, const std::string& subject) { return regex.found(subject); }

// Decimal gigabytes rounded to the nearest, without the wrap-around that adding half a
// gigabyte would cause near the top of the range.
u64 roundedGigabytes(u64 capacity)
{
    constexpr u64 kGigabyte = 1000000000ull;
    // Example: 500,107,862,016 bytes leaves a remainder under half a gigabyte and gives 500.
    // 999,600,000,000 gives 999 plus 1 for its remainder of 600,000,000, so 1000.
    return capacity / kGigabyte + (capacity % kGigabyte >= kGigabyte / 2 ? 1 : 0);
}

}  // namespace

bool requiredAttribute(const XML::TiXmlElement& element, const char* name, std::string& text)
{
    const char* value = element.Attribute(name);
    if (!value || !*value) {
        LOG_ERROR << name << " not set";
        return false;
    }
    text = value;
    return true;
}

FirmwareSpecRule::FirmwareSpecRule() = default;

FirmwareSpecRule::FirmwareSpecRule(const std::string& modelPattern, const std::string& serialPattern,
                                   const std::string& versionPattern, const std::string& configurationId)
    : m_modelPattern(modelPattern),
      m_serialPattern(serialPattern),
      m_versionPattern(versionPattern),
      m_configurationId(configurationId)
{
    anchorPatterns();
    compilePatterns();
}

void FirmwareSpecRule::anchorPatterns()
{
    for (std::string* pattern : {&m_modelPattern, &m_serialPattern, &m_versionPattern})
        if (!pattern->empty() && (*pattern)[0] != '^')
            pattern->insert(0, "^");
}

bool FirmwareSpecRule::compilePatterns()
{
    struct Item {
        OfferPattern& regex;
        const std::string& pattern;
        const char* error;
    };
    const Item items[] = {
        {m_modelRegex, m_modelPattern, "ModelPattern isn't a valid regex"},
        {m_serialRegex, m_serialPattern, "SerialPattern isn't a valid regex"},
        {m_versionRegex, m_versionPattern, "VersionPattern isn't a valid regex"},
    };
    // Stops at the first pattern that fails, leaving the later regexes uncompiled.
    for (const Item& item : items) {
        if (!item.regex.compile(item.pattern)) {
            LOG_ERROR << item.error << " ('" << item.pattern << "': " << item.regex.errorText() << ")";
            return false;
        }
    }
    return true;
}

bool FirmwareSpecRule::load(const XML::TiXmlElement& element)
{
    if (!requiredAttribute(element, "ModelPattern", m_modelPattern) ||
        !requiredAttribute(element, "SerialPattern", m_serialPattern) ||
        !requiredAttribute(element, "VersionPattern", m_versionPattern))
        return false;
    anchorPatterns();
    if (!compilePatterns())
        return false;

    // Each optional field is reset before it is read, so an absent attribute means its default.
    // SizeGB 0 accepts any capacity, and an absent ConfigurationID accepts any configuration.
    m_sizeGB = 0;
    if (const char* size = element.Attribute("SizeGB"))
        m_sizeGB = static_cast<u32>(XMLText::decimalToInt(size));
    const char* configuration = element.Attribute("ConfigurationID");
    m_configurationId = configuration ? configuration : "";

    m_applicationVersionMin = 0;
    if (const char* text = element.Attribute("ApplicationVersionMin")) {
        if (!OfferVersion::parse(text, m_applicationVersionMin)) {
            LOG_ERROR << "ApplicationVersionMin is not valid";
            return false;
        }
    }
    // Absent bounds leave the full range 0 to 0xFFFFFFFF, and matches tests both bounds
    // inclusively.
    m_applicationVersionMax = 0xFFFFFFFF;
    if (const char* text = element.Attribute("ApplicationVersionMax")) {
        if (!OfferVersion::parse(text, m_applicationVersionMax)) {
            LOG_ERROR << "ApplicationVersionMax is not valid";
            return false;
        }
    }
    return true;
}

bool FirmwareSpecRule::matches(const std::string& model, const std::string& serial, const std::string& revision,
                               const std::string& configurationId, u64 capacity) const
{
    if (!found(m_modelRegex, model) || !found(m_serialRegex, serial) || !found(m_versionRegex, revision))
        return false;
    // Capacity is compared in decimal gigabytes rounded to nearest, so SizeGB 500 accepts from
    // 499.5 GB up to just under 500.5 GB.
    if (m_sizeGB != 0 && roundedGigabytes(capacity) != m_sizeGB)
        return false;
    if (!m_configurationId.empty() && m_configurationId != configurationId)
        return false;
    u32 version = 0;
    // This program's version is parsed again on every call. If it fails to parse, no rule matches
    // any drive.
    if (!OfferVersion::parse(OfferVersion::application(), version)) {
        LOG_WARNING << "Application version invalid";
        return false;
    }
    return m_applicationVersionMin <= version && version <= m_applicationVersionMax;
}
