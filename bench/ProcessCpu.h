#pragma once

#include <cstdio>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

// CPU time (user + system) a running process has used so far, in seconds.
inline double cpuSecondsOf (pid_t pid)
{
    char path[64];
    std::snprintf (path, sizeof (path), "/proc/%d/stat", (int) pid);
    FILE* f = std::fopen (path, "r");
    if (f == nullptr)
        return 0;
    char buffer[1024] {};
    const size_t n = std::fread (buffer, 1, sizeof (buffer) - 1, f);
    std::fclose (f);
    buffer[n] = 0;
    // The fields after the command name, which ends with the last ')'.
    const char* p = std::strrchr (buffer, ')');
    unsigned long utime = 0, stime = 0;
    if (p != nullptr)
        std::sscanf (p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return (double) (utime + stime) / (double) sysconf (_SC_CLK_TCK);
}
