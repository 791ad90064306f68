// Fleet logic that uses a sibling layer and names a platform back end.
#include "runtime/icmp_echo_linux.h"
#include "setup_page/setup_page.h"
#include "inventory/site_store.h"
