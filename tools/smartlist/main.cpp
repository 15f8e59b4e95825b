// smartlist: prints the SMART state of every drive of a machine file, for people to look at:
// identity, SMART status, health values, vendor information, self-test support and the
// attribute table named through the SMART definitions.
//
//   smartlist machine.xml [definitions.xml]
//
// Only drives of a machine file are read; the definitions default to the ones the suite ships.
#include "drives/Registry.h"
#include "drives/SMARTDevice.h"
#include "platform/emulated/EmulatedMachine.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Status 0 prints as healthy and 1 as threshold exceeded; any other value, negative ones included,
// prints as unknown.
const char* statusText(int status)
{
    switch (status) {
    case 0:
        return "healthy";
    case 1:
        return "threshold exceeded";
    default:
        return "unknown";
    }
}

// Prints the word unknown when value equals the marker, otherwise the number with its unit
// appended: with a marker of -1, known(-1, -1, " %") gives "unknown" and known(12, -1, " %") gives
// "12 %".
std::string known(i64 value, i64 unknown, const char* unit)
{
    return value == unknown ? std::string("unknown") : std::to_string(value) + unit;
}

void print(SMARTDevice& device)
{
    // The four update calls run before any line is printed, ahead of the getters below that print
    // temperature, percentage used, vendor life estimate and the usage counters.
    device.updateTemperature();
    device.updatePercentageUsed();
    device.updateVendorLifeEstimate();
    device.updateUsageCounters();

    std::printf("%s\n", device.devicePath().c_str());
    std::printf("    %-22s %s\n", "Model", device.model().c_str());
    std::printf("    %-22s %s\n", "Serial", device.serial().c_str());
    std::printf("    %-22s %s\n", "Firmware", device.firmware().c_str());
    std::printf("    %-22s %" PRIu64 " bytes\n", "Capacity", device.capacity());
    std::printf("    %-22s %s\n", "SMART", device.isSmartUsable() ? "usable" : "not usable");
    std::printf("    %-22s %s\n", "Status", statusText(device.smartStatus()));
    // A temperature of 0 is printed as unknown. The lowest and highest readings are added only
    // when at least one of them is non-zero.
    if (device.temperature() != 0 && (device.temperatureMin() != 0 || device.temperatureMax() != 0))
        std::printf("    %-22s %d C (lowest %d, highest %d)\n", "Temperature", device.temperature(),
                    device.temperatureMin(), device.temperatureMax());
    else if (device.temperature() != 0)
        std::printf("    %-22s %d C\n", "Temperature", device.temperature());
    else
        std::printf("    %-22s unknown\n", "Temperature");
    std::printf("    %-22s %s\n", "Percentage used", known(device.percentageUsed(), -1, " %").c_str());
    std::printf("    %-22s %s\n", "Power-on hours", known(device.powerOnHours(), -1, "").c_str());
    std::printf("    %-22s %s\n", "Written", known(device.lifetimeGBWritten(), -1, " GiB").c_str());
    // Dividing by 86400, the seconds in a day, turns 172800 into 2 days; integer division drops
    // any part day. A zero estimate prints no line at all.
    if (device.vendorLifeEstimate() != 0)
        std::printf("    %-22s %d days\n", "Vendor life estimate", device.vendorLifeEstimate() / 86400);
    if (!device.sandForceConfigurationId().empty())
        std::printf("    %-22s %s\n", "Configuration id", device.sandForceConfigurationId().c_str());
    for (u32 i = 0; i < device.extraDataCount(); ++i)
        std::printf("    %-22s %s\n", device.extraDataName(i).c_str(), device.extraDataValue(i).c_str());

    // kKinds is indexed by the self-test kind value itself. Only supported kinds are joined with
    // commas, as in "short (120 s), extended (3600 s)".
    static const char* const kKinds[] = {"", "short", "extended", "conveyance", "off-line collection"};
    std::string tests;
    for (int kind = SMARTDevice::stShort; kind <= SMARTDevice::stOfflineCollection; ++kind)
        if (device.isSelfTestSupported(kind))
            tests += std::string(tests.empty() ? "" : ", ") + kKinds[kind] + " (" +
                     std::to_string(device.selfTestDuration(kind)) + " s)";
    std::printf("    %-22s %s\n", "Self-tests", tests.empty() ? "none" : tests.c_str());
    u8 status = device.smartData()[363];
    // The upper four bits of that byte, plus 3, pick the name that selfTestStatusName returns.
    std::printf("    %-22s %s\n", "Self-test status", SMARTDevice::selfTestStatusName((status >> 4) + 3));

    // Without attribute values there is no table to print, so the header and rows are skipped.
    if (device.attributeValues().empty()) {
        std::printf("    no attributes (no definition fits the drive)\n");
        return;
    }
    std::printf("    %3s  %-32s %7s %5s %9s %16s %s\n", "ID", "Name", "Current", "Worst", "Threshold", "Raw", "");
    for (const auto& value : device.attributeValues()) {
        std::string worst = value->hasValue("Worst") ? std::to_string(value->value("Worst")) : "-";
        std::string raw = value->hasValue("Raw") ? std::to_string(value->value("Raw")) : "-";
        std::string threshold = value->hasThreshold() ? std::to_string(value->threshold()) : "-";
        // A row is flagged only when it has a non-zero threshold and the current value is at or
        // below it: current 10 against threshold 10 is FAILING, and a threshold of 0 never is.
        bool failing = value->hasThreshold() && value->threshold() != 0 && value->current() <= value->threshold();
        std::printf("    %3u  %-32s %7u %5s %9s %16s %s%s\n", value->id(), value->name().c_str(), value->current(),
                    worst.c_str(), threshold.c_str(), raw.c_str(), value->isPrefailure() ? "pre-failure" : "",
                    failing ? " FAILING" : "");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // A first argument that starts with '-' is treated as a request for usage, with exit code 2.
    if (argc < 2 || argc > 3 || std::string(argv[1]).rfind("-", 0) == 0) {
        std::fprintf(stderr, "usage: smartlist machine.xml [definitions.xml]\n");
        return 2;
    }
    char resolved[4096];
    // If realpath fails, the path is used as it was given.
    std::string machineFile = realpath(argv[1], resolved) ? resolved : argv[1];
    // The resolved path is exported before the definitions load or the machine opens.
    setenv("VELDRIN_MACHINE", machineFile.c_str(), 1);
    // VELDRIN_SOURCE_DIR joins the relative path by string-literal concatenation.
    std::string definitionsFile = argc == 3 ? argv[2] : VELDRIN_SOURCE_DIR "/data/smart/SmartDefinitions.xml";

    XML::TiXmlDocument document;
    Registry registry;
    // A file that does not parse, a missing root element and a registry that refuses the root all
    // end with exit code 1.
    if (!document.LoadFile(definitionsFile.c_str()) || !document.RootElement() ||
        !registry.load(*document.RootElement())) {
        std::fprintf(stderr, "smartlist: cannot load the definitions %s\n", definitionsFile.c_str());
        return 1;
    }
    int rc = 0;
    {
        // The inner block ends this handle's lifetime before release is called below.
        auto machine = Platform::EmulatedMachine::forFile(machineFile);
        if (!machine->loaded()) {
            std::fprintf(stderr, "smartlist: %s\n", machine->loadError().c_str());
            rc = 1;
        } else {
            std::printf("== %zu drives\n", machine->drivePaths().size());
            for (const std::string& path : machine->drivePaths()) {
                // Each drive's capacity comes from its machine record's sizeBytes.
                SMARTDevice device(&registry, path, machine->drive(path)->record().sizeBytes);
                print(device);
            }
        }
    }
    // Release runs even after a failed load, whose exit code rc still carries.
    Platform::EmulatedMachine::release(machineFile);
    return rc;
}
