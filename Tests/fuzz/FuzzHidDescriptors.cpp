// The HID report descriptor reader and the USB configuration reader on
// arbitrary bytes: what sysfs or a node's ioctl hands over is outside input.
#include "HidDescriptors.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto* copy = new uint8_t[size > 0 ? size : 1];
    std::memcpy (copy, data, size);
    const auto summary = readReportDescriptor (copy, size);
    if (! summary.hasCollection && summary.collectionUsage != 0)
        __builtin_trap();
    const int configuration = size > 0 ? copy[0] % 4 - 1 : -1;
    if (countHidInterfaces (copy, size, configuration) > 256)
        __builtin_trap();
    delete[] copy;
    return 0;
}
