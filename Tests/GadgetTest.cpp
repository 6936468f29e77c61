// The engine against the simulated controller as a USB gadget: the controller
// table of the emulated tests, this time through the kernel's usbcore, usbhid,
// hidraw and udevd. Runs inside the virtual machine (Tests/gadget/vm.sh), as
// root; elsewhere it skips.
#include "UsbGadget.h"
#include "support/ControllerScenarios.h"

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
