#pragma once

// Network changes applied to a real interface. Only with the explicit opt-in: the environment
// variable VUVIVI_APPLY_NETWORK set to the name of the process's own network namespace as
// /proc/self/ns/net reads ("net:[4026532...]"), and never in the namespace of the machine's
// first process. The opt-in is for tests that run the adapter in a namespace of their own.
namespace vuvivi {

// The opt-in names the process's namespace, and that is not the machine's own.
bool applyNetworkEnabled();

// The opt-in as above, and the process's host-name (UTS) namespace is not the machine's first
// process's either.
bool applyHostNameEnabled();

// Four bytes in network byte order each. False when the kernel refuses.
bool applyAddress(const char* ifname, const unsigned char addr[4]);
bool applyNetmask(const char* ifname, const unsigned char mask[4]);
bool applyDefaultGateway(const char* ifname, const unsigned char gateway[4]);
// Deletes one default route of the interface: false when there is none (or it cannot be
// deleted), so that a caller removing them one by one always comes to an end.
bool removeOneDefaultRoute(const char* ifname);
// The host route to 255.255.255.255 through the interface (an existing one counts).
bool applyBroadcastRoute(const char* ifname);

}  // namespace vuvivi
