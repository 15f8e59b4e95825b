// The snapshot helper: answers snapshot commands on standard input (see snapshot/Ombrix.h).
#include "platform/StorageBackend.h"
#include "snapshot/Ombrix.h"

#include <iostream>

int main()
{
    // A machine file that cannot be read is an error, never a machine without volumes.
    std::string machineError = Platform::machineFileError();
    if (!machineError.empty()) {
        std::cerr << "Ombrix: " << machineError << std::endl;
        return 1;
    }
    Ombrix ombrix(std::cout, std::cerr);
    if (ombrix.initialise() != resOK)
        return 1;
    return ombrix.run();
}
