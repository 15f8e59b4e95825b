#include "framework/StoreXMLFile.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "runtime/Log.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Configuration {

StoreXMLFile::StoreXMLFile(const std::string& path) : m_path(path)
{
    const char* home = std::getenv("HOME");
    if (!m_path.empty() && m_path[0] == '~' && home)
        m_path = std::string(home) + "/" + m_path.substr(1);
    LOG_DEBUG << "XML settings store at " << m_path;
}

bool StoreXMLFile::create() { return save(Group("", "")); }

std::unique_ptr<Group> StoreXMLFile::load()
{
    if (m_path.empty())
        return nullptr;
    TiXmlDocument doc;
    if (!doc.LoadFile(m_path.c_str(), TIXML_ENCODING_UTF8))
        return nullptr;
    // A document without any element holds no tree; the caller then creates the store anew.
    const TiXmlElement* top = doc.RootElement();
    if (!top)
        return nullptr;
    auto tree = std::make_unique<Group>("", "");
    if (!loadElement(*tree, *top))
        return nullptr;
    return tree;
}

bool StoreXMLFile::loadElement(Group& group, const TiXmlElement& element)
{
    for (const TiXmlElement* child = element.FirstChildElement(); child; child = child->NextSiblingElement()) {
        const char* type = child->Attribute("Type");
        if (!type)
            return false;
        const char* value = child->Attribute("Value");
        const std::string name = child->Value();
        if (std::strcmp(type, "Group") == 0) {
            if (!loadElement(*group.getGroup(name), *child))
                return false;
        } else if (std::strcmp(type, "Integer") == 0) {
            if (!value)
                return false;
            group.getValue(name)->setInteger(std::atoi(value));
        } else if (std::strcmp(type, "String") == 0) {
            if (!value)
                return false;
            group.getValue(name)->setString(value);
        } else if (std::strcmp(type, "Float") == 0) {
            if (!value)
                return false;
            group.getValue(name)->setFloat(static_cast<float>(std::atof(value)));
        } else {
            return false;
        }
    }
    return true;
}

void StoreXMLFile::saveElement(const Group& group, TiXmlElement& element)
{
    element.SetAttribute("Type", "Group");
    for (i32 i = 0; i < group.groupCount(); ++i) {
        const Group& child = *group.groupAt(i);
        TiXmlElement e(child.name());
        saveElement(child, e);
        element.InsertEndChild(e);
    }
    for (i32 i = 0; i < group.valueCount(); ++i) {
        const Value& value = *group.valueAt(i);
        if (value.type() == vtNotSet)
            continue;
        TiXmlElement e(value.name());
        e.SetAttribute("Type", valueTypeName(value.type()));
        if (value.type() == vtInteger) {
            char text[16];
            std::snprintf(text, sizeof text, "%d", value.asInteger());
            e.SetAttribute("Value", text);
        } else {
            e.SetAttribute("Value", value.asString());
        }
        element.InsertEndChild(e);
    }
}

bool StoreXMLFile::save(const Group& tree)
{
    if (m_path.empty())
        return false;
    TiXmlDocument doc;
    TiXmlElement config("Config");
    saveElement(tree, config);
    doc.InsertEndChild(config);
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    doc.Accept(&printer);

    std::size_t slash = m_path.rfind(Platform::kPathSeparator);
    if (slash != std::string::npos && slash > 0)
        Platform::ensureFolder(m_path.substr(0, slash));  // a failure shows when writing
    // Written beside the file and renamed over it, so the previous settings survive any failure.
    return Platform::writeFileAtomically(m_path, printer.Str());
}

}  // namespace Configuration
