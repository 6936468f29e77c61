#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// The user's preferred languages, most preferred first, as identifiers shaped
// like "fr-CA", "zh-Hant-TW": from LANGUAGE (a colon-separated list, which
// gettext ignores when the locale is C or POSIX), then LC_ALL, LC_MESSAGES and
// LANG; empty values, "C" and "POSIX" are skipped.
juce::StringArray getPreferredLanguages();
juce::StringArray getPreferredLanguages (const std::function<const char* (const char*)>& getEnv);

// "zh_TW.UTF-8@latin" -> "zh-Hant-TW"; empty for "C", "POSIX" and empty input.
juce::String canonicalLanguageIdentifier (const juce::String& posixLocale);
