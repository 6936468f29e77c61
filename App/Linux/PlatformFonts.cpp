#include "PlatformFonts.h"

#include <juce_graphics/juce_graphics.h>

#include <set>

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
        static const auto own = juce::File::createTempFile ("zqd-fonts");
        return own;
    }
}

void makePlatformFontsAvailable (const juce::StringArray& families)
{
    static std::set<juce::String> scanned;

    // Every face of a collection costs time: only the collections whose name
    // ("NotoSansCJK-Bold") begins one of the families ("Noto Sans CJK JP").
    juce::StringArray wanted;
    for (const auto& family : families)
        wanted.add (family.removeCharacters (" ").toLowerCase());

    auto isWanted = [&wanted, &families] (const juce::File& file)
    {
        const auto stem = file.getFileNameWithoutExtension().upToFirstOccurrenceOf ("-", false, false).toLowerCase();
        if (families.isEmpty())
            return true;
        for (const auto& w : wanted)
            if (stem.isNotEmpty() && w.startsWith (stem))
                return true;
        return false;
    };

    juce::Array<juce::File> collections;
    for (auto dir : { juce::File ("/usr/share/fonts"), juce::File ("/usr/local/share/fonts"),
                      juce::File ("~/.local/share/fonts"), juce::File ("~/.fonts") })
        if (dir.isDirectory())
            for (const auto& entry : juce::RangedDirectoryIterator (dir, true, "*.ttc;*.otc"))
                if (isWanted (entry.getFile()) && scanned.count (entry.getFile().getFullPathName()) == 0)
                    collections.add (entry.getFile());

    if (collections.isEmpty())
        return;

    const auto folder = privateFontFolder();

    // Each collection gets a folder of its own holding a link named .otf: the scan
    // then reads every face of it, and a later call scans only what is new.
    for (const auto& file : collections)
    {
        const auto sub = folder.getChildFile (file.getFileNameWithoutExtension());
        sub.createDirectory();
        const auto link = sub.getChildFile (file.getFileNameWithoutExtension() + ".otf");
        if (link.getLinkedTarget() != file)
        {
            link.deleteFile();
            file.createSymbolicLink (link, true);
        }
        juce::Typeface::scanFolderForFonts (sub);
        scanned.insert (file.getFullPathName());
    }
}
