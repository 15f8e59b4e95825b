// The one place where the main window's pages are made: the page object for a page number
// (1 to 9), a child of the page area, 400 x 300, registered with the controller by its own
// constructor. Null for any other number.
#pragma once

class TrovikPanel;
class wxWindow;

namespace TrovikApp {

TrovikPanel* createPage(int page, wxWindow* parent);

}  // namespace TrovikApp
