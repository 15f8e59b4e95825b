/*
 * Reads a DeviceClassificationRule element and its nested ones into compiled patterns, capacity
 * bounds and child rules, and tests a drive against them. The public load starts at nesting 0 and
 * each nested rule recurses one level deeper, stopping at the loader's limit. A rule matches only
 * when the capacity lies in its bounds, every pattern it has is found, and every child matches.
 * Definition, by contrast, accepts a drive when any one of its top-level rules matches. An element
 * that is absent keeps its default: no pattern, MinSize 0, MaxSize kNoMaxSize.
 */
#include "drives/DeviceClassificationRule.h"

#include "drives/XMLText.h"
#include "runtime/Log.h"

namespace {

// Reads a Model, Serial, Firmware or Controller element into a compiled pattern.
bool loadPattern(const XML::TiXmlElement& element, std::optional<Utils::RegularExpression>& pattern)
{
    // The name is copied so that every message names the element that failed.
    const std::string elementName = element.ValueStr();
    const char* regex = element.Attribute("Regex");
    if (!regex) {
        LOG_ERROR << elementName << " element without Regex attribute";
        return false;
    }
    // Matching is case-insensitive by default. Only "true" or "false", in any letter case, is
    // accepted: "TRUE" makes it case-sensitive, while "yes" fails the load.
    bool caseSensitive = false;
    if (const char* caseText = element.Attribute("CaseSensitive")) {
        if (XMLText::equalsIgnoringCase(caseText, "true")) {
            caseSensitive = true;
        } else if (!XMLText::equalsIgnoringCase(caseText, "false")) {
            LOG_ERROR << elementName << " element with invalid CaseSensitive attribute.";
            return false;
        }
    }
    // An empty pattern would match every drive; it is refused, and said so.
    if (!*regex) {
        LOG_ERROR << elementName << " element with empty Regex attribute.";
        return false;
    }
    pattern.emplace(regex, caseSensitive, false);
    if (!pattern->isCompiled()) {
        LOG_ERROR << elementName << " element with invalid Regex '" << regex << "'.";
        // The reset means a pattern that failed to compile is never kept.
        pattern.reset();
        return false;
    }
    return true;
}

// Reads the Value of a MinSize or MaxSize element; false when it is missing or not a whole
// number from 0 to 2^32-1.
bool loadSize(const XML::TiXmlElement& element, u32& size)
{
    if (XMLText::parseDecimalU32(element.Attribute("Value"), size))
        return true;
    // The value is read again only for the message; when it is missing, the message shows an empty
    // string.
    const char* value = element.Attribute("Value");
    LOG_ERROR << element.ValueStr() << " element with invalid Value attribute '" << (value ? value : "") << "'.";
    return false;
}

bool patternFound(const std::optional<Utils::RegularExpression>& pattern, const std::string& text)
{
    // A leaf the rule lacks accepts any text, an empty one included.
    if (!pattern)
        return true;
    Utils::RegexMatch found;
    return pattern->match(text, found);
}

}  // namespace

bool DeviceClassificationRule::load(const XML::TiXmlElement& element) { return load(element, 0); }

bool DeviceClassificationRule::load(const XML::TiXmlElement& element, std::size_t nesting)
{
    // The top rule has nesting 0, so at most kMaxXmlDepth levels of rules are accepted.
    if (nesting >= Platform::kMaxXmlDepth) {
        LOG_ERROR << "DeviceClassificationRule elements nested deeper than " << Platform::kMaxXmlDepth << " levels";
        return false;
    }
    // Each Leaf holds a reference to its member, so one loop fills all four optionals.
    struct Leaf {
        const char* name;
        std::optional<Utils::RegularExpression>& pattern;
    };
    Leaf leaves[] = {
        {"Model", m_model}, {"Firmware", m_firmware}, {"Serial", m_serial}, {"Controller", m_controller}};
    for (Leaf& leaf : leaves) {
        // Only the first element of each name is read; repeats are ignored, and so are MinSize and
        // MaxSize below.
        if (const XML::TiXmlElement* child = element.FirstChildElement(leaf.name))
            if (!loadPattern(*child, leaf.pattern))
                return false;
    }

    if (const XML::TiXmlElement* child = element.FirstChildElement("MinSize"))
        if (!loadSize(*child, m_minSize))
            return false;
    if (const XML::TiXmlElement* child = element.FirstChildElement("MaxSize"))
        if (!loadSize(*child, m_maxSize))
            return false;
    // Equal bounds pass: MinSize 500 with MaxSize 500 matches only 500 GB. MinSize alone can never
    // fail here, because MaxSize then stays kNoMaxSize.
    if (m_minSize > m_maxSize) {
        LOG_ERROR << "DeviceClassificationRule element with MinSize " << m_minSize << " above MaxSize " << m_maxSize;
        return false;
    }

    for (const XML::TiXmlElement* child = element.FirstChildElement("DeviceClassificationRule"); child;
         child = child->NextSiblingElement("DeviceClassificationRule")) {
        auto rule = std::make_unique<DeviceClassificationRule>();
        // A failing child fails the whole load; the children already loaded stay in m_children.
        if (!rule->load(*child, nesting + 1))
            return false;
        m_children.push_back(std::move(rule));
    }
    return true;
}

bool DeviceClassificationRule::matches(const std::string& model, const std::string& serial,
                                       const std::string& firmware, const std::string& controller,
                                       u32 capacityGB) const
{
    // Both bounds are inclusive: with 100 to 1000, 1000 GB matches and 1001 does not.
    if (capacityGB < m_minSize || capacityGB > m_maxSize)
        return false;
    if (!patternFound(m_model, model) || !patternFound(m_serial, serial) || !patternFound(m_firmware, firmware) ||
        !patternFound(m_controller, controller))
        return false;
    // With no children, this loop passes and the rule matches on its own tests alone.
    for (const auto& child : m_children)
        if (!child->matches(model, serial, firmware, controller, capacityGB))
            return false;
    return true;
}
