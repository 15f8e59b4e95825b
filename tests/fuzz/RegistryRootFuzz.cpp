// Fuzz target: a registry root file. The bytes become the HKEY_CURRENT_USER file; the root is
// then read, walked, changed and read again.
#include "FuzzSupport.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

#include <vector>

using namespace Platform;

namespace {

// Lists every value of the key, then opens each subkey and walks it the same way. Each listing
// stops at the first index where the call does not return ERROR_SUCCESS. The lengths are set again
// for every index because the calls are given pointers to them and may change them. Values are
// read into a 64 KiB buffer.
void walk(HKEY key, int level)
{
    char name[300];
    std::vector<u8> value(1 << 16);
    for (u32 i = 0;; ++i) {
        u32 nameLength = sizeof name, type = 0, length = static_cast<u32>(value.size());
        if (regEnumValue(key, i, name, &nameLength, &type, value.data(), &length) != ERROR_SUCCESS)
            break;
    }
    // Subkeys are followed only while level is below 8, so the recursion ends however deep the
    // root file nests. Keys at level 8 still have their values listed.
    for (u32 i = 0; level < 8; ++i) {
        u32 nameLength = sizeof name;
        if (regEnumKeyEx(key, i, name, &nameLength) != ERROR_SUCCESS)
            break;
        HKEY sub = nullptr;
        if (regOpenKeyEx(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            walk(sub, level + 1);
            regCloseKey(sub);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::folder();
    const std::string file = registryFilePath(HKEY_CURRENT_USER);
    // The folder is everything before the last '/' of the root file's path, and it is made before
    // the file is written into it.
    ensureFolder(file.substr(0, file.rfind('/')));
    writeFileAtomically(file, FuzzSupport::text(data, size));
    HKEY root = nullptr;
    if (regOpenKeyEx(HKEY_CURRENT_USER, "", 0, KEY_ALL_ACCESS, &root) != ERROR_SUCCESS)
        return 0;
    walk(root, 0);
    const u8 dword[4] = {1, 2, 3, 4};
    // What the registry writes it must read again.
    if (regSetValueEx(root, "fuzz", REG_DWORD, dword, 4) == ERROR_SUCCESS) {
        u32 length = 4;
        u8 back[4];
        if (regQueryValueEx(root, "fuzz", nullptr, back, &length) != ERROR_SUCCESS)
            FuzzSupport::broken("a root the registry wrote does not read back");
    }
    regCloseKey(root);
    return 0;
}
