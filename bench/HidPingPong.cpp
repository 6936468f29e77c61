// zqd-hid-pingpong NODE [COUNT]: the baseline for the updater's per-packet cost
// on a real kernel. Sends 64-byte reports to a controller that answers each with
// itself (zqd-gadget-sim --echo) and times each round trip, with nothing of the
// updater in between: the same hidraw node, the same framing, one report at a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: zqd-hid-pingpong NODE [COUNT]\n");
        return 2;
    }
    const int count = argc > 2 ? std::atoi (argv[2]) : 2000;
    const int fd = ::open (argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        std::perror (argv[1]);
        return 1;
    }

    std::vector<double> us;
    unsigned char out[65] {}, in[64];
    for (int i = -50; i < count; ++i)      // the first 50 warm up
    {
        out[1] = 0xF3;
        out[2] = (unsigned char) i;
        const auto start = std::chrono::steady_clock::now();
        if (::write (fd, out, sizeof (out)) != (ssize_t) sizeof (out))
        {
            std::perror ("write");
            return 1;
        }
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, 2000) <= 0 || ::read (fd, in, sizeof (in)) != 64 || in[1] != (unsigned char) i)
        {
            std::fprintf (stderr, "no echo for report %d\n", i);
            return 1;
        }
        if (i >= 0)
            us.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count());
    }
    std::sort (us.begin(), us.end());
    std::printf ("pingpong n=%zu median_us=%.0f p99_us=%.0f\n", us.size(), us[us.size() / 2], us[us.size() * 99 / 100]);
    return 0;
}
