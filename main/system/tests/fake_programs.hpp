#pragma once
// Fake outside programs for tests: small scripts in a temporary folder put first on PATH. Each
// records its arguments, one per line, into "<name>.args" beside it, and exits with a chosen code.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ovla::system::testing {

class FakePrograms {
 public:
  FakePrograms() {
    char pattern[] = "/tmp/ovla-system-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // Only the fakes and the shell's own tools: a real mpv or xdg-open on this machine stays out.
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakePrograms() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A program that records its arguments and exits with `code`, after `sleep_secs` when given.
  void add(const std::string& name, int code = 0, int sleep_secs = 0) {
    const auto file = dir_ / name;
    std::ofstream out(file);
    out << "#!/bin/sh\n: > '" << (dir_ / (name + ".args")).string() << "'\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (dir_ / (name + ".args")).string() << "'; done\n";
    out << "echo $$ > '" << (dir_ / (name + ".pid")).string() << "'\n";
    if (sleep_secs > 0) out << "exec sleep " << sleep_secs << "\n";
    out << "exit " << code << "\n";
    out.close();
    ::chmod(file.c_str(), 0755);
  }
  // A program with its own shell body.
  void add_script(const std::string& name, const std::string& body) {
    const auto file = dir_ / name;
    std::ofstream out(file);
    out << "#!/bin/sh\n" << body << "\n";
    out.close();
    ::chmod(file.c_str(), 0755);
  }
  bool ran(const std::string& name) const { return std::filesystem::exists(dir_ / (name + ".args")); }
  std::vector<std::string> args(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".args"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  pid_t pid(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".pid"));
    pid_t pid = -1;
    in >> pid;
    return pid;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

}  // namespace ovla::system::testing
