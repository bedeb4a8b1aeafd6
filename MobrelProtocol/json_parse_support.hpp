// What every JSON tree builder over Boost.JSON's basic_parser shares: the number rule (a
// fraction or exponent read again from its own text with from_chars, which rounds
// correctly; a number beyond a double refused where it is read) and the errors a failed
// read throws. Only the files that instantiate a basic_parser include this header.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/string_view.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace mobrel::protocol::ProtocolJSON::detail {

class NumberText {
 public:
  // The earlier pieces of a number split across writes.
  void part(boost::json::string_view piece) { number_.append(piece.data(), piece.size()); }
  // An integer has been read whole: its pieces are done with.
  void clear() { number_.clear(); }
  // The correctly rounded value of the fraction ending in `last`, in `value` (which holds the
  // parser's own reading); false, with `error` set, for a number beyond a double.
  bool finishDouble(double& value, boost::json::string_view last, boost::system::error_code& error);
  const std::optional<std::string>& outOfRange() const { return outOfRange_; }

 private:
  std::string number_;
  std::optional<std::string> outOfRange_;
};

// The parts of a basic_parser handler that do not depend on the tree it builds.
struct ParserHandlerBase {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  NumberText numbers;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    numbers.part(s);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// The pieces of keys and strings split across writes, for a handler that builds its own tree:
// `key` holds the key of the member about to be read; `wholeString` gives a string whole.
struct StringPieces {
  std::string key;   // the key of the member about to be read
  std::string text;  // the earlier pieces of a key or string split across writes

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.assign(text).append(s.data(), s.size());
    text.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  // The whole string that `last` ends, for on_string (its earlier pieces taken).
  std::string wholeString(boost::json::string_view last) {
    if (text.empty()) return std::string(last.data(), last.size());
    text.append(last.data(), last.size());
    std::string whole = std::move(text);
    text.clear();
    return whole;
  }
};

// Throws DecodingError for a read that stopped at `error`, took only `used` of `size` bytes or
// met a number beyond a double.
void checkParsed(std::size_t used, std::size_t size, boost::system::error_code error, const NumberText& numbers);

}  // namespace mobrel::protocol::ProtocolJSON::detail
