// Fuzz target: the machine file that describes the emulated drives.
#include "FuzzSupport.h"

#include "platform/emulated/MachineFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Platform::MachineFile machine;
    std::string error;
    Platform::loadMachineFile(FuzzSupport::writeInput("machine.xml", data, size), machine, error);
    return 0;
}
