#pragma once

#include <string>
#include <string_view>

namespace ui_interface {

// The user interface's option cache ("" for a key it does not hold). Nothing fills it in the
// service.
std::string cached_option(std::string_view key);

}  // namespace ui_interface
