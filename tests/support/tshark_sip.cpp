/*
 * Runs tshark on a capture, one '|'-separated row of ten SIP/SDP fields per SIP message, and folds
 * the rows into one record per Call-ID, opened at its first INVITE.
 */
#include "support/tshark_sip.hpp"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "support/testing.hpp"

namespace kvor::testing {

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

std::map<std::string, TsharkCall> TsharkSIPCalls(const std::string& capture, const std::string& decodeAs) {
  std::string out;
  RunCommand({"sh", "-c",
              "tshark -r '" + capture + "' " + decodeAs +
                  " -Y sip -T fields -E separator='|' -e sip.Call-ID -e sip.Method -e sip.Status-Code "
                  "-e sip.CSeq.method -e sip.from.user -e sip.from.host -e sip.to.user -e sip.to.host "
                  "-e sdp.connection_info.address -e sdp.media.port 2>/dev/null"},
             "", &out);
  std::map<std::string, TsharkCall> calls;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string x;
    while (std::getline(fields, x, '|')) f.push_back(x);
    // getline drops an empty last field, so padding to ten keeps every index below in range.
    f.resize(10);
    if (f[1] == "INVITE" && !calls.count(f[0])) calls[f[0]] = {f[4] + "@" + f[5], f[6] + "@" + f[7], 0, {}};
    auto it = calls.find(f[0]);
    if (it == calls.end()) continue;
    // Requests carry no status; an empty field becomes 0.
    const int code = f[2].empty() ? 0 : std::atoi(f[2].c_str());
    // Each final answer to an INVITE overwrites the last one: a 401 followed by a 200 ends at 200.
    if (f[3] == "INVITE" && code >= 200) it->second.Status = code;
    if (!f[8].empty() && !f[9].empty()) it->second.Media.insert(f[8] + ":" + f[9]);
  }
  return calls;
}

}  // namespace kvor::testing
