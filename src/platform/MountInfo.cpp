#include "platform/MountInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Platform {

std::string unescapeMountField(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = s[i + k];
                if (c < '0' || c > '7') {
                    octal = false;
                    break;
                }
                v = v * 8 + (c - '0');
            }
            if (octal) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::vector<MountEntry> parseMountInfo(const std::string& text)
{
    std::vector<MountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, folder;
        if (!(fields >> id >> parent >> numbers >> root >> folder))
            continue;
        MountEntry m;
        char rest = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u%c", &m.major, &m.minor, &rest) != 2)
            continue;
        m.id = static_cast<unsigned>(std::strtoul(id.c_str(), nullptr, 10));
        m.parent = static_cast<unsigned>(std::strtoul(parent.c_str(), nullptr, 10));
        std::string options, field;
        fields >> options;
        while (fields >> field && field != "-") {
            if (field.rfind("shared:", 0) == 0)
                m.sharedGroup = static_cast<unsigned>(std::strtoul(field.c_str() + 7, nullptr, 10));
            else if (field.rfind("master:", 0) == 0)
                m.masterGroup = static_cast<unsigned>(std::strtoul(field.c_str() + 7, nullptr, 10));
        }
        std::string type, source, superOptions;
        fields >> type >> source >> superOptions;
        m.root = unescapeMountField(root);
        m.folder = unescapeMountField(folder);
        m.type = unescapeMountField(type);
        m.source = unescapeMountField(source);
        m.options = unescapeMountField(options);
        m.superOptions = unescapeMountField(superOptions);
        entries.push_back(std::move(m));
    }
    return entries;
}

bool readMountInfo(std::vector<MountEntry>& entries)
{
    entries.clear();
    // The thread's own table: the take of a volume may run in the host's mount namespace on one
    // thread while the process stays in its own.
    std::ifstream in("/proc/thread-self/mountinfo");
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    entries = parseMountInfo(text.str());
    return true;
}

std::vector<MountEntry> readMountInfo()
{
    std::vector<MountEntry> entries;
    readMountInfo(entries);
    return entries;
}

bool isMountPoint(const std::string& folder)
{
    for (const MountEntry& e : readMountInfo())
        if (e.folder == folder)
            return true;
    return false;
}

bool topMountAt(const std::vector<MountEntry>& mounts, const std::string& folder, MountEntry& top)
{
    bool found = false;
    for (const MountEntry& e : mounts) {
        if (e.folder != folder)
            continue;
        const bool covered = std::any_of(mounts.begin(), mounts.end(), [&e](const MountEntry& o) {
            return o.folder == e.folder && o.parent == e.id && o.id != e.id;
        });
        if (!covered) {
            top = e;
            found = true;
        }
    }
    return found;
}

}  // namespace Platform
