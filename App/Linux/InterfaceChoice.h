#pragma once

#include "HidDeviceInfo.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The update interface among the HID interfaces of one USB device, given in
// listDevices order. A device with a single HID interface is used through it
// whatever its usage page; among several, the first vendor-defined one (usage
// page 0xFF00 and up) wins, then one whose report descriptor could not be read
// (it may be the update interface); the others are passed over. An interface
// that numbers its reports never carries the protocol: its first byte would be
// taken for a report number.
struct InterfaceChoice
{
    int chosen = -1;            // index of the update interface, -1 for none
    // False while a better interface may still arrive: the device has more
    // HID interfaces than those given and none given is vendor-defined.
    bool decided = false;
    std::vector<std::pair<size_t, std::string>> passedOver;   // index, why
    std::string problem;        // why none can be used, naming each node
};

// allArrived: no more of the device's interfaces are to be waited for.
InterfaceChoice chooseInterface (const std::vector<HidDeviceInfo>& interfaces, bool allArrived);
