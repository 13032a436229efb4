// Cost of publishing: Notify on the frequent paths (every drive-state refresh,
// every worker pass, every commit), against a bare lock and unlock.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "server/resource/resource_update_notifier.h"

namespace {

// Accepts every write; the stream's write is not what is measured here.
class NullWriter final : public grpc::ServerWriterInterface<kxapiv2::ResourceChangeInfo> {
 public:
  void SendInitialMetadata() override {}
  bool Write(const kxapiv2::ResourceChangeInfo&, grpc::WriteOptions) override { return true; }
};

void BM_Reference_LockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    std::lock_guard g(m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Reference_LockUnlock);

// Notify of one commit's kinds with `range(0)` open streams, each taking its
// round every 64 publications (many publications coalesce into one message).
void BM_NotifyCommit(benchmark::State& state) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  NullWriter writer;
  std::vector<std::unique_ptr<ResourceUpdateReactor>> streams;
  for (int i = 0; i < state.range(0); ++i) streams.push_back(std::make_unique<ResourceUpdateReactor>(&writer, notifier));
  long n = 0;
  for (auto _ : state) {
    notifier->Notify({kxapiv2::KOVEX_PD, kxapiv2::KOVEX_DG, kxapiv2::KOVEX_VD, kxapiv2::KOVEX_CC});
    if (++n % 64 == 0) {
      for (auto& s : streams) s->WriteChanges();
    }
  }
}
BENCHMARK(BM_NotifyCommit)->Arg(0)->Arg(1)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
