#include "HidProtocol.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

// Every expected report here is written out by hand from the protocol's
// layouts, so a misreading that the updater and the simulated controller
// share still fails here.

using namespace hidproto;

namespace
{
    using Bytes = std::vector<int>;

    // A report as the layouts give it: the listed bytes, then zeros up to 64.
    Bytes wire (std::initializer_list<int> listed)
    {
        Bytes b (listed);
        b.resize (64, 0);
        return b;
    }

    Bytes bytesOf (const Report& r)
    {
        return Bytes (r.begin(), r.end());
    }

    // Version 123, sections 1 and 2 (100 and 200 bytes) and 12 (62 bytes)
    // sent, section 3 (70000 bytes) kept back, the rest empty.
    Announcement smallFile()
    {
        Announcement a;
        a.version = 123;
        a.sectionSize[0] = 100;    a.sectionCrc[0] = 0x1234;   a.sectionUpdate[0] = true;
        a.sectionSize[1] = 200;    a.sectionCrc[1] = 0xABCD;   a.sectionUpdate[1] = true;
        a.sectionSize[2] = 70000;  a.sectionCrc[2] = 0xBEEF;
        a.sectionSize[11] = 62;    a.sectionCrc[11] = 0x0102;  a.sectionUpdate[11] = true;
        return a;
    }

    const Bytes smallFileStart {
        0xF0, 0x00, 0x07, 0xB0,                 // code, 0, version 123 = 0x07B
        0xDA, 0x12, 0x01,                       // all sizes: 70362 = 0x0112DA
        0x6A, 0x01, 0x00,                       // sizes sent: 362 = 0x00016A
        0x81, 0x34, 0x12,   0x82, 0xCD, 0xAB,   0x03, 0xEF, 0xBE,   0x04, 0x00, 0x00,
        0x05, 0x00, 0x00,   0x06, 0x00, 0x00,   0x07, 0x00, 0x00,   0x08, 0x00, 0x00,
        0x09, 0x00, 0x00,   0x0A, 0x00, 0x00,   0x0B, 0x00, 0x00,   0x8C, 0x02, 0x01,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };

    // Section 2's first packet: data bytes 0x40, 0x41, ... 0x7D.
    const Bytes fullPacket {
        0xF3, 0x02, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D,
        0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D,
        0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D,
        0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D };
}

TEST (Protocol, CommandsAreTheBytesTheLayoutsGive)
{
    std::vector<unsigned char> sectionData (70, 0xFF);
    for (int k = 0; k < 62; ++k)
        sectionData[(size_t) k] = (unsigned char) (0x40 + k);
    // The last packet's source is followed by more bytes (the engine's buffer
    // holds 0xFF there): only the count given goes out, then zeros.
    const unsigned char tail[] = { 0x11, 0x22, 0x33, 0xFF, 0xFF, 0xFF };

    struct Case { const char* name; Report built; Bytes expected; };
    const Case cases[] = {
        { "announcement", startCommand (smallFile()), smallFileStart },
        { "block send", blockSendCommand (3, 70000), wire ({ 0xF1, 0x03, 0x70, 0x11, 0x01 }) },
        { "block send, largest size", blockSendCommand (12, 0xFFFFFF), wire ({ 0xF1, 0x0C, 0xFF, 0xFF, 0xFF }) },
        { "full data packet", dataSendCommand (2, sectionData.data(), 62), fullPacket },
        { "short last data packet", dataSendCommand (12, tail, 3), wire ({ 0xF3, 0x0C, 0x11, 0x22, 0x33 }) },
        { "progress check", progressCheckCommand(), wire ({ 0xF2 }) },
        { "mode change", modeChangeCommand(), wire ({ 0xF4 }) },
    };
    for (const auto& c : cases)
        EXPECT_EQ (bytesOf (c.built), c.expected) << c.name;
}

TEST (Protocol, VersionTravelsLeftAlignedInBytesTwoAndThree)
{
    struct Case { int version; int byte2, byte3; };
    for (const auto c : { Case { 123, 0x07, 0xB0 }, Case { 999, 0x3E, 0x70 }, Case { 5, 0x00, 0x50 } })
    {
        Announcement a;
        a.version = c.version;
        const auto built = startCommand (a);
        EXPECT_EQ (built[2], c.byte2) << c.version;
        EXPECT_EQ (built[3], c.byte3) << c.version;
        EXPECT_EQ (readStart (built.data()).version, c.version);
    }
}

TEST (Protocol, ControllerReadsTheCommandsFromTheirBytes)
{
    std::vector<unsigned char> raw (smallFileStart.begin(), smallFileStart.end());
    const auto start = readStart (raw.data());
    EXPECT_EQ (codeOf (raw.data()), HID_UPDATE_COM_START);
    EXPECT_EQ (start.version, 123);
    EXPECT_EQ (start.totalSize, 70362);
    EXPECT_EQ (start.flaggedSize, 362);
    const auto want = smallFile();
    for (int i = 0; i < numSections; ++i)
    {
        const auto& e = start.entries[(size_t) i];
        EXPECT_EQ (e.number, i + 1) << "entry " << i;
        EXPECT_EQ (e.flagged, want.sectionUpdate[(size_t) i]) << "entry " << i;
        EXPECT_EQ (e.crc, want.sectionCrc[(size_t) i]) << "entry " << i;
    }

    const auto blockBytes = wire ({ 0xF1, 0x03, 0x70, 0x11, 0x01 });
    raw.assign (blockBytes.begin(), blockBytes.end());
    EXPECT_EQ (codeOf (raw.data()), HID_UPDATE_COM_BLOCK_SEND);
    EXPECT_EQ (readBlockSend (raw.data()).section, 3);
    EXPECT_EQ (readBlockSend (raw.data()).size, 70000);

    raw.assign (fullPacket.begin(), fullPacket.end());
    const auto data = readDataSend (raw.data());
    EXPECT_EQ (codeOf (raw.data()), HID_UPDATE_COM_DATA_SEND);
    EXPECT_EQ (data.section, 2);
    ASSERT_EQ (dataPayloadSize, 62);
    EXPECT_EQ (Bytes (data.payload, data.payload + 62), Bytes (fullPacket.begin() + 2, fullPacket.end()));
}

TEST (Protocol, AnswersAreReadAndBuiltByTheirFirstTwoBytes)
{
    struct Case { const char* name; Bytes wireBytes; unsigned char code, param; };
    const Case cases[] = {
        { "mode change done", wire ({ 0xF6, 0x01 }), HID_UPDATE_ANS_MODE_CHANGE, 1 },
        { "mode change not yet", wire ({ 0xF6, 0x00 }), HID_UPDATE_ANS_MODE_CHANGE, 0 },
        { "mode change refused", wire ({ 0xF6, 0x02 }), HID_UPDATE_ANS_MODE_CHANGE, 2 },
        { "still writing", wire ({ 0xF7, 45 }), HID_UPDATE_ANS_PRGRESS_CHK, 45 },
        { "start ok", wire ({ 0xF8 }), HID_UPDATE_ANS_START_OK, 0 },
        { "received", wire ({ 0xF9, 10 }), HID_UPDATE_ANS_RCV_OK, 10 },
        { "next section", wire ({ 0xFB, 100 }), HID_UPDATE_ANS_REQ_NEXT, 100 },
        { "complete", wire ({ 0xFC, 100 }), HID_UPDATE_ANS_COMPLETE, 100 },
        { "download ok", wire ({ 0xFE, 99 }), HID_UPDATE_ANS_DL_OK, 99 },
    };
    for (const auto& c : cases)
    {
        const std::vector<unsigned char> raw (c.wireBytes.begin(), c.wireBytes.end());
        const auto a = readAnswer (raw.data(), raw.size());
        EXPECT_EQ (a.code, c.code) << c.name;
        EXPECT_EQ (a.param, c.param) << c.name;
        EXPECT_EQ (bytesOf (answerReport (c.code, c.param)), c.wireBytes) << c.name;
    }

    // A one-byte report has no parameter: it reads as 0, not as whatever follows.
    const unsigned char shortReport[] = { 0xFE, 0x63 };
    EXPECT_EQ (readAnswer (shortReport, 1).code, HID_UPDATE_ANS_DL_OK);
    EXPECT_EQ (readAnswer (shortReport, 1).param, 0);
}

TEST (Protocol, SectionSplitsIntoSixtyTwoBytePackets)
{
    struct Case { int64_t size, packets; };
    for (const auto c : { Case { 0, 0 }, Case { 1, 1 }, Case { 62, 1 }, Case { 63, 2 }, Case { 124, 2 }, Case { 125, 3 } })
        EXPECT_EQ (packetCount (c.size), c.packets) << c.size << " bytes";
}
