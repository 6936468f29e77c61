#include "DeviceTestbed.h"
#include "HidCtrl.h"
#include "HidUtil.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

namespace
{
    // Records what the controller tells its owner, and the controller's picture
    // of the device at that moment.
    struct Recorder : HidHandler
    {
        HidCtrl* ctrl = nullptr;
        int matches = 0, removals = 0, inputs = 0;
        bool allOnMessageThread = true;
        int stateSeen = -1, versionSeen = -1;
        unsigned int lengthSeen = 999;
        bool dataZeroSeen = false;

        void note()
        {
            allOnMessageThread &= juce::MessageManager::getInstance()->isThisTheMessageThread();
            stateSeen = ctrl->getState();
            versionSeen = ctrl->getVersion();
            lengthSeen = ctrl->getLength();
            dataZeroSeen = true;
            for (int i = 0; i < 256; ++i)
                dataZeroSeen &= ctrl->getData()[i] == 0;
        }
        void matchingCallBack() override { ++matches; note(); }
        void removalCallBack() override  { ++removals; note(); }
        void inputCallBack() override    { ++inputs; note(); }
    };

    struct HidBackend : ::testing::Test
    {
        void SetUp() override
        {
            if (! DeviceTestbed::available())
                GTEST_SKIP() << "needs umockdev-wrapper";
        }

        DeviceTestbed testbed;
        Recorder recorder;
        HidCtrl ctrl;

        void start (int deviceType = 1)
        {
            recorder.ctrl = &ctrl;
            ASSERT_TRUE (ctrl.initialize (&recorder, deviceType));
        }

        void sendReport (int id, unsigned char first, unsigned char second = 0)
        {
            unsigned char report[64] {};
            report[0] = first;
            report[1] = second;
            for (int i = 2; i < 64; ++i)
                report[i] = (unsigned char) i;
            ASSERT_EQ (::write (testbed.fd (id), report, 64), 64);
        }
    };
}

TEST_F (HidBackend, ControllerPresentAtStartIsAdoptedWithoutAnEvent)
{
    DeviceTestbed::Description description;
    description.bcdDevice = 0x0102;
    testbed.attach (description);
    start();

    EXPECT_EQ (ctrl.getState(), 1);
    EXPECT_EQ (ctrl.getVersion(), 102);
    EXPECT_EQ (ctrl.getLength(), 0u);
    pumpFor (200);
    EXPECT_EQ (recorder.matches, 0);
}

TEST_F (HidBackend, LowerLocationWinsAndTheOtherWaitsForReplug)
{
    DeviceTestbed::Description second;
    second.portPath = "2";
    second.bcdDevice = 0x0200;
    DeviceTestbed::Description first;
    first.portPath = "1";
    first.bcdDevice = 0x0100;
    const int b = testbed.attach (second);
    const int a = testbed.attach (first);
    start();

    ASSERT_EQ (ctrl.getState(), 1);
    EXPECT_EQ (ctrl.getVersion(), 100);
    EXPECT_EQ (ctrl.getBackend()->getDeviceNode(), testbed.devnode (a));

    testbed.detach (a);
    ASSERT_TRUE (pumpUntil ([&] { return recorder.removals == 1; }));
    pumpFor (200);
    EXPECT_EQ (ctrl.getState(), 0);
    EXPECT_EQ (recorder.matches, 0);

    // The other one is taken only when it arrives again.
    testbed.detach (b);
    pumpFor (100);
    testbed.attach (second);
    ASSERT_TRUE (pumpUntil ([&] { return recorder.matches == 1; }));
    EXPECT_EQ (ctrl.getVersion(), 200);
}

TEST_F (HidBackend, ArrivalAndRemovalReachTheOwnerOnceOnTheMessageThread)
{
    start();
    EXPECT_EQ (ctrl.getState(), 0);

    DeviceTestbed::Description description;
    description.bcdDevice = 0x00AB;
    const int id = testbed.attach (description);
    ASSERT_TRUE (pumpUntil ([&] { return recorder.matches == 1; }));
    EXPECT_EQ (recorder.stateSeen, 1);
    EXPECT_EQ (recorder.versionSeen, 111);      // hex digits above 9 are not refused
    EXPECT_EQ (recorder.lengthSeen, 0u);

    sendReport (id, 0xF9, 7);
    ASSERT_TRUE (pumpUntil ([&] { return recorder.inputs == 1; }));

    testbed.detach (id);
    ASSERT_TRUE (pumpUntil ([&] { return recorder.removals == 1; }));
    pumpFor (300);
    EXPECT_EQ (recorder.removals, 1);            // the hang-up and the uevent are one removal
    EXPECT_EQ (recorder.stateSeen, 0);
    EXPECT_EQ (recorder.versionSeen, 0);
    EXPECT_EQ (recorder.lengthSeen, 0u);
    EXPECT_TRUE (recorder.dataZeroSeen);
    EXPECT_TRUE (recorder.allOnMessageThread);
}

TEST_F (HidBackend, DeviceTypeZeroIgnoresTheController)
{
    testbed.attach ({});
    start (0);
    EXPECT_EQ (ctrl.getState(), 0);

    DeviceTestbed::Description blank;
    blank.productId = 0x0000;
    blank.portPath = "3";
    testbed.attach (blank);
    ASSERT_TRUE (pumpUntil ([&] { return recorder.matches == 1; }));
    EXPECT_EQ (ctrl.getState(), 1);
}

TEST_F (HidBackend, InputReportsAndTheirCopies)
{
    const int id = testbed.attach ({});
    start();

    sendReport (id, 0xF6, 1);
    ASSERT_TRUE (pumpUntil ([&] { return recorder.inputs == 1; }));
    EXPECT_EQ (ctrl.getLength(), 64u);
    EXPECT_EQ (ctrl.getData()[0], 0xF6);
    EXPECT_EQ (ctrl.getData()[1], 1);
    EXPECT_EQ (ctrl.getData()[63], 63);
    EXPECT_EQ (ctrl.getData()[64], 0);

    unsigned char small[10];
    EXPECT_EQ (ctrl.deviceInput (small, 10), 10u);
    EXPECT_EQ (small[9], 9);

    unsigned char big[256];
    std::memset (big, 0xEE, sizeof (big));
    EXPECT_EQ (ctrl.deviceInput (big, 256), 64u);
    EXPECT_EQ (big[63], 63);
    EXPECT_EQ (big[64], 0);                       // the rest of the caller's buffer is cleared
    EXPECT_EQ (big[255], 0);
    EXPECT_EQ (ctrl.deviceInput (nullptr, 10), 0u);
}

TEST_F (HidBackend, OutputReportsGoOutWithAReportIdAndNotAfterRemoval)
{
    const int id = testbed.attach ({});
    start();

    unsigned char command[64] {};
    command[0] = 0xF4;
    command[63] = 0x5A;
    EXPECT_EQ (ctrl.getState(), 1);
    EXPECT_TRUE (ctrl.setData (command, 64));
    EXPECT_EQ (ctrl.getState(), 2);

    const auto frame = readExactly (testbed.fd (id), 65);
    ASSERT_EQ (frame.size(), 65u);
    EXPECT_EQ (frame[0], 0);
    EXPECT_EQ (frame[1], 0xF4);
    EXPECT_EQ (frame[64], 0x5A);

    EXPECT_FALSE (ctrl.deviceOutput (command, 0));

    testbed.detach (id);
    ASSERT_TRUE (pumpUntil ([&] { return recorder.removals == 1; }));
    EXPECT_FALSE (ctrl.setData (command, 64));
    EXPECT_FALSE (ctrl.deviceOutput (command, 64));
}

TEST_F (HidBackend, OnlyOneBackendAtATime)
{
    start();
    HidUtil second;
    EXPECT_FALSE (second.initialize (&recorder, 1));
    ctrl.finalize();
    EXPECT_TRUE (second.initialize (&recorder, 1));
    second.finalize();

    // A refused backend's finalize leaves the active one's device list alone.
    testbed.attach ({});
    HidUtil first, refused;
    ASSERT_TRUE (first.initialize (&recorder, 1));
    EXPECT_FALSE (refused.initialize (&recorder, 1));
    refused.finalize();
    EXPECT_TRUE (first.deviceMatching());
    first.finalize();
}

TEST_F (HidBackend, NodeThatCannotBeOpenedSaysWhyAndIsTakenOnChange)
{
    const int id = testbed.attach ({});
    ASSERT_EQ (::chmod (testbed.nodePath (id).c_str(), 0), 0);
    std::vector<std::string> reported;
    {
        WithoutDacOverride drop;
        recorder.ctrl = &ctrl;
        ASSERT_TRUE (ctrl.initialize (&recorder, 1));
        ctrl.getBackend()->setUnusableDeviceReporter ([&] (const std::string& why) { reported.push_back (why); });
        ctrl.deviceMatching();
    }
    EXPECT_EQ (ctrl.getState(), 0);
    const auto error = ctrl.getBackend()->getLastError();
    EXPECT_NE (error.find ("permission denied"), std::string::npos) << error;
    EXPECT_NE (error.find ("70-zqd-4400.rules"), std::string::npos) << error;
    EXPECT_NE (error.find (testbed.devnode (id)), std::string::npos) << error;
    EXPECT_EQ (reported, std::vector<std::string> { error });

    // udev applies a newly installed rule with a "change" event: the controller
    // is taken into use without being plugged in again.
    ASSERT_EQ (::chmod (testbed.nodePath (id).c_str(), 0666), 0);
    testbed.change (id);
    ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }));
    EXPECT_EQ (recorder.matches, 1);
    EXPECT_EQ (ctrl.getBackend()->getDeviceNode(), testbed.devnode (id));

    // Further changes of the adopted device raise nothing.
    testbed.change (id);
    pumpFor (100);
    EXPECT_EQ (recorder.matches, 1);
}

// A controller may carry further HID interfaces; the protocol runs only on the
// vendor-defined one with unnumbered reports.
TEST_F (HidBackend, OnlyTheUpdateInterfaceIsAdopted)
{
    DeviceTestbed::Description keyboard;
    keyboard.portPath = "1";
    keyboard.reportDescriptor = SimTransport::keyboardReportDescriptor();
    DeviceTestbed::Description numbered;
    numbered.portPath = "2";
    numbered.reportDescriptor = SimTransport::numberedReportDescriptor();
    testbed.attach (keyboard);
    const int n = testbed.attach (numbered);
    start();

    EXPECT_EQ (ctrl.getState(), 0);
    EXPECT_NE (ctrl.getBackend()->getLastError().find ("report IDs"), std::string::npos) << ctrl.getBackend()->getLastError();
    const auto listed = HidUtil::listControllers (1);
    ASSERT_EQ (listed.size(), 1u);      // the keyboard is no controller interface at all
    EXPECT_EQ (listed[0].device.devnode, testbed.devnode (n));
    EXPECT_NE (listed[0].problem.find ("report IDs"), std::string::npos);

    DeviceTestbed::Description controller;
    controller.portPath = "3";
    const int c = testbed.attach (controller);
    ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }));
    EXPECT_EQ (ctrl.getBackend()->getDeviceNode(), testbed.devnode (c));
    EXPECT_EQ (recorder.matches, 1);
}

TEST (HidReportDescriptor, UsagePageAndNumberedReports)
{
    using Fit = HidUtil::Fit;
    struct Case { const char* name; std::vector<uint8_t> bytes; int page; bool numbered; Fit fit; };
    const Case cases[] = {
        { "controller", SimTransport::controllerReportDescriptor(), 0xFF00, false, Fit::updateInterface },
        { "numbered", SimTransport::numberedReportDescriptor(), 0xFF00, true, Fit::numberedReports },
        { "keyboard", SimTransport::keyboardReportDescriptor(), 0x0001, false, Fit::otherInterface },
        // a 4-byte usage page item and a long item before the collection
        { "long items", { 0x07, 0x00, 0xFF, 0x00, 0x00, 0xFE, 0x02, 0x10, 0xAA, 0xBB, 0xA1, 0x01, 0xC0 }, 0xFF00, false, Fit::updateInterface },
        // the page in force at the first collection counts, not a later one
        { "second collection", { 0x06, 0x01, 0xFF, 0xA1, 0x01, 0xC0, 0x05, 0x01, 0xA1, 0x01, 0xC0 }, 0xFF01, false, Fit::updateInterface },
        { "no collection", { 0x06, 0x00, 0xFF }, 0, false, Fit::otherInterface },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HidDeviceInfo info;
        HidUtil::parseReportDescriptor (c.bytes.data(), c.bytes.size(), info);
        EXPECT_EQ (info.usagePage, c.page);
        EXPECT_EQ (info.numberedReports, c.numbered);
        EXPECT_EQ (HidUtil::interfaceFit (info), c.fit);
    }

    // Cut anywhere, nothing is read past the end (ASan watches the copy).
    const auto full = SimTransport::controllerReportDescriptor();
    for (size_t n = 0; n <= full.size(); ++n)
    {
        std::vector<uint8_t> cut (full.begin(), full.begin() + (long) n);
        HidDeviceInfo info;
        HidUtil::parseReportDescriptor (cut.data(), cut.size(), info);
    }
    HidDeviceInfo unread;
    EXPECT_EQ (HidUtil::interfaceFit (unread), Fit::updateInterface);
}

TEST (HidDeviceOrder, BusPortInterfaceThenNodeNumber)
{
    auto device = [] (int bus, std::vector<int> port, int interface, const char* node)
    {
        HidDeviceInfo d;
        d.busNumber = bus;
        d.portPath = std::move (port);
        d.interfaceNumber = interface;
        d.devnode = node;
        return d;
    };
    struct Case { HidDeviceInfo first, second; };
    const Case cases[] = {
        { device (1, { 1 }, 0, "/dev/hidraw9"), device (1, { 1 }, 0, "/dev/hidraw10") },
        { device (1, { 1 }, 0, "/dev/hidraw12"), device (1, { 1 }, 1, "/dev/hidraw3") },
        { device (1, { 2 }, 1, "/dev/hidraw1"), device (1, { 2, 1 }, 0, "/dev/hidraw0") },
        { device (1, { 9 }, 0, "/dev/hidraw5"), device (2, { 1 }, 0, "/dev/hidraw1") },
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE (c.first.isBefore (c.second)) << c.first.devnode << " " << c.second.devnode;
        EXPECT_FALSE (c.second.isBefore (c.first)) << c.first.devnode << " " << c.second.devnode;
    }
    EXPECT_EQ (device (1, { 1 }, 0, "/dev/hidraw10").nodeNumber(), 10);
    EXPECT_EQ (device (1, { 1 }, 0, "/dev/hidrawx").nodeNumber(), -1);
    EXPECT_TRUE (device (1, { 1, 2 }, 0, "").sameUsbDevice (device (1, { 1, 2 }, 3, "")));
    EXPECT_FALSE (device (1, { 1, 2 }, 0, "").sameUsbDevice (device (2, { 1, 2 }, 0, "")));
}

TEST_F (HidBackend, RemovalWhileTheWorkerSendsNeverWritesToAClosedDescriptor)
{
    // Sends from another thread while the device is unplugged and plugged again.
    // The hazard: a send that writes to the dropped device's descriptor after it
    // was closed, when its number may already belong to another file. So once
    // the removal is through, files opened meanwhile take the lowest free
    // numbers (the dropped descriptor's among them) and must stay empty while
    // the sender goes on trying.
    for (int round = 0; round < 5; ++round)
    {
        const int id = testbed.attach ({});
        if (round == 0)
            start();
        else
            ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() != 0; }));

        std::atomic<bool> stop { false }, removed { false };
        std::atomic<int> sent { 0 }, sentAfterRemoval { 0 }, triedAfterRemoval { 0 };
        std::thread sender ([&]
        {
            unsigned char command[64] { 0xF2 };
            while (! stop)
            {
                const bool wasRemoved = removed;
                const bool ok = ctrl.deviceOutput (command, 64);
                sent += ok ? 1 : 0;
                if (wasRemoved)
                {
                    ++triedAfterRemoval;
                    sentAfterRemoval += ok ? 1 : 0;
                }
            }
        });
        // Drain the test end so the sender never blocks on a full buffer, until
        // sends are going out.
        pumpUntil ([&] { readExactly (testbed.fd (id), 65 * 50, 10); return sent.load() > 20; }, 3000);
        testbed.detach (id);
        ASSERT_TRUE (pumpUntil ([&] { return recorder.removals == round + 1; }));
        removed = true;

        std::vector<int> decoys;
        for (int i = 0; i < 8; ++i)
            decoys.push_back (::memfd_create ("decoy", MFD_CLOEXEC));
        const auto tried = triedAfterRemoval.load();
        ASSERT_TRUE (pumpUntil ([&] { return triedAfterRemoval.load() > tried + 100; }, 3000));
        stop = true;
        sender.join();

        EXPECT_GT (sent.load(), 0) << "round " << round;
        EXPECT_EQ (sentAfterRemoval.load(), 0) << "round " << round;
        for (const int fd : decoys)
        {
            struct stat st {};
            ASSERT_EQ (::fstat (fd, &st), 0);
            EXPECT_EQ (st.st_size, 0) << "a send after removal landed in another file, round " << round;
            ::close (fd);
        }
    }
}
