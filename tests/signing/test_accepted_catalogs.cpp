/*
 * Drives the state file of accepted catalog times through RecordAcceptedCatalogTime and
 * AcceptedCatalogMark in temporary folders. The tests write raw bytes, or plant a link, FIFO or
 * folder, at the state path, then record or read a mark and compare the outcome with the file's
 * text. A refusal arrives as a std::runtime_error, and its wording is part of what is checked. The
 * checks of permissions and planted files are built for systems other than Windows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/text_file.h"
#include "signing/accepted_catalogs.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The time of `product`'s mark in `state`, if it has one.
std::optional<std::int64_t> MarkTime(const std::string& state, const std::string& product) {
  const std::optional<AcceptedMark> mark = AcceptedCatalogMark(state, product);
  if (!mark) return std::nullopt;
  return mark->Time;
}

TEST(AcceptedCatalogs, EachProductKeepsItsOwnLine) {
  const TempFolder folder;
  const std::string state = folder.Prefix() + "tarvik.state";
  EXPECT_EQ(MarkTime(state, "Sample.exe"), std::nullopt);

  // The seed has a CR LF end and an empty line, which the recordings have to tidy up while they
  // keep its mark. The unnamed stream closes at the end of the statement, so the bytes are in the
  // file before the next call opens it.
  std::ofstream(state, std::ios::binary) << "Other.exe 100\r\n\n";
  RecordAcceptedCatalogTime(state, "My Tool.exe", 1700000000);
  RecordAcceptedCatalogTime(state, "Sample.exe", 5);
  RecordAcceptedCatalogTime(state, "Sample.exe", 6);
  // A run that accepted an older catalog while another accepted a newer
  // one does not lower the mark.
  RecordAcceptedCatalogTime(state, "Sample.exe", 4);

  EXPECT_EQ(MarkTime(state, "Sample.exe"), 6);
  EXPECT_EQ(MarkTime(state, "My Tool.exe"), 1700000000);
  EXPECT_EQ(MarkTime(state, "Other.exe"), 100);
  // The whole text pins down the written form: lines in order of product name, LF ends and no
  // empty lines. "My Tool.exe" was recorded when "Other.exe" was already there, yet it comes
  // first.
  EXPECT_EQ(ReadWholeFile(state), "My Tool.exe 1700000000\nOther.exe 100\nSample.exe 6\n");
#ifndef _WIN32
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// What reading a state file gives: the product's mark and its line, or,
// for a line that is not a mark, an error naming the file, the line and
// the fix; recording into such a file refuses in the same words and leaves
// it byte for byte as it was, so that no mark is lost.
TEST(AcceptedCatalogs, ReadsMarksAndRefusesLinesItCannotRead) {
  // `text` is a std::string because one case holds a NUL byte; its literal carries the suffix s,
  // which keeps the bytes after the NUL that a plain const char* would lose.
  struct Case {
    const char* name;
    std::string text;
    const char* product;
    std::optional<std::int64_t> time;  // the mark read, when the file is good
    const char* line;                  // its line, or the error's "line N ...: problem"
  } cases[] = {
      {"good lines", "Other.exe 100\nSample.exe 1700000000\n", "Sample.exe", 1700000000,
       "Sample.exe 1700000000"},
      {"CR LF line ends", "Other.exe 100\r\nSample.exe 5\r\n", "Sample.exe", 5, "Sample.exe 5"},
      {"no end after the last line", "Other.exe 100\nSample.exe 5", "Sample.exe", 5, "Sample.exe 5"},
      {"empty lines and lines of blanks", "\n\nSample.exe 5\n \t\r\n\n", "Sample.exe", 5, "Sample.exe 5"},
      {"a name with blanks", "Sample Tool.exe 7\nSample.exe 8\n", "Sample Tool.exe", 7, "Sample Tool.exe 7"},
      {"a byte order mark", "\xEF\xBB\xBFSample.exe 5\n", "Sample.exe", 5, "Sample.exe 5"},
      {"the largest timestamp", "Sample.exe 9223372036854775807\n", "Sample.exe", INT64_MAX,
       "Sample.exe 9223372036854775807"},
      {"a mark in the future is read as it is", "Sample.exe 32503680000\n", "Sample.exe", 32503680000,
       "Sample.exe 32503680000"},
      {"another product's line only", "Other.exe 5\n", "Sample.exe", std::nullopt, ""},
      {"an empty file", "", "Sample.exe", std::nullopt, ""},
      {"no blank", "Other.exe 1\nSample.exe\n", "Sample.exe", std::nullopt,
       "line 2 is not \"<product> <seconds since 1970>\": it holds no blank between the product and its "
       "timestamp"},
      {"a tab instead of a blank", "Sample.exe\t5\n", "Sample.exe", std::nullopt, "line 1 is not"},
      {"no name", " 5\n", "Sample.exe", std::nullopt,
       "line 1 is not \"<product> <seconds since 1970>\": it names no product"},
      {"a blank after the timestamp", "Sample.exe 5 \n", "Sample.exe", std::nullopt,
       "line 1 is not \"<product> <seconds since 1970>\": it ends without a timestamp after its last blank"},
      {"not a number", "Other.exe 1\r\nSample.exe 12x\r\n", "Sample.exe", std::nullopt,
       "line 2 is not \"<product> <seconds since 1970>\": its timestamp is not a whole number of seconds"},
      {"a plus sign", "Sample.exe +5\n", "Sample.exe", std::nullopt,
       "line 1 is not \"<product> <seconds since 1970>\": its timestamp is not a whole"},
      {"past 64 bits", "Sample.exe 9223372036854775808\n", "Sample.exe", std::nullopt,
       "line 1 is not \"<product> <seconds since 1970>\": its timestamp is too large to be a time"},
      {"negative, after an empty line", "\nSample.exe -5\n", "Sample.exe", std::nullopt,
       "line 2 is not \"<product> <seconds since 1970>\": its timestamp is negative"},
      {"a NUL byte", "Sample.exe 5\nOther\0.exe 6\n"s, "Sample.exe", std::nullopt,
       "line 2 is not \"<product> <seconds since 1970>\": it holds a NUL byte or a lone carriage return"},
      {"a lone CR", "Other.exe 1\rSample.exe 5\n", "Sample.exe", std::nullopt,
       "line 1 is not \"<product> <seconds since 1970>\": it holds a NUL byte or a lone carriage return"},
      {"a byte order mark on a later line", "Other.exe 1\n\xEF\xBB\xBFSample.exe 5\n", "Sample.exe",
       std::nullopt, "line 2 is not \"<product> <seconds since 1970>\": it begins with a byte order mark"},
      {"a product twice", "Sample.exe 5\nOther.exe 1\nSample.exe 9\n", "Sample.exe", std::nullopt,
       "line 3 is not \"<product> <seconds since 1970>\": it is a second line for the product of line 1"},
  };
  const TempFolder folder;
  const std::string state = folder.Prefix() + "tarvik.state";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so trunc drops the text of the case before, and binary keeps CR LF
    // from being translated.
    std::ofstream(state, std::ios::binary | std::ios::trunc) << c.text;
    // No time and an empty `line` mean a readable file without a mark for the product, as in
    // "another product's line only". No time with a text in `line`, as in "no blank", means that
    // an error is expected.
    const bool good = c.time || *c.line == '\0';
    std::string error;
    try {
      // For a refused file this call throws, and the two comparisons are passed over. If a bad
      // file were read without an error, `error` would stay empty and the starts_with check below
      // would fail.
      const std::optional<AcceptedMark> mark = AcceptedCatalogMark(state, c.product);
      EXPECT_EQ(mark ? std::optional(mark->Time) : std::nullopt, c.time);
      EXPECT_EQ(mark ? mark->Line : "", c.line);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (good) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_TRUE(error.starts_with("The state file \"" + state + "\" cannot be used: " + c.line)) << error;
    EXPECT_TRUE(error.ends_with(". Delete or correct that line of the file, then run again.")) << error;
    std::string recorded;
    try {
      RecordAcceptedCatalogTime(state, c.product, 2000000000);
    } catch (const std::runtime_error& e) {
      recorded = e.what();
    }
    EXPECT_EQ(recorded, error);
    EXPECT_EQ(ReadWholeFile(state), c.text);
  }
}

// Nothing creates the folder "missing", so the state file has no place to go. The caller must hear
// of it through an exception, since otherwise it would take the mark as recorded.
TEST(AcceptedCatalogs, AFileThatCannotBeWrittenIsAnError) {
  const TempFolder folder;
  const std::string state = folder.Prefix() + "missing/tarvik.state";
  EXPECT_THROW(RecordAcceptedCatalogTime(state, "Sample.exe", 1), std::runtime_error);
}

std::string WriterProduct(int writer) {
  std::string name = "Writer";
  name += std::to_string(writer);
  return name;
}

// Runs at once never lose a mark: each writer's product is there in the end.
TEST(AcceptedCatalogs, WritersAtOnceKeepEveryMark) {
  const TempFolder folder;
  const std::string state = folder.Prefix() + "tarvik.state";
  constexpr int kWriters = 8;
  constexpr int kTimes = 25;
  // Sized before the threads start: each thread touches just its own element, so no lock is
  // needed, and the main thread reads them after the joins.
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // An exception that left a thread would end the whole process, so it is kept as text for the
      // main thread. The times rise from 1 to 25, so each call has a new mark to write; 8 writers
      // make 200 recordings in one file.
      try {
        for (int t = 1; t <= kTimes; ++t) RecordAcceptedCatalogTime(state, WriterProduct(w), t);
      } catch (const std::exception& error) {
        errors[w] = error.what();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(errors[w], "");
    // A writer that worked from a stale copy of the file would drop another product's line or put
    // back its earlier time, for example 24 in place of 25.
    EXPECT_EQ(MarkTime(state, WriterProduct(w)), kTimes);
  }
  // Nothing but the file and its lock is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.Path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tarvik.state", "tarvik.state.lock"}));
}

#ifndef _WIN32
// What someone else may have planted where the state file or its helpers
// go: the run refuses it with a reason that names the file and the fix, and
// nothing it points to is written.
TEST(AcceptedCatalogs, PlantedStateFilesAreRefused) {
  struct Case {
    const char* name;
    // The lambdas return void because ASSERT_EQ and GTEST_SKIP leave a function with a bare
    // return. That ends just the lambda, not the test, so the loop has to ask for a skip itself.
    std::function<void(const fs::path& state, const fs::path& victim)> plant;
    const char* refusal;  // part of the error; empty: the mark is recorded
  } cases[] = {
      {"a link to another file",
       [](const fs::path& state, const fs::path& victim) { fs::create_symlink(victim, state); },
       "is a symbolic link"},
      {"a FIFO", [](const fs::path& state, const fs::path&) { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); },
       "is not a regular file"},
      {"a folder", [](const fs::path& state, const fs::path&) { fs::create_directory(state); },
       "is not a regular file"},
      {"writable by the group",
       [](const fs::path& state, const fs::path&) {
         std::ofstream(state) << "Sample.exe 5\n";
         // The mode becomes 0620 whatever the umask, and the content is a good mark, so the
         // group's write bit is the one reason left for a refusal.
         fs::permissions(state, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
       },
       "can be written by other users, who could lower the marks that keep old catalogs out. Make it yours "
       "alone with: chmod 600"},
      {"writable by everyone",
       [](const fs::path& state, const fs::path&) {
         std::ofstream(state) << "Sample.exe 5\n";
         fs::permissions(state, fs::perms::owner_all | fs::perms::others_write);
       },
       "chmod 600"},
      {"a lock file linked elsewhere",
       [](const fs::path& state, const fs::path& victim) {
         fs::create_symlink(victim, state.string() + ".lock");
       },
       "The lock file"},
      // The old fixed temporary name: a link there is never written through.
      {"a link at the old temporary name",
       [](const fs::path& state, const fs::path& victim) {
         fs::create_symlink(victim, state.string() + ".new");
       },
       ""},
      {"a file of another user",
       [](const fs::path& state, const fs::path&) {
         // A skip marks the whole test as skipped, and the loop would then pass over later cases
         // as well, so this case stands last.
         if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
         std::ofstream(state) << "Sample.exe 5\n";
         ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
       },
       "belongs to another user (user id 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    const fs::path state = folder.Path() / "tarvik.state";
    const fs::path victim = folder.Path() / "victim";
    std::ofstream(victim) << "precious";
    // With mode 0600 the target itself gives no cause for a refusal, so the link cases turn on the
    // link. The same mode is compared at the end to catch a change made through the link.
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    c.plant(state, victim);
    if (::testing::Test::IsSkipped()) continue;
    std::string error;
    try {
      // Opening a FIFO in the ordinary way waits for the other end, so for that case the call must
      // also return instead of hanging.
      RecordAcceptedCatalogTime(state.string(), "Sample.exe", 7);
      EXPECT_EQ(MarkTime(state.string(), "Sample.exe"), 7);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (*c.refusal == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_NE(error.find(folder.Path().string()), std::string::npos) << error;
    }
    EXPECT_EQ(ReadWholeFile(victim.string()), "precious");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}
#endif

}  // namespace
