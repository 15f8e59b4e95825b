// Resident memory of the service's scan loop left polling for many cycles. The loop runs in
// process on a clock that each 100 ms sleep moves on without sleeping, with a scan and a SMART
// poll every 5 seconds of that clock, on one emulated drive that is over its threshold (so every
// poll also writes events and tries a mail). It prints the resident set at the start, halfway
// and at the end. The controller's log queue keeps a capped number of records (first and
// latest), so memory rises until the queue is full and then stays flat: with enough polls for
// the queue to fill in the first half, the second half should add nothing beyond noise.
//
//   bench_service_memory [polls]   (default 2000)
#include "framework/Group.h"
#include "framework/OEMGroup.h"
#include "framework/StoreWindowsRegistry.h"
#include "runtime/Timestamp.h"
#include "service/TrovikServiceApp.h"

#include "platform/emulated/EmulatedMachine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class FastClock : public Service::ServiceBackend {
public:
    u64 now = (Utils::Timestamp::nowMicroseconds() / 1000000) * 1000000;
    u64 wakeUps = 0;
    u64 stopAfter = 0;
    long halfwayResident = 0;
    Service::ServiceApplication* app = nullptr;

    u64 nowMicroseconds() override { return now; }
    void sleepMilliseconds(u32 milliseconds) override
    {
        now += milliseconds * 1000ull;
        ++wakeUps;
        // One scan and one poll per 50 wake-ups.
        if (wakeUps == stopAfter / 2)
            halfwayResident = residentKiB();
        if (wakeUps == stopAfter)
            app->handleControl(1);
    }
};

class Loop : public Service::TrovikServiceApp {
public:
    Loop() : Service::TrovikServiceApp("Trovik.oem") {}
    using ServiceApplication::setState;
};

int run(u64 polls);

}  // namespace

int main(int argc, char** argv)
{
    const u64 polls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    std::string ownRoot;
    if (!std::getenv("VELDRIN_ROOT")) {
        char folder[] = "/tmp/veldrin-bench.XXXXXX";
        if (!mkdtemp(folder))
            return 1;
        ownRoot = folder;
        setenv("VELDRIN_ROOT", folder, 1);
    }
    const std::string root = std::getenv("VELDRIN_ROOT");
    const std::string machine = root + "/bench-machine.xml";
    std::ofstream(machine) << R"(<?xml version="1.0" encoding="UTF-8"?>
<machine name="bench">
  <drive path="/dev/veldrin/sda" image="sda.img" size="8M" model="WORN SSD" serial="W1" firmware="F1" port="0">
    <attribute id="5" flags="0x0033" value="5" worst="5" threshold="10" raw="0"/>
  </drive>
</machine>
)";
    setenv("VELDRIN_MACHINE", machine.c_str(), 1);


    int status = run(polls);
    Platform::EmulatedMachine::release(machine);
    if (!ownRoot.empty())
        std::filesystem::remove_all(ownRoot);
    return status;
}

namespace {

int run(u64 polls)
{
    Loop app;
    auto backend = std::make_unique<FastClock>();
    FastClock& clock = *backend;
    clock.app = &app;
    clock.stopAfter = 50 * polls;
    app.setBackend(std::move(backend));
    OEM::Group& settings = app.oem().group("Settings");
    for (const char* name : {"ServiceScanInterval", "SMARTStartupDelay", "SMARTPollInterval"})
        settings.removeValue(name);
    settings.addValue("ServiceScanInterval", OEM::Variant(5));
    settings.addValue("SMARTStartupDelay", OEM::Variant(0));
    settings.addValue("SMARTPollInterval", OEM::Variant(5));
    app.configure();

    std::unique_ptr<Configuration::Store> store =
        Configuration::createRegistryStore(app.oem().value("Settings/SMARTPollRegistryPath").variant().getString());
    store->create();
    std::unique_ptr<Configuration::Group> tree = store->load();
    tree->getValue("FromAddress")->setString("service");
    tree->getValue("EnabledDevice0")->setString("WORN SSD (W1)");
    store->save(*tree);

    const long startResident = residentKiB();
    if (!app.initialize())
        return 1;
    app.setState(Service::ssRunning);
    app.run();
    app.cleanup();
    const long endResident = residentKiB();
    std::printf("polls: %llu\n", static_cast<unsigned long long>(polls));
    std::printf("resident at start: %ld KiB\n", startResident);
    std::printf("resident halfway: %ld KiB\n", clock.halfwayResident);
    std::printf("resident at end: %ld KiB\n", endResident);
    std::printf("growth in the second half: %ld KiB\n", endResident - clock.halfwayResident);
    return 0;
}

}  // namespace
