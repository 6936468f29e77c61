#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes update files in the layout the updater checks: a 36-byte header and
// twelve sections, each a 36-byte header, its data and a CRC-16/XMODEM.
namespace updmaker
{
    struct Section
    {
        std::vector<uint8_t> data;
        bool flagged = false;        // transfer flag "Y"
    };

    struct Options
    {
        std::string version = "123";         // three ASCII digits
        std::string modelTag = "ZQD-4400 ";  // the first seven bytes are checked
    };

    constexpr int numSections = 12;
    constexpr int fileHeaderSize = 36;
    constexpr int sectionHeaderSize = 36;

    uint16_t crc16 (const uint8_t* data, size_t length);   // bit-serial reference form

    // Deterministic filler bytes for a section of the given size.
    std::vector<uint8_t> patternBytes (size_t size, uint32_t seed);

    // Sections beyond the twelfth are ignored; missing ones are empty and not flagged.
    std::vector<uint8_t> makeUpdateFile (const std::vector<Section>& sections, const Options& options = {});

    // Offset of section i's header inside a file made from these sizes.
    size_t sectionOffset (const std::vector<Section>& sections, int index);

    bool writeFile (const std::string& path, const std::vector<uint8_t>& bytes);
}
