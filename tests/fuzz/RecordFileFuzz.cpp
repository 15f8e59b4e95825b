// Fuzz target: the translation records (text definitions, samples). The first byte chooses
// the kind; a record that reads is written and must read again.
#include "FuzzSupport.h"

#include "framework/TranslationManager.h"
#include "runtime/File.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool definitions = data[0] & 1;
    Translation::TranslationManager manager;
    manager.setRecordSamples(true);
    Files::File file(FuzzSupport::writeInput("record", data + 1, size - 1));
    if (!file.open(false))
        return 0;
    if (!(definitions ? manager.readDefinitions(file) : manager.readSamples(file)))
        return 0;
    Files::File saved(FuzzSupport::folder() + "/saved-record");
    if (!saved.create(false))
        return 0;
    if (!(definitions ? manager.saveDefinitions(saved) : manager.saveSamples(saved)))
        return 0;
    Translation::TranslationManager again;
    again.setRecordSamples(true);
    if (!(definitions ? again.readDefinitions(saved) : again.readSamples(saved)))
        FuzzSupport::broken("a written record does not read again");
    return 0;
}
