#include "LocaleLanguages.h"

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

    // As gettext reads it: the messages' locale is the first of these that is
    // set and not empty. Nothing set is the C locale.
    juce::String locale;
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
        if (locale = value (name); locale.isNotEmpty())
            break;

    // In the C or POSIX locale (C.UTF-8 too) the texts stay untranslated,
    // whatever LANGUAGE says.
    if (canonicalLanguageIdentifier (locale).isEmpty())
        return {};

    // Otherwise LANGUAGE's list, where it is set, stands in for the locale
    // alone: gettext takes its first entry it has a translation for, and
    // when it has none the untranslated texts, not the locale's.
    juce::StringArray raw;
    raw.addTokens (value ("LANGUAGE"), ":", {});
    raw.removeEmptyStrings();
    if (raw.isEmpty())
        raw.add (locale);

    juce::StringArray result;
    for (const auto& entry : raw)
    {
        // "C" or "POSIX" in the list ends it: what follows is never reached.
        auto id = canonicalLanguageIdentifier (entry);
        if (id.isEmpty())
            break;
        result.add (id);
    }
    return result;
}

juce::StringArray getPreferredLanguages()
{
    return getPreferredLanguages ([] (const char* name) { return std::getenv (name); });
}
