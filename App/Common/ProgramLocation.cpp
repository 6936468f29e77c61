#include "ProgramLocation.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

juce::File getExecutableFile()
{
    Dl_info info {};

    // For the main program glibc reports argv[0], which may be relative or a bare
    // name; only an absolute path is taken. It may also be a symlink on the PATH
    // (/usr/bin/ZQDUpdateProgram): the folder that counts is the real file's,
    // where the update file lies beside the programs.
    if (dladdr (reinterpret_cast<const void*> (&getExecutableFile), &info) != 0
         && info.dli_fname != nullptr && info.dli_fname[0] == '/')
    {
        if (char* real = realpath (info.dli_fname, nullptr))
        {
            juce::File file (juce::String::fromUTF8 (real));
            free (real);
            return file;
        }
    }

    char path[PATH_MAX + 1];
    const auto n = readlink ("/proc/self/exe", path, PATH_MAX);

    if (n > 0)
        return juce::File (juce::String::fromUTF8 (path, (int) n));

    return {};
}

juce::File getSpecialLocation (juce::File::SpecialLocationType type)
{
    if (type == juce::File::currentExecutableFile)
        return getExecutableFile();

    return juce::File::getSpecialLocation (type);
}
