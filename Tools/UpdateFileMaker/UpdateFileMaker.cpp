#include "UpdateFileMaker.h"

#include <cstdio>
#include <cstring>

namespace updmaker
{
    uint16_t crc16 (const uint8_t* data, size_t length)
    {
        // The register form: each byte goes into the low 8 bits and is shifted
        // through, then two zero bytes flush it; the CRC is bits 8 to 23.
        uint32_t reg = 0;
        auto shiftByte = [&reg] (uint8_t byte)
        {
            reg |= byte;
            for (int i = 0; i < 8; ++i)
            {
                reg <<= 1;
                if (reg & 0x1000000)
                    reg ^= 0x1102100;
            }
        };
        for (size_t i = 0; i < length; ++i)
            shiftByte (data[i]);
        shiftByte (0);
        shiftByte (0);
        return (uint16_t) ((reg >> 8) & 0xFFFF);
    }

    std::vector<uint8_t> patternBytes (size_t size, uint32_t seed)
    {
        std::vector<uint8_t> bytes (size);
        uint32_t x = seed * 2654435761u + 0x9E3779B9u;
        for (auto& b : bytes)
        {
            x ^= x << 13; x ^= x >> 17; x ^= x << 5;
            b = (uint8_t) (x >> 24);
        }
        return bytes;
    }

    size_t sectionOffset (const std::vector<Section>& sections, int index)
    {
        size_t p = fileHeaderSize;
        for (int i = 0; i < index; ++i)
            p += sectionHeaderSize + (i < (int) sections.size() ? sections[(size_t) i].data.size() : 0) + 2;
        return p;
    }

    std::vector<uint8_t> makeUpdateFile (const std::vector<Section>& sections, const Options& options)
    {
        std::vector<uint8_t> out (fileHeaderSize, 0);
        std::memcpy (out.data(), "ZQD-4400 UPDATE FILE", 20);
        for (size_t i = 0; i < 3 && i < options.version.size(); ++i)
            out[20 + i] = (uint8_t) options.version[i];

        for (int i = 0; i < numSections; ++i)
        {
            static const Section empty;
            const Section& s = i < (int) sections.size() ? sections[(size_t) i] : empty;

            uint8_t header[sectionHeaderSize] {};
            std::memset (header, ' ', 15);
            std::memcpy (header, options.modelTag.data(), std::min<size_t> (options.modelTag.size(), 15));
            header[15] = s.flagged ? 'Y' : 'N';
            char hex[5];
            std::snprintf (hex, sizeof (hex), "%04X", (unsigned) (i + 1));
            std::memcpy (header + 20, hex, 4);
            const auto n = (uint32_t) s.data.size();
            header[32] = (uint8_t) n; header[33] = (uint8_t) (n >> 8);
            header[34] = (uint8_t) (n >> 16); header[35] = (uint8_t) (n >> 24);

            out.insert (out.end(), header, header + sectionHeaderSize);
            out.insert (out.end(), s.data.begin(), s.data.end());
            const uint16_t crc = crc16 (s.data.data(), s.data.size());
            out.push_back ((uint8_t) (crc & 0xFF));
            out.push_back ((uint8_t) (crc >> 8));
        }
        return out;
    }

    bool writeFile (const std::string& path, const std::vector<uint8_t>& bytes)
    {
        FILE* f = std::fopen (path.c_str(), "wb");
        if (f == nullptr)
            return false;
        const bool ok = bytes.empty() || std::fwrite (bytes.data(), 1, bytes.size(), f) == bytes.size();
        return std::fclose (f) == 0 && ok;
    }
}
