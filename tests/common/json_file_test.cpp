/*
 * Checks the JSON file helpers, the piecewise SHA-256 and the texts of system errors. The dump and
 * parse checks compare plain strings, while the file checks work in a fresh test::TempDir and
 * count its entries, so a temporary file left beside the target shows up as a second entry.
 * Failures must arrive as Error, and some checks also compare its kind() or its full text. The
 * check of file permissions is built only outside Windows.
 */
#include "common/json_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "support/deep_json.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn {
namespace {

namespace fs = std::filesystem;

// Keys keep the order they were inserted in; sorted ones would put "empty" before "name". Lines
// end in CR LF, nesting indents by two spaces, empty containers stay on one line, Cyrillic is
// written unescaped and no line break follows the last brace.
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

// The byte FF never occurs in valid UTF-8. Dumping turns it into U+FFFD (EF BF BD) instead of
// throwing, whereas parse_strict refuses the same byte.
TEST(JsonFile, InvalidUtf8IsReplacedOnWrite) {
  Json doc = {{"k", std::string("a\xFF")}};
  EXPECT_EQ(json_file::dump_document(doc), "{\r\n  \"k\": \"a\xEF\xBF\xBD\"\r\n}");
}

TEST(JsonFile, StrictParse) {
  // "b" comes first in the text and must stay first; a key-sorted object would begin with "a".
  EXPECT_EQ(json_file::parse_strict("{\"b\": 1, \"a\": 2}").begin().key(), "b");
  // A leading byte order mark is an error, not something to skip.
  EXPECT_THROW(json_file::parse_strict("\xEF\xBB\xBF{}"), Error);
  EXPECT_THROW(json_file::parse_strict("{"), Error);
  EXPECT_THROW(json_file::parse_strict(""), Error);
  EXPECT_THROW(json_file::parse_strict("{\"a\": \"\xFF\"}"), Error);
}

TEST(JsonFile, NestingDeeperThanSixtyFourLevelsIsInvalid) {
  // The limit itself is still accepted; MAX_DEPTH + 1 below is the first depth refused.
  EXPECT_NO_THROW(json_file::parse_strict(test::nested_json(json_file::MAX_DEPTH)));
  // Brackets inside strings, escaped quotes among them, are text, not nesting.
  EXPECT_NO_THROW(json_file::parse_strict(test::nested_json(json_file::MAX_DEPTH, R"("[{\"[[[")")));
  // The million levels show that depth is refused with an ordinary Error, where unbounded
  // recursion would run out of stack.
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
  // The second write meets an existing file, so the replacing path is covered as well as the
  // creating one.
  json_file::write(file, Json{{"v", 2}});
  EXPECT_EQ(json_file::read(file)["v"], 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(JsonFile, StreamedWriterReplacesTheFileOnlyOnCommit) {
  test::TempDir dir;
  const fs::path file = dir.path() / "big.zip";
  test::write_file(file, "earlier");
  {
    // Goes out of scope without commit(), which must discard the half-written data and its
    // temporary file.
    json_file::AtomicWriter dropped(file);
    dropped.write("half of it");
  }
  EXPECT_EQ(test::read_file(file), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  json_file::AtomicWriter writer(file);
  writer.write("one, ");
  writer.write("two");
  // Both pieces are written by now, yet readers of the path still see the old content until
  // commit().
  EXPECT_EQ(test::read_file(file), "earlier");
  writer.commit();
  EXPECT_EQ(test::read_file(file), "one, two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // The constructor itself reports the missing directory, before any data is written.
  EXPECT_THROW(json_file::AtomicWriter(dir.path() / "missing-dir" / "f"), Error);
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 hash;
  // The empty piece must leave the running digest unchanged.
  for (const char* piece : {"a", "", "bc"}) hash.update(piece);
  EXPECT_EQ(hash.hex(), sha256_hex("abc"));
}

TEST(JsonFile, FailedWriteKeepsOldFile) {
  test::TempDir dir;
  EXPECT_THROW(json_file::write(dir.path() / "missing-dir" / "state.json", Json{{"v", 1}}), Error);

  // A directory standing where the file should go: the rename fails, nothing is left over.
  const fs::path blocked = dir.path() / "blocked";
  // The inner directory lets the test see that the blocked target kept its contents.
  fs::create_directories(blocked / "inner");
  EXPECT_THROW(json_file::write_atomic(blocked, "x"), Error);
  EXPECT_TRUE(fs::is_directory(blocked / "inner"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(JsonFile, FailedWriteNamesTheSystemsReason) {
  test::TempDir dir;
  const fs::path target = dir.path() / "missing-dir" / "state.json";
  // The path is compared as UTF-8 bytes, so the expected text does not depend on the narrow
  // encoding of the platform.
  const std::u8string name = target.u8string();
  try {
    json_file::write_atomic(target, "x");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_EQ(std::string(e.what()), "Не удалось записать файл " + std::string(name.begin(), name.end()) +
                                         ": " + os_error_text(ENOENT));
  }
}

TEST(OsError, TextIsTheSystemsOwn) {
  // The same words strerror() has, for known numbers and unknown ones alike.
  for (int err : {ENOENT, EACCES, EIO, 0, 99999}) {
    EXPECT_EQ(os_error_text(err), std::strerror(err)) << err;  // NOLINT(concurrency-mt-unsafe): one thread
  }
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
            std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(os_error_text(std::error_code()), std::error_code().message());
}

TEST(JsonFile, TemporaryNamesAreRecognisedExactly) {
  for (int i = 0; i < 200; ++i) {
    const fs::path tmp = json_file::detail::_temporary_path_for(fs::path("dir") / "profile.json");
    EXPECT_EQ(tmp.parent_path(), fs::path("dir"));
    EXPECT_TRUE(json_file::is_temporary_of(tmp.filename().string(), "profile.json")) << tmp;
  }
  // The suffix is one to nine decimal digits and the whole name has to match: 999999999 passes,
  // while ten digits, a sign, a letter or anything before or after does not.
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"profile.json.tmp-0", true},      {"profile.json.tmp-999999999", true},
      {"profile.json", false},           {"profile.json.tmp-", false},
      {"profile.json.tmp-12a", false},   {"profile.json.tmp-1234567890", false},
      {"profile.json.tmp-1.bak", false}, {"old-profile.json.tmp-1", false},
      {"settings.json.tmp-1", false},    {"profile.json.tmp--1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_file::is_temporary_of(c.name, "profile.json"), c.ours) << c.name;
}

#ifndef _WIN32
TEST(JsonFile, WrittenFilesAreForTheOwnerOnly) {
  test::TempDir dir;
  const mode_t old_mask = ::umask(0);  // the mode must come from the writer, not the mask
  json_file::write(dir.path() / "state.json", Json{{"v", 1}});
  test::write_file(dir.path() / "open.json", "{}");
  // Opened to everyone first, so the final check shows that the old file's mode is not carried
  // over.
  fs::permissions(dir.path() / "open.json", fs::perms::all);
  json_file::write(dir.path() / "open.json", Json{{"v", 2}});  // replacing narrows it too
  {
    json_file::AtomicWriter streamed(dir.path() / "big.zip");
    streamed.write("PK");
    streamed.commit();
  }
  ::umask(old_mask);
  for (const char* name : {"state.json", "open.json", "big.zip"}) {
    EXPECT_EQ(fs::status(dir.path() / name).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}
#endif

}  // namespace
}  // namespace orvelvpn
