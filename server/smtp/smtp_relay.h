// Which clients may relay: the RelayNetworks setting is a ";"-separated list of networks, each an
// IPv4 or IPv6 address with an optional "/prefix" ("127.0.0.0/8;::1"). Addresses are handled as
// 16 bytes, IPv4 as the mapped form ::ffff:a.b.c.d, so an IPv4 client reaching a dual-stack
// listener matches an IPv4 entry. Parsing is our own (no socket headers outside the network layer).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SmtpIpAddr {
  uint8_t b[16];
};

struct SmtpNetwork {
  SmtpIpAddr addr;
  int prefix;  // 0..128 over the 16-byte form
};

// Parses dotted IPv4 or textual IPv6 (with "::" and an embedded IPv4 tail, an optional "[...]"
// around it and a "%zone" suffix ignored). Returns false for anything else.
bool SmtpParseIp(const char* text, SmtpIpAddr* out);
// True when the address is an IPv4 (mapped) address; its four bytes are b[12..15].
bool SmtpIsIpv4(const SmtpIpAddr& a);
// Dotted form for IPv4 (mapped) addresses, the compressed IPv6 text otherwise.
std::string SmtpIpText(const SmtpIpAddr& a);

// Parses the list; entries that do not parse are skipped and reported in *bad (may be null).
std::vector<SmtpNetwork> SmtpParseNetworks(const char* list, std::string* bad);
bool SmtpInNetworks(const std::vector<SmtpNetwork>& nets, const SmtpIpAddr& a);
