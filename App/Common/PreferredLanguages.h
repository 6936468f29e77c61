#pragma once

#include <juce_core/juce_core.h>

// The user's preferred languages, most preferred first, as identifiers shaped
// like "fr-CA", "zh-Hant-TW", as the system's own programs would take them.
// The caller takes the first entry it has texts for, and the untranslated
// texts when it has none. Empty where the user asked for untranslated texts.
juce::StringArray getPreferredLanguages();
