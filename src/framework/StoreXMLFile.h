// The settings store in an XML file: one element "Config" is the root group; every group element
// carries Type="Group", every value element Type ("Integer", "String", "Float") and Value.
#pragma once

#include "framework/Store.h"

#include <cstddef>
#include <string>

class TiXmlElement;

namespace Configuration {

class StoreXMLFile : public Store {
public:
    // A leading '~' stands for the HOME folder.
    explicit StoreXMLFile(const std::string& path);

    // Writes an empty tree, replacing any file at the path.
    bool create() override;
    std::unique_ptr<Group> load() override;
    // The file is replaced whole: a failed save leaves the previous file as it was.
    bool save(const Group& tree) override;

    const std::string& path() const { return m_path; }

private:
    static bool loadElement(Group& group, const TiXmlElement& element);
    // level: the element's depth in the document, the root being 1. False when the tree is
    // deeper than a settings file may be.
    static bool saveElement(const Group& group, TiXmlElement& element, std::size_t level);

    std::string m_path;
};

}  // namespace Configuration
