#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

// A whole file in memory, or why not.
struct WholeFile
{
    enum class Outcome { read, missing, unreadable, tooLarge };

    Outcome outcome = Outcome::missing;
    // length bytes and one more, when read.
    std::unique_ptr<unsigned char[]> bytes;
    size_t length = 0;
    // The file's size, once known.
    int64_t fileLength = 0;
    // Why it is unreadable, in a few lower-case words ("permission denied",
    // "it is a folder").
    juce::String why;
};

// Reads a file whole. Missing is a file that was never put there; one that is
// there but may not be read (its permissions, a folder on the way the user
// cannot enter) is unreadable and says why, and so is a link that leads
// nowhere: it is mended where it points. Larger than maxLength, or larger
// than memory allows, is tooLarge.
WholeFile readWholeFile (const juce::File& file, int64_t maxLength);
