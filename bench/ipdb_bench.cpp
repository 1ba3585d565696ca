// Benchmarks of the location database on full tables of 120,000 areas:
// the IPv4 and IPv6 lookups as target selection makes them (a read
// section, the search with the IPv4 neighbour refinement, the count), the
// bare searches, and loading each file with the `ipdb`/`ipdb6` commands
// (read, parse, sort, solve, publish).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ipdb/ipdb.h"
#include "support/support.h"

namespace {

constexpr int ROWS = MAXAREAS;
constexpr size_t PROBES = 1 << 16;
const char *codes[] = {"DE", "FR", "US", "JP", "BR", "AU", "KR", "NL", "CA", "GB", "IT", "ES", "SE", "NO", "PL"};
constexpr int NCODES = sizeof codes / sizeof codes[0];

// 120,000 IPv4 areas of 32768 addresses from 1.0.0.0 on, every 50th with
// a narrower area inside it, in the 7-column form.
std::string db4()
{
    std::string s;
    s.reserve((size_t)ROWS * 80);
    char line[160];
    for (int i = 0; i < ROWS; i++) {
        uint32_t first = 0x01000000u + (uint32_t)i * 32768u;
        uint32_t last = i % 50 == 49 ? first + 255 : first + 32767;
        snprintf(line, sizeof line, "\"%u\",\"%u\",\"ripencc\",\"1000000000\",\"%s\",\"XXX\",\"COUNTRY %d\"\n", first,
                 last, codes[i % NCODES], i % NCODES);
        s += line;
    }
    return s;
}

// 120,000 IPv6 /48 areas from 2001:db8:: on.
std::string db6()
{
    std::string s;
    s.reserve((size_t)ROWS * 80);
    char line[160];
    for (int i = 0; i < ROWS; i++) {
        unsigned hi = 0x0db8 + (unsigned)(i >> 16), lo = (unsigned)i & 0xffff;
        snprintf(line, sizeof line, "2001:%x:%x::-2001:%x:%x:ffff:ffff:ffff:ffff:ffff,%s,ripencc,20000101\n", hi,
                 lo, hi, lo, codes[i % NCODES]);
        s += line;
    }
    return s;
}

struct FILES {
    TempRoot root;
    std::string f4, f6;
    FILES()
    {
        kvn_test_reset();
        f4 = root.file("/db4.csv");
        f6 = root.file("/db6.csv");
        write_file(f4, db4());
        write_file(f6, db6());
        run_line("ipdb \"" + f4 + "\"");
        run_line("ipdb6 \"" + f6 + "\"");
        run_line("lgrp A \"DE,FR\"");
    }
};

FILES &files()
{
    static FILES f;
    return f;
}

// Addresses inside the tables' span, in a random order.
std::vector<uint32_t> probes4()
{
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint32_t> d(0x01000000u, 0x01000000u + (uint32_t)ROWS * 32768u - 1);
    std::vector<uint32_t> v(PROBES);
    for (uint32_t &a : v)
        a = d(rng);
    return v;
}

std::vector<std::array<uint8_t, 16>> probes6()
{
    std::mt19937 rng(43);
    std::uniform_int_distribution<int> d(0, ROWS - 1);
    std::vector<std::array<uint8_t, 16>> v(PROBES);
    for (auto &a : v) {
        int i = d(rng);
        unsigned hi = 0x0db8 + (unsigned)(i >> 16), lo = (unsigned)i & 0xffff;
        a = {0x20, 0x01, (uint8_t)(hi >> 8), (uint8_t)hi, (uint8_t)(lo >> 8), (uint8_t)lo};
        for (int k = 6; k < 16; k++)
            a[k] = (uint8_t)rng();
    }
    return v;
}

void BM_Locate4(benchmark::State &state)
{
    files();
    auto p = probes4();
    size_t i = 0;
    for (auto _ : state) {
        uint32_t a = p[i++ & (PROBES - 1)];
        uint8_t b[4] = {(uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a};
        benchmark::DoNotOptimize(ipdb_locate4(b));
    }
}
BENCHMARK(BM_Locate4);

void BM_Find4(benchmark::State &state)
{
    files();
    auto p = probes4();
    const IPDBVIEW *v = ipdb_view();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ipdb_find4(v, p[i++ & (PROBES - 1)]));
}
BENCHMARK(BM_Find4);

void BM_Locate6(benchmark::State &state)
{
    files();
    auto p = probes6();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ipdb_locate6(p[i++ & (PROBES - 1)].data()));
}
BENCHMARK(BM_Locate6);

void BM_Find6(benchmark::State &state)
{
    files();
    auto p = probes6();
    const IPDBVIEW *v = ipdb_view();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ipdb_find6(v, p[i++ & (PROBES - 1)].data()));
}
BENCHMARK(BM_Find6);

// A whole load with the command, the file in the page cache.
void load(benchmark::State &state, const char *command, const std::string &path)
{
    std::string line = std::string(command) + " \"" + path + "\"";
    for (auto _ : state) {
        int r = 0;
        run_line(line, &r);
        if (r != 1)
            state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_Load4(benchmark::State &state)
{
    load(state, "ipdb", files().f4);
}
BENCHMARK(BM_Load4)->Unit(benchmark::kMillisecond);

void BM_Load6(benchmark::State &state)
{
    load(state, "ipdb6", files().f6);
}
BENCHMARK(BM_Load6)->Unit(benchmark::kMillisecond);

} // namespace
