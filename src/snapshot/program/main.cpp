// The snapshot helper: answers snapshot commands on standard input (see snapshot/Ombrix.h).
#include "platform/StorageBackend.h"
#include "snapshot/Ombrix.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    // A machine file that cannot be read is an error, never a machine without volumes.
    std::string machineError = Platform::machineFileError();
    if (!machineError.empty()) {
        std::cerr << "Ombrix: " << machineError << std::endl;
        return 1;
    }
    Ombrix ombrix(std::cout, std::cerr);
    // A client that reads the copy's progress asks for it; an older one never does, and is
    // given nothing it would take for a diagnostic.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], kProgressOption) == 0)
            ombrix.setProgressLines(true);
    if (ombrix.initialise() != resOK)
        return 1;
    return ombrix.run();
}
