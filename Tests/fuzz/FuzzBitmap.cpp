// The program's own bitmap reader on arbitrary bytes.
#include "ImageLoader.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto* copy = new uint8_t[size > 0 ? size : 1];
    std::memcpy (copy, data, size);
    const auto image = ImageLoader::readBitmap (copy, (int) size);
    if (image.isValid() && (image.getWidth() <= 0 || image.getHeight() <= 0
                            || (int64_t) image.getWidth() * image.getHeight() * 3 > (int64_t) size))
        __builtin_trap();
    delete[] copy;
    return 0;
}
