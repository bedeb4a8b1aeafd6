// Decides in what form an image of this computer goes to the phone: the very bytes when they
// are small (at most 2048 px on the longer side and 1 MiB), a GIF as it is (up to 10 MiB), and
// otherwise a re-encoded copy of at most 2048 px (PNG when the image has alpha, else JPEG at
// quality 80), turned upright by its orientation.
//
// Images are decoded by libvips, with only the loaders this needs (JPEG, PNG, GIF, WebP,
// HEIF) and none of the loaders libvips marks untrusted; the bytes must also start like one of
// those containers. The pixel limit is checked on the header before any pixel is decoded, and
// large images are decoded at the reduced size (shrink-on-load).
//
// Stateless and synchronous: safe from any thread; callers run it off their strand.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace mobrel::core {

class ImageTranscoder {
 public:
  static constexpr std::int64_t maxSide = 2048;
  static constexpr std::size_t maxUnchangedBytes = 1'048'576;
  static constexpr std::int64_t maxPixels = 100'000'000;
  static constexpr std::size_t maxGIFBytes = 10'485'760;
  static constexpr int jpegQuality = 80;

  struct Output {
    protocol::Bytes data;
    std::string contentType;
    std::int64_t width = 0;   // as displayed
    std::int64_t height = 0;
    bool operator==(const Output&) const = default;
  };

  class Failure : public std::runtime_error {
   public:
    enum class Case { tooManyPixels, tooLarge, unreadable };
    static Failure tooManyPixels(std::int64_t width, std::int64_t height);
    static Failure tooLarge(std::int64_t byteCount);
    static Failure unreadable();
    Case kind() const noexcept { return case_; }
    std::int64_t width() const noexcept { return a_; }
    std::int64_t height() const noexcept { return b_; }
    std::int64_t byteCount() const noexcept { return a_; }
    bool operator==(const Failure& other) const noexcept {
      return case_ == other.case_ && a_ == other.a_ && b_ == other.b_;
    }

    friend void PrintTo(const Failure& failure, std::ostream* out) {
      *out << "Failure(" << static_cast<int>(failure.case_) << ", " << failure.a_ << ", " << failure.b_ << ")";
    }

   private:
    Failure(Case kind, std::int64_t a, std::int64_t b, const char* what)
        : std::runtime_error(what), case_(kind), a_(a), b_(b) {}
    Case case_;
    std::int64_t a_;
    std::int64_t b_;
  };

  // Throws Failure.
  static Output transcode(protocol::ByteView data, const std::optional<std::string>& declaredContentType);

  // The container the bytes start like ("image/jpeg", "image/png", "image/gif", "image/webp",
  // "image/heic", "image/avif"), or nullopt.
  static std::optional<std::string> sniffContainer(protocol::ByteView data);
};

}  // namespace mobrel::core
