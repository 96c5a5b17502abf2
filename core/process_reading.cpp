#include "core/process_reading.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace {

// Seconds since the epoch at which the machine booted, from /proc/stat's btime.
bool BootTime(double* seconds) {
  FILE* file = fopen("/proc/stat", "re");
  if (file == nullptr) {
    return false;
  }
  char line[256];
  bool found = false;
  unsigned long long boot = 0;
  while (fgets(line, sizeof line, file) != nullptr) {
    if (sscanf(line, "btime %llu", &boot) == 1) {
      found = true;
      break;
    }
  }
  fclose(file);
  *seconds = static_cast<double>(boot);
  return found;
}

uint64_t CountDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 0;
  }
  uint64_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the one this listing holds
}

}  // namespace

ProcessReading ReadProcess() {
  ProcessReading reading;
  FILE* file = fopen("/proc/self/stat", "re");
  if (file == nullptr) {
    return reading;
  }
  char text[1024];
  size_t length = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[length] = '\0';
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const char* rest = strrchr(text, ')');
  double boot = 0;
  if (rest == nullptr || !BootTime(&boot)) {
    return reading;
  }
  unsigned long long utime = 0, stime = 0, threads = 0, start = 0, vsize = 0, rss = 0;
  // Fields 3 (state) to 24 (rss), of which 14, 15, 20, 22, 23 and 24 are kept.
  int matched = sscanf(rest + 1,
                       " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d "
                       "%llu %*d %llu %llu %llu",
                       &utime, &stime, &threads, &start, &vsize, &rss);
  if (matched != 6) {
    return reading;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  reading.startTimeSeconds = boot + static_cast<double>(start) / ticks;
  reading.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  reading.virtualBytes = vsize;
  reading.residentBytes = rss * page;
  reading.threads = threads;
  reading.openDescriptors = CountDescriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    reading.maxDescriptors = limit.rlim_cur;
  }
  reading.valid = true;
  return reading;
}
