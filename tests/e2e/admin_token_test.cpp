#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "admin/admin_token.hpp"
#include "support/binary.hpp"
#include "support/file_contents.hpp"

namespace trovane::testing {
namespace {

namespace fs = std::filesystem;



std::string hash_line_of(const std::string& token) {
  return "token_hash: " + admin::format_blake3_token_hash(admin::admin_token_hash(token)) + "\n";
}

TEST(AdminTokenGenerate, WritesAPrivateTokenFileAndPrintsItsHash) {
  TempDir tmp;
  const fs::path state = tmp.path() / "state";
  auto r = run_trovane({"--state-dir", state.string(), "admin", "token", "generate"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const fs::path token_file = state / "admin.token";
  const std::string token = slurp(token_file);
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(mode_of(token_file), 0600);
  EXPECT_EQ(mode_of(state), 0700);
  EXPECT_EQ(r.out, "token_file: " + token_file.string() + "\n" + hash_line_of(token));
  EXPECT_EQ(r.err, "");

  // Without --force the token stays as it is.
  auto again = run_trovane({"--state-dir", state.string(), "admin", "token", "generate"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.err, token_file.string() + " already exists\n");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(slurp(token_file), token);
}

TEST(AdminTokenGenerate, ForceReplacesAReadableFileWithAPrivateOneAndShowsTheToken) {
  TempDir tmp;
  const fs::path token_file = tmp.path() / "admin.token";
  std::ofstream(token_file) << "old";
  ::chmod(token_file.c_str(), 0644);
  // As root, a file of another owner does not lend the new token its owner either.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(token_file.c_str(), 4321, 4321), 0);
  }
  auto r = run_trovane({"--state-dir", tmp.path().string(), "admin", "token", "generate", "--force", "--show-token"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string token = slurp(token_file);
  EXPECT_EQ(mode_of(token_file), 0600);
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(r.out, "token_file: " + token_file.string() + "\n" + hash_line_of(token) + "raw_token: " + token + "\n");
}

TEST(AdminTokenGenerate, RelativeOutputFileIsResolvedAgainstTheWorkingDirectory) {
  TempDir tmp;
  RunOptions options;
  options.cwd = tmp.path();
  auto r = run_trovane({"--state-dir", (tmp.path() / "state").string(), "admin", "token", "generate", "--output-file",
                        "tokens/t1"},
                       options);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const fs::path written = fs::canonical(tmp.path()) / "tokens" / "t1";
  EXPECT_TRUE(r.out.starts_with("token_file: " + written.string() + "\n"));
  EXPECT_EQ(slurp(written).size(), 43u);
  EXPECT_FALSE(fs::exists(tmp.path() / "state"));
}

// The state directory is operator text expanded once: "$$" leaves one literal "$", and the token
// lands in that directory, not in one expanded a second time.
TEST(AdminTokenGenerate, StateDirectoryTextIsExpandedOnce) {
  TempDir tmp;
  RunOptions options;
  options.env = {"TV_TOKEN_DIR=tokens"};
  auto r = run_trovane({"--state-dir", (tmp.path() / "a$$b" / "$TV_TOKEN_DIR").string(), "admin", "token", "generate"},
                       options);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const fs::path token_file = tmp.path() / "a$b" / "tokens" / "admin.token";
  EXPECT_TRUE(r.out.starts_with("token_file: " + token_file.string() + "\n")) << r.out;
  EXPECT_EQ(slurp(token_file).size(), 43u);
}

TEST(AdminTokenGenerate, ConcurrentWritersOfOneFileHaveExactlyOneWinner) {
  TempDir tmp;
  const fs::path target = tmp.path() / "shared.token";
  constexpr int kWriters = 20;
  std::vector<RunResult> results(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        results[i] = run_trovane({"--state-dir", tmp.path().string(), "admin", "token", "generate", "--output-file",
                                  target.string(), "--show-token"});
      });
    }
  }
  int winners = 0;
  std::string winning_token;
  for (const auto& r : results) {
    if (r.exit_status == 0) {
      ++winners;
      const auto pos = r.out.find("raw_token: ");
      ASSERT_NE(pos, std::string::npos);
      winning_token = r.out.substr(pos + 11, 43);
    } else {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, target.string() + " already exists\n");
    }
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(slurp(target), winning_token);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"shared.token"});
}

}  // namespace
}  // namespace trovane::testing
