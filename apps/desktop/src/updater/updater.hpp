#pragma once
// The self-updater: release description from the endpoint template, version comparison,
// download with progress, signature check, and the hand-over to the installer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvela/shell/shell.hpp"

namespace norvela::updater {

// The target and architecture names of this build ("linux", "x86_64").
std::string_view current_target();
std::string_view current_arch();

// Fills "{{target}}", "{{arch}}" and "{{current_version}}" of an endpoint template.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view version);

// Semantic version precedence (build metadata ignored): <0, 0, >0.
int compare_versions(const shell::SemVer& a, const shell::SemVer& b);

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::vector<std::string> installer;  // argument vector; "{package}" stands for the package's path
  shell::SemVer current;
  std::string target{current_target()};
  std::string arch{current_arch()};
};

// A newer version, as the release description announced it.
struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// A newer release, nothing when there is none, or why the check failed.
using CheckResult = Outcome<std::optional<Release>>;

// Chunk length, and the total length when the answer gave one.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// Reads a release description; "current" decides whether it is an update at all.
CheckResult read_release(const std::string& body, const shell::SemVer& current);

class Updater {
 public:
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}

  CheckResult check() const;

  // GET with Accept "application/octet-stream"; the body.
  Outcome<std::vector<std::uint8_t>> download(const Release& release, const ChunkCallback& on_chunk) const;
  // Signature, key and signed version: succeeds when the package may be installed.
  Outcome<void> verify(const Release& release, const std::vector<std::uint8_t>& package) const;
  // Writes the package into a private temporary folder and starts the installer on it. On
  // success the program ends at once with exit code 0; it returns only with an error.
  Outcome<void> install(const Release& release, const std::vector<std::uint8_t>& package) const;

  // Download, verify, install. Returns only with an error.
  Outcome<void> download_and_install(const Release& release, const ChunkCallback& on_chunk,
                                     const std::function<void()>& on_done) const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

// The installer's argument vector for a package path ("{package}" replaced; appended when absent).
std::vector<std::string> installer_argv(const std::vector<std::string>& installer, const std::string& package);

}  // namespace norvela::updater
