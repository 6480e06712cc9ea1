#pragma once

#include <exception>
#include <ostream>
#include <string>

namespace korvel {

// The description of the failure at the root of a chain of nested
// exceptions (UTF-8): what the user is told after the fixed message.
std::string root_description(const std::exception_ptr& failure);

// Writes the failure's chain to `out`, outermost context first, each line
// naming the exception's kind and its description.
void write_failure_trace(std::ostream& out, const std::exception_ptr& failure);

}  // namespace korvel
