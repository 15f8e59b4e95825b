// Test helpers for the file copier: run one step to its end, run all four, and describe a
// folder tree as text (one line per entry) so that a source and its copy can be compared.
#pragma once

#include "disk/engine/FileCopyManager.h"
#include "platform/linux/NtfsBackupTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace TestSupport {

using StartStep = Result (Clone::FileCopyManager::*)();

// Starts a step and waits (at most two minutes) until its thread has ended; the step's result.
inline Result runStep(Clone::FileCopyManager& copier, StartStep start)
{
    const Result started = (copier.*start)();
    if (started != resOK)
        return started;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (copier.isRunning()) {
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "the copier's step did not end";
            copier.requestStop();
            copier.join();
            return resTimeout;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return copier.result();
}

inline constexpr StartStep kSteps[] = {
    &Clone::FileCopyManager::startScan,
    &Clone::FileCopyManager::startCreateDirectories,
    &Clone::FileCopyManager::startCopyFiles,
    &Clone::FileCopyManager::startFinishDirectories,
};

// Runs the four steps of a set-up copier; the first result that is not resOK, else resOK.
inline Result runSteps(Clone::FileCopyManager& copier)
{
    for (StartStep step : kSteps) {
        const Result r = runStep(copier, step);
        if (r != resOK)
            return r;
    }
    return resOK;
}

// Sets up and runs the four steps; the first result that is not resOK, else resOK.
inline Result copyTree(Clone::FileCopyManager& copier, const std::string& source, const std::string& target,
                       u64 expectedBytes = 0)
{
    copier.setup(source, target, expectedBytes);
    return runSteps(copier);
}

// The same between two backup trees (in-process NTFS volumes), each from its root.
inline Result copyTree(Clone::FileCopyManager& copier, Platform::BackupTree& source, Platform::BackupTree& target)
{
    const Result set = copier.setup(source, "/", target, "/", 0);
    return set != resOK ? set : runSteps(copier);
}

// Copies the whole NTFS volume in the source image into the one in the target image, in process;
// fails the test where a volume does not open, the copy fails or the target does not close.
inline void copyNtfsVolume(const std::string& source, const std::string& target)
{
    auto from = Platform::NtfsBackupTree::open(source, false);
    auto to = Platform::NtfsBackupTree::open(target, true);
    ASSERT_TRUE(from && to);
    Clone::FileCopyManager copier;
    ASSERT_EQ(copyTree(copier, *from, *to), resOK) << copier.cause();
    ASSERT_TRUE(to->close());
}

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every extended attribute of the entry that the listing shows ("user.*"), sorted.
inline std::string listedAttributes(const std::string& path)
{
    std::vector<char> names(65536);
    ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
    std::vector<std::string> parts;
    for (ssize_t i = 0; i < n;) {
        std::string name(names.data() + i);
        i += static_cast<ssize_t>(name.size()) + 1;
        std::vector<char> value(65536);
        ssize_t v = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        parts.push_back(name + "=" + (v < 0 ? "?" : std::string(value.data(), static_cast<size_t>(v))));
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const std::string& p : parts)
        out += " " + p;
    return out;
}

struct TreeOptions {
    bool modificationTimes = true;
    bool writeBits = true;
};

inline void describeEntries(const std::string& root, const std::string& relative, const TreeOptions& options,
                            std::vector<std::string>& lines)
{
    DIR* dir = opendir((root + relative).c_str());
    if (!dir) {
        lines.push_back(relative + " <cannot list>");
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string rel = relative + "/" + name;
        const std::string path = root + rel;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            lines.push_back(rel + " <cannot stat>");
            continue;
        }
        std::string line = rel;
        if (S_ISLNK(st.st_mode)) {
            char target[4096] = {};
            readlink(path.c_str(), target, sizeof(target) - 1);
            line += " link->" + std::string(target);
        } else if (S_ISDIR(st.st_mode)) {
            line += " dir";
        } else {
            line += " file size=" + std::to_string(st.st_size);
            const std::string data = fileText(path);
            line += " data=" + std::to_string(std::hash<std::string>()(data));
        }
        if (options.modificationTimes)
            line += " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (options.writeBits && !S_ISLNK(st.st_mode))
            line += (st.st_mode & 0222) ? " writable" : " read-only";
        line += listedAttributes(path);
        lines.push_back(line);
        if (S_ISDIR(st.st_mode))
            describeEntries(root, rel, options, lines);
    }
}

// The tree below root, without root itself.
inline std::vector<std::string> describeTree(const std::string& root, const TreeOptions& options = {})
{
    std::vector<std::string> lines;
    describeEntries(root, "", options, lines);
    return lines;
}

}  // namespace TestSupport
