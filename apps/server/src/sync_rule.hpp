// The sync conflict rule: what a pushed change does to the server's copy of a script.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace norvela {

struct Change {
  std::string id;
  int64_t baseVersion = 0;
  bool deleted = false;
  std::string title, body, folder, tags;  // tags as JSON text
  int64_t createdAt = 0, updatedAt = 0;
};

struct Row {
  std::string title, body, folder, tags;
  int64_t createdAt = 0, updatedAt = 0, version = 0;
  std::optional<int64_t> deletedAt;
};

enum class Verdict {
  NothingToRemove,        // a deletion of a script the server never had: "ok", version 0
  AlreadyGone,            // a deletion of a deleted script: "ok", its version
  Remove,                 // the deletion rests on the current version: "ok", a new version
  RefuseRemoval,          // the deleting device never saw the server's newer edit: "conflict", the edit stays
  Save,                   // take the change: "ok", a new version
  Agree,                  // both sides already hold the same text: "ok", the current version
  SaveKeepingServerCopy,  // the newer edit wins; the server's text is kept as a copy beside it
  RefuseKeepingCopy,      // the server's text wins; the change's text is kept as a copy beside it
};

// `stored` is the server's row for the change's id, if there is one.
Verdict decide(const Change& change, const std::optional<Row>& stored);

}  // namespace norvela
