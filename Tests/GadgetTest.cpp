// The engine against the simulated controller as a USB gadget: the controller
// table of the emulated tests, this time through the kernel's usbcore, usbhid,
// hidraw and udevd. Runs inside the virtual machine (Tests/gadget/vm.sh), as
// root; elsewhere it skips.
#include "HidDeviceList.h"
#include "HidUtil.h"
#include "UsbGadget.h"
#include "support/BackendOf.h"
#include "support/ControllerScenarios.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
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

    // The descriptors this process holds on hidraw nodes.
    int hidrawDescriptors()
    {
        int n = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd", error))
        {
            const auto target = std::filesystem::read_symlink (entry.path(), error);
            n += ! error && target.string().rfind ("/dev/hidraw", 0) == 0 ? 1 : 0;
        }
        return n;
    }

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
    EXPECT_NE (backendOf (ctrl)->getLastError().find ("permission denied"), std::string::npos)
        << backendOf (ctrl)->getLastError();

    ASSERT_EQ (std::system (("udevadm trigger --action=change " + node).c_str()), 0);
    EXPECT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }, 10000));
    EXPECT_EQ (handler.matches, 1);
    EXPECT_EQ (backendOf (ctrl)->getDeviceNode(), node);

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

    EXPECT_EQ (reportDescriptorOfNode (node), SimTransport::controllerReportDescriptor());
    EXPECT_EQ (reportDescriptorOfNode (node), fromSysfs);
    gadget().detach (id);
}

// A controller with a keyboard interface ahead of its update interface,
// plugged in while the backend watches: udev announces the keyboard's node
// first, and the backend waits for the rest of the device (its configuration
// declares two HID interfaces) instead of passing over it or taking the
// keyboard. udev announces a node once its rules are through; with a rule slow
// on the update interface (a RUN that opens the node to its user a second
// later, as the seat's access list comes after udev has written its database)
// that node is set up but closed when the keyboard is heard of, and the
// backend waits for the update node's own announcement, saying nothing.
TEST_F (Gadget, CompositeControllerPluggedInIsTakenThroughItsUpdateInterface)
{
    const std::string slowRule = "/run/udev/rules.d/61-zqd-slow-update-node.rules";
    for (const bool slowUpdateNode : { false, true })
    {
        SCOPED_TRACE (slowUpdateNode ? "udev slow to open the update node" : "udev as it comes");
        if (slowUpdateNode)
        {
            // udev matches all ATTRS of a rule on one device: the interface's
            // number there, the controller by the node's own path.
            std::filesystem::create_directories ("/run/udev/rules.d");
            std::ofstream out (slowRule);
            out << "SUBSYSTEM==\"hidraw\", DEVPATH==\"*:7D2A:0020.*\", ATTRS{bInterfaceNumber}==\"01\", "
                   "MODE=\"0000\", RUN+=\"/bin/sh -c 'sleep 1; chmod 0666 /dev/%k'\"\n";
            ASSERT_TRUE (out.good());
            out.close();
            ASSERT_EQ (std::system ("udevadm control --reload"), 0);
        }

        MatchCounter handler;
        UsbGadget composite ({ true, "zqdkb" });
        ASSERT_TRUE (composite.ready()) << composite.lastError();
        HidCtrl ctrl;
        ASSERT_TRUE (ctrl.initialize (&handler, 1));
        std::vector<std::string> reported;
        backendOf (ctrl)->setUnusableDeviceReporter ([&] (const std::string& why) { reported.push_back (why); });

        // The gadget is attached once udev has written the update node's
        // database entry: with the slow rule, before its RUN has opened it.
        const int id = composite.attach ({});
        ASSERT_GE (id, 0) << composite.lastError();
        if (slowUpdateNode)
        {
            struct stat st {};
            ASSERT_EQ (::stat (composite.devnode (id).c_str(), &st), 0);
            EXPECT_EQ (st.st_mode & 0777, 0u) << "the node was open before the backend heard of it";
        }
        {
            WithoutDacOverride drop;
            EXPECT_TRUE (pumpUntil ([&] { return ctrl.getState() == 1; }, 15000));
        }
        EXPECT_EQ (backendOf (ctrl)->getDeviceNode(), composite.devnode (id));
        EXPECT_EQ (handler.matches, 1);
        EXPECT_EQ (reported, std::vector<std::string> {});

        const auto all = listDevices();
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
        if (slowUpdateNode)
        {
            std::remove (slowRule.c_str());
            std::system ("udevadm control --reload");
        }
    }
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

// One backend across unplugs in the middle of sends and plugs in again, as the
// window keeps it for a whole session: it holds the node in use and no other,
// and nothing once the device has gone and the last send has let go.
TEST_F (Gadget, OneBackendAcrossReplugsHoldsOnlyTheNodeInUse)
{
    EXPECT_EQ (hidrawDescriptors(), 0) << "left open by the tests before";
    MatchCounter handler;
    HidCtrl ctrl;
    ASSERT_TRUE (ctrl.initialize (&handler, 1));
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        const int id = gadget().attach ({});
        ASSERT_GE (id, 0) << gadget().lastError();
        ASSERT_TRUE (pumpUntil ([&] { return ctrl.getState() != 0; }, 10000));
        EXPECT_EQ (hidrawDescriptors(), 1);

        std::atomic<bool> stop { false };
        std::thread sender ([&]
        {
            unsigned char command[64] { 0xF2 };
            while (! stop)
                if (! ctrl.deviceOutput (command, 64))
                    juce::Thread::sleep (1);
        });
        juce::Thread::sleep (20);
        gadget().detach (id);
        EXPECT_TRUE (pumpUntil ([&] { return ctrl.getState() == 0; }, 10000));
        stop = true;
        sender.join();
        EXPECT_EQ (hidrawDescriptors(), 0);
    }
    ctrl.finalize();
    EXPECT_EQ (hidrawDescriptors(), 0);
}
