#pragma once

#include "LanguageTexts.h"

#include <juce_core/juce_core.h>

// Section selector of the text resources.
enum FlgTable
{
    FLG_NONE = 0,
    FLG_FONT_MAC = 2,
    FLG_LANG = 3,
    FLG_STR = 4,
    FLG_FONT_LINUX = 5
};

// Every text the program shows, the language names and the font of each
// language, from the resources compiled into the program.
class TxtLoader
{
public:
    static constexpr int numStrings = 24;
    static constexpr int maxLine = 2047;       // bytes of a line, and of an entry's text
    static_assert (TEXT_CONNECT_CABLE + 1 == numStrings);

    static void createInstance();
    static TxtLoader* getInstance();
    static void releaseInstance();

    unsigned int chkLocale();
    void setLocale (unsigned int lang);
    unsigned int getLocale() const                  { return m_locale; }
    bool isLocale (unsigned int lang) const         { return lang < numLanguages && m_enable[lang]; }

    const juce::String& getString (unsigned int id) const;
    const juce::String& getFont() const;
    const juce::String& getFont (unsigned int lang) const;
    const juce::String& getLang (unsigned int lang) const;

    static void Load (const char* const* data, const int* length, FlgTable section, juce::String* out, int max);
    static void Load (unsigned int lang, FlgTable section, juce::String* out, int max);
    static void Read (char* line, char* out);

    // The characters a language's screens can show, but for its name in the
    // language list: its texts with the numbers they are filled in with.
    static juce::String shownCharacters (unsigned int lang);

    // Chooses a language index from a preferred-language list (most preferred
    // first): the first entry that starts with one of the codes, codes tried in
    // index order, case ignored; English when none does.
    static unsigned int matchLanguage (const juce::StringArray& preferred);

    virtual ~TxtLoader();

private:
    TxtLoader();

    unsigned int m_locale = 0xFFFFFFFF;
    juce::String m_empty;
    bool m_enable[numLanguages] {};
    juce::String m_font[numLanguages];
    juce::String m_lang[numLanguages];
    juce::String m_string[numStrings];

    static TxtLoader* m_pinstance;
};

// printf-style formatting into a UTF-8 string; empty when formatting fails.
juce::String formatted (const char* format, ...);
