// Prints where the program believes its executable lies.
#include "ProgramLocation.h"

#include <cstdio>

int main()
{
    std::printf ("%s\n", getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toRawUTF8());
    return 0;
}
