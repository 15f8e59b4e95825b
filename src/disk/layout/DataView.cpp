#include "disk/layout/DataView.h"

namespace Utils {

DataView::~DataView() = default;

}  // namespace Utils
