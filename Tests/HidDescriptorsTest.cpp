#include "HidDescriptors.h"
#include "SimTransport.h"

#include <gtest/gtest.h>

#include <vector>

TEST (HidReportDescriptor, CollectionUsageAndNumberedReportsAsTheKernelReadsThemSaveAUsagelessCollection)
{
    struct Case { const char* name; std::vector<uint8_t> bytes; uint32_t usage; bool numbered; };
    const Case cases[] = {
        { "controller", SimTransport::controllerReportDescriptor(), 0xFF000001, false },
        { "numbered", SimTransport::numberedReportDescriptor(), 0xFF000001, true },
        { "keyboard", SimTransport::keyboardReportDescriptor(), 0x00010006, false },
        // a 4-byte Usage carries its own page, whatever page is in force
        { "4-byte usage", { 0x05, 0x01, 0x0B, 0x01, 0x00, 0x00, 0xFF, 0xA1, 0x01, 0xC0 }, 0xFF000001, false },
        { "4-byte usage page", { 0x07, 0x00, 0xFF, 0x00, 0x00, 0x09, 0x01, 0xA1, 0x01, 0xC0 }, 0xFF000001, false },
        // Pop restores the page pushed, so the vendor page is gone at the collection
        { "push and pop", { 0x05, 0x01, 0xA4, 0x06, 0x00, 0xFF, 0xB4, 0x09, 0x02, 0xA1, 0x01, 0xC0 }, 0x00010002, false },
        // and a Report ID declared between them numbers nothing after the Pop
        { "report ID popped", { 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xA4, 0x85, 0x01, 0xB4,
                                0x75, 0x08, 0x95, 0x40, 0x09, 0x02, 0x81, 0x02, 0xC0 }, 0xFF000001, false },
        { "report ID pushed", { 0x85, 0x02, 0xA4, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xB4,
                                0x75, 0x08, 0x95, 0x40, 0x09, 0x02, 0x81, 0x02, 0xC0 }, 0xFF000001, true },
        // a Report ID with no report after it declares no numbered report
        { "report ID alone", { 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0xC0 }, 0xFF000001, false },
        // the page declared last before the collection completes a short usage
        { "page after usage", { 0x09, 0x01, 0x06, 0x00, 0xFF, 0xA1, 0x01, 0xC0 }, 0xFF000001, false },
        // the first top-level collection counts, not a later or a nested one
        { "second collection", { 0x06, 0x01, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0 }, 0xFF010001, false },
        { "nested collection", { 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x00, 0xC0, 0xC0 }, 0xFF000001, false },
        // Not as the kernel, which gives a collection without a usage of its
        // own usage 0 (page 0): the page in force is kept, the one sign that the
        // interface is vendor-defined. Page 0 would pass such an update
        // interface over beside a keyboard; a standard page stays standard.
        { "collection without usage: the page in force, not the kernel's 0", { 0x06, 0x00, 0xFF, 0xA1, 0x01, 0xC0 }, 0xFF000000, false },
        { "collection without usage, generic desktop page", { 0x05, 0x01, 0xA1, 0x01, 0xC0 }, 0x00010000, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto summary = readReportDescriptor (c.bytes.data(), c.bytes.size());
        EXPECT_TRUE (summary.hasCollection);
        EXPECT_EQ (summary.collectionUsage, c.usage);
        EXPECT_EQ (summary.usagePage(), (int) (c.usage >> 16));
        EXPECT_EQ (summary.numberedReports, c.numbered);
    }

    const std::vector<uint8_t> noCollection { 0x06, 0x00, 0xFF, 0x09, 0x01 };
    const auto none = readReportDescriptor (noCollection.data(), noCollection.size());
    EXPECT_FALSE (none.hasCollection);
    EXPECT_EQ (none.usagePage(), 0);

    // Cut anywhere, nothing is read past the end (ASan watches the copy).
    for (const auto& c : cases)
        for (size_t n = 0; n < c.bytes.size(); ++n)
        {
            std::vector<uint8_t> cut (c.bytes.begin(), c.bytes.begin() + (long) n);
            readReportDescriptor (cut.data(), cut.size());
        }
}

TEST (UsbConfigurationDescriptors, HidInterfacesOfTheConfiguration)
{
    const std::vector<uint8_t> device { 18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x2A, 0x7D, 0x20, 0x00, 0x02, 0x01, 1, 2, 3, 2 };
    auto configuration = [] (uint8_t value, std::vector<std::vector<uint8_t>> interfaces)
    {
        std::vector<uint8_t> bytes { 9, 2, 0, 0, (uint8_t) interfaces.size(), value, 0, 0x80, 50 };
        for (const auto& i : interfaces)
        {
            bytes.insert (bytes.end(), i.begin(), i.end());
            bytes.insert (bytes.end(), { 9, 0x21, 0x11, 0x01, 0, 1, 0x22, 34, 0 });   // a HID class descriptor
        }
        return bytes;
    };
    auto interface = [] (uint8_t number, uint8_t alternate, uint8_t cls) { return std::vector<uint8_t> { 9, 4, number, alternate, 1, cls, 0, 0, 0 }; };

    auto join = [&] (std::vector<std::vector<uint8_t>> parts)
    {
        std::vector<uint8_t> all = device;
        for (const auto& p : parts)
            all.insert (all.end(), p.begin(), p.end());
        return all;
    };

    // Audio and MIDI interfaces beside two HID ones; an alternate setting counts once.
    const auto composite = join ({ configuration (1, { interface (0, 0, 1), interface (1, 0, 1), interface (2, 0, 3),
                                                      interface (3, 0, 3), interface (3, 1, 3) }) });
    EXPECT_EQ (countHidInterfaces (composite.data(), composite.size(), 1), 2);
    EXPECT_EQ (countHidInterfaces (composite.data(), composite.size(), -1), 2);
    EXPECT_EQ (countHidInterfaces (composite.data(), composite.size(), 2), -1);

    // Two configurations: the active one counts.
    const auto two = join ({ configuration (1, { interface (0, 0, 3) }), configuration (2, { interface (0, 0, 3), interface (1, 0, 3) }) });
    EXPECT_EQ (countHidInterfaces (two.data(), two.size(), 1), 1);
    EXPECT_EQ (countHidInterfaces (two.data(), two.size(), 2), 2);

    EXPECT_EQ (countHidInterfaces (device.data(), device.size(), 1), -1);
    EXPECT_EQ (countHidInterfaces (nullptr, 0, 1), -1);
    auto zeroLength = composite;
    zeroLength[18 + 9] = 0;       // a descriptor of length 0 ends the walk
    EXPECT_EQ (countHidInterfaces (zeroLength.data(), zeroLength.size(), 1), 0);
    for (size_t n = 0; n < composite.size(); ++n)
    {
        std::vector<uint8_t> cut (composite.begin(), composite.begin() + (long) n);
        countHidInterfaces (cut.data(), cut.size(), 1);
    }
}
