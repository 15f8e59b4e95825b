// The clone job of the user interface, embedded in the manager. This version keeps no clone
// model yet: it answers the manager's refresh calls and counts them, so that the manager's
// drive-list and active-drive announcements reach it in the right places.
#pragma once

#include "runtime/Types.h"

namespace TrovikApp {

class CloneController {
public:
    // A new enumeration: the model is rebuilt.
    void refresh() { ++m_refreshes; }
    // The active drive changed: the possible targets and sources are chosen again.
    void refreshTargets() { ++m_targetRefreshes; }
    void refreshSources() { ++m_sourceRefreshes; }

    u32 refreshes() const { return m_refreshes; }
    u32 targetRefreshes() const { return m_targetRefreshes; }
    u32 sourceRefreshes() const { return m_sourceRefreshes; }

private:
    u32 m_refreshes = 0;
    u32 m_targetRefreshes = 0;
    u32 m_sourceRefreshes = 0;
};

}  // namespace TrovikApp
