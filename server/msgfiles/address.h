// Address normalisation: every mail address that enters the server passes through
// NormaliseAddress, which reduces it to user@domain or a bare user name, removes comments and
// angle brackets, resolves source routes, the % hack and bang paths whose first host is this
// server, completes dotless host names with the local domain suffix, maps alias domains onto the
// local node and says whether the address is local. IsLocalHost is the one test of whether a
// host name or address literal means this server.
//
// All functions return non-zero for success and zero for failure; comparisons ignore case.
#pragma once
#include <cstddef>
#include <string>

enum : size_t {
  ADDRESS_SOURCE_MAX = 4096,  // longer source texts are refused (not parseable)
  ADDRESS_ROUTE_STEPS = 64,   // resolution steps before an address counts as not parseable
};

// True when `host` means this server: the local node or the outgoing alias; a dotless name equal
// to the first label of either; or an address literal "[a.b.c.d]" whose canonical dotted form is
// the local address. An empty host, an empty local address and a malformed literal are not local.
bool IsLocalHost(const char* host, const char* localNode, const char* localIP,
                 const char* outgoingAlias);

// Removes angle brackets (keeping what they enclose) and parenthesised comments (nested, with the
// blanks and tabs around them) in place. Fails on unbalanced parentheses, leaving the text as it
// was at that point.
int StripAddressComments(char* text);
int StripAddressComments(std::string& text);

// Normalises `source` into (dest, destSize) and sets *isLocal. The flags select the steps:
//   qualify     append "@" plus the outgoing alias (or the local node) to a bare user name
//   normalise   strip comments and brackets from the result
//   onlyLocal   normalise only local addresses; a remote one is returned exactly as written
//   mapAliases  a domain listed in `aliasList` (";"-separated) becomes the local node and local;
//               when off, the local node as domain becomes the outgoing alias (when one is set)
// `bangGateway` (or null) is the host through which dotless UUCP paths are sent.
// Fails, with dest empty, for: "<" without ">", a source route without "," or ":" (or whose first
// hop is local and that has no ":"), an "@" left in the local part of a local address, an empty
// domain or route hop, unbalanced parentheses when normalising, a source longer than
// ADDRESS_SOURCE_MAX, more than ADDRESS_ROUTE_STEPS resolution steps, and a result that does not
// fit into destSize - 1 characters (a result is never cut).
// The null address "<>" comes out empty, successful and not local; any other source that reduces
// to nothing (an empty text, a bare comment) is not parseable.
int NormaliseAddress(const char* source, char* dest, size_t destSize, const char* localNode,
                     const char* localIP, bool* isLocal, bool qualify, bool normalise,
                     bool onlyLocal, bool mapAliases, const char* aliasList,
                     const char* outgoingAlias, const char* bangGateway);

// The same with a std::string result (no length limit other than the source's).
int NormaliseAddress(const char* source, std::string& dest, const char* localNode,
                     const char* localIP, bool* isLocal, bool qualify, bool normalise,
                     bool onlyLocal, bool mapAliases, const char* aliasList,
                     const char* outgoingAlias, const char* bangGateway);

// True for the null reverse-path "<>" (blanks allowed around and inside the brackets).
bool IsNullAddress(const char* address);
