// Service KovexAPIV2 over a real gRPC channel on a free loopback port.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "resource_test_util.h"
#include "server/base/manual_clock.h"
#include "server/resource/resource.h"

namespace {

using kxapiv2::KOVEX_CC;
using kxapiv2::KOVEX_DG;
using kxapiv2::KOVEX_PD;
using kxapiv2::KOVEX_VD;
using resource_test::eventually;
using resource_test::Types;
using std::chrono::milliseconds;

// Hands out a fixed model and counts how often it was asked.
class FakeProvider final : public ManagedResourcesProvider {
 public:
  ManagedResourceFacts managed_resource_facts() override {
    std::lock_guard g(mutex_);  // stands for the service mutex
    ++calls_;
    return facts_;
  }
  void set(ManagedResourceFacts f) {
    std::lock_guard g(mutex_);
    facts_ = std::move(f);
  }
  int calls() {
    std::lock_guard g(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  ManagedResourceFacts facts_;
  int calls_ = 0;
};

// A channel straight to the loopback port: a proxy named in the caller's
// environment (http_proxy, grpc_proxy) must not sit between the test and it.
std::shared_ptr<grpc::Channel> loopback_channel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// One client stream of ListenResourceChange.
struct Stream {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderInterface<kxapiv2::ResourceChangeInfo>> reader;
};

class ResourceService : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<kovex::ManualClock>();
    kovex::Clock::set(clock_);
    notifier_ = std::make_shared<ResourceUpdateNotifier>();
    provider_ = std::make_shared<FakeProvider>();
    service_ = std::make_unique<KovexAPIV2Service>(notifier_, provider_);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port, 0);
    channel_ = loopback_channel(port);
    stub_ = kxapiv2::KovexAPIV2::NewStub(channel_);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    service_.reset();
    kovex::Clock::set(nullptr);
  }

  // Opens a stream and waits until its reactor listens.
  std::unique_ptr<Stream> open_stream(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    auto s = std::make_unique<Stream>();
    s->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    const size_t before = notifier_->listener_count();
    s->reader = stub_->ListenResourceChange(&s->ctx, kxapi::Void());
    EXPECT_TRUE(eventually([&] { return notifier_->listener_count() > before; }));
    return s;
  }

  // The next message of `s`, moving the test clock on a second at a time
  // until the stream's round comes; empty when the stream ended.
  std::optional<Types> next_message(Stream& s) {
    auto read = std::async(std::launch::async, [&s]() -> std::optional<Types> {
      kxapiv2::ResourceChangeInfo m;
      if (!s.reader->Read(&m)) return std::nullopt;
      return resource_test::types_of(m);
    });
    while (read.wait_for(milliseconds(20)) != std::future_status::ready) clock_->advance(std::chrono::seconds(1));
    return read.get();
  }

  std::shared_ptr<kovex::ManualClock> clock_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<FakeProvider> provider_;
  std::unique_ptr<KovexAPIV2Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kxapiv2::KovexAPIV2::Stub> stub_;
};

TEST_F(ResourceService, StreamReceivesTheChangesOfACommitInOrder) {
  notifier_->Notify({KOVEX_VD});  // before the stream: not for it
  auto s = open_stream();
  notifier_->Notify({KOVEX_PD, KOVEX_DG, KOVEX_VD, KOVEX_CC});  // a commit
  // Nothing goes out before the stream's round, a second after it opened.
  kxapiv2::ResourceChangeInfo m;
  auto early = std::async(std::launch::async, [&] { return s->reader->Read(&m); });
  EXPECT_EQ(early.wait_for(milliseconds(300)), std::future_status::timeout);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(early.get());
  EXPECT_EQ(resource_test::types_of(m), (Types{0, 1, 2, 8}));

  notifier_->Notify({KOVEX_DG});
  notifier_->Notify({KOVEX_PD});
  EXPECT_EQ(next_message(*s), (Types{0, 1}));
  notifier_->Notify({KOVEX_CC});
  EXPECT_EQ(next_message(*s), (Types{8}));

  s->ctx.TryCancel();
  EXPECT_EQ(next_message(*s), std::nullopt);
  EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ResourceService, TwoStreamsBothReceiveEveryChange) {
  auto a = open_stream();
  auto b = open_stream();
  EXPECT_EQ(service_->open_streams(), 2u);
  notifier_->Notify({KOVEX_PD, KOVEX_DG, KOVEX_VD, KOVEX_CC});
  EXPECT_EQ(next_message(*a), (Types{0, 1, 2, 8}));
  EXPECT_EQ(next_message(*b), (Types{0, 1, 2, 8}));
  notifier_->Notify({KOVEX_VD});
  EXPECT_EQ(next_message(*b), (Types{2}));
  EXPECT_EQ(next_message(*a), (Types{2}));
  a->ctx.TryCancel();
  b->ctx.TryCancel();
}

TEST_F(ResourceService, StreamThatGoesAwayIsUnregisteredAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Stream&)> end;
  };
  const Case cases[] = {
      {"client cancels", [](Stream& s) { s.ctx.TryCancel(); }},
      {"deadline passes", [](Stream&) {}},
  };
  for (const auto& tc : cases) {
    auto s = open_stream(milliseconds(1000));
    tc.end(*s);
    // The test clock stands still: the stream must notice without its round.
    EXPECT_TRUE(eventually([&] { return notifier_->listener_count() == 0 && service_->open_streams() == 0; }))
        << tc.name;
    kxapiv2::ResourceChangeInfo m;
    EXPECT_FALSE(s->reader->Read(&m)) << tc.name;  // no change, no message
    auto status = s->reader->Finish();
    EXPECT_NE(status.error_code(), grpc::StatusCode::OK) << tc.name;
  }
}

TEST_F(ResourceService, UnknownKindEndsTheStreamWithUnknown) {
  auto s = open_stream();
  notifier_->Notify({static_cast<kxapiv2::ResourceType>(9)});
  EXPECT_EQ(next_message(*s), std::nullopt);
  EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(notifier_->listener_count(), 0u);
}

TEST_F(ResourceService, OpenStreamDoesNotDelayShutdownPastItsDeadline) {
  kovex::Clock::set(nullptr);  // real rounds of a second, as in the server
  auto s = open_stream();
  const auto grace = milliseconds(200);
  const auto t0 = std::chrono::steady_clock::now();
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The stream ends with the cancellation at the deadline, not a round later.
  EXPECT_LT(took, grace + milliseconds(500));
  EXPECT_EQ(notifier_->listener_count(), 0u);
  kxapiv2::ResourceChangeInfo m;
  EXPECT_FALSE(s->reader->Read(&m));
  // The server's cancellation reaches the client as unavailable.
  EXPECT_NE(s->reader->Finish().error_code(), grpc::StatusCode::OK);
}

TEST_F(ResourceService, EndStreamsEndsOpenAndLaterStreams) {
  auto a = open_stream();
  auto b = open_stream();
  service_->end_streams();
  for (Stream* s : {a.get(), b.get()}) {
    kxapiv2::ResourceChangeInfo m;
    EXPECT_FALSE(s->reader->Read(&m));
    EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The calls ended on the server's side first; their handlers return soon after.
  EXPECT_TRUE(eventually([&] { return notifier_->listener_count() == 0 && service_->open_streams() == 0; }));
  // A stream that comes after is ended as it starts.
  Stream late;
  late.reader = stub_->ListenResourceChange(&late.ctx, kxapi::Void());
  kxapiv2::ResourceChangeInfo m;
  EXPECT_FALSE(late.reader->Read(&m));
  EXPECT_EQ(late.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Nothing is left for a long shutdown deadline to wait for.
  auto done = std::async(std::launch::async,
                         [&] { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(60)); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(ResourceService, ManagedResourcesAnswersTheProvidersModel) {
  ManagedResourceFacts facts;
  facts.dgs[0].uuid = 0xD0;
  facts.dgs[0].vds[0].uuid = 0xE0;
  facts.pds["g0"].uuid = 0xA0;
  facts.pds["g0"].dg_id = 0;
  provider_->set(facts);
  kxapiv2::ManagedResourcesInfo expected;
  fill_managed_resources(facts, expected);
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    kxapiv2::ManagedResourcesInfo reply;
    ASSERT_TRUE(stub_->ManagedResources(&ctx, kxapi::Void(), &reply).ok());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(reply, expected)) << reply.DebugString();
  }
  // Read afresh for every call.
  EXPECT_EQ(provider_->calls(), 2);
}

TEST_F(ResourceService, ManagedResourcesWithoutAProviderIsEmptyButForTheCheck) {
  server_->Shutdown(std::chrono::system_clock::now());
  KovexAPIV2Service bare(notifier_, nullptr);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&bare);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = kxapiv2::KovexAPIV2::NewStub(loopback_channel(port));
  grpc::ClientContext ctx;
  kxapiv2::ManagedResourcesInfo reply;
  EXPECT_TRUE(stub->ManagedResources(&ctx, kxapi::Void(), &reply).ok());
  EXPECT_EQ(reply.pds_size() + reply.dgs_size() + reply.vds_size(), 0);
  ASSERT_TRUE(reply.has_cc_info());
  EXPECT_EQ(reply.cc_info().cur_tasks().count(0), 1u);
  server->Shutdown(std::chrono::system_clock::now());
}

// Publishers, streams that open and are cancelled, and snapshot readers at once.
TEST_F(ResourceService, ConcurrentPublishingSubscribingAndCancelling) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> background;
  for (int p = 0; p < 3; ++p) {
    background.emplace_back([&, p] {
      const kxapiv2::ResourceType kinds[] = {KOVEX_CC, KOVEX_PD, KOVEX_VD, KOVEX_DG};
      for (unsigned i = p; !stop; ++i) notifier_->Notify({kinds[i % 4], kinds[(i / 4) % 4]});
    });
  }
  background.emplace_back([&] {
    while (!stop) {
      clock_->advance(milliseconds(250));
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  background.emplace_back([&] {
    while (!stop) {
      grpc::ClientContext ctx;
      kxapiv2::ManagedResourcesInfo reply;
      stub_->ManagedResources(&ctx, kxapi::Void(), &reply);
    }
  });
  std::atomic<long> messages{0}, bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int round = 0; round < 6; ++round) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        auto reader = stub_->ListenResourceChange(&ctx, kxapi::Void());
        kxapiv2::ResourceChangeInfo m;
        for (int i = 0; i < 2 && reader->Read(&m); ++i) {
          ++messages;
          Types t = resource_test::types_of(m);
          if (t.empty() || !std::is_sorted(t.begin(), t.end()) || std::adjacent_find(t.begin(), t.end()) != t.end())
            ++bad;
        }
        ctx.TryCancel();
        while (reader->Read(&m)) {
        }
        reader->Finish();
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  for (auto& t : background) t.join();
  EXPECT_GT(messages.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(eventually([&] { return notifier_->listener_count() == 0 && service_->open_streams() == 0; }));
}

}  // namespace
