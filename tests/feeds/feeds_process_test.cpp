// The ovedrix binary with feeds and a CSV file: a line in, the same message out, a clean exit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "feed_test_util.h"

extern char** environ;

namespace ovx {
namespace {

namespace asio = boost::asio;
namespace fs = boost::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool canConnect(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

TEST(FeedsProcess, LineInIsSentOutAndFiledThenSigtermExitsZero) {
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("ovx-feeds-%%%%%%%%");
  fs::create_directories(dir);
  const int in = test::freeTcpPort();
  const int out = test::freeTcpPort();
  const int http = test::freeTcpPort();
  std::vector<std::string> args = {std::string(OVX_BINARY_DIR) + "/ovedrix",
                                   "--inServer",
                                   "sbs:" + std::to_string(in),
                                   "--outServer",
                                   "ovx:" + std::to_string(out),
                                   "--outServer",
                                   "pp:70000",
                                   "--logfile-sbs",
                                   (dir / "acars").string(),
                                   "--http-port",
                                   std::to_string(http),
                                   "--no-console"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string stdoutPath = (dir / "stdout.txt").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  const bool up = test::waitFor([&] { return canConnect(in) && canConnect(out); }, std::chrono::seconds(60));
  std::string received;
  if (up) {
    asio::io_context io;
    asio::ip::tcp::socket reader(io), writer(io);
    reader.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(out)});
    writer.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(in)});
    // The reader's session must exist before the message goes out.
    test::waitFor([&] { return slurp(stdoutPath).find("127.0.0.1:" + std::to_string(reader.local_endpoint().port()) +
                                                      " accepted") != std::string::npos; });
    asio::write(writer, asio::buffer(std::string("2018-12-01,15:30:00,131.550,2,G-EUPT,A,H1,5,M01A,BA0123,HI, THERE\r\n")));
    asio::streambuf buf;
    boost::system::error_code ec;
    asio::read_until(reader, buf, std::string(2, '\0'), ec);
    received.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the signal handler's set-up
  kill(pid, SIGTERM);
  int status = -1;
  const bool exited = test::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(up) << slurp(stdoutPath);
  EXPECT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_NE(received.find(",131.550,2,G-EUPT,A,H1,5,M01A,BA0123,HI, THERE\r\n"), std::string::npos) << received;
  const std::string log = slurp(stdoutPath);
  EXPECT_NE(log.find("outServer(PP:70000) unable to start port 70000 is outside 1 to 65535"), std::string::npos) << log;
  EXPECT_NE(log.find("inServer(SBS:" + std::to_string(in) + ") terminated"), std::string::npos) << log;
  std::string csv;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".csv") csv = slurp(entry.path());
  EXPECT_NE(csv.find(",131.550,2,G-EUPT,A,H1,5,M01A,BA0123,HI, THERE\r\n"), std::string::npos) << csv;
  boost::system::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ovx
