/*
 * Pins down the JSON layer from both ends: the exact bytes the encoder writes, the texts the
 * parser refuses, and how a reader turns parsed values into typed records. Sample and Outer are
 * small records for the reader tests; decoding goes through their fromJSON with a JSONReader, and
 * encoding a Sample goes through its toJSON. Failures are expected as exceptions that carry the
 * path of the offending member, empty when no member is named. The timestamp test at the end
 * changes the time zone of the whole process and clears it again.
 */
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

namespace json = boost::json;

TEST(ProtocolJSONEncode, SortsMembersAtEveryDepthAndStaysCompact) {
  // Members arrive out of order on the outer level, in "event" and inside the array element, so a
  // sort that stops at the first level fails here. Array elements themselves must keep their
  // order.
  json::value v = json::parse(R"({"type":"x","event":{"b":1,"a":[{"z":true,"y":null}]}})");
  EXPECT_EQ(ProtocolJSON::encode(v), R"({"event":{"a":[{"y":null,"z":true}],"b":1},"type":"x"})");
}

TEST(ProtocolJSONEncode, WritesTextAsUTF8WithOnlyRequiredEscapes) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // The text with a NUL is given its length of 6, as a plain literal would end at the NUL. "a\xff"
  // and "b" are separate literals because b is a hex digit and would be taken into the escape. Bad
  // bytes are replaced one by one: the surrogate's three bytes give three U+FFFD, the two bytes of
  // the cut sequence give two.
  const Case cases[] = {
      {"/Users/me/project", R"("/Users/me/project")"},
      {"中文 ✓ 🎉", "\"中文 ✓ 🎉\""},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"\x7f", "\"\x7f\""},
      // A byte that starts no well-formed sequence becomes U+FFFD; good text around it stays.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"\xe4\xb8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // cut sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProtocolJSON::encode(json::value(c.text)), c.encoded) << c.text;
  }
}

TEST(ProtocolJSONEncode, NumbersKeepTheirKind) {
  EXPECT_EQ(ProtocolJSON::encode(json::value(1)), "1");
  // The ".0" keeps a whole double apart from an integer: written as "1" it would be read back as
  // an integer.
  EXPECT_EQ(ProtocolJSON::encode(json::value(1.0)), "1.0");
  EXPECT_EQ(ProtocolJSON::encode(json::value(0.5)), "0.5");
  EXPECT_EQ(ProtocolJSON::encode(json::value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(ProtocolJSON::encode(json::value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  for (double d : {0.1, 1e300, -2.5e-308, 123456789.125}) {
    const auto text = ProtocolJSON::encode(json::value(d));
    // as_double throws if the text was read back as an integer, so this checks the kind as well as
    // the exact value.
    EXPECT_EQ(json::parse(text).as_double(), d) << text;
  }
}

TEST(ProtocolJSONEncode, NonFiniteNumberFailsNamingTheMember) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    json::object inner{{"duration", bad}};
    // The bad number sits in the second element, after an empty object, so the expected path
    // "tasks[1].duration" proves that the index is really tracked.
    json::value v = json::object{{"tasks", json::array{json::object{}, inner}}};
    try {
      ProtocolJSON::encode(v);
      FAIL() << "expected an encoding failure";
    } catch (const EncodingError& e) {
      EXPECT_EQ(e.path(), "tasks[1].duration");
      EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos);
    }
  }
}

TEST(ProtocolJSONEncode, SameValueSameBytes) {
  json::object big;
  // Members go in from 40 down to 1, the reverse of numeric order. Names sort as text, so "1" is
  // followed by "10" and not by "2", which the 12-character prefix below shows.
  for (int i = 40; i > 0; --i) big[std::to_string(i)] = i;  // more members than the small sort buffer
  const json::value v(big);
  const auto once = ProtocolJSON::encode(v);
  EXPECT_EQ(once, ProtocolJSON::encode(v));
  EXPECT_EQ(once.substr(0, 12), R"({"1":1,"10":)");
}

TEST(ProtocolJSONParse, RefusesTextThatIsNotJSON) {
  // Ill-formed UTF-8 is refused on reading, although the encoder replaces it on writing. Text
  // after a complete value, as in "{} x", is refused too.
  for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "\"\xff\"", "nul", "{} x"}) {
    EXPECT_THROW(ProtocolJSON::parse(bad), DecodingError) << bad;
  }
}

// Long numbers are read to the nearest double, so writing and reading one again keeps it.
TEST(ProtocolJSONParse, ReadsLongNumbersToTheNearestDouble) {
  struct Case {
    std::string_view text;
    double expected;
  };
  // Whole numbers too long for 64 bits become doubles rather than failing. An underflow such as
  // 1e-400 is accepted and reads as zero, unlike an overflow, which the next test expects to be
  // refused.
  for (const Case& c : {Case{"-922337203684477580467440737616", -9.223372036844776e+29},
                        Case{"123456789012345678901234567890.5", 1.2345678901234568e+29},
                        Case{"0.30000000000000000000000000001", 0.3}, Case{"1e-400", 0.0}}) {
    const auto value = ProtocolJSON::parse(std::string("[") + std::string(c.text) + "]");
    EXPECT_EQ(value.as_array().at(0).as_double(), c.expected) << c.text;
    const std::string once = ProtocolJSON::encode(value);
    EXPECT_EQ(ProtocolJSON::encode(ProtocolJSON::parse(once)), once) << c.text;
  }
}

// A number too large for a double could only be read as an infinity, which no writer puts
// back; it is refused where it is read, with a text that names it.
TEST(ProtocolJSONParse, RefusesNumbersBeyondTheRangeOfADouble) {
  const std::string hundredsOfDigits = "1" + std::string(400, '0');
  for (const std::string& number : {std::string("1e400"), std::string("-1.5e309"), hundredsOfDigits}) {
    // Each number is tried as the whole text and nested in an object's array, since both places
    // must refuse it.
    for (const std::string& text : {number, R"({"a":[true,)" + number + "]}"}) {
      try {
        (void)ProtocolJSON::parse(text);
        ADD_FAILURE() << "parsed: " << text;
      } catch (const DecodingError& error) {
        // The path is empty even for the nested number: the failure arises while the text is
        // parsed, before any reader walks the members.
        EXPECT_EQ(error.path(), "");
        EXPECT_TRUE(error.description().starts_with("the data holds a number beyond the range of a double: " +
                                                    number.substr(0, 40)))
            << error.description();
        // The fixed wording takes 54 characters and the first 40 of the number bring it to 94, so
        // the 401-digit number leaves room for at most 25 more.
        EXPECT_LT(error.description().size(), 120u) << "the number is shown cut short";
      }
    }
  }
  // The largest double and the smallest still read, and write back the same.
  for (std::string_view text : {"1.7976931348623157e308", "-1.7976931348623157e308", "5e-324"}) {
    // The comparison is between two encodings, not with the literal, because the encoder may spell
    // the same double differently.
    const std::string once = ProtocolJSON::encode(ProtocolJSON::parse(text));
    EXPECT_EQ(ProtocolJSON::encode(ProtocolJSON::parse(once)), once) << text;
  }
}

TEST(ProtocolJSONParse, RefusesDeepNesting) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // 100 levels exceed the default limit; the same text passes once the caller raises the limit to
  // 128.
  EXPECT_THROW(ProtocolJSON::parse(deep), DecodingError);
  EXPECT_NO_THROW(ProtocolJSON::parse(deep, 128));
}

struct Sample {
  std::string name;
  std::optional<std::int64_t> count;
  std::vector<std::string> tags;
  static Sample fromJSON(const JSONReader& r) {
    // Braced initialisers run from left to right, so when several members are bad, the failure
    // names the first in this order: name, count, tags.
    return Sample{r.string("name"), r.optionalInteger("count"), r.strings("tags")};
  }
  boost::json::value toJSON() const {
    json::object o;
    o["name"] = name;
    // An absent count leaves the member out altogether instead of writing null.
    setOptional(o, "count", count);
    o["tags"] = toJSONArray(tags);
    return o;
  }
  bool operator==(const Sample&) const = default;
};

struct Outer {
  std::vector<Sample> samples;
  static Outer fromJSON(const JSONReader& r) { return Outer{r.records<Sample>("samples")}; }
};

TEST(JSONReader, MissingOrNullOptionalIsAbsentAndUnknownMembersAreIgnored) {
  const auto a = ProtocolJSON::decode<Sample>(R"({"name":"x","tags":[],"extra":1})");
  const auto b = ProtocolJSON::decode<Sample>(R"({"name":"x","count":null,"tags":[]})");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.count.has_value());
  EXPECT_EQ(ProtocolJSON::encode(a), R"({"name":"x","tags":[]})");
}

TEST(JSONReader, FailuresCarryTheMemberPath) {
  struct Case {
    std::string text;
    std::string path;
  };
  // A required member fails in the same way whether it is missing or null. The path grows with
  // each step down, so a number in the tags of the first sample gives "samples[0].tags[0]"; a
  // top-level value of the wrong type has no member to name and gives an empty path.
  const Case cases[] = {
      {R"({"samples":[{"name":"a","tags":[]},{"tags":[]}]})", "samples[1].name"},
      {R"({"samples":[{"name":"a","tags":[1]}]})", "samples[0].tags[0]"},
      {R"({"samples":[{"name":"a","tags":[],"count":1.5}]})", "samples[0].count"},
      {R"({"samples":[{"name":null,"tags":[]}]})", "samples[0].name"},
      {R"({"samples":{}})", "samples"},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    try {
      ProtocolJSON::decode<Outer>(c.text);
      ADD_FAILURE() << "decoded " << c.text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.path(), c.path) << c.text << " -> " << e.what();
    }
  }
}

TEST(JSONReader, IntegersAreExact) {
  const json::value v = json::parse(R"({"big":18446744073709551615,"neg":-1,"max":9223372036854775807})");
  JSONReader r(v);
  EXPECT_EQ(r.unsignedInteger("big"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.integer("max"), std::numeric_limits<std::int64_t>::max());
  // A value outside the asked type's range must throw, never wrap: 18446744073709551615 would turn
  // into -1 as a signed integer.
  EXPECT_THROW(r.integer("big"), DecodingError);
  EXPECT_THROW(r.unsignedInteger("neg"), DecodingError);
  EXPECT_EQ(r.number("neg"), -1.0);
}

TEST(ProtocolJSONTimestamp, WholeSecondsInUTC) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(ProtocolJSON::timestamp(epoch), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ProtocolJSON::timestamp(epoch + milliseconds(1900)), "1970-01-01T00:00:01Z");
  // Fractions round down, not towards zero: 100 ms before the epoch belongs to second -1.
  // Truncation would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(ProtocolJSON::timestamp(epoch - milliseconds(100)), "1969-12-31T23:59:59Z");
  // 2025-03-01T08:05:09Z
  EXPECT_EQ(ProtocolJSON::timestamp(system_clock::time_point(seconds(1740816309))), "2025-03-01T08:05:09Z");
  // Every field at its widest, and the ends of the clock's range.
  EXPECT_EQ(ProtocolJSON::timestamp(system_clock::time_point(seconds(7258118399))), "2199-12-31T23:59:59Z");
  // 9223372036 is the largest count of whole seconds that fits a signed 64-bit number of
  // nanoseconds; one more would overflow on a clock with nanosecond ticks.
  EXPECT_EQ(ProtocolJSON::timestamp(system_clock::time_point(seconds(9223372036))), "2262-04-11T23:47:16Z");
  EXPECT_EQ(ProtocolJSON::timestamp(system_clock::time_point(seconds(-9223372036))), "1677-09-21T00:12:44Z");
  // The computer's zone does not matter.
  setenv("TZ", "Asia/Tokyo", 1);
  // The C library rereads TZ here. Tokyo is nine hours ahead, so a local-time conversion would
  // give 17:05:09 below.
  tzset();
  EXPECT_EQ(ProtocolJSON::timestamp(system_clock::time_point(seconds(1740816309))), "2025-03-01T08:05:09Z");
  unsetenv("TZ");
  // The zone belongs to the whole process, so the removal has to be reread as well, or later tests
  // would still run in Tokyo time.
  tzset();
}

}  // namespace
}  // namespace mobrel::protocol
