/*
 * Checks that command_ending maps each command result to its exit status, standard output text,
 * standard error text and at_once flag.
 */
#include <gtest/gtest.h>

#include "cli/entry.hpp"

namespace trovane::cli {
namespace {

TEST(CommandEnding, MapsEachResultToItsOutputAndStatus) {
  struct Case {
    const char* name;
    CommandResult result;
    CommandEnding expected;
  };
  // A restart exits with 75 and writes its notice to standard output, while an error string gains
  // one trailing newline and goes to standard error.
  const Case cases[] = {
      {"done", RunOutcome::Done, {0, "", "", false}},
      {"restart", RunOutcome::RestartRequested, {75, "restart requested, exiting with 75\n", "", true}},
      {"error text printed as it is", std::unexpected(std::string("first line\nsecond line")),
       {1, "", "first line\nsecond line\n", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandEnding e = command_ending(c.result);
    EXPECT_EQ(e.status, c.expected.status);
    EXPECT_EQ(e.out, c.expected.out);
    EXPECT_EQ(e.err, c.expected.err);
    EXPECT_EQ(e.at_once, c.expected.at_once);
  }
}

}  // namespace
}  // namespace trovane::cli
