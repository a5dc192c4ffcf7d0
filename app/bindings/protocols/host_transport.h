// The process-wide HTTP transport handed to the plug-ins and the subtitle library.
#pragma once

struct HostTransport {
  const void* io = nullptr;    // quorvane_io, or null when the transport could not be set up
  const void* http = nullptr;  // quorvane_http (the request extension), or null
};

// Installs the transport once per process (later calls only return it).
HostTransport installHostTransport();
