#pragma once
// The pager device handler's sender to the application, every call turned
// into one line of text: "login <id> <specId> <user> <app> <version>
// <paramVersion>", "logout <id> <specId> <user> <app>", "values <id> k=v ...",
// "response <id> <requestId> ok|failed", "status <name> [text]" and
// "progress <name> [text]". A test's recorder keeps the lines as it needs.
#include <cstdint>
#include <map>
#include <string>

#include "pager_handler/IZyntraSender.h"

namespace qvn::test {

class PagerSenderLines : public IZyntraSender {
 public:
  void SendLogin(const std::string& id, const std::string& specId, const std::string& user,
                 const std::string& app, const std::string& version,
                 const std::string& paramVersion) override {
    Line("login " + id + " " + specId + " " + user + " " + app + " " + version + " " + paramVersion);
  }
  void SendLogout(const std::string& id, const std::string& specId, const std::string& user,
                  const std::string& app) override {
    Line("logout " + id + " " + specId + " " + user + " " + app);
  }
  void SendKeyValueRequest(const std::string& id,
                           const std::map<std::string, std::string>& values) override {
    std::string line = "values " + id;
    for (const auto& v : values) line += " " + v.first + "=" + v.second;
    Line(line);
  }
  void SendKeyValueResponse(const std::string& id, uint32_t requestId, bool success) override {
    Line("response " + id + " " + std::to_string(requestId) + (success ? " ok" : " failed"));
  }
  void SendStatusInfo(const std::string& name, const std::string& text) override {
    Line("status " + name + (text.empty() ? "" : " " + text));
  }
  void SendProgressInfo(const std::string& name, const std::string& text) override {
    Line("progress " + name + (text.empty() ? "" : " " + text));
  }

 protected:
  virtual void Line(const std::string& line) = 0;
};

}  // namespace qvn::test
