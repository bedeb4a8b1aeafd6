// An image of a transcript message: a local file, or bytes that came inline (a data URL or
// base64 text in an agent's own record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mobrel::protocol {
class Hasher;
}

namespace mobrel::kit {

class ImageSource {
 public:
  // A local file, by its absolute path (a file URL's path).
  struct File {
    std::string path;
    bool operator==(const File&) const = default;
  };
  struct Data {
    std::vector<std::uint8_t> bytes;
    std::string contentType;  // lower case, "image/..."
    bool operator==(const Data&) const = default;
  };

  static ImageSource file(std::string path) { return ImageSource(File{std::move(path)}); }
  static ImageSource data(std::vector<std::uint8_t> bytes, std::string contentType) {
    return ImageSource(Data{std::move(bytes), std::move(contentType)});
  }

  const File* asFile() const noexcept { return std::get_if<File>(&value_); }
  const Data* asData() const noexcept { return std::get_if<Data>(&value_); }

  // "data:" (any letter case), a header whose first piece is the MIME type and whose other
  // ";"-separated pieces include "base64", a comma and the payload; see fromBase64. Anything
  // else (no base64 flag, not an image type, bad base64) is nullopt.
  static std::optional<ImageSource> fromDataURL(std::string_view text);
  // Strict standard base64 (white space anywhere is ignored; "=" only as the final fill)
  // with a content type that, trimmed of spaces and tabs and lower-cased, is "image/"
  // followed by something. An empty result is nullopt.
  static std::optional<ImageSource> fromBase64(std::string_view payload, std::string_view contentType);

  bool operator==(const ImageSource&) const = default;
  // The case number (0 file, 1 data), then the payload.
  void hashInto(protocol::Hasher& hasher) const;
  std::size_t hashValue() const;

 private:
  explicit ImageSource(std::variant<File, Data> value) : value_(std::move(value)) {}
  std::variant<File, Data> value_;
};

// Strict standard base64 decoding: the length a multiple of four, "=" only as one or two
// final fill characters, no other characters. nullopt for anything else.
std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text);

}  // namespace mobrel::kit

template <>
struct std::hash<mobrel::kit::ImageSource> {
  std::size_t operator()(const mobrel::kit::ImageSource& image) const { return image.hashValue(); }
};
