// Catalogue speed: one save_marks-sized batch of 1,000 marks, and the marks of
// a 10,000-photo folder loaded in one call (half of them classified), on a
// catalogue in a temporary folder. Prints the median and the range of N runs.
//
//   build/store_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "library/store.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-36s median %8.2f ms   min %8.2f   max %8.2f   (%zu runs)\n", what, ms[ms.size() / 2], ms.front(),
              ms.back(), ms.size());
}

std::string photo(int folder, int i) {
  char name[96];
  std::snprintf(name, sizeof name, "/home/u/Pictures/Shoot %03d/DSC_%05d.NEF", folder, i);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  char tmpl[] = "/tmp/kavro-store-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path db = dir / "catalog.sqlite";
  const char* labels[] = {"none", "red", "green", "blue"};

  // A catalogue that already knows a few shoots.
  {
    std::vector<store::Mark> seed;
    for (int f = 0; f < 20; ++f)
      for (int i = 0; i < 1000; ++i) seed.push_back({photo(100 + f, i), std::uint8_t(i % 6), labels[i % 4], 0});
    if (auto r = store::save(db, seed); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
  }

  std::vector<double> save_ms, update_ms, load_ms;
  for (int run = 0; run < runs; ++run) {
    std::vector<store::Mark> batch;
    for (int i = 0; i < 1000; ++i)
      batch.push_back({photo(run, i), std::uint8_t(i % 6), labels[i % 4], std::int8_t(i % 3 - 1)});
    auto t0 = Clock::now();
    if (auto r = store::save(db, batch); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    save_ms.push_back(ms_since(t0));

    for (auto& m : batch) m.rating = std::uint8_t((m.rating + 1) % 6);
    t0 = Clock::now();
    if (auto r = store::save(db, batch); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    update_ms.push_back(ms_since(t0));
  }

  // 10,000 paths of which 5,000 have a row.
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) paths.push_back(photo(100 + i % 5, i / 5));
  for (int i = 0; i < 5000; ++i) paths.push_back(photo(900, i));
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    auto marks = store::load(db, paths);
    load_ms.push_back(ms_since(t0));
    if (!marks || marks->size() != 5000) return std::fprintf(stderr, "unexpected load result\n"), 1;
  }

  report("save 1,000 new marks (one call)", save_ms);
  report("save 1,000 changed marks (one call)", update_ms);
  report("load 10,000 paths (one call)", load_ms);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
