// The alert starter, until the script runner lands.
#include "config/config_state.h"
#include "packet/interface_hooks.h"
#include "packet/module.h"
#include "packet/regular_callback.h"
