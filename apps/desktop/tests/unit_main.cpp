// The unit tests see a home, Documents and data folders of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/norvela-host-tests-XXXXXX";
  const char* home = mkdtemp(tmpl);
  if (!home) return 2;
  const std::filesystem::path h(home);
  setenv("HOME", home, 1);
  setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (h / "cache").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(h, ec);
  return rc;
}
