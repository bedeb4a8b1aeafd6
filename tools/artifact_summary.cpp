#include "tools/artifact_summary.hpp"

#include "MobrelProtocol/fixed_digits.hpp"

#include <boost/url/parse.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace mobrel::tools::ArtifactSummary {

namespace {

std::int64_t roundHalfAway(double value) { return static_cast<std::int64_t>(std::round(value)); }

std::string kindWord(protocol::ArtifactKind kind, Language language) {
  const bool en = language == Language::english;
  switch (kind) {
    case protocol::ArtifactKind::image: return en ? "image" : "图片";
    case protocol::ArtifactKind::file: return en ? "file" : "文件";
    case protocol::ArtifactKind::video: return en ? "video" : "视频";
    default: return {};
  }
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  return protocol::readFixedDigits(text, at, count, out);
}

}  // namespace

std::optional<Time> parseTimestamp(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t i = 19;
  double fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    double scale = 0.1;
    const auto start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      fraction += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  long offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    const int sign = text[i] == '-' ? -1 : 1;
    if (!digits(text, i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' || !digits(text, i + 4, 2, om)) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600L + om * 60L);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const auto seconds = ::timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(seconds) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
}

std::string size(std::int64_t bytes, Language language) {
  if (bytes <= 1023) {
    if (language == Language::english) return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";
    return std::to_string(bytes) + " 字节";
  }
  double value = static_cast<double>(bytes) / 1024;
  const char* unit = "KB";
  if (value >= 1024) {
    value /= 1024;
    unit = "MB";
    if (value >= 1024) {
      value /= 1024;
      unit = "GB";
    }
  }
  std::string number;
  if (value < 10) {
    const double tenth = static_cast<double>(roundHalfAway(value * 10)) / 10;
    char buffer[32];
    if (tenth != std::floor(tenth)) {
      std::snprintf(buffer, sizeof buffer, "%.1f", tenth);
    } else {
      std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(tenth));
    }
    number = buffer;
  } else {
    number = std::to_string(roundHalfAway(value));
  }
  return number + " " + unit;
}

std::string duration(double seconds) {
  auto total = roundHalfAway(seconds);
  if (total < 0) total = 0;
  char buffer[64];
  if (total >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>((total / 60) % 60), static_cast<long long>(total % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  }
  return buffer;
}

std::optional<std::string> expiry(std::string_view expiresAt, Time now, Language language) {
  const auto at = parseTimestamp(expiresAt);
  if (!at) return std::nullopt;
  const double d = std::chrono::duration<double>(*at - now).count();
  const bool en = language == Language::english;
  if (d <= 0) return en ? "expired" : "已过期";
  const auto m = roundHalfAway(d / 60);
  if (m <= 59) {
    const auto n = std::max<std::int64_t>(m, 1);
    return en ? "expires in " + std::to_string(n) + " minute" + (n == 1 ? "" : "s") : std::to_string(n) + " 分钟后过期";
  }
  const auto h = roundHalfAway(d / 3600);
  if (h <= 47) {
    return en ? "expires in " + std::to_string(h) + " hour" + (h == 1 ? "" : "s") : std::to_string(h) + " 小时后过期";
  }
  const auto days = roundHalfAway(d / 86400);
  return en ? "expires in " + std::to_string(days) + " day" + (days == 1 ? "" : "s") : std::to_string(days) + " 天后过期";
}

std::vector<std::string> details(const protocol::Artifact& artifact, Time now, Language language) {
  std::vector<std::string> out;
  switch (artifact.kind) {
    case protocol::ArtifactKind::image:
    case protocol::ArtifactKind::file:
    case protocol::ArtifactKind::video:
      out.push_back(kindWord(artifact.kind, language));
      if (artifact.kind == protocol::ArtifactKind::video && artifact.duration) out.push_back(duration(*artifact.duration));
      if (artifact.size) out.push_back(size(*artifact.size, language));
      break;
    case protocol::ArtifactKind::preview:
      if (artifact.port) {
        out.push_back("localhost:" + std::to_string(*artifact.port));
      } else {
        out.push_back(language == Language::english ? "static directory" : "静态目录");
      }
      break;
    case protocol::ArtifactKind::link:
      if (artifact.url) {
        const auto parsed = boost::urls::parse_uri_reference(*artifact.url);
        if (parsed && parsed->has_authority() && !parsed->encoded_host().empty() &&
            (parsed->encoded_path().empty() || parsed->encoded_path().front() == '/')) {
          out.push_back(std::string(parsed->encoded_host()));
        } else {
          out.push_back(*artifact.url);
        }
      }
      break;
  }
  if (artifact.expiresAt) {
    if (auto phrase = expiry(*artifact.expiresAt, now, language)) out.push_back(std::move(*phrase));
  }
  return out;
}

std::string summary(const protocol::Artifact& artifact, Time now, Language language) {
  const auto phrases = details(artifact, now, language);
  const bool en = language == Language::english;
  std::string out = en ? "\"" + artifact.title + "\"" : artifact.title;
  if (phrases.empty()) return out;
  out += en ? " (" : "（";
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (i) out += en ? ", " : "，";
    out += phrases[i];
  }
  out += en ? ")" : "）";
  return out;
}

}  // namespace mobrel::tools::ArtifactSummary
