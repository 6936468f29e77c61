// calcCRC and the update file check on 16 MiB, beside a memchr scan of the same
// bytes in the same run (what reading memory alone costs here).
#include "UpdateFile.h"
#include "UpdaterEngine.h"
#include "UpdateFileMaker.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

namespace
{
    constexpr size_t mib16 = 16u << 20;
    double memchrSecondsPerByte = 0;

    const std::vector<uint8_t>& bytes()
    {
        // No zero byte, so that the memchr scan for one reads every byte.
        static const auto b = []
        {
            auto v = updmaker::patternBytes (mib16, 99);
            for (auto& x : v)
                x = x == 0 ? 1 : x;
            return v;
        }();
        return b;
    }

    double memchrSecondsPerByteNow()
    {
        const auto& b = bytes();
        double best = 1e9;
        for (int i = 0; i < 20; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            benchmark::ClobberMemory();
            const void* volatile data = b.data();
            benchmark::DoNotOptimize (std::memchr (data, 0, b.size()));
            best = std::min (best, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
        }
        return best / double (b.size());
    }

    void report (benchmark::State& state, size_t bytesPerIteration, const std::chrono::duration<double>& elapsed)
    {
        const double perByte = elapsed.count() / double (state.iterations()) / double (bytesPerIteration);
        state.SetBytesProcessed (int64_t (state.iterations()) * int64_t (bytesPerIteration));
        state.counters["x_memchr"] = perByte / memchrSecondsPerByte;
    }

    template <typename Fn>
    void timed (benchmark::State& state, size_t size, Fn&& fn)
    {
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state)
        {
            benchmark::ClobberMemory();   // keeps pure calls from being hoisted
            fn();
        }
        report (state, size, std::chrono::steady_clock::now() - start);
    }
}

static void BM_memchr_baseline (benchmark::State& state)
{
    const auto& b = bytes();
    // The data holds no zero byte: the scan reads every byte.
    timed (state, b.size(), [&] { const void* volatile data = b.data(); benchmark::DoNotOptimize (std::memchr (data, 0, b.size())); });
}
BENCHMARK (BM_memchr_baseline)->Unit (benchmark::kMillisecond);

static void BM_calcCRC (benchmark::State& state)
{
    const auto& b = bytes();
    timed (state, b.size(), [&] { benchmark::DoNotOptimize (UpdateFile::calcCRC (b.data(), (int64_t) b.size())); });
}
BENCHMARK (BM_calcCRC)->Unit (benchmark::kMillisecond);

static void BM_calcCRC_bitSerial (benchmark::State& state)
{
    const auto& b = bytes();
    timed (state, b.size(), [&] { benchmark::DoNotOptimize (updmaker::crc16 (b.data(), b.size())); });
}
BENCHMARK (BM_calcCRC_bitSerial)->Unit (benchmark::kMillisecond)->Iterations (2);

static void BM_checkUPD_16MiB (benchmark::State& state)
{
    // Twelve sections adding up to the largest payload the protocol can announce.
    std::vector<updmaker::Section> sections (12);
    const size_t total = (1u << 24) - 1;
    for (size_t i = 0; i < 12; ++i)
        sections[i] = { updmaker::patternBytes (total / 12 + (i < total % 12 ? 1 : 0), (uint32_t) i), true };

    const auto dir = juce::File::createTempFile ("bench");
    dir.createDirectory();
    const auto file = updmaker::makeUpdateFile (sections);
    updmaker::writeFile (dir.getChildFile ("ZQD-4400_UP.upd").getFullPathName().toStdString(), file);

    const auto path = dir.getChildFile ("ZQD-4400_UP.upd");
    timed (state, file.size(), [&] { benchmark::DoNotOptimize (UpdateFile::read (path, UpdaterEngine::modelTag).payloadSize); });
    dir.deleteRecursively();
}
BENCHMARK (BM_checkUPD_16MiB)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    memchrSecondsPerByte = memchrSecondsPerByteNow();
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
