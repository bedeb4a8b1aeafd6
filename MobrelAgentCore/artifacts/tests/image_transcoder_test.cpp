// The transcoder's rules on real images made at test time with libvips: sizes at and around
// the limits, GIF pass-through, alpha to PNG, orientation, and what is refused.
#include "MobrelAgentCore/artifacts/image_transcoder.hpp"
#include "testing/process_run.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using Failure = ImageTranscoder::Failure;

// Owns one reference to a VipsImage and drops it on scope exit, also when an ASSERT leaves the
// test early. Keep one Image per reference, since each destructor releases one.
struct Image {
  VipsImage* image = nullptr;
  ~Image() {
    if (image) g_object_unref(image);
  }
};

// Noise, so that encoded sizes are large and predictable; `bands` 4 has alpha.
VipsImage* noise(int width, int height, int bands) {
  VipsImage* out = nullptr;
  VipsImage* gray = nullptr;
  // Gives a single band of floating-point values, some of them outside 0 to 255; the cast below
  // clips them into bytes.
  EXPECT_EQ(vips_gaussnoise(&gray, width, height, "mean", 128.0, "sigma", 60.0, nullptr), 0);
  VipsImage* bytes = nullptr;
  EXPECT_EQ(vips_cast_uchar(gray, &bytes, nullptr), 0);
  // The cast image holds its own reference to its input, so this one can be dropped before any
  // pixel has been computed.
  g_object_unref(gray);
  if (bands == 1) return bytes;
  // The same band is repeated, and bandjoin reads only the first `bands` entries. With 4 bands the
  // alpha channel is therefore noise too.
  VipsImage* parts[4] = {bytes, bytes, bytes, bytes};
  EXPECT_EQ(vips_bandjoin(parts, &out, bands, nullptr), 0);
  g_object_unref(bytes);
  // Marks the first three bands as colour, so that a fourth is taken as alpha by the savers.
  out->Type = VIPS_INTERPRETATION_sRGB;
  return out;
}

// The suffix picks the encoder and may carry its options, as in ".jpg[Q=95]". The pixels are
// computed here, since libvips evaluates lazily.
protocol::Bytes save(VipsImage* image, const char* suffix) {
  void* data = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(image, suffix, &data, &length, nullptr), 0) << vips_error_buffer();
  protocol::Bytes bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length);
  // libvips allocates the buffer with GLib, so it is released with g_free once its bytes have been
  // copied.
  g_free(data);
  return bytes;
}

protocol::Bytes image(int width, int height, int bands, const char* suffix, int orientation = 0) {
  Image made{noise(width, height, bands)};
  // Sets metadata only; the stored pixels stay unturned. An orientation of 0 leaves the image
  // without a tag.
  if (orientation) vips_image_set_int(made.image, "orientation", orientation);
  return save(made.image, suffix);
}

// A PNG whose header claims a size and whose pixels are not there: the header is all the
// transcoder may look at before refusing too many pixels.
protocol::Bytes pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  // The PNG signature, then the length of the IHDR data: 4 bytes of width, 4 of height and the 5
  // single bytes below make 13.
  protocol::Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  // Starts with the chunk type because a PNG checksum covers type and data but not the length
  // field.
  protocol::Bytes chunk{'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    // PNG integers are big-endian: 10,001 is 0x2711 and is written as 00 00 27 11.
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  // 8 bits per sample, colour type 2 (RGB), and the standard compression, filter and no
  // interlacing.
  for (int b : {8, 2, 0, 0, 0}) chunk.push_back(static_cast<std::uint8_t>(b));
  // The checksum has to be right, or the reader would reject the header and the size would never
  // be judged.
  const auto crc = crc32(0, chunk.data(), static_cast<uInt>(chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  // One IDAT that holds far too little: the header reader stops at it.
  std::array<std::uint8_t, 64> zeros{};
  std::array<std::uint8_t, 128> packed{};
  // Goes in as the capacity of `packed` and comes back as the number of bytes written.
  uLongf packedLength = packed.size();
  compress(packed.data(), &packedLength, zeros.data(), zeros.size());
  protocol::Bytes idat{'I', 'D', 'A', 'T'};
  idat.insert(idat.end(), packed.begin(), packed.begin() + packedLength);
  // The length field counts the data alone, so it is packedLength and not idat.size(), which
  // includes the 4 type bytes.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(packedLength >> shift));
  out.insert(out.end(), idat.begin(), idat.end());
  const auto idatCRC = crc32(0, idat.data(), static_cast<uInt>(idat.size()));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(idatCRC >> shift));
  // The closing IEND chunk: length 0, the type, and a checksum that is constant because the chunk
  // has no data.
  for (int b : {0, 0, 0, 0, int('I'), int('E'), int('N'), int('D'), 0xAE, 0x42, 0x60, 0x82}) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// GIF and HEIC fixtures come from the vips command: its encoders (libimagequant, x265) keep
// allocations to the end of the process, which the leak checker would charge to this test.
protocol::Bytes converted(const protocol::Bytes& png, const std::string& target) {
  const auto folder = std::filesystem::temp_directory_path() / ("mobrel-transcoder-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto in = folder / "in.png";
  // Cuts the encoder options off the name: ".heic[compression=hevc,Q=50]" is written to
  // "out.heic". Without a bracket, find() returns npos and the whole target is kept.
  const auto out = folder / ("out" + target.substr(0, target.find('[')));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the vips command reads the file.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  const auto run = mobrel::testing::runProcess({"vips", "copy", in.string(), (folder / ("out" + target)).string()}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::ifstream file(out, std::ios::binary);
  protocol::Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  return bytes;
}

Failure failureOf(const protocol::Bytes& bytes, std::optional<std::string> declared = std::nullopt) {
  try {
    ImageTranscoder::transcode(bytes, declared);
  } catch (const Failure& failure) {
    return failure;
  }
  ADD_FAILURE() << "no failure";
  // Only a value to return; ADD_FAILURE has already failed the test, even where unreadable is the
  // expected result.
  return Failure::unreadable();
}

struct Decoded {
  int width = 0, height = 0;
  bool alpha = false;
};
Decoded decode(const protocol::Bytes& bytes) {
  // The format is found from the bytes. The size reported below is the stored one, without
  // applying an orientation tag, which the orientation test relies on.
  Image read{vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr)};
  EXPECT_NE(read.image, nullptr);
  if (!read.image) return {};
  return {vips_image_get_width(read.image), vips_image_get_height(read.image), vips_image_hasalpha(read.image) != 0};
}

TEST(ImageTranscoderTest, ThePixelLimitIsReadFromTheHeaderBeforeAnythingIsDecoded) {
  // 100,010,000 pixels, just over the limit. Since the file has no such pixels, getting
  // tooManyPixels and not unreadable shows that the header decided.
  EXPECT_EQ(failureOf(pngHeaderOnly(10'001, 10'000)), Failure::tooManyPixels(10'001, 10'000));
  // Exactly 100,000,000 pixels goes on to decoding, which finds no pixels.
  EXPECT_EQ(failureOf(pngHeaderOnly(10'000, 10'000)), Failure::unreadable());
  EXPECT_EQ(failureOf(pngHeaderOnly(100'000, 100'000)), Failure::tooManyPixels(100'000, 100'000));
}

TEST(ImageTranscoderTest, ASmallImageComesBackAsTheVeryBytesWithTheDeclaredOrSniffedType) {
  const auto png = image(800, 600, 3, ".png");
  // Guards the fixture: if the encoded noise were larger, the transcoder would take the other path
  // and the checks below would mean nothing.
  ASSERT_LE(png.size(), ImageTranscoder::maxUnchangedBytes);
  const auto declared = ImageTranscoder::transcode(png, std::string("image/x-declared"));
  // The declared type is passed on as given, even one that does not match the bytes; sniffing is
  // used when none is declared.
  EXPECT_EQ(declared, (ImageTranscoder::Output{png, "image/x-declared", 800, 600}));
  EXPECT_EQ(ImageTranscoder::transcode(png, std::nullopt).contentType, "image/png");
  const auto webp = image(300, 200, 3, ".webp[Q=60]");
  EXPECT_EQ(ImageTranscoder::transcode(webp, std::nullopt).contentType, "image/webp");
}

TEST(ImageTranscoderTest, OneByteOverTheUnchangedLimitIsReencodedAsJPEGAtTheSameSize) {
  // 2048 x 1536 noise at high quality is well over 1 MiB.
  const auto jpeg = image(2048, 1536, 3, ".jpg[Q=95]");
  ASSERT_GT(jpeg.size(), ImageTranscoder::maxUnchangedBytes);
  const auto out = ImageTranscoder::transcode(jpeg, std::string("image/jpeg"));
  EXPECT_EQ(out.contentType, "image/jpeg");
  EXPECT_EQ(out.width, 2048);
  EXPECT_EQ(out.height, 1536);
  EXPECT_NE(out.data, jpeg);
  // Looks at the bytes themselves, so a wrong contentType label could not hide a different format.
  EXPECT_EQ(ImageTranscoder::sniffContainer(out.data), "image/jpeg");
}

TEST(ImageTranscoderTest, ALargeImageWithAlphaBecomesAPNGOfAtMost2048Pixels) {
  const auto png = image(4000, 3000, 4, ".png[compression=1]");
  const auto out = ImageTranscoder::transcode(png, std::string("image/png"));
  EXPECT_EQ(out.contentType, "image/png");
  // The longer side goes from 4000 to 2048, a factor of 0.512, and 3000 × 0.512 = 1536.
  EXPECT_EQ(out.width, 2048);
  EXPECT_EQ(out.height, 1536);
  const auto decoded = decode(out.data);
  EXPECT_EQ(decoded.width, 2048);
  EXPECT_TRUE(decoded.alpha);
}

TEST(ImageTranscoderTest, AQuarterTurnOrientationSwapsTheSizeAndTurnsTheCopyUpright) {
  // Orientation 6 means the stored 1600 × 1200 pixels are shown as 1200 × 1600. The bytes stay
  // untouched and only the reported size is swapped.
  const auto small = image(1600, 1200, 3, ".jpg[Q=40]", 6);
  ASSERT_LE(small.size(), ImageTranscoder::maxUnchangedBytes);
  const auto same = ImageTranscoder::transcode(small, std::string("image/jpeg"));
  EXPECT_EQ(same.data, small);
  EXPECT_EQ(same.width, 1200);
  EXPECT_EQ(same.height, 1600);

  // Shown upright this is 3024 × 4032; scaling the longer side to 2048 makes the other 3024 × 2048
  // / 4032 = 1536.
  const auto large = image(4032, 3024, 3, ".jpg[Q=40]", 6);
  const auto turned = ImageTranscoder::transcode(large, std::string("image/jpeg"));
  EXPECT_EQ(turned.contentType, "image/jpeg");
  EXPECT_EQ(turned.width, 1536);
  EXPECT_EQ(turned.height, 2048);
  // decode() reports the stored size, so these values show that the pixels were really turned and
  // not merely tagged.
  const auto decoded = decode(turned.data);
  EXPECT_EQ(decoded.width, 1536);
  EXPECT_EQ(decoded.height, 2048);
}

TEST(ImageTranscoderTest, AGIFPassesUnchangedUpToTenMebibytes) {
  Image flat;
  ASSERT_EQ(vips_black(&flat.image, 3000, 3000, nullptr), 0);
  const auto gif = converted(save(flat.image, ".png"), ".gif");
  // Passes whole although 3000 pixels is more than the 2048 other large images are reduced to. The
  // declared image/png gives way to the real type, unlike in the PNG case above.
  const auto out = ImageTranscoder::transcode(gif, std::string("image/png"));
  EXPECT_EQ(out, (ImageTranscoder::Output{gif, "image/gif", 3000, 3000}));

  auto big = converted(image(64, 64, 1, ".png"), ".gif");
  // 12 MiB against a limit of 10 MiB, while the picture is only 64 × 64, so the byte count alone
  // causes the refusal.
  big.resize(12'582'912, 0);  // trailing bytes after the GIF's end
  EXPECT_EQ(failureOf(big), Failure::tooLarge(12'582'912));
}

TEST(ImageTranscoderTest, HEICIsReadAndKeepsItsDeclaredType) {
  const auto heic = converted(image(128, 96, 3, ".png"), ".heic[compression=hevc,Q=50]");
  EXPECT_EQ(ImageTranscoder::transcode(heic, std::string("image/heic")).contentType, "image/heic");
  const auto sniffed = ImageTranscoder::transcode(heic, std::nullopt);
  EXPECT_EQ(sniffed.contentType, "image/heic");
  EXPECT_EQ(sniffed.width, 128);
}

TEST(ImageTranscoderTest, WhatIsNoAllowedImageContainerIsUnreadable) {
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)";
  // The last text begins with the JPEG signature, so it gets past a look at the first bytes and
  // has to fail in decoding.
  for (const std::string& text : {std::string("just some text"), svg, std::string("\xFF\xD8\xFF garbage")}) {
    EXPECT_EQ(failureOf(protocol::Bytes(text.begin(), text.end())), Failure::unreadable()) << text;
  }
  // A TIFF is a real image, but its loader is not among those the phone needs.
  const auto tiff = image(64, 64, 3, ".tif");
  EXPECT_EQ(failureOf(tiff), Failure::unreadable());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
