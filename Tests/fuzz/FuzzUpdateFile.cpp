// The update file check on arbitrary bytes.
#include "UpdaterEngine.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static UpdaterEngine* engine = new UpdaterEngine();
    // A copy of exactly `size` bytes, so that a read past the end is caught.
    auto* copy = new unsigned char[size];
    std::memcpy (copy, data, size);
    const auto check = engine->checkUpdateBytes (copy, size, UpdaterEngine::modelTag);

    if (check.reason == UpdateFileCheck::ok)
    {
        int64_t total = 0;
        for (int i = 0; i < UpdaterEngine::numSections; ++i)
            total += engine->getSectionSize (i) + 38;
        if (total + 36 > (int64_t) size || check.result != (int) size - 492)
            __builtin_trap();
    }
    delete[] copy;
    return 0;
}
