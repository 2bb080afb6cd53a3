// Delivery of datalogs from the spool to a folder and to a real FTP server on loopback, with the
// destination down and back.
#include "station/Delivery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "host/ChildProcess.h"
#include "station/http/Socket.h"
#include "tests/support/DriverSession.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

struct Delivery {
  explicit Delivery(const std::string& dest, const std::string& credentials = "") {
    std::string error;
    std::unique_ptr<Transport> transport = makeTransport(dest, credentials, error);
    EXPECT_TRUE(transport) << error;
    DeliveryOptions options;
    options.spool = spool;
    options.firstPause = std::chrono::milliseconds(50);
    options.maxPause = std::chrono::milliseconds(200);
    deliverer =
        std::make_unique<Deliverer>(options, std::move(transport), [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex);
          log.push_back(line);
        });
  }
  void enqueue(const std::string& name, const std::string& content) {
    std::string error;
    EXPECT_TRUE(deliverer->enqueue(dir.write(name, content), error)) << error;
  }
  // Waits until the last attempt failed (the destination is down), or the spool is empty.
  bool waitFailed() {
    for (int i = 0; i < 200; ++i) {
      if (!deliverer->status().lastError.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir;
  fs::path spool = dir.path("spool");
  std::mutex mutex;
  std::vector<std::string> log;
  std::unique_ptr<Deliverer> deliverer;
};

TEST(Delivery, ToAFolderThatIsDownThenBackNeverUnderANameItHoldsAlready) {
  TempDir share;
  const fs::path dest = share.path("mounted");
  Delivery delivery(dest.string());
  delivery.enqueue("LOT1.stdf", "first lot");
  ASSERT_TRUE(delivery.waitFailed());
  Deliverer::Status status = delivery.deliverer->status();
  EXPECT_EQ(status.lastError, "the destination folder " + dest.string() + " is not there");
  EXPECT_EQ(status.waiting, std::vector<std::string>{"LOT1.stdf"});
  EXPECT_FALSE(fs::exists(dest)) << "a destination is never made by the station";

  // The share comes back, holding a different file of the same name already.
  fs::create_directories(dest);
  share.write("mounted/LOT1.stdf", "someone else's");
  ASSERT_TRUE(delivery.deliverer->waitEmpty(TEST_TIMEOUT));
  EXPECT_EQ(readAll(dest / "LOT1.stdf"), "someone else's");
  EXPECT_EQ(readAll(dest / "LOT1_2.stdf"), "first lot");
  // The same file again is there already: nothing new appears.
  delivery.enqueue("LOT1.stdf", "first lot");
  ASSERT_TRUE(delivery.deliverer->waitEmpty(TEST_TIMEOUT));
  EXPECT_EQ(names(dest), (std::vector<std::string>{"LOT1.stdf", "LOT1_2.stdf"}));
  status = delivery.deliverer->status();
  EXPECT_EQ(status.lastError, "");
  EXPECT_EQ(status.delivered, (std::vector<std::string>{"LOT1_2.stdf", "LOT1_2.stdf"}));

  // A station started again finds its spool and goes on.
  const std::string spool = delivery.spool.string();
  delivery.deliverer.reset();
  std::ofstream(fs::path(spool) / "LOT2.stdf") << "second lot";
  std::string error;
  delivery.deliverer = std::make_unique<Deliverer>(
      DeliveryOptions{spool}, makeTransport(dest.string(), "", error), [](const std::string&) {});
  ASSERT_TRUE(delivery.deliverer->waitEmpty(TEST_TIMEOUT));
  EXPECT_EQ(readAll(dest / "LOT2.stdf"), "second lot");
  EXPECT_TRUE(names(spool).empty());
}

TEST(Delivery, CredentialsComeFromAFileItsOwnerAloneMayRead) {
  TempDir dir;
  std::string credentials, error;
  const std::string file = dir.write("credentials", "station:secret\n");
#ifndef _WIN32
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(readCredentials(file, credentials, error));
  EXPECT_EQ(error, "the credentials file " + file +
                       " may be read by others: make it its owner's alone (chmod 600)");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
#endif
  ASSERT_TRUE(readCredentials(file, credentials, error)) << error;
  EXPECT_EQ(credentials, "station:secret");
  EXPECT_FALSE(readCredentials(dir.write("bad", "no colon\n"), credentials, error));
  EXPECT_FALSE(makeTransport("ftp://station:secret@127.0.0.1/", "", error));
  EXPECT_EQ(error, "credentials go in the credentials file, not in the destination's URL");
}

#ifndef _WIN32
// A real FTP server (Debian's pyftpdlib), stopped in the middle of an upload and started again.
class FtpServer {
 public:
  FtpServer(const std::string& root, int port) : root_(root), port_(port) { start(); }
  void start() {
    ChildProcess::Options options;
    options.argv = {"/usr/bin/python3", ATE_FTP_SERVER, std::to_string(port_), root_, "station",
                    "secret",           "200000"};
    process_ = std::make_unique<ChildProcess>(options);
    EXPECT_EQ(process_->readLine(ChildProcess::Stream::out, TEST_TIMEOUT),
              std::optional<std::string>("ready"))
        << "the FTP server didn't start (is python3-pyftpdlib installed?)";
  }
  void stop() { process_.reset(); }

 private:
  std::string root_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

int freePort() {
  int port = 0;
  std::string error;
  http::Socket socket = http::Socket::listen("127.0.0.1", 0, port, error);
  return port;
}

TEST(Delivery, ToAnFtpServerThatStopsMidUploadLosesNothing) {
  TempDir server;
  const std::string root = server.path("");
  const int port = freePort();
  FtpServer ftp(root, port);
  Delivery delivery("ftp://127.0.0.1:" + std::to_string(port) + "/", "station:secret");
  // At 200 kB/s this takes a few seconds: the server is stopped while it goes.
  const std::string big(600000, 'x');
  delivery.enqueue("BIG.stdf", big);
  for (int i = 0; i < 100 && !fs::exists(fs::path(root) / ".BIG.stdf.part"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ftp.stop();
  delivery.enqueue("SMALL.stdf", "small");
  ASSERT_TRUE(delivery.waitFailed());
  EXPECT_EQ(delivery.deliverer->status().waiting,
            (std::vector<std::string>{"BIG.stdf", "SMALL.stdf"}));
  EXPECT_FALSE(fs::exists(fs::path(root) / "BIG.stdf"));

  ftp.start();
  ASSERT_TRUE(delivery.deliverer->waitEmpty(std::chrono::seconds(60)));
  EXPECT_EQ(names(root), (std::vector<std::string>{"BIG.stdf", "SMALL.stdf"}));
  EXPECT_EQ(readAll(fs::path(root) / "BIG.stdf"), big);
  EXPECT_EQ(readAll(fs::path(root) / "SMALL.stdf"), "small");
  std::lock_guard<std::mutex> lock(delivery.mutex);
  for (const std::string& line : delivery.log) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}
#endif

}  // namespace
