#pragma once

// Receives the three device events of the HID layer. Every call arrives on the
// message thread.
class HidHandler
{
public:
    HidHandler() = default;

    virtual void removalCallBack() = 0;
    virtual void matchingCallBack() = 0;
    virtual void inputCallBack() = 0;

protected:
    // Never deleted through this interface: owners delete their concrete type.
    ~HidHandler() = default;
};
