// A program that starts as an application with the controller and reports what the start-up
// gave. It carries no OEM block, so it uses the OEM file beside it ("Probe.oem").
//
//   controller_probe [--lose-cwd] [command ...]
//     --lose-cwd             start in a folder that no longer exists
//     int KEY DEFAULT        prints "int KEY=value"; also string, float
//     has-int KEY            prints "has-int KEY=0|1"; also has-string, has-float
//     wait-secondary         prints "ready", then polls until a later start signals it and
//                            prints "secondary" (gives up after 20 s with exit code 3)
#include "framework/Controller.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

class SecondaryWatcher : public Application::ControllerEventHandler {
public:
    void onOEMChanged() override {}
    void onTranslationChanged() override {}
    void onSettingsChanged() override {}
    void onNotification(const std::string&) override {}
    void onSecondaryInstance() override { heard = true; }
    bool heard = false;
};

void loseWorkingDirectory()
{
    char folder[] = "/tmp/controller-probe-XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0 || rmdir(folder) != 0)
        std::exit(4);
}

}  // namespace

int main(int argc, char** argv)
{
    int i = 1;
    if (i < argc && std::string(argv[i]) == "--lose-cwd") {
        loseWorkingDirectory();
        ++i;
    }
    Application::Controller controller("Probe.oem");
    controller.start();
    for (; i < argc; ++i) {
        const std::string command = argv[i];
        if ((command == "int" || command == "string" || command == "float") && i + 2 < argc) {
            const std::string key = argv[i + 1];
            const std::string fallback = argv[i + 2];
            i += 2;
            std::string value;
            if (command == "int")
                value = std::to_string(controller.getIntegerSetting(key, std::stoi(fallback)));
            else if (command == "string")
                value = controller.getStringSetting(key, fallback);
            else
                value = std::to_string(controller.getFloatSetting(key, std::stof(fallback)));
            std::printf("%s %s=%s\n", command.c_str(), key.c_str(), value.c_str());
        } else if ((command == "has-int" || command == "has-string" || command == "has-float") && i + 1 < argc) {
            const std::string key = argv[++i];
            bool has = command == "has-int"      ? controller.hasIntegerSetting(key)
                       : command == "has-string" ? controller.hasStringSetting(key)
                                                 : controller.hasFloatSetting(key);
            std::printf("%s %s=%d\n", command.c_str(), key.c_str(), has ? 1 : 0);
        } else if (command == "wait-secondary") {
            SecondaryWatcher watcher;
            std::printf("ready\n");
            std::fflush(stdout);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!watcher.heard) {
                if (std::chrono::steady_clock::now() > deadline)
                    return 3;
                controller.pollSingleInstance();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::printf("secondary\n");
        } else {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}
