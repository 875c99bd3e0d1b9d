/*
 * Checks a state file that keeps one accepted time per product, through RecordAcceptedCatalogTime,
 * which writes a mark, and AcceptedCatalogTime, which reads it back or gives nullopt. Each test
 * works in a TempFolder of its own, so no mark passes from one test to another. They cover the
 * file's text and mode, a place that cannot be written, threads that record into one file at once
 * and, outside Windows, paths where a link, another file type, a loose mode or a foreign owner
 * waits. A refusal is expected as a std::runtime_error whose text gives the reason.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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

TEST(AcceptedCatalogs, EachProductKeepsItsOwnLine) {
  const TempFolder folder;
  const std::string state = folder.Prefix() + "tarvik.state";
  // No state file exists yet: that reads as no mark, not as an error.
  EXPECT_EQ(AcceptedCatalogTime(state, "Sample.exe"), std::nullopt);

  // Lines of another shape (a hand edit, a cut write) are skipped, not fatal.
  std::ofstream(state) << "Other.exe 100\nbroken\nHalf.exe 12x\n 7\n";
  // The temporary stream above closed the file at the end of its statement, so this call finds all
  // its lines. The product name holds a blank, so only the last blank of a line can separate name
  // and time.
  RecordAcceptedCatalogTime(state, "My Tool.exe", 1700000000);
  RecordAcceptedCatalogTime(state, "Sample.exe", 5);
  RecordAcceptedCatalogTime(state, "Sample.exe", 6);

  EXPECT_EQ(AcceptedCatalogTime(state, "Sample.exe"), 6);
  EXPECT_EQ(AcceptedCatalogTime(state, "My Tool.exe"), 1700000000);
  EXPECT_EQ(AcceptedCatalogTime(state, "Other.exe"), 100);
  EXPECT_EQ(AcceptedCatalogTime(state, "Half.exe"), std::nullopt);
  // Recording rewrites the whole file: the lines come out sorted by name, Sample.exe has one line
  // with its latest mark, and the misshapen lines are gone.
  EXPECT_EQ(ReadWholeFile(state), "My Tool.exe 1700000000\nOther.exe 100\nSample.exe 6\n");
#ifndef _WIN32
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(AcceptedCatalogs, AFileThatCannotBeWrittenIsAnError) {
  const TempFolder folder;
  // The folder "missing" is never made, and recording must throw rather than create it.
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
  // One slot per thread, sized before the first one starts, so the threads write to separate
  // strings and need no lock.
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      try {
        for (int t = 1; t <= kTimes; ++t) RecordAcceptedCatalogTime(state, WriterProduct(w), t);
      } catch (const std::exception& error) {
        // An exception that left the thread's function would end the whole test program, so its
        // text is kept for the main thread to check.
        errors[w] = error.what();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(errors[w], "");
    // Each product has one writer, whose marks rise from 1 to 25, so 25 must stand at the end. If
    // reading and rewriting the file were not one step under a lock, a writer could put back an
    // older copy and drop another's line.
    EXPECT_EQ(AcceptedCatalogTime(state, WriterProduct(w)), kTimes);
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
         // The skip leaves only this lambda, so the loop below has to ask IsSkipped. It marks the
         // whole test, so a case placed after this one would be passed over too.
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
    // With mode 0600 on the target, the refusal of a link cannot stem from the target's
    // permissions.
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    c.plant(state, victim);
    if (::testing::Test::IsSkipped()) continue;
    std::string error;
    try {
      RecordAcceptedCatalogTime(state.string(), "Sample.exe", 7);
      EXPECT_EQ(AcceptedCatalogTime(state.string(), "Sample.exe"), 7);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (*c.refusal == '\0') {
      EXPECT_EQ(error, "");
    } else {
      // If the call recorded the mark instead of throwing, error is still empty and this search
      // fails.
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
