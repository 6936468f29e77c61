#include "UpdateFile.h"
#include "HidProtocol.h"

#include "FileReading.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace
{
    constexpr int64_t protocolSizeLimit = hidproto::maxSize + 1;   // sizes travel in 24 bits

    uint32_t readLE32 (const unsigned char* p)
    {
        return uint32_t (p[0]) | (uint32_t (p[1]) << 8) | (uint32_t (p[2]) << 16) | (uint32_t (p[3]) << 24);
    }

    // CRC-16/XMODEM, eight bytes per step: crcTables[k][x] is the CRC of byte x
    // followed by k zero bytes, so eight lookups combine into one step.
    struct CrcTables
    {
        uint16_t t[8][256];

        CrcTables()
        {
            for (int x = 0; x < 256; ++x)
            {
                uint16_t crc = (uint16_t) (x << 8);
                for (int bit = 0; bit < 8; ++bit)
                    crc = (uint16_t) ((crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1));
                t[0][x] = crc;
            }

            for (int k = 1; k < 8; ++k)
                for (int x = 0; x < 256; ++x)
                    t[k][x] = (uint16_t) ((t[k - 1][x] << 8) ^ t[0][t[k - 1][x] >> 8]);
        }
    };

    const CrcTables crcTables;
}

uint16_t UpdateFile::calcCRC (const unsigned char* data, int64_t length)
{
    const auto& t = crcTables.t;
    uint16_t crc = 0;

    for (; length >= 8; length -= 8, data += 8)
        crc = (uint16_t) (t[7][data[0] ^ (crc >> 8)] ^ t[6][data[1] ^ (crc & 0xFF)]
                        ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]]
                        ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]]);

    for (; length > 0; --length, ++data)
        crc = (uint16_t) ((crc << 8) ^ t[0][(crc >> 8) ^ *data]);

    return crc;
}

UpdateFile UpdateFile::read (const juce::File& file, const char* tag)
{
    UpdateFile r;
    auto whole = readWholeFile (file, std::numeric_limits<int>::max());
    r.fileLength = whole.fileLength;
    switch (whole.outcome)
    {
        case WholeFile::Outcome::missing:
            return r;
        case WholeFile::Outcome::unreadable:
            r.reason = unreadable;
            r.readError = whole.why;
            return r;
        case WholeFile::Outcome::tooLarge:
            r.reason = tooLarge;
            return r;
        case WholeFile::Outcome::read:
            break;
    }
    return parse (whole.bytes.get(), whole.length, tag);
}

UpdateFile UpdateFile::parse (const unsigned char* b, size_t length, const char* tag)
{
    UpdateFile r;
    r.fileLength = (int64_t) length;
    auto fail = [&r] (Reason reason, int section = -1)
    {
        r.reason = reason;
        r.section = section;
        r.payloadSize = 0;
        return r;
    };

    if (length > (size_t) std::numeric_limits<int>::max())
        return fail (tooLarge);

    // Three decimal digits, or the version shown and announced is made up.
    bool digits = false;
    if (length >= 23)
    {
        std::memcpy (r.versionCharacters, b + 20, 3);
        digits = std::all_of (b + 20, b + 23, [] (unsigned char c) { return c >= '0' && c <= '9'; });
        if (digits)
            r.version = (b[20] - 0x30) * 100 + (b[21] - 0x30) * 10 + (b[22] - 0x30);
    }

    if (length < (size_t) fileHeaderSize)
        return fail (tooShort);

    size_t p = fileHeaderSize;
    int64_t total = 0;

    for (int i = 0; i < numSections; ++i)
    {
        if (length - p < (size_t) sectionHeaderSize)
            return fail (tooShort, i);

        if (std::memcmp (b + p, tag, 7) != 0)
            return fail (modelTag, i);

        r.sectionUpdate[i] = b[p + 15] == 'Y';
        const uint32_t n = readLE32 (b + p + 32);
        r.sectionSize[i] = n;

        if (n >= protocolSizeLimit)
            return fail (oversized, i);

        if (length - p - sectionHeaderSize < (size_t) n + 2)
            return fail (tooShort, i);

        r.sectionCrc[i] = calcCRC (b + p + sectionHeaderSize, n);
        const auto* stored = b + p + sectionHeaderSize + n;
        r.computedCrc = r.sectionCrc[i];
        r.storedCrc = (uint16_t) (stored[0] | (stored[1] << 8));

        if (r.storedCrc != r.computedCrc)
            return fail (badCrc, i);

        total += n;
        if (total >= protocolSizeLimit)
            return fail (oversized, i);

        p += (size_t) n + sectionFraming;
    }

    if (! digits)
        return fail (badVersion);

    // A run of such a file sends no firmware at all, and a controller that
    // answers completion anyway would have it end on the complete screen.
    int64_t marked = 0;
    for (int i = 0; i < numSections; ++i)
        marked += r.sectionUpdate[i] ? r.sectionSize[i] : 0;
    if (marked == 0)
        return fail (nothingToSend);

    r.reason = ok;
    r.payloadSize = (int) (r.fileLength - fileFraming);
    return r;
}

juce::String UpdateFile::reasonText() const
{
    const auto where = "section " + juce::String (section);
    switch (reason)
    {
        case ok:        return {};
        case missing:   return "the file does not exist";
        case unreadable: return "the file cannot be read" + (readError.isNotEmpty() ? " (" + readError + ")" : juce::String());
        case tooLarge:  return "the file is too large";
        case tooShort:  return section < 0 ? "the file is too short for its header"
                                           : "the file ends inside " + where;
        case modelTag:  return where + " is not for the ZQD-4400 (model tag differs)";
        case badCrc:    return where + ": stored CRC 0x" + juce::String::toHexString (storedCrc).paddedLeft ('0', 4)
                               + ", computed 0x" + juce::String::toHexString (computedCrc).paddedLeft ('0', 4);
        case oversized: return where + ": a size above the protocol's 24-bit limit";
        case badVersion:
        {
            juce::String shown;
            for (char c : versionCharacters)
                shown << (c >= 0x20 && c < 0x7F ? juce::String::charToString ((juce::juce_wchar) c)
                                                : "\\x" + juce::String::toHexString ((int) (unsigned char) c).paddedLeft ('0', 2));
            return "the version characters \"" + shown + "\" are not three decimal digits";
        }
        case nothingToSend:
        {
            bool anyMarked = false;
            for (bool marked : sectionUpdate)
                anyMarked = anyMarked || marked;
            return anyMarked ? "the sections marked for transfer are empty: nothing to send"
                             : "no section is marked for transfer: nothing to send";
        }
    }
    return "invalid";
}

juce::String UpdateFile::problemText() const
{
    if (reason != ok)
        return reasonText();
    if (version <= 0)
        return "the version digits give no version";
    if (payloadSize <= 0)
        return "there is no firmware in it";
    return {};
}
