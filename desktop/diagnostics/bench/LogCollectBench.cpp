// Packs every regular file of a folder (with its sub-folders) into a zip archive the way log
// collection does, and reports the time and rate. Run by scripts/bench-logcollect.sh, which sets
// the rate beside `zip -r` on the same folder.
//
//   bench_logcollect <folder> <archive>
//   -> bytes=<input bytes> files=<count> seconds=<elapsed> rate_mb_s=<MB/s>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/LogCollection.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <archive>\n", argv[0]);
    return 2;
  }
  std::vector<std::string> files;
  std::uintmax_t bytes = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(argv[1], error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    files.push_back(it->path().string());
    bytes += it->file_size();
  }
  if (error || files.empty()) {
    std::fprintf(stderr, "no files in %s\n", argv[1]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool made = Velmora::CreateZipArchive(files, argv[2]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!made) {
    std::fprintf(stderr, "the archive was not made\n");
    return 1;
  }
  std::printf("bytes=%ju files=%zu seconds=%.3f rate_mb_s=%.1f\n", bytes, files.size(), seconds,
              static_cast<double>(bytes) / 1e6 / seconds);
  return 0;
}
