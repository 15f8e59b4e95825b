#include "framework/StoreXMLFile.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/XmlDocument.h"
#include "runtime/Log.h"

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
    std::string error;
    if (!Platform::loadXmlFile(m_path, doc, error)) {
        // A missing file is the normal first start; anything else is worth a line in the log.
        const i32 cause = Platform::lastError();
        if (cause != Platform::ERROR_FILE_NOT_FOUND && cause != Platform::ERROR_PATH_NOT_FOUND)
            LOG_ERROR << "Settings not loaded: " << error;
        return nullptr;
    }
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
            group.getValue(name)->setInteger(integerFromText(value));
        } else if (std::strcmp(type, "String") == 0) {
            if (!value)
                return false;
            group.getValue(name)->setString(value);
        } else if (std::strcmp(type, "Float") == 0) {
            if (!value)
                return false;
            group.getValue(name)->setFloat(std::strtof(value, nullptr));
        } else {
            return false;
        }
    }
    return true;
}

bool StoreXMLFile::saveElement(const Group& group, TiXmlElement& element, std::size_t level)
{
    // The values of a group sit one level below it; a file deeper than the loader accepts
    // would not load again.
    if (level + 1 > Platform::kMaxXmlDepth)
        return false;
    element.SetAttribute("Type", "Group");
    // A name or text the file could not give back is left out, said in the log, rather than
    // written into a file that would then load differently or not at all.
    for (i32 i = 0; i < group.groupCount(); ++i) {
        const Group& child = *group.groupAt(i);
        if (!Platform::xmlNameReadsBack(child.name())) {
            LOG_ERROR << "Settings group '" << child.name() << "' not saved: the name cannot be an element name";
            continue;
        }
        TiXmlElement e(child.name());
        if (!saveElement(child, e, level + 1))
            return false;
        element.InsertEndChild(e);
    }
    for (i32 i = 0; i < group.valueCount(); ++i) {
        const Value& value = *group.valueAt(i);
        if (value.type() == vtNotSet)
            continue;
        if (!Platform::xmlNameReadsBack(value.name())) {
            LOG_ERROR << "Setting '" << value.name() << "' not saved: the name cannot be an element name";
            continue;
        }
        if (value.type() == vtString && !Platform::xmlAttributeReadsBack(value.asString())) {
            LOG_ERROR << "Setting '" << value.name() << "' not saved: its text would not read back as written";
            continue;
        }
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
    return true;
}

bool StoreXMLFile::save(const Group& tree)
{
    if (m_path.empty())
        return false;
    TiXmlDocument doc;
    TiXmlElement config("Config");
    if (!saveElement(tree, config, 1)) {
        LOG_ERROR << "Settings not saved to " << m_path << ": groups nested deeper than "
                  << Platform::kMaxXmlDepth - 1 << " levels";
        return false;
    }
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
