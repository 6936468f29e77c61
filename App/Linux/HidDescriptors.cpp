#include "HidDescriptors.h"

#include <bitset>

namespace
{
    // The global items the choice depends on; Push and Pop save and restore
    // all of them together.
    struct Globals
    {
        uint32_t usagePage = 0;
        uint32_t reportId = 0;
    };

    // The kernel refuses a descriptor that pushes deeper than this, or pops,
    // ends a collection or closes a delimiter that is not open: such input
    // never gets a hidraw node, so reading simply stops there.
    constexpr int globalStackSize = 4;

    // The local items since the last main item, as far as the first usage is
    // concerned: the kernel completes a usage of 1 or 2 bytes with the page in
    // force when it is added, and again at the main item with the last page
    // declared, walking back from the last usage until one already has that
    // page. So the first usage takes the main item's page exactly when no
    // later short usage has it.
    struct Usages
    {
        bool any = false;
        uint32_t first = 0;
        bool firstShort = false;
        std::bitset<65536> laterShortPages;

        void clear()
        {
            any = firstShort = false;
            first = 0;
            laterShortPages.reset();
        }

        void add (uint32_t usage, size_t size, uint32_t usagePage)
        {
            const bool isShort = size <= 2;
            if (isShort)
                usage = (usage & 0xFFFF) | ((usagePage & 0xFFFF) << 16);
            if (! any)
            {
                any = true;
                first = usage;
                firstShort = isShort;
            }
            else if (isShort)
            {
                laterShortPages.set (usage >> 16);
            }
        }

        uint32_t firstAtMainItem (uint32_t usagePage) const
        {
            const uint32_t page = usagePage & 0xFFFF;
            if (firstShort && ! laterShortPages.test (page))
                return (first & 0xFFFF) | (page << 16);
            return first;
        }
    };

    enum ItemType { mainItem = 0, globalItem = 1, localItem = 2 };
}

HidReportDescriptorSummary readReportDescriptor (const uint8_t* d, size_t length)
{
    HidReportDescriptorSummary summary;
    if (d == nullptr)
        return summary;

    Globals global;
    Globals saved[globalStackSize];
    int pushed = 0;
    Usages usages;
    uint32_t usageMinimum = 0;
    int delimiterDepth = 0, delimiterBranch = 0;
    int collectionDepth = 0;

    for (size_t i = 0; i < length;)
    {
        const uint8_t prefix = d[i];
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (size > length - i - 1)
            break;
        uint32_t data = 0;
        for (size_t b = 0; b < size; ++b)
            data |= (uint32_t) d[i + 1 + b] << (8 * b);
        i += 1 + size;

        const int tag = prefix >> 4;
        switch ((prefix >> 2) & 3)
        {
            case mainItem:
            {
                if (tag == 0xA)         // Collection
                {
                    if (collectionDepth == 0 && ! summary.hasCollection)
                    {
                        summary.hasCollection = true;
                        // A collection without a usage of its own: the page in force.
                        summary.collectionUsage = usages.any ? usages.firstAtMainItem (global.usagePage)
                                                              : (global.usagePage & 0xFFFF) << 16;
                    }
                    ++collectionDepth;
                }
                else if (tag == 0xC)    // End Collection
                {
                    if (collectionDepth == 0)
                        return summary;
                    --collectionDepth;
                }
                else if (tag == 0x8 || tag == 0x9 || tag == 0xB)   // Input, Output, Feature
                {
                    summary.numberedReports |= global.reportId != 0;
                }
                usages.clear();
                usageMinimum = 0;
                delimiterDepth = delimiterBranch = 0;
                break;
            }

            case globalItem:
                switch (tag)
                {
                    case 0x0: global.usagePage = data; break;
                    case 0x8:
                        if (data == 0 || data > 255)
                            return summary;
                        global.reportId = data;
                        break;
                    case 0xA:           // Push
                        if (pushed == globalStackSize)
                            return summary;
                        saved[pushed++] = global;
                        break;
                    case 0xB:           // Pop
                        if (pushed == 0)
                            return summary;
                        global = saved[--pushed];
                        break;
                    default: break;
                }
                break;

            case localItem:
                switch (tag)
                {
                    case 0x0:           // Usage
                        if (delimiterBranch <= 1)
                            usages.add (data, size, global.usagePage);
                        break;
                    case 0x1:           // Usage Minimum
                        if (delimiterBranch <= 1)
                            usageMinimum = data;
                        break;
                    case 0x2:           // Usage Maximum: the range's usages, all of this item's size
                        if (delimiterBranch <= 1)
                        {
                            usages.add (usageMinimum, size, global.usagePage);
                            if (data != usageMinimum)
                                usages.add (data, size, global.usagePage);
                        }
                        break;
                    case 0xA:           // Delimiter: only the first set of alternative usages counts
                        if (data != 0)
                        {
                            if (delimiterDepth != 0)
                                return summary;
                            ++delimiterDepth;
                            ++delimiterBranch;
                        }
                        else
                        {
                            if (delimiterDepth < 1)
                                return summary;
                            --delimiterDepth;
                        }
                        break;
                    default: break;
                }
                break;

            default:                    // reserved items carry nothing the choice needs
                break;
        }
    }
    return summary;
}

int countHidInterfaces (const uint8_t* d, size_t length, int configurationValue)
{
    if (d == nullptr || length < 2 || d[0] < 2 || d[0] > length)
        return -1;

    std::bitset<256> hidInterfaces;
    bool found = false, inWanted = false;
    for (size_t i = d[0]; length - i >= 2;)
    {
        const size_t size = d[i];
        if (size < 2 || size > length - i)
            break;
        const uint8_t type = d[i + 1];

        if (type == 2 && size >= 6)             // configuration
        {
            if (inWanted)
                break;
            inWanted = ! found && (configurationValue < 0 || d[i + 5] == configurationValue);
            found |= inWanted;
        }
        else if (type == 4 && size >= 9 && inWanted && d[i + 5] == 3)    // interface of class HID
        {
            hidInterfaces.set (d[i + 2]);
        }
        i += size;
    }
    return found ? (int) hidInterfaces.count() : -1;
}
