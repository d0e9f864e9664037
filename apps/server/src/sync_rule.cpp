// The sync conflict rule as a pure decision over one change and the stored row.
#include "sync_rule.hpp"

namespace norvela {

Verdict decide(const Change& c, const std::optional<Row>& cur) {
  if (c.deleted) {
    if (!cur) return Verdict::NothingToRemove;
    if (cur->deletedAt) return Verdict::AlreadyGone;
    return c.baseVersion == cur->version ? Verdict::Remove : Verdict::RefuseRemoval;
  }
  if (!cur) return Verdict::Save;
  if (cur->deletedAt) {
    // An edit made after the deletion brings the script back.
    return c.baseVersion == cur->version || c.updatedAt > *cur->deletedAt ? Verdict::Save : Verdict::RefuseKeepingCopy;
  }
  if (c.baseVersion == cur->version) return Verdict::Save;
  if (c.title == cur->title && c.body == cur->body && c.folder == cur->folder && c.tags == cur->tags)
    return Verdict::Agree;
  return c.updatedAt > cur->updatedAt ? Verdict::SaveKeepingServerCopy : Verdict::RefuseKeepingCopy;
}

}  // namespace norvela
