// The smallest XML texts that broke the suite's readers, shared by the regression tests of
// every reader and by the fuzz targets' seeds.
#pragma once

#include "platform/XmlDocument.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// "<a>" followed by a UTF-8 lead byte at the very end: Debian's TinyXML reads past the text.
inline const std::string kTrailingLeadByte("\x3c\x61\x3e\xd0", 4);

// So deep that the recursive readers ran out of stack.
constexpr std::size_t kDeepNesting = 20000;

// `depth` nested elements <tag attributes>, with `inner` inside the deepest one, after `head`
// and before `tail` (the document's own outer elements).
inline std::string nestedXml(const std::string& head, const std::string& tag, const std::string& attributes,
                             std::size_t depth, const std::string& tail, const std::string& inner = "")
{
    std::string open = "<" + tag + (attributes.empty() ? "" : " " + attributes) + ">";
    std::string close = "</" + tag + ">";
    std::string text = head;
    text.reserve(head.size() + depth * (open.size() + close.size()) + inner.size() + tail.size());
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text + tail;
}

// The deepest element nesting of a parsed document (the root element is level 1), walked
// without recursion.
inline std::size_t builtDepth(const TiXmlDocument& document)
{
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
    return deepest;
}

}  // namespace TestSupport
