#include "FontFiles.h"

#include <juce_core/juce_core.h>

#include <fontconfig/fontconfig.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <utility>
#include <vector>

namespace
{
    struct Seen
    {
        std::set<std::pair<dev_t, ino_t>> folders, files;
    };

    // The font folders fontconfig lists (its <dir> entries, the user's
    // included); the usual ones when it has no configuration.
    std::vector<std::string> fontFolders()
    {
        std::vector<std::string> dirs;
        if (FcConfig* config = FcInitLoadConfig())
        {
            if (FcStrList* list = FcConfigGetFontDirs (config))
            {
                while (FcChar8* dir = FcStrListNext (list))
                    dirs.emplace_back (reinterpret_cast<const char*> (dir));
                FcStrListDone (list);
            }
            FcConfigDestroy (config);
        }
        if (dirs.empty())
            for (auto dir : { juce::File ("/usr/share/fonts"), juce::File ("/usr/local/share/fonts"),
                              juce::File ("~/.local/share/fonts"), juce::File ("~/.fonts") })
                dirs.push_back (dir.getFullPathName().toStdString());
        return dirs;
    }

    // Every file below a folder, symlinks followed as fontconfig follows
    // them. A folder reached twice (a link back to a parent, a loop of
    // links, two links to one place) is read once: a user's ~/.fonts can
    // hold anything, and the first screen waits for this walk.
    void walk (const std::string& dir, int depth, const std::function<void (const std::string&)>& found, Seen& seen)
    {
        struct stat st {};
        if (depth > 64 || ::stat (dir.c_str(), &st) != 0 || ! S_ISDIR (st.st_mode)
            || ! seen.folders.insert ({ st.st_dev, st.st_ino }).second)
            return;

        DIR* d = ::opendir (dir.c_str());
        if (d == nullptr)
            return;
        std::vector<std::string> below;
        while (const dirent* e = ::readdir (d))
        {
            const std::string name (e->d_name);
            if (name == "." || name == "..")
                continue;
            const auto path = dir + "/" + name;
            struct stat entry {};
            if (::stat (path.c_str(), &entry) != 0)
                continue;
            if (S_ISDIR (entry.st_mode))
                below.push_back (path);
            else if (S_ISREG (entry.st_mode) && seen.files.insert ({ entry.st_dev, entry.st_ino }).second)
                found (path);
        }
        ::closedir (d);
        for (const auto& sub : below)
            walk (sub, depth + 1, found, seen);
    }
}

void forEachFontFile (const std::function<void (const std::string&)>& found)
{
    Seen seen;
    for (const auto& dir : fontFolders())
        walk (dir, 0, found, seen);
}
