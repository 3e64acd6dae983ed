#pragma once
// A config file in a fresh temporary directory, with checks that tell a rewrite from none.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::setup {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-rules-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("QV_PLATFORM_ROOT", dir_.c_str(), 1);
    path_ = dir_ + "/config.yaml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Put(const std::string& s) { std::ofstream(path_, std::ios::binary) << s; }
  std::string Get() const {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // What identifies one version of the file: the editor replaces it by a rename, so a
  // rewrite with the same bytes still shows as a new inode.
  struct Stamp {
    std::string bytes;
    ino_t ino = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
      return bytes == o.bytes && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  Stamp Take() const {
    struct stat st {};
    stat(path_.c_str(), &st);
    return {Get(), st.st_ino, st.st_mtim};
  }

  std::string dir_, path_;
};

inline const std::string kServer = "server: socks5://127.0.0.1:1080\n";

}  // namespace qv::setup
