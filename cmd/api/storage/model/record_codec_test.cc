#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/model/record_bson.h"
#include "cmd/api/storage/model/record_json.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

struct SamplePart {
  std::string label;
  uint8_t level = 0;

  static constexpr auto Fields() {
    return FieldList{
        Field(&SamplePart::label, "label,omitempty", "label,omitempty"),
        Field(&SamplePart::level, "level", "level"),
    };
  }
};

// One field of every kind, each in an omitempty and a plain form where both matter.
struct Sample {
  std::string id;
  std::string name;
  std::string hidden;
  bool flag = false;
  uint8_t small = 0;
  int32_t signed_number = 0;
  uint32_t medium = 0;
  uint64_t large = 0;
  float ratio = 0;
  double exact = 0;
  std::optional<std::string> note;
  std::optional<float> depth;
  std::optional<bool> maybe;
  Time at;
  std::optional<Time> gone_at;
  List<std::string> tags;
  List<std::string> plain_list;
  TextMap labels;
  FreeFormMap oem;
  Bytes hash;
  SamplePart part;
  std::optional<SamplePart> extra;
  List<SamplePart> parts;

  static constexpr auto Fields() {
    return FieldList{
        Field(&Sample::id, "id,omitempty", "_id,omitempty"),
        Field(&Sample::name, "name", "name"),
        Field(&Sample::hidden, "-", "hidden,omitempty"),
        Field(&Sample::flag, "flag,omitempty", "flag,omitempty"),
        Field(&Sample::small, "small", "small"),
        Field(&Sample::signed_number, "signedNumber,omitempty", "signedNumber,omitempty"),
        Field(&Sample::medium, "medium,omitempty", "medium"),
        Field(&Sample::large, "large,omitempty", "large"),
        Field(&Sample::ratio, "ratio,omitempty", "ratio"),
        Field(&Sample::exact, "exact", "exact"),
        Field(&Sample::note, "note,omitempty", "note,omitempty"),
        Field(&Sample::depth, "depth,omitempty", "depth,omitempty"),
        Field(&Sample::maybe, "maybe", "maybe"),
        Field(&Sample::at, "at", "at"),
        Field(&Sample::gone_at, "-", "goneAt,omitempty"),
        Field(&Sample::tags, "tags,omitempty", "tags,omitempty", "hasMany=tag"),
        Field(&Sample::plain_list, "plainList", "plainList"),
        Field(&Sample::labels, "labels,omitempty", "labels,omitempty"),
        Field(&Sample::oem, "oem,omitempty", "oem,omitempty"),
        Field(&Sample::hash, "hash", "hash"),
        Field(&Sample::part, "part", "part"),
        Field(&Sample::extra, "extra,omitempty", "extra,omitempty"),
        Field(&Sample::parts, "parts,omitempty", "parts,omitempty"),
    };
  }
};

Sample Filled() {
  Sample s;
  s.id = "0123456789abcdefghij";
  s.name = "<rack & co>";
  s.hidden = "secret";
  s.flag = true;
  s.small = 255;
  s.signed_number = -7;
  s.medium = 4000000000u;
  s.large = 9007199254740993u;
  s.ratio = 0.1f;
  s.exact = 1e21;
  s.note = "";
  s.depth = 0.0f;
  s.maybe = false;
  s.at = Time::FromUnix(1683000000, 123456789);
  s.gone_at = Time::FromUnix(1683000001);
  s.tags = {"t1", "t2"};
  s.plain_list = List<std::string>::Present();
  s.labels = {{"b", "2"}, {"a", "1"}};
  s.oem = {{"vendor.name", nlohmann::json::object({{"n", 1.5}, {"list", {1.0, "x"}}})}};
  s.hash = {0x00, 0xff};
  s.part.label = "p";
  s.extra = SamplePart{};
  s.parts = {SamplePart{"a", 1}, SamplePart{"", 2}};
  return s;
}

TEST(RecordJsonTest, EmptyRecordWritesOnlyPlainMembers) {
  absl::StatusOr<std::string> text = ToJson(Sample{});
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text, R"({"name":"","small":0,"exact":0,"maybe":null,"at":"0001-01-01T00:00:00Z",)"
                   R"("plainList":null,"hash":null,"part":{"level":0}})");
}

TEST(RecordJsonTest, FilledRecordGolden) {
  absl::StatusOr<std::string> text = ToJson(Filled());
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text,
            R"({"id":"0123456789abcdefghij","name":"\u003crack \u0026 co\u003e","flag":true,)"
            R"("small":255,"signedNumber":-7,"medium":4000000000,"large":9007199254740993,)"
            R"("ratio":0.1,"exact":1e+21,"note":"","depth":0,"maybe":false,)"
            R"("at":"2023-05-02T04:00:00.123456789Z","tags":["t1","t2"],"plainList":[],)"
            R"("labels":{"a":"1","b":"2"},"oem":{"vendor.name":{"list":[1,"x"],"n":1.5}},)"
            R"("hash":"AP8=","part":{"label":"p","level":0},"extra":{"level":0},)"
            R"("parts":[{"label":"a","level":1},{"level":2}]})");
}

TEST(RecordJsonTest, EncoderErrors) {
  Sample s;
  s.ratio = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(ToJson(s).ok());
  s = Sample{};
  s.oem = {{"x", std::nan("")}};
  EXPECT_FALSE(ToJson(s).ok());
}

TEST(RecordJsonTest, RoundTrip) {
  const Sample in = Filled();
  Sample out;
  ASSERT_TRUE(FromJson(*ToJson(in), out).ok());
  EXPECT_EQ(*ToJson(out), *ToJson(in));
  EXPECT_TRUE(out.hidden.empty());        // never read from JSON
  EXPECT_FALSE(out.gone_at.has_value());  // never read from JSON
  EXPECT_FALSE(out.plain_list.IsAbsent());
  EXPECT_TRUE(out.oem["vendor.name"]["list"][0].is_number_float());
}

TEST(RecordJsonTest, Reading) {
  struct Case {
    const char* name;
    const char* json;
    std::string error;  // empty: no error
    std::string check;  // JSON of the result
  };
  const Case cases[] = {
      {"case-insensitive names", R"({"NAME":"n","Small":3,"plainlist":["x"]})", "",
       R"({"name":"n","small":3,"exact":0,"maybe":null,"at":"0001-01-01T00:00:00Z",)"
       R"("plainList":["x"],"hash":null,"part":{"level":0}})"},
      {"exact match wins over folded", R"({"Name":"folded","name":"exact"})", "",
       R"({"name":"exact","small":0,"exact":0,"maybe":null,"at":"0001-01-01T00:00:00Z",)"
       R"("plainList":null,"hash":null,"part":{"level":0}})"},
      {"unknown members and hidden fields ignored", R"({"whatever":1,"hidden":"x","-":2})", "",
       R"({"name":"","small":0,"exact":0,"maybe":null,"at":"0001-01-01T00:00:00Z",)"
       R"("plainList":null,"hash":null,"part":{"level":0}})"},
      {"null leaves fields unset",
       R"({"name":null,"small":null,"note":null,"tags":null,"labels":null,"at":null})", "",
       R"({"name":"","small":0,"exact":0,"maybe":null,"at":"0001-01-01T00:00:00Z",)"
       R"("plainList":null,"hash":null,"part":{"level":0}})"},
      {"wrong type is an error and the rest still reads", R"({"depth":"deep","name":"kept"})",
       R"(json: cannot unmarshal string into field "depth" of type float32)",
       R"({"name":"kept","small":0,"exact":0,"depth":0,"maybe":null,)"
       R"("at":"0001-01-01T00:00:00Z","plainList":null,"hash":null,"part":{"level":0}})"},
      {"out of range", R"({"small":256})",
       R"(json: cannot unmarshal number into field "small" of type uint8)", ""},
      {"negative unsigned", R"({"medium":-1})",
       R"(json: cannot unmarshal number into field "medium" of type uint32)", ""},
      {"fraction into an integer", R"({"large":1.5})",
       R"(json: cannot unmarshal number into field "large" of type uint64)", ""},
      {"float32 overflow", R"({"ratio":1e39})",
       R"(json: cannot unmarshal number into field "ratio" of type float32)", ""},
      {"nested path", R"({"parts":[{"level":1},{"level":"x"}]})",
       R"(json: cannot unmarshal string into field "parts[1].level" of type uint8)", ""},
      {"map value type", R"({"labels":{"a":1}})",
       R"(json: cannot unmarshal number into field "labels.a" of type string)", ""},
      {"list expected", R"({"tags":"t"})",
       R"(json: cannot unmarshal string into field "tags" of type list)", ""},
      {"bad time", R"({"at":"yesterday"})",
       R"(json: field "at": parsing time "yesterday" as RFC 3339: cannot parse the year)", ""},
      {"bad base64", R"({"hash":"!!"})", R"(json: field "hash": illegal base64 data)", ""},
      {"not an object", R"([1])", "json: cannot unmarshal array of type object", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    const absl::Status status = FromJson(c.json, s);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(std::string(status.message()), c.error);
    }
    if (!c.check.empty()) {
      EXPECT_EQ(*ToJson(s), c.check);
    }
  }
}

TEST(RecordJsonTest, AbsentAndEmptyListsRead) {
  Sample s;
  ASSERT_TRUE(FromJson(R"({"plainList":[],"tags":[],"oem":{"n":2}})", s).ok());
  EXPECT_FALSE(s.plain_list.IsAbsent());
  EXPECT_FALSE(s.tags.IsAbsent());
  EXPECT_TRUE(s.oem["n"].is_number_float());
  ASSERT_TRUE(FromJson(R"({"plainList":null})", s).ok());
  EXPECT_TRUE(s.plain_list.IsAbsent());
}

TEST(RecordBsonTest, FilledRecordGolden) {
  absl::StatusOr<mongo::Document> doc = ToBson(Filled());
  ASSERT_TRUE(doc.ok()) << doc.status();
  EXPECT_EQ(
      doc->ToCanonicalJson(),
      R"({ "_id" : "0123456789abcdefghij", "name" : "<rack & co>", "hidden" : "secret", )"
      R"("flag" : true, "small" : { "$numberInt" : "255" }, "signedNumber" : { "$numberInt" : "-7" }, )"
      R"("medium" : { "$numberLong" : "4000000000" }, "large" : { "$numberLong" : "9007199254740993" }, )"
      R"("ratio" : { "$numberDouble" : "0.10000000149011611938" }, )"
      R"("exact" : { "$numberDouble" : "1e+21" }, "note" : "", "depth" : { "$numberDouble" : "0.0" }, )"
      R"("maybe" : false, "at" : { "$date" : { "$numberLong" : "1683000000123" } }, )"
      R"("goneAt" : { "$date" : { "$numberLong" : "1683000001000" } }, "tags" : [ "t1", "t2" ], )"
      R"("plainList" : [  ], "labels" : { "a" : "1", "b" : "2" }, )"
      R"("oem" : { "vendor.name" : { "list" : [ { "$numberDouble" : "1.0" }, "x" ], )"
      R"("n" : { "$numberDouble" : "1.5" } } }, )"
      R"("hash" : { "$binary" : { "base64" : "AP8=", "subType" : "00" } }, )"
      R"("part" : { "label" : "p", "level" : { "$numberInt" : "0" } }, )"
      R"("extra" : { "level" : { "$numberInt" : "0" } }, )"
      R"("parts" : [ { "label" : "a", "level" : { "$numberInt" : "1" } }, )"
      R"({ "level" : { "$numberInt" : "2" } } ] })");
}

TEST(RecordBsonTest, EmptyRecordStoresNulls) {
  absl::StatusOr<mongo::Document> doc = ToBson(Sample{});
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(
      doc->ToCanonicalJson(),
      R"({ "name" : "", "small" : { "$numberInt" : "0" }, )"
      R"("medium" : { "$numberLong" : "0" }, "large" : { "$numberLong" : "0" }, )"
      R"("ratio" : { "$numberDouble" : "0.0" }, "exact" : { "$numberDouble" : "0.0" }, )"
      R"("maybe" : null, "at" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
      R"("plainList" : null, "hash" : null, "part" : { "level" : { "$numberInt" : "0" } } })");
}

TEST(RecordBsonTest, RoundTripKeepsEverythingButSubMilliseconds) {
  const Sample in = Filled();
  Sample out;
  ASSERT_TRUE(ReadBson(ToBson(in)->get(), out).ok());
  EXPECT_EQ(out.hidden, "secret");
  EXPECT_EQ(out.at, in.at.TruncateToMillis());
  EXPECT_EQ(out.gone_at, in.gone_at);
  EXPECT_EQ(out.large, in.large);
  EXPECT_EQ(out.ratio, in.ratio);
  EXPECT_FALSE(out.plain_list.IsAbsent());
  Sample expected = in;
  expected.at = in.at.TruncateToMillis();
  EXPECT_EQ(*ToJson(out), *ToJson(expected));

  const mongo::Document doc = *ToBson(in);
  Sample from_bytes;
  ASSERT_TRUE(
      ReadBson(reinterpret_cast<const uint8_t*>(doc.view().data()), doc.view().length(), from_bytes)
          .ok());
  EXPECT_EQ(*ToJson(from_bytes), *ToJson(expected));
  EXPECT_FALSE(ReadBson(reinterpret_cast<const uint8_t*>("\x03"), 1, from_bytes).ok());

  Sample empty;
  ASSERT_TRUE(ReadBson(ToBson(Sample{})->get(), empty).ok());
  EXPECT_TRUE(empty.at.IsZero());
  EXPECT_TRUE(empty.plain_list.IsAbsent());
  EXPECT_TRUE(empty.hash.IsAbsent());
}

mongo::Document Doc(const char* json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
  EXPECT_NE(doc, nullptr) << error.message;
  return mongo::Document::Adopt(doc);
}

TEST(RecordBsonTest, Reading) {
  struct Case {
    const char* name;
    const char* document;
    std::string error;
  };
  const Case cases[] = {
      {"unknown members ignored", R"({"other": 1, "name": "n"})", ""},
      {"lower-case form of a key", R"({"Name": "n"})", ""},
      {"whole double into an integer", R"({"medium": 5.0})", ""},
      {"int64 into a float", R"({"exact": {"$numberLong": "5"}})", ""},
      {"fraction into an integer", R"({"medium": 5.5})",
       R"(bson: cannot decode double 5.500000 into field "medium" of type uint32 without truncating)"},
      {"out of range", R"({"small": 300})", R"(bson: 300 overflows uint8 in field "small")"},
      {"negative unsigned", R"({"large": -1})", R"(bson: -1 overflows uint64 in field "large")"},
      {"inexact float32", R"({"ratio": 0.1})",
       R"(bson: cannot decode 0.100000 into field "ratio" of type float32 without truncating)"},
      {"wrong kind", R"({"name": 5})",
       R"(bson: cannot decode 32-bit integer into field "name" of type string)"},
      {"nested", R"({"parts": [{"level": "x"}]})",
       R"(bson: cannot decode string into field "parts[0].level" of type uint8)"},
      {"free-form date refused", R"({"oem": {"d": {"$date": 5}}})",
       R"(bson: cannot decode UTC datetime into field "oem.d" of type JSON value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    const mongo::Document doc = Doc(c.document);
    const absl::Status status = ReadBson(doc.get(), s);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(std::string(status.message()), c.error);
    }
  }
}

// {"oem": {"k": [[...]]}} with `levels` arrays, built as a foreign writer would store it.
mongo::Document NestedOem(int levels) {
  bson_t* value = bson_new();
  for (int i = 1; i < levels; ++i) {
    bson_t* outer = bson_new();
    bson_append_array(outer, "0", -1, value);
    bson_destroy(value);
    value = outer;
  }
  bson_t oem = BSON_INITIALIZER;
  bson_append_array(&oem, "k", -1, value);
  bson_destroy(value);
  bson_t* doc = bson_new();
  bson_append_document(doc, "oem", -1, &oem);
  bson_destroy(&oem);
  return mongo::Document::Adopt(doc);
}

TEST(RecordBsonTest, FreeFormValuesNestOnlyAsDeepAsStoredValues) {
  Sample at_bound;
  ASSERT_TRUE(ReadBson(NestedOem(100).get(), at_bound).ok());
  EXPECT_EQ(at_bound.oem["k"].dump(), std::string(100, '[') + std::string(100, ']'));
  for (const int levels : {101, 1000}) {
    SCOPED_TRACE(levels);
    Sample past;
    EXPECT_EQ(
        ReadBson(NestedOem(levels).get(), past).message(),
        "bson: value nested deeper than 100 levels in field \"oem.k" +
            [] {
              std::string where;
              for (int i = 0; i < 100; ++i) where += "[0]";
              return where;
            }() +
            "\"");
  }
}

TEST(RecordBsonTest, UnsignedAboveSignedRangeIsAnError) {
  Sample s;
  s.large = 18446744073709551615u;
  absl::StatusOr<mongo::Document> doc = ToBson(s);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.status().message(),
            R"(bson: 18446744073709551615 overflows int64 in field "large")");
}

TEST(FieldTableTest, VisitsInDeclarationOrder) {
  std::string names;
  ForEachField<Sample>([&names](const auto& field) {
    names += field.bson.present() ? std::string(field.bson.name) : std::string("-");
    names += field.bson.omit_empty ? "+ " : " ";
  });
  EXPECT_EQ(names,
            "_id+ name hidden+ flag+ small signedNumber+ medium large ratio exact note+ depth+ "
            "maybe at goneAt+ tags+ plainList labels+ oem+ hash part extra+ parts+ ");
  Sample s = Filled();
  int lists = 0;
  ForEachField(s, [&lists](const auto& field, auto& value) {
    if constexpr (kIsList<std::decay_t<decltype(value)>>) ++lists;
    EXPECT_FALSE(field.json.name.empty() && field.bson.name.empty());
  });
  EXPECT_EQ(lists, 4);
  EXPECT_EQ(FieldAt<15>(FieldTable<Sample>::kFields).relation, "hasMany=tag");
}

}  // namespace
}  // namespace vornal::model
