// The update file check on arbitrary bytes.
#include "UpdateFile.h"
#include "UpdaterEngine.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so that a read past the end is caught.
    auto* copy = new unsigned char[size];
    std::memcpy (copy, data, size);
    const auto file = UpdateFile::parse (copy, size, UpdaterEngine::modelTag);

    if (file.reason == UpdateFile::ok)
    {
        // A passed file has a version of three digits and something to send.
        int64_t total = 0, marked = 0;
        for (int i = 0; i < UpdateFile::numSections; ++i)
        {
            total += file.sectionSize[i] + 38;
            marked += file.sectionUpdate[i] ? file.sectionSize[i] : 0;
        }
        if (total + 36 > (int64_t) size || file.payloadSize != (int) size - 492
             || file.version < 0 || file.version > 999 || marked == 0)
            __builtin_trap();
    }
    delete[] copy;
    return 0;
}
