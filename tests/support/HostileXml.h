// The smallest XML texts that broke the suite's readers, shared by the regression tests of
// every reader and by the fuzz targets' seeds.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace TestSupport
