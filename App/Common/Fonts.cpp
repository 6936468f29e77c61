#include "Fonts.h"

#if JUCE_MAJOR_VERSION >= 8

namespace
{
    juce::String& fallbackFamily()
    {
        static juce::String family;
        return family;
    }
}

juce::Font Fonts::make (const juce::String& family, float height, int styleFlags)
{
    // Legacy metrics are the face's own ascent and descent, as JUCE 7 measured
    // every face: the screens' heights and line pitches were made for them.
    auto options = juce::FontOptions (family, height, styleFlags).withMetricsKind (juce::TypefaceMetricsKind::legacy);
    if (const auto& fallback = fallbackFamily(); fallback.isNotEmpty() && fallback != family)
        options = options.withFallbacks ({ fallback });
    return juce::Font (options);
}

void Fonts::setFallbackFamily (const juce::String& family)
{
    fallbackFamily() = family;
}

juce::String Fonts::getFallbackFamily()
{
    return fallbackFamily();
}

#else

juce::Font Fonts::make (const juce::String& family, float height, int styleFlags)
{
    return juce::Font (family, height, styleFlags);
}

void Fonts::setFallbackFamily (const juce::String& family)
{
    juce::Font::setFallbackFontName (family);
}

juce::String Fonts::getFallbackFamily()
{
    return juce::Font::getFallbackFontName();
}

#endif
