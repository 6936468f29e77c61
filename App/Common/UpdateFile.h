#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

// An update file as the updater reads it: the firmware version in its header,
// for each of its twelve sections the size, the CRC over the data and whether
// the section is sent, or why the file cannot be used. A plain value: reading
// one needs no engine, no thread and no controller, so the command-line check,
// the fuzzer and the benchmark use it as it is.
struct UpdateFile
{
    enum Reason
    {
        ok,
        missing,            // does not exist
        unreadable,         // exists but cannot be opened or read (see readError)
        tooLarge,           // does not fit the 32-bit length the check works with
        tooShort,           // ends before the file header, a section header, its data or its CRC
        modelTag,           // a section's model tag differs
        badCrc,             // a section's stored CRC differs from the computed one
        oversized,          // a size or a sum of sizes does not fit the protocol's 24 bits
        badVersion,         // the header's version characters are not three decimal digits
        nothingToSend       // no section marked for transfer holds any data
    };

    static constexpr int numSections = 12;
    static constexpr int fileHeaderSize = 36;
    static constexpr int sectionHeaderSize = 36;
    static constexpr int sectionFraming = sectionHeaderSize + 2;                       // header plus CRC
    static constexpr int fileFraming = fileHeaderSize + numSections * sectionFraming;  // 492

    // Only the first seven bytes of tag are compared with each section's model tag.
    static UpdateFile read (const juce::File& file, const char* tag);
    static UpdateFile parse (const unsigned char* bytes, size_t length, const char* tag);

    // CRC-16/XMODEM.
    static uint16_t calcCRC (const unsigned char* data, int64_t length);

    // Why the file was refused, in words for a person; empty for a file that passed.
    juce::String reasonText() const;
    // Why the updater does not use the file: the refusal, or a file that passed
    // the check but names no version or holds no firmware. Empty for a usable file.
    juce::String problemText() const;

    Reason reason = missing;
    int section = -1;              // the section the reason applies to, or -1
    int64_t fileLength = 0;
    int version = -1;              // from the header's digits, once the file has them; -1 when they are not digits
    char versionCharacters[3] {};  // as the header has them
    uint16_t storedCrc = 0, computedCrc = 0;
    juce::String readError;        // the system's word for an unreadable file
    int payloadSize = 0;           // file length minus the framing; 0 for a refused file

    // Filled section by section as the check goes: after a refusal they hold
    // the sections read up to that point.
    int64_t sectionSize[numSections] {};
    uint16_t sectionCrc[numSections] {};
    bool sectionUpdate[numSections] {};
};
