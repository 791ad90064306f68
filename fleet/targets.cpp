/*
 * Sorts target words into single addresses and range texts, picks an adapter, and works out which
 * hosts a scan covers. Nothing is scanned here: results are returned as values and failures as
 * error text, with usage_error set in the scan plan or adapter choice where the command is at
 * fault. Range words are checked on reading but kept as text, and PlanScan parses its texts again
 * before expanding them.
 */
#include "fleet/targets.h"

#include <algorithm>

#include "fleet/target_range.h"
#include "protocol/text.h"

namespace kvr::fleet {

std::optional<TargetWords> ParseTargetWords(const std::vector<std::string>& words,
                                            const std::vector<std::string>& all_ranges,
                                            std::string* error) {
  TargetWords out;
  bool scan_all = false;
  for (const auto& t : words) {
    if (t == "all") {
      scan_all = true;
    } else if (IsRangeText(t)) {
      const RangeParse r = ParseRange(t);
      if (!r.range) {
        if (error) *error = r.error;
        return std::nullopt;
      }
      out.ranges.push_back(t);
    } else {
      const auto a = ParseIpv4(t);
      if (!a) {
        if (error) *error = "invalid target \"" + t + "\" (an address, a range or all)";
        return std::nullopt;
      }
      out.addresses.push_back(*a);
    }
  }
  // Added after the loop, so typed ranges come first and a repeated `all` adds these only once.
  if (scan_all) out.ranges.insert(out.ranges.end(), all_ranges.begin(), all_ranges.end());
  out.default_subnet = scan_all && all_ranges.empty();
  return out;
}

std::vector<uint32_t> MergeTargets(const std::vector<uint32_t>& addresses,
                                   const std::vector<uint32_t>& found) {
  std::vector<uint32_t> unique;
  for (const auto* list : {&addresses, &found}) {
    for (uint32_t a : *list) {
      // Searching the result itself keeps first-seen order, which a sorted set would lose: 9, 5
      // merged with 5, 7 gives 9, 5, 7.
      if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
    }
  }
  return unique;
}

ScanPlanResult PlanScan(const std::vector<std::string>& range_texts,
                        const std::optional<RawAdapter>& adapter, bool probe_only,
                        bool subnet_too) {
  ScanPlanResult result;
  ScanPlan plan;
  std::vector<AddressRange> ranges;
  if (range_texts.empty() || subnet_too) {
    // Each step is empty when the one before it is, so the adapter is read only if there is one.
    // An unusable adapter is an error only when its subnet is needed.
    const auto address = adapter ? ParseIpv4(adapter->address) : std::nullopt;
    const auto subnet = address ? SubnetRange(*address, adapter->prefix_length) : std::nullopt;
    if (!subnet) {
      result.error = adapter ? "adapter " + adapter->name + " has no usable subnet"
                             : "no usable network adapter (up, with an IPv4 address); give a range";
      return result;
    }
    ranges.push_back(*subnet);
    plan.description =
        adapter->name + " " + adapter->address + "/" + std::to_string(adapter->prefix_length);
  }
  for (const auto& text : range_texts) {
    const RangeParse r = ParseRange(text);
    if (!r.range) {
      result.error = r.error;
      result.usage_error = true;
      return result;
    }
    ranges.push_back(*r.range);
  }
  std::string error;
  // Overlaps collapse here, so a range inside the adapter's subnet adds no host twice.
  auto hosts = ExpandRanges(ranges, &error);
  if (!hosts) {
    result.error = error;
    result.usage_error = true;
    return result;
  }
  plan.hosts = std::move(*hosts);
  if (adapter) plan.source = ParseIpv4(adapter->address).value_or(0);
  const bool all_loopback = std::all_of(plan.hosts.begin(), plan.hosts.end(), IsLoopback);
  plan.link_layer =
      !probe_only && !all_loopback && !(adapter && adapter->if_type == kIfTypeLoopback);
  result.plan = std::move(plan);
  return result;
}

AdapterChoice ChooseAdapter(const std::vector<RawAdapter>& adapters,
                            const std::string& interface_name) {
  AdapterChoice choice;
  for (const auto& a : adapters) {
    if (!interface_name.empty()) {
      // On Windows the adapter's name is a GUID; its friendly name is what people use.
      if (a.name != interface_name && a.friendly_name != interface_name) continue;
      // An adapter asked for by name needs only an address; it is taken even when it is down or a
      // loopback, which the automatic choice below skips.
      if (a.address.empty()) {
        choice.error = "adapter " + a.name + " has no IPv4 address";
        return choice;
      }
      choice.adapter = a;
      return choice;
    }
    if (a.address.empty() || a.if_type == kIfTypeLoopback || a.oper_status != kOperStatusUp) {
      continue;
    }
    choice.adapter = a;
    return choice;
  }
  if (!interface_name.empty()) {
    choice.error = "no adapter named " + interface_name;
    choice.usage_error = true;
  } else {
    choice.error = "no usable network adapter (up, with an IPv4 address); give a range";
  }
  return choice;
}

}  // namespace kvr::fleet
