// The graphics module of JUCE 8, compiled here together with the one thing
// its public interface cannot do: take a face of a font collection into the
// list of faces it knows by name. The framework's own unit is left out of the
// build for this one (CMakeLists.txt), so that this code sees the classes that
// hold that list; their names and members are those of JUCE 8.0.
#include <juce_graphics/juce_graphics.cpp>

#include "FontFaceRegistry.h"

bool FontFaceRegistry::add (const juce::File& file, int faceIndex, std::optional<LineMetrics> metrics)
{
    auto* list = juce::FTTypefaceList::getInstance();
    auto face = juce::FTFaceWrapper::from (list->getLibrary(), file, faceIndex);
    if (face == nullptr || face->face == nullptr)
        return false;

    // The framework's legacy metrics are the face's ascent and descent as
    // FreeType read them; nothing else it draws or lays out looks at these two.
    if (metrics.has_value())
    {
        face->face->ascender = metrics->ascender;
        face->face->descender = metrics->descender;
    }

    // Ahead of every face found in the folders: this is the one asked for.
    list->addMemoryFace (face);
    return true;
}
