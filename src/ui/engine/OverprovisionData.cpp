#include "ui/engine/OverprovisionData.h"

#include "runtime/Log.h"
#include "runtime/RegularExpression.h"

#include <climits>
#include <cstdlib>

namespace {

// A decimal integer attribute: leading blanks, an optional sign, the digits up to the first
// other character; text that is no number reads as 0. False when the attribute is missing.
bool integerAttribute(const XML::TiXmlElement& element, const char* name, i32& value)
{
    const char* text = element.Attribute(name);
    if (!text)
        return false;
    long long parsed = std::strtoll(text, nullptr, 10);
    if (parsed > INT_MAX)
        parsed = INT_MAX;
    if (parsed < INT_MIN)
        parsed = INT_MIN;
    value = static_cast<i32>(parsed);
    return true;
}

}  // namespace

bool OverprovisionData::load(const XML::TiXmlElement& root)
{
    // Keyed by Order: a second set with an Order already taken is read (its errors count) but
    // not kept.
    std::map<i32, std::unique_ptr<SizeSet>> read;
    for (const XML::TiXmlElement* setElement = root.FirstChildElement("SizeSet"); setElement;
         setElement = setElement->NextSiblingElement("SizeSet")) {
        auto set = std::make_unique<SizeSet>();
        if (!integerAttribute(*setElement, "Order", set->order)) {
            LOG_ERROR << "SizeSet element without Order attribute";
            return false;
        }
        for (const XML::TiXmlElement* drive = setElement->FirstChildElement("Drive"); drive;
             drive = drive->NextSiblingElement("Drive")) {
            const char* model = drive->Attribute("Model");
            if (!model) {
                LOG_ERROR << "Drive element without Model attribute";
                return false;
            }
            set->models.push_back(model);
        }
        for (const XML::TiXmlElement* size = setElement->FirstChildElement("Size"); size;
             size = size->NextSiblingElement("Size")) {
            std::pair<i32, i32> entry;
            if (!integerAttribute(*size, "Reported", entry.first)) {
                LOG_ERROR << "Size element without Reported attribute";
                return false;
            }
            if (!integerAttribute(*size, "Overprovision", entry.second)) {
                LOG_ERROR << "Size element without Overprovision attribute";
                return false;
            }
            set->sizes.push_back(entry);
        }
        read.emplace(set->order, std::move(set));
    }
    clear();
    for (auto& entry : read)
        m_sets.push_back(std::move(entry.second));
    return true;
}

u32 OverprovisionData::lookup(const std::string& model, i32 reportedGB) const
{
    for (const auto& set : m_sets) {
        for (const std::string& pattern : set->models) {
            // Compiled anew each time: lookups happen only when the user picks a volume.
            Utils::RegularExpression expression(pattern, false, false);
            Utils::RegexMatch match;
            if (!expression.match(model, match))
                continue;
            for (const auto& size : set->sizes)
                if (size.first == reportedGB)
                    return static_cast<u32>(size.second);
            // The set knows the model but not the capacity: the next set is asked.
            break;
        }
    }
    return 0;
}

void OverprovisionData::clear()
{
    m_sets.clear();
}
