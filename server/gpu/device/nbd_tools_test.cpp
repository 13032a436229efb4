// Real NBD clients through a virtual drive's export, the whole data path
// beneath: fio's nbd engine with crc32c verification, nbdcopy and qemu-img.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "server/gpu/device/engine_harness.h"

namespace {

using engine_harness::Engine;
using engine_harness::Options;
namespace fs = std::filesystem;

// Runs a command line; its exit status (its output goes to `log`).
int run(const std::string& cmd, const std::string& log) {
  // The redirection binds to the last command of `cmd` alone: for "cd X && fio ..." the log gets
  // fio's output, not cd's. Each call truncates `log`.
  int rc = std::system((cmd + " >" + log + " 2>&1").c_str());
  // system() returns a wait status, not an exit code. A shell ended by a signal gives -1, which
  // fails a caller's comparison with 0 just as a nonzero exit does.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
// A file that cannot be opened reads as an empty string, so a failed assertion still prints.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The parameter is the group's level number, which also indexes the table in level_name: 1 is
// Raid0, 3 Raid10, 4 Raid5 and 5 Raid6. Each test gets its own engine, volume and temporary
// folder.
class NbdTools : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovex-tools-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so `tmpl` must be a writable array and is
    // copied to root_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Options o;
    o.root = root_;
    // Raid6 runs on five drives, the other levels on four.
    o.drives = GetParam() == 5 ? 5 : 4;
    o.drive.bytes = 16ull << 20;
    o.nbd = true;
    o.time_scale = 1;  // real time: the tools take what they take
    e_ = std::make_unique<Engine>(o);
    e_->boot();
    std::vector<int> members;
    for (unsigned i = 0; i < o.drives; ++i) members.push_back(static_cast<int>(i));
    auto& g = e_->add_group(0, static_cast<uint16_t>(GetParam()), members);
    e_->launch();
    // Rounds the volume down to a multiple of 64 blocks: a group of 1000 blocks would give 960.
    blocks_ = g.block_num / 64 * 64;
    vol_ = e_->add_vd(0, 0, 0, blocks_);
    uri_ = "nbd+unix:///?socket=" + e_->kdrv().nbd_socket(0, 0);
  }
  void TearDown() override {
    // The engine goes before the folder it was given as its root. The error_code overload below
    // keeps a failed removal from throwing out of the teardown.
    e_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_, uri_;
  std::unique_ptr<Engine> e_;
  std::shared_ptr<kxsim::VdVolume> vol_;
  uint64_t blocks_ = 0;
};

TEST_P(NbdTools, FioWritesAndVerifiesWithCrc32c) {
  if (!fs::exists("/usr/bin/fio")) GTEST_SKIP() << "fio is not installed";
  std::string log = root_ + "/fio.log";
  // fio keeps its verify state in its working folder: none is saved, and it
  // runs in the test's own folder all the same.
  const std::string fio = "cd '" + root_ + "' && /usr/bin/fio --verify_state_save=0";
  // The size is half the volume's bytes. With norandommap fio doesn't track which blocks it has
  // covered, so offsets may repeat, and verify_fatal stops at the first checksum mismatch, which
  // then shows in the exit status.
  std::string cmd = fio + " --name=vd --ioengine=nbd --uri='" + uri_ +
                    "' --rw=randwrite --bs=4k --bsrange=4k-64k --iodepth=16 --size=" +
                    std::to_string(blocks_ * 4096 / 2) +
                    " --verify=crc32c --verify_fatal=1 --do_verify=1 --randrepeat=0 --norandommap=0";
  ASSERT_EQ(run(cmd, log), 0) << slurp(log);
  EXPECT_NE(slurp(log).find("err= 0"), std::string::npos) << slurp(log);
  // The second pass writes the whole volume in 1 MiB requests, over what the random pass left, and
  // keeps its own log.
  log = root_ + "/fio-seq.log";
  cmd = fio + " --name=seq --ioengine=nbd --uri='" + uri_ + "' --rw=write --bs=1m --iodepth=4 --size=" +
        std::to_string(blocks_ * 4096) + " --verify=crc32c --verify_fatal=1";
  ASSERT_EQ(run(cmd, log), 0) << slurp(log);
}

TEST_P(NbdTools, NbdcopyAndQemuImgCopyInAndOutUnchanged) {
  std::string src = root_ + "/src.img", back = root_ + "/back.img", back2 = root_ + "/back2.img";
  {
    // The inner scope closes the stream, so the image is flushed to disk before a tool opens it.
    std::ofstream f(src, std::ios::binary);
    std::mt19937_64 r(1);
    for (uint64_t i = 0; i < blocks_ * 4096 / 8; ++i) {
      // The pattern repeats every 24,000 bytes: 16,000 random, then 8,000 zero. The first zero
      // run, bytes 16,000 to 23,999, covers the 4 KiB block at 16,384 entirely. The fixed seed
      // gives the same image on each run.
      uint64_t v = i % 3000 < 2000 ? r() : 0;  // some zero runs for the copiers to find
      f.write(reinterpret_cast<const char*>(&v), 8);
    }
  }
  std::string log = root_ + "/copy.log";
  if (fs::exists("/usr/bin/nbdcopy")) {
    ASSERT_EQ(run("/usr/bin/nbdcopy " + src + " '" + uri_ + "'", log), 0) << slurp(log);
    ASSERT_EQ(run("/usr/bin/nbdcopy '" + uri_ + "' " + back, log), 0) << slurp(log);
    ASSERT_EQ(run("/usr/bin/cmp " + src + " " + back, log), 0) << slurp(log);
  }
  if (fs::exists("/usr/bin/qemu-img")) {
    // With -n qemu-img doesn't try to create the target, which is an export that already exists.
    ASSERT_EQ(run("/usr/bin/qemu-img convert -n -f raw -O raw " + back + " '" + uri_ + "'", log), 0) << slurp(log);
    ASSERT_EQ(run("/usr/bin/qemu-img convert -f raw -O raw '" + uri_ + "' " + back2, log), 0) << slurp(log);
    // Comparing with `src` rather than `back` checks the whole chain of copies at once.
    ASSERT_EQ(run("/usr/bin/qemu-img compare -f raw -F raw " + src + " " + back2, log), 0) << slurp(log);
  }
}

std::string level_name(const ::testing::TestParamInfo<unsigned>& i) {
  // Indexed by the parameter itself, so a new level in the instantiation below needs an entry
  // here.
  static const char* const names[] = {"", "Raid0", "Raid1", "Raid10", "Raid5", "Raid6"};
  return names[i.param];
}
INSTANTIATE_TEST_SUITE_P(Levels, NbdTools, ::testing::Values(1u, 4u, 5u, 3u), level_name);

}  // namespace
