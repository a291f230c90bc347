/*
 * Runs `trovane start` with network settings and checks two outcomes. A SIGTERM must end the
 * service promptly even while an `ip` command it launched never returns. An apply_on_start plan
 * with neither dns_server nor mixed_proxy must make start exit with status 1.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/admin_instance.hpp"
#include "e2e/service_support.hpp"

namespace trovane::testing {
namespace {

using namespace std::chrono_literals;

TEST(NetworkMonitorService, ShutdownIsNotHeldByAHangingIp) {
  TempDir dir;
  std::ofstream(dir.path() / "config.toml") << kMinimalConfig;
  std::filesystem::create_directories(dir.path() / "bin");
  const auto pid_file = dir.path() / "ip.pid";
  {
    // The script writes its own pid and then execs sleep, which keeps that pid, so the recorded
    // number is the hanging process itself. The /bin paths are absolute because PATH holds only
    // this bin directory.
    std::ofstream ip(dir.path() / "bin" / "ip");
    ip << "#!/bin/sh\necho $$ > " << pid_file.string() << "\nexec /bin/sleep 600\n";
  }
  ::chmod((dir.path() / "bin" / "ip").c_str(), 0755);

  ServiceProcess svc({"--state-dir", (dir.path() / "state").string(), "--config", (dir.path() / "config.toml").string(),
                      "start"},
                     {"TZ=UTC", "PATH=" + (dir.path() / "bin").string()}, dir.path());
  ASSERT_TRUE(svc.wait_for_message("Starting network change monitor")) << svc.out() << svc.err();
  pid_t ip = 0;
  // Polls up to 500 × 10 ms = 5 s. A missing or still-empty file leaves ip at 0, so the loop goes
  // on.
  for (int i = 0; i < 500 && ip == 0; ++i) {
    std::ifstream in(pid_file);
    in >> ip;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(ip, 0) << "the probe started ip";

  auto sent = std::chrono::steady_clock::now();
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait_exit(10s), 0) << svc.out();
  // The 6 s bound and the absent shutdown-timeout message together show that the monitor did not
  // wait out the sleeping ip.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 6s) << "within the shutdown deadline";
  EXPECT_NE(::kill(ip, 0), 0) << "the hanging ip went with the monitor";
  for (const auto& l : svc.lines()) {
    EXPECT_NE(l["fields"]["message"], "Shutdown timeout; aborting and joining service task") << l.dump();
  }
}

TEST(NetworkMonitorService, AnInvalidHostSettingsPlanFailsStart) {
  TempDir dir;
  std::ofstream(dir.path() / "config.toml") << kMinimalConfig << "\n[system.network]\napply_on_start = true\n";
  auto r = run_trovane({"--state-dir", (dir.path() / "state").string(), "--config",
                        (dir.path() / "config.toml").string(), "start"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("apply_on_start = true requires dns_server or mixed_proxy"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace trovane::testing
