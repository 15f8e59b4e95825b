// Fuzz target: the XML load helper. Whatever it lets through to TinyXML must not nest deeper
// than its own scan counted, or the limit would not protect the recursive readers.
#include "FuzzSupport.h"

#include "platform/XmlDocument.h"
#include "support/HostileXml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::text(data, size);
    TiXmlDocument document;
    std::string error;
    if (!Platform::parseXml(text, "input", document, error))
        return 0;
    if (TestSupport::builtDepth(document) > Platform::xmlNestingDepth(text))
        FuzzSupport::broken("TinyXML nested deeper than the scan counted");
    return 0;
}
