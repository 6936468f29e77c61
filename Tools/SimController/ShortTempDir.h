#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// umockdev keeps its testbed in the temp directory, together with the unix
// sockets through which its preload emulates ioctls
// (<TMPDIR>/umockdev.XXXXXX/ioctl/dev/hidrawN, 35 bytes below TMPDIR). A
// socket's path holds at most 107 bytes, so under a deep TMPDIR, such as a
// build tree inside a deep checkout, no emulated device can even be opened.
//
// Made at the start of main, before any thread runs (GLib reads TMPDIR once):
// when TMPDIR is deeper than that allows, this process and its children use a
// private folder under /tmp instead, which goes with this object. When no such
// folder can be made, it says so on standard error and changes nothing.
class ShortTempDir
{
public:
    static constexpr size_t maxLength = 64;

    ShortTempDir()
    {
        const char* current = std::getenv ("TMPDIR");
        if (current == nullptr || std::strlen (current) <= maxLength)
            return;

        char name[] = "/tmp/zqd-XXXXXX";
        if (::mkdtemp (name) == nullptr)
        {
            std::fprintf (stderr, "the temp directory %s is too deep for the emulated devices' sockets "
                                  "(%zu bytes, at most %zu), and no folder can be made in /tmp instead: %s\n",
                          current, std::strlen (current), maxLength, std::strerror (errno));
            return;
        }
        path = name;
        ::setenv ("TMPDIR", name, 1);
    }

    ~ShortTempDir()
    {
        std::error_code ignored;
        if (! path.empty())
            std::filesystem::remove_all (path, ignored);
    }

    ShortTempDir (const ShortTempDir&) = delete;
    ShortTempDir& operator= (const ShortTempDir&) = delete;

private:
    std::string path;
};
