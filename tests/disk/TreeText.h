// Test helper: the section tree as text, one line per section, indented by depth:
// "Type offsetInDevice size".
#pragma once

#include "disk/layout/Section.h"

#include <string>

namespace TestSupport {

inline void appendTreeText(const Disk::Section& s, int depth, std::string& out)
{
    out += std::string(2 * depth, ' ') + Disk::sectionTypeName(s.sectionType()) + " " +
           std::to_string(s.offsetInDevice()) + " " + std::to_string(s.size()) + "\n";
    for (const auto& child : s.children())
        appendTreeText(*child, depth + 1, out);
}

inline std::string treeText(const Disk::Section& root)
{
    std::string out;
    appendTreeText(root, 0, out);
    return out;
}

}  // namespace TestSupport
