#include "common/json_file.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/sha256.hpp"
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

TEST(JsonFile, StreamedWriterReplacesTheFileOnlyOnCommit) {
  test::TempDir dir;
  const fs::path file = dir.path() / "big.zip";
  test::write_file(file, "earlier");
  {
    json_file::AtomicWriter dropped(file);
    dropped.write("half of it");
  }
  EXPECT_EQ(test::read_file(file), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  json_file::AtomicWriter writer(file);
  writer.write("one, ");
  writer.write("two");
  EXPECT_EQ(test::read_file(file), "earlier");
  writer.commit();
  EXPECT_EQ(test::read_file(file), "one, two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_THROW(json_file::AtomicWriter(dir.path() / "missing-dir" / "f"), Error);
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 hash;
  for (const char* piece : {"a", "", "bc"}) hash.update(piece);
  EXPECT_EQ(hash.hex(), sha256_hex("abc"));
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
