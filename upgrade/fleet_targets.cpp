#include "upgrade/fleet_targets.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "image/line_reader.h"
#include "link/commands.h"
#include "upgrade/decimal.h"
#include "workflow/device_address.h"
#include "workflow/log_texts.h"

namespace velmar {

std::string TargetLabel(const DeviceTarget& target) {
  std::string label = DottedAddress(target.address);
  if (target.port != kDefaultPort) label += ":" + std::to_string(target.port);
  return label;
}

std::optional<DeviceTarget> ParseTarget(const std::string& text, uint16_t defaultPort,
                                        std::string& error) {
  const size_t colon = text.find(':');
  const std::string host = text.substr(0, colon);
  DeviceTarget target{0, defaultPort};
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
    error = "not an IPv4 address: " + text;
    return {};
  }
  target.address = ntohl(parsed.s_addr);
  if (!CanBeDeviceAddress(target.address)) {
    error = texts::NotADeviceAddress(host);
    return {};
  }
  if (colon != std::string::npos) {
    const auto port = ParseDecimal(std::string_view(text).substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) {
      error = "not a port from 1 to 65535: " + text;
      return {};
    }
    target.port = static_cast<uint16_t>(*port);
  }
  return target;
}

bool CTargetList::Add(const DeviceTarget& target, const std::string& where, std::string& error) {
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (targets_[i] == target) {
      error = TargetLabel(target) + " is listed twice (" + places_[i] + " and " + where + ")";
      return false;
    }
  }
  targets_.push_back(target);
  places_.push_back(where);
  return true;
}

bool CTargetList::AddArgument(const std::string& text, uint16_t defaultPort, std::string& error) {
  const auto target = ParseTarget(text, defaultPort, error);
  if (!target) {
    error = "--address: " + error;
    return false;
  }
  if (!Add(*target, "--address " + text, error)) {
    error = "--address: " + error;
    return false;
  }
  return true;
}

std::optional<std::string> CTargetList::AddLine(std::string_view line, uint32_t number,
                                                uint16_t defaultPort) {
  line = line.substr(0, line.find('#'));
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return std::nullopt;
  const std::string text(line.substr(first, line.find_last_not_of(" \t\r") + 1 - first));
  std::string error;
  const auto target = ParseTarget(text, defaultPort, error);
  if (!target || !Add(*target, "line " + std::to_string(number), error)) return error;
  return std::nullopt;
}

bool CTargetList::AddFile(const std::string& path, uint16_t defaultPort, std::string& error) {
  CLineReader reader(kAddressFileLimits, [&](std::string_view line, uint32_t number) {
    return AddLine(line, number, defaultPort);
  });
  if (reader.ReadFile(path)) return true;
  error = FileMessage(path, reader.Error());
  return false;
}

bool CTargetList::AddFile(std::istream& in, const std::string& name, uint16_t defaultPort,
                          std::string& error) {
  CLineReader reader(kAddressFileLimits, [&](std::string_view line, uint32_t number) {
    return AddLine(line, number, defaultPort);
  });
  if (reader.ReadStream(in)) return true;
  error = FileMessage(name, reader.Error());
  return false;
}

}  // namespace velmar
