#include "host_transport.h"

HostTransport installHostTransport() { return {}; }
