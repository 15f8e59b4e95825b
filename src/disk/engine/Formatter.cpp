/*
 * Stores the formatter's file-system name, which name() returns unless a subclass overrides it.
 */
#include "disk/engine/Formatter.h"

#include <utility>

namespace Clone {

Formatter::Formatter(std::string name) : m_name(std::move(name)) {}

Formatter::~Formatter() = default;

const std::string& Formatter::name() const { return m_name; }

}  // namespace Clone
