#pragma once
// What the engine's tests share: the layout derived again independently of
// the device code, a model of what a virtual drive should hold, groups with
// a volume over them, and the member files checked against the layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "server/gpu/device/engine_harness.h"

namespace engine_test {

using engine_harness::Engine;
using engine_harness::Options;
namespace fs = std::filesystem;

// ---- the layout, derived again ----

// GF(2^8) under 0x11D with log/exp tables (the device multiplies bitwise).
struct Gf {
  uint8_t exp[512], log[256];
  Gf() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    log[0] = 0;
  }
  uint8_t mul(uint8_t a, uint8_t b) const { return a && b ? exp[log[a] + log[b]] : 0; }
  uint8_t pow2(unsigned e) const { return exp[e % 255]; }
};
inline const Gf gf;

struct Place {
  unsigned member;
  uint64_t block;
};

// Where group block b lives (the first copy), by the documented layout.
struct Layout {
  unsigned mode, n;
  uint64_t B;
  uint64_t d() const { return mode == 1 || mode == 3 ? n : mode == 2 ? 1 : mode == 4 ? n - 1 : n - 2; }
  uint64_t half() const { return (2 * B / n) / 2; }
  uint64_t rows() const { return mode == 3 ? half() : B / d(); }
  unsigned pmember(uint64_t r) const { return n - 1 - static_cast<unsigned>(r % n); }
  std::vector<Place> copies(uint64_t b) const {
    switch (mode) {
      case 1:
        return {{static_cast<unsigned>(b % n), b / n}};
      case 2: {
        std::vector<Place> v;
        for (unsigned m = 0; m < n; ++m) v.push_back({m, b});
        return v;
      }
      case 3: {
        unsigned k = static_cast<unsigned>(b % n);
        return {{k, b / n}, {n - 1 - k, half() + b / n}};
      }
      case 4: {
        uint64_t r = b / d(), k = b % d();
        return {{static_cast<unsigned>((pmember(r) + 1 + k) % n), r}};
      }
      default: {
        uint64_t r = b / d(), k = b % d();
        return {{static_cast<unsigned>((pmember(r) + 2 + k) % n), r}};
      }
    }
  }
};

inline std::vector<uint8_t> read_file(const std::string& path, uint64_t off, size_t len) {
  std::vector<uint8_t> v(len, 0);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  std::fseek(f, static_cast<long>(off), SEEK_SET);
  size_t got = std::fread(v.data(), 1, len, f);
  (void)got;
  std::fclose(f);
  return v;
}

// An engine booted on drives of its own in a temporary folder.
class RaidEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovex-engine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    eng_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Engine& boot(Options o = {}) {
    o.root = root_;
    eng_ = std::make_unique<Engine>(o);
    eng_->boot();
    return *eng_;
  }

  std::string root_;
  std::unique_ptr<Engine> eng_;
};

// What the virtual drive should hold, block by block; a trimmed block may
// read as anything until it is written again.
struct Model {
  std::vector<uint8_t> bytes;
  std::vector<bool> defined;
  explicit Model(uint64_t blocks) : bytes(blocks * 4096, 0), defined(blocks, true) {}
  uint64_t blocks() const { return defined.size(); }
  void write(uint64_t off, const uint8_t* p, size_t n) {
    std::memcpy(bytes.data() + off, p, n);
    for (uint64_t b = off / 4096; b < (off + n + 4095) / 4096; ++b)
      if (b * 4096 >= off && (b + 1) * 4096 <= off + n) defined[b] = true;
  }
  void zero(uint64_t b0, uint64_t nb) {
    std::memset(bytes.data() + b0 * 4096, 0, nb * 4096);
    for (uint64_t b = b0; b < b0 + nb; ++b) defined[b] = true;
  }
  void trim(uint64_t b0, uint64_t nb) {
    for (uint64_t b = b0; b < b0 + nb; ++b) defined[b] = false;
  }
  // The blocks that differ from the volume's content.
  std::vector<uint64_t> diff(kxsim::VdVolume& v, uint64_t b0, uint64_t nb) {
    std::vector<uint8_t> got(nb * 4096);
    std::vector<uint64_t> bad;
    if (!v.read(b0 * 4096, got.data(), got.size())) return {~0ull};
    for (uint64_t b = 0; b < nb; ++b)
      if (defined[b0 + b] && std::memcmp(got.data() + b * 4096, bytes.data() + (b0 + b) * 4096, 4096) != 0)
        bad.push_back(b0 + b);
    return bad;
  }
};

inline std::vector<uint8_t> pattern(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  uint64_t x = rng();
  for (size_t i = 0; i < n; i += 8) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return v;
}

// The member files hold every block where the layout says, and every
// parity row agrees with its data.
inline void verify_members(Engine& e, const engine_harness::Group& g, const Model* m, uint64_t vd_offset = 0) {
  const unsigned n = static_cast<unsigned>(g.members.size());
  Layout L{g.mode, n, g.block_num};
  auto file = [&](unsigned slot) { return e.drive(g.members[slot]).file; };
  if (m) {
    for (uint64_t b = 0; b < m->blocks(); ++b) {
      if (!m->defined[b]) continue;
      for (const Place& p : L.copies(vd_offset + b)) {
        auto blk = read_file(file(p.member), p.block * 4096, 4096);
        ASSERT_EQ(0, std::memcmp(blk.data(), m->bytes.data() + b * 4096, 4096))
            << "block " << b << " member " << p.member << " at " << p.block;
      }
    }
  }
  if (g.mode != 4 && g.mode != 5) {
    if (g.mode == 3) {  // both copies agree everywhere
      for (uint64_t r = 0; r < L.rows(); ++r)
        for (unsigned k = 0; k < n; ++k) {
          auto a = read_file(file(k), r * 4096, 4096), c = read_file(file(n - 1 - k), (L.half() + r) * 4096, 4096);
          ASSERT_EQ(a, c) << "row " << r << " copy of member " << k;
        }
    }
    if (g.mode == 2)
      for (uint64_t r = 0; r < L.rows(); ++r) {
        auto a = read_file(file(0), r * 4096, 4096);
        for (unsigned s = 1; s < n; ++s) ASSERT_EQ(a, read_file(file(s), r * 4096, 4096)) << "block " << r;
      }
    return;
  }
  const uint64_t d = L.d();
  for (uint64_t r = 0; r < L.rows(); ++r) {
    std::vector<std::vector<uint8_t>> blk(n);
    for (unsigned s = 0; s < n; ++s) blk[s] = read_file(file(s), r * 4096, 4096);
    unsigned pm = L.pmember(r), qm = (pm + 1) % n;
    std::vector<uint8_t> p(4096, 0), q(4096, 0);
    for (uint64_t k = 0; k < d; ++k) {
      unsigned s = static_cast<unsigned>((pm + (g.mode == 4 ? 1 : 2) + k) % n);
      for (int i = 0; i < 4096; ++i) {
        p[i] ^= blk[s][i];
        q[i] ^= gf.mul(gf.pow2(static_cast<unsigned>(k)), blk[s][i]);
      }
    }
    ASSERT_EQ(p, blk[pm]) << "P of row " << r;
    if (g.mode == 5) {
      ASSERT_EQ(q, blk[qm]) << "Q of row " << r;
    }
  }
}

// A level's group on all drives with one virtual drive over all of it, and a
// first generation running.
struct VdSetup {
  engine_harness::Group* g;
  std::shared_ptr<kxsim::VdVolume> vol;
  uint64_t blocks;
};
inline VdSetup level_setup(Engine& e, unsigned mode, unsigned members) {
  std::vector<int> v;
  for (unsigned i = 0; i < members; ++i) v.push_back(static_cast<int>(i));
  auto& g = e.add_group(0, static_cast<uint16_t>(mode), v);
  Layout L{mode, members, g.block_num};
  uint64_t blocks = L.rows() * (mode == 2 ? 1 : L.d());
  e.launch();
  return {&g, e.add_vd(0, 0, 0, blocks), blocks};
}

inline void fill(kxsim::VdVolume& v, Model& m, uint64_t seed) {
  std::mt19937_64 r(seed);
  for (uint64_t b = 0; b < m.blocks(); b += 256) {
    uint64_t nb = std::min<uint64_t>(256, m.blocks() - b);
    auto data = pattern(r, nb * 4096);
    ASSERT_TRUE(v.write(b * 4096, data.data(), data.size()));
    m.write(b * 4096, data.data(), data.size());
  }
}

// Drives of 4 MiB, a group of `mode` over `members` of them with a volume
// over all of it, written with the pattern of `seed`; the model holds it.
struct Filled {
  VdSetup st;
  Model m;
};
inline Options small_drives(unsigned members) {
  Options o;
  o.drives = members;
  o.drive.bytes = 4ull << 20;
  return o;
}
inline Filled filled_group(Engine& e, unsigned mode, unsigned members, uint64_t seed) {
  VdSetup st = level_setup(e, mode, members);
  Filled f{st, Model(st.blocks)};
  fill(*st.vol, f.m, seed);
  return f;
}

// Runs generations until the background pass of group g has reached its end.
inline bool pass_completes(Engine& e, uint32_t g, std::chrono::seconds limit = std::chrono::seconds(60)) {
  IPCPage* p = e.page();
  return engine_harness::wait_until(
      [&] {
        return engine_harness::peek(p->bg_dg_id) == static_cast<int16_t>(g) &&
               engine_harness::peek(p->bg_pos) == engine_harness::peek(p->bg_end);
      },
      limit);
}

// Threads writing single blocks of their own (block b belongs to thread
// b mod n), so that the model knows the last write of every block while the
// stripes are shared; they write until stopped.
struct OwnBlockWriters {
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, failed{0};
  std::mutex mu;
  void start(kxsim::VdVolume& v, Model& m, uint64_t blocks, unsigned n, uint64_t seed, int limit = -1) {
    for (unsigned t = 0; t < n; ++t)
      threads.emplace_back([this, &v, &m, t, n, blocks, seed, limit] {
        std::mt19937_64 r(seed * 16 + t);
        const uint64_t owned = (blocks - t + n - 1) / n;
        for (int k = 0; !stop && k != limit; ++k) {
          const uint64_t b = t + n * (r() % owned);
          auto data = pattern(r, 4096);
          if (!v.write(b * 4096, data.data(), data.size())) {
            ++failed;
            continue;
          }
          std::lock_guard g(mu);
          m.write(b * 4096, data.data(), data.size());
          ++done;
        }
      });
  }
  // Until each has made its `limit` writes; join() stops them first.
  void wait() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  void join() {
    stop = true;
    wait();
  }
  ~OwnBlockWriters() { join(); }
};

// Every member answers the commands of member queue `qid` (0: all) `late`.
inline void answer_late(Engine& e, uint16_t qid, uint8_t opcode, std::chrono::microseconds late) {
  for (size_t d = 0; d < e.drive_count(); ++d)
    e.drive(static_cast<int>(d)).ctrl->add_io_fault({kxsim::NvmeFaultKind::Latency, qid, opcode, 0, ~0ull, -1, late});
}

inline void write_file(const std::string& path, uint64_t off, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(off), SEEK_SET);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

// Garbage over the data area of every member, as a drive set fresh out of the box.
inline void scribble(Engine& e, const engine_harness::Group& g, uint64_t seed) {
  std::mt19937_64 r(seed);
  Layout L{g.mode, static_cast<unsigned>(g.members.size()), g.block_num};
  uint64_t member_blocks = g.mode == 3 ? 2 * L.half() : L.rows();
  for (int m : g.members) write_file(e.drive(m).file, 0, pattern(r, member_blocks * 4096));
}

// Group blocks of a RAID5 or RAID6 whose data lies on member `member`, with
// the member block each lies at.
inline std::vector<std::pair<uint64_t, uint64_t>> blocks_on(const engine_harness::Group& g, unsigned member,
                                                     uint64_t blocks) {
  Layout L{g.mode, static_cast<unsigned>(g.members.size()), g.block_num};
  std::vector<std::pair<uint64_t, uint64_t>> v;
  for (uint64_t b = 0; b < blocks; ++b)
    if (L.copies(b)[0].member == member) v.emplace_back(b, L.copies(b)[0].block);
  return v;
}

}  // namespace engine_test
