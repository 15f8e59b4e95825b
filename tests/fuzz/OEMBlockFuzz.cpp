// Fuzz target: the OEM block reader and the compiler's dump. A block that reads and can be
// written as source must compile back into a tree that is written as the same source.
#include "FuzzSupport.h"

#include "OEMSource.h"
#include "framework/OEMData.h"
#include "runtime/PointerRandomAccessStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Utils::PointerRandomAccessStream stream(data, size);
    OEM::OEMData tree;
    if (!tree.read(stream))
        return 0;
    std::string source, error;
    if (!OEMSource::format(tree.root(), source, error))
        return 0;
    OEM::OEMData again;
    if (!OEMSource::parse(source, "", again.root(), error)) {
        std::fprintf(stderr, "%s\n%s\n", error.c_str(), source.c_str());
        FuzzSupport::broken("a dumped block does not compile");
    }
    std::string second;
    if (!OEMSource::format(again.root(), second, error) || second != source)
        FuzzSupport::broken("a dumped block compiles into another tree");
    return 0;
}
