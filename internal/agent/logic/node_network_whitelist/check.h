// Checks of every request value that reaches a host command or a flow text.
// Each value becomes exactly one argument of a command, but a value can
// still change what a command does: a bridge named "--help" makes ovs-ofctl
// print its usage and succeed, an interface "+" makes iptables match every
// interface, and a text in a flow adds match fields. So values are checked
// before any command runs, and addresses are re-printed in their canonical
// form rather than passed on as sent.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errcode/status.h"

namespace agent::logic::node_network_whitelist {

// A link, bridge or port name as the kernel and Open vSwitch take it: 1 to
// 15 characters of [A-Za-z0-9_.-], not starting with "-". `what` names the
// value in the failure ("bridge", "interface").
errcode::Status CheckLinkName(std::string_view what, const std::string& name);

// A container name or id as the engine takes it: [A-Za-z0-9] then
// [A-Za-z0-9_.-], at most 128 characters.
errcode::Status CheckContainerRef(std::string_view what, const std::string& ref);

// An IPv4 address in dotted form (four decimal numbers 0-255, no leading
// zeros), re-printed.
errcode::Expected<std::string> CanonicalIPv4(const std::string& text);

// An IPv4 address, or a block "a.b.c.d/n" (0 <= n <= 32) re-printed with the
// host bits cleared, the form Open vSwitch stores it in.
errcode::Expected<std::string> CanonicalIPv4Block(const std::string& text);

// A MAC address "xx:xx:xx:xx:xx:xx", re-printed in lower case.
errcode::Expected<std::string> CanonicalMac(const std::string& text);

// An Open vSwitch record id: a UUID in its 36-character text form.
errcode::Status CheckRecordId(std::string_view what, const std::string& id);

// The prefix length of a netmask given as a decimal number ("24") or as a
// dotted mask ("255.255.255.0").
errcode::Expected<int> ConvertNetmaskToCIDR(const std::string& netmask);

// The dotted mask of a prefix length 0-32.
std::string PrefixToMask(int prefix);

}  // namespace agent::logic::node_network_whitelist
