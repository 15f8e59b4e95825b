// Fuzz target: the SMART definition database, loaded and asked for a drive's definition.
#include "FuzzSupport.h"

#include "drives/Registry.h"
#include "platform/XmlDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XML::TiXmlDocument document;
    std::string error;
    if (!Platform::parseXml(FuzzSupport::text(data, size), "input", document, error) || !document.RootElement())
        return 0;
    Registry registry;
    if (registry.load(*document.RootElement()))
        registry.match("Model", "Serial", "Firmware", "Controller", 512);
    return 0;
}
