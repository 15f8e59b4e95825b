// Fuzz target: the OEM compiler's source form. A source that compiles is written as source
// again, which must compile into the same block.
#include "FuzzSupport.h"

#include "OEMSource.h"
#include "framework/OEMData.h"
#include "runtime/MemoryRandomAccessStream.h"

namespace {

bool block(const OEM::OEMData& data, std::string& bytes)
{
    Utils::MemoryRandomAccessStream sink;
    if (!data.write(sink))
        return false;
    bytes.assign(sink.data().begin(), sink.data().end());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::text(data, size);
    // Blob File attributes read files; the fuzzer must not wander the file system.
    if (text.find("File") != std::string::npos)
        return 0;
    OEM::OEMData tree;
    std::string error;
    if (!OEMSource::parse(text, FuzzSupport::folder(), tree.root(), error))
        return 0;
    std::string first, source, second;
    if (!block(tree, first) || !OEMSource::format(tree.root(), source, error))
        return 0;
    OEM::OEMData again;
    if (!OEMSource::parse(source, "", again.root(), error))
        FuzzSupport::broken("a written source does not compile");
    if (!block(again, second) || first != second)
        FuzzSupport::broken("a written source compiles into another block");
    return 0;
}
