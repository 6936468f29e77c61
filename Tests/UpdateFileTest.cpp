#include "FirmwareVersion.h"
#include "UpdateFile.h"
#include "UpdaterEngine.h"
#include "UpdateFileMaker.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <random>
#include <utility>

using updmaker::Section;

namespace
{
    struct TempDir
    {
        juce::File dir = juce::File::createTempFile ("upd");
        TempDir()  { dir.createDirectory(); }
        ~TempDir() { dir.deleteRecursively(); }
    };

    std::vector<Section> sampleSections()
    {
        std::vector<Section> s (12);
        s[0] = { updmaker::patternBytes (100, 1), true };
        s[1] = { updmaker::patternBytes (200, 2), true };
        s[2] = { {}, true };                                  // N = 0, CRC 0x0000
        s[3] = { updmaker::patternBytes (63, 4), false };
        return s;
    }

    struct Case
    {
        const char* name;
        std::function<void (std::vector<uint8_t>&)> mutate;   // applied to the sample file
        int expectedResult;                                   // -1: the sample's payload size
        UpdateFile::Reason reason;
        int section;
        int version;
    };

    size_t offsetOf (int section) { return updmaker::sectionOffset (sampleSections(), section); }
}

TEST (UpdateFile, CrcMatchesTheBitSerialForm)
{
    const uint8_t digits[] = "123456789";
    EXPECT_EQ (UpdateFile::calcCRC (digits, 9), 0x31C3);
    EXPECT_EQ (UpdateFile::calcCRC (digits, 0), 0x0000);
    EXPECT_EQ (updmaker::crc16 (digits, 9), 0x31C3);

    std::mt19937 rng (7);
    for (size_t length : { 1u, 7u, 8u, 9u, 15u, 16u, 17u, 62u, 1000u, 65537u })
    {
        std::vector<uint8_t> data (length);
        for (auto& b : data)
            b = (uint8_t) rng();
        EXPECT_EQ (UpdateFile::calcCRC (data.data(), (int64_t) length), updmaker::crc16 (data.data(), length)) << length;
    }
}

TEST (UpdateFile, ChecksEveryCase)
{
    const auto sample = updmaker::makeUpdateFile (sampleSections());
    const int payload = (int) sample.size() - 492;

    auto setSize = [] (std::vector<uint8_t>& f, int section, uint32_t n)
    {
        const auto p = offsetOf (section) + 32;
        f[p] = (uint8_t) n; f[p + 1] = (uint8_t) (n >> 8); f[p + 2] = (uint8_t) (n >> 16); f[p + 3] = (uint8_t) (n >> 24);
    };

    const std::vector<Case> cases = {
        { "valid", [] (auto&) {}, -1, UpdateFile::ok, -1, 123 },
        { "flipped data bit", [] (auto& f) { f[offsetOf (1) + 36 + 50] ^= 0x10; }, 0, UpdateFile::badCrc, 1, 123 },
        { "flipped stored crc bit", [] (auto& f) { f[offsetOf (0) + 36 + 100 + 1] ^= 0x01; }, 0, UpdateFile::badCrc, 0, 123 },
        { "tag differs in byte 6", [] (auto& f) { f[offsetOf (5) + 6] = '5'; }, 0, UpdateFile::modelTag, 5, 123 },
        { "tag differs in byte 7", [] (auto& f) { f[offsetOf (5) + 7] = 'X'; }, -1, UpdateFile::ok, -1, 123 },
        { "trailing bytes", [] (auto& f) { f.insert (f.end(), 10, 0xAA); }, -1 /* +10 below */, UpdateFile::ok, -1, 123 },
        { "version 000", [] (auto& f) { f[20] = f[21] = f[22] = '0'; }, -1, UpdateFile::ok, -1, 0 },
        // Characters that only pass for a version: "1A3" would read as 273.
        { "version 1A3", [] (auto& f) { f[21] = 'A'; }, 0, UpdateFile::badVersion, -1, -1 },
        { "version FF FF FF", [] (auto& f) { f[20] = f[21] = f[22] = 0xFF; }, 0, UpdateFile::badVersion, -1, -1 },
        // Nothing would be sent, and a controller answering completion would
        // end the run on the complete screen.
        { "no section marked", [] (auto& f) { for (int i : { 0, 1, 2 }) f[offsetOf (i) + 15] = 'N'; }, 0, UpdateFile::nothingToSend, -1, 123 },
        { "only an empty section marked", [] (auto& f) { for (int i : { 0, 1 }) f[offsetOf (i) + 15] = 'y'; }, 0, UpdateFile::nothingToSend, -1, 123 },
        { "section size above 24 bits", [&] (auto& f) { setSize (f, 11, 0x01000000); }, 0, UpdateFile::oversized, 11, 123 },
        { "section size beyond the file", [&] (auto& f) { setSize (f, 11, 0x00FFFFFF); }, 0, UpdateFile::tooShort, 11, 123 },
        { "empty file", [] (auto& f) { f.clear(); }, 0, UpdateFile::tooShort, -1, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempDir tmp;
        auto bytes = sample;
        c.mutate (bytes);
        ASSERT_TRUE (updmaker::writeFile (tmp.dir.getChildFile ("ZQD-4400_UP.upd").getFullPathName().toStdString(), bytes));

        const auto check = UpdateFile::read (tmp.dir.getChildFile ("ZQD-4400_UP.upd"), "ZQD-4400 ");

        const int expected = c.expectedResult == -1 ? (int) bytes.size() - 492 : c.expectedResult;
        EXPECT_EQ (check.payloadSize, expected);
        EXPECT_EQ (check.version, c.version);
        EXPECT_EQ (check.reason, c.reason);
        EXPECT_EQ (check.section, c.section);
        EXPECT_EQ (check.reasonText().isEmpty(), c.reason == UpdateFile::ok);

        if (c.reason == UpdateFile::ok)
        {
            EXPECT_EQ (check.sectionSize[0], 100);
            EXPECT_EQ (check.sectionSize[2], 0);
            EXPECT_EQ (check.sectionCrc[2], 0x0000);
            EXPECT_EQ (check.sectionCrc[1], updmaker::crc16 (sampleSections()[1].data.data(), 200));
            EXPECT_TRUE (check.sectionUpdate[0]);
            EXPECT_FALSE (check.sectionUpdate[3]);
        }
    }
    EXPECT_EQ (payload, 100 + 200 + 63);
}

TEST (UpdateFile, FlagsOtherThanCapitalYAreNotTransferred)
{
    for (uint8_t flag : { (uint8_t) 'y', (uint8_t) ' ', (uint8_t) 'N', (uint8_t) 'Y' })
    {
        auto bytes = updmaker::makeUpdateFile (sampleSections());
        bytes[offsetOf (0) + 15] = flag;

        const auto file = UpdateFile::parse (bytes.data(), bytes.size(), "ZQD-4400 ");
        EXPECT_GT (file.payloadSize, 0);
        EXPECT_EQ (file.sectionUpdate[0], flag == 'Y');
    }
}

TEST (UpdateFile, CutAtEveryBoundaryIsRefusedWithoutReadingPastTheEnd)
{
    const auto sections = sampleSections();
    const auto full = updmaker::makeUpdateFile (sections);

    std::vector<size_t> cuts = { 0, 22, 35, 36 };
    for (int i = 0; i < 12; ++i)
    {
        const auto p = updmaker::sectionOffset (sections, i);
        const auto n = sections[(size_t) i].data.size();
        for (size_t c : { p + 1, p + 35, p + 36, p + 36 + n / 2, p + 36 + n, p + 36 + n + 1 })
            cuts.push_back (c);
    }

    for (size_t cut : cuts)
    {
        if (cut >= full.size())
            continue;
        // Exactly `cut` bytes on the heap, so that the sanitizers see a read past them.
        std::unique_ptr<unsigned char[]> bytes (new unsigned char[cut]);
        std::copy (full.begin(), full.begin() + (long) cut, bytes.get());

        const auto file = UpdateFile::parse (bytes.get(), cut, "ZQD-4400 ");
        EXPECT_EQ (file.payloadSize, 0) << "cut at " << cut;
        EXPECT_EQ (file.reason, UpdateFile::tooShort) << "cut at " << cut;
    }
}

TEST (UpdateFile, EmptySectionsAndMissingFileMakeTheFileUnusable)
{
    TempDir tmp;
    UpdaterEngine missing;
    missing.setUpdateFileDirectory (tmp.dir);
    int version = 0;
    EXPECT_EQ (missing.checkUPD ("ZQD-4400_UP.upd", "ZQD-4400 ", &version), 0);
    EXPECT_EQ (version, -1);

    // Twelve empty sections: exactly 492 bytes, which pass the check with nothing to send.
    const auto empty = updmaker::makeUpdateFile ({});
    ASSERT_EQ (empty.size(), 492u);
    updmaker::writeFile (tmp.dir.getChildFile ("ZQD-4400_UP.upd").getFullPathName().toStdString(), empty);
    UpdaterEngine engine;
    engine.setUpdateFileDirectory (tmp.dir);
    EXPECT_EQ (engine.checkUPD ("ZQD-4400_UP.upd", "ZQD-4400 ", &version), 0);
    EXPECT_EQ (version, 123);
}

TEST (UpdateFile, SumOfSizesAbove24BitsIsRefused)
{
    std::vector<Section> s (12);
    s[0] = { std::vector<uint8_t> (0x00FFFFFF - 10, 0), true };
    s[1] = { std::vector<uint8_t> (20, 0), true };
    const auto bytes = updmaker::makeUpdateFile (s);
    const auto check = UpdateFile::parse (bytes.data(), bytes.size(), "ZQD-4400 ");
    EXPECT_EQ (check.reason, UpdateFile::oversized);
    EXPECT_EQ (check.section, 1);
    EXPECT_EQ (check.payloadSize, 0);
}

TEST (UpdateFile, AFileThatCannotBeUsedSaysWhetherItIsMissingOrUnreadable)
{
    // What the user has to do differs: put the file there, or mend its
    // permissions, the folder's, or what stands in its place.
    TempDir tmp;
    const auto good = updmaker::makeUpdateFile (sampleSections());
    const auto folder = tmp.dir.getChildFile ("folder");
    const auto file = folder.getChildFile ("ZQD-4400_UP.upd");
    const std::string path = file.getFullPathName().toStdString(), folderPath = folder.getFullPathName().toStdString();

    struct Case { const char* name; std::function<void()> make; const char* text; };
    const Case cases[] = {
        { "nothing there",   [] {},                                                       "the file does not exist" },
        { "a file where the folder should be",
                             [&] { folder.deleteRecursively(); updmaker::writeFile (folderPath, good); },
                                                                                           "the file does not exist" },
        { "no read permission", [&] { updmaker::writeFile (path, good); ::chmod (path.c_str(), 0200); },
                                                                                           "the file cannot be read (permission denied)" },
        { "in a folder the user cannot enter",
                             [&] { updmaker::writeFile (path, good); ::chmod (folderPath.c_str(), 0600); },
                                                                                           "the file cannot be read (permission denied)" },
        { "a folder",        [&] { file.createDirectory(); },                             "the file cannot be read (it is a folder)" },
        { "a dangling link", [&] { ::symlink ("elsewhere.upd", path.c_str()); },          "the file cannot be read (no such file or directory)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ::chmod (folderPath.c_str(), 0755);
        ::unlink (folderPath.c_str());
        folder.deleteRecursively();
        ASSERT_TRUE (folder.createDirectory());
        c.make();
        WithoutDacOverride asAUser;
        const auto check = UpdateFile::read (file, "ZQD-4400 ");
        EXPECT_EQ (check.problemText(), c.text);
        EXPECT_EQ (check.payloadSize, 0);
    }
    ::chmod (folderPath.c_str(), 0755);
}

// The controller's four digits as well as the update file's three; the
// hundredths always take two places.
TEST (FirmwareVersion, TextHasTwoDigitsAfterThePoint)
{
    const std::pair<int, const char*> cases[] = { { 0, "0.00" }, { 5, "0.05" }, { 50, "0.50" }, { 105, "1.05" },
                                                  { 999, "9.99" }, { 1007, "10.07" }, { 9999, "99.99" } };
    for (const auto& [version, text] : cases)
        EXPECT_EQ (firmwareVersionText (version), text) << version;
}

TEST (ProgramLocation, TheRealFileIsFoundHoweverTheProgramIsStarted)
{
    // The folder of the real file counts, symlinks resolved: an installed
    // program is started through a symlink on the PATH, and the update file
    // lies beside the real file. The folder's name is not ASCII.
    const auto helper = juce::File (ZQD_PRINT_LOCATION);
    TempDir tmp;
    const auto folder = tmp.dir.getChildFile (juce::CharPointer_UTF8 ("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xc3\xa9t\xc3\xa9"));
    const auto bin = tmp.dir.getChildFile ("bin");
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (bin.createDirectory());
    const auto copy = folder.getChildFile ("print-location");
    ASSERT_TRUE (helper.copyFileTo (copy));
    copy.setExecutePermission (true);
    // bin/print-location -> ../<folder>/print-location, as the package links it.
    ASSERT_EQ (::symlink (("../" + folder.getFileName() + "/print-location").toRawUTF8(),
                          bin.getChildFile ("print-location").getFullPathName().toRawUTF8()), 0);

    struct Start { const char* how; juce::File cwd; juce::StringArray command; };
    const Start starts[] = {
        { "relative path",                  folder,  { "./print-location" } },
        { "absolute path",                  tmp.dir, { copy.getFullPathName() } },
        { "symlink, full path",             tmp.dir, { bin.getChildFile ("print-location").getFullPathName() } },
        { "symlink, bare name on the PATH", tmp.dir, { "env", "PATH=" + bin.getFullPathName(), "print-location" } },
        // argv[0] is the caller's choice and may name another program.
        { "argv[0] naming /usr/bin/ls",     tmp.dir, { "bash", "-c", "exec -a /usr/bin/ls \"$0\"", copy.getFullPathName() } },
    };

    const auto previous = juce::File::getCurrentWorkingDirectory();
    for (const auto& s : starts)
    {
        juce::ChildProcess child;
        s.cwd.setAsCurrentWorkingDirectory();
        const bool started = child.start (s.command);
        previous.setAsCurrentWorkingDirectory();
        ASSERT_TRUE (started) << s.how;
        EXPECT_EQ (child.readAllProcessOutput().trim(), copy.getFullPathName()) << s.how;
    }
}
