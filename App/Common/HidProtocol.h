#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The update protocol's reports, byte for byte: the updater builds its
// commands and reads the controller's answers here, and the simulated
// controller reads those commands and builds its answers here, so the two
// cannot drift apart. Standard C++ alone, without the framework or the
// system's headers, so that any of them, a fuzz target too, can compile it.
//
// Every field not named below is 0 in a command; an answer is read by its
// first two bytes only.
namespace hidproto
{
    // Byte 0 of a command (the updater's output report) and of an answer (the
    // controller's input report).
    enum Code : unsigned char
    {
        HID_UPDATE_COM_START        = 0xF0,
        HID_UPDATE_COM_BLOCK_SEND   = 0xF1,
        HID_UPDATE_COM_PROGRESS_CHK = 0xF2,
        HID_UPDATE_COM_DATA_SEND    = 0xF3,
        HID_UPDATE_COM_MODE_CHANGE  = 0xF4,

        HID_UPDATE_ANS_MODE_CHANGE  = 0xF6,
        HID_UPDATE_ANS_PRGRESS_CHK  = 0xF7,
        HID_UPDATE_ANS_START_OK     = 0xF8,
        HID_UPDATE_ANS_RCV_OK       = 0xF9,
        HID_UPDATE_ANS_REQ_NEXT     = 0xFB,
        HID_UPDATE_ANS_COMPLETE     = 0xFC,
        HID_UPDATE_ANS_DL_OK        = 0xFE
    };

    //==========================================================================
    // The wire.

    // Every command and every answer is one report of this size, zero-padded.
    constexpr int reportSize = 64;
    // The update interface declares no report IDs. hidraw still wants a report
    // ID byte in front of an output report, so the updater writes this 0 and
    // then the 64 bytes, and the controller receives the 64 bytes alone; an
    // input report is read as the bare 64 bytes.
    constexpr unsigned char outputReportId = 0;
    constexpr int outputWriteSize = 1 + reportSize;

    using Report = std::array<unsigned char, reportSize>;

    // The firmware's sections; numbered 1 to 12 on the wire (index + 1).
    constexpr int numSections = 12;

    // The largest size a 24-bit size field carries.
    constexpr int64_t maxSize = 0xFFFFFF;

    //==========================================================================
    // Field offsets.

    constexpr int codeOffset = 0;                 // every report: command or answer code
    constexpr int answerParamOffset = 1;          // answers: percentage or mode-change result

    // HID_UPDATE_COM_START
    constexpr int startVersionOffset = 2;         // 2 bytes: see packVersion()
    constexpr int startTotalSizeOffset = 4;       // 24 bits: all twelve sections' sizes
    constexpr int startFlaggedSizeOffset = 7;     // 24 bits: the sizes of the sections sent
    constexpr int startEntriesOffset = 10;        // one entry per section, in index order
    constexpr int startEntrySize = 3;
    constexpr int entryNumberOffset = 0;          // within an entry: number | sectionFlag
    constexpr int entryCrcOffset = 1;             // within an entry: CRC-16, low byte first
    constexpr unsigned char sectionFlag = 0x80;   // set on the entry of a section that is sent
    constexpr unsigned char sectionNumberMask = 0x7F;

    // HID_UPDATE_COM_BLOCK_SEND
    constexpr int blockSectionOffset = 1;         // section number
    constexpr int blockSizeOffset = 2;            // 24 bits: the section's size

    // HID_UPDATE_COM_DATA_SEND
    constexpr int dataSectionOffset = 1;          // section number
    constexpr int dataPayloadOffset = 2;
    // A packet carries the rest of the report: a section goes out in slices of
    // this many bytes, and its last, shorter slice is padded with zeros.
    constexpr int dataPayloadSize = reportSize - dataPayloadOffset;

    //==========================================================================
    // Packings.

    // Sizes travel as 24-bit little-endian numbers: bits 0-7, 8-15, 16-23.
    inline void put24 (unsigned char* p, int64_t value)
    {
        p[0] = (unsigned char) (value & 0xFF);
        p[1] = (unsigned char) ((value >> 8) & 0xFF);
        p[2] = (unsigned char) ((value >> 16) & 0xFF);
    }

    inline int64_t get24 (const unsigned char* p)
    {
        return p[0] | (p[1] << 8) | (p[2] << 16);
    }

    // The version is a 12-bit number that the controller keeps left-aligned in
    // 16 bits, high byte first: bytes 2 and 3 read big-endian are version << 4
    // (123 = 0x07B gives 0x07, 0xB0). Unlike the sizes, it is not little-endian.
    inline void packVersion (unsigned char* p, int version)
    {
        p[0] = (unsigned char) ((version & 0xFF0) >> 4);
        p[1] = (unsigned char) ((version & 0x00F) << 4);
    }

    inline int unpackVersion (const unsigned char* p)
    {
        return (p[0] << 4) | (p[1] >> 4);
    }

    // How many HID_UPDATE_COM_DATA_SEND a section of this size takes.
    inline int64_t packetCount (int64_t sectionSize)
    {
        return sectionSize / dataPayloadSize + (sectionSize % dataPayloadSize != 0 ? 1 : 0);
    }

    inline unsigned char codeOf (const unsigned char* report)   { return report[codeOffset]; }

    //==========================================================================
    // The updater's side: commands out, answers in.

    // What HID_UPDATE_COM_START announces, by section index.
    struct Announcement
    {
        int version = 0;
        std::array<int64_t, numSections> sectionSize {};
        std::array<uint16_t, numSections> sectionCrc {};
        std::array<bool, numSections> sectionUpdate {};
    };

    inline Report startCommand (const Announcement& a)
    {
        Report c {};
        c[codeOffset] = HID_UPDATE_COM_START;
        packVersion (c.data() + startVersionOffset, a.version);

        int64_t all = 0, flagged = 0;
        for (int i = 0; i < numSections; ++i)
        {
            all += a.sectionSize[(size_t) i];
            if (a.sectionUpdate[(size_t) i])
                flagged += a.sectionSize[(size_t) i];

            unsigned char* entry = c.data() + startEntriesOffset + startEntrySize * i;
            entry[entryNumberOffset] = (unsigned char) ((i + 1) | (a.sectionUpdate[(size_t) i] ? sectionFlag : 0));
            entry[entryCrcOffset] = (unsigned char) (a.sectionCrc[(size_t) i] & 0xFF);
            entry[entryCrcOffset + 1] = (unsigned char) (a.sectionCrc[(size_t) i] >> 8);
        }
        put24 (c.data() + startTotalSizeOffset, all);
        put24 (c.data() + startFlaggedSizeOffset, flagged);
        return c;
    }

    inline Report blockSendCommand (int sectionNumber, int64_t sectionSize)
    {
        Report c {};
        c[codeOffset] = HID_UPDATE_COM_BLOCK_SEND;
        c[blockSectionOffset] = (unsigned char) sectionNumber;
        put24 (c.data() + blockSizeOffset, sectionSize);
        return c;
    }

    // One packet of a section: count (at most dataPayloadSize) bytes from data.
    inline Report dataSendCommand (int sectionNumber, const unsigned char* data, size_t count)
    {
        Report c {};
        c[codeOffset] = HID_UPDATE_COM_DATA_SEND;
        c[dataSectionOffset] = (unsigned char) sectionNumber;
        if (count > 0)
            std::memcpy (c.data() + dataPayloadOffset, data, std::min (count, (size_t) dataPayloadSize));
        return c;
    }

    inline Report progressCheckCommand()
    {
        Report c {};
        c[codeOffset] = HID_UPDATE_COM_PROGRESS_CHK;
        return c;
    }

    inline Report modeChangeCommand()
    {
        Report c {};
        c[codeOffset] = HID_UPDATE_COM_MODE_CHANGE;
        return c;
    }

    struct Answer
    {
        unsigned char code = 0, param = 0;
    };

    // An input report of length bytes (at least 1); a report too short for a
    // parameter reads as parameter 0.
    inline Answer readAnswer (const unsigned char* report, size_t length)
    {
        return { report[codeOffset], length > (size_t) answerParamOffset ? report[answerParamOffset] : (unsigned char) 0 };
    }

    //==========================================================================
    // The controller's side: commands in, answers out.

    struct StartEntry
    {
        int number = 0;           // as sent; a controller checks that it is 1 to 12
        bool flagged = false;
        uint16_t crc = 0;
    };

    struct Start
    {
        int version = 0;
        int64_t totalSize = 0;
        int64_t flaggedSize = 0;
        std::array<StartEntry, numSections> entries {};
    };

    inline Start readStart (const unsigned char* c)
    {
        Start s;
        s.version = unpackVersion (c + startVersionOffset);
        s.totalSize = get24 (c + startTotalSizeOffset);
        s.flaggedSize = get24 (c + startFlaggedSizeOffset);
        for (int i = 0; i < numSections; ++i)
        {
            const unsigned char* entry = c + startEntriesOffset + startEntrySize * i;
            auto& e = s.entries[(size_t) i];
            e.number = entry[entryNumberOffset] & sectionNumberMask;
            e.flagged = (entry[entryNumberOffset] & sectionFlag) != 0;
            e.crc = (uint16_t) (entry[entryCrcOffset] | (entry[entryCrcOffset + 1] << 8));
        }
        return s;
    }

    struct BlockSend
    {
        int section = 0;
        int64_t size = 0;
    };

    inline BlockSend readBlockSend (const unsigned char* c)
    {
        return { c[blockSectionOffset], get24 (c + blockSizeOffset) };
    }

    struct DataSend
    {
        int section = 0;
        const unsigned char* payload = nullptr;   // dataPayloadSize bytes inside the command
    };

    inline DataSend readDataSend (const unsigned char* c)
    {
        return { c[dataSectionOffset], c + dataPayloadOffset };
    }

    inline Report answerReport (unsigned char code, unsigned char param)
    {
        Report r {};
        r[codeOffset] = code;
        r[answerParamOffset] = param;
        return r;
    }
}
