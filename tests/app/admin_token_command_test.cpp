#include "app/admin_token_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "admin/admin_token.hpp"
#include "support/binary.hpp"

namespace trovane::app {
namespace {

namespace fs = std::filesystem;
using trovane::testing::TempDir;

struct Run {
  std::expected<void, std::string> result;
  std::string out;
};

Run generate(const AdminTokenGenerateOptions& options) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buf, &size);
  Run run{run_admin_token_generate(options, out), {}};
  std::fclose(out);
  run.out.assign(buf, size);
  std::free(buf);
  return run;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AdminTokenGenerate, WritesThePrivateTokenAndPrintsItsHash) {
  TempDir tmp;
  const fs::path state = tmp.path() / "state";
  auto run = generate({state.string(), std::nullopt, false, false});
  ASSERT_TRUE(run.result) << run.result.error();
  const fs::path token_file = state / "admin.token";
  const std::string token = slurp(token_file);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(mode_of(token_file), 0600);
  EXPECT_EQ(mode_of(state), 0700);
  EXPECT_EQ(run.out, "token_file: " + token_file.string() + "\ntoken_hash: " +
                         admin::format_blake3_token_hash(admin::admin_token_hash(token)) + "\n");
  EXPECT_EQ(run.out.find(token), std::string::npos);
}

TEST(AdminTokenGenerate, RefusesToReplaceWithoutForce) {
  TempDir tmp;
  ASSERT_TRUE(generate({tmp.path().string(), std::nullopt, false, false}).result);
  const fs::path token_file = tmp.path() / "admin.token";
  const std::string first = slurp(token_file);
  auto again = generate({tmp.path().string(), std::nullopt, false, false});
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error(), token_file.string() + " already exists");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(slurp(token_file), first);
}

TEST(AdminTokenGenerate, ForceReplacesALooserFileWithAPrivateOne) {
  TempDir tmp;
  const fs::path token_file = tmp.path() / "admin.token";
  std::ofstream(token_file) << "old";
  ::chmod(token_file.c_str(), 0644);
  auto run = generate({tmp.path().string(), std::nullopt, true, true});
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string token = slurp(token_file);
  EXPECT_NE(token, "old");
  EXPECT_EQ(mode_of(token_file), 0600);
  EXPECT_NE(run.out.find("\nraw_token: " + token + "\n"), std::string::npos);
}

TEST(AdminTokenGenerate, RelativeOutputFileLandsBelowTheWorkingDirectory) {
  TempDir tmp;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto run = generate({(tmp.path() / "state").string(), fs::path("out/tok"), false, false});
  fs::current_path(old_cwd);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(run.out.starts_with("token_file: " + (fs::canonical(tmp.path()) / "out/tok").string() + "\n"));
  EXPECT_FALSE(fs::exists(tmp.path() / "state"));
}

}  // namespace
}  // namespace trovane::app
