#include "PreferredLanguages.h"

#include <cstdlib>

juce::String canonicalLanguageIdentifier (const juce::String& posixLocale)
{
    auto id = posixLocale.upToFirstOccurrenceOf (".", false, false)
                         .upToFirstOccurrenceOf ("@", false, false)
                         .trim();

    if (id.isEmpty() || id == "C" || id == "POSIX")
        return {};

    id = id.replaceCharacter ('_', '-');
    const auto language = id.upToFirstOccurrenceOf ("-", false, false).toLowerCase();
    const auto region = id.fromFirstOccurrenceOf ("-", false, false);

    if (language == "zh" && region.isNotEmpty() && ! region.startsWithIgnoreCase ("Han"))
    {
        const auto r = region.toUpperCase();
        if (r == "CN" || r == "SG")
            return "zh-Hans-" + r;
        if (r == "TW" || r == "HK" || r == "MO")
            return "zh-Hant-" + r;
    }
    return id;
}

juce::StringArray getPreferredLanguages (const std::function<const char* (const char*)>& getEnv)
{
    auto value = [&] (const char* name) -> juce::String
    {
        const char* v = getEnv (name);
        return v != nullptr ? juce::String::fromUTF8 (v) : juce::String();
    };

    const juce::String locales[] = { value ("LC_ALL"), value ("LC_MESSAGES"), value ("LANG") };
    juce::String effective;
    for (const auto& l : locales)
        if (l.isNotEmpty())
        {
            effective = l;
            break;
        }

    juce::StringArray raw;
    const auto effectiveId = effective.upToFirstOccurrenceOf (".", false, false);
    if (effectiveId != "C" && effectiveId != "POSIX")
        raw.addTokens (value ("LANGUAGE"), ":", {});
    for (const auto& l : locales)
        raw.add (l);

    juce::StringArray result;
    for (const auto& entry : raw)
        if (auto id = canonicalLanguageIdentifier (entry); id.isNotEmpty())
            result.add (id);
    return result;
}

juce::StringArray getPreferredLanguages()
{
    return getPreferredLanguages ([] (const char* name) { return std::getenv (name); });
}
