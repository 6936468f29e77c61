#include "FileReading.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

WholeFile readWholeFile (const juce::File& file, int64_t maxLength)
{
    WholeFile r;
    const auto unreadableBecause = [&r] (const juce::String& why)
    {
        r.outcome = WholeFile::Outcome::unreadable;
        r.why = why;
        return std::move (r);
    };
    const auto systemWord = [] (int error) { return juce::String (std::strerror (error)).toLowerCase(); };

    // The two need different fixes, and open() tells which.
    const auto path = file.getFullPathName();
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        const int error = errno;
        struct stat link {};
        if ((error == ENOENT || error == ENOTDIR) && ! (::lstat (path.toRawUTF8(), &link) == 0 && S_ISLNK (link.st_mode)))
            return r;
        return unreadableBecause (systemWord (error));
    }
    struct Closer { int fd; ~Closer() { ::close (fd); } } closer { fd };

    struct stat st {};
    if (::fstat (fd, &st) != 0)
        return unreadableBecause (systemWord (errno));
    if (S_ISDIR (st.st_mode))
        return unreadableBecause ("it is a folder");

    r.fileLength = (int64_t) st.st_size;
    if (r.fileLength > maxLength)
    {
        r.outcome = WholeFile::Outcome::tooLarge;
        return r;
    }

    const auto length = (size_t) r.fileLength;
    r.bytes.reset (new (std::nothrow) unsigned char[length + 1]);
    if (r.bytes == nullptr)
    {
        r.outcome = WholeFile::Outcome::tooLarge;
        return r;
    }
    for (size_t done = 0; done < length;)
    {
        const auto n = ::read (fd, r.bytes.get() + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return unreadableBecause (systemWord (errno));
        if (n == 0)
            return unreadableBecause ("reading stopped short");
        done += (size_t) n;
    }

    r.length = length;
    r.outcome = WholeFile::Outcome::read;
    return r;
}
