// Fuzz target: the parser of translation strings ($(variable), $[id], ${code}, nested).
#include "FuzzSupport.h"

#include "framework/Token.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::size_t end = 0;
    Translation::tokenize(0, end, nullptr, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
