/*
 * Defines out of line the virtual destructor of the abstract block reader.
 */
#include "runtime/BlockReader.h"

namespace Utils {

BlockReader::~BlockReader() = default;

}  // namespace Utils
