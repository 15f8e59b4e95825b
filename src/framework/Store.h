// A settings store keeps one settings tree outside the process and gives it back on the next
// start. Callers load; when there is nothing, create and load again; later save the tree.
#pragma once

#include "framework/Group.h"

#include <memory>

namespace Configuration {

class Store {
public:
    virtual ~Store() = default;
    // Makes the storage when it is missing.
    virtual bool create() = 0;
    // A new tree owned by the caller, or null.
    virtual std::unique_ptr<Group> load() = 0;
    // Writes the tree. A failed save leaves what was stored before unchanged.
    virtual bool save(const Group& tree) = 0;
};

}  // namespace Configuration
