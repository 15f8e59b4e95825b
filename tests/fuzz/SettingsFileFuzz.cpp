// Fuzz target: the settings file. A tree that loads is saved and must load again the same.
#include "FuzzSupport.h"

#include "framework/StoreXMLFile.h"

namespace {

// The tree as text, for comparing two loads.
void describe(const Configuration::Group& group, std::string& out)
{
    for (i32 i = 0; i < group.valueCount(); ++i) {
        const Configuration::Value& value = *group.valueAt(i);
        out += value.name() + "=" + value.asString() + ";";
    }
    for (i32 i = 0; i < group.groupCount(); ++i) {
        out += group.groupAt(i)->name() + "{";
        describe(*group.groupAt(i), out);
        out += "}";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Configuration::StoreXMLFile store(FuzzSupport::writeInput("settings.xml", data, size));
    std::unique_ptr<Configuration::Group> tree = store.load();
    if (!tree)
        return 0;
    Configuration::StoreXMLFile copy(FuzzSupport::folder() + "/saved.xml");
    if (!copy.save(*tree))
        return 0;
    std::unique_ptr<Configuration::Group> again = copy.load();
    if (!again)
        FuzzSupport::broken("a saved settings file does not load");
    std::string first, second;
    describe(*tree, first);
    describe(*again, second);
    if (first != second)
        FuzzSupport::broken("a saved settings file loads differently");
    return 0;
}
