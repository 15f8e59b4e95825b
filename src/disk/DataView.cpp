#include "disk/DataView.h"

namespace Utils {

DataView::~DataView() = default;

}  // namespace Utils
