#include "ProgramLocation.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

namespace
{
    // The loaded object this code is part of: the main program, or a shared
    // object (a plug-in host or a test that loads it). The main program's
    // link map has no name; for it dladdr gives argv[0], the caller's choice.
    bool inMainProgram (const void* address, Dl_info& info)
    {
        link_map* object = nullptr;
        if (dladdr1 (address, &info, reinterpret_cast<void**> (&object), RTLD_DL_LINKMAP) == 0)
            return true;
        return object == nullptr || object->l_name == nullptr || object->l_name[0] == '\0';
    }

    juce::File realFile (const char* path)
    {
        if (path == nullptr || path[0] != '/')
            return {};
        char* real = realpath (path, nullptr);
        if (real == nullptr)
            return {};
        juce::File file (juce::String::fromUTF8 (real));
        free (real);
        return file;
    }
}

juce::File getExecutableFile()
{
    // The folder that counts is the real file's, where the update file lies
    // beside the programs, however the program was started: through a symlink
    // on the PATH (/usr/bin/ZQDUpdateProgram), or with any argv[0] at all.
    // For the main program glibc's dladdr reports argv[0], which the caller
    // chooses (exec -a): the kernel's /proc/self/exe names the file it runs.
    Dl_info info {};
    const bool mainProgram = inMainProgram (reinterpret_cast<const void*> (&getExecutableFile), info);

    if (mainProgram)
    {
        char path[PATH_MAX + 1];
        const auto n = readlink ("/proc/self/exe", path, PATH_MAX);
        if (n > 0)
            return juce::File (juce::String::fromUTF8 (path, (int) n));
    }

    // Code in a shared object: the loader's path of that object. Without
    // /proc, the main program's argv[0] as the last resort, when absolute.
    return realFile (info.dli_fname);
}

juce::File getSpecialLocation (juce::File::SpecialLocationType type)
{
    if (type == juce::File::currentExecutableFile)
        return getExecutableFile();

    return juce::File::getSpecialLocation (type);
}
