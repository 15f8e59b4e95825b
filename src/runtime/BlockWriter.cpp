/*
 * Defines out of line the virtual destructor of the abstract block writer.
 */
#include "runtime/BlockWriter.h"

namespace Utils {

BlockWriter::~BlockWriter() = default;

}  // namespace Utils
