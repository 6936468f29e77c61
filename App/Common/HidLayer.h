#pragma once

#include "HidHandler.h"

#include <functional>
#include <memory>
#include <string>

// The platform's HID layer as the device controller drives it: finding the
// controller and following it as it comes and goes, reading its reports and
// writing commands to it. Its events reach the handler on the message thread.
// Each platform's HidUtil fulfils it; createHidLayer() makes the platform's.
class HidLayer
{
public:
    virtual ~HidLayer() = default;

    virtual bool initialize (HidHandler* handler, int deviceType) = 0;
    virtual void finalize() = 0;
    // Whether a controller is in use.
    virtual bool deviceMatching() = 0;
    virtual int deviceVersion() = 0;
    // The latest report, copied into buffer; its length.
    virtual unsigned int deviceInput (unsigned char* buffer, unsigned int size) = 0;
    // False when the report did not go out whole; why (when given) then says
    // what stood in the way, naming the device and the system's reason.
    virtual bool deviceOutput (unsigned char* data, unsigned int length, std::string* why = nullptr) = 0;

    // Where the controller in use is, or empty.
    virtual std::string getDeviceNode() const = 0;
    // Why the controller in use was last dropped without the system saying it
    // was removed; empty otherwise.
    virtual std::string getLastDropReason() const = 0;
    // Why an attached controller cannot be used (it cannot be opened, say),
    // or empty.
    virtual std::string getLastError() const = 0;
    // Whether the system is still setting up an attached controller: no
    // reason yet, one may come when it is done.
    virtual bool isSettingUp() const = 0;
    // Called with the reason, on the message thread, each time a controller
    // that comes later cannot be used.
    virtual void setUnusableDeviceReporter (std::function<void (const std::string&)> reporter) = 0;
};

std::unique_ptr<HidLayer> createHidLayer();
