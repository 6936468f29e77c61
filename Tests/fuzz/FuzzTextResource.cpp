// The text resource parser on arbitrary resources: the first byte picks the
// section and the number of entries wanted, the rest is the resource.
#include "TxtLoader.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    static const FlgTable sections[] = { FLG_NONE, FLG_FONT_MAC, FLG_LANG, FLG_STR, FLG_FONT_LINUX };
    const FlgTable section = sections[data[0] % 5];
    const int max = 1 + (data[0] >> 3) % 30;

    // Exactly the resource's bytes on the heap: no terminator to lean on.
    const size_t length = size - 1;
    char* copy = new char[length > 0 ? length : 1];
    std::memcpy (copy, data + 1, length);
    const char* pointer = copy;
    const int len = (int) length;

    juce::String out[30];
    TxtLoader::getInstance()->Load (&pointer, &len, section, out, max);

    // Read on one line as the parser hands it over: at most 2047 bytes and a NUL.
    char line[TxtLoader::maxLine + 1];
    char entry[TxtLoader::maxLine + 1];
    const size_t n = std::min (length, (size_t) TxtLoader::maxLine);
    std::memcpy (line, data + 1, n);
    line[n] = 0;
    TxtLoader::getInstance()->Read (line, entry);
    if (std::strlen (entry) > n)
        __builtin_trap();

    delete[] copy;
    return 0;
}
