// The ovedrix binary from outside: help, command-line errors, exit statuses, signals.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Declared here so posix_spawn can hand the test's own environment to the child unchanged.
extern char** environ;

namespace {

// status stays -1 when the spawn itself fails; otherwise it holds the exit code, or 128 plus the
// signal number if a signal killed the child.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file in binary mode, so the tests compare the child's output byte for byte,
// newlines included.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the binary with stdout/stderr in files; when signalAfterMs >= 0 sends SIGTERM then.
CliRun runOvedrix(const std::vector<std::string>& args, int signalAfterMs = -1) {
  // CTest runs the cases as parallel processes: every run gets files of its own.
  static int runCount = 0;
  // The pid and a per-process counter are both in the name: in process 4242 the third run writes
  // to "ovx_cli_4242_3_out.txt", so neither parallel processes nor successive runs share files.
  const std::string stem = ::testing::TempDir() + "ovx_cli_" + std::to_string(getpid()) + "_" + std::to_string(++runCount);
  const std::string outPath = stem + "_out.txt";
  const std::string errPath = stem + "_err.txt";
  // posix_spawn does no PATH search, so argv[0] has to be the full path to the binary.
  std::vector<std::string> argvStore{std::string(OVX_BINARY_DIR) + "/ovedrix"};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argvStore, which must stay alive until posix_spawn returns; exec
  // requires the nullptr terminator.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin comes from /dev/null, so the child can never wait for input from a terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  CliRun r;
  // If the spawn fails, the file actions are still destroyed, and the result comes back with
  // status -1 and empty output.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  // The delay gives the binary time to start and enter its run loop before SIGTERM arrives.
  if (signalAfterMs >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(signalAfterMs));
    kill(pid, SIGTERM);
  }
  int status = 0;
  // Blocks until the child ends, so a binary that ignored SIGTERM would hang the test.
  waitpid(pid, &status, 0);
  // A child killed by SIGTERM (15) reports 143; a child that catches the signal and returns
  // normally reports its own exit code.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  // The output files are removed once read, so repeated runs leave nothing behind in TempDir.
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return r;
}

// With no arguments, the help text goes to stdout and only the banner line goes to stderr.
TEST(Cli, NoArgumentPrintsHelpAndExitsZero) {
  const CliRun r = runOvedrix({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Ovedrix v.20181201\n");
  EXPECT_EQ(r.out.rfind("Program options:\n  -h [ --help ]", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("--no-console"), std::string::npos);
}

TEST(Cli, CommandLineErrorsExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--gain", "1", "--gain", "2"}, "Error: option '--gain' cannot be specified more than once\n"},
      {{"--freq", "abc"}, "Error: the argument ('abc') for option '--freq' is invalid\n"},
      {{"--outServer", "sbs:30000"}, "Error: need specify more --freq\n"},
      {{"--no-such-option"}, "Error: unrecognised option '--no-such-option'\n"},
  };
  // Each case runs in a fresh process; the first argument is printed with a failure to show which
  // case broke.
  for (const auto& c : cases) {
    const CliRun r = runOvedrix(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, "Ovedrix v.20181201\n" + c.err) << c.args[0];
  }
}

TEST(Cli, FrequencyWithoutDongleFailsWithStatusOne) {
  // Passing -1 sends no signal, so the run has to end on its own, with status 1 and the device
  // message on stdout.
  const CliRun r = runOvedrix({"--freq", "131550000", "--http-port", "0"}, -1);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Device not found."), std::string::npos) << r.out;
}

TEST(Cli, InputFeedRunsUntilSigterm) {
  // A UDP input feed needs no dongle, so the process keeps running until SIGTERM after 1.5 s and
  // must then exit with 0, not 143.
  const CliRun r = runOvedrix({"--inServerUdp", "ovx:0", "--http-port", "0"}, 1500);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Device not found."), std::string::npos);
}

}  // namespace
