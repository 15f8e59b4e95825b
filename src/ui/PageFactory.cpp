#include "ui/PageFactory.h"

#include "ui/TrovikPanel.h"

namespace TrovikApp {

TrovikPanel* createPage(int page, wxWindow* parent)
{
    if (page < 1 || page > 9)
        return nullptr;
    // Pages not built yet show as empty panels.
    return new TrovikPanel(parent, 0, wxDefaultPosition, wxSize(400, 300));
}

}  // namespace TrovikApp
