#pragma once
// The PC's IPv4 network adapters on Windows, from GetAdaptersAddresses (IPv4, with prefixes), in
// the order the system reports them. Names, descriptions and friendly names come as UTF-8.

#include "runtime/host_facts.h"

namespace kvr {

class AdapterSourceWin : public AdapterSource {
 public:
  std::optional<std::vector<RawAdapter>> Enumerate(std::string* error) override;
};

}  // namespace kvr
