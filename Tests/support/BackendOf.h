#pragma once

#include "HidCtrl.h"
#include "HidUtil.h"

// The Linux backend behind a controller, for tests that look into what only it has.
inline HidUtil* backendOf (const HidCtrl& ctrl)  { return static_cast<HidUtil*> (ctrl.getBackend()); }
