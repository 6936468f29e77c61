// The engine against the simulated controller as a USB gadget: the controller
// table of the emulated tests, this time through the kernel's usbcore, usbhid,
// hidraw and udevd. Runs inside the virtual machine (Tests/gadget/vm.sh), as
// root; elsewhere it skips.
#include "HidUtil.h"
#include "UsbGadget.h"
#include "support/ControllerScenarios.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>

namespace
{
    UsbGadget& gadget()
    {
        static UsbGadget g ({});
        return g;
    }

    struct MatchCounter : HidHandler
    {
        int matches = 0;
        void matchingCallBack() override { ++matches; }
        void removalCallBack() override {}
        void inputCallBack() override {}
    };

    struct Gadget : ::testing::Test
    {
        void SetUp() override
        {
            if (! gadget().ready())
                GTEST_SKIP() << gadget().lastError();
        }
    };
}

TEST_F (Gadget, ControllerScenarios)
{
    runControllerScenarios ([] { return std::make_unique<EngineHarness> (gadget()); });
}

// A controller the user could not open (no rule yet) is taken into use when
// udev applies its rules again ("change"), without a re-plug: the real udevd's
// event through the backend's monitor.
TEST_F (Gadget, ControllerTakenWhenUdevAppliesItsRulesAgain)
{
    MatchCounter handler;

    const int id = gadget().attach ({});
    ASSERT_GE (id, 0) << gadget().lastError();
    const auto node = gadget().devnode (id);
    ASSERT_EQ (::chmod (node.c_str(), 0), 0);

    HidCtrl ctrl;
    {
        WithoutDacOverride drop;
        ASSERT_TRUE (ctrl.initialize (&handler, 1));
    }
    EXPECT_EQ (ctrl.getState(), 0);
    EXPECT_NE (ctrl.getBackend()->getLastError().find ("permission denied"), std::string::npos)
        << ctrl.getBackend()->getLastError();

    ASSERT_EQ (std::system (("udevadm trigger --action=change " + node).c_str()), 0);
    EXPECT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }, 10000));
    EXPECT_EQ (handler.matches, 1);
    EXPECT_EQ (ctrl.getBackend()->getDeviceNode(), node);

    ctrl.finalize();
    gadget().detach (id);
}

// The descriptor as the node's ioctl gives it is the one sysfs gives: the
// backend's way in when sysfs has none.
TEST_F (Gadget, ReportDescriptorFromTheNodeIsTheOneSysfsGives)
{
    const int id = gadget().attach ({});
    ASSERT_GE (id, 0) << gadget().lastError();
    const auto node = gadget().devnode (id);
    const auto name = node.substr (node.rfind ('/') + 1);
    std::ifstream sysfs ("/sys/class/hidraw/" + name + "/device/report_descriptor", std::ios::binary);
    const std::vector<uint8_t> fromSysfs ((std::istreambuf_iterator<char> (sysfs)), std::istreambuf_iterator<char>());

    EXPECT_EQ (HidUtil::reportDescriptorOfNode (node), SimTransport::controllerReportDescriptor());
    EXPECT_EQ (HidUtil::reportDescriptorOfNode (node), fromSysfs);
    gadget().detach (id);
}

// A controller with a keyboard interface ahead of its update interface,
// plugged in while the backend watches: udev announces the keyboard's node
// first, and the backend waits for the rest of the device (its configuration
// declares two HID interfaces) instead of passing over it or taking the
// keyboard.
TEST_F (Gadget, CompositeControllerPluggedInIsTakenThroughItsUpdateInterface)
{
    MatchCounter handler;

    UsbGadget composite ({ true, "zqdkb" });
    ASSERT_TRUE (composite.ready()) << composite.lastError();
    HidCtrl ctrl;
    ASSERT_TRUE (ctrl.initialize (&handler, 1));
    std::vector<std::string> reported;
    ctrl.getBackend()->setUnusableDeviceReporter ([&] (const std::string& why) { reported.push_back (why); });

    const int id = composite.attach ({});
    ASSERT_GE (id, 0) << composite.lastError();
    EXPECT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }, 10000));
    EXPECT_EQ (ctrl.getBackend()->getDeviceNode(), composite.devnode (id));
    EXPECT_EQ (handler.matches, 1);
    EXPECT_EQ (reported, std::vector<std::string> {});

    const auto all = HidUtil::listDevices();
    const auto adopted = std::find_if (all.begin(), all.end(), [&] (const auto& d) { return d.devnode == composite.devnode (id); });
    ASSERT_NE (adopted, all.end());
    EXPECT_EQ (adopted->interfaceNumber, 1);
    int interfaces = 0;
    for (const auto& d : all)
        if (d.sameUsbDevice (*adopted))
        {
            ++interfaces;
            EXPECT_EQ (d.hidInterfaces, 2) << d.devnode;
        }
    EXPECT_EQ (interfaces, 2);

    ctrl.finalize();
    composite.detach (id);
}

// Answers sent while the cable is pulled from another thread: once the
// descriptor is closed its number may belong to another file, which must
// never receive a report.
TEST_F (Gadget, ReportSentAfterUnplugNeverReachesAnotherFile)
{
    for (int round = 0; round < 3; ++round)
    {
        const int id = gadget().attach ({});
        ASSERT_GE (id, 0) << gadget().lastError();
        std::atomic<bool> stop { false }, unplugged { false };
        std::atomic<int> sentAfterUnplug { 0 }, triedAfterUnplug { 0 };
        std::thread sender ([&]
        {
            const unsigned char report[64] { 0xF9 };
            while (! stop)
            {
                const bool wasUnplugged = unplugged;
                const bool sent = gadget().sendReport (id, report, false);
                if (wasUnplugged)
                {
                    ++triedAfterUnplug;
                    sentAfterUnplug += sent ? 1 : 0;
                }
            }
        });
        juce::Thread::sleep (20);
        gadget().detach (id);
        unplugged = true;

        std::vector<int> decoys;
        for (int i = 0; i < 8; ++i)
            decoys.push_back (::memfd_create ("decoy", MFD_CLOEXEC));
        const int tried = triedAfterUnplug.load();
        for (int i = 0; i < 300 && triedAfterUnplug.load() < tried + 100; ++i)
            juce::Thread::sleep (10);
        stop = true;
        sender.join();

        EXPECT_EQ (sentAfterUnplug.load(), 0) << "round " << round;
        for (const int fd : decoys)
        {
            struct stat st {};
            ASSERT_EQ (::fstat (fd, &st), 0);
            EXPECT_EQ (st.st_size, 0) << "a report sent after the unplug landed in another file, round " << round;
            ::close (fd);
        }
    }
}
