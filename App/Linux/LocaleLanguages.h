#pragma once

#include "PreferredLanguages.h"

#include <functional>

// getPreferredLanguages() on Linux: the languages are read from the
// environment as gettext reads it:
// the locale is LC_ALL, else LC_MESSAGES, else LANG (empty values skipped);
// in the C or POSIX locale, with or without a suffix, or with none of them
// set, the list is empty (the untranslated texts) whatever LANGUAGE says;
// otherwise it is LANGUAGE's colon-separated list where that is set, else the
// locale; a "C" or "POSIX" entry ends the list. The caller takes the first
// entry it has texts for, and the
// untranslated texts when it has none: entries are never filled in from the
// locale behind LANGUAGE's back.
juce::StringArray getPreferredLanguages (const std::function<const char* (const char*)>& getEnv);

// "zh_TW.UTF-8@latin" -> "zh-Hant-TW"; empty for "C", "POSIX" and empty input.
juce::String canonicalLanguageIdentifier (const juce::String& posixLocale);
