// The journal's text: what the commit writes reads back as the same plan,
// anything short of a whole journal reads as nothing, and the names a plan
// may carry out are those an archive entry may take.
#include <gtest/gtest.h>

#include <locale>
#include <sstream>
#include <string>

#include "extract/journal.h"

namespace {

using Kind = InstallPlan::Kind;

// A plan with a step of each kind, names with bytes a name may hold.
InstallPlan SamplePlan() {
  InstallPlan plan("/opt/Quenbrix Sample");
  plan.Push(Kind::CreateFolder, "", "New");
  plan.Push(Kind::Add, "", "New/Deeper");
  plan.Push(Kind::Add, "Sub/c.txt", "Sub/c.txt");
  plan.Push(Kind::Replace, "a:b.txt", "link target/a.txt");  // a ':' is refused later, not here
  plan.Push(Kind::Exchange, "Sub/b\n12:x.txt", "Sub/b\n12:x.txt", 18446744073709551615u);
  return plan;
}

std::string TextOf(const InstallPlan& plan) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  WriteJournalText(out, plan);
  return out.str();
}

TEST(ParseJournal, ReadsBackWhatWasWritten) {
  const InstallPlan written = SamplePlan();
  const std::string text = TextOf(written);
  EXPECT_EQ(JournalSize(written), text.size());
  const std::optional<InstallPlan> read = ParseJournal(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Base(), written.Base());
  ASSERT_EQ(read->Size(), written.Size());
  for (std::size_t i = 0; i < written.Size(); ++i) {
    EXPECT_EQ(read->KindOf(i), written.KindOf(i)) << i;
    EXPECT_EQ(read->StagedText(i), written.StagedText(i)) << i;
    EXPECT_EQ(read->TargetText(i), written.TargetText(i)) << i;
    EXPECT_EQ(read->IdOf(i), written.IdOf(i)) << i;
  }
  const InstallPlan empty("/opt/x");
  EXPECT_EQ(JournalSize(empty), TextOf(empty).size());
  ASSERT_TRUE(ParseJournal(TextOf(empty)).has_value());
}

// A journal cut off anywhere, after a whole line included, or with anything
// after its end, is not a journal; nor is one of another version or kind.
TEST(ParseJournal, RefusesAnythingButAWholeJournal) {
  const std::string text = TextOf(SamplePlan());
  for (std::size_t size = 0; size < text.size(); ++size)
    EXPECT_FALSE(ParseJournal(text.substr(0, size)).has_value()) << "cut at " << size;
  const std::size_t endLine = text.rfind("end ");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"bytes after the end", text + "0"},
      {"a second end", text + "end 5\n"},
      {"end line with another count", text.substr(0, endLine) + "end 4\n"},
      {"no end line", text.substr(0, endLine)},
      {"another version", "tarvik install journal 2" + text.substr(text.find('\n'))},
      {"an unknown kind", text.substr(0, endLine) + "40:1:x\nend 6\n"},
      {"a length past the end", text.substr(0, endLine) + "199999:x\nend 6\n"},
      {"a length that overflows", text.substr(0, endLine) + "1184467440737095516150:\nend 6\n"},
      {"an exchange without its number", text.substr(0, endLine) + "31:x1:x\nend 6\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseJournal(c.text).has_value()) << c.name;
}

TEST(ParseJournal, RefusesMoreStepsThanAJournalMayHold) {
  std::string text = "tarvik install journal 1\n1:/\n";
  std::string step = "10:1:x\n";
  text.reserve(text.size() + (kMaxJournalSteps + 1) * step.size() + 16);
  for (std::size_t i = 0; i < kMaxJournalSteps; ++i) text += step;
  EXPECT_TRUE(ParseJournal(text + "end " + std::to_string(kMaxJournalSteps) + "\n").has_value());
  text += step;
  EXPECT_FALSE(ParseJournal(text + "end " + std::to_string(kMaxJournalSteps + 1) + "\n").has_value());
}

// Each row is one step; the staged name and the target as a plan stores
// them, and whether the plan may be carried out.
TEST(PlanNameProblem, TakesOnlyNamesConfinedToTheirFolders) {
  const struct {
    const char* staged;
    const char* target;
    bool confined;
  } cases[] = {
      {"a.txt", "a.txt", true},
      {"Sub/b.txt", "Other/b.txt", true},
      {"", "New", true},  // the whole staged tree
      {".tarvik-x", "Sub/.tarvik-x", true},
      {"a.txt", "", false},
      {"a.txt", "../a.txt", false},
      {"a.txt", "Sub/../../a.txt", false},
      {"a.txt", "Sub/../a.txt", false},  // stays inside, but no plan is written so
      {"a.txt", "./a.txt", false},
      {"a.txt", "Sub//a.txt", false},
      {"a.txt", "Sub/", false},
      {"a.txt", "/etc/passwd", false},
      {"a.txt", "Sub\\a.txt", false},
      {"a.txt", "C:/Windows/a.txt", false},
      {"a.txt", "a.txt:stream", false},
      {"a.txt", ".tarvik-1/e/a.txt", false},
      {"../../../etc/passwd", "a.txt", false},
      {"/etc/passwd", "a.txt", false},
      {"Sub/../../x", "a.txt", false},
#ifdef _WIN32
      {"a.txt", "Sub/NUL", false},
      {"a.txt", "con.txt", false},
      {"COM1", "a.txt", false},
#else
      {"a.txt", "Sub/NUL", true},  // only Windows opens a device for it
#endif
  };
  for (const auto& c : cases) {
    InstallPlan plan("/opt/x");
    plan.Push(Kind::Add, "a.txt", "a.txt");
    plan.Push(Kind::Replace, c.staged, c.target);
    EXPECT_EQ(!PlanNameProblem(plan).has_value(), c.confined) << c.staged << " -> " << c.target;
  }
}

}  // namespace
