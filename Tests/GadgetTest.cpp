// The engine against the simulated controller as a USB gadget: the controller
// table of the emulated tests, this time through the kernel's usbcore, usbhid,
// hidraw and udevd. Runs inside the virtual machine (Tests/gadget/vm.sh), as
// root; elsewhere it skips.
#include "HidUtil.h"
#include "UsbGadget.h"
#include "support/ControllerScenarios.h"

#include <cstdlib>
#include <sys/stat.h>

namespace
{
    UsbGadget& gadget()
    {
        static UsbGadget g ({});
        return g;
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
    struct Handler : HidHandler
    {
        int matches = 0;
        void matchingCallBack() override { ++matches; }
        void removalCallBack() override {}
        void inputCallBack() override {}
    } handler;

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
