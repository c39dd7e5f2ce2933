// Micro benchmarks of the per-chunk work of a relayed stream: Base64 both ways and the
// writing and reading of one 64 KiB "stream_data" message, with the minor page faults per
// chunk as a counter. With LARKHOME_BENCH_TUNE_ALLOCATOR=1 in the environment the run starts
// with larkhome::tune_allocator(), so two runs show what the allocator settings change.
//
//   ./build/bench/codec_bench [--benchmark_filter=...]
#if __has_include("larkhome/common/allocator.h")
#include "larkhome/common/allocator.h"
#define LARKHOME_BENCH_HAS_TUNING 1
#endif
#include "larkhome/common/base64.h"
#include "larkhome/common/tunnel_message.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <sys/resource.h>

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string random_bytes(std::size_t n) {
    std::mt19937_64 rng(42);
    std::string out(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

long minor_faults() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// Minor page faults of this thread per iteration, set once the loop is over.
class FaultCounter {
public:
    explicit FaultCounter(benchmark::State& state) : state_(state), start_(minor_faults()) {}
    ~FaultCounter() {
        state_.counters["faults/chunk"] = benchmark::Counter(static_cast<double>(minor_faults() - start_),
                                                             benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    long start_;
};

larkhome::TunnelMessage stream_chunk(const std::string& bytes) {
    larkhome::TunnelMessage m = larkhome::TunnelMessage::simple("stream_data");
    m.request_id = "req_0123456789abcdef";
    m.data = bytes;
    return m;
}

void BM_Base64Encode(benchmark::State& state) {
    const std::string bytes = random_bytes(static_cast<std::size_t>(state.range(0)));
    FaultCounter faults(state);
    for (auto _ : state) benchmark::DoNotOptimize(larkhome::base64::encode(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(kChunk)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = larkhome::base64::encode(random_bytes(static_cast<std::size_t>(state.range(0))));
    FaultCounter faults(state);
    for (auto _ : state) benchmark::DoNotOptimize(larkhome::base64::decode(text));
    // Counted in decoded bytes, like the encoder, so both figures compare.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(kChunk)->Arg(1 << 20);

void BM_WriteStreamDataDesktop(benchmark::State& state) {
    const auto m = stream_chunk(random_bytes(kChunk));
    FaultCounter faults(state);
    for (auto _ : state) benchmark::DoNotOptimize(larkhome::write_tunnel_message_desktop(m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_WriteStreamDataDesktop)->ThreadRange(1, 4)->UseRealTime();

void BM_WriteStreamDataRelay(benchmark::State& state) {
    const auto m = stream_chunk(random_bytes(kChunk));
    FaultCounter faults(state);
    for (auto _ : state) benchmark::DoNotOptimize(larkhome::write_tunnel_message_relay(m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_WriteStreamDataRelay);

void BM_ReadStreamData(benchmark::State& state) {
    const std::string text = larkhome::write_tunnel_message_desktop(stream_chunk(random_bytes(kChunk)));
    FaultCounter faults(state);
    for (auto _ : state) {
        auto r = larkhome::read_tunnel_message(text);
        if (!r) state.SkipWithError("stream_data not read");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_ReadStreamData)->ThreadRange(1, 4)->UseRealTime();

// One chunk's whole trip through the codec: written by the desktop, read by the relay.
void BM_ChunkRoundTrip(benchmark::State& state) {
    const auto m = stream_chunk(random_bytes(kChunk));
    FaultCounter faults(state);
    for (auto _ : state) {
        auto r = larkhome::read_tunnel_message(larkhome::write_tunnel_message_desktop(m));
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_ChunkRoundTrip)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const char* tune = std::getenv("LARKHOME_BENCH_TUNE_ALLOCATOR");
#ifdef LARKHOME_BENCH_HAS_TUNING
    const bool tuned = tune && std::strcmp(tune, "1") == 0 && larkhome::tune_allocator();
#else
    const bool tuned = false;
#endif
    benchmark::AddCustomContext("allocator", tuned ? "tuned" : "glibc defaults");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
