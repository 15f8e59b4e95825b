/*
 * Saves a SMARTDevice's self-test history, one result and one time per kind, in the settings tree
 * and restores it. Each setting sits under a per-drive prefix built by settingsPrefix. restore
 * writes straight into the device's history map. save reads back through lastSelfTestResult and
 * lastSelfTestTime, so it writes a value for every kind, including kinds the map lacks.
 */
#include "drives/SMARTSelfTestCache.h"

#include "drives/SMARTDevice.h"
#include "framework/Group.h"
#include "framework/OEMGroup.h"

#include <array>

namespace SMARTSelfTestCache {

namespace {

// Kinds 0..4 are SMARTDevice's SelfTestKind values, from stNone to stOfflineCollection.
constexpr int kKinds = 5;

std::string resultName(const std::string& prefix, int kind) { return prefix + "/" + std::to_string(kind); }
std::string timeName(const std::string& prefix, int kind) { return resultName(prefix, kind) + "/TS"; }

// An Integer setting as the controller's typed getters read one: the user's value when it is an
// Integer, else the edition's 32-bit default "DefaultConfig/" + name.
bool integerSetting(Configuration::Group& settings, const OEM::Group& oem, const std::string& name, i32& value)
{
    // A user value of any other type is ignored, not converted, and the lookup falls through to
    // the OEM default.
    if (const Configuration::Value* user = settings.findValue(name); user && user->type() == Configuration::vtInteger) {
        value = user->asInteger();
        return true;
    }
    const std::string path = "DefaultConfig/" + name;
    // Only a 32-bit integer default counts; any other OEM type means the setting does not exist.
    if (!oem.hasValue(path) || oem.value(path).variant().type() != OEM::vtInt32)
        return false;
    value = oem.value(path).variant().getInt32();
    return true;
}

}  // namespace

std::string settingsPrefix(const std::string& vendor, const std::string& model, const std::string& serial)
{
    std::string text = vendor + "_" + model + "_" + serial;
    // Byte i is XORed into slot i % 24, so longer texts wrap around: bytes 0, 24 and 48 all land
    // in slot 0, and slots no byte reaches print as "00".
    std::array<unsigned char, 24> fold{};
    for (size_t i = 0; i < text.size(); ++i)
        fold[i % fold.size()] ^= static_cast<unsigned char>(text[i]);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string key = text + "_";
    for (unsigned char b : fold) {
        key += kDigits[b >> 4];
        key += kDigits[b & 0x0F];
    }
    // The characters are replaced after the fold, so "a/b" and "a_b" give different hex suffixes.
    // '/' would otherwise add path levels to the names that resultName builds from the prefix.
    for (char& c : key)
        if (c == '/' || c == '\\' || c == ':')
            c = '_';
    return "DeviceSMARTCache/" + key;
}

void restore(Configuration::Group& settings, const OEM::Group& oem, const std::string& prefix, SMARTDevice& device)
{
    std::map<int, SMARTDevice::SelfTestRecord>& history = device.selfTestHistory();
    // Because of the clear, a kind with no stored result ends up with no entry at all rather than
    // an old one.
    history.clear();
    for (int kind = 0; kind < kKinds; ++kind) {
        i32 result = 0;
        if (!integerSetting(settings, oem, resultName(prefix, kind), result))
            continue;
        SMARTDevice::SelfTestRecord& record = history[kind];
        record.result = result;
        // The seconds are kept as a 32-bit registry number: read them back unsigned, so that
        // times past 2038 survive.
        i32 time = 0;
        // For example, the stored i32 -2147483648 reads back as 2147483648 seconds.
        u64 seconds = integerSetting(settings, oem, timeName(prefix, kind), time) ? static_cast<u32>(time) : 0;
        record.time = Utils::Timestamp(seconds * 1000000ull);
    }
}

void save(Configuration::Group& settings, const std::string& prefix, const SMARTDevice& device)
{
    for (int kind = 0; kind < kKinds; ++kind) {
        settings.getValue(resultName(prefix, kind))->setInteger(device.lastSelfTestResult(kind));
        u64 seconds = device.lastSelfTestTime(kind).value() / 1000000ull;
        // Only the low 32 bits of the seconds are kept, stored as the i32 with the same bit
        // pattern; restore undoes this by reading the value unsigned.
        settings.getValue(timeName(prefix, kind))->setInteger(static_cast<i32>(static_cast<u32>(seconds)));
    }
}

}  // namespace SMARTSelfTestCache
