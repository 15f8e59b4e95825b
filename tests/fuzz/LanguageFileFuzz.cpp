// Fuzz target: a language file, read as the translation manager reads one (its information
// and every string parsed into tokens). The strings' Lua code is not run.
#include "FuzzSupport.h"

#include "framework/Translation.h"
#include "framework/TranslationManager.h"
#include "platform/XmlDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TiXmlDocument document;
    std::string error;
    if (!Platform::parseXml(FuzzSupport::text(data, size), "input", document, error) || !document.RootElement())
        return 0;
    Translation::LanguageInfo info;
    Translation::Language::readInfo(*document.RootElement(), info);
    Translation::TranslationManager manager;
    Translation::Language language(manager);
    language.load(*document.RootElement());
    return 0;
}
