// The self-test history of a drive across runs of the program: for each self-test kind 0..4 the
// Integer setting prefix + "/" + kind holds the last result and prefix + "/" + kind + "/TS" its
// time in whole seconds since 1970 (UTC), in the user settings tree. The prefix names the
// drive by its vendor, model and serial number. As every user setting, each falls back to the
// edition's default under "DefaultConfig/" in the OEM configuration.
#pragma once

#include <string>

namespace Configuration {
class Group;
}
namespace OEM {
class Group;
}
class SMARTDevice;

namespace SMARTSelfTestCache {

// "DeviceSMARTCache/" + vendor_model_serial + "_" + 48 hex digits of the 24-byte XOR fold of
// that text; '/', '\' and ':' become '_'.
std::string settingsPrefix(const std::string& vendor, const std::string& model, const std::string& serial);

// Empties the device's history and fills it from the settings: a kind gets an entry only when
// its result setting exists; its time is 0 without a time setting. A setting exists as an
// Integer value of the settings, else as a 32-bit OEM value "DefaultConfig/" + its name.
void restore(Configuration::Group& settings, const OEM::Group& oem, const std::string& prefix, SMARTDevice& device);

// Writes the result and time of every kind 0..4 (a kind never run as -3 at time 0).
void save(Configuration::Group& settings, const std::string& prefix, const SMARTDevice& device);

}  // namespace SMARTSelfTestCache
