// The entry of the Trovik program: wxWidgets creates the application object and runs it.
#include "ui/TrovikHarnwickApp.h"

wxIMPLEMENT_APP(TrovikHarnwickApp);
