#include "disk/engine/WindowsBCD.h"

#include "disk/model/CloneUtils.h"
#include "disk/engine/RegKeyAccessProvider.h"
#include "disk/layout/Section.h"
#include "platform/Errors.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>

namespace Clone {

namespace {

std::string hex(u64 value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// Longest key name, 255 UTF-16 units, in UTF-8 with its terminating zero.
constexpr u32 kKeyNameBuffer = 255 * 3 + 1;

using KeyVisitor = std::function<Result(Platform::HKEY key, const std::string& path)>;

// A registry call on a key of the store that answered error: kept as the cause; the error's
// result.
Result registryFailure(Utils::ErrorInfo& cause, i32 error, const std::string& what, const std::string& path)
{
    cause = registryKeyCause(error, what, path);
    return cause.result;
}

// Takes over and visits every key of the subtree, the root first, breadth-first in the order
// the subkeys enumerate. The first failure ends the walk; a take-over or listing that failed
// leaves its cause.
Result walkKeys(const std::u16string& root, const KeyVisitor& visit, Utils::ErrorInfo& cause)
{
    std::deque<std::u16string> pending{root};
    while (!pending.empty()) {
        const std::u16string path = pending.front();
        pending.pop_front();
        RegKeyAccessProvider key(path);
        if (key.result() != resOK) {
            cause = key.cause();
            return key.result();
        }
        const std::string pathText = Utils::toUTF8(path);
        for (u32 index = 0;; ++index) {
            char name[kKeyNameBuffer];
            u32 length = kKeyNameBuffer;
            const i32 rc = Platform::regEnumKeyEx(key.key(), index, name, &length);
            if (rc == Platform::ERROR_NO_MORE_ITEMS)
                break;
            if (rc != Platform::ERROR_SUCCESS) {
                LOG_ERROR << "RegEnumKeyEx " << pathText << ": " << Utils::osErrorDescription(rc);
                return registryFailure(cause, rc, "list of the subkeys", pathText);
            }
            pending.push_back(path + u"\\" + Utils::fromUTF8(std::string(name, length)));
        }
        if (const Result r = visit(key.key(), pathText); r != resOK)
            return r;
    }
    return resOK;
}

// Rewrites one device description of an "Element" value in place when it names the old
// partition; true when it did.
bool rewriteDescription(std::vector<u8>& data, std::size_t offsetAt, std::size_t signatureAt, u64 oldOffset,
                        u32 oldSignature, u64 newOffset, u32 newSignature)
{
    if (Disk::readLE64(&data[offsetAt]) != oldOffset || Disk::readLE32(&data[signatureAt]) != oldSignature)
        return false;
    CloneUtils::storeLittleEndian(&data[offsetAt], newOffset, 8);
    CloneUtils::storeLittleEndian(&data[signatureAt], newSignature, 4);
    return true;
}

}  // namespace

WindowsBCD::WindowsBCD(const std::u16string& rootPath) : m_rootPath(rootPath) {}

Result WindowsBCD::replaceMBRPartition(u64 oldOffset, u32 oldSignature, u64 newOffset, u32 newSignature)
{
    m_cause = {};
    u32 matches = 0;
    const Result walked = walkKeys(m_rootPath, [&](Platform::HKEY key, const std::string& path) -> Result {
        u32 type = 0;
        std::vector<u8> data;
        // Sized from the value, so a long element does not fail the step.
        i32 rc = CloneUtils::readRegistryValue(key, "Element", type, data);
        if (rc == Platform::ERROR_FILE_NOT_FOUND)
            return resOK;
        if (rc != Platform::ERROR_SUCCESS) {
            LOG_ERROR << "RegQueryValueExW " << path << ": " << Utils::osErrorDescription(rc);
            return registryFailure(m_cause, rc, "read of value Element", path);
        }
        auto writeBack = [&]() -> Result {
            const i32 w = Platform::regSetValueEx(key, "Element", type, data.data(), static_cast<u32>(data.size()));
            if (w != Platform::ERROR_SUCCESS) {
                LOG_WARNING << "RegSetValueEx " << path << ": " << Utils::osErrorDescription(w);
                return registryFailure(m_cause, w, "write of value Element", path);
            }
            ++matches;
            return resOK;
        };
        if (data.size() >= 60 && rewriteDescription(data, 32, 56, oldOffset, oldSignature, newOffset, newSignature)) {
            if (const Result r = writeBack(); r != resOK)
                return r;
        }
        if (data.size() >= 112 && rewriteDescription(data, 84, 108, oldOffset, oldSignature, newOffset, newSignature)) {
            if (const Result r = writeBack(); r != resOK)
                return r;
        }
        return resOK;
    }, m_cause);
    if (walked != resOK)
        return walked;
    if (matches == 0) {
        LOG_WARNING << "Could not find any BCD matches for " << oldOffset << ", 0x" << hex(oldSignature);
        return resNotFound;
    }
    return resOK;
}

Result WindowsBCD::replaceGUIDs(const std::vector<GuidReplacement>& replacements)
{
    m_cause = {};
    u32 replaced = 0;
    const Result walked = walkKeys(m_rootPath, [&](Platform::HKEY key, const std::string& path) -> Result {
        Result outcome = resOK;
        for (u32 index = 0;; ++index) {
            std::string name;
            u32 type = 0;
            std::vector<u8> data;
            const i32 rc = CloneUtils::readRegistryValueAt(key, index, name, type, data);
            if (rc == Platform::ERROR_NO_MORE_ITEMS)
                break;
            if (rc != Platform::ERROR_SUCCESS) {
                LOG_ERROR << "RegQueryValueExW " << path << ": " << Utils::osErrorDescription(rc);
                outcome = registryFailure(m_cause, rc, "read of the value at index " + std::to_string(index), path);
                break;
            }
            u32 inValue = 0;
            std::size_t j = 0;
            while (j + 16 <= data.size()) {
                const GuidReplacement* hit = nullptr;
                for (const GuidReplacement& pair : replacements) {
                    // An all-zero GUID stands for "none" and would match any run of zeros.
                    if (!pair.from.isNull() && std::memcmp(&data[j], pair.from.bytes.data(), 16) == 0) {
                        hit = &pair;
                        break;
                    }
                }
                if (!hit) {
                    ++j;
                    continue;
                }
                std::memcpy(&data[j], hit->to.bytes.data(), 16);
                ++inValue;
                LOG_DEBUG << "In " << path << "." << name << " Offset 0x" << hex(j) << ": Replaced {{"
                          << hit->from.toString() << "}} with {{" << hit->to.toString() << "}}";
                // Behind the new GUID: its bytes must not be matched again (the list maps
                // partitions both ways).
                j += 16;
            }
            if (inValue == 0)
                continue;
            replaced += inValue;
            const i32 w = Platform::regSetValueEx(key, name, type, data.data(), static_cast<u32>(data.size()));
            if (w != Platform::ERROR_SUCCESS) {
                LOG_ERROR << "Error modifying " << path << "." << name << ": " << Utils::osErrorDescription(w);
                outcome = registryFailure(m_cause, w, "write of value " + name, path);
                break;
            }
        }
        // A change that cannot be written to the hive file is lost: the walk fails.
        if (const i32 f = Platform::regFlushKey(key); f != Platform::ERROR_SUCCESS) {
            LOG_ERROR << "RegFlushKey " << path << ": " << Utils::osErrorDescription(f);
            if (outcome == resOK)
                outcome = registryFailure(m_cause, f, "flush", path);
        }
        return outcome;
    }, m_cause);
    if (walked != resOK)
        return walked;
    if (replaced == 0) {
        LOG_WARNING << "Could not find any BCD matches";
        return resNotFound;
    }
    return resOK;
}

}  // namespace Clone
