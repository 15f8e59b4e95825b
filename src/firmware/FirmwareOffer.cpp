/*
 * Reads the firmware offer document into FirmwareSpec objects keyed by sequence number, and builds
 * the manual form for a file the user picked. readDocument parses the XML and hands each
 * "Firmware" element to load. load reads the attributes, loads every rule through
 * FirmwareSpecRule::load and derives the local file name. appliesTo then asks each rule in turn.
 * literalPattern turns a drive model into the text of the manual form's single rule.
 */
#include "firmware/FirmwareOffer.h"

#include "drives/XMLText.h"
#include "firmware/OfferVersion.h"
#include "runtime/Log.h"

#include <cstdio>

namespace {

// The special update process an offer may name.
constexpr char kUpdateProcessName[] = "Phison1";

// The text with a backslash before every character that is not a letter or digit, so that PCRE
// matches it literally.
std::string literalPattern(const std::string& text)
{
    std::string pattern;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           (static_cast<unsigned char>(c) >= 0x80);
        if (!plain)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

}  // namespace

bool FirmwareSpec::readDocument(const std::string& xml, std::map<i32, std::unique_ptr<FirmwareSpec>>& offers)
{
    if (xml.size() > kMaxDocumentBytes) {
        LOG_ERROR << "Firmware offer document of " << xml.size() << " bytes is larger than the limit of "
                  << kMaxDocumentBytes << " bytes; not read";
        return false;
    }
    XML::TiXmlDocument document;
    std::string error;
    if (!Platform::parseXml(xml, std::string(), document, error) || !document.RootElement()) {
        LOG_ERROR << "Invalid firmware specification XML" << (error.empty() ? std::string() : ": " + error);
        return false;
    }
    // Offers collect in a local map that is swapped in only after every element has loaded, so any
    // failure leaves the caller's map as it was. A document with no Firmware elements succeeds and
    // empties the caller's map.
    std::map<i32, std::unique_ptr<FirmwareSpec>> read;
    for (const XML::TiXmlElement* e = document.RootElement()->FirstChildElement("Firmware"); e;
         e = e->NextSiblingElement("Firmware")) {
        auto offer = std::make_unique<FirmwareSpec>();
        if (!offer->load(*e))
            return false;
        const i32 sequence = offer->sequenceNumber();
        if (read.count(sequence)) {
            LOG_ERROR << "Duplicate sequence number " << sequence;
            return false;
        }
        read.emplace(sequence, std::move(offer));
    }
    offers.swap(read);
    return true;
}

// The rule's constructor then anchors every pattern, so the model must begin with the given text.
// The serial and revision patterns ".*" become "^.*", and the empty configuration id accepts any
// configuration.
FirmwareSpec::FirmwareSpec(const std::string& filePath, const std::string& driveModel)
    : m_version("Manual"),
      m_fileName(filePath),
      m_displayVersion("Manual"),
      m_sequenceNumber(1)
{
    // A model such as "SSD (rev. 2) [A]" must name itself, not the pattern its characters would
    // spell.
    m_rules.emplace_back(literalPattern(driveModel), ".*", ".*", std::string());
}

bool FirmwareSpec::load(const XML::TiXmlElement& element)
{
    if (!requiredAttribute(element, "Version", m_version) || !requiredAttribute(element, "URL", m_url) ||
        !requiredAttribute(element, "DisplayVersion", m_displayVersion))
        return false;

    const char* sequence = element.Attribute("SequenceNumber");
    if (!sequence) {
        LOG_ERROR << "SequenceNumber is not set or invalid";
        return false;
    }
    m_sequenceNumber = XMLText::decimalToInt(sequence);

    m_updateProcess = false;
    if (const char* process = element.Attribute("UpdateProcess"); process && *process) {
        if (std::string(process) != kUpdateProcessName) {
            LOG_ERROR << "UpdateProcess '" << process << "' is invalid";
            return false;
        }
        m_updateProcess = true;
    }

    m_rules.clear();
    // All AppliesTo rules come before all AppliesToVersioned ones, whatever their order in the
    // document. Clearing first keeps a repeated load from adding to old rules.
    for (const char* kind : {"AppliesTo", "AppliesToVersioned"}) {
        for (const XML::TiXmlElement* child = element.FirstChildElement(kind); child;
             child = child->NextSiblingElement(kind)) {
            FirmwareSpecRule rule;
            if (!rule.load(*child))
                return false;
            m_rules.push_back(std::move(rule));
        }
    }
    if (m_rules.empty()) {
        LOG_ERROR << "No AppliesTo elements";
        return false;
    }

    // %08d zero-pads to eight digits: sequence 42 with a URL ending ".../fw/X.bin" gives
    // "00000042_X.bin". A URL without '/' or '\' is used whole.
    char number[16];
    std::snprintf(number, sizeof number, "%08d", m_sequenceNumber);
    const size_t cut = m_url.find_last_of("/\\");
    m_fileName = std::string(number) + "_" + (cut == std::string::npos ? m_url : m_url.substr(cut + 1));
    return true;
}

bool FirmwareSpec::appliesTo(const std::string& model, const std::string& serial, const std::string& revision,
                             const std::string& configurationId, u64 capacity) const
{
    for (const FirmwareSpecRule& rule : m_rules)
        if (rule.matches(model, serial, revision, configurationId, capacity))
            return true;
    return false;
}

bool FirmwareSpec::parseVersion(const std::string& text, u32& version) { return OfferVersion::parse(text, version); }

std::string FirmwareSpec::applicationVersion() { return OfferVersion::application(); }
