/*
 * Turns image bytes into what is sent: the same bytes, or a PNG or JPEG copy made by libvips.
 * Checks run from cheap to dear: leading bytes, loader lookup, header, pixel count, and only then
 * a full decode. A refusal leaves as a Failure, after libvips' error text has been cleared where
 * libvips reported one. The state shared between calls is libvips' process-wide set-up, done
 * before the first image is looked at.
 */
#include "MobrelAgentCore/artifacts/image_transcoder.hpp"

#include <vips/vips.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string_view>

namespace mobrel::core {

namespace {

// libvips' own loaders for the containers the phone gets; every other loader stays blocked
// (SVG, PDF, TIFF, ImageMagick, matrix and raw formats, and everything libvips marks untrusted).
constexpr std::array kAllowedLoaders{"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                                     "VipsForeignLoadWebp", "VipsForeignLoadHeif"};

// Threads may arrive here together: call_once lets one do the set-up while the others wait for it
// to end.
void initialiseVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("mobrel") != 0) return;
    vips_block_untrusted_set(TRUE);
    // Blocking a class also blocks its subclasses, so the base loader is shut first and the
    // allowed ones are reopened after it; the other order would shut them all again.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader : kAllowedLoaders) vips_operation_block_set(loader, FALSE);
    // Each call decodes its own bytes once: a cache only holds memory.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
  });
}

// Drops one reference at scope end, so the throws in transcode leak no image. Must not be copied,
// or the reference would be dropped twice.
struct ImageRef {
  VipsImage* image = nullptr;
  ~ImageRef() {
    if (image) g_object_unref(image);
  }
};

// The savers hand over a buffer allocated by GLib, hence g_free, which also accepts the null left
// by a failed save.
struct BufferRef {
  void* data = nullptr;
  ~BufferRef() { g_free(data); }
};

// The length is tested first, as memcmp would read past the end of short input.
bool startsWith(protocol::ByteView data, std::size_t offset, std::string_view prefix) {
  return data.size() >= offset + prefix.size() && std::memcmp(data.data() + offset, prefix.data(), prefix.size()) == 0;
}

}  // namespace

ImageTranscoder::Failure ImageTranscoder::Failure::tooManyPixels(std::int64_t width, std::int64_t height) {
  return Failure(Case::tooManyPixels, width, height, "too many pixels");
}
ImageTranscoder::Failure ImageTranscoder::Failure::tooLarge(std::int64_t byteCount) {
  return Failure(Case::tooLarge, byteCount, 0, "too large");
}
ImageTranscoder::Failure ImageTranscoder::Failure::unreadable() { return Failure(Case::unreadable, 0, 0, "unreadable"); }

std::optional<std::string> ImageTranscoder::sniffContainer(protocol::ByteView data) {
  if (startsWith(data, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith(data, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (startsWith(data, 0, "GIF87a") || startsWith(data, 0, "GIF89a")) return "image/gif";
  if (startsWith(data, 0, "RIFF") && startsWith(data, 8, "WEBP")) return "image/webp";
  // The first four bytes are the box length, so the tag sits at 4 and the major brand at 8 to 11,
  // which takes 12 bytes in all.
  if (startsWith(data, 4, "ftyp") && data.size() >= 12) {
    const std::string_view brand(reinterpret_cast<const char*>(data.data()) + 8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "hevc" ||
        brand == "hevx" || brand == "mif1" || brand == "msf1") {
      return "image/heic";
    }
  }
  return std::nullopt;
}

ImageTranscoder::Output ImageTranscoder::transcode(protocol::ByteView data,
                                                   const std::optional<std::string>& declaredContentType) {
  const auto sniffed = sniffContainer(data);
  if (!sniffed) throw Failure::unreadable();
  initialiseVips();

  const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
  if (!loader) {
    vips_error_clear();
    throw Failure::unreadable();
  }
  // Header only: libvips decodes pixels when they are asked for, which the unchanged and GIF
  // answers never do.
  ImageRef header{vips_image_new_from_buffer(data.data(), data.size(), "", nullptr)};
  if (!header.image) {
    vips_error_clear();
    throw Failure::unreadable();
  }
  const std::int64_t width = vips_image_get_width(header.image);
  const std::int64_t height = vips_image_get_height(header.image);
  if (width <= 0 || height <= 0) throw Failure::unreadable();
  std::int64_t pixels = 0;
  // 10'000 x 10'000 is exactly the limit and passes; 10'001 x 10'000 is refused. A product that
  // overflows counts as too many.
  if (__builtin_mul_overflow(width, height, &pixels) || pixels > maxPixels) throw Failure::tooManyPixels(width, height);

  // The container decides, not the declared type (a GIF named .png is still passed as a GIF).
  if (*sniffed == "image/gif") {
    if (data.size() > maxGIFBytes) throw Failure::tooLarge(static_cast<std::int64_t>(data.size()));
    return Output{protocol::Bytes(data.begin(), data.end()), "image/gif", width, height};
  }

  const std::int64_t longest = std::max(width, height);
  // Both limits must hold: 1500 x 1000 in 3 MiB is still re-encoded, though not scaled.
  if (longest <= maxSide && data.size() <= maxUnchangedBytes) {
    const int orientation = vips_image_get_orientation(header.image);
    // Orientations 5 to 8 include a quarter turn. The bytes go out unturned, so only the reported
    // sides are swapped: 1600 x 1200 stored with orientation 6 is reported as 1200 x 1600.
    const bool quarterTurn = orientation >= 5 && orientation <= 8;
    return Output{protocol::Bytes(data.begin(), data.end()),
                  declaredContentType ? *declaredContentType : *sniffed,
                  quarterTurn ? height : width, quarterTurn ? width : height};
  }

  const bool alpha = vips_image_hasalpha(header.image);
  const int target = static_cast<int>(std::min(longest, maxSide));
  ImageRef thumbnail;
  // The box is square, so the result fits whichever way the image is turned: 4000 x 3000 becomes
  // 2048 x 1536. VIPS_SIZE_DOWN rules out enlarging, and fail_on makes a cut-off file an error
  // instead of a partly empty picture.
  if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(data.data()), data.size(), &thumbnail.image, target, "height",
                            target, "size", VIPS_SIZE_DOWN, "option_string", "fail_on=truncated", nullptr) != 0) {
    vips_error_clear();
    throw Failure::unreadable();
  }
  BufferRef encoded;
  std::size_t length = 0;
  // "strip" removes the orientation tag too, which is right only because the thumbnail's pixels
  // are already upright.
  const int saved = alpha ? vips_pngsave_buffer(thumbnail.image, &encoded.data, &length, "strip", TRUE, nullptr)
                          : vips_jpegsave_buffer(thumbnail.image, &encoded.data, &length, "Q", jpegQuality, "strip",
                                                 TRUE, nullptr);
  if (saved != 0 || length == 0) {
    vips_error_clear();
    throw Failure::unreadable();
  }
  const auto* bytes = static_cast<const std::uint8_t*>(encoded.data);
  return Output{protocol::Bytes(bytes, bytes + length), alpha ? "image/png" : "image/jpeg",
                vips_image_get_width(thumbnail.image), vips_image_get_height(thumbnail.image)};
}

}  // namespace mobrel::core
