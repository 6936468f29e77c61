#include "FirmwareVersion.h"

juce::String firmwareVersionText (int version)
{
    return juce::String (version / 100) + "." + juce::String (version % 100).paddedLeft ('0', 2);
}
