/*
 * Wraps a text in single quotes: an empty text gives '' and a'b gives 'a'\''b'.
 */
#include "MobrelConnectorKit/runtime/shell_word.hpp"

namespace mobrel::kit {

std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace mobrel::kit
