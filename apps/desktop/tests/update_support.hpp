/*
 * Gives tests real minisign keys and signatures. run_argv forks, sends the child's standard input
 * and output to /dev/null and returns its exit code. make_keys and sign build minisign command
 * lines on top of it. read_file, write_file and base64 turn the resulting key and signature files
 * into the text forms the updater reads. A KeyPair holds only the two file paths, and its wrapped
 * form is read from disk each time it is asked for.
 */
#pragma once
// Keys and signatures made at test time with Debian's minisign.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace norvela::testing {

// Returns the child's exit status, -1 if it ended by a signal, and 127 when execvp could not run
// the program. Standard error stays attached, so minisign's messages still show.
inline int run_argv(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char*> argv;
    // args is taken by value, so data() yields the writable char pointers execvp's argv needs, and
    // they stay valid up to the exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct KeyPair {
  std::filesystem::path pub, sec;
  // The public key file as the build setting holds it: base64 of the whole file.
  std::string wrapped() const;
};

inline std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each whole three-byte group becomes four characters, and one or two leftover bytes are padded
  // with '='. For example, "ab" gives v = 0x616200, whose three 6-bit groups pick Y, W and I, so
  // the output is "YWI=".
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

inline std::string KeyPair::wrapped() const { return base64(read_file(pub)); }

inline KeyPair make_keys(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes a key with no password and -f overwrites earlier files, so the call needs no input
  // and can be repeated. Its exit code is not checked here.
  run_argv({"minisign", "-G", "-f", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
  return k;
}

// Signs a file into "<file>.sig"; legacy signs the whole file ("Ed") instead of its hash ("ED").
inline int sign(const KeyPair& k, const std::filesystem::path& file, const std::string& trusted, bool legacy = false) {
  std::vector<std::string> args = {"minisign", "-S", "-s", k.sec.string(), "-m", file.string(), "-x",
                                   file.string() + ".sig", "-t", trusted};
  // Inserted right after "-S", where -l asks minisign for the legacy form.
  if (legacy) args.insert(args.begin() + 2, "-l");
  return run_argv(args);
}

}  // namespace norvela::testing
