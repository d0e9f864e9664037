// The sync conflict rule as a table: one pushed change against the stored row.
#include <gtest/gtest.h>

#include "sync_rule.hpp"

using namespace norvela;

namespace {
// A stored row with fixed title, body "Server text", folder Work, tags ["a"] and createdAt 100;
// only version, updatedAt and deletion time vary.
Row row(int64_t version, int64_t updatedAt, std::optional<int64_t> deletedAt = std::nullopt) {
  return Row{"Title", "Server text", "Work", "[\"a\"]", 100, updatedAt, version, deletedAt};
}
// A pushed edit with the same title, folder and tags as row(), so by default only body, base and
// updatedAt can differ.
Change edit(int64_t base, int64_t updatedAt, const std::string& body = "Device text") {
  return Change{"s1", base, false, "Title", body, "Work", "[\"a\"]", 100, updatedAt};
}
Change removal(int64_t base) { return Change{"s1", base, true, "", "", "", "[]", 0, 5000}; }
// Turns a verdict into its name so a failing case prints readable verdicts rather than numbers.
const char* name(Verdict v) {
  switch (v) {
    case Verdict::NothingToRemove: return "NothingToRemove";
    case Verdict::AlreadyGone: return "AlreadyGone";
    case Verdict::Remove: return "Remove";
    case Verdict::RefuseRemoval: return "RefuseRemoval";
    case Verdict::Save: return "Save";
    case Verdict::Agree: return "Agree";
    case Verdict::SaveKeepingServerCopy: return "SaveKeepingServerCopy";
    case Verdict::RefuseKeepingCopy: return "RefuseKeepingCopy";
  }
  return "?";
}
}  // namespace

TEST(SyncRule, VerdictForEachChangeAndStoredRow) {
  struct Case {
    const char* what;
    Change change;
    std::optional<Row> stored;
    Verdict want;
  };
  // Same body as the stored row but other tags, and below another folder: Agree needs these fields
  // to match, not just the text.
  Change sameTextOtherTags = edit(3, 900, "Server text");
  sameTextOtherTags.tags = "[\"b\"]";
  Change sameFolderMoved = edit(3, 900, "Server text");
  sameFolderMoved.folder = "Home";
  // Against a row saved at 1000, a stale edit at 1001 wins while 1000 and 999 are refused, so ties
  // go to the server; against a deletion at 4000, 4001 revives the script and 4000 does not.
  const std::vector<Case> cases = {
      {"deleting what was never here", removal(0), std::nullopt, Verdict::NothingToRemove},
      {"deleting what is already deleted", removal(2), row(7, 1000, 4000), Verdict::AlreadyGone},
      {"deleting the version the device saw", removal(7), row(7, 1000), Verdict::Remove},
      {"deleting an older version", removal(5), row(7, 1000), Verdict::RefuseRemoval},
      {"deleting with a newer base than the server's", removal(9), row(7, 1000), Verdict::RefuseRemoval},
      {"a new script", edit(0, 1000), std::nullopt, Verdict::Save},
      {"a new script that claims a version", edit(4, 1000), std::nullopt, Verdict::Save},
      {"an edit resting on the current version", edit(7, 500), row(7, 1000), Verdict::Save},
      {"an edit of a deleted script resting on the deletion", edit(8, 100), row(8, 1000, 4000), Verdict::Save},
      {"an edit made after the deletion", edit(3, 4001), row(8, 1000, 4000), Verdict::Save},
      {"an edit made before the deletion", edit(3, 4000), row(8, 1000, 4000), Verdict::RefuseKeepingCopy},
      {"a stale base with the same text", edit(3, 900, "Server text"), row(7, 1000), Verdict::Agree},
      {"a stale base with other tags", sameTextOtherTags, row(7, 1000), Verdict::RefuseKeepingCopy},
      {"a stale base moved to another folder", sameFolderMoved, row(7, 1000), Verdict::RefuseKeepingCopy},
      {"a stale base with a newer edit", edit(3, 1001), row(7, 1000), Verdict::SaveKeepingServerCopy},
      {"a stale base edited at the same moment", edit(3, 1000), row(7, 1000), Verdict::RefuseKeepingCopy},
      {"a stale base with an older edit", edit(3, 999), row(7, 1000), Verdict::RefuseKeepingCopy},
  };
  // Compares names as strings so the failure shows both verdicts, tagged with the case's
  // description.
  for (const auto& c : cases) EXPECT_STREQ(name(decide(c.change, c.stored)), name(c.want)) << c.what;
}
