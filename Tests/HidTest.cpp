#include "DeviceTestbed.h"
#include "HidCtrl.h"
#include "HidDeviceList.h"
#include "HidPermission.h"
#include "HidUtil.h"
#include "InterfaceChoice.h"
#include "UdevReadiness.h"
#include "support/BackendOf.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

    // udev's runtime folder as the backend sees it: with its control socket a
    // udev daemon runs, and a node without a database entry is still being
    // set up; without it nothing ever will be.
    struct UdevRuntime
    {
        juce::File dir = juce::File::createTempFile ("udev");
        explicit UdevRuntime (bool running)
        {
            dir.createDirectory();
            if (running)
                dir.getChildFile ("control").create();
            UdevReadiness::setRuntimeDirectory (dir.getFullPathName().toStdString());
        }
        ~UdevRuntime()
        {
            UdevReadiness::setRuntimeDirectory ("/run/udev");
            dir.deleteRecursively();
        }
    };

    struct HidBackend : ::testing::Test
    {
        void SetUp() override
        {
            if (! DeviceTestbed::available())
                GTEST_SKIP() << "needs umockdev-wrapper";
            testbed.setUdevDatabase (udev.dir.getFullPathName().toStdString());
        }

        // The same whether or not this machine runs udev.
        UdevRuntime udev { true };

        DeviceTestbed testbed;
        Recorder recorder;
        HidCtrl ctrl;

        void start (int deviceType = 1)
        {
            recorder.ctrl = &ctrl;
            ASSERT_TRUE (ctrl.initialize (&recorder, deviceType));
        }

        // Every udev event caused so far has been handled by a backend: a
        // "change" of a device of another maker, caused after them all, has
        // come through. For the checks that an event changed nothing.
        int sentinel = -1;
        void eventsHandled (HidCtrl& c)
        {
            auto* backend = backendOf (c);
            const auto before = backend->getUdevEventsHandled();
            if (sentinel < 0)
            {
                DeviceTestbed::Description other;
                other.vendorId = 0x1209;
                other.productId = 0x0001;
                other.portPath = "15";
                sentinel = testbed.attach (other);
            }
            else
            {
                testbed.change (sentinel);
            }
            const auto last = " " + testbed.devnode (sentinel);
            ASSERT_TRUE (pumpUntil ([&]
            {
                const auto event = backend->getLastUdevEvent();
                return backend->getUdevEventsHandled() > before && event.size() >= last.size()
                    && event.compare (event.size() - last.size(), last.size(), last) == 0;
            })) << "the backend never heard of " << testbed.devnode (sentinel);
        }
        void eventsHandled() { eventsHandled (ctrl); }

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
    eventsHandled();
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
    EXPECT_EQ (backendOf (ctrl)->getDeviceNode(), testbed.devnode (a));

    testbed.detach (a);
    ASSERT_TRUE (pumpUntil ([&] { return recorder.removals == 1; }));
    eventsHandled();
    EXPECT_EQ (ctrl.getState(), 0);
    EXPECT_EQ (recorder.matches, 0);

    // The other one is taken only when it arrives again.
    testbed.detach (b);
    eventsHandled();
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
    eventsHandled();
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
        backendOf (ctrl)->setUnusableDeviceReporter ([&] (const std::string& why) { reported.push_back (why); });
        ctrl.deviceMatching();
    }
    EXPECT_EQ (ctrl.getState(), 0);
    const auto error = backendOf (ctrl)->getLastError();
    EXPECT_NE (error.find ("permission denied"), std::string::npos) << error;
    EXPECT_NE (error.find ("70-zqd-4400.rules"), std::string::npos) << error;
    EXPECT_NE (error.find (testbed.devnode (id)), std::string::npos) << error;
    // Spoken of once, in the first matching; asking again tells nothing new.
    EXPECT_EQ (reported, std::vector<std::string> {});

    // udev applies a newly installed rule with a "change" event: the controller
    // is taken into use without being plugged in again.
    ASSERT_EQ (::chmod (testbed.nodePath (id).c_str(), 0666), 0);
    testbed.change (id);
    ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }));
    EXPECT_EQ (recorder.matches, 1);
    EXPECT_EQ (backendOf (ctrl)->getDeviceNode(), testbed.devnode (id));

    // Further changes of the adopted device raise nothing.
    testbed.change (id);
    eventsHandled();
    EXPECT_EQ (recorder.matches, 1);

    // A node udev has tagged for the seat's user: the rule is in place, so the
    // reason is where the user sits, not a rule to install.
    DeviceTestbed::Description tagged;
    tagged.portPath = "2";
    tagged.seatAccess = true;
    const int t = testbed.attach (tagged);
    ASSERT_EQ (::chmod (testbed.nodePath (t).c_str(), 0), 0);
    // A tag udev set once and no rule sets now (the rule was removed) stays in
    // TAGS: it says nothing about the rule.
    DeviceTestbed::Description stale;
    stale.portPath = "3";
    stale.seatTagStale = true;
    const int st = testbed.attach (stale);
    ASSERT_EQ (::chmod (testbed.nodePath (st).c_str(), 0), 0);
    std::vector<AttachedController> listed;
    {
        WithoutDacOverride drop;
        listed = listControllers (1, UdevReadiness {});
    }
    ASSERT_EQ (listed.size(), 3u);
    EXPECT_EQ (listed[1].device.devnode, testbed.devnode (t));
    EXPECT_NE (listed[1].problem.find ("the user at the active local seat"), std::string::npos) << listed[1].problem;
    EXPECT_EQ (listed[1].problem.find ("install"), std::string::npos) << listed[1].problem;
    EXPECT_EQ (listed[2].device.devnode, testbed.devnode (st));
    EXPECT_NE (listed[2].problem.find ("70-zqd-4400.rules"), std::string::npos) << listed[2].problem;
    EXPECT_EQ (listed[2].problem.find ("active local seat"), std::string::npos) << listed[2].problem;
}

// A controller may carry further HID interfaces: the protocol runs on the
// vendor-defined one, and the device is spoken of once its choice is made.
TEST_F (HidBackend, CompositeControllerAtStartIsExplainedOnceWhenNoInterfaceFits)
{
    DeviceTestbed::Description keyboard;
    keyboard.portPath = "1";
    keyboard.hidInterfaces = 2;
    keyboard.reportDescriptor = SimTransport::keyboardReportDescriptor();
    DeviceTestbed::Description numbered = keyboard;
    numbered.interfaceNumber = 1;
    numbered.reportDescriptor = SimTransport::numberedReportDescriptor();
    const int k = testbed.attach (keyboard);
    const int n = testbed.attach (numbered);

    std::vector<std::string> reported;
    recorder.ctrl = &ctrl;
    ASSERT_TRUE (ctrl.initialize (&recorder, 1));
    backendOf (ctrl)->setUnusableDeviceReporter ([&] (const std::string& why) { reported.push_back (why); });
    EXPECT_FALSE (ctrl.deviceMatching());

    const auto error = backendOf (ctrl)->getLastError();
    EXPECT_EQ (reported, std::vector<std::string> {});      // told before the reporter was set
    EXPECT_NE (error.find (testbed.devnode (k) + ": interface 0: usage page 0x0001, not the update interface"), std::string::npos) << error;
    EXPECT_NE (error.find (testbed.devnode (n) + ": interface 1: numbers its reports (report IDs)"), std::string::npos) << error;

    const auto listed = listControllers (1, UdevReadiness {});
    ASSERT_EQ (listed.size(), 1u);
    EXPECT_EQ (listed[0].problem, error);
    EXPECT_EQ (listed[0].passedOver.size(), 2u);

    // A "change" of each node (udev applying its rules again) says nothing new.
    testbed.change (k);
    testbed.change (n);
    DeviceTestbed::Description controller;
    controller.portPath = "3";
    const int c = testbed.attach (controller);
    ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }));
    EXPECT_EQ (backendOf (ctrl)->getDeviceNode(), testbed.devnode (c));
    EXPECT_EQ (recorder.matches, 1);
    EXPECT_EQ (reported, std::vector<std::string> {});
}

TEST_F (HidBackend, CompositeControllerPluggedInIsTakenThroughItsUpdateInterface)
{
    std::vector<std::string> reported;
    start();
    backendOf (ctrl)->setUnusableDeviceReporter ([&] (const std::string& why) { reported.push_back (why); });

    // The keyboard's node comes first; the device says it has two HID
    // interfaces, so nothing is decided on the keyboard alone.
    DeviceTestbed::Description keyboard;
    keyboard.portPath = "4";
    keyboard.hidInterfaces = 2;
    keyboard.reportDescriptor = SimTransport::keyboardReportDescriptor();
    testbed.attach (keyboard);
    eventsHandled();
    EXPECT_EQ (ctrl.getState(), 0);

    DeviceTestbed::Description update = keyboard;
    update.interfaceNumber = 1;
    update.reportDescriptor = {};
    const int u = testbed.attach (update);
    ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }));
    EXPECT_EQ (backendOf (ctrl)->getDeviceNode(), testbed.devnode (u));
    EXPECT_EQ (recorder.matches, 1);
    EXPECT_EQ (reported, std::vector<std::string> {});
}

TEST_F (HidBackend, CompositeControllerWhoseUpdateInterfaceNeverComesIsExplainedAfterItsTime)
{
    std::vector<std::string> reported;
    start();
    backendOf (ctrl)->setUnusableDeviceReporter ([&] (const std::string& why) { reported.push_back (why); });
    backendOf (ctrl)->setArrivalSettleMs (200);

    DeviceTestbed::Description keyboard;
    keyboard.portPath = "4";
    keyboard.hidInterfaces = 2;
    keyboard.reportDescriptor = SimTransport::keyboardReportDescriptor();
    const int k = testbed.attach (keyboard);
    ASSERT_TRUE (pumpUntil ([&] { return ! reported.empty(); }));
    EXPECT_EQ (reported, std::vector<std::string> { testbed.devnode (k) + ": interface 0: usage page 0x0001, not the update interface" });
    EXPECT_EQ (ctrl.getState(), 0);
}

// A composite controller waits on its keyboard's node for the rest of its
// interfaces; it is unplugged, and another HID device plugged in meanwhile gets
// the freed node. Whether the wait runs out before or after the removal is
// read, that device is neither taken nor spoken of.
TEST_F (HidBackend, NodeOfAWaitingControllerGivenToAnotherDeviceIsLeftAlone)
{
    int port = 4;
    for (const bool waitEndsFirst : { false, true })
    {
        SCOPED_TRACE (waitEndsFirst ? "the wait runs out before the events are read" : "events read as they come");
        Recorder rec;
        HidCtrl c;
        rec.ctrl = &c;
        ASSERT_TRUE (c.initialize (&rec, 1));
        std::vector<std::string> reported;
        backendOf (c)->setUnusableDeviceReporter ([&] (const std::string& why) { reported.push_back (why); });
        backendOf (c)->setArrivalSettleMs (300);

        DeviceTestbed::Description keyboard;
        keyboard.portPath = std::to_string (port++);
        keyboard.hidInterfaces = 2;
        keyboard.reportDescriptor = SimTransport::keyboardReportDescriptor();
        const int k = testbed.attach (keyboard);
        eventsHandled (c);

        testbed.detach (k);
        DeviceTestbed::Description mouse;
        mouse.vendorId = 0x046D;
        mouse.productId = 0xC077;
        mouse.portPath = std::to_string (port++);
        const int m = testbed.attachAtNodeOf (mouse, k);
        ASSERT_GE (m, 0);
        ASSERT_EQ (testbed.devnode (m), testbed.devnode (k));
        // The wait's timer message is queued ahead of the udev events.
        if (waitEndsFirst)
            juce::Thread::sleep (600);
        eventsHandled (c);
        ASSERT_TRUE (pumpUntil ([&] { return ! backendOf (c)->isWaitingForInterfaces(); }));

        EXPECT_EQ (c.getState(), 0);
        EXPECT_EQ (backendOf (c)->getDeviceNode(), "");
        EXPECT_EQ (rec.matches, 0);
        EXPECT_EQ (reported, std::vector<std::string> {});
        EXPECT_EQ (backendOf (c)->getLastError(), "");
        testbed.detach (m);
    }
}

// udev announces a node once it has set it up and given it to the seat's user;
// a sibling announced first may find the update interface's node not set up,
// or set up and not yet open to the user. Neither is a reason to refuse the
// controller: the update node's own announcement decides.
TEST_F (HidBackend, UpdateNodeUdevIsStillSettingUpIsAwaitedNotRefused)
{
    // The emulation announces a node as it is plugged in, udev only once it
    // has finished: the node comes before the backend starts listening.
    DeviceTestbed::Description update;
    update.portPath = "4";
    update.hidInterfaces = 2;
    update.udevDone = false;
    const int u = testbed.attach (update);
    ASSERT_EQ (::chmod (testbed.nodePath (u).c_str(), 0), 0);
    std::vector<std::string> reported;
    {
        WithoutDacOverride drop;
        start();
        backendOf (ctrl)->setUnusableDeviceReporter ([&] (const std::string& why) { reported.push_back (why); });
        EXPECT_TRUE (backendOf (ctrl)->isWaitingForUdev());

        DeviceTestbed::Description keyboard = update;
        keyboard.interfaceNumber = 1;
        keyboard.udevDone = true;
        keyboard.reportDescriptor = SimTransport::keyboardReportDescriptor();
        testbed.attach (keyboard);
        // Set up, but its permissions still to come when the keyboard is heard of.
        testbed.finishUdev (u, false);
        eventsHandled();
        EXPECT_EQ (reported, std::vector<std::string> {});
        EXPECT_EQ (ctrl.getState(), 0);

        ASSERT_EQ (::chmod (testbed.nodePath (u).c_str(), 0666), 0);
        testbed.finishUdev (u, true);
        ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }));
    }
    EXPECT_EQ (backendOf (ctrl)->getDeviceNode(), testbed.devnode (u));
    EXPECT_EQ (recorder.matches, 1);
    EXPECT_EQ (reported, std::vector<std::string> {});
}

// A controller present at start whose nodes udev has not finished with: its
// update interface may be among them, and its permissions are not set yet.
// Neither listing nor start gives a verdict; start takes it when udev
// announces the last node, and a caller without an event loop may wait.
TEST_F (HidBackend, ControllerUdevIsStillSettingUpIsNeitherMissingNorRefused)
{
    int port = 1;
    for (const bool composite : { true, false })
    {
        SCOPED_TRACE (composite ? "keyboard interface set up, update interface not" : "single interface not set up");
        DeviceTestbed::Description update;
        update.portPath = std::to_string (port++);
        update.udevDone = false;
        int k = -1;
        if (composite)
        {
            DeviceTestbed::Description keyboard;
            keyboard.portPath = update.portPath;
            keyboard.hidInterfaces = 2;
            keyboard.reportDescriptor = SimTransport::keyboardReportDescriptor();
            k = testbed.attach (keyboard);
            update.interfaceNumber = 1;
            update.hidInterfaces = 2;
        }
        const int u = testbed.attach (update);
        const auto settingUp = "udev is still setting up " + testbed.devnode (u) + "; try again in a moment";

        const auto listed = listControllers (1, UdevReadiness {});
        ASSERT_EQ (listed.size(), 1u);
        EXPECT_EQ (listed[0].problem, settingUp);
        EXPECT_EQ (listed[0].passedOver.size(), 0u);

        Recorder rec;
        HidCtrl c;
        rec.ctrl = &c;
        ASSERT_TRUE (c.initialize (&rec, 1));
        EXPECT_EQ (c.getState(), 0);
        EXPECT_EQ (backendOf (c)->getLastError(), settingUp);
        EXPECT_TRUE (backendOf (c)->isWaitingForUdev());
        std::vector<std::string> reported;
        backendOf (c)->setUnusableDeviceReporter ([&] (const std::string& why) { reported.push_back (why); });
        if (k >= 0)
            testbed.change (k);
        eventsHandled (c);
        EXPECT_EQ (c.getState(), 0);

        // Waiting on udev gives up at its time, and ends when udev announces
        // the node: its database entry alone comes before its permissions.
        // Another node's announcement in between (the keyboard's, or any
        // other HID device's) wakes the wait, which must not take the entry
        // for the announcement.
        UdevReadiness udev;
        EXPECT_FALSE (udev.await (1, 200));
        std::atomic<bool> announced { false };
        int stranger = -1;
        std::thread udevFinishes ([&]
        {
            juce::Thread::sleep (200);
            testbed.finishUdev (u, false);
            juce::Thread::sleep (200);
            if (k >= 0)
            {
                testbed.change (k);
            }
            else
            {
                DeviceTestbed::Description other;
                other.vendorId = 0x046D;
                other.portPath = "9";
                stranger = testbed.attach (other);
            }
            juce::Thread::sleep (200);
            announced = true;
            testbed.finishUdev (u, true);
        });
        const auto waitStart = std::chrono::steady_clock::now();
        EXPECT_TRUE (udev.await (1, 10000));
        EXPECT_TRUE (announced);
        EXPECT_LT (std::chrono::steady_clock::now() - waitStart, std::chrono::seconds (5));
        udevFinishes.join();

        ASSERT_TRUE (pumpUntil ([&] { return c.getState() == 1; }));
        EXPECT_EQ (backendOf (c)->getDeviceNode(), testbed.devnode (u));
        EXPECT_EQ (backendOf (c)->getLastError(), "");
        EXPECT_FALSE (backendOf (c)->isWaitingForUdev());
        EXPECT_EQ (rec.matches, 1);
        EXPECT_EQ (reported, std::vector<std::string> {});
        c.finalize();
        testbed.detach (u);
        if (k >= 0)
            testbed.detach (k);
        if (stranger >= 0)
            testbed.detach (stranger);
    }
}

// udev deletes a node's database entry when its processing fails, and still
// announces the node: the announcement decides, and a listing after a wait
// that heard it says udev has not finished rather than "a moment". A node
// merely slower than the wait may still come.
TEST_F (HidBackend, NodeUdevAnnouncesWithoutADatabaseEntryIsDecided)
{
    DeviceTestbed::Description description;
    description.udevDone = false;
    const int u = testbed.attach (description);
    start();
    EXPECT_EQ (ctrl.getState(), 0);
    EXPECT_TRUE (backendOf (ctrl)->isWaitingForUdev());

    UdevReadiness udev;
    auto problem = [&] { const auto listed = listControllers (1, udev); return listed.size() == 1 ? listed[0].problem : "?"; };
    EXPECT_FALSE (udev.await (1, 200));
    EXPECT_EQ (problem(), "udev is still setting up " + testbed.devnode (u) + "; try again in a moment");

    std::thread udevAnnounces ([&] { juce::Thread::sleep (200); testbed.change (u); });
    EXPECT_TRUE (udev.await (1, 10000));
    udevAnnounces.join();
    EXPECT_EQ (problem(), "udev has not finished setting up " + testbed.devnode (u) + ": udevadm info "
                          + testbed.devnode (u) + " and udev's log may tell why");
    ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }));
    EXPECT_EQ (backendOf (ctrl)->getDeviceNode(), testbed.devnode (u));
}

// zqd-update waits on udev before it starts the backend: only that wait can
// have heard udev announce a node it gave up on, and the backend's reason for
// leaving the controller to udev is worded with what the wait heard.
TEST_F (HidBackend, NodeUdevGaveUpOnBeforeTheBackendStartedIsWordedByAnEarlierWait)
{
    DeviceTestbed::Description description;
    description.udevDone = false;
    const int u = testbed.attach (description);

    // Announced until the wait has heard it: the wait listens only once it runs.
    UdevReadiness udev;
    std::atomic<bool> waited { false };
    std::thread udevAnnounces ([&] { while (! waited) { testbed.change (u); juce::Thread::sleep (50); } });
    EXPECT_TRUE (udev.await (1, 10000));
    waited = true;
    udevAnnounces.join();

    start();
    EXPECT_EQ (ctrl.getState(), 0);
    EXPECT_TRUE (backendOf (ctrl)->isWaitingForUdev());
    EXPECT_EQ (backendOf (ctrl)->getLastError(), "udev is still setting up " + testbed.devnode (u) + "; try again in a moment");
    EXPECT_EQ (backendOf (ctrl)->getLastError (udev), "udev has not finished setting up " + testbed.devnode (u)
                                                       + ": udevadm info " + testbed.devnode (u) + " and udev's log may tell why");
}

// Where no udev daemon runs (a container given the node, a chroot), no node is
// ever set up by it: each is used as it is.
TEST_F (HidBackend, WithoutUdevEveryNodeIsUsedAsItIs)
{
    UdevRuntime none { false };
    DeviceTestbed::Description description;
    description.udevDone = false;
    const int id = testbed.attach (description);

    UdevReadiness udev;
    EXPECT_TRUE (udev.await (1, 10000));
    const auto listed = listControllers (1, udev);
    ASSERT_EQ (listed.size(), 1u);
    EXPECT_EQ (listed[0].problem, "");
    start();
    EXPECT_EQ (ctrl.getState(), 1);
    EXPECT_EQ (backendOf (ctrl)->getDeviceNode(), testbed.devnode (id));
}

// The usage page is a preference among a device's interfaces, not a filter;
// and a descriptor that cannot be read does not win over a vendor-defined one.
TEST_F (HidBackend, SingleInterfaceOfAnyPageAndUnreadableDescriptors)
{
    DeviceTestbed::Description keyboardPage;
    keyboardPage.portPath = "1";
    keyboardPage.reportDescriptor = SimTransport::keyboardReportDescriptor();
    const int single = testbed.attach (keyboardPage);

    // No report descriptor in sysfs, and the emulated node answers no ioctl.
    DeviceTestbed::Description unreadable;
    unreadable.portPath = "2";
    unreadable.hidInterfaces = 2;
    unreadable.descriptorInSysfs = false;
    const int blind = testbed.attach (unreadable);
    DeviceTestbed::Description vendor = unreadable;
    vendor.interfaceNumber = 1;
    vendor.descriptorInSysfs = true;
    const int v = testbed.attach (vendor);

    DeviceTestbed::Description unreadableAlone;
    unreadableAlone.portPath = "3";
    unreadableAlone.descriptorInSysfs = false;
    const int alone = testbed.attach (unreadableAlone);

    const auto listed = listControllers (1, UdevReadiness {});
    ASSERT_EQ (listed.size(), 3u);
    EXPECT_EQ (listed[0].device.devnode, testbed.devnode (single));
    EXPECT_EQ (listed[0].problem, "");
    EXPECT_EQ (listed[1].device.devnode, testbed.devnode (v));
    EXPECT_EQ (listed[1].problem, "");
    ASSERT_EQ (listed[1].passedOver.size(), 1u);
    EXPECT_EQ (listed[1].passedOver[0].first.devnode, testbed.devnode (blind));
    EXPECT_EQ (listed[1].passedOver[0].second, "interface 0: its report descriptor cannot be read");
    EXPECT_EQ (listed[2].device.devnode, testbed.devnode (alone));
    EXPECT_EQ (listed[2].problem, "");

    start();
    EXPECT_EQ (backendOf (ctrl)->getDeviceNode(), testbed.devnode (single));
}

TEST (HidInterfaceChoice, PreferenceAmongADevicesInterfaces)
{
    auto interface = [] (int number, int page, bool numbered = false, bool read = true)
    {
        HidDeviceInfo d;
        d.devnode = "/dev/hidraw" + std::to_string (number);
        d.interfaceNumber = number;
        d.descriptorRead = read;
        d.usagePage = page;
        d.numberedReports = numbered;
        return d;
    };
    auto of = [] (int hidInterfaces, std::vector<HidDeviceInfo> list)
    {
        for (auto& d : list)
            d.hidInterfaces = hidInterfaces;
        return list;
    };
    const auto keyboard = interface (0, 0x0001);
    const auto vendor0 = interface (0, 0xFF00), vendor1 = interface (1, 0xFF00);
    const auto numbered1 = interface (1, 0xFF00, true);
    const auto unread0 = interface (0, 0, false, false), unread2 = interface (2, 0, false, false);

    struct Case { const char* name; std::vector<HidDeviceInfo> interfaces; bool allArrived; bool decided; int chosen; std::vector<size_t> passedOver; const char* reason; };
    const Case cases[] = {
        { "single interface of another page", { keyboard }, true, true, 0, {}, "" },
        { "single interface, reports numbered", { numbered1 }, true, true, -1, { 0 }, "interface 1: numbers its reports (report IDs)" },
        { "keyboard then vendor", of (2, { keyboard, vendor1 }), false, true, 1, { 0 }, "interface 0: usage page 0x0001, not the update interface" },
        { "vendor before the rest has come", of (2, { vendor1 }), false, true, 0, {}, "" },
        { "keyboard before the rest has come", of (2, { keyboard }), false, false, -1, {}, "" },
        { "keyboard, and no more came", of (2, { keyboard }), true, true, -1, { 0 }, "interface 0: usage page 0x0001, not the update interface" },
        { "keyboard and numbered vendor", of (2, { keyboard, numbered1 }), true, true, -1, { 0, 1 }, "interface 1: numbers its reports" },
        { "unreadable beside vendor", of (2, { unread0, vendor1 }), true, true, 1, { 0 }, "interface 0: its report descriptor cannot be read" },
        { "unreadable beside keyboard and numbered", of (3, { keyboard, numbered1, unread2 }), true, true, 2, { 0, 1 }, "interface 0: usage page 0x0001" },
        { "unreadable alone", { unread0 }, true, true, 0, {}, "" },
        { "two vendor-defined", of (2, { vendor0, vendor1 }), true, true, 0, { 1 }, "interface 1: usage page 0xFF00, an earlier interface is the update interface" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto choice = chooseInterface (c.interfaces, c.allArrived);
        EXPECT_EQ (choice.decided, c.decided);
        EXPECT_EQ (choice.chosen, c.chosen);
        std::vector<size_t> passed;
        std::string reasons;
        for (const auto& [index, why] : choice.passedOver)
        {
            passed.push_back (index);
            reasons += why + "\n";
        }
        EXPECT_EQ (passed, c.passedOver);
        EXPECT_NE (reasons.find (c.reason), std::string::npos) << reasons;
        // Without a choice, the problem names each node with its reason.
        if (c.decided && c.chosen < 0)
            for (const auto& [index, why] : choice.passedOver)
                EXPECT_NE (choice.problem.find (c.interfaces[index].devnode + ": " + why), std::string::npos) << choice.problem;
        else
            EXPECT_EQ (choice.problem, "");
    }
}

TEST (HidPermission, WordingFitsTheCause)
{
    using Rule = AccessRule;
    struct Case { Rule rule; std::vector<const char*> has, lacks; };
    const Case cases[] = {
        { Rule::notInstalled, { "install the udev rule 70-zqd-4400.rules", "plug the controller in again", "udevadm trigger" }, {} },
        { Rule::installedNotApplied, { "70-zqd-4400.rules is installed", "plug the controller in again", "udevadm trigger" }, { "install the" } },
        // Copying the rule in as for one not installed would write through a
        // link to /dev/null: the masking entry has to go.
        { Rule::masked, { "70-zqd-4400.rules is masked by /etc/udev/rules.d/70-zqd-4400.rules: remove /etc/udev/rules.d/70-zqd-4400.rules",
                          "plug the controller in again", "udevadm trigger" }, { "install", "see the README" } },
        // With nothing underneath, removing the mask alone brings no rule back.
        { Rule::maskedNotInstalled, { "70-zqd-4400.rules is masked by /etc/udev/rules.d/70-zqd-4400.rules and not installed: "
                                      "remove /etc/udev/rules.d/70-zqd-4400.rules, install the rule (see the README)",
                                      "plug the controller in again", "udevadm trigger" }, {} },
        { Rule::applied, { "the user at the active local seat", "remote or inactive session" }, { "install", "udevadm", "plug the controller in again" } },
    };
    for (const auto& c : cases)
    {
        const auto text = openFailureText ("/dev/hidraw3", EACCES, c.rule, "/etc/udev/rules.d/70-zqd-4400.rules");
        EXPECT_EQ (text.rfind ("/dev/hidraw3: permission denied: ", 0), 0u) << text;
        for (const char* s : c.has)
            EXPECT_NE (text.find (s), std::string::npos) << text;
        for (const char* s : c.lacks)
            EXPECT_EQ (text.find (s), std::string::npos) << text;
    }
    EXPECT_EQ (openFailureText ("/dev/hidraw3", ENOENT, Rule::notInstalled), "/dev/hidraw3: No such file or directory");
}

// The rule is in force as udev reads its folders: the first that has the
// file's name decides, and an empty file or a link to /dev/null there masks it.
TEST (HidPermission, RuleInForceAsUdevReadsItsFolders)
{
    const auto root = juce::File::createTempFile ("rules");
    const auto etc = root.getChildFile ("etc"), lib = root.getChildFile ("lib"), elsewhere = root.getChildFile ("elsewhere");
    const std::vector<std::string> folders { etc.getFullPathName().toStdString(), lib.getFullPathName().toStdString() };
    const std::string rule = "SUBSYSTEM==\"hidraw\", TAG+=\"uaccess\"\n";

    enum Entry { none, file, empty, devNull, nowhere, linkToFile };
    using Rule = AccessRule;
    struct Case { const char* name; Entry inEtc, inLib; Rule expected; bool maskedInEtc = false; };
    const Case cases[] = {
        { "nowhere", none, none, Rule::notInstalled },
        { "packaged", none, file, Rule::installedNotApplied },
        { "masked by a link to /dev/null", devNull, file, Rule::masked, true },
        { "masked by a link to /dev/null, nothing below", devNull, none, Rule::maskedNotInstalled, true },
        { "masked by an empty file, an empty file below", empty, empty, Rule::maskedNotInstalled, true },
        { "masked by an empty file", empty, file, Rule::masked, true },
        { "a link that leads nowhere", nowhere, file, Rule::masked, true },
        { "a link to a rule elsewhere", linkToFile, none, Rule::installedNotApplied },
        { "an empty file further down is overridden", file, empty, Rule::installedNotApplied },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        root.deleteRecursively();
        for (const auto& [folder, entry] : { std::pair { etc, c.inEtc }, std::pair { lib, c.inLib } })
        {
            ASSERT_TRUE (folder.createDirectory());
            const auto path = folder.getChildFile ("70-zqd-4400.rules");
            switch (entry)
            {
                case none: break;
                case file: ASSERT_TRUE (path.replaceWithText (rule)); break;
                case empty: ASSERT_TRUE (path.create()); break;
                case devNull: ASSERT_EQ (::symlink ("/dev/null", path.getFullPathName().toRawUTF8()), 0); break;
                case nowhere: ASSERT_EQ (::symlink ("/nonexistent/70-zqd-4400.rules", path.getFullPathName().toRawUTF8()), 0); break;
                case linkToFile:
                    ASSERT_TRUE (elsewhere.createDirectory());
                    ASSERT_TRUE (elsewhere.getChildFile ("zqd.rules").replaceWithText (rule));
                    ASSERT_EQ (::symlink (elsewhere.getChildFile ("zqd.rules").getFullPathName().toRawUTF8(),
                                          path.getFullPathName().toRawUTF8()), 0);
                    break;
            }
        }
        std::string maskedBy;
        EXPECT_EQ (accessRule ({}, folders, &maskedBy), c.expected);
        EXPECT_EQ (maskedBy, c.maskedInEtc ? etc.getChildFile ("70-zqd-4400.rules").getFullPathName().toStdString() : "");
        HidDeviceInfo atSeat;
        atSeat.seatAccess = true;
        EXPECT_EQ (accessRule (atSeat, folders), Rule::applied);
    }
    root.deleteRecursively();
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

// A run's worker reads the controller's reports itself while they are lent
// (here the test thread plays the worker): none of them reaches the owner
// meanwhile, a wake-up ends a wait at once, what nobody took is dropped before
// a command, and once they are taken back the message thread reads them again.
// A node that hangs up under the worker, udev saying nothing, is handed back
// and dropped on the message thread with what its read said.
TEST_F (HidBackend, LentReportsAreReadByTheWorkerAndComeBackAfterward)
{
    const int id = testbed.attach ({});
    start();
    ASSERT_TRUE (ctrl.lendReports());

    unsigned char report[64];
    unsigned int length = 0;
    sendReport (id, 0xF9, 7);
    ASSERT_EQ (ctrl.awaitReport (report, sizeof (report), length, 5000), HidLayer::ReportWait::report);
    EXPECT_EQ (length, 64u);
    EXPECT_EQ (report[0], 0xF9);
    EXPECT_EQ (report[1], 7);
    EXPECT_EQ (report[63], 63);
    ASSERT_TRUE (drainMessages());
    EXPECT_EQ (recorder.inputs, 0);

    // Two reports in one write arrive together: the worker takes the first,
    // and the second goes with the clearing before the next command.
    unsigned char two[128] {};
    two[0] = 0xF7;
    two[64] = 0xF8;
    ASSERT_EQ (::write (testbed.fd (id), two, sizeof (two)), (ssize_t) sizeof (two));
    ASSERT_EQ (ctrl.awaitReport (report, sizeof (report), length, 5000), HidLayer::ReportWait::report);
    EXPECT_EQ (report[0], 0xF7);
    ctrl.dropUntakenReports();
    EXPECT_EQ (ctrl.awaitReport (report, sizeof (report), length, 50), HidLayer::ReportWait::timedOut);

    // A wake-up from another thread ends a long wait, and one given before
    // the wait ends the wait that follows.
    std::thread waker ([&] { ctrl.wakeReportReader(); });
    EXPECT_EQ (ctrl.awaitReport (report, sizeof (report), length, 60000), HidLayer::ReportWait::woken);
    waker.join();
    ctrl.wakeReportReader();
    EXPECT_EQ (ctrl.awaitReport (report, sizeof (report), length, 60000), HidLayer::ReportWait::woken);

    ctrl.takeBackReports();
    sendReport (id, 0xFC, 100);
    ASSERT_TRUE (pumpUntil ([&] { return recorder.inputs == 1; }));
    EXPECT_EQ (ctrl.getData()[0], 0xFC);

    // Hung up, udev silent: the worker's read says so, the message thread drops it.
    ASSERT_TRUE (ctrl.lendReports());
    testbed.hangUp (id);
    EXPECT_EQ (ctrl.awaitReport (report, sizeof (report), length, 5000), HidLayer::ReportWait::woken);
    // Found gone, it takes nothing more before the message thread drops it.
    unsigned char command[64] { 0xF2 };
    std::string why;
    EXPECT_FALSE (ctrl.deviceOutput (command, 64, &why));
    EXPECT_EQ (why, "the controller is not connected");
    ASSERT_TRUE (pumpUntil ([&] { return recorder.removals == 1; }));
    EXPECT_EQ (ctrl.getState(), 0);
    EXPECT_NE (ctrl.getDropReason().find (testbed.devnode (id) + ": "), std::string::npos) << ctrl.getDropReason();
    // Without a node only a wake-up or the time ends the wait.
    EXPECT_EQ (ctrl.awaitReport (report, sizeof (report), length, 20), HidLayer::ReportWait::timedOut);
    EXPECT_TRUE (recorder.allOnMessageThread);
    ctrl.takeBackReports();
}
