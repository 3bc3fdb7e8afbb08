// What the test process holds now, for checks that repeated work leaves threads and memory flat.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace testkit {

// How much resident memory a flat process may still gain over a test's repetitions: the
// sanitizers' own bookkeeping (shadow memory, a quarantine of freed blocks) grows with every
// allocation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long kRssSlackKiB = 4096;
#else
inline constexpr long kRssSlackKiB = 256;
#endif

// The threads of this process.
inline int Threads() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// Its resident memory in KiB.
inline long RssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace testkit
