#include "PlatformFonts.h"

#include <juce_graphics/juce_graphics.h>

#include <unistd.h>

namespace
{
    juce::File privateFontFolder()
    {
        auto cache = juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {});
        juce::File base = cache.startsWithChar ('/') ? juce::File (cache)
                                                     : juce::File ("~/.cache");
        auto folder = base.getChildFile ("zqd-updater").getChildFile ("fonts");
        if (folder.createDirectory() && folder.hasWriteAccess())
            return folder;

        // No writable home: a folder of this process's own.
        return juce::File::createTempFile ("zqd-fonts");
    }
}

void makePlatformFontsAvailable()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    juce::Array<juce::File> collections;
    for (auto dir : { juce::File ("/usr/share/fonts"), juce::File ("/usr/local/share/fonts"),
                      juce::File ("~/.local/share/fonts"), juce::File ("~/.fonts") })
        if (dir.isDirectory())
            for (const auto& entry : juce::RangedDirectoryIterator (dir, true, "*.ttc;*.otc"))
                collections.add (entry.getFile());

    if (collections.isEmpty())
        return;

    auto folder = privateFontFolder();
    folder.createDirectory();

    // Links named .otf: the scan then reads every face of each collection.
    for (const auto& file : collections)
    {
        const auto link = folder.getChildFile (file.getFileNameWithoutExtension() + ".otf");
        if (link.getLinkedTarget() != file)
        {
            link.deleteFile();
            file.createSymbolicLink (link, true);
        }
    }
    juce::Typeface::scanFolderForFonts (folder);
}
