// A second process on the schedule and SMART-poll stores, as the service would be one: it takes
// the stores' locks and reads or changes the stores, so that the tests see what another process
// sees.
//
//   store_probe schedules <key path>            prints every group as the service loads it
//   store_probe execute <key path> <group>       loads the group, marks it executed, saves
//   store_probe smartpoll <key path>             prints the SMART-poll settings
//   store_probe hold-schedule <marker file>      takes the schedule lock, makes the marker file
//                                                and waits to be killed
//   store_probe take-schedule                    takes the schedule lock, says "taken", releases
#include "drives/SMARTPollSettings.h"
#include "drives/TrimSchedule.h"
#include "framework/Group.h"
#include "framework/StoreWindowsRegistry.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

int printSchedules(const std::string& path)
{
    TrovikApp::lockScheduleStore();
    auto store = Configuration::createRegistryStore(path);
    auto tree = store->load();
    TrovikApp::closeScheduleStoreLock();
    if (!tree)
        return 2;
    for (int i = 0; i < tree->groupCount(); ++i) {
        TrovikApp::TrimSchedule schedule;
        bool loaded = schedule.load(*tree->groupAt(i));
        std::printf("%s|%d|%d|%s|%llu|%d\n", tree->groupAt(i)->name().c_str(), loaded ? 1 : 0,
                    static_cast<int>(schedule.type()), schedule.data().c_str(),
                    static_cast<unsigned long long>(schedule.lastExec() / 1000000), schedule.enabled() ? 1 : 0);
    }
    return 0;
}

int execute(const std::string& path, const std::string& name)
{
    TrovikApp::lockScheduleStore();
    auto store = Configuration::createRegistryStore(path);
    auto tree = store->load();
    int rc = 3;
    Configuration::Group* group = tree ? tree->findGroup(name) : nullptr;
    TrovikApp::TrimSchedule schedule;
    if (group && schedule.load(*group)) {
        schedule.markExecuted();
        rc = schedule.store(*group) && store->save(*tree) ? 0 : 4;
    }
    TrovikApp::closeScheduleStoreLock();
    return rc;
}

int printSMARTPoll(const std::string& path)
{
    TrovikApp::SMARTPollSettings settings;
    settings.lock();
    auto store = Configuration::createRegistryStore(path);
    auto tree = store->load();
    settings.closeLock();
    if (!tree)
        return 2;
    settings.load(*tree);
    std::printf("%s|%s|%s|%d\n", settings.fromAddress().c_str(), settings.toAddress().c_str(),
                settings.mailServer().c_str(), settings.startupMail() ? 1 : 0);
    for (const std::string& device : settings.enabledDevices())
        std::printf("%s\n", device.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "schedules" && argc == 3)
        return printSchedules(argv[2]);
    if (command == "execute" && argc == 4)
        return execute(argv[2], argv[3]);
    if (command == "smartpoll" && argc == 3)
        return printSMARTPoll(argv[2]);
    if (command == "hold-schedule" && argc == 3) {
        TrovikApp::lockScheduleStore();
        std::ofstream(argv[2]) << "held";
        for (;;)
            pause();
    }
    if (command == "take-schedule") {
        TrovikApp::lockScheduleStore();
        std::printf("taken\n");
        std::fflush(stdout);
        TrovikApp::closeScheduleStoreLock();
        return 0;
    }
    std::fprintf(stderr, "usage: store_probe schedules|execute|smartpoll|hold-schedule|take-schedule ...\n");
    return 1;
}
