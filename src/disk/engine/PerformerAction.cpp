/*
 * Builds an action's one-line log description, naming the source identifier only for actions bound
 * to a partition.
 */
#include "disk/engine/PerformerAction.h"

#include "disk/model/ClonePartitionImpl.h"

namespace Clone {

std::string PerformerAction::text() const
{
    std::string line = "Action " + std::to_string(index) + ": " + actionTypeName(type);
    if (source)
        line += " on " + source->identifier;
    line += " progress " + std::to_string(progress) + "/" + std::to_string(count);
    return line;
}

}  // namespace Clone
