// The loopback subvault hub of the tests (subvault_hub.py, found through TP_SUBVAULT_HUB):
// one result for "Holiday.Trip.2019", each request appended to a log file.
#pragma once

#include <QString>

#include <string>

#include "tp_testsupport.h"

struct SubvaultHub : tp_test::PortChild {
  std::string log;
  bool start(const std::string &logPath, const std::string &sub) {
    log = logPath;
    return PortChild::start({"python3", "-u", TP_SUBVAULT_HUB, logPath, sub});
  }
  QString url() const { return "http://127.0.0.1:" + QString::number(port) + "/api/hub"; }
  std::string requests() const { return tp_test::read_file(log); }
};
