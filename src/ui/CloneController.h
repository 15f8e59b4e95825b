// The clone job of the user interface, embedded in the manager. This version holds the clone
// model only (the over-provisioning analysis reads it): it answers the manager's refresh calls
// and counts them, so that the manager's drive-list and active-drive announcements reach it in
// the right places, and rescans the model on its first use after a refresh.
#pragma once

#include "disk/CloneManager.h"
#include "runtime/Types.h"

#include <memory>

namespace TrovikApp {

class CloneController {
public:
    // A new enumeration: the model is rebuilt.
    void refresh()
    {
        ++m_refreshes;
        m_modelStale = true;
    }
    // The active drive changed: the possible targets and sources are chosen again.
    void refreshTargets() { ++m_targetRefreshes; }
    void refreshSources() { ++m_sourceRefreshes; }

    u32 refreshes() const { return m_refreshes; }
    u32 targetRefreshes() const { return m_targetRefreshes; }
    u32 sourceRefreshes() const { return m_sourceRefreshes; }

    // The clone model as of the last refresh (scanned now when it is older).
    const Clone::Manager& model()
    {
        if (!m_model)
            m_model = std::make_unique<Clone::Manager>();
        if (m_modelStale) {
            m_model->rescan();
            m_modelStale = false;
        }
        return *m_model;
    }

private:
    u32 m_refreshes = 0;
    u32 m_targetRefreshes = 0;
    u32 m_sourceRefreshes = 0;
    std::unique_ptr<Clone::Manager> m_model;
    bool m_modelStale = true;
};

}  // namespace TrovikApp
