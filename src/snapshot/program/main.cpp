// The snapshot helper: answers snapshot commands on standard input (see snapshot/Ombrix.h).
#include "snapshot/Ombrix.h"

#include <iostream>

int main()
{
    Ombrix ombrix(std::cout, std::cerr);
    if (ombrix.initialise() != resOK)
        return 1;
    return ombrix.run();
}
