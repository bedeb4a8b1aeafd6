// A text as one word of a POSIX shell command line: wrapped in single quotes, each single
// quote inside written as '\'' so that the shell passes the text on unchanged. Pure.
#pragma once

#include <string>
#include <string_view>

namespace mobrel::kit {

std::string shellQuoted(std::string_view text);

}  // namespace mobrel::kit
