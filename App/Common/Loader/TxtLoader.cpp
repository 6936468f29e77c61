#include "TxtLoader.h"

#include "PlatformFonts.h"

#include "BinaryResources.h"
#include "PreferredLanguages.h"
#include "Table.h"

#include <cstdarg>
#include <cstring>
#include <string>

TxtLoader* TxtLoader::m_pinstance = nullptr;

namespace
{
    // The fonts of the language list that exist on this platform.
    constexpr FlgTable platformFonts = FLG_FONT_LINUX;

    // Entries are UTF-8, but a resource is only bytes: JUCE's decoder overruns its
    // own buffer on some malformed sequences, so every byte that does not belong
    // to a well-formed sequence becomes U+FFFD before JUCE sees the text.
    juce::String decodeEntry (const char* text)
    {
        const auto* p = reinterpret_cast<const unsigned char*> (text);
        std::string clean;
        while (*p != 0)
        {
            const unsigned char c = *p;
            int extra = c < 0x80 ? 0 : (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : -1;
            bool ok = extra >= 0;
            for (int i = 1; ok && i <= extra; ++i)
                ok = (p[i] & 0xC0) == 0x80;
            // No overlong forms, no surrogates, nothing above U+10FFFF.
            if (ok && extra == 2)
                ok = ! (c == 0xE0 && p[1] < 0xA0) && ! (c == 0xED && p[1] >= 0xA0);
            if (ok && extra == 3)
                ok = ! (c == 0xF0 && p[1] < 0x90) && ! (c == 0xF4 && p[1] >= 0x90);

            if (ok)
            {
                clean.append (reinterpret_cast<const char*> (p), (size_t) extra + 1);
                p += extra + 1;
            }
            else
            {
                clean += "\xEF\xBF\xBD";
                ++p;
            }
        }
        return juce::String::fromUTF8 (clean.c_str(), (int) clean.size());
    }
}

TxtLoader::TxtLoader()
{
    Load (&language_txt_pointer, &language_txt_length, platformFonts, m_font, numLanguages);
    Load (&language_txt_pointer, &language_txt_length, FLG_LANG, m_lang, numLanguages);

    // A face standing in for a language's font must have the characters its
    // screens show; they are read only if a stand-in is ever needed.
    for (int i = 0; i < numLanguages; ++i)
        if (m_font[i].isNotEmpty())
            setFontLanguage (m_font[i], plangList[i].code,
                             [i, name = m_lang[i]] { return name + shownCharacters ((unsigned int) i); });
}

juce::String TxtLoader::shownCharacters (unsigned int lang)
{
    if (lang >= (unsigned int) numLanguages)
        return {};
    juce::String strings[numStrings];
    Load (lang, FLG_STR, strings, numStrings);

    // The conversions (%s, %d, %02d) are not shown; what fills them is: the
    // model's name, itself one of the texts, and the digits of the versions.
    juce::String shown = "0123456789";
    for (const auto& s : strings)
        for (auto p = s.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            if (c == '%')
            {
                while (! p.isEmpty() && (p.isDigit() || *p == '.'))
                    ++p;
                if (! p.isEmpty() && p.getAndAdvance() == '%')
                    shown << "%";
                continue;
            }
            shown << juce::String::charToString (c);
        }
    return shown;
}

TxtLoader::~TxtLoader() = default;

void TxtLoader::createInstance()
{
    if (m_pinstance != nullptr)
        return;
    m_pinstance = new TxtLoader();
    m_pinstance->setLocale (m_pinstance->chkLocale());
}

TxtLoader* TxtLoader::getInstance()
{
    if (m_pinstance == nullptr)
        createInstance();
    return m_pinstance;
}

void TxtLoader::releaseInstance()
{
    delete m_pinstance;
    m_pinstance = nullptr;
}

unsigned int TxtLoader::matchLanguage (const juce::StringArray& preferred)
{
    for (const auto& entry : preferred)
    {
        const auto id = entry.substring (0, 15);
        for (unsigned int i = 0; i < (unsigned int) numLanguages; ++i)
            if (id.startsWithIgnoreCase (plangList[i].code))
                return i;
    }
    return LANGUAGE_ENGLISH;
}

unsigned int TxtLoader::chkLocale()
{
    for (auto& e : m_enable)
        e = true;
    return matchLanguage (getPreferredLanguages());
}

void TxtLoader::setLocale (unsigned int lang)
{
    if (lang >= (unsigned int) numLanguages || lang == m_locale)
        return;
    m_locale = lang;
    Load (lang, FLG_STR, m_string, numStrings);
}

const juce::String& TxtLoader::getString (unsigned int id) const
{
    return id < (unsigned int) numStrings ? m_string[id] : m_empty;
}

const juce::String& TxtLoader::getFont() const
{
    return getFont (m_locale);
}

const juce::String& TxtLoader::getFont (unsigned int lang) const
{
    return lang < (unsigned int) numLanguages ? m_font[lang] : m_empty;
}

const juce::String& TxtLoader::getLang (unsigned int lang) const
{
    return lang < (unsigned int) numLanguages ? m_lang[lang] : m_empty;
}

void TxtLoader::Load (unsigned int lang, FlgTable section, juce::String* out, int max)
{
    if (lang < (unsigned int) numLanguages)
        Load (ptextList[lang].pointer, ptextList[lang].length, section, out, max);
}

void TxtLoader::Load (const char* const* data, const int* length, FlgTable section, juce::String* out, int max)
{
    if (data == nullptr || *data == nullptr || length == nullptr || *length <= 0 || out == nullptr)
        return;

    const char* p = *data;
    const char* const end = p + *length;
    FlgTable current = FLG_NONE;
    int count = 0;
    char line[maxLine + 1];
    char entry[maxLine + 1];

    while (p < end)
    {
        // One line, up to CR LF, a lone LF or a lone CR; longer lines are cut.
        const char* stop = p;
        while (stop < end && *stop != '\r' && *stop != '\n')
            ++stop;
        const auto n = (size_t) std::min<std::ptrdiff_t> (stop - p, maxLine);
        std::memcpy (line, p, n);
        line[n] = 0;
        p = stop;
        if (p < end && *p == '\r')
        {
            if (++p < end && *p == '\n')
                ++p;
        }
        else if (p < end && *p == '\n')
        {
            ++p;
        }

        if (n == 0 || line[0] == '#')
            continue;

        if (line[0] == ':')
        {
            if (std::strstr (line, "EOF") != nullptr)
                return;
            if (std::strstr (line, "FONT_MAC") != nullptr)       current = FLG_FONT_MAC;
            else if (std::strstr (line, "FONT_LINUX") != nullptr) current = FLG_FONT_LINUX;
            else if (std::strstr (line, "LANG") != nullptr)      current = FLG_LANG;
            else if (std::strstr (line, "STR") != nullptr)       current = FLG_STR;
            else                                                 current = FLG_NONE;
            continue;
        }

        if (current == section && count < max)
        {
            Read (line, entry);
            out[count++] = decodeEntry (entry);
        }
    }
}

void TxtLoader::Read (char* line, char* out)
{
    // A line without any quote yields an empty entry, so that the ids behind it keep their places.
    const char* p = line != nullptr ? std::strchr (line, '"') : nullptr;
    char* o = out;

    if (p != nullptr)
    {
        for (++p; *p != 0 && *p != '"'; ++p)
        {
            if (*p == '\\' && p[1] != 0)
            {
                switch (p[1])
                {
                    case 'r':  *o++ = '\r'; ++p; continue;
                    case 'n':  *o++ = '\n'; ++p; continue;
                    case 't':  *o++ = '\t'; ++p; continue;
                    case '"':  *o++ = '"';  ++p; continue;
                    case '\\': *o++ = '\\'; ++p; continue;
                    default:   break;
                }
            }
            *o++ = *p;
        }
    }
    *o = 0;
}

juce::String formatted (const char* format, ...)
{
    if (format == nullptr)
        return {};

    va_list args;
    va_start (args, format);
    va_list again;
    va_copy (again, args);
    const int size = std::vsnprintf (nullptr, 0, format, args);
    va_end (args);

    juce::String result;
    if (size >= 0)
    {
        juce::HeapBlock<char> buffer ((size_t) size + 1);
        if (std::vsnprintf (buffer.get(), (size_t) size + 1, format, again) >= 0)
            result = juce::String::fromUTF8 (buffer.get(), size);
    }
    va_end (again);
    return result;
}
