// The site store reaching up into the dashboard that uses it; its own and the fleet's headers are
// fine.
#include "dashboard/engine.h"
#include "fleet/device_ops.h"
#include "inventory/site_store.h"
