// Sealing and opening of 1 KiB, 64 KiB, 1 MiB and 10 MiB payloads against raw OpenSSL
// AES-256-GCM over the same bytes, measured in the same run (thread CPU time).
// Goals: from 1 MiB up, Sealer::seal (base64url text included) takes at most 2.5x the time of
// raw AES-256-GCM (the "x_raw" counter of BM_Seal; BM_Open reports the same ratio for
// opening); sealing a 1,000-task snapshot event with PairSealer::sealEvent takes at most 1.5x
// the time of encoding the event alone (the "x_encode" counter of BM_SealSnapshotEvent; the
// "warm:1" run is the one to judge it by, see WarmAllocator).
#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/event.hpp"
#include "MobrelProtocol/pair_sealer.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace MOBREL_UNITY_ID {

using mobrel::protocol::Bytes;
using mobrel::protocol::Sealed;
using mobrel::protocol::Sealer;
// Thread CPU time (user and system, page faults included): the ratios stay meaningful on a
// machine that is busy with other work, where wall time mostly measures waiting for a core.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};

const Bytes kKey(32, 0x11);
const std::uint8_t kNonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::string_view kLabel = "mobrel.v1.artifact|agent-1|object-1";

Bytes payload(std::size_t n) {
  Bytes out(n);
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

const EVP_CIPHER* gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// The baseline: one EVP context per message, as cheap as OpenSSL allows, into a buffer that
// is already there.
void rawEncrypt(const Bytes& plaintext, Bytes& out, std::uint8_t tag[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  if (EVP_EncryptInit_ex2(ctx, gcm(), kKey.data(), kNonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kLabel.data()),
                        static_cast<int>(kLabel.size())) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) {
    throw std::runtime_error("raw encryption failed");
  }
  EVP_CIPHER_CTX_free(ctx);
}

void rawDecrypt(const Bytes& ciphertext, Bytes& out, std::uint8_t tag[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  if (EVP_DecryptInit_ex2(ctx, gcm(), kKey.data(), kNonce, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kLabel.data()),
                        static_cast<int>(kLabel.size())) != 1 ||
      EVP_DecryptUpdate(ctx, out.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1) {
    throw std::runtime_error("raw decryption failed");
  }
  EVP_CIPHER_CTX_free(ctx);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration times one seal and one raw encryption of the same bytes, alternating so
// that both see the same machine state; the reported time is the seal's.
void BM_Seal(benchmark::State& state) {
  const Bytes plaintext = payload(static_cast<std::size_t>(state.range(0)));
  const Sealer sealer(kKey);
  Bytes rawOut(plaintext.size());
  std::uint8_t tag[16];
  double sealTime = 0, rawTime = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Sealed sealed = sealer.seal(plaintext, kLabel);
    const auto t1 = Clock::now();
    rawEncrypt(plaintext, rawOut, tag);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(sealed.text.data());
    benchmark::DoNotOptimize(rawOut.data());
    sealTime += seconds(t1 - t0);
    rawTime += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["raw_us"] = benchmark::Counter(rawTime * 1e6 / static_cast<double>(state.iterations()));
  state.counters["x_raw"] = sealTime / rawTime;
}

void BM_Open(benchmark::State& state) {
  const Bytes plaintext = payload(static_cast<std::size_t>(state.range(0)));
  const Sealer sealer(kKey);
  const Sealed sealed = sealer.seal(plaintext, kLabel);
  Bytes rawCiphertext(plaintext.size()), rawOut(plaintext.size());
  std::uint8_t tag[16];
  rawEncrypt(plaintext, rawCiphertext, tag);
  double openTime = 0, rawTime = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Bytes opened = sealer.open(sealed, kLabel);
    const auto t1 = Clock::now();
    rawDecrypt(rawCiphertext, rawOut, tag);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(opened.data());
    benchmark::DoNotOptimize(rawOut.data());
    openTime += seconds(t1 - t0);
    rawTime += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["raw_us"] = benchmark::Counter(rawTime * 1e6 / static_cast<double>(state.iterations()));
  state.counters["x_raw"] = openTime / rawTime;
}

#define SEALING_SIZES ->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(10 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Seal) SEALING_SIZES;
BENCHMARK(BM_Open) SEALING_SIZES;

mobrel::protocol::Snapshot thousandTaskSnapshot() {
  using namespace mobrel::protocol;
  Snapshot snapshot;
  snapshot.seq = 4711;
  snapshot.generatedAt = "2025-03-01T08:05:09Z";
  AgentInfo agent{};
  agent.agentId = "agent-1";
  agent.name = "Studio";
  agent.online = true;
  agent.lastSeenAt = "2025-03-01T08:05:09Z";
  agent.appVersion = "1.4.0";
  snapshot.agents.push_back(agent);
  for (int i = 0; i < 1000; ++i) {
    TaskRecord task{};
    task.id = "codex:019a" + std::to_string(100000 + i);
    task.agentId = "agent-1";
    task.source = TaskSource::codex;
    task.title = "Refactor the session store and add tests " + std::to_string(i);
    task.projectPath = "/Users/me/Projects/app-" + std::to_string(i % 20);
    task.projectName = "app-" + std::to_string(i % 20);
    task.status = i % 3 == 0 ? TaskStatus::running : TaskStatus::completed;
    task.lastMessage = std::string(200, 'm');
    task.origin = TaskOrigin::watch;
    task.controllable = true;
    task.startedAt = "2025-03-01T08:05:09Z";
    task.updatedAt = "2025-03-01T08:06:09Z";
    task.model = "gpt-5-codex";
    snapshot.tasks.push_back(std::move(task));
  }
  for (int i = 0; i < 20; ++i) {
    snapshot.projects.push_back(Project{.agentId = "agent-1",
                                        .path = "/Users/me/Projects/app-" + std::to_string(i),
                                        .name = "app-" + std::to_string(i),
                                        .lastUsedAt = "2025-03-01T08:05:09Z",
                                        .pinned = false});
  }
  return snapshot;
}

// With "warm" set, the allocator keeps the memory it is given back while the benchmark runs.
// By default it returns the top of the heap after an iteration, and encoding the whole event,
// whose tree and text run to megabytes, then faults fresh pages in on the next one: most of
// its time goes there, which flatters the sealing, whose records are small. With freed memory
// kept, both sides run on warm memory and the ratio compares their work alone. The agent runs
// with the default, so both are measured.
class WarmAllocator {
 public:
  explicit WarmAllocator(bool on) : on_(on) {
    if (!on_) return;
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest the allocator takes
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  ~WarmAllocator() {
    if (!on_) return;
    mallopt(M_MMAP_THRESHOLD, 128 << 10);  // the allocator's defaults
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
  }
  WarmAllocator(const WarmAllocator&) = delete;
  WarmAllocator& operator=(const WarmAllocator&) = delete;

 private:
  bool on_;
};

// Each iteration encodes the event once and seals it once; the reported time is the seal's.
void BM_SealSnapshotEvent(benchmark::State& state) {
  using namespace mobrel::protocol;
  const WarmAllocator warm(state.range(0) != 0);
  const Event event = Event::makeSnapshot(thousandTaskSnapshot());
  const PairSealer sealer(PairKey(Bytes(32, 0x33)));
  double sealTime = 0, encodeTime = 0;
  std::size_t encodedBytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    SealedEvent sealed = sealer.sealEvent(event, "agent-1");
    const auto t1 = Clock::now();
    std::string encoded = ProtocolJSON::encode(event);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(sealed.snapshot->tasks.data());
    benchmark::DoNotOptimize(encoded.data());
    encodedBytes = encoded.size();
    sealTime += seconds(t1 - t0);
    encodeTime += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["encode_us"] = benchmark::Counter(encodeTime * 1e6 / static_cast<double>(state.iterations()));
  state.counters["x_encode"] = sealTime / encodeTime;
  state.counters["json_bytes"] = static_cast<double>(encodedBytes);
}
BENCHMARK(BM_SealSnapshotEvent)->ArgName("warm")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
