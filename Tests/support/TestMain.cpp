#include "ShortTempDir.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <csignal>

int main (int argc, char** argv)
{
    const ShortTempDir shortTemp;
    ::testing::InitGoogleTest (&argc, argv);
    // An emulated device that is unplugged hangs up its terminal end.
    std::signal (SIGHUP, SIG_IGN);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
