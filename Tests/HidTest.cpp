#include "DeviceTestbed.h"
#include "HidCtrl.h"
#include "HidUtil.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>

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

    // Root reads any file; for the permission test the process gives up that
    // right on the message thread for a while.
    struct WithoutDacOverride
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        __user_cap_data_struct saved[2] {};

        WithoutDacOverride()
        {
            syscall (SYS_capget, &header, saved);
            __user_cap_data_struct reduced[2] = { saved[0], saved[1] };
            reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            syscall (SYS_capset, &header, reduced);
        }
        ~WithoutDacOverride() { syscall (SYS_capset, &header, saved); }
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
}

TEST_F (HidBackend, NodeThatCannotBeOpenedIsNotAdoptedAndSaysWhy)
{
    const int id = testbed.attach ({});
    ASSERT_EQ (::chmod (testbed.nodePath (id).c_str(), 0), 0);
    {
        WithoutDacOverride drop;
        start();
    }
    EXPECT_EQ (ctrl.getState(), 0);
    ASSERT_NE (ctrl.getBackend(), nullptr);
    EXPECT_NE (ctrl.getBackend()->getLastError().find ("Permission denied"), std::string::npos)
        << ctrl.getBackend()->getLastError();
    EXPECT_NE (ctrl.getBackend()->getLastError().find (testbed.devnode (id)), std::string::npos);
}

TEST_F (HidBackend, RemovalWhileTheWorkerSendsNeverWritesToAClosedDescriptor)
{
    // Sends from another thread while the device is unplugged and plugged again
    // under the same descriptor numbers: every send either goes out or fails.
    for (int round = 0; round < 5; ++round)
    {
        const int id = testbed.attach ({});
        if (round == 0)
            start();
        else
            ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() != 0; }));

        std::atomic<bool> stop { false };
        std::atomic<int> sent { 0 };
        std::thread sender ([&]
        {
            unsigned char command[64] { 0xF2 };
            while (! stop)
                if (ctrl.deviceOutput (command, 64))
                    ++sent;
        });
        // Drain the test end so the sender never blocks on a full buffer.
        readExactly (testbed.fd (id), 65 * 50, 50);
        testbed.detach (id);
        ASSERT_TRUE (pumpUntil ([&] { return recorder.removals == round + 1; }));
        stop = true;
        sender.join();
        EXPECT_GT (sent.load(), 0);
    }
}
