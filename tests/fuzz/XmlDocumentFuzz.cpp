// Fuzz target: the XML load helper. Whatever it lets through to TinyXML must not nest deeper
// than its own scan counted, or the limit would not protect the recursive readers.
#include "FuzzSupport.h"

#include "platform/XmlDocument.h"

#include <algorithm>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::text(data, size);
    TiXmlDocument document;
    std::string error;
    if (!Platform::parseXml(text, "input", document, error))
        return 0;
    std::size_t deepest = 0;
    std::vector<std::pair<const TiXmlElement*, std::size_t>> pending;
    for (const TiXmlElement* e = document.FirstChildElement(); e; e = e->NextSiblingElement())
        pending.emplace_back(e, 1);
    while (!pending.empty()) {
        auto [element, level] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, level);
        for (const TiXmlElement* c = element->FirstChildElement(); c; c = c->NextSiblingElement())
            pending.emplace_back(c, level + 1);
    }
    if (deepest > Platform::xmlNestingDepth(text))
        FuzzSupport::broken("TinyXML nested deeper than the scan counted");
    return 0;
}
