#include "common/json_file.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "support/deep_json.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn {
namespace {

namespace fs = std::filesystem;

TEST(JsonFile, DocumentLayout) {
  Json doc = Json::object();
  doc["a"] = true;
  doc["name"] = "Финляндия \"1\"\n";
  doc["list"] = Json::array({1, "x"});
  doc["empty"] = Json::object();
  doc["none"] = Json::array();
  EXPECT_EQ(json_file::dump_document(doc),
            "{\r\n  \"a\": true,\r\n  \"name\": \"Финляндия \\\"1\\\"\\n\",\r\n  \"list\": [\r\n    1,\r\n"
            "    \"x\"\r\n  ],\r\n  \"empty\": {},\r\n  \"none\": []\r\n}");
}

TEST(JsonFile, InvalidUtf8IsReplacedOnWrite) {
  Json doc = {{"k", std::string("a\xFF")}};
  EXPECT_EQ(json_file::dump_document(doc), "{\r\n  \"k\": \"a\xEF\xBF\xBD\"\r\n}");
}

TEST(JsonFile, StrictParse) {
  EXPECT_EQ(json_file::parse_strict("{\"b\": 1, \"a\": 2}").begin().key(), "b");
  EXPECT_THROW(json_file::parse_strict("\xEF\xBB\xBF{}"), Error);
  EXPECT_THROW(json_file::parse_strict("{"), Error);
  EXPECT_THROW(json_file::parse_strict(""), Error);
  EXPECT_THROW(json_file::parse_strict("{\"a\": \"\xFF\"}"), Error);
}

TEST(JsonFile, NestingDeeperThanSixtyFourLevelsIsInvalid) {
  EXPECT_NO_THROW(json_file::parse_strict(test::nested_json(json_file::MAX_DEPTH)));
  // Brackets inside strings, escaped quotes among them, are text, not nesting.
  EXPECT_NO_THROW(json_file::parse_strict(test::nested_json(json_file::MAX_DEPTH, R"("[{\"[[[")")));
  for (std::size_t depth : {json_file::MAX_DEPTH + 1, std::size_t{1'000'000}}) {
    SCOPED_TRACE(depth);
    try {
      json_file::parse_strict(test::nested_json(depth));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "JSONDecodeError");
    }
  }
}

TEST(JsonFile, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  test::TempDir dir;
  const fs::path file = dir.path() / "state.json";
  json_file::write(file, Json{{"v", 1}});
  json_file::write(file, Json{{"v", 2}});
  EXPECT_EQ(json_file::read(file)["v"], 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(JsonFile, FailedWriteKeepsOldFile) {
  test::TempDir dir;
  EXPECT_THROW(json_file::write(dir.path() / "missing-dir" / "state.json", Json{{"v", 1}}), Error);

  // A directory standing where the file should go: the rename fails, nothing is left over.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inner");
  EXPECT_THROW(json_file::write_atomic(blocked, "x"), Error);
  EXPECT_TRUE(fs::is_directory(blocked / "inner"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace orvelvpn
