#pragma once

#include <cstddef>
#include <cstdint>

// What choosing a controller's update interface needs from the descriptors a
// USB HID device gives: its HID report descriptor, and the raw configuration
// descriptors that tell how many HID interfaces the device has.

// A HID report descriptor read as the kernel's HID core reads it (HID 1.11,
// 6.2.2): a Usage of 4 bytes carries its own usage page, one of 1 or 2 bytes
// takes the page in force, and Push/Pop save and restore the global items.
// One departure: a collection without a usage of its own has the page in force
// (the kernel gives it usage 0), so that a vendor-defined interface that names
// no usage is still known as one.
struct HidReportDescriptorSummary
{
    bool hasCollection = false;      // a top-level collection was found
    uint32_t collectionUsage = 0;    // the first one's usage, its page in the upper 16 bits
    bool numberedReports = false;    // a report is declared under a Report ID

    int usagePage() const { return (int) (collectionUsage >> 16); }
};

HidReportDescriptorSummary readReportDescriptor (const uint8_t* data, size_t length);

// The number of HID interfaces (class 3, counted once across alternate
// settings) of one configuration, from the bytes of a USB device's sysfs
// "descriptors" file: the device descriptor, then each configuration's
// descriptors. configurationValue < 0 takes the first configuration. -1 when
// that configuration is not there.
int countHidInterfaces (const uint8_t* data, size_t length, int configurationValue);
