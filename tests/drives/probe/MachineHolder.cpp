// Another program on the machine of VELDRIN_MACHINE, as the service would be one started before
// Trovik: it attaches the machine's drives (loop devices and mounts), prints
// "ATTACHED" and the system volumes' folders as it sees them, one line, and keeps the drives
// attached until its input ends; then it lets them go.
#include "platform/DeviceIo.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/SystemVolumes.h"

#include <iostream>
#include <string>
#include <vector>

int main()
{
    const std::string file = Platform::machineFilePath();
    if (file.empty() || !Platform::EmulatedMachine::forFile(file)->attachment().attach()) {
        std::cout << "NOT ATTACHED" << std::endl;
        return 1;
    }
    std::vector<std::string> folders;
    Platform::systemVolumeMountPoints(folders);
    std::cout << "ATTACHED";
    for (const std::string& folder : folders)
        std::cout << " " << folder;
    std::cout << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    Platform::EmulatedMachine::release(file);
    return 0;
}
